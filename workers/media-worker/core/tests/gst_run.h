// Runs a test pipeline to its end.
#pragma once

#include <gst/gst.h>

#include <string>

namespace zentor::testing {

// Plays the pipeline until end-of-stream or an error (at most 20 s), then
// sets it to NULL. Returns "" at end-of-stream, else what went wrong.
inline std::string run_to_eos(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  std::string outcome = "no end-of-stream within 20 s";
  if (msg) {
    outcome = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS ? "" : "pipeline error";
    gst_message_unref(msg);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  return outcome;
}

}  // namespace zentor::testing
