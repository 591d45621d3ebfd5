// Generator streams through the real worker: the stream commands and their
// answers, an SRT output received by srt-live-transmit and read back by
// ffprobe (picture, tone, the application clock's timecode), the Vexor RTP
// preview received on loopback UDP sockets, stop and restart, and the
// refusals of bad requests.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <thread>

#include "loopback.h"
#include "signal_peers.h"
#include "srt_loopback.h"
#include "worker_test.h"
#include "zentor/files/reference_signal.h"

using zentor::testing::WorkerProcess;
using Json = nlohmann::json;
using namespace zentor::testing::signal_peers;
using zentor::testing::srt_loopback::port;
using zentor::testing::srt_loopback::wait_until;
using namespace std::chrono_literals;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;


// The generator keys of a small stream.
Json stream_keys(const std::string& id, const Json& signal = kBt709) {
  // There is no command here: callers merge one in with with(), so the same keys serve create and
  // both add-consumer commands.
  return Json{{"streamId", id}, {"width", 320}, {"height", 240}, {"signal", signal}};
}

// Keys in extra replace those of the same name in base, at the top level only, and a null value is
// stored rather than removing the key. Base is a copy, so shared constants such as kBt709 stay as
// they are.
Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

// The decimal figure of a signal: what the chart renders to, worked out in
// this process.
std::uint32_t max_fall_of(const Json& signal, bool bt2111, std::uint32_t w, std::uint32_t h) {
  // The size must be the one the worker measures at: 320 x 240 for the chart streams here, but 64
  // x 36 for a videotestsrc pattern, whatever the stream's own size.
  auto s = zentor::reference_signal::parse_resolved_signal(signal);
  EXPECT_TRUE(s) << signal.dump();
  auto f = zentor::reference_signal::realise_max_fall(*s, bt2111, w, h);
  EXPECT_TRUE(f);
  return f ? *f : 0;
}

// The base supplies the worker process w and the ok() and error() calls through which the tests
// send commands. The options are passed on so that a derived fixture can start the worker with its
// own environment.
class GeneratorWorker : public zentor::testing::WorkerTest {
 protected:
  explicit GeneratorWorker(WorkerProcess::Options opts = {}) : WorkerTest(kWorker, std::move(opts)) {}

  // The command carries srt in its name but also answers for RTP preview consumers, as the gvx
  // test relies on.
  Json stats(const std::string& id) { return ok({{"command", "srt-consumer-stats"}, {"consumerId", id}}); }
  std::string app_tc() { return ok({{"command", "get-app-tc"}}).value("tc", ""); }
};

TEST_F(GeneratorWorker, StreamCommandsAnswerCreateReuseConflictAudioAndStop) {
  Json created = ok(with(stream_keys("s1"), {{"command", "generator-create"}}));
  EXPECT_EQ(created.value("status", ""), "started");
  EXPECT_EQ(created.value("tcStart", ""), "01:00:00:00");
  // No rate or startTc was sent, so the defaults apply: one hour at 25 frames is 3600 * 25 =
  // 90000.
  EXPECT_EQ(created.value("tcOffsetFrames", 0), 90000);
  Json realized = created["realizedSignal"];
  EXPECT_EQ(realized.value("maxFallNits", 0u), max_fall_of(kBt709, false, 320, 240)) << realized.dump();
  // The worker adds maxFallNits to the signal it was given. With that key taken out, the rest must
  // equal the request.
  realized.erase("maxFallNits");
  EXPECT_EQ(realized, kBt709);

  // The same stream again is reused; a different pattern or signal is not.
  Json again = ok(with(stream_keys("s1"), {{"command", "generator-create"}}));
  EXPECT_EQ(again.value("status", ""), "exists");
  EXPECT_EQ(again["realizedSignal"], created["realizedSignal"]);
  // Nothing is started for an existing stream, so the answer carries no start timecode.
  EXPECT_FALSE(again.contains("tcStart"));
  EXPECT_EQ(error(with(stream_keys("s1"), {{"command", "generator-create"}, {"pattern", "smpte"}})),
            "[GEN] stream s1 already exists with a different pattern or chart; stop it before changing the pattern");
  const std::string signal_conflict =
      "[GEN] stream s1 already exists with a different resolved signal; stop it before changing the descriptor, "
      "precision, chroma, Target White, or MaxCLL";
  // One changed key of the signal is enough for the refusal, even with the same pattern and size.
  EXPECT_EQ(error(with(stream_keys("s1", with(kBt709, {{"targetWhiteNits", 100}})), {{"command", "generator-create"}})),
            signal_conflict);

  // A videotestsrc pattern at NTSC rate; its MaxFALL still comes from the
  // chart at 64 x 36.
  Json smpte = ok(with(stream_keys("s2"), {{"command", "generator-create"},
                                            {"pattern", "smpte"},
                                            {"fpsNum", 30000},
                                            {"fpsDen", 1001},
                                            {"startTc", "00:00:10:00"}}));
  // Timecode counts at the rounded rate, 30 for 30000/1001, so ten seconds are 300 frames and not
  // 299.
  EXPECT_EQ(smpte.value("tcOffsetFrames", 0), 300);
  EXPECT_EQ(smpte["realizedSignal"].value("maxFallNits", 0u), max_fall_of(kBt709, false, 64, 36));

  // BT.2111 bars in 10-bit PQ; 203 and 203.0 are different signals.
  Json bars = ok(with(stream_keys("s3", kPq), {{"command", "generator-create"}, {"chart", "bt2111"}}));
  EXPECT_EQ(bars.value("status", ""), "started");
  EXPECT_EQ(bars["realizedSignal"].value("maxFallNits", 0u), max_fall_of(kPq, true, 320, 240));
  // The == of nlohmann::json takes 203 and 203.0 as equal, so the worker's check has to be
  // stricter than that. Replacing it with a plain comparison would turn this refusal into
  // "exists".
  EXPECT_EQ(error(with(stream_keys("s3", with(kPq, {{"targetWhiteNits", 203.0}})),
                       {{"command", "generator-create"}, {"chart", "bt2111"}})),
            "[GEN] stream s3 already exists with a different resolved signal; stop it before changing the "
            "descriptor, precision, chroma, Target White, or MaxCLL");

  // Audio level: the answer is the gain, the tone's volume is capped at 1.
  Json louder = ok({{"command", "generator-set-audio"}, {"streamId", "s1"}, {"audioLevelDb", 6}});
  EXPECT_EQ(louder.value("status", ""), "ok");
  EXPECT_NEAR(louder.value("volume", 0.0), 1.99526, 1e-4);
  EXPECT_TRUE(w.wait_stderr("[GEN] set audio volume 1.995 (mute=false level=6dB) for s1", 5s));
  // Mute gives 0 even with a level of 6 dB. The default of -1 keeps a missing volume from passing
  // as silence.
  EXPECT_EQ(ok({{"command", "generator-set-audio"}, {"streamId", "s1"}, {"audioMute", true}, {"audioLevelDb", 6}})
                .value("volume", -1.0),
            0.0);
  // An unknown stream is a normal answer with a status, not an error, and generator-stop does the
  // same below.
  EXPECT_EQ(ok({{"command", "generator-set-audio"}, {"streamId", "nope"}}),
            (Json{{"status", "not-found"}, {"streamId", "nope"}}));

  // Global timecode starts from startTc until the application clock is set,
  // then from the clock.
  EXPECT_EQ(ok(with(stream_keys("g1"), {{"command", "generator-create"}, {"tcMode", "global"}})).value("tcStart", ""),
            "01:00:00:00");
  // This must stand between g1 and g2: g1 shows the fallback while the clock is unset, g2 the
  // clock itself.
  ok({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "10:00:00:00"}, {"fps", 25}});
  Json g2 = ok(with(stream_keys("g2"), {{"command", "generator-create"}, {"tcMode", "global"}}));
  // The clock runs on while the commands travel, so only the start of the text is fixed, which
  // leaves just under ten seconds. rfind with position 0 is a test for a prefix.
  EXPECT_EQ(g2.value("tcStart", "").rfind("10:00:0", 0), 0u) << g2.dump();
  auto frames = timecode_frames(g2.value("tcStart", ""), 25);
  ASSERT_TRUE(frames);
  // The offset must be the same moment as tcStart, counted at 25 frames a second.
  EXPECT_EQ(g2.value("tcOffsetFrames", -1), *frames);

  for (const char* id : {"s1", "s2", "s3", "g1", "g2"}) {
    EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", id}}), (Json{{"status", "stopped"}, {"streamId", id}}));
  }
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "s1"}}),
            (Json{{"status", "not-found"}, {"streamId", "s1"}}));
  EXPECT_TRUE(w.wait_stderr("[native-worker] [GEN] Stopping source g2", 5s));
}

TEST_F(GeneratorWorker, BadRequestsAreRefusedAndLeaveNoStream) {
  // Matrix 10 is a signal that can be described but not put into GStreamer caps, so it reaches a
  // later check than the malformed signals do.
  const Json cl = Json::parse(R"({"descriptor":{"primaries":9,"transfer":14,"matrix":10,"range":"limited"},
                                  "precision":10,"chroma":"4:2:0"})");
  struct Case {
    Json command;
    std::string want;  // the whole error, or a part of it when it starts with "~"
  };
  // All cases run against one worker, so their order matters: ports 0 and 70000 are both out of
  // range, the Vexor request ends with no targets, and its stream b stays. A case naming b placed
  // after it would meet a running stream instead of the check it is meant for.
  const Case cases[] = {
      {{{"command", "generator-create"}, {"signal", kBt709}}, "Missing streamId"},
      {{{"command", "generator-stop"}}, "Missing streamId"},
      {{{"command", "generator-set-audio"}, {"streamId", 5}}, "Missing streamId"},
      {with(stream_keys("b"), {{"command", "generator-create"}, {"signal", nullptr}}),
       "Missing signal (the resolved colour descriptor is required)"},
      {with(stream_keys("b", Json{{"precision", 8}}), {{"command", "generator-create"}}),
       "resolvedSignal.descriptor is required"},
      {with(stream_keys("b", with(kBt709, {{"precision", 9}})), {{"command", "generator-create"}}),
       "unsupported source precision 9"},
      {with(stream_keys("b", cl), {{"command", "generator-create"}}),
       "GStreamer source caps cannot represent BT.2020 constant-luminance (H.273 matrix code 10)"},
      {with(stream_keys("b"), {{"command", "generator-create"}, {"audioWave", "hum"}}), "~'hum'"},
      {with(stream_keys("b"), {{"command", "generator-create"}, {"width", "wide"}}),
       "Invalid width: expected an integer"},
      {with(stream_keys("b"), {{"command", "generator-create"}, {"height", 100000}}),
       "Invalid height: at most 16384 pixels"},
      {with(stream_keys("b"), {{"command", "generator-create"}, {"pattern", 7}}), "Invalid pattern: expected a string"},
      {with(stream_keys("b"), {{"command", "generator-add-srt-consumer"}, {"srtUrl", "srt://127.0.0.1:9"}}),
       "Missing consumerId"},
      {{{"command", "generator-add-srt-consumer"}, {"consumerId", "c"}, {"srtUrl", "srt://127.0.0.1:9"}},
       "Missing streamId"},
      {with(stream_keys("b"), {{"command", "generator-add-srt-consumer"}, {"consumerId", "c"}}), "Missing srtUrl"},
      {{{"command", "generator-add-srt-consumer"}, {"consumerId", "c"}, {"streamId", "b"}, {"srtUrl", "srt://x:9"}},
       "Missing signal (the resolved colour descriptor is required)"},
      {with(stream_keys("b"), {{"command", "generator-add-vexor-rtp-consumer"},
                               {"consumerId", "v"},
                               {"videoTargets", Json::parse(R"([{"port":0},{"port":70000}])")}}),
       "[GEN] Vexor RTP consumer v has no target ports"},
      {{{"command", "generator-remove-consumer"}, {"consumerId", "nobody"}}, "[GEN] no consumer nobody known"},
      {{{"command", "generator-remove-consumer"}}, "Missing consumerId"},
  };
  for (const auto& c : cases) {
    std::string got = error(c.command);
    if (!c.want.empty() && c.want[0] == '~') {
      // Only the quoted wave name is looked for, so the rest of that message may change freely.
      EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << c.command.dump() << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.command.dump();
    }
  }
  // Only the Vexor refusal came after its stream was made (a consumer
  // command's stream stays); nothing else left a stream behind.
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "b"}}).value("status", ""), "stopped");
  // The first stop took the one stream b away, so a second one has nothing left to find.
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "b"}}).value("status", ""), "not-found");
}

TEST_F(GeneratorWorker, SrtOutputCarriesPictureToneAndTheApplicationClock) {
  const auto dir = scratch_dir("gen-srt");
  const auto file = dir / "out.ts";
  const int out = port(0);
  const std::string secret = "gen-secret-7731";
  // The worker's output is the caller, so the recorder has to be there first with the same
  // passphrase.
  SrtRecorder recorder(out, file, secret);

  ok({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "10:00:00:00"}, {"fps", 25}});
  // This reading is the lower bound for the recorded timecodes, so it is taken after the clock is
  // set and before the output exists.
  const auto before = timecode_frames(app_tc(), 25);
  // The passphrase is given with an escaped letter in its name, as a URL
  // parser (and srtsink) still reads it.
  const std::string url = "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller&pass%70hrase=" + secret;
  Json added = ok(with(stream_keys("gs"), {{"command", "generator-add-srt-consumer"},
                                           {"consumerId", "gsrt"},
                                           {"tcMode", "global"},
                                           {"bitrate", 600000},
                                           {"srtUrl", url}}));
  EXPECT_EQ(added.value("status", ""), "ok");
  EXPECT_EQ(added.value("streamId", ""), "gs");
  EXPECT_EQ(added.value("consumerId", ""), "gsrt");
  // Only the value is masked in the answer. The name keeps its escaped letter, which shows that
  // the masking decodes names before it compares them.
  EXPECT_EQ(added.value("srtUrl", ""), "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller&pass%70hrase=***");

  // At 600000 bit/s, 200 KiB is about 2.7 seconds of stream, which leaves room above the 25
  // timecodes required further down.
  EXPECT_TRUE(wait_until([&] { return size_of(file) > 200 * 1024; }, 30s)) << size_of(file) << " bytes";
  Json s = stats("gsrt");
  EXPECT_EQ(s.value("srtConnected", false), true) << s.dump();
  EXPECT_GT(s.value("bytesSentTotal", 0u), 0u);
  EXPECT_EQ(s.value("bitrateBpsConfigured", 0u), 600000u);
  EXPECT_EQ(s.value("fpsNum", 0u), 25u);
  // If tc is not a text, the 1 makes the comparison with 0 fail, where get<std::string>() would
  // throw.
  EXPECT_EQ(s.value("tc", Json()).is_string() ? s["tc"].get<std::string>().rfind("10:00:", 0) : 1u, 0u) << s.dump();

  // Introspection and overrides reach the stream's pipeline through its
  // consumer.
  Json d = ok({{"command", "describe-pipeline"}, {"consumerId", "gsrt"}});
  // The pipeline is named after the stream, gs, although it is asked for by the consumer's id.
  EXPECT_EQ(d.value("pipeline", ""), "gen_src_gs");
  std::set<std::string> names;
  for (const auto& e : d.value("elements", Json::array())) names.insert(e.value("name", ""));
  for (const char* n : {"gen-reference-src", "gen-tcstamp", "gen-tc-overlay", "gen-video-tee", "gen-audio-tee",
                        "srt_consumer_bin_gsrt"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
  // The whole answer is searched as text, so a passphrase in any property of any element would be
  // found.
  EXPECT_EQ(d.dump().find(secret), std::string::npos) << "describe shows the passphrase";
  // The value is given as text even for a numeric property, and changed counts the overrides that
  // took effect.
  Json o = ok({{"command", "apply-pipeline-override"},
               {"consumerId", "gsrt"},
               {"overrides", Json::array({{{"element", "gen-audio-src"}, {"property", "volume"}, {"value", "0.5"}}})}});
  EXPECT_EQ(o.value("changed", 0), 1) << o.dump();

  // The clock is read before the removal is sent, so frames made while that command runs can carry
  // later timecodes. The check of the last timecode allows 5 more frames for them, 0.2 seconds at
  // 25.
  const auto after = timecode_frames(app_tc(), 25);
  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "gsrt"}}),
            (Json{{"consumerId", "gsrt"}, {"status", "removed"}}));
  // Data still on its way gets half a second to reach the file before the recorder is stopped.
  std::this_thread::sleep_for(500ms);
  recorder.stop();

  EXPECT_EQ(stream_types(file), (std::vector<std::string>{"video", "audio"}));
  Json p = probe_frames(file);
  // The checks below index into p, so the test has to end here when the probe gave nothing.
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["streams"][0].value("codec_name", ""), "h264");
  EXPECT_EQ(p["streams"][0].value("width", 0), 320);
  const auto tcs = timecodes(p);
  ASSERT_GT(tcs.size(), 25u) << "too few timecode SEI";
  // The timecode is the application clock's: it lies between the clock's
  // readings before the output was added and after it was removed, and it
  // counts up frame by frame.
  ASSERT_TRUE(before && after);
  auto first = timecode_frames(tcs.front(), 25), last = timecode_frames(tcs.back(), 25);
  ASSERT_TRUE(first && last) << tcs.front() << " .. " << tcs.back();
  EXPECT_GE(*first, *before) << tcs.front();
  EXPECT_LE(*last, *after + 5) << tcs.back();
  // (A loaded machine may drop a frame in an output queue: the count then
  // skips, but never stands still or goes back.)
  int steps = 0, backwards = 0;
  // A difference of 1 is a normal step, and a larger one is a dropped frame that counts neither
  // way. A difference of 0 or less is an error, since two frames must not share a timecode.
  for (std::size_t i = 1; i < tcs.size(); ++i) {
    const long d = *timecode_frames(tcs[i], 25) - *timecode_frames(tcs[i - 1], 25);
    steps += d == 1;
    backwards += d < 1;
  }
  EXPECT_EQ(backwards, 0) << tcs.front() << " .. " << tcs.back();
  // Three quarters of the frames must follow directly on the one before: 60 timecodes give 59
  // differences, of which at least 45 must be 1.
  EXPECT_GE(steps, static_cast<int>(tcs.size()) * 3 / 4) << tcs.front() << " .. " << tcs.back();
  // ffmpeg decodes the frames ffprobe lists.
  const Decoded decoded = decode_video(file);
  // Nine tenths is enough, so 100 listed frames need 90 decoded ones. Multiplying both sides keeps
  // the comparison in whole numbers.
  EXPECT_GE(decoded.frames * 10, p["frames"].size() * 9) << decoded.errors;
  if (!decoded.errors.empty()) std::cout << "ffmpeg reported: " << decoded.errors;
  std::cout << "recorded " << size_of(file) << " bytes, " << tcs.size() << " frames, timecodes " << tcs.front()
            << " .. " << tcs.back() << "\n";

  // The passphrase never reaches the log; the URL is logged up to its query.
  EXPECT_TRUE(w.wait_stderr("[GEN] SRT consumer gsrt setup complete -> srt://127.0.0.1:" + std::to_string(out) + "\n",
                            5s));
  // This comes last so that the log covers setup, statistics, description, override and removal of
  // the output.
  EXPECT_EQ(w.stderr_text().find(secret), std::string::npos);
}

TEST_F(GeneratorWorker, VexorPreviewReachesLoopbackWithItsPayloadTypesAndSsrcs) {
  // The sockets come before the command because the request has to name their ports.
  RtpReceiver video, audio;
  Json added = ok(with(stream_keys("gv", kPq), {{"command", "generator-add-vexor-rtp-consumer"},
                                                {"consumerId", "gvx"},
                                                {"bitrateKbps", 300},
                                                {"videoTargets", Json::array({{{"port", video.port()}, {"ssrc", 305441741}}})},
                                                {"audioTargets", Json::array({{{"port", audio.port()}, {"ssrc", 777}}})}}));
  EXPECT_EQ(added, (Json{{"consumerId", "gvx"}, {"status", "ok"}, {"streamId", "gv"}}));

  struct Expect {
    RtpReceiver* rx;
    int pt;
    std::uint32_t ssrc;
  };
  // Both payload types lie in RTP's dynamic range, so nothing but agreement with the receiver
  // gives 96 and 111 their meaning. A change in the worker must be matched on the receiving side.
  for (auto [rx, pt, ssrc] : {Expect{&video, 96, 305441741u}, Expect{&audio, 111, 777u}}) {
    // Up to 30 packets are awaited but 10 are enough, so a slow start does not fail the test. Each
    // header is checked, not just the first.
    auto headers = rx->receive(10s, 30);
    ASSERT_GE(headers.size(), 10u) << "payload type " << pt;
    for (const auto& h : headers) {
      EXPECT_EQ(h.version, 2);
      EXPECT_EQ(h.payload_type, pt);
      EXPECT_EQ(h.ssrc, ssrc);
    }
  }
  // forced tells whether the consumer was found. The same command is used after the removal to see
  // that it has gone.
  EXPECT_EQ(ok({{"command", "vexor-force-keyframe"}, {"consumerId", "gvx"}}),
            (Json{{"consumerId", "gvx"}, {"forced", true}}));
  Json s = stats("gvx");
  // A preview has no SRT connection to count, so bytes and losses stay 0 while srtConnected reads
  // true. Each default differs from the value expected, so a missing key fails as well.
  EXPECT_EQ(s.value("bytesSentTotal", 1u), 0u);
  EXPECT_EQ(s.value("packetsSentLost", 1u), 0u);
  EXPECT_EQ(s.value("srtConnected", false), true);
  // The default 0 is not null, so tc has to be present and null, not merely absent.
  EXPECT_TRUE(s.value("tc", Json(0)).is_null());
  EXPECT_TRUE(w.wait_stderr("[GEN] gvx PQ vexor feed keeps BT.2020/PQ HDR colorimetry", 5s));

  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "gvx"}}).value("status", ""), "removed");
  // The test allows up to 10 seconds after "removed" for the consumer to disappear. A missing
  // forced key would read as null, which does not equal false, so it cannot end the wait.
  EXPECT_TRUE(wait_until(
      [&] { return ok({{"command", "vexor-force-keyframe"}, {"consumerId", "gvx"}})["forced"] == false; }, 10s));
  video.receive(300ms, 1000);  // drain what was in flight
  // With the queue emptied just before, a single packet within this second means the preview is
  // still running.
  EXPECT_TRUE(video.receive(1s, 1).empty()) << "the removed preview still sends";
}

TEST_F(GeneratorWorker, StopEndsTheOutputsAndAStreamCanBeMadeAgain) {
  const auto dir = scratch_dir("gen-restart");
  const auto file = dir / "out.ts";
  const int out = port(1);
  // One recorder serves both runs and keeps writing to the same file, so sizes can be compared
  // across the restart.
  SrtRecorder recorder(out, file);
  // Only a JSON false turns the audio off: a text is no refusal.
  const Json add = with(stream_keys("rs"), {{"command", "generator-add-srt-consumer"},
                                            {"consumerId", "r1"},
                                            {"bitrate", 400000},
                                            {"includeAudio", "no"},
                                            {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller"}});
  EXPECT_EQ(ok(add).value("status", ""), "ok");
  EXPECT_TRUE(wait_until([&] { return size_of(file) > 40 * 1024; }, 30s));

  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "rs"}}).value("status", ""), "stopped");
  // Stopping the stream removed its consumer too. Removing it by id is then an error, while asking
  // for its statistics is a normal answer with notFound.
  EXPECT_EQ(error({{"command", "generator-remove-consumer"}, {"consumerId", "r1"}}), "[GEN] no consumer r1 known");
  EXPECT_EQ(stats("r1"), (Json{{"consumerId", "r1"}, {"notFound", true}}));
  // The first second lets data in flight reach the file, and only then is the size taken. During
  // the next second it may grow by less than 4096 bytes, against the 40 KiB asked of a live
  // stream.
  std::this_thread::sleep_for(1s);
  const auto stopped_at = size_of(file);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(size_of(file), stopped_at + 4096) << "the stopped stream still sends";

  // The same command makes the stream and its output again; the listener
  // takes the new caller.
  EXPECT_EQ(ok(add).value("status", ""), "ok");
  // Growth is counted from the size at the stop, so the bytes of the first run cannot satisfy this
  // wait.
  EXPECT_TRUE(wait_until([&] { return size_of(file) > stopped_at + 40 * 1024; }, 30s));
  ok({{"command", "generator-stop"}, {"streamId", "rs"}});
  recorder.stop();
  // Audio is present although includeAudio was "no", because that text does not count as false.
  EXPECT_EQ(stream_types(file), (std::vector<std::string>{"video", "audio"}));
}

TEST_F(GeneratorWorker, AConsumerIdNamesOneConsumerOnEveryStream) {
  RtpReceiver rx;
  const Json targets = Json::array({{{"port", rx.port()}, {"ssrc", 1}}});
  // The stream is left out here so that the same request can be aimed at u1 and u2.
  const Json vexor = {{"command", "generator-add-vexor-rtp-consumer"}, {"consumerId", "dup"}, {"videoTargets", targets}};
  EXPECT_EQ(ok(with(stream_keys("u1"), vexor)).value("status", ""), "ok");
  EXPECT_EQ(error(with(stream_keys("u1"), vexor)), "[GEN] consumer dup already exists on source u1");
  // The request names u2, but the message names u1, the source that holds the id. Ids are
  // therefore looked up over all streams, not within the one asked for.
  EXPECT_EQ(error(with(stream_keys("u2"), vexor)), "[GEN] consumer dup already exists on source u1");
  EXPECT_EQ(error(with(stream_keys("u2"), {{"command", "generator-add-srt-consumer"},
                                           {"consumerId", "dup"},
                                           {"srtUrl", "srt://127.0.0.1:9?mode=caller"}})),
            "[GEN] consumer dup already exists on source u1");
  // Nor may another kind of source take it.
  const int in = port(2);
  const std::string src = zentor::testing::srt_loopback::url(in, "caller");
  // No sender runs on this port yet, so the refusal cannot depend on the input delivering
  // anything.
  EXPECT_EQ(error({{"command", "srt-add-vexor-rtp-consumer"}, {"consumerId", "dup"}, {"srcUrl", src},
                   {"videoTargets", targets}}),
            "[SRT-SRC] consumer dup already exists on source u1");
  // The first consumer is untouched and still removable once.
  EXPECT_GE(rx.receive(5s, 5).size(), 5u);
  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "dup"}}).value("status", ""), "removed");
  EXPECT_EQ(error({{"command", "generator-remove-consumer"}, {"consumerId", "dup"}}), "[GEN] no consumer dup known");

  // An id an SRT input holds is refused by generators until it is removed.
  auto sender = zentor::testing::srt_loopback::sender(in);
  EXPECT_EQ(ok({{"command", "srt-add-vexor-rtp-consumer"}, {"consumerId", "held"}, {"srcUrl", src},
                {"videoTargets", targets}})
                .value("status", ""),
            "ok");
  // The outer with() has to come last: it replaces the "dup" that the vexor keys brought in.
  Json held = with(with(stream_keys("u1"), vexor), {{"consumerId", "held"}});
  // The holder is named by its source, which for an SRT input is its URL followed by #0 here,
  // where a generator gives its stream id.
  EXPECT_EQ(error(held), "[GEN] consumer held already exists on source " + src + "#0");
  EXPECT_EQ(error(with(held, {{"command", "generator-add-srt-consumer"}, {"srtUrl", "srt://127.0.0.1:9"}})),
            "[GEN] consumer held already exists on source " + src + "#0");
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "held"}});
  // The very request refused above now succeeds, so removal on the SRT side frees the id for
  // generators too.
  EXPECT_EQ(ok(held).value("status", ""), "ok");
}

// The PQ preview keeps its HDR colorimetry unless ZENTOR_VEXOR_PQ_SDR is "1"
// or "true" in any letter case.
class VexorPqSdr : public GeneratorWorker, public ::testing::WithParamInterface<std::pair<const char*, bool>> {
 protected:
  // GetParam() is static, so it can be used here although GeneratorWorker is constructed before
  // the parameter interface. The variable has to be in the environment when the worker starts,
  // hence the constructor.
  VexorPqSdr() : GeneratorWorker(WorkerProcess::Options{{}, {{"ZENTOR_VEXOR_PQ_SDR", GetParam().first}}}) {}
};

TEST_P(VexorPqSdr, PinsBt709OnlyWhenAsked) {
  const bool pinned = GetParam().second;
  RtpReceiver rx;
  ok(with(stream_keys("pq", kPq), {{"command", "generator-add-vexor-rtp-consumer"},
                                    {"consumerId", "pqv"},
                                    {"videoTargets", Json::array({{{"port", rx.port()}}})}}));
  // Received packets show that the pipeline is running, so the encoder's caps are settled before
  // they are read below.
  EXPECT_GE(rx.receive(10s, 5).size(), 5u);
  EXPECT_TRUE(w.wait_stderr(pinned ? "[GEN] pqv PQ vexor feed pinned BT.709 (SDR)" : "[GEN] pqv PQ vexor feed keeps", 5s));
  // What the preview's encoder is fed.
  std::string encoder_caps;
  // value() returns a copy of the elements, which the loop keeps alive after the answer itself is
  // gone.
  for (const auto& e : ok({{"command", "describe-pipeline"}, {"consumerId", "pqv"}}).value("elements", Json::array())) {
    // Only the encoder's input counts, since pads further up may carry the colorimetry from before
    // a conversion.
    if (e.value("factory", "") != "x264enc") continue;
    for (const auto& pad : e.value("pads", Json::array())) {
      if (pad.value("name", "") == "sink" && pad["caps"].is_string()) encoder_caps = pad["caps"];
    }
  }
  // If no encoder or no caps were found the text is empty and the search fails, so the check
  // cannot pass by default.
  EXPECT_NE(encoder_caps.find(pinned ? "colorimetry=(string)bt709" : "colorimetry=(string)bt2100-pq"),
            std::string::npos)
      << encoder_caps;
}

// "yes" is a plausible way to say true that must not count. The value "1" is spelled One, so the
// three test names read as words and stay distinct.
INSTANTIATE_TEST_SUITE_P(Env, VexorPqSdr,
                         ::testing::Values(std::pair{"TRUE", true}, std::pair{"1", true}, std::pair{"yes", false}),
                         [](const auto& info) { return std::string(info.param.first) == "1" ? std::string("One")
                                                                                             : std::string(info.param.first); });

}  // namespace
