/*
 * Tests how a frame rate is chosen, converted, reported and picked up from GStreamer caps.
 * FpsState holds up to four sources and resolves them in the order override, detected, hint,
 * global, with 25/1 as the last resort. The caps probe feeds the detected slot, and is tried first
 * in a running pipeline and then on two bare pads where each caps event is pushed by hand. Several
 * tests capture the log, because how often a message appears is part of the behaviour checked.
 */
#include "zentor/core/fps_state.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst_run.h"
#include "log_capture.h"

#include <limits>

namespace zentor::fps_state {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after a hit, so overlapping matches would be counted too.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(FpsState, ResolutionOrder) {
  // Hint and global are both set, and 30/1 winning below shows that the hint goes first.
  auto shared = FpsState::new_shared(Rational{30, 1}, Rational{50, 1});
  auto s = shared->lock();
  ::testing::internal::CaptureStderr();
  auto r = s->resolve();
  EXPECT_EQ(std::make_tuple(r.num, r.den, r.origin), std::make_tuple(30u, 1u, FpsOrigin::Hint));
  EXPECT_TRUE(s->set_detected(25, 1));
  r = s->resolve();
  EXPECT_EQ(std::make_tuple(r.num, r.den, r.origin), std::make_tuple(25u, 1u, FpsOrigin::Detected));
  EXPECT_TRUE(s->set_override(50, 1));
  r = s->resolve();
  EXPECT_EQ(std::make_tuple(r.num, r.den, r.origin), std::make_tuple(50u, 1u, FpsOrigin::Override));
  EXPECT_EQ(captured_log(), "") << "no warning while a rate is known";

  auto global_only = FpsState(std::nullopt, Rational{60000, 1001}).resolve();
  EXPECT_EQ(std::make_tuple(global_only.num, global_only.den, global_only.origin),
            std::make_tuple(60000u, 1001u, FpsOrigin::Global));
}

TEST(FpsState, FallbackWarnsOnce) {
  FpsState s(std::nullopt, std::nullopt);
  ::testing::internal::CaptureStderr();
  auto a = s.resolve();
  auto b = s.resolve();
  const std::string err = captured_log();
  EXPECT_EQ(std::make_tuple(a.num, a.den, a.origin), std::make_tuple(25u, 1u, FpsOrigin::Fallback));
  EXPECT_EQ(b.origin, FpsOrigin::Fallback);
  // Two calls to resolve fell back, yet only the first may warn.
  EXPECT_EQ(count_of(err, "[fps-state] \u26a0\ufe0f  No detected/hint/global fps available"), 1u) << err;
}

TEST(FpsState, SettersClampAndReportChanges) {
  FpsState s(std::nullopt, std::nullopt);
  // Zero parts are raised to 1, so 0/0 is stored as 1/1 and setting 1/1 afterwards reports no
  // change.
  EXPECT_TRUE(s.set_override(0, 0));
  EXPECT_EQ(s.override_rate(), (Rational{1, 1}));
  EXPECT_FALSE(s.set_override(1, 1)) << "same value";
  EXPECT_TRUE(s.set_override(30000, 1001));
  EXPECT_TRUE(s.set_detected(24, 1));
  EXPECT_FALSE(s.set_detected(24, 1));
}

TEST(FpsToRational, Table) {
  struct Case {
    double fps;
    Rational r;
  };
  // A rate snaps to a 1001 fraction only when very close to it: 30000/1001 is about 29.97003, so
  // 29.9704 snaps, while 29.96 is 0.01 off and rounds to 30/1. Zero and negative rates become 1/1,
  // and 1e12 is capped at the largest 32-bit value.
  const Case cases[] = {
      {23.976, {24000, 1001}}, {29.97, {30000, 1001}}, {29.9704, {30000, 1001}}, {29.96, {30, 1}},
      {47.952, {48000, 1001}}, {59.94, {60000, 1001}}, {59.95, {60, 1}},         {119.88, {120000, 1001}},
      {25.4, {25, 1}},         {0.0, {1, 1}},          {-5.0, {1, 1}},           {1e12, {std::numeric_limits<std::uint32_t>::max(), 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(fps_to_rational(c.fps), c.r);
  }
}

TEST(FrameRateInfo, Json) {
  EXPECT_EQ(to_json(FrameRateInfo{30000, 1001, FrameRateSource::Caps}).dump(),
            R"({"den":1001,"num":30000,"source":"caps"})");
  EXPECT_EQ(to_json(FrameRateInfo{25, 1, FrameRateSource::Fallback})["source"], "fallback");
  // The JSON spelling is lower case and the log spelling is capitalised, so the two functions are
  // not interchangeable.
  EXPECT_EQ(frame_rate_source_json(FrameRateSource::Scan), "scan");
  EXPECT_EQ(frame_rate_source_log(FrameRateSource::Scan), "Scan");
}

TEST(CapsProbe, DetectsTheRateOfARealPipeline) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=3 ! video/x-raw,width=320,height=240,framerate=30000/1001 ! identity name=id ! "
      "fakesink",
      &err);
  ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
  GstElement* id = gst_bin_get_by_name(GST_BIN(pipeline), "id");
  GstPad* sink = gst_element_get_static_pad(id, "sink");
  auto state = FpsState::new_shared(Rational{25, 1}, std::nullopt);
  ::testing::internal::CaptureStderr();
  // Installed before the pipeline starts, so that the first caps event passes through the probe.
  install_caps_probe(sink, "[TEST out]", state);
  EXPECT_EQ(testing::run_to_eos(pipeline), "");
  const std::string err_text = captured_log();

  auto r = state->lock()->resolve();
  EXPECT_EQ(std::make_tuple(r.num, r.den, r.origin), std::make_tuple(30000u, 1001u, FpsOrigin::Detected));
  EXPECT_EQ(count_of(err_text, "[fps-state] [TEST out] detected framerate 30000/1001 (~29.970 fps)"), 1u) << err_text;
  gst_object_unref(sink);
  gst_object_unref(id);
  gst_object_unref(pipeline);
  // The pad owns the probe and the probe holds a reference to the state. The pad goes away only
  // after sink, id and the pipeline are all released, so this check has to come last.
  EXPECT_EQ(state.use_count(), 1) << "the probe released its reference with the pipeline";
}

TEST(CapsProbe, RepeatedAndVariableRatesChangeNothing) {
  gst_init(nullptr, nullptr);
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
  // An event function takes ownership of its event and must unref it.
  gst_pad_set_event_function(sink, [](GstPad*, GstObject*, GstEvent* ev) -> gboolean {
    gst_event_unref(ev);
    return TRUE;
  });
  // Inactive pads refuse events, so both are activated before anything is pushed.
  gst_pad_set_active(src, TRUE);
  gst_pad_set_active(sink, TRUE);
  ASSERT_EQ(gst_pad_link(src, sink), GST_PAD_LINK_OK);
  auto state = FpsState::new_shared(std::nullopt, std::nullopt);
  install_caps_probe(src, "[pads]", state);
  // GStreamer expects stream-start ahead of caps on a pad.
  gst_pad_push_event(src, gst_event_new_stream_start("s"));
  auto push_caps = [&](const char* text) {
    GstCaps* caps = gst_caps_from_string(text);
    gst_pad_push_event(src, gst_event_new_caps(caps));
    // The event keeps its own reference to the caps, so the local one is dropped here.
    gst_caps_unref(caps);
  };
  ::testing::internal::CaptureStderr();
  push_caps("video/x-raw,framerate=25/1");
  // New caps with an unchanged rate must not be logged as a second detection.
  push_caps("video/x-raw,framerate=25/1,width=8");
  push_caps("video/x-raw,framerate=0/1");       // variable rate: ignored
  push_caps("video/x-raw,width=16");            // no rate: ignored
  const std::string err = captured_log();
  EXPECT_EQ(count_of(err, "detected framerate"), 1u) << err;
  EXPECT_EQ(state->lock()->detected(), (Rational{25, 1}));
  // A real change still replaces the rate detected earlier.
  push_caps("video/x-raw,framerate=50/1");
  EXPECT_EQ(state->lock()->detected(), (Rational{50, 1}));
  gst_pad_set_active(src, FALSE);
  gst_pad_set_active(sink, FALSE);
  gst_object_unref(src);
  gst_object_unref(sink);
}

}  // namespace
}  // namespace zentor::fps_state
