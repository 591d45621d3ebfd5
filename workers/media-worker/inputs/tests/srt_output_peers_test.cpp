// SRT outputs of the real worker received by programs nobody here wrote:
// srt-live-transmit and ffmpeg listen (or call) with and without the
// output's passphrase, start late, drop out and come back, and ffmpeg
// decodes what they recorded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "outside_peer.h"
#include "lossy_gate.h"
#include "outside_peers.h"
#include "srt_loopback.h"
#include "srt_worker_fixture.h"

using namespace zentor::testing::srt_loopback;
using namespace zentor::testing::outside;
using Json = nlohmann::json;

namespace {

const std::string kPass = "output-secret-42";

// ffmpeg receiving SRT on `port` (listener or caller, with extra SRT
// options) and copying the transport stream to its standard output.
std::vector<std::string> ffmpeg_receiver(const std::string& srt_url) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-i", srt_url, "-c", "copy", "-f", "mpegts", "-"};
}

class SrtOutputPeers : public zentor::testing::SrtWorkerFixture {};

TEST_F(SrtOutputPeers, AnEncryptedTranscodeReachesOnlyTheListenerWithItsPassphrase) {
  const int in = port(0), plain_port = port(1), keyed_port = port(2);
  auto snd = sender(in);
  ScratchDir dir("srt-out-enc");
  Peer plain(srt_live_listener(plain_port), dir / "plain.ts");
  Peer keyed(ffmpeg_receiver("srt://127.0.0.1:" + std::to_string(keyed_port) + "?mode=listener&passphrase=" + kPass),
             dir / "keyed.ts");
  ASSERT_TRUE(plain.started() && keyed.started());
  std::this_thread::sleep_for(500ms);  // both listeners bind

  const std::string src = url(in, "caller");
  const Json keyed_out = {{"passphrase", kPass}, {"latency", 300}, {"includeAudio", true}};
  EXPECT_EQ(add("to-plain", src, url(plain_port, "caller"), keyed_out)["status"], "ok");
  EXPECT_EQ(add("to-keyed", src, url(keyed_port, "caller"), keyed_out)["status"], "ok");

  EXPECT_TRUE(wait_until([&] { return keyed.out_bytes() > 150000; }, 30s)) << keyed.err_text();
  std::this_thread::sleep_for(1s);
  keyed.stop();
  plain.stop();
  EXPECT_EQ(plain.out_bytes(), 0u) << "a listener without the passphrase receives nothing";
  EXPECT_EQ(zentor::testing::decode_errors((dir / "keyed.ts").string()), "");
  EXPECT_GT(video_frames(dir / "keyed.ts"), 25);

  // The sink runs with the requested latency; its passphrase stays hidden.
  Json d = ok({{"command", "describe-pipeline"}, {"consumerId", "to-keyed"}});
  int sinks = 0;
  for (const auto& e : d["elements"]) {
    if (e.value("factory", Json()) != "srtsink") continue;
    ++sinks;
    for (const auto& prop : e["properties"]) {
      if (prop["name"] == "latency") {
        EXPECT_EQ(prop["value"], 300) << e["name"];
      }
    }
  }
  EXPECT_EQ(sinks, 2);
  EXPECT_EQ(d.dump().find(kPass), std::string::npos);
  remove("to-plain");
  remove("to-keyed");
}

// Seconds from the first video packet of a recording to its first key
// frame (a large number when there is none).
double seconds_to_first_key_frame(const std::filesystem::path& file) {
  std::istringstream lines(run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
                               file.string() + "' 2>/dev/null"));
  std::optional<double> first;
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    double pts = std::atof(line.c_str());
    if (!first) first = pts;
    if (line[comma + 1] == 'K') return pts - *first;
  }
  return 1e9;
}

// A caller output added before anybody listens at its destination starts
// sending once a listener appears, and its statistics say when it is
// connected.
TEST_F(SrtOutputPeers, ACallerOutputReachesAReceiverThatStartsLate) {
  const int in = port(3), out = port(4);
  auto snd = sender(in);
  ScratchDir dir("srt-out-late");
  const std::string src = url(in, "caller");
  ASSERT_EQ(add("late", src, url(out, "caller"))["status"], "ok");
  std::this_thread::sleep_for(5s);  // well past the first connection attempt
  EXPECT_EQ(stats("late")["srtConnected"], false);

  Peer rx_peer(srt_live_listener(out), dir / "late.ts");
  EXPECT_TRUE(wait_until([&] { return rx_peer.out_bytes() > 0; }, 20s)) << rx_peer.err_text();
  EXPECT_EQ(stats("late")["srtConnected"], true);
  std::this_thread::sleep_for(3s);
  rx_peer.stop();
  EXPECT_EQ(seconds_to_first_key_frame(dir / "late.ts"), 0.0) << "the receiver's stream begins with a key frame";
  // srt-live-transmit is stopped mid-stream: its last picture may be cut.
  EXPECT_EQ(zentor::testing::decode_errors_before_cut((dir / "late.ts").string()), "");
  EXPECT_GT(video_frames(dir / "late.ts"), 20);
  remove("late");
}

// A listener output whose receiver drops out and calls again notices the
// new caller: a key frame follows at once, so the receiver decodes without
// waiting for the next boundary of the key-frame cadence.
TEST_F(SrtOutputPeers, AListenerOutputSendsAKeyFrameToAReturningCaller) {
  const int in = port(5), out = port(6);
  auto snd = sender(in);
  ScratchDir dir("srt-out-back");
  const std::string src = url(in, "caller");
  // "low-latency-live": key frames every second otherwise, each out of the
  // encoder a frame after it is asked for.
  ASSERT_EQ(add("back", src, "srt://:" + std::to_string(out) + "?mode=listener")["status"], "ok");
  const std::vector<std::string> caller = {"srt-live-transmit", "-q", "srt://127.0.0.1:" + std::to_string(out),
                                           "file://con"};
  for (int visit = 0; visit < 3; ++visit) {
    SCOPED_TRACE("visit " + std::to_string(visit));
    const auto file = dir / ("visit" + std::to_string(visit) + ".ts");
    {
      Peer rx_peer(caller, file);
      EXPECT_TRUE(wait_until([&] { return rx_peer.out_bytes() > 0; }, 20s)) << rx_peer.err_text();
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_LT(seconds_to_first_key_frame(file), 0.25);
    EXPECT_GT(video_frames(file), 10);
    std::this_thread::sleep_for(700ms);  // the listener notices the caller left
  }
  EXPECT_TRUE(w.wait_stderr("[SRT] [SRT-SRC] back reconnected: the next frame is an IDR", 5s));
  remove("back");
}

// Packets the network loses show in "packetsSentLost", for a calling output
// (one figure) and a listening one (a figure per caller), while the
// receiver still decodes what SRT sends again.
TEST_F(SrtOutputPeers, LostPacketsAreCounted) {
  const int in = port(7);
  auto snd = sender(in);
  ScratchDir dir("srt-out-loss");
  const std::string src = url(in, "caller");
  struct Case {
    const char* id;
    bool output_listens;
  };
  for (const Case c : {Case{"loss-caller", false}, Case{"loss-listener", true}}) {
    SCOPED_TRACE(c.id);
    const int relay_port = port(c.output_listens ? 8 : 10), far = port(c.output_listens ? 9 : 11);
    const auto file = dir / (std::string(c.id) + ".ts");
    std::optional<zentor::testing::LossyGate> relay;
    std::optional<Peer> rx_peer;
    if (c.output_listens) {
      // receiver calls the relay; the relay calls the output.
      ASSERT_EQ(add(c.id, src, "srt://:" + std::to_string(far) + "?mode=listener")["status"], "ok");
      relay.emplace(relay_port, far, false, zentor::testing::LossyGate::every(20));
      rx_peer.emplace(std::vector<std::string>{"srt-live-transmit", "-q",
                                               "srt://127.0.0.1:" + std::to_string(relay_port), "file://con"},
                      file);
    } else {
      // The output calls the relay; the relay calls the receiver.
      rx_peer.emplace(srt_live_listener(far), file);
      relay.emplace(relay_port, far, true, zentor::testing::LossyGate::every(20));
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(add(c.id, src, url(relay_port, "caller"))["status"], "ok");
    }
    EXPECT_TRUE(wait_until([&] { return rx_peer->out_bytes() > 0; }, 20s)) << rx_peer->err_text();
    EXPECT_TRUE(wait_until([&] { return stats(c.id).value("packetsSentLost", 0) > 0; }, 10s))
        << stats(c.id).dump() << ", the relay lost " << relay->lost();
    EXPECT_EQ(stats(c.id)["srtConnected"], true);
    std::this_thread::sleep_for(2s);
    rx_peer.reset();
    EXPECT_GT(video_frames(file), 10);
    remove(c.id);
  }
}

}  // namespace
