/*
 * Runs PipelineSession against real GStreamer pipelines and checks what it reports through
 * get_metrics. A test builds a session from a pipeline description, calls start, polls the metrics
 * where it needs progress, then calls stop and reads the final state. A good session goes from
 * Starting through Running to Stopped; a broken one ends in Failed, and a later stop must leave it
 * there.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/session.h"

namespace kv = kelvo_verdask::config;
namespace pl = kelvo_verdask::pipeline;
namespace gst = kelvo_verdask::gst;
namespace fs = std::filesystem;
using kelvo_verdask::session::PipelineSession;
using State = kv::SessionState;
using Clock = std::chrono::steady_clock;

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Waits (generously) until `pred` holds for the session's metrics.
template <typename Pred>
kv::SessionMetrics wait_for(const PipelineSession& s, Pred pred, double limit_s = 30.0) {
  // Returns the last snapshot whether or not the predicate came to hold, so callers must assert on
  // the result. A timeout thus shows up as a failed expectation and not as a hang.
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  auto m = s.get_metrics();
  while (!pred(m) && Clock::now() < deadline) {
    sleep_s(0.1);
    m = s.get_metrics();
  }
  return m;
}

}  // namespace

TEST(VerdaskPipelineSession, LiveEncodeCountsFramesAndReportsRates) {
  kv::TestConfig cfg;
  cfg.resolution = {160, 120};
  cfg.fps = 25;
  cfg.bitrate = 300;
  cfg.quality = "low";
  const auto description = pl::build_encode_pipeline("sw_h264", cfg);
  ASSERT_TRUE(description);

  PipelineSession session(7, *description);
  const auto before = session.get_metrics();
  EXPECT_EQ(before.state, State::Starting);
  EXPECT_EQ(before.session_id, 7u);
  EXPECT_EQ(before.frames, 0u);
  EXPECT_TRUE(before.errors.empty());

  ASSERT_TRUE(session.start());
  // 50 frames at 25 fps take about two seconds, well inside the 30 second limit. The rate is
  // awaited as well, since a frame count alone does not promise that one has been worked out.
  const auto m = wait_for(session, [](const kv::SessionMetrics& m) { return m.frames >= 50 && m.fps > 0; });
  EXPECT_EQ(m.state, State::Running);
  EXPECT_GE(m.frames, 50u);
  EXPECT_GT(m.fps, 0.0);
  EXPECT_GT(m.avg_fps, 0.0);
  // A live source paces the encoder: far below an unpaced run.
  EXPECT_LT(m.avg_fps, 200.0);

  const auto t0 = Clock::now();
  session.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(session.get_metrics().state, State::Stopped);
  session.stop();  // harmless the second time
}

TEST(VerdaskPipelineSession, LoopsAtEndOfStream) {
  // The process id keeps test runs in parallel from writing the same file.
  const fs::path file = fs::temp_directory_path() / ("kv-loop-" + std::to_string(::getpid()) + ".mkv");
  {
    std::string error;
    gst::ElementPtr make = gst::parse_launch(
        "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 ! x264enc "
        "speed-preset=ultrafast ! matroskamux ! filesink location=" + file.string(), &error);
    ASSERT_TRUE(make) << error;
    gst::BusPtr bus(gst_element_get_bus(make.get()));
    gst_element_set_state(make.get(), GST_STATE_PLAYING);
    // The muxer completes the file at end of stream, so the session must not open it before this
    // has arrived.
    ASSERT_EQ(gst::wait_eos_or_error(bus.get(), 60 * GST_SECOND).end, gst::BusEnd::Eos);
    gst::set_null(make.get());
  }
  const auto built = pl::build_decode_pipeline_for_bench(file.string(), "sw_h264");
  ASSERT_TRUE(built);
  PipelineSession session(1, *built.description);
  ASSERT_TRUE(session.start());
  // One second of media, played in real time: 25 frames means it restarted.
  const auto m = wait_for(session, [](const kv::SessionMetrics& m) { return m.frames >= 25; }, 60.0);
  // One pass gives 10 frames, so 25 are reached only in the third pass, after two restarts.
  EXPECT_GE(m.frames, 25u);
  EXPECT_EQ(m.state, State::Running);
  session.stop();
  EXPECT_EQ(session.get_metrics().state, State::Stopped);
  fs::remove(file);
}

TEST(VerdaskPipelineSession, FailuresAreReportedThroughMetrics) {
  struct Case {
    const char* description;
    const char* error;  // exact text, or nullptr for any
  };
  // The first row is a syntax error, the second names an unknown element, and the third parses but
  // cannot open its file, so it fails at the state change.
  const Case cases[] = {
      {"videotestsrc ! ! fakesink", nullptr},
      {"nosuchelement_kv ! fakesink", nullptr},
      {"filesrc location=/nonexistent/kv.mkv ! fakesink", "Failed to set pipeline to PLAYING"},
  };
  for (const auto& c : cases) {
    PipelineSession session(2, c.description);
    EXPECT_FALSE(session.start()) << c.description;
    const auto m = session.get_metrics();
    EXPECT_EQ(m.state, State::Failed);
    ASSERT_EQ(m.errors.size(), 1u) << c.description;
    if (c.error) EXPECT_EQ(m.errors[0], c.error);
    else EXPECT_FALSE(m.errors[0].empty());
    // Stopping after a failed start must not turn Failed into Stopped, or the failure would be
    // hidden.
    session.stop();
    EXPECT_EQ(session.get_metrics().state, State::Failed);
  }
}

TEST(VerdaskPipelineSession, BusErrorAfterStartFailsTheSession) {
  // Plays, then fails to negotiate once data flows.
  PipelineSession session(3, "videotestsrc is-live=true ! video/x-raw,format=RGB ! x264enc ! fakesink");
  // The result is not checked: the negotiation error may come while start is still running or only
  // later.
  session.start();
  const auto m = wait_for(session, [](const kv::SessionMetrics& m) { return m.state == State::Failed; });
  EXPECT_EQ(m.state, State::Failed);
  ASSERT_FALSE(m.errors.empty());
  session.stop();
  EXPECT_EQ(session.get_metrics().state, State::Failed);
}

TEST(VerdaskPipelineSession, StoppedWithinTheFirstSecondReportsNoRates) {
  PipelineSession session(4, "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! fakesink");
  ASSERT_TRUE(session.start());
  // Stop follows start at once, so the rates must be exactly zero and not a guess from a few
  // frames.
  session.stop();
  const auto m = session.get_metrics();
  EXPECT_EQ(m.state, State::Stopped);
  EXPECT_EQ(m.fps, 0.0);
  EXPECT_EQ(m.avg_fps, 0.0);
}
