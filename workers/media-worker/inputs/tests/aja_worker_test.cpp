// AJA inputs through the real worker: a test process serves picture and
// sound as two GStreamer data-protocol streams on loopback TCP ports (the
// tap), and the worker fans them out to SRT, Vexor RTP and NDI outputs that
// ffmpeg, ffprobe, raw sockets and a stand-in NDI receiver read.
#include <gtest/gtest.h>

#include <iostream>

#include "live_peers.h"

using namespace zentor::testing::live;

namespace {

// The tap of an AJA capture process: 320x240 UYVY at 25 fps in BT.709 and
// stereo audio, each behind gdppay on its own TCP port.
std::unique_ptr<TestPipeline> tap(int video_port, int audio_port) {
  // Live sources produce at the pace of the clock, as a capture card would. The gdppay elements
  // send caps and timestamps along with the buffers, which a bare TCP stream would lose, so the
  // reader learns the format from the stream itself.
  auto p = std::make_unique<TestPipeline>(
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,format=UYVY,width=320,height=240,framerate=25/1,"
      "colorimetry=bt709 ! gdppay ! tcpserversink host=127.0.0.1 port=" + std::to_string(video_port) +
      " audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! gdppay ! tcpserversink host=127.0.0.1 port=" +
      std::to_string(audio_port));
  p->play();
  return p;
}

// Gives each test a worker and a scratch directory of its own. Source instance numbers therefore
// start at 1 in every test, and the exact instance values expected below depend on that.
class AjaWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch(std::string("aja-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Set before the worker is constructed, so that a process started with this environment sees
    // the directory from its first moment.
    setenv("ZENTOR_NDI_STANDIN_DIR", (dir_ / "senders").c_str(), 1);
    w_ = std::make_unique<Worker>();
  }
  void TearDown() override {
    // The worker's log is printed only for a failed test, where it is often the one trace of what
    // went wrong on the other side.
    if (HasFailure()) std::cerr << "worker stderr (end):\n" << w_->stderr_tail() << "\n";
  }
  Worker& w() { return *w_; }
  // Returns the whole reply. The tests mostly look at its sourceInstance, which tells a reused
  // source (same number) from a rebuilt one (higher number).
  Json prepare(int v, int a) {
    return w().ok({{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapVideoPort", v}, {"tapAudioPort", a}});
  }
  Json list() { return w().ok({{"command", "aja-list-consumers"}})["consumers"]; }

  std::filesystem::path dir_;
  std::unique_ptr<Worker> w_;
};

// Follows one source through its whole life: prepared once, shared by three kinds of output,
// described, listed, and taken down with its last consumer. The order matters, because the final
// checks count on exactly these three consumers being present.
TEST_F(AjaWorker, TapFeedsSrtVexorAndNdiOutputs) {
  // The tap ports are asked for as TCP ports, while the SRT port is not, since SRT runs over UDP.
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM), out = free_port(), rtp = free_udp_pair(),
            rtp_audio = free_udp_pair();
  // The worker connects to the tap as a TCP client, so the tap has to listen before the prepare is
  // sent.
  auto source = tap(tv, ta);
  Json prepared = prepare(tv, ta);
  EXPECT_EQ(prepared, (Json{{"deviceNumber", 0}, {"sourceInstance", 1}, {"status", "prepared"}}));
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 1) << "the same ports reuse the source";

  const Json tap_keys{{"deviceNumber", 0}, {"tapVideoPort", tv}, {"tapAudioPort", ta}};
  const auto rec = dir_ / "aja.ts";
  // The worker's SRT output is the caller, so the recorder that answers it is started before the
  // output is added.
  SrtRecorder recorder(out, rec, 6);
  Json srt_cmd{{"command", "aja-add-srt-consumer"}, {"consumerId", "aja-srt"}, {"bitrate", 1500},
               {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller"}};
  // Merges the device number and both tap ports into the command; they match the prepared source,
  // so the output joins it.
  srt_cmd.update(tap_keys);
  EXPECT_EQ(w().ok(srt_cmd), (Json{{"consumerId", "aja-srt"}, {"deviceNumber", 0},
                                   {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller"},
                                   {"status", "active"}}));

  // No tap ports are given here, so this add depends on the source the prepare left running for
  // device 0.
  Json vexor = w().ok({{"command", "aja-add-consumer"}, {"consumerId", "aja-vexor"}, {"deviceNumber", 0},
                       {"targetPort", rtp}, {"audioPort", rtp_audio}, {"ssrc", 1000}});
  EXPECT_EQ(vexor, (Json{{"audioPort", rtp_audio}, {"consumerId", "aja-vexor"}, {"deviceNumber", 0},
                         {"status", "active"}, {"videoPort", rtp}}));
  {
    // The listeners live in a block of their own so that their sockets are closed before the
    // decoder below opens the same two ports.
    RtpListener video(rtp), audio(rtp_audio);
    auto vp = video.read(20, 10s);
    auto ap = audio.read(10, 10s);
    ASSERT_FALSE(vp.empty());
    ASSERT_FALSE(ap.empty());
    for (const auto& p : vp) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(96, 1000u));
    // The request named one SSRC, 1000, for the picture; the sound is expected on the next number,
    // 1001, so a receiver can tell the two streams apart.
    for (const auto& p : ap) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(111, 1001u));
  }
  RtpDecoder decoder(write_sdp(dir_, rtp, rtp_audio), 3);
  // Headers alone could be right over a broken payload, so the same feed is also decoded into
  // pictures.
  EXPECT_GT(decoder.frames(), 25) << decoder.log();

  // The receiver is started before any sender of that name exists and has to pick it up when the
  // output is added further down.
  auto rcv = std::make_unique<TestPipeline>(
      "ndisrc ndi-name=\"aja out\" connect-timeout=0 ! ndisrcdemux name=d d.video ! queue ! fakesink name=v "
      "sync=false async=false d.audio ! queue ! fakesink name=a sync=false async=false");
  rcv->watch("v");
  rcv->watch("a");
  rcv->play();
  Json ndi_cmd{{"command", "aja-add-ndi-consumer"}, {"consumerId", "aja-ndi"}, {"ndiOutputName", "aja out"}};
  ndi_cmd.update(tap_keys);
  EXPECT_EQ(w().ok(ndi_cmd)["status"], "active");
  // At 25 fps more than 25 pictures take just over a second, which rules out an output that sends
  // a first frame and then stalls.
  EXPECT_TRUE(wait_until([&] { return rcv->buffers("v") > 25 && rcv->buffers("a") > 10; }));
  ASSERT_FALSE(rcv->caps("v").empty());
  EXPECT_NE(rcv->caps("v").back().find("width=(int)320"), std::string::npos);

  // The file is examined only after the recorder has ended, since a transport stream still being
  // written could be cut off in mid-frame.
  ASSERT_TRUE(recorder.finished(60s)) << recorder.log();
  EXPECT_EQ(codecs(rec), (std::vector<std::string>{"h264", "aac"}));
  auto frames = probe(rec).value("frames", Json::array());
  // More than 75 frames at 25 fps means over three seconds of picture reached the file.
  ASSERT_GT(frames.size(), 75u);
  EXPECT_EQ(frames.back().value("width", 0), 320);
  EXPECT_EQ(decode_errors(rec), "");

  Json stats = w().ok({{"command", "srt-consumer-stats"}, {"consumerId", "aja-srt"}});
  // The command gave 1500 in kilobits per second; the statistics answer in bits, 1500 * 1000.
  EXPECT_EQ(stats["bitrateBpsConfigured"], 1500000) << "the bitrate the output was built with";
  EXPECT_GT(stats["bytesSentTotal"].get<std::uint64_t>(), 10000u);
  // The query names a consumer but is answered with the pipeline of the source that feeds it.
  EXPECT_EQ(w().ok({{"command", "describe-pipeline"}, {"consumerId", "aja-vexor"}})["pipeline"], "aja_tap_src_0");

  // Two prepares and three adds touched the source, yet its caps were reported once, because all
  // of them shared one running pipeline.
  auto colour = w().events("aja-colour-metadata");
  ASSERT_EQ(colour.size(), 1u) << "one report for one set of caps";
  // The key joins device and instance: "aja:0:1" is device 0, first instance. The same two numbers
  // are repeated as separate fields below.
  EXPECT_EQ(colour[0]["sourceKey"], "aja:0:1");
  EXPECT_EQ(colour[0]["deviceNumber"], 0);
  EXPECT_EQ(colour[0]["generation"], 1);
  EXPECT_EQ(colour[0]["gst"]["colorimetry"], "bt709");
  EXPECT_NE(colour[0]["gst"]["caps"].get<std::string>().find("UYVY"), std::string::npos);

  Json listed = list();
  ASSERT_EQ(listed.size(), 3u);
  // Instance 1 on all three entries shows that no add built a second source next to the prepared
  // one.
  for (const auto& c : listed) EXPECT_EQ(c["sourceInstance"], 1);
  // Removed in another order than added, so the source's life cannot hang on the first consumer
  // leaving last.
  for (const char* id : {"aja-vexor", "aja-ndi", "aja-srt"}) {
    EXPECT_EQ(w().ok({{"command", "aja-remove-consumer"}, {"consumerId", id}}),
              (Json{{"consumerId", id}, {"success", true}}));
  }
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 2) << "the last removal took the source away";
}

// Covers a move to new ports that succeeds: the old source goes, its consumers go with it, and
// late commands about them must not harm the new source.
TEST_F(AjaWorker, ATapRestartOnOtherPortsReplacesTheSourceAndItsConsumers) {
  const int tv1 = free_port(SOCK_STREAM), ta1 = free_port(SOCK_STREAM), tv2 = free_port(SOCK_STREAM),
            ta2 = free_port(SOCK_STREAM);
  auto first = tap(tv1, ta1);
  EXPECT_EQ(prepare(tv1, ta1)["sourceInstance"], 1);
  Json a1 = w().ok({{"command", "aja-add-consumer"}, {"consumerId", "old1"}, {"deviceNumber", 0}});
  Json a2 = w().ok({{"command", "aja-add-consumer"}, {"consumerId", "old2"}, {"deviceNumber", 0}, {"needsAudio", false}});
  // Without a targetPort the worker hands out the ports itself, in pairs. The second consumer
  // wants no sound and is still given a whole pair, 7002 and 7003. The numbers are wrapped in Json
  // so both sides of the comparison have the same type.
  EXPECT_EQ(std::pair(a1["videoPort"], a1["audioPort"]), std::pair(Json(7000), Json(7001)));
  EXPECT_EQ(std::pair(a2["videoPort"], a2["audioPort"]), std::pair(Json(7002), Json(7003)));
  // Proves that the first source had received its caps before its tap is torn down.
  ASSERT_TRUE(w().event("aja-colour-metadata"));

  // The capture process restarts on other ports.
  first.reset();
  auto second = tap(tv2, ta2);
  EXPECT_EQ(prepare(tv2, ta2)["sourceInstance"], 2);
  EXPECT_EQ(list(), Json::array()) << "consumers went with the replaced source";
  // Removing an id the worker no longer knows succeeds, so a host that lags behind gets no error
  // for cleaning up.
  EXPECT_EQ(w().ok({{"command", "aja-remove-consumer"}, {"consumerId", "old1"}})["success"], true);
  // The new source has no consumers at this point, and its tap is alive. Had the removal above
  // released it, this prepare would answer 3.
  EXPECT_EQ(prepare(tv2, ta2)["sourceInstance"], 2) << "removing a forgotten consumer left the new source alone";
  // The predicate skips the first source's event and waits for the one from instance 2.
  EXPECT_TRUE(w().event("aja-colour-metadata", [](const Json& e) { return e["sourceKey"] == "aja:0:2"; }));

  // A consumer without tap ports joins the source that is there.
  EXPECT_EQ(w().ok({{"command", "aja-add-consumer"}, {"consumerId", "new"}, {"deviceNumber", 0}})["status"], "active");
  Json listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sourceInstance"], 2);
}

// New tap ports nobody serves are refused, and the source on the old ports
// keeps running with its consumer.
TEST_F(AjaWorker, ARefusedMoveToOtherTapPortsKeepsTheWorkingSource) {
  // The dead ports are free ports that nothing listens on, so a connection attempt to them fails.
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM), dead_v = free_port(SOCK_STREAM),
            dead_a = free_port(SOCK_STREAM), rtp = free_udp_pair();
  auto source = tap(tv, ta);
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 1);
  w().ok({{"command", "aja-add-consumer"}, {"consumerId", "feed"}, {"deviceNumber", 0}, {"targetPort", rtp},
          {"needsAudio", false}});

  // Both kinds of command that can move a device to other tap ports are tried, since either could
  // tear down the old source before the new one is known to work.
  const Json refused[] = {
      {{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapVideoPort", dead_v}, {"tapAudioPort", dead_a}},
      {{"command", "aja-add-consumer"}, {"consumerId", "other"}, {"deviceNumber", 0}, {"useTapMode", true},
       {"tapVideoPort", dead_v}, {"tapAudioPort", dead_a}, {"targetPort", free_udp_pair()}},
  };
  for (const auto& cmd : refused) {
    std::string error = w().error(cmd);
    // Only the start of the message is compared, because what follows may vary with the cause of
    // the failed start.
    EXPECT_TRUE(error.starts_with("[Aja] tap source for device 0 could not start")) << cmd.dump() << " -> " << error;
  }
  Json listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["consumerId"], "feed");
  EXPECT_EQ(listed[0]["sourceInstance"], 1);
  RtpListener video(rtp);
  // Reads and throws away what arrives in the first 300 ms, so that the ten packets required next
  // were received well after the refusals.
  video.read(1000, 300ms);
  EXPECT_GE(video.read(10, 10s).size(), 10u) << "the working source stopped";
  // Still instance 1: neither refusal replaced the source, and the old ports still match it.
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 1);

  // A flag that is not a JSON boolean keeps its default.
  EXPECT_EQ(w().ok({{"command", "aja-add-consumer"}, {"consumerId", "typed"}, {"deviceNumber", 0},
                    {"targetPort", free_udp_pair()}, {"needsAudio", "no"}})["status"],
            "active");
}

// The capture process restarts on the same ports: a source that saw its tap
// end is released by a removal even without consumers, and the next add
// connects anew instead of joining the dead source.
TEST_F(AjaWorker, AfterATapRestartOnTheSamePortsThePreparedSourceIsReleasedAndRebuilt) {
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM), rtp = free_udp_pair();
  // Counts the log lines about an ended video tap. The text covers the worker's whole run, so the
  // count is a running total: 1 after the first restart, 2 after the second.
  auto ended = [&] {
    const std::string err = w().process().stderr_text();
    std::size_t n = 0;
    for (auto at = err.find("[Aja TAP] device 0 video tap stream ended"); at != std::string::npos;
         at = err.find("[Aja TAP] device 0 video tap stream ended", at + 1)) {
      ++n;
    }
    return n;
  };
  // The old tap is destroyed first because the new one needs the same ports. The new one starts
  // only after the worker has logged the end, which makes sure the source is already dead when the
  // next command arrives.
  auto restart = [&](std::unique_ptr<TestPipeline>& t, std::size_t times) {
    t.reset();
    EXPECT_TRUE(wait_until([&] { return ended() >= times; }, 10s)) << "the worker did not see its tap end";
    t = tap(tv, ta);
  };
  auto source = tap(tv, ta);
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 1);
  restart(source, 1);
  // No consumer named "host-reset" was ever added. The device number is what lets this removal
  // find the dead source, which the log line and the new instance number below confirm.
  EXPECT_EQ(w().ok({{"command", "aja-remove-consumer"}, {"consumerId", "host-reset"}, {"deviceNumber", 0}}),
            (Json{{"consumerId", "host-reset"}, {"success", true}}));
  EXPECT_TRUE(w().logged("[Aja] Tap-mode source for device 0 has no consumers - removing source", 5s));
  EXPECT_EQ(prepare(tv, ta)["sourceInstance"], 2);

  // This time no removal comes in between, so the add itself has to notice that instance 2 is dead
  // and build instance 3.
  restart(source, 2);
  Json added = w().ok({{"command", "aja-add-consumer"}, {"consumerId", "feed"}, {"deviceNumber", 0},
                       {"useTapMode", true}, {"tapVideoPort", tv}, {"tapAudioPort", ta}, {"targetPort", rtp},
                       {"needsAudio", false}});
  EXPECT_EQ(added["status"], "active");
  RtpListener video(rtp);
  // The reply alone cannot tell a live source from a dead one, so packets have to arrive as well.
  EXPECT_GE(video.read(10, 10s).size(), 10u) << "the add answered active while nothing flows";
  Json listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sourceInstance"], 3);
}

// Pairs commands with the exact error text a host would see, then checks that none of the refusals
// left anything behind.
TEST_F(AjaWorker, RefusalsNameTheField) {
  const int unused = free_port(SOCK_STREAM);
  struct Case {
    Json cmd;
    std::string error;
  };
  // Ports 1 and 2 stand for a tap that is never reached: the arguments are checked before a
  // connection is tried. The bt2020c row shows it, as it answers with the colour error and not
  // with a failed tap start.
  const Case cases[] = {
      {{{"command", "aja-prepare-source"}, {"tapVideoPort", 1}, {"tapAudioPort", 2}}, "Missing deviceNumber"},
      {{{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapAudioPort", 2}}, "Missing tapVideoPort"},
      {{{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapVideoPort", 0}, {"tapAudioPort", 2}},
       "Invalid tapVideoPort: a port must be an integer from 1 to 65535"},
      {{{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapVideoPort", 5004}, {"tapAudioPort", 65536}},
       "Invalid tapAudioPort: a port must be an integer from 1 to 65535"},
      {{{"command", "aja-add-consumer"}, {"consumerId", "c"}, {"deviceNumber", 3}},
       "[Aja] consumer c requires tap mode (tapVideoPort/tapAudioPort) \u2014 AJA has no direct-device worker path"},
      {{{"command", "aja-add-consumer"}, {"consumerId", "c"}, {"deviceNumber", 3}, {"targetPort", 70000}},
       "Invalid targetPort: a port must be an integer from 1 to 65535"},
      {{{"command", "aja-add-srt-consumer"}, {"consumerId", "c"}, {"deviceNumber", 0}, {"tapVideoPort", 1},
        {"srtUrl", "srt://h:1"}},
       "Missing tapAudioPort (Aja SRT output requires tap mode)"},
      {{{"command", "aja-add-srt-consumer"}, {"consumerId", "c"}, {"deviceNumber", 0}, {"tapVideoPort", 1},
        {"tapAudioPort", 2}},
       "Missing srtUrl"},
      {{{"command", "aja-add-srt-consumer"}, {"consumerId", "c"}, {"deviceNumber", 0}, {"tapVideoPort", 1},
        {"tapAudioPort", 2}, {"srtUrl", "srt://h:1"}, {"colorMatrix", "bt2020c"}},
       "SRT output: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer output colorimetry"},
      {{{"command", "aja-add-ndi-consumer"}, {"consumerId", "c"}, {"deviceNumber", 0}, {"tapAudioPort", 2},
        {"ndiOutputName", "n"}},
       "Missing tapVideoPort (Aja NDI output requires tap mode)"},
      {{{"command", "aja-add-decklink-sink-consumer"}, {"consumerId", "c"}, {"deviceNumber", 0}, {"tapVideoPort", 1}},
       "Missing tapAudioPort (Aja output requires tap mode)"},
      {{{"command", "aja-remove-consumer"}}, "Missing consumerId"},
  };
  // The whole text is compared, and the command is printed on a mismatch because the rows share
  // one assertion.
  for (const auto& c : cases) EXPECT_EQ(w().error(c.cmd), c.error) << c.cmd.dump();

  std::string absent = w().error({{"command", "aja-prepare-source"}, {"deviceNumber", 0}, {"tapVideoPort", unused},
                                  {"tapAudioPort", unused}});
  // Here the arguments are valid and only the connection fails, so the error comes from starting
  // the source.
  EXPECT_TRUE(absent.starts_with("[Aja] tap source for device 0 could not start")) << absent;
  EXPECT_EQ(w().ok({{"command", "aja-remove-consumer"}, {"consumerId", "nobody"}}),
            (Json{{"consumerId", "nobody"}, {"success", true}}));
  // An empty list shows that no refused add was kept as a consumer.
  EXPECT_EQ(list(), Json::array());
}

}  // namespace
