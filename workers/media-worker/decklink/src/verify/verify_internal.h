// What the two verification runs share: records on standard output, the
// interrupt flag, fused-descriptor texts, pipeline helpers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zentor/colour/ocio.h"
#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/decklink/pixel_verify.h"
#include "zentor/gst_owners.h"

namespace zentor::decklink_pixel_verify {

// The text without the white space around it.
std::string trim(std::string_view s);

// A text, or null without one.
inline Json opt_json(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

// The common keys of the "dry-run" and "ready" records.
Json base_report(const PixelVerifyCase& c);

// `FusedIngress { format: V210, range: Limited, matrix: Bt709, bit_depth: 10 }`.
std::string fused_debug(const colour::ocio::FusedPacking& p);
bool same_fused(const colour::ocio::FusedPacking& a, const colour::ocio::FusedPacking& b);
colour::ocio::FusedPacking expected_packed_v210(Range range, colour::ocio::FusedMatrix matrix);

// One record: a compact JSON object (keys sorted) and a newline, written
// straight to standard output.
void emit_record(const Json& record);

// Initialises GStreamer ("GStreamer init failed") and installs the SIGINT
// and SIGTERM handlers that raise the interrupt flag (once per process).
Result<void> start_runtime();
bool interrupted();

// What GL memory of this GStreamer cannot carry for a transform: packed v210
// at either end needs 1.26, a 16-bit working format 1.24. Nothing when the
// transform can run here.
std::optional<std::string> gl_memory_gap(bool v210_ingress, bool v210_egress, bool rgba64_working);

// The current caps of an element's pad as text; nothing without pad or caps.
std::optional<std::string> current_caps(GstElement* element, const char* pad);

// The factory name of an element ("" without one).
std::string factory_of(GstElement* e);
// The factory names of a bin's direct children, in the bin's iteration order.
Json child_factories(GstElement* bin);

// Waits up to `limit` for `element` to reach NULL, on a thread of its own so
// that a stuck sink cannot hold the run. Returns the state-change outcome.
GstStateChangeReturn set_null_bounded(GstElement* element, std::chrono::milliseconds limit);

// A deadline `seconds` from now, bounded so that huge values stay valid.
std::chrono::steady_clock::time_point deadline_after(double seconds);

// A pipeline of a run, on the system clock.
gst::ElementPtr new_run_pipeline(const std::string& name);

// Counts the buffers passing `pad` into `counter` (a list counts its length).
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
void count_buffers(GstPad* pad, Counter counter);

// How playout ended: end of stream or the deadline (neither set), an error
// of the bus ("message (Some(\"debug\"))" / "(None)"), or the interrupt.
struct PlayoutEnd {
  std::optional<std::string> error;
  bool interrupted = false;
};
PlayoutEnd play_out(GstElement* pipeline, std::chrono::steady_clock::time_point deadline);

}  // namespace zentor::decklink_pixel_verify

namespace zentor::decklink_pixel_verify {

// Options, the case as parsed and the case object itself (the SRT run reads
// its own "srt" object from it).
struct LoadedCase {
  PixelVerifyOptions options;
  PixelVerifyCase parsed;
  Json raw;
};
Result<LoadedCase> load_case(const std::vector<std::string>& args, Variant variant);

}  // namespace zentor::decklink_pixel_verify
