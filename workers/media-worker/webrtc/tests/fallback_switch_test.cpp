// The fallbackswitch the P2P sessions put between a live input and its
// placeholder: inputs of different sizes delivering at the same time, with
// the choice between them changing all the while. Every buffer that leaves
// must fit the caps in force when it leaves, and follow a segment.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs two live sources of different picture size through one fallbackswitch and judges what comes
// out by its byte count. Two feeder threads push without pacing, and the pauses of the smaller
// source make the switch change over to the bigger one and back. A pad probe in front of the
// fakesink compares each buffer with the pad's current caps and adds to these counters, which are
// atomic because streaming threads write them. The test thread reads them after the pipeline has
// gone to NULL.
struct Counts {
  std::atomic<int> buffers{0};
  std::atomic<int> misfits{0};
  std::atomic<int> before_segment{0};
};

GstPadProbeReturn check_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<Counts*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  c->buffers++;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo vi;
  // The size tells the inputs apart: I420 takes 320*240*3/2 = 115200 bytes for the small picture
  // and 460800 for the big one. The order matters, as `vi` is filled only once caps exist and
  // parse.
  if (caps == nullptr || !gst_video_info_from_caps(&vi, caps) || gst_buffer_get_size(buf) != vi.size) c->misfits++;
  if (caps) gst_caps_unref(caps);
  GstEvent* seg = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (seg == nullptr) c->before_segment++;
  else gst_event_unref(seg);
  return GST_PAD_PROBE_OK;
}

// Pushes pictures of `width`x`height` until `stop`; with `pause_every`, it
// goes quiet now and then for longer than the switch's timeout.
void feed(GstElement* src, int width, int height, int pause_every, const std::atomic<bool>& stop) {
  GstVideoInfo vi;
  gst_video_info_set_format(&vi, GST_VIDEO_FORMAT_I420, width, height);
  for (int n = 0; !stop; ++n) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, vi.size, nullptr);
    // The push takes ownership of the buffer whatever it returns, so there is no unref here.
    if (gst_app_src_push_buffer(GST_APP_SRC(src), b) != GST_FLOW_OK) return;
    // With 50, the sleep follows pushes 50, 100 and so on; 0 must be tested first, or the modulo
    // would divide by zero.
    if (pause_every > 0 && n % pause_every == pause_every - 1) std::this_thread::sleep_for(8ms);
  }
}

TEST(FallbackSwitchStandin, BuffersLeaveWithTheirOwnInputsCapsAfterASegment) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "appsrc name=small is-live=true format=time do-timestamp=true "
      "caps=video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! fb.sink_0 "
      "appsrc name=big is-live=true format=time do-timestamp=true "
      "caps=video/x-raw,format=I420,width=640,height=480,framerate=25/1 ! fb.sink_1 "
      "fallbackswitch name=fb timeout=3000000 ! fakesink sync=false async=false",
      &err);
  ASSERT_NE(pipe, nullptr) << (err ? err->message : "");
  GstElement* fb = gst_bin_get_by_name(GST_BIN(pipe), "fb");
  ASSERT_NE(fb, nullptr) << "the fallbackswitch stand-in is not on the plug-in path";
  GstPad* sink0 = gst_element_get_static_pad(fb, "sink_0");
  GstPad* sink1 = gst_element_get_static_pad(fb, "sink_1");
  ASSERT_TRUE(sink0 && sink1);
  // The lower number is preferred, so the big input only fills in while the small one is silent
  // for over 3 ms.
  g_object_set(sink0, "priority", 0u, nullptr);
  g_object_set(sink1, "priority", 1u, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "fakesink0");
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  Counts counts;
  // Added before PLAYING so that the first buffer is counted too. `counts` is on the stack, so the
  // pipeline has to be stopped before the test returns.
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, check_buffer, &counts, nullptr);
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  std::atomic<bool> stop{false};
  GstElement* small = gst_bin_get_by_name(GST_BIN(pipe), "small");
  GstElement* big = gst_bin_get_by_name(GST_BIN(pipe), "big");
  std::thread a(feed, small, 320, 240, 50, std::cref(stop));
  std::thread b(feed, big, 640, 480, 0, std::cref(stop));
  std::this_thread::sleep_for(1500ms);
  stop = true;
  a.join();
  b.join();
  gst_element_set_state(pipe, GST_STATE_NULL);

  // Without a minimum, a switch that passed nothing would satisfy the two zero checks below.
  EXPECT_GT(counts.buffers.load(), 1000);
  EXPECT_EQ(counts.misfits.load(), 0) << "buffers that left under another input's caps, of " << counts.buffers;
  EXPECT_EQ(counts.before_segment.load(), 0);

  for (GstObject* o : {GST_OBJECT(in), GST_OBJECT(sink0), GST_OBJECT(sink1), GST_OBJECT(sink), GST_OBJECT(small),
                       GST_OBJECT(big), GST_OBJECT(fb), GST_OBJECT(pipe)})
    gst_object_unref(o);
}

}  // namespace
