/*
 * Runs the whole ramp of StressTestOrchestrator against scripted sessions and a scripted monitor,
 * then checks the report, the printed text and the recorded events. A test builds its config with
 * ramp, adjusts the Scripted environment and calls run; the session script then decides by launch
 * number and running count how a session behaves. Starts, stops and sleeps land in one event list,
 * which is how order and pauses are checked. Pipeline descriptions are recorded as well and show
 * what a session would encode or decode. Tests that need a media file put a one-byte file into the
 * temporary directory.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_verdask/orchestrator.h"
#include "scripted.h"
#include "temp_dir.h"

namespace kv = kelvo_verdask::config;
namespace orch = kelvo_verdask::orchestrator;
namespace fs = std::filesystem;
using kelvo_verdask::testing::calm_reading;
using kelvo_verdask::testing::Scripted;
using kelvo_verdask::testing::ScriptedMonitor;
using kelvo_verdask::testing::SessionScript;

namespace {

// A threshold of 0.9 at 25 fps puts the lower limit at 22.5, and stabilize gives the 2000 ms sleep
// seen in the events. The size of 64x48 is also part of the test file name that decoding looks
// for, so the two must change together.
kv::TestConfig ramp(const char* encoder, std::uint32_t max_sessions, kv::TestMode mode = kv::TestMode::Encode) {
  kv::TestConfig c;
  c.encoder_id = encoder;
  c.resolution = {64, 48};
  c.fps = 25;
  c.threshold = 0.9;
  c.stabilize = 2.0;
  c.max_sessions = max_sessions;
  c.mode = mode;
  return c;
}

// Healthy while at most `limit` sessions run, then every session drops to
// `low` frames per second.
auto degrade_above(std::uint32_t limit, double low = 20.0) {
  // The rate depends on how many sessions run, not on which one is asked, so passing the limit
  // slows the older sessions too. The default of 20 lies below the 22.5 that ramp configs require.
  return [limit, low](std::uint32_t, std::uint32_t running, const std::string&) {
    SessionScript s;
    s.avg_fps = running <= limit ? 25.0 : low;
    return s;
  };
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Taking the smaller of n and the size returns the whole list when it is short, where a plain end
// - n would point before its beginning.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
  return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

class VerdaskRamp : public kelvo_verdask::testing::TempDirTest {};

}  // namespace

TEST_F(VerdaskRamp, StopsAtTheFirstBadStepAndKeepsTheLastGoodOne) {
  Scripted s;
  // Steps 1 and 2 run at 25 fps; at step 3 all sessions fall to 20, below 22.5. The ramp ends
  // there although 10 were allowed, and the bad step stays in the report without raising the
  // maximum.
  s.sessions->script = degrade_above(2);
  auto report = orch::StressTestOrchestrator(ramp("sw_h264", 10), s.env()).run();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->max_stable_sessions, 2u);
  ASSERT_EQ(report->steps.size(), 3u);
  EXPECT_EQ(report->steps[0].status, "ok");
  EXPECT_EQ(report->steps[2].status, "degraded");
  EXPECT_EQ(report->steps[2].error_detail.value_or(""), "FPS degraded: min_avg=20.0 < threshold=22.5");
  EXPECT_EQ(report->encoder_element, "x264enc");
  EXPECT_EQ(report->accel, "CPU Software");
  ASSERT_TRUE(report->summary);
  EXPECT_EQ(report->summary->test_type, "hd_single");
  EXPECT_EQ(report->summary->max_sessions, 2u);
  ASSERT_TRUE(report->baseline);

  const std::string out = s.out.str();
  // Searching backwards from position 0 can only match at the start, so this tests a prefix.
  // Nothing may be printed before the baseline line.
  EXPECT_EQ(out.rfind("Collecting baseline metrics (5s)...\n\nLaunching session #1... [encode/x264enc]\n"
                      "  Stabilizing (2s)... done\n"
                      "  #  1 | Avg FPS:  25.0 | Min FPS:  25.0 | CPU:  10.0% |                                | OK\n",
                      0),
            0u)
      << out;
  EXPECT_TRUE(contains(out, "\nDegradation detected at session #3: FPS degraded: min_avg=20.0 < threshold=22.5\n"))
      << out;
  EXPECT_TRUE(contains(out, "\nMaximum stable concurrent sessions: 2\n")) << out;
  EXPECT_TRUE(s.err.str().empty()) << s.err.str();
  // Every session is a live x264 encode at the configured size.
  ASSERT_EQ(s.sessions->descriptions.size(), 3u);
  EXPECT_TRUE(contains(s.sessions->descriptions[0], "videotestsrc is-live=true pattern=0 ! "
                                                    "video/x-raw,format=NV12,width=64,height=48,framerate=25/1"));
  // The baseline waits 5 s, each step 1 s after starting and then settles.
  EXPECT_EQ(s.sessions->events[0], "sleep 5000ms");
  EXPECT_EQ(std::vector<std::string>(s.sessions->events.begin() + 1, s.sessions->events.begin() + 4),
            (std::vector<std::string>{"start 1", "sleep 1000ms", "sleep 2000ms"}));
}

TEST_F(VerdaskRamp, MonitorReadingsEndTheRamp) {
  struct Case {
    const char* name;
    kv::TestMode mode;
    std::function<void(kelvo::inspector::SystemSnapshot&)> hot;
    const char* reason;
    const char* health;  // the step row's health text
  };
  // The last column shows that the reason and the health level are found separately. A CPU at 96%
  // ends the ramp by its own rule while the row still shows ORANGE. Low available memory leaves
  // the health text empty, because the usage percentage is unchanged. A twentieth of the total is
  // the 5.0% in the second reason.
  const Case cases[] = {
      {"CPU above 95%", kv::TestMode::Encode, [](auto& r) { r.cpu.total_percent = 96.0f; }, "CPU at 96%", " [ORANGE]"},
      {"decode memory headroom", kv::TestMode::Decode,
       [](auto& r) { r.memory.available_bytes = r.memory.total_bytes / 20; },
       "critical RAM headroom (5.0% free) \u2014 stopping decode ramp", ""},
      {"health level", kv::TestMode::Encode, [](auto& r) { r.memory.usage_percent = 96.0f; },
       "System health RED: ram_usage at 96.0% \u2014 EMERGENCY (95%)", " [RED]"},
  };
  // Only the decode row needs this file. One byte is enough, as the scripted sessions never decode
  // it.
  std::ofstream(dir_ / "test_h264_64x48.mkv").put('x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    auto log = s.sessions;
    s.setup_monitor = [&](ScriptedMonitor& m) {
      m.reading = [log, hot = c.hot] {
        auto r = calm_reading();
        // The reading turns hot once two sessions run, so the baseline and step 1 stay calm and
        // the stable maximum is 1 in each row. The function holds its own copy of the session
        // handle to read the live count.
        if (log->running >= 2) hot(r);
        return r;
      };
    };
    auto env = s.env();
    env.media_dir = dir_.string();
    auto report = orch::StressTestOrchestrator(ramp("sw_h264", 5, c.mode), env).run();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->max_stable_sessions, 1u);
    ASSERT_EQ(report->steps.size(), 2u);
    EXPECT_EQ(report->steps[1].error_detail.value_or(""), c.reason);
    const std::string out = s.out.str();
    EXPECT_TRUE(contains(out, std::string(c.reason) + c.health + "\n")) << out;
    EXPECT_TRUE(contains(out, "\nDegradation detected at session #2: " + std::string(c.reason) + "\n")) << out;
  }
}

TEST_F(VerdaskRamp, HealthWarningsAreListedUnderTheStepRow) {
  Scripted s;
  s.setup_monitor = [](ScriptedMonitor& m) {
    m.reading = [] {
      auto r = calm_reading();
      r.cpu.total_percent = 86.0f;
      return r;
    };
  };
  // One session is the maximum, so there is a single step to look at. In encode mode YELLOW does
  // not end the ramp, which is why the row says OK and still lists the warning.
  auto report = orch::StressTestOrchestrator(ramp("sw_h264", 1), s.env()).run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps[0].health_level, "YELLOW");
  EXPECT_EQ(report->steps[0].health_warnings,
            std::vector<std::string>{"cpu_utilization at 86.0% \u2014 approaching warn limit (85%)"});
  EXPECT_TRUE(contains(s.out.str(), "| OK [YELLOW]\n        \u26a0 cpu_utilization at 86.0% \u2014 approaching warn "
                                    "limit (85%)\n"))
      << s.out.str();
}

TEST_F(VerdaskRamp, DecodeCeilingFromTheEnvironmentCapsTheRamp) {
  std::ofstream(dir_ / "test_h264_64x48.mkv").put('x');
  ::setenv("KELVO_VERDASK_DECODE_MAX_SESSIONS", "3", 1);
  Scripted s;
  auto env = s.env();
  env.media_dir = dir_.string();
  s.decoders = {kelvo_verdask::testing::capability("sw_h264_dec", "avdec_h264", "h264", "software",
                                                   kelvo::inspector::AccelKind::CpuSoftware)};
  // The config asks for 64 sessions and the variable allows 3, so the smaller number ends the
  // ramp. All three steps are healthy; the stop comes from the ceiling and not from a degraded
  // step, and a note on the error stream says so.
  auto report = orch::StressTestOrchestrator(ramp("sw_h264", 64, kv::TestMode::Decode), env).run();
  ::unsetenv("KELVO_VERDASK_DECODE_MAX_SESSIONS");
  // The variable is process-wide and was removed just before this check. A failing ASSERT returns
  // from the test at once, so checking earlier would leave the variable set for the tests that
  // follow.
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->max_stable_sessions, 3u);
  EXPECT_EQ(report->steps.size(), 3u);
  EXPECT_EQ(s.err.str(),
            "Note: decode benchmark limited to 3 concurrent sessions (safety ceiling). Set "
            "KELVO_VERDASK_DECODE_MAX_SESSIONS to raise (requested max: 64).\n");
  const std::string out = s.out.str();
  EXPECT_EQ(out.rfind("Decode benchmark uses real-time pacing (sink sync=true), not full-speed decode; sessions "
                      "should stay near 25 fps when healthy.\n",
                      0),
            0u)
      << out;
  EXPECT_TRUE(contains(out, "Launching session #1... [decode/avdec_h264]")) << out;
  for (const auto& d : s.sessions->descriptions) {
    EXPECT_TRUE(contains(d, "filesrc location=" + (dir_ / "test_h264_64x48.mkv").string() +
                                " ! matroskademux ! h264parse ! avdec_h264 !"))
        << d;
  }

  // Without the variable the requested maximum stands.
  Scripted again;
  // A script that degrades above 4 gives the ramp an end of its own. Reaching 4 proves that the
  // ceiling of 3 is gone, and the empty error stream proves that no note was printed.
  again.sessions->script = degrade_above(4);
  auto env2 = again.env();
  env2.media_dir = dir_.string();
  auto report2 = orch::StressTestOrchestrator(ramp("sw_h264", 64, kv::TestMode::Decode), env2).run();
  ASSERT_TRUE(report2);
  EXPECT_EQ(report2->max_stable_sessions, 4u);
  EXPECT_TRUE(again.err.str().empty());
}

TEST_F(VerdaskRamp, SessionsThatFailEndTheRampWithAnErrorStep) {
  struct Case {
    const char* name;
    SessionScript bad;
    const char* reason;
  };
  SessionScript refused;
  refused.start_ok = false;
  refused.errors = {"no element \"nope\""};
  SessionScript refused_silently;
  refused_silently.start_ok = false;
  SessionScript died;
  died.state = kv::SessionState::Failed;
  // Two paths lead to an error step: a start that is refused, and a session that starts but is
  // found failed soon after. Each has its own text for a session that gives no error message.
  const Case cases[] = {{"refused start", refused, "no element \"nope\""},
                        {"refused start without a text", refused_silently, "Unknown error"},
                        {"failed within the first second", died, "Pipeline error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.sessions->script = [bad = c.bad](std::uint32_t launch, std::uint32_t, const std::string&) {
      // Launches are counted from 1, so the first four sessions are healthy and the fifth one
      // fails. The report then holds four good steps and one error step.
      return launch == 5 ? bad : SessionScript{};
    };
    auto report = orch::StressTestOrchestrator(ramp("sw_h264", 8), s.env()).run();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->max_stable_sessions, 4u);
    ASSERT_EQ(report->steps.size(), 5u);
    EXPECT_EQ(report->steps[4].status, "error");
    EXPECT_EQ(report->steps[4].error_detail.value_or(""), c.reason);
    const std::string out = s.out.str();
    EXPECT_TRUE(contains(out, "  Degradation detected at session #5: " + std::string(c.reason) + "\n")) << out;
    // The error step is found before the usual measurements are printed, so it appears in the
    // report but has no table row.
    EXPECT_FALSE(contains(out, "  #  5 |")) << out;  // no step row
    EXPECT_TRUE(contains(out, "\nMaximum stable concurrent sessions: 4\n"));
  }
}

TEST_F(VerdaskRamp, SessionsStopFourAtATimeOnceThereAreMoreThanFour) {
  Scripted ten;
  auto report = orch::StressTestOrchestrator(ramp("sw_h264", 10), ten.env()).run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->max_stable_sessions, 10u);
  // Ten sessions stop in groups of 4, 4 and 2, with a pause of 250 ms after each group, the last
  // one included. That makes 10 stops and 3 sleeps, the 13 events compared here.
  EXPECT_EQ(tail(ten.sessions->events, 13),
            (std::vector<std::string>{"stop 1", "stop 2", "stop 3", "stop 4", "sleep 250ms", "stop 5", "stop 6",
                                      "stop 7", "stop 8", "sleep 250ms", "stop 9", "stop 10", "sleep 250ms"}));

  Scripted three;
  ASSERT_TRUE(orch::StressTestOrchestrator(ramp("sw_h264", 3), three.env()).run());
  // The sleep belongs to the last step's stabilization. The three stops follow it directly, with
  // no pause between or after them.
  EXPECT_EQ(tail(three.sessions->events, 4),
            (std::vector<std::string>{"sleep 2000ms", "stop 1", "stop 2", "stop 3"}));
}

TEST_F(VerdaskRamp, MixedModeAlternatesAndFallsBackToEncodingWithoutATestFile) {
  Scripted s;
  auto env = s.env();
  env.media_dir = dir_.string();
  ASSERT_TRUE(orch::StressTestOrchestrator(ramp("sw_h264", 4, kv::TestMode::Mixed), env).run());
  const std::string out = s.out.str();
  EXPECT_TRUE(contains(out, "Launching session #1... [encode/x264enc]"));
  EXPECT_TRUE(contains(out, "Launching session #2... [decode/avdec_h264]"));
  EXPECT_TRUE(contains(out, "Launching session #3... [encode/x264enc]"));
  // The launch lines still name the decoder for even sessions, so only the descriptions reveal the
  // fallback: without a test file each session has the live test source of an encode session.
  for (const auto& d : s.sessions->descriptions) EXPECT_TRUE(contains(d, "videotestsrc is-live=true")) << d;

  std::ofstream(dir_ / "test_h264_64x48.mkv").put('x');
  Scripted with_file;
  auto env2 = with_file.env();
  env2.media_dir = dir_.string();
  ASSERT_TRUE(orch::StressTestOrchestrator(ramp("sw_h264", 4, kv::TestMode::Mixed), env2).run());
  const auto& d = with_file.sessions->descriptions;
  ASSERT_EQ(d.size(), 4u);
  // Indexes start at 0 while sessions count from 1: entries 0 and 2 are the odd sessions, which
  // encode, and entries 1 and 3 are the even ones, which decode now that the file exists.
  EXPECT_TRUE(contains(d[0], "videotestsrc") && contains(d[2], "videotestsrc"));
  EXPECT_TRUE(contains(d[1], "avdec_h264") && contains(d[3], "avdec_h264"));
}

TEST_F(VerdaskRamp, LadderPublishersCarryOneSessionPerRung) {
  Scripted s;
  // The limit counts sessions, not publishers. With 4 rungs each, two publishers make 8 sessions
  // and stay healthy; the third brings the total to 12 and degrades them all.
  s.sessions->script = degrade_above(8);
  auto cfg = ramp("sw_h264", 5);
  cfg.ladder = true;
  cfg.resolution = {1920, 1080};
  auto report = orch::StressTestOrchestrator(cfg, s.env()).run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->max_stable_sessions, 2u);
  EXPECT_EQ(report->steps.size(), 3u);
  // In ladder mode the step count and the stable maximum are given in publishers, so this is 3 and
  // not 12. The configured maximum of 5 is in publishers too.
  EXPECT_EQ(report->steps[2].session_count, 3u);
  const std::string out = s.out.str();
  EXPECT_TRUE(contains(out, "Ladder mode: 4 rungs per publisher (1080p, 720p, 540p, 360p)\n")) << out;
  EXPECT_TRUE(contains(out, "\nLaunching publisher #3 (4 encode sessions, 12 total)...\n")) << out;
  EXPECT_TRUE(contains(out, "\nDegradation detected at publisher #3: ")) << out;
  EXPECT_TRUE(contains(out, "\nMaximum stable concurrent publishers: 2\n  (8 total encode sessions)\n")) << out;
  const auto& d = s.sessions->descriptions;
  // Descriptions are recorded per session, three publishers times four rungs. The first four
  // entries are the rungs of the first publisher from the largest size down.
  ASSERT_EQ(d.size(), 12u);
  EXPECT_TRUE(contains(d[0], "width=1920,height=1080") && contains(d[0], "bitrate=5000"));
  EXPECT_TRUE(contains(d[1], "width=1280,height=720") && contains(d[1], "bitrate=2500"));
  EXPECT_TRUE(contains(d[3], "width=640,height=360") && contains(d[3], "bitrate=500"));

  // A rung that refuses to start names itself.
  Scripted refused;
  refused.sessions->script = [](std::uint32_t launch, std::uint32_t, const std::string&) {
    SessionScript r;
    if (launch == 2) {
      r.start_ok = false;
      r.errors = {"not-negotiated"};
    }
    return r;
  };
  // The larger source puts a higher rung on top, so the second launch is now the 1080p rung; with
  // the 1920x1080 source above it was 720p. The error names the rung that refused, and since the
  // first publisher never got complete the stable maximum is 0.
  cfg.resolution = {3840, 2160};
  auto failed = orch::StressTestOrchestrator(cfg, refused.env()).run();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->max_stable_sessions, 0u);
  EXPECT_EQ(failed->steps.at(0).error_detail.value_or(""), "1080p rung failed: not-negotiated");
}

TEST_F(VerdaskRamp, RunsThatCannotStartOrContinue) {
  Scripted none;
  // A maximum of 0 is not an error: the run succeeds with no steps and still prints its closing
  // line.
  auto zero = orch::StressTestOrchestrator(ramp("sw_h264", 0), none.env()).run();
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->steps.empty());
  EXPECT_TRUE(contains(none.out.str(), "\nMaximum stable concurrent sessions: 0\n"));

  Scripted unknown;
  // Encoder ids are matched with their case, so the upper-case form is unknown. The lookup fails
  // before anything is printed.
  auto missing = orch::StressTestOrchestrator(ramp("SW_H264", 3), unknown.env()).run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No encoder found: SW_H264");
  EXPECT_TRUE(unknown.out.str().empty());

  Scripted no_file;
  auto env = no_file.env();
  env.media_dir = dir_.string();
  // Pure decoding has no fallback: where mixed mode turns to encoding, a missing test file ends
  // this run with an error that gives the expected path.
  auto decode = orch::StressTestOrchestrator(ramp("sw_h264", 3, kv::TestMode::Decode), env).run();
  ASSERT_FALSE(decode);
  EXPECT_EQ(decode.error().display(), "Test file generation failed: Test file not found: " +
                                          (dir_ / "test_h264_64x48.mkv").string());

  Scripted bad_settle;
  auto cfg = ramp("sw_h264", 3);
  // A negative settling time is refused with an error and not treated as 0. The check looks only
  // for the words that name the setting, not for the full message.
  cfg.stabilize = -1.0;
  auto refused = orch::StressTestOrchestrator(cfg, bad_settle.env()).run();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("stabilization time"), std::string::npos);

  Scripted no_monitor;
  auto env3 = no_monitor.env();
  // The explicit return type is needed because the body returns only an error value, which has to
  // be converted to the Result that make_monitor promises. The text before the first colon in the
  // expected message is not part of this error's own text; display adds it for the error kind.
  env3.make_monitor = []() -> kelvo_verdask::Result<std::unique_ptr<kelvo_verdask::monitor::Monitor>> {
    return kelvo_verdask::VerdaskError::inspector("Failed to initialize system monitor: no platform provider");
  };
  auto no_mon = orch::StressTestOrchestrator(ramp("sw_h264", 3), env3).run();
  ASSERT_FALSE(no_mon);
  EXPECT_EQ(no_mon.error().display(), "Inspector error: Failed to initialize system monitor: no platform provider");
}

TEST_F(VerdaskRamp, CooldownRunsAfterTheSessionsStopped) {
  Scripted s;
  auto cfg = ramp("sw_h264", 2);
  cfg.cooldown.enabled = true;
  cfg.cooldown.settle_secs = 3;
  auto report = orch::StressTestOrchestrator(cfg, s.env()).run();
  ASSERT_TRUE(report);
  const std::string out = s.out.str();
  const auto stable = out.find("Maximum stable concurrent sessions: 2");
  const auto cool = out.find("--- Post-session cooldown ---");
  ASSERT_NE(cool, std::string::npos) << out;
  EXPECT_LT(stable, cool);
  // The settling sleep of 3000 ms is the last event, after both stops, so the cool-down never
  // measures a machine that still runs sessions. With calm readings no further wait follows it.
  EXPECT_EQ(tail(s.sessions->events, 3), (std::vector<std::string>{"stop 1", "stop 2", "sleep 3000ms"}));
}

TEST_F(VerdaskRamp, CapturedFrameGoesBesideTheReport) {
  Scripted s;
  auto cfg = ramp("sw_h264", 1);
  cfg.capture_frame = true;
  // The out directory does not exist yet, so the run has to create it along with the frames
  // directory. The frame path is derived from the directory of the report, the encoder id and the
  // resolution.
  cfg.output = (dir_ / "out" / "run.json").string();
  auto report = orch::StressTestOrchestrator(cfg, s.env()).run();
  ASSERT_TRUE(report);
  const std::string png = (dir_ / "out" / "frames" / "sw_h264_64x48.png").string();
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(report->frame_path.value_or(""), png);
  EXPECT_TRUE(contains(s.out.str(), "Capturing reference frame... saved to " + png + "\n"));
  EXPECT_TRUE(contains(s.out.str(), "Frame saved: " + png + "\n"));
}

TEST_F(VerdaskRamp, InputFileFeedsEncodeAndDecodeSessions) {
  const auto file = dir_ / "clip.mkv";
  std::ofstream(file).put('x');
  auto cfg = ramp("sw_h265", 1);
  cfg.input_file = file.string();
  Scripted encode;
  ASSERT_TRUE(orch::StressTestOrchestrator(cfg, encode.env()).run());
  ASSERT_EQ(encode.sessions->descriptions.size(), 1u);
  // The URI needs an absolute path, and the expected text is built with fs::canonical, which also
  // resolves symbolic links in the temporary directory and requires the file to exist. The search
  // from position 0 again tests a prefix.
  EXPECT_EQ(encode.sessions->descriptions[0].rfind("uridecodebin uri=file://" + fs::canonical(file).string() + " ! ", 0),
            0u)
      << encode.sessions->descriptions[0];
  EXPECT_TRUE(contains(encode.sessions->descriptions[0], "! x265enc ")) << encode.sessions->descriptions[0];

  cfg.mode = kv::TestMode::Decode;
  Scripted decode;
  ASSERT_TRUE(orch::StressTestOrchestrator(cfg, decode.env()).run());
  EXPECT_TRUE(contains(decode.out.str(), "Launching session #1... [decode/avdec_h265]")) << decode.out.str();
  // Decoding passes the path exactly as configured, without the canonical form used for the URI.
  // The sw_h265 encoder id leads to the h265 parser and decoder, although the one-byte file says
  // nothing about its codec.
  EXPECT_EQ(decode.sessions->descriptions.at(0).rfind("filesrc location=" + file.string() +
                                                          " ! matroskademux ! h265parse ! avdec_h265 ! ",
                                                      0),
            0u);
}
