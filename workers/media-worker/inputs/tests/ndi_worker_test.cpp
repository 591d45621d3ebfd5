// NDI inputs through real worker processes, with the stand-in NDI elements
// carrying frames between processes by NDI name: an SRT input republished
// as NDI by one worker and taken in by another, the placeholder and
// pause-hold, health events and the commands' answers. ffmpeg and ffprobe
// read what leaves the workers.
#include <gtest/gtest.h>

#include <iostream>

#include "live_peers.h"
#include "srt_loopback.h"

using namespace zentor::testing::live;
using zentor::testing::WorkerProcess;
namespace srt = zentor::testing::srt_loopback;

namespace {

// Every process of a test (workers, test pipelines) finds NDI senders in
// the same directory of its own.
class NdiWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch(std::string("ndi-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    setenv("ZENTOR_NDI_STANDIN_DIR", (dir_ / "senders").c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& w : workers_) std::cerr << "worker stderr (end):\n" << w->stderr_tail() << "\n";
    }
  }
  Worker& worker() { return *workers_.emplace_back(std::make_unique<Worker>()).get(); }

  // A live stand-in NDI sender: 320x240 UYVY at 25 fps with stereo audio.
  std::unique_ptr<TestPipeline> sender(const std::string& name, const std::string& knobs = "") {
    auto p = std::make_unique<TestPipeline>(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=UYVY,width=320,height=240,framerate=25/1 ! "
        "c.video audiotestsrc is-live=true ! audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2 ! "
        "c.audio ndisinkcombiner name=c ! ndisink ndi-name=\"" + name + "\" " + knobs);
    p->play();
    return p;
  }
  // A stand-in NDI receiver counting what arrives ("v" video, "a" audio).
  std::unique_ptr<TestPipeline> receiver(const std::string& name) {
    auto p = std::make_unique<TestPipeline>("ndisrc ndi-name=\"" + name +
                                            "\" connect-timeout=0 ! ndisrcdemux name=d d.video ! queue ! fakesink name=v "
                                            "sync=false async=false d.audio ! queue ! fakesink name=a sync=false "
                                            "async=false");
    p->watch("v");
    p->watch("a");
    p->play();
    return p;
  }

  std::filesystem::path dir_;

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(NdiWorkers, SrtInputRepublishedAsNdiReachesTheSrtOutputOfAnotherWorker) {
  const int in = free_port(), out = free_port();
  auto snd = srt::sender(in);
  Worker& a = worker();
  Worker& b = worker();
  const auto rec = dir_ / "out.ts";
  SrtRecorder recorder(out, rec, 8, "notlogged1");

  Json pub = a.ok({{"command", "srt-add-ndi-consumer"},
                   {"consumerId", "a-ndi"},
                   {"srcUrl", srt::url(in, "caller")},
                   {"ndiOutputName", "A program"}});
  EXPECT_EQ(pub["status"], "ok");
  Json start = b.ok({{"command", "ndi-add-srt-consumer"},
                     {"consumerId", "b-srt"},
                     {"ndiSource", "A program"},
                     {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller&passphrase=notlogged1"},
                     {"passphrase", "notlogged1"},
                     {"includeAudio", true}});
  EXPECT_EQ(start, (Json{{"consumerId", "b-srt"},
                         {"ndiSource", "A program"},
                         {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller&passphrase=***"},
                         {"status", "starting"}}));
  ASSERT_TRUE(recorder.finished(60s)) << recorder.log();

  // What left worker B, read by ffprobe and decoded by ffmpeg.
  EXPECT_EQ(codecs(rec), (std::vector<std::string>{"h264", "aac"}));
  Json probed = probe(rec);
  auto frames = probed.value("frames", Json::array());
  ASSERT_GT(frames.size(), 100u) << recorder.log();
  EXPECT_EQ(frames.back().value("width", 0), 320);
  EXPECT_EQ(frames.back().value("height", 0), 240);
  EXPECT_EQ(decode_errors(rec), "");

  auto colour = b.event("ndi-colour-metadata");
  ASSERT_TRUE(colour);
  EXPECT_EQ((*colour)["sourceName"], "A program");
  EXPECT_EQ((*colour)["sourceKey"], "ndi:1");
  EXPECT_EQ((*colour)["sourceInstance"], 1);
  EXPECT_EQ((*colour)["generation"], 1);
  EXPECT_NE((*colour)["caps"]["caps"].get<std::string>().find("width=(int)320"), std::string::npos);

  Json s1 = b.ok({{"command", "srt-consumer-stats"}, {"consumerId", "b-srt"}});
  EXPECT_EQ(s1["bitrateBpsConfigured"], 5000000);
  EXPECT_GT(s1["bytesSentTotal"].get<std::uint64_t>(), 10000u);
  EXPECT_EQ(s1["fpsNum"], 0);
  EXPECT_EQ(s1["fpsDen"], 1);
  EXPECT_TRUE(s1["tc"].is_null());
  Json a_stats = a.ok({{"command", "srt-consumer-stats"}, {"consumerId", "a-ndi"}});
  EXPECT_GT(a_stats["uptimeMs"].get<std::uint64_t>(), 1000u);
  a_stats.erase("uptimeMs");
  EXPECT_EQ(a_stats, (Json{{"bitrateBpsConfigured", 0},
                           {"bytesSentTotal", 0},
                           {"consumerId", "a-ndi"},
                           {"fpsApprox", 25.0},
                           {"fpsDen", 1},
                           {"fpsNum", 25},
                           {"inputConnected", true},
                           {"inputMessage", nullptr},
                           {"inputStatus", "connected"},
                           {"packetsSentLost", 0},
                           {"srtConnected", true},
                           {"tc", nullptr}}))
      << "an NDI output of an SRT input";

  // Introspection finds the NDI consumer's pipeline; overrides reach it.
  Json described = b.ok({{"command", "describe-pipeline"}, {"consumerId", "b-srt"}});
  EXPECT_EQ(described["pipeline"], "ndi_src_A program");
  EXPECT_EQ(described.dump().find("notlogged1"), std::string::npos);
  Json edited = b.ok({{"command", "apply-pipeline-override"},
                      {"consumerId", "b-srt"},
                      {"overrides", {{{"element", "queue-before-demux"}, {"property", "max-size-time"},
                                      {"value", "300000000"}}}}});
  EXPECT_EQ(edited["changed"], 1) << edited.dump();
  EXPECT_EQ(b.process().stderr_text().find("notlogged1"), std::string::npos) << "a passphrase reached the log";

  Json listed = b.ok({{"command", "ndi-list-consumers"}});
  ASSERT_EQ(listed["consumers"].size(), 1u);
  EXPECT_EQ(listed["consumers"][0]["consumerId"], "b-srt");
  EXPECT_EQ(listed["consumers"][0]["ndiSource"], "A program");
  EXPECT_EQ(b.ok({{"command", "ndi-remove-consumer"}, {"consumerId", "b-srt"}}),
            (Json{{"consumerId", "b-srt"}, {"success", true}}));
  EXPECT_EQ(b.ok({{"command", "ndi-list-consumers"}}), (Json{{"consumers", Json::array()}}));
  EXPECT_EQ(b.ok({{"command", "srt-consumer-stats"}, {"consumerId", "b-srt"}})["notFound"], true);
}

TEST_F(NdiWorkers, BlackUntilTheFirstFrameThenTheLastFrameHeldWhileTheSenderPauses) {
  Worker& w = worker();
  auto rcv = receiver("late out");
  Json added = w.ok({{"command", "ndi-add-ndi-consumer"},
                     {"consumerId", "re-out"},
                     {"ndiSource", "late cam"},
                     {"ndiOutputName", "late out"}});
  EXPECT_EQ(added, (Json{{"consumerId", "re-out"}, {"ndiOutputName", "late out"}, {"ndiSource", "late cam"},
                         {"status", "active"}}));
  // Bounds for a stuck worker, not for speed: a loaded machine may take
  // seconds to start the pipelines. The sender starts only once black has
  // reached the receiver (a sender started with the output could beat a
  // slow start to the receiver, which then never sees black).
  EXPECT_TRUE(w.logged("[NDI] no frame yet from late cam \u2014 sending black", 30s));
  ASSERT_TRUE(wait_until([&] { return rcv->buffers("v") > 0; })) << "no black before the sender";
  auto snd = sender("late cam");
  EXPECT_TRUE(w.logged("[NDI] first frame from late cam", 40s));
  EXPECT_TRUE(w.logged("[NDI] pinned late cam to its source rate 25/1", 20s));
  // Waits as long as frames keep coming (none for 15 s is a stop).
  auto progressing = [&](const std::function<bool()>& done) {
    int seen = rcv->buffers("v");
    auto last_progress = std::chrono::steady_clock::now();
    while (!done()) {
      if (int now = rcv->buffers("v"); now != seen) {
        seen = now;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > 15s) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  ASSERT_TRUE(progressing([&] { return rcv->caps("v").size() >= 2 && rcv->buffers("v") > 50; }))
      << rcv->buffers("v") << " frames, caps " << ::testing::PrintToString(rcv->caps("v"));
  auto caps = rcv->caps("v");
  EXPECT_NE(caps.front().find("width=(int)1920, height=(int)1080"), std::string::npos) << caps.front();
  EXPECT_NE(caps.back().find("width=(int)320, height=(int)240"), std::string::npos) << caps.back();
  EXPECT_NE(caps.back().find("framerate=(fraction)25/1"), std::string::npos) << caps.back();

  // The sender pauses: the output goes on with the last frame, and audio
  // keeps flowing. Counted in the output's own frames (25 a second), not
  // against the wall clock: half a second for what was in flight, then two
  // seconds of output, which must carry audio. Fails when the output stops
  // (no frame for ten seconds).
  snd->set_state(GST_STATE_PAUSED);
  auto frames_later = [&](int n) {
    int last = rcv->buffers("v");
    const int target = last + n;
    auto moved = std::chrono::steady_clock::now();
    while (rcv->buffers("v") < target) {
      if (rcv->buffers("v") != last) {
        last = rcv->buffers("v");
        moved = std::chrono::steady_clock::now();
      }
      if (std::chrono::steady_clock::now() - moved > 10s) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  ASSERT_TRUE(frames_later(12)) << "the output stopped when the sender paused";
  const GstClockTime a0 = rcv->duration("a");
  ASSERT_TRUE(frames_later(50)) << "the output stopped while the sender paused";
  // Audio rides on the video frames, several buffers on one frame when it
  // comes late: its duration, not its buffer count, covers the stretch.
  EXPECT_GT(rcv->duration("a") - a0, GST_SECOND) << "audio during 2 s of output while the sender pauses";
  snd->play();

  // A sender without a frame rate: the pin opens and the output keeps 25.
  auto norate = sender("norate cam", "strip-framerate=true");
  auto rcv2 = receiver("norate out");
  w.ok({{"command", "ndi-add-ndi-consumer"},
        {"consumerId", "re-out2"},
        {"ndiSource", "norate cam"},
        {"ndiOutputName", "norate out"},
        {"includeAudio", false}});
  EXPECT_TRUE(w.logged("[NDI] norate cam no longer declares a usable framerate \u2014 pin cleared to ANY", 20s));
  ASSERT_TRUE(wait_until([&] { return rcv2->buffers("v") > 25; }));
  EXPECT_NE(rcv2->caps("v").back().find("framerate=(fraction)25/1"), std::string::npos);
  EXPECT_EQ(rcv2->buffers("a"), 0) << "includeAudio false sends no audio";
}

TEST_F(NdiWorkers, ASenderThatFailsOrVanishesFailsTheSourceAndTheNextAddRebuildsIt) {
  Worker& w = worker();
  const int port = free_udp_pair();
  auto sdp = write_sdp(dir_, port);
  auto flaky = sender("flaky", "error-after-frames=75");
  RtpDecoder decoder(sdp, 2);
  Json added = w.ok({{"command", "ndi-add-consumer"},
                     {"consumerId", "rtp1"},
                     {"ndiSource", "flaky"},
                     {"targetPort", port}});
  EXPECT_EQ(added, (Json{{"audioPort", nullptr}, {"consumerId", "rtp1"}, {"ndiSource", "flaky"}, {"status", "active"},
                         {"videoPort", port}}));
  EXPECT_GT(decoder.frames(), 20) << decoder.log();
  auto failed = w.event("ndi-source-failed", {}, 30s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["sourceName"], "flaky");
  EXPECT_NE((*failed)["element"].get<std::string>().find("ndisrc"), std::string::npos);
  EXPECT_EQ((*failed)["message"], "stand-in sender failed after 75 frames");

  // The next add for the failed source rebuilds it; the host is told which
  // consumers went with the old one.
  w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "rtp2"}, {"ndiSource", "flaky"}, {"targetPort", free_port()}});
  auto dropped = w.event("ndi-consumers-dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["consumerIds"], Json::array({"rtp1"}));
  EXPECT_EQ((*dropped)["sourceName"], "flaky");
  Json listed = w.ok({{"command", "ndi-list-consumers"}});
  ASSERT_EQ(listed["consumers"].size(), 1u);
  EXPECT_EQ(listed["consumers"][0]["consumerId"], "rtp2");
  EXPECT_EQ(w.ok({{"command", "ndi-remove-consumer"}, {"consumerId", "rtp1"}})["success"], true);
  EXPECT_TRUE(w.logged("[NDI] Warning: Consumer rtp1 not found in map", 5s));

  // A sender that goes away.
  auto gone = sender("gone");
  w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "rtp3"}, {"ndiSource", "gone"}, {"targetPort", free_port()}});
  ASSERT_TRUE(w.logged("[NDI] first frame from gone", 20s));
  gone->stop();
  auto vanished = w.event("ndi-source-failed", [](const Json& e) { return e["sourceName"] == "gone"; });
  ASSERT_TRUE(vanished);
  EXPECT_NE((*vanished)["message"].get<std::string>().find("disappeared"), std::string::npos);
}

TEST_F(NdiWorkers, CommandsRefuseBadInputAndIdsOfOtherSources) {
  Worker& w = worker();
  auto cam = sender("cam");
  struct Case {
    Json cmd;
    std::string error;
  };
  const Case cases[] = {
      {{{"command", "ndi-add-consumer"}, {"ndiSource", "cam"}}, "Missing consumerId"},
      {{{"command", "ndi-add-consumer"}, {"consumerId", "x"}}, "Missing ndiSource"},
      {{{"command", "ndi-add-srt-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}}, "Missing srtUrl"},
      {{{"command", "ndi-add-ndi-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}}, "Missing ndiOutputName"},
      {{{"command", "ndi-remove-consumer"}}, "Missing consumerId"},
      {{{"command", "ndi-add-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}, {"targetPort", 70000}},
       "Invalid targetPort: a port must be an integer from 1 to 65535"},
      {{{"command", "ndi-add-ndi-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}, {"ndiOutputName", "o"},
        {"ndiSinkFormat", "bogus"}},
       "Invalid ndiSinkFormat: unknown video format 'bogus'"},
      {{{"command", "ndi-add-ndi-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}, {"ndiOutputName", "cam"}},
       "[NDI] refusing NDI output name 'cam' identical to the NDI source name (loopback)"},
      {{{"command", "ndi-add-ndi-consumer"}, {"consumerId", "x"}, {"ndiSource", "mirror"}, {"ndiOutputName", "mirror"}},
       "[NDI] refusing NDI output name 'mirror' identical to the NDI source name (loopback)"},
      {{{"command", "ndi-add-srt-consumer"}, {"consumerId", "x"}, {"ndiSource", "cam"}, {"srtUrl", "srt://h:1"},
        {"bitrate", "fast"}},
       "Invalid bitrate: expected a non-negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.error(c.cmd), c.error) << c.cmd.dump();
  EXPECT_EQ(w.ok({{"command", "ndi-list-consumers"}}), (Json{{"consumers", Json::array()}}))
      << "the refused loopback output registered nothing";
  EXPECT_EQ(w.process().stderr_text().find("Creating NDI Source pipeline for: mirror"), std::string::npos)
      << "a refused loopback output started a receiver";

  // Flags: anything but JSON true counts as false (the NDI re-output's
  // "includeAudio": anything but JSON false counts as true).
  const Json flags[] = {
      {{"command", "ndi-add-consumer"}, {"consumerId", "f1"}, {"ndiSource", "cam"}, {"targetPort", free_port()},
       {"needsAudio", "true"}},
      {{"command", "ndi-add-ndi-consumer"}, {"consumerId", "f2"}, {"ndiSource", "cam"}, {"ndiOutputName", "f2 out"},
       {"includeAudio", "no"}, {"clockVideo", 1}},
  };
  for (const auto& f : flags) {
    Json r = w.ok(f);
    EXPECT_TRUE(r.is_object()) << f.dump();
    w.ok({{"command", "ndi-remove-consumer"}, {"consumerId", f["consumerId"]}});
  }
  // (Its build then fails on the destination, not on the flag.)
  EXPECT_EQ(w.ok({{"command", "ndi-add-srt-consumer"}, {"consumerId", "f3"}, {"ndiSource", "cam"},
                  {"srtUrl", "srt://no-such-host.invalid:9000"}, {"includeAudio", "yes"}})["status"],
            "starting");
  EXPECT_TRUE(w.event("ndi-srt-consumer-failed", [](const Json& e) { return e["consumerId"] == "f3"; }, 20s));

  // Automatic ports come in pairs from 6000.
  Json p1 = w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "auto1"}, {"ndiSource", "cam"}});
  Json p2 = w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "auto2"}, {"ndiSource", "cam"}, {"needsAudio", true}});
  EXPECT_EQ(p1["videoPort"], 6000);
  EXPECT_EQ(p1["audioPort"], 6001);
  EXPECT_EQ(p2["videoPort"], 6002);
  EXPECT_EQ(p2["audioPort"], 6003);

  // One consumer id in the whole worker.
  EXPECT_EQ(w.error({{"command", "aja-add-consumer"}, {"consumerId", "auto1"}, {"deviceNumber", 0}}),
            "[Aja] consumer auto1 already exists on source ndi:cam");
  EXPECT_EQ(w.error({{"command", "srt-add-srt-consumer"},
                     {"consumerId", "auto1"},
                     {"srcUrl", srt::url(free_port(), "caller")},
                     {"srtUrl", srt::url(free_port(), "caller")}}),
            "[SRT-SRC] consumer auto1 already exists on source ndi:cam");

  // A build that fails after "starting" is reported with the consumer's id.
  Json starting = w.ok({{"command", "ndi-add-srt-consumer"},
                        {"consumerId", "bad-dest"},
                        {"ndiSource", "cam"},
                        {"srtUrl", "srt://no-such-host.invalid:9000?passphrase=hush-hush-1"}});
  EXPECT_EQ(starting["status"], "starting");
  auto failed = w.event("ndi-srt-consumer-failed", [](const Json& e) { return e["consumerId"] == "bad-dest"; }, 20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["consumerId"], "bad-dest");
  EXPECT_EQ((*failed)["ndiSource"], "cam");
  EXPECT_NE((*failed)["error"].get<std::string>().find("no-such-host.invalid"), std::string::npos) << failed->dump();
  EXPECT_EQ(failed->dump().find("hush-hush-1"), std::string::npos);
  EXPECT_EQ(w.process().stderr_text().find("hush-hush-1"), std::string::npos) << "a passphrase reached the log";

  // The source outlives its consumers; an add asking for other timing
  // rebuilds the idle source.
  for (const char* id : {"auto1", "auto2"}) w.ok({{"command", "ndi-remove-consumer"}, {"consumerId", id}});
  EXPECT_EQ(w.ok({{"command", "ndi-list-consumers"}}), (Json{{"consumers", Json::array()}}));
  w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "clocked"}, {"ndiSource", "cam"}, {"timestampMode", "clocked"}});
  EXPECT_TRUE(w.logged("[NDI] Cached source 'cam' is unusable, idle or has other timing (pipeline_failed=false)", 5s));
  EXPECT_TRUE(w.logged("[NDI] timestamp-mode=clocked for cam", 5s));
  EXPECT_TRUE(w.events("ndi-consumers-dropped").empty()) << "an idle source drops nobody";

  EXPECT_EQ(w.ok({{"command", "set-vm-mode"}, {"enabled", true}}), (Json{{"success", true}, {"vmMode", true}}));
  EXPECT_EQ(w.ok({{"command", "set-vm-mode"}, {"enabled", "yes"}}), (Json{{"success", true}, {"vmMode", false}}));
}

// Every source name the host ever used keeps a warm idle receiver, up to a
// bound: past it the least recently used idle one is stopped.
TEST_F(NdiWorkers, IdleSourcesAreBoundedLeastRecentlyUsedFirst) {
  Worker& w = worker();
  auto cam = sender("cam 6");
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "cam " + std::to_string(i), id = "c" + std::to_string(i);
    w.ok({{"command", "ndi-add-consumer"}, {"consumerId", id}, {"ndiSource", name}, {"targetPort", free_port()}});
    w.ok({{"command", "ndi-remove-consumer"}, {"consumerId", id}});
  }
  for (const char* name : {"cam 1", "cam 2"}) {
    EXPECT_TRUE(w.logged(std::string("[NDI] Stopping idle source '") + name + "' (least recently used", 10s)) << name;
  }
  const std::string err = w.process().stderr_text();
  for (const char* name : {"cam 3", "cam 4", "cam 5", "cam 6"}) {
    EXPECT_EQ(err.find(std::string("[NDI] Stopping idle source '") + name + "'"), std::string::npos) << name;
  }
  // The warm source of the name used last serves the next add at once.
  ASSERT_TRUE(w.logged("[NDI] first frame from cam 6", 20s));
  w.ok({{"command", "ndi-add-consumer"}, {"consumerId", "again"}, {"ndiSource", "cam 6"}, {"targetPort", free_port()}});
  const std::string after = w.process().stderr_text();
  std::size_t built = 0;
  for (auto at = after.find("Creating NDI Source pipeline for: cam 6"); at != std::string::npos;
       at = after.find("Creating NDI Source pipeline for: cam 6", at + 1)) {
    ++built;
  }
  EXPECT_EQ(built, 1u) << "the warm source was rebuilt";
}

// The product on this machine has no NDI runtime: NDI commands say so.
TEST(NdiProduction, NdiIsReportedUnavailable) {
  WorkerProcess::Options opts;
  opts.env = {{"GST_PLUGIN_PATH", ""},
              {"GST_REGISTRY", (std::filesystem::temp_directory_path() /
                                ("ndi-production-registry-" + std::to_string(getpid()) + ".bin"))
                                   .string()}};
  Worker w(opts);
  EXPECT_EQ(w.error({{"command", "ndi-add-consumer"}, {"consumerId", "c"}, {"ndiSource", "cam"}}),
            "NDI is not available on this machine: the GStreamer element ndisrc is not installed");
  EXPECT_EQ(w.ok({{"command", "set-vm-mode"}, {"enabled", true}}), (Json{{"success", true}, {"vmMode", true}}));
}

}  // namespace
