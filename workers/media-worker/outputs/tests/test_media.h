// Shared helpers of the encoding tests: GStreamer start-up and small real
// encodes pulled from an appsink.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zentor::testing {

// gst_init must run before other GStreamer calls and ends the process if it fails, so callers have
// no error to handle. The check lets each helper call this first without caring who ran before.
inline void ensure_gst() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

// ok needs both an empty error and EOS at the sink. It does not require data, so a run that ends
// without buffers has ok set and empty caps and access_units.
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
  // gst_parse_launch can return a pipeline and still set an error for a recoverable problem, so
  // the error is freed on the success path too.
  if (err) g_error_free(err);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  // Without clock sync the sink hands buffers over as they arrive, so a run lasts as long as the
  // encoding and not as long as the media.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  while (true) {
    // Null means EOS or 30 seconds without a sample. The limit applies to each pull, not to the
    // whole run.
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
      // The bytes are copied because the mapping ends at the unmap below.
      out.access_units.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  GstBus* bus = gst_element_get_bus(pipe);
  // The pop does not wait. It has to come before the change to NULL, since a pipeline by default
  // flushes its bus on the way down and the error would be lost.
  GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (msg) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    out.error = e ? e->message : "error";
    if (e) g_error_free(e);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  // A timed-out pull leaves no error message, so the EOS check is what tells it from a finished
  // run.
  out.ok = out.error.empty() && gst_app_sink_is_eos(GST_APP_SINK(sink));
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return out;
}

}  // namespace zentor::testing

#include "zentor/encoding/gst_owners.h"

namespace zentor::testing {

struct ChainRun {
  bool ok = false;
  std::string error;
  std::string caps;
  int buffers = 0;
};

// Links `source` (launch text ending in a raw caps filter) to the given
// elements and an appsink, runs to EOS and reports the output caps.
inline ChainRun run_chain(const std::string& source, std::vector<encoding::ElementPtr>& elements) {
  ensure_gst();
  ChainRun out;
  GError* err = nullptr;
  // TRUE asks for ghost pads on the bin's unlinked pads, which lets the whole description be
  // linked below like one element.
  GstElement* src = gst_parse_bin_from_description(source.c_str(), TRUE, &err);
  if (!src) {
    out.error = err ? err->message : "source";
    if (err) g_error_free(err);
    return out;
  }
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipe), src, sink, nullptr);
  GstElement* prev = src;
  bool linked = true;
  for (auto& e : elements) {
    gst_bin_add(GST_BIN(pipe), e.get());
    // After one failed link the && skips the later links, but the remaining elements are still
    // added to the bin.
    linked = linked && gst_element_link(prev, e.get());
    prev = e.get();
  }
  linked = linked && gst_element_link(prev, sink);
  if (!linked) {
    out.error = "link failed";
    gst_object_unref(pipe);
    return out;
  }
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND)) {
    if (out.caps.empty()) {
      gchar* c = gst_caps_to_string(gst_sample_get_caps(s));
      out.caps = c;
      g_free(c);
    }
    ++out.buffers;
    gst_sample_unref(s);
  }
  GstBus* bus = gst_element_get_bus(pipe);
  if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    out.error = e ? e->message : "error";
    if (e) g_error_free(e);
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  // Unlike run_to_appsink, this also demands at least one buffer, so a chain that reaches EOS
  // empty does not pass.
  out.ok = out.error.empty() && gst_app_sink_is_eos(GST_APP_SINK(sink)) && out.buffers > 0;
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return out;
}

// num-buffers makes the source send EOS after 10 frames, 0.4 seconds at 25 fps, which is what ends
// the pull loop.
inline const char* kRawSource =
    "videotestsrc num-buffers=10 ! capsfilter caps=video/x-raw,width=320,height=240,framerate=25/1";

}  // namespace zentor::testing
