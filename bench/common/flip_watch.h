// Latency by picture flips: a probe on a receiver's decoded frames notes the
// moment the centre pixel first matches the awaited brightness after the
// sender switched its pattern between black and white.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace zentor::bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Notes frames and the moment the decoded centre pixel first matches the
// awaited brightness.
struct Watch {
  std::atomic<long> frames{0};
  std::atomic<bool> want_bright{false};
  std::atomic<bool> armed{false};
  std::atomic<double> hit{0};
};

inline GstPadProbeReturn on_frame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->frames.fetch_add(1);
  if (!w->armed.load()) return GST_PAD_PROBE_OK;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo vi;
  bool ok = caps && gst_video_info_from_caps(&vi, caps);
  if (caps) gst_caps_unref(caps);
  GstVideoFrame frame;
  if (!ok || !gst_video_frame_map(&frame, &vi, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const auto* y = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  int luma = y[GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) * (vi.height / 2) + vi.width / 2];
  gst_video_frame_unmap(&frame);
  if ((luma >= 128) == w->want_bright.load()) {
    w->hit.store(now_s());
    w->armed.store(false);
  }
  return GST_PAD_PROBE_OK;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zentor::bench
