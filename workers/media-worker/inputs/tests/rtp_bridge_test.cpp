// RTP bridges through the real worker, inside a network namespace of this
// test (a user and network namespace with loopback and a veth pair carrying
// 10.77.0.1 and 10.77.0.2), so that a sender with a non-loopback address
// exists and no port clashes with other tests. ffmpeg sends H.264 and Opus
// over RTP; raw sockets read the relayed packets' headers and ffmpeg decodes
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "live_peers.h"

using namespace zentor::testing::live;
using zentor::testing::WorkerProcess;

namespace {

// Each test drives a fresh worker by JSON commands, has ffmpeg send RTP to a bridge's source
// ports, and reads what arrives at the target ports. The environment builds the private network
// once, before the first test. It reports failure only through this string: when it is not empty,
// the fixture skips each test, since without the network neither the addresses nor the fixed port
// numbers can be relied on. Port checks and senders run in the same namespace as the worker, so
// they see its sockets.
std::string g_namespace_error;

// The explicit flush makes the kernel's verdict visible: the stream buffers the text, and a write
// refused by /proc would otherwise surface only in the destructor, where it is lost. Buffering
// also sends the short text in one write, which the id map files require.
bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Enters a user and network namespace of this process before any thread
// exists; children (the worker, ffmpeg) run in it too.
class Namespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // Both ids are read before unshare, because afterwards the process has no mapping and getuid
    // and getgid return the overflow id instead.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The new user namespace gives the process the rights to configure the new network namespace,
    // so root is not needed. The kernel refuses CLONE_NEWUSER in a process with several threads.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      g_namespace_error = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    // The order matters: without privileges in the parent namespace, gid_map is writable only
    // after setgroups is denied. Each map line reads inside id, outside id, length, so uid 1000
    // gives "0 1000 1" and the process appears as root inside.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      g_namespace_error = "the namespace's user mapping could not be written";
      return;
    }
    int rc = std::system(
        "ip link set lo up && ip link add zt0 type veth peer name zt1 && ip addr add 10.77.0.1/24 dev zt0 && "
        "ip addr add 10.77.0.2/24 dev zt1 && ip link set zt0 up && ip link set zt1 up");
    if (rc != 0) g_namespace_error = "the test network (loopback and a veth pair) could not be set up";
  }
};
// Registered during static initialisation, so it is in place before the tests run; GoogleTest
// takes ownership of the object and deletes it.
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new Namespace);

// ffmpeg sending `seconds` of H.264 (and Opus) RTP.
std::unique_ptr<WorkerProcess> rtp_sender(const std::string& host, int video_port, int audio_port, int seconds,
                                          const std::string& localaddr = "") {
  std::string suffix = localaddr.empty() ? "" : "?localaddr=" + localaddr;
  // With 25 frames a second, "-g 25" puts a key frame in each second, which bounds how long a late
  // decoder waits for a picture. "-re" paces the sending in real time; otherwise ffmpeg would send
  // the pictures as fast as it can encode them.
  std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-map", "0:v",
                                "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                                "-payload_type", "96", "-f", "rtp",
                                "rtp://" + host + ":" + std::to_string(video_port) + suffix};
  // An audio port of 0 means video only. Audio gets its own output and URL because ffmpeg's RTP
  // muxer carries one stream per output.
  if (audio_port) {
    for (std::string a : {"-map", "1:a", "-c:a", "libopus", "-ac", "2", "-payload_type", "111", "-f", "rtp"}) {
      args.push_back(a);
    }
    args.push_back("rtp://" + host + ":" + std::to_string(audio_port) + suffix);
  }
  return std::make_unique<WorkerProcess>("/usr/bin/ffmpeg", WorkerProcess::Options{args, {}});
}

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class RtpBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before the worker is created and the test body does not run, but
    // TearDown still does, which is why it checks w_ for null.
    if (!g_namespace_error.empty()) GTEST_SKIP() << "network namespaces cannot be created here: " << g_namespace_error;
    dir_ = scratch(std::string("rtp-bridge-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    w_ = std::make_unique<Worker>();
  }
  void TearDown() override {
    if (HasFailure() && w_) std::cerr << "worker stderr (end):\n" << w_->stderr_tail() << "\n";
  }
  Worker& w() { return *w_; }

  std::filesystem::path dir_;
  // One worker per test, so no bridge outlives the test that created it.
  std::unique_ptr<Worker> w_;
};

TEST_F(RtpBridge, RelaysH264AndOpusWithFixedPayloadTypesAndSsrc) {
  Json created = w().ok({{"command", "rtp-bridge-create"},
                         {"bridgeId", "sfu-1"},
                         {"sourceVideoPort", 5004},
                         {"targetPort", 6004},
                         {"needsAudio", true},
                         {"sourceAudioPort", 5006},
                         {"audioPort", 6006},
                         {"ssrc", 7}});
  EXPECT_EQ(created, (Json{{"audioPort", 6006}, {"bridgeId", "sfu-1"}, {"status", "created"}, {"videoPort", 6004}}));
  auto sender = rtp_sender("127.0.0.1", 5004, 5006, 10);
  {
    // The listeners live in their own block so that they are gone before the decoder is pointed at
    // the same two ports.
    RtpListener video(6004), audio(6006);
    auto vp = video.read(40, 8s);
    auto ap = audio.read(20, 8s);
    ASSERT_GE(vp.size(), 40u);
    ASSERT_GE(ap.size(), 20u);
    for (const auto& p : vp) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(96, 7u));
    // The requested ssrc goes to the video stream and the audio stream gets the next number: 7
    // gives 7 and 8.
    for (const auto& p : ap) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(111, 8u));
  }
  // The decoder joins anywhere in a one-second group of pictures and
  // decodes nothing before its key frame: three seconds give it at least two
  // whole groups, more than a second of pictures.
  RtpDecoder decoder(write_sdp(dir_, 6004, 6006), 3);
  EXPECT_GT(decoder.frames(), 25) << decoder.log();

  EXPECT_EQ(w().ok({{"command", "rtp-bridge-stop"}, {"bridgeId", "sfu-1"}}),
            (Json{{"bridgeId", "sfu-1"}, {"status", "stopped"}}));
  EXPECT_EQ(w().ok({{"command", "rtp-bridge-stop"}, {"bridgeId", "sfu-1"}}),
            (Json{{"bridgeId", "sfu-1"}, {"status", "not_found"}}));
  EXPECT_TRUE(port_free(5004));
}

TEST_F(RtpBridge, OnlyPacketsSentToLoopbackAreRelayed) {
  w().ok({{"command", "rtp-bridge-create"}, {"bridgeId", "lo"}, {"sourceVideoPort", 5010}, {"targetPort", 6010}});
  // The listener opens before the first sender, so even a single early packet would be seen.
  RtpListener target(6010);
  {
    auto outsider = rtp_sender("10.77.0.1", 5010, 0, 3, "10.77.0.2");
    EXPECT_TRUE(target.read(1, 3s).empty()) << "a stream from 10.77.0.2 was relayed";
  }
  // The same bridge must now relay a loopback stream. This shows that the silence before came from
  // the destination address, not from a dead bridge.
  auto local = rtp_sender("127.0.0.1", 5010, 0, 3);
  auto relayed = target.read(10, 5s);
  EXPECT_GE(relayed.size(), 10u);
}

TEST_F(RtpBridge, ReplacingABridgeStopsTheOldOneAndBadInputChangesNothing) {
  Json cmd{{"command", "rtp-bridge-create"}, {"bridgeId", "b"}, {"sourceVideoPort", 5020}, {"targetPort", 6020}};
  w().ok(cmd);
  EXPECT_FALSE(port_free(5020));
  // Only the source port changes; the unchanged bridgeId is what makes this a replacement rather
  // than a second bridge.
  cmd["sourceVideoPort"] = 5022;
  EXPECT_EQ(w().ok(cmd)["status"], "created");
  EXPECT_TRUE(port_free(5020)) << "the replaced bridge still holds its port";
  EXPECT_FALSE(port_free(5022));
  EXPECT_TRUE(w().logged("[RTP-BRIDGE] Replacing existing bridge b", 5s));

  struct Case {
    Json keys;
    std::string error;
  };
  const Case cases[] = {
      {{{"sourceVideoPort", 5030}, {"targetPort", 6030}}, "Missing bridgeId"},
      {{{"bridgeId", "x"}, {"targetPort", 6030}}, "Missing sourceVideoPort"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", "5030"}, {"targetPort", 6030}}, "Missing sourceVideoPort"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 5030}}, "Missing targetPort"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 70000}, {"targetPort", 6030}},
       "Invalid sourceVideoPort: a port must be an integer from 1 to 65535"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 0}, {"targetPort", 6030}},
       "Invalid sourceVideoPort: a port must be an integer from 1 to 65535"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 5030}, {"targetPort", 65536}},
       "Invalid targetPort: a port must be an integer from 1 to 65535"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 5030}, {"targetPort", 6030}, {"needsAudio", true}},
       "Missing sourceAudioPort for audio bridge"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 5030}, {"targetPort", 6030}, {"needsAudio", true},
        {"sourceAudioPort", 5032}},
       "Missing audioPort for audio bridge"},
      {{{"bridgeId", "x"}, {"sourceVideoPort", 5030}, {"targetPort", 6030}, {"needsAudio", true},
        {"sourceAudioPort", 5032}, {"audioPort", 99999}},
       "Invalid audioPort: a port must be an integer from 1 to 65535"},
  };
  for (const auto& c : cases) {
    Json command = c.keys;
    command["command"] = "rtp-bridge-create";
    EXPECT_EQ(w().error(command), c.error) << c.keys.dump();
  }
  // The refused commands used "x", so a stop that finds nothing shows that none of them left a
  // bridge registered.
  EXPECT_EQ(w().ok({{"command", "rtp-bridge-stop"}, {"bridgeId", "x"}})["status"], "not_found");
  EXPECT_TRUE(port_free(5030)) << "a refused bridge keeps no port";
  EXPECT_FALSE(port_free(5022)) << "refusals leave the other bridge alone";
  EXPECT_EQ(w().error({{"command", "rtp-bridge-stop"}}), "Missing bridgeId");

  // An "ssrc" that is not a number leaves the payloader its own.
  Json text_ssrc{{"command", "rtp-bridge-create"}, {"bridgeId", "s"}, {"sourceVideoPort", 5040},
                 {"targetPort", 6040}, {"ssrc", "7"}};
  EXPECT_EQ(w().ok(text_ssrc)["audioPort"], nullptr);
  auto sender = rtp_sender("127.0.0.1", 5040, 0, 3);
  RtpListener target(6040);
  auto packets = target.read(5, 5s);
  // Must stop the test when nothing arrived, since packets[0] is read next.
  ASSERT_FALSE(packets.empty());
  EXPECT_NE(packets[0].ssrc, 7u);
}

// A port one bridge receives on is not shared with a second bridge: the
// second is refused naming the port, and the first keeps its stream.
TEST_F(RtpBridge, AnInputPortAnotherBridgeHoldsIsRefusedAndTheFirstKeepsRelaying) {
  w().ok({{"command", "rtp-bridge-create"}, {"bridgeId", "first"}, {"sourceVideoPort", 5050}, {"targetPort", 6050},
          {"needsAudio", true}, {"sourceAudioPort", 5052}, {"audioPort", 6052}, {"ssrc", 70}});
  struct Case {
    Json keys;
    std::string error;
  };
  // The second case has a free video port, 5054, and clashes only on audio port 5052. It covers a
  // refusal where one of the two inputs was usable, and 5054 must be free afterwards.
  const Case cases[] = {
      {{{"sourceVideoPort", 5050}, {"targetPort", 6060}},
       "sourceVideoPort 5050 is already in use on 127.0.0.1 (another receiver holds it)"},
      {{{"sourceVideoPort", 5054}, {"targetPort", 6060}, {"needsAudio", true}, {"sourceAudioPort", 5052},
        {"audioPort", 6062}},
       "sourceAudioPort 5052 is already in use on 127.0.0.1 (another receiver holds it)"},
  };
  for (const auto& c : cases) {
    Json command = c.keys;
    command["command"] = "rtp-bridge-create";
    // The id differs from "first" on purpose: reusing it would replace that bridge instead of
    // competing for its port.
    command["bridgeId"] = "second";
    EXPECT_EQ(w().error(command), c.error) << c.keys.dump();
  }
  EXPECT_TRUE(port_free(5054)) << "a refused bridge keeps no port";
  EXPECT_EQ(w().ok({{"command", "rtp-bridge-stop"}, {"bridgeId", "second"}})["status"], "not_found");

  auto sender = rtp_sender("127.0.0.1", 5050, 5052, 5);
  RtpListener video(6050), audio(6052);
  auto vp = video.read(20, 8s);
  auto ap = audio.read(10, 8s);
  EXPECT_GE(vp.size(), 20u) << "the first bridge lost its video";
  EXPECT_GE(ap.size(), 10u) << "the first bridge lost its audio";
  // Finding ssrc 70 ties the packets to the first bridge's own settings.
  for (const auto& p : vp) EXPECT_EQ(p.ssrc, 70u);
}

}  // namespace
