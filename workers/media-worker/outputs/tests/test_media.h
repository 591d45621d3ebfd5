// Shared helpers of the encoding tests: GStreamer start-up and small real
// encodes pulled from an appsink.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentor::testing {

inline void ensure_gst() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

struct Encoded {
  std::vector<std::vector<std::uint8_t>> access_units;
  std::string caps;  // caps of the appsink's sample
  bool ok = false;
  std::string error;
};

// Runs `launch` (which must end in "appsink name=out") to EOS and collects
// every buffer.
inline Encoded run_to_appsink(const std::string& launch) {
  ensure_gst();
  Encoded out;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(launch.c_str(), &err);
  if (!pipe) {
    out.error = err ? err->message : "parse failed";
    if (err) g_error_free(err);
    return out;
  }
  if (err) g_error_free(err);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  while (true) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
    if (!s) break;
    if (out.caps.empty()) {
      gchar* c = gst_caps_to_string(gst_sample_get_caps(s));
      out.caps = c;
      g_free(c);
    }
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      out.access_units.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (msg) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    out.error = e ? e->message : "error";
    if (e) g_error_free(e);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  out.ok = out.error.empty() && gst_app_sink_is_eos(GST_APP_SINK(sink));
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return out;
}

}  // namespace zentor::testing
