/*
 * Checks that a keyframe request addressed by consumer id makes a running x264 encoder produce an
 * extra keyframe, and that it reports forced=false once that consumer's tee has left the pipeline.
 * A probe on the tee's sink pad counts buffers and keyframes on the streaming thread, while the
 * test thread registers the tee, sends requests and polls the counts. The reply and the log text
 * are checked as well.
 */
#include "zentor/outputs/vexor_keyframe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "loopback.h"
#include "test_media.h"
#include "log_capture.h"

namespace vk = zentor::vexor_keyframe;
using zentor::Json;
using zentor::testing::eventually;

namespace {

// data points to two counters: [0] counts every buffer, [1] those without the DELTA_UNIT flag,
// which are the keyframes. They are atomic because the probe runs on a streaming thread while the
// test reads them.
GstPadProbeReturn count_keyframes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  auto* counts = static_cast<std::atomic<int>*>(data);
  counts[0].fetch_add(1);
  if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) counts[1].fetch_add(1);
  return GST_PAD_PROBE_OK;
}

TEST(VexorKeyframe, RequestReachesTheEncoderUntilTheConsumerIsGone) {
  zentor::testing::ensure_gst();
  auto missing = vk::force_keyframe(Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Missing consumerId");

  testing::internal::CaptureStderr();
  auto unknown = vk::force_keyframe(Json{{"consumerId", "nobody"}});
  std::string quiet = captured_log();
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, (Json{{"consumerId", "nobody"}, {"forced", false}}));
  EXPECT_EQ(quiet.find("vexor-kf"), std::string::npos);

  GError* err = nullptr;
  // At 25 fps a key-int-max of 10000 puts the next scheduled keyframe 400 seconds away, far past
  // the 30 second wait below. A second keyframe in that time therefore points to the request.
  GstElement* pipe = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
      "x264enc tune=zerolatency key-int-max=10000 speed-preset=ultrafast ! tee name=vexor_vtee_c1 ! "
      "fakesink sync=false",
      &err);
  ASSERT_TRUE(pipe) << (err ? err->message : "");
  GstElement* tee = gst_bin_get_by_name(GST_BIN(pipe), "vexor_vtee_c1");
  std::atomic<int> counts[2] = {0, 0};
  GstPad* tee_sink = gst_element_get_static_pad(tee, "sink");
  gst_pad_add_probe(tee_sink, GST_PAD_PROBE_TYPE_BUFFER, count_keyframes, counts, nullptr);
  gst_object_unref(tee_sink);
  vk::register_encoder("c1", tee);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Waiting for five buffers proves the encoder is running and puts its opening keyframe into the
  // baseline.
  ASSERT_TRUE(eventually([&] { return counts[0].load() >= 5; }, std::chrono::seconds(30)));
  const int before = counts[1].load();  // the stream's first keyframe

  testing::internal::CaptureStderr();
  auto r = vk::force_keyframe(Json{{"consumerId", "c1"}});
  std::string log = captured_log();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"consumerId", "c1"}, {"forced", true}}));
  EXPECT_NE(log.find("[native-worker] [vexor-kf] force_keyframe c1 -> sent=true (pad=src)"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return counts[1].load() > before; }, std::chrono::seconds(30)));

  // The consumer is torn down: its tee leaves the pipeline.
  gst_element_set_state(pipe, GST_STATE_NULL);
  // The test still holds its reference from gst_bin_get_by_name, so the tee outlives its removal.
  // The requests below meet a live element without a pipeline, not a destroyed one.
  gst_bin_remove(GST_BIN(pipe), tee);
  EXPECT_EQ(*vk::force_keyframe(Json{{"consumerId", "c1"}}), (Json{{"consumerId", "c1"}, {"forced", false}}));
  testing::internal::CaptureStderr();
  EXPECT_EQ((*vk::force_keyframe(Json{{"consumerId", "c1"}}))["forced"], false);
  EXPECT_EQ(captured_log().find("vexor-kf"), std::string::npos);
  gst_object_unref(tee);
  gst_object_unref(pipe);
}

}  // namespace
