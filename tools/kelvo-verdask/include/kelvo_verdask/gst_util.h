// Thin owners for GStreamer objects and the one bus wait the tool's short
// pipelines share.
#pragma once

#include <memory>
#include <string>

#include <gst/gst.h>

#include "zentor/gst_owners.h"

namespace kelvo_verdask::gst {

using zentor::gst::BusPtr;
using zentor::gst::CapsPtr;
using zentor::gst::CharPtr;
using zentor::gst::ElementPtr;
using zentor::gst::ErrorPtr;
using zentor::gst::MessagePtr;
using zentor::gst::PadPtr;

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
