// SRT listeners that count the coded pictures they get, one per port.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "launch.h"

namespace zentor::bench {

inline GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<long>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// One SRT listener on 127.0.0.1 per port of `ports`, each counting the
// H.264 pictures it gets in the matching entry of `frames`; playing.
inline GstElement* counting_receivers(const std::vector<int>& ports, std::vector<std::atomic<long>>& frames) {
  std::string rx_text;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    rx_text += "srtsrc latency=120 uri=\"srt://127.0.0.1:" + std::to_string(ports[i]) +
               "?mode=listener\" ! tsdemux ! h264parse ! video/x-h264,alignment=au ! fakesink name=f" +
               std::to_string(i) + " sync=false async=false ";
  }
  GstElement* rx = launch(rx_text);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    GstElement* f = gst_bin_get_by_name(GST_BIN(rx), ("f" + std::to_string(i)).c_str());
    GstPad* pad = gst_element_get_static_pad(f, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &frames[i], nullptr);
    gst_object_unref(pad);
    gst_object_unref(f);
  }
  gst_element_set_state(rx, GST_STATE_PLAYING);
  return rx;
}

// Waits until every count of `frames` grows at `fps` (within 2 pictures)
// for two seconds in a row, at most `limit`: a sender that starts late, or
// catches up after probing its input (ffmpeg reads an SRT input for some
// seconds first, then runs fast until it is level), is not measured yet.
inline void wait_steady(const std::vector<std::atomic<long>>& frames, int fps,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int steady = 0;
  while (steady < 2 && std::chrono::steady_clock::now() < until) {
    std::vector<long> before;
    for (const auto& f : frames) before.push_back(f.load());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bool level = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const long n = frames[i].load() - before[i];
      level = level && n >= fps - 2 && n <= fps + 2;
    }
    steady = level ? steady + 1 : 0;
  }
}

}  // namespace zentor::bench
