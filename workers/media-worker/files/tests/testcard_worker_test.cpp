// Test card senders through the real worker: RTP headers read on a loopback
// UDP socket, the picture decoded by ffmpeg from an SDP description, the
// answers for a repeated or changed sender, and the refusals.
#include <gtest/gtest.h>

#include <thread>

#include "live_peers.h"
#include "signal_peers.h"
#include "worker_test.h"

using Json = nlohmann::json;
using namespace zentor::testing::signal_peers;
using zentor::testing::live::free_udp_pair;
using namespace std::chrono_literals;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;

class TestcardWorker : public zentor::testing::WorkerTest {
 protected:
  TestcardWorker() : WorkerTest(kWorker) {}
  // The whole reply line (data or error).
  Json reply(Json cmd) { return w.request(std::move(cmd), 30s).value_or(Json()); }
};

TEST_F(TestcardWorker, DefaultsSendSmpteBarsAt720p30WithSsrc12345) {
  RtpReceiver rx;
  Json r = reply({{"command", "testcard-create"}, {"targetPort", rx.port()}});
  EXPECT_EQ(r["data"], (Json{{"status", "started"}, {"videoPort", rx.port()}})) << r.dump();
  auto headers = rx.receive(10s, 20);
  ASSERT_GE(headers.size(), 10u);
  for (const auto& h : headers) {
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_EQ(h.ssrc, 12345u);
  }

  // Same settings: nothing changes; another bitrate: the sender is rebuilt.
  EXPECT_EQ(reply({{"command", "testcard-create"}, {"targetPort", rx.port()}})["data"],
            (Json{{"status", "exists"}, {"videoPort", rx.port()}}));
  EXPECT_EQ(reply({{"command", "testcard-create"}, {"targetPort", rx.port()}, {"bitrate", 4000}})["data"],
            (Json{{"status", "started"}, {"videoPort", rx.port()}}));
  EXPECT_GE(rx.receive(10s, 5).size(), 5u);
  EXPECT_EQ(reply({{"command", "testcard-stop"}})["data"], (Json{{"count", 1}, {"status", "stopped"}}));
  rx.receive(300ms, 1000);
  EXPECT_TRUE(rx.receive(1s, 1).empty()) << "a stopped test card still sends";
  EXPECT_EQ(reply({{"command", "testcard-stop"}})["data"], (Json{{"count", 0}, {"status", "stopped"}}));
}

TEST_F(TestcardWorker, FfmpegDecodesTheCardFromItsSdpDescription) {
  const auto dir = scratch_dir("testcard");
  const int port = free_udp_pair();
  ASSERT_GT(port, 0);
  const auto sdp = write_h264_sdp(dir, port);
  const auto frames = dir / "frames.txt";
  // ffmpeg listens first, so it sees the stream from its first keyframe.
  std::jthread ffmpeg([&] {
    run("timeout 30 ffmpeg -v error -protocol_whitelist file,udp,rtp -i '" + sdp.string() +
        "' -frames:v 40 -f framecrc - > '" + frames.string() + "' 2> '" + (dir / "ffmpeg.err").string() + "'");
  });
  ASSERT_TRUE(wait_udp_port_taken(port, 10s)) << "ffmpeg does not listen: "
                                              << run("cat '" + (dir / "ffmpeg.err").string() + "'");
  Json r = reply({{"command", "testcard-create"},
                  {"senderId", "small"},
                  {"targetPort", port},
                  {"pattern", "ball"},
                  {"width", 320},
                  {"height", 240},
                  {"framerate", 25},
                  {"bitrate", 600},
                  {"ssrc", 99}});
  EXPECT_EQ(r["data"], (Json{{"status", "started"}, {"videoPort", port}})) << r.dump();
  ffmpeg.join();
  // framecrc lines: stream, dts, pts, duration, size, crc; a 320x240 4:2:0
  // frame is 115200 bytes.
  const std::string crcs = run("cat '" + frames.string() + "'");
  int decoded = 0;
  for (std::size_t at = crcs.find("115200,"); at != std::string::npos; at = crcs.find("115200,", at + 1)) ++decoded;
  EXPECT_EQ(decoded, 40) << crcs.substr(0, 400);
  EXPECT_EQ(run("cat '" + (dir / "ffmpeg.err").string() + "'"), "");
  EXPECT_EQ(reply({{"command", "testcard-stop"}})["data"].value("count", 0), 1);
}

TEST_F(TestcardWorker, BadSettingsAreRefusedNamingTheFieldAndLeaveTheTableUsable) {
  RtpReceiver rx;
  ASSERT_EQ(reply({{"command", "testcard-create"}, {"targetPort", rx.port()}})["data"].value("status", ""), "started");
  struct Case {
    Json command;
    std::string want;  // the whole error, or a part of it when it starts with "~"
  };
  const std::string bad_port = "Invalid targetPort for testcard sender";
  const Case cases[] = {
      {{{"command", "testcard-create"}}, bad_port},
      {{{"command", "testcard-create"}, {"targetPort", 0}}, bad_port},
      {{{"command", "testcard-create"}, {"targetPort", -5004}}, bad_port},
      {{{"command", "testcard-create"}, {"targetPort", 70000}}, bad_port},
      {{{"command", "testcard-create"}, {"targetPort", "5004"}}, bad_port},
      {{{"command", "testcard-create"}, {"senderId", "x"}, {"targetPort", rx.port()}, {"pattern", "stripes"}},
       "~'stripes'"},
      {{{"command", "testcard-create"}, {"senderId", "x"}, {"targetPort", rx.port()}, {"width", 0}},
       "~Invalid width"},
      {{{"command", "testcard-create"}, {"senderId", "x"}, {"targetPort", rx.port()}, {"targetHost", "no.such.host.invalid"}},
       "~targetHost \"no.such.host.invalid\""},
      // A refused change of the running sender leaves it running.
      {{{"command", "testcard-create"}, {"targetPort", rx.port()}, {"pattern", "stripes"}}, "~'stripes'"},
      {{{"command", "testcard-create"}, {"targetPort", rx.port()}, {"targetHost", "no.such.host.invalid"}},
       "~targetHost \"no.such.host.invalid\""},
  };
  for (const auto& c : cases) {
    Json r = reply(c.command);
    std::string got = r.value("error", "<no error: " + r.dump() + ">");
    if (c.want[0] == '~') {
      EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << c.command.dump() << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.command.dump();
    }
  }
  // The first sender still runs and the table still works.
  rx.receive(300ms, 1000);
  EXPECT_GE(rx.receive(5s, 5).size(), 5u);
  EXPECT_EQ(reply({{"command", "testcard-create"}, {"targetPort", rx.port()}})["data"].value("status", ""), "exists");
  EXPECT_EQ(reply({{"command", "testcard-stop"}})["data"].value("count", 0), 1);
}

}  // namespace
