// Thin owners for GStreamer objects and the one bus wait the tool's short
// pipelines share.
#pragma once

#include <memory>
#include <string>

#include <gst/gst.h>

namespace kelvo_verdask::gst {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
struct MessageUnref {
  void operator()(GstMessage* m) const {
    if (m) gst_message_unref(m);
  }
};
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// Parses a launch description; on failure `error` gets GStreamer's message.
ElementPtr parse_launch(const std::string& description, std::string* error);

enum class BusEnd { Eos, Error, Timeout };
struct BusOutcome {
  BusEnd end = BusEnd::Timeout;
  std::string error;  // the error message's text for BusEnd::Error
};

// Waits for the first end-of-stream or error message on `bus`.
BusOutcome wait_eos_or_error(GstBus* bus, GstClockTime timeout);

// Why a state change failed: the error message it left on `bus`, if any.
std::string state_change_error(GstBus* bus);

// Sets `element` to NULL and waits for the change, at most `timeout`.
void set_null(GstElement* element, GstClockTime timeout = 3 * GST_SECOND);

// gst_filename_to_uri: an absolute path as a percent-encoded file URI.
std::string filename_to_uri(const std::string& path, std::string* error);

}  // namespace kelvo_verdask::gst
