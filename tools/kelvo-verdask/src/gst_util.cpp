/*
 * Wraps the GStreamer calls that build a pipeline, wait on its bus, stop it and make a file URI,
 * and turns GLib errors into plain strings. Returned elements, messages and errors go straight
 * into owning pointers, so early returns release them.
 */
#include "kelvo_verdask/gst_util.h"

namespace kelvo_verdask::gst {

ElementPtr parse_launch(const std::string& description, std::string* error) {
  GError* raw = nullptr;
  ElementPtr element(gst_parse_launch(description.c_str(), &raw));
  ErrorPtr err(raw);
  if (err) {
    // A description can parse partly and still carry an error (a missing
    // element or a refused link); the tool treats both as failures.
    if (error) *error = err->message ? err->message : "unknown parse error";
    // An element has to be in the NULL state before its last reference is dropped.
    if (element) set_null(element.get(), GST_SECOND);
    return nullptr;
  }
  if (!element && error) *error = "unknown parse error";
  return element;
}

BusOutcome wait_eos_or_error(GstBus* bus, GstClockTime timeout) {
  // Messages of other types that come first on the bus are discarded by this call.
  MessagePtr msg(gst_bus_timed_pop_filtered(bus, timeout,
                                            static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  BusOutcome outcome;
  if (!msg) return outcome;
  if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) {
    outcome.end = BusEnd::Eos;
    return outcome;
  }
  GError* raw = nullptr;
  gst_message_parse_error(msg.get(), &raw, nullptr);
  ErrorPtr err(raw);
  outcome.end = BusEnd::Error;
  outcome.error = err && err->message ? err->message : "unknown error";
  return outcome;
}

std::string state_change_error(GstBus* bus) {
  // A zero timeout takes an error that is already queued and never blocks; without one, the
  // general text below is used.
  const BusOutcome outcome = wait_eos_or_error(bus, 0);
  if (outcome.end == BusEnd::Error) return outcome.error;
  return "state change to PLAYING failed";
}

void set_null(GstElement* element, GstClockTime timeout) {
  // Waits just for an asynchronous change, and no longer than the timeout; whether NULL was
  // reached is not reported.
  if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_ASYNC)
    gst_element_get_state(element, nullptr, nullptr, timeout);
}

std::string filename_to_uri(const std::string& path, std::string* error) {
  GError* raw = nullptr;
  CharPtr uri(gst_filename_to_uri(path.c_str(), &raw));
  ErrorPtr err(raw);
  if (!uri) {
    if (error) *error = err && err->message ? err->message : "cannot make a URI";
    return {};
  }
  return uri.get();
}

}  // namespace kelvo_verdask::gst
