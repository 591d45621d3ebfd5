// Metadata taps: JPEG stills of a running source's decoded video written
// into a directory at a chosen rate ("frame_%05d.jpg", the newest four kept),
// from a bin on a request pad of the source's video tee.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <optional>
#include <string>

#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::metadata_tap {

struct TapRecord {
  std::string source_id;
  encoding::ElementPtr pipeline;
  encoding::ElementPtr tee;
  encoding::ElementPtr bin;  // "metatap-" + tap id
  encoding::PadPtr tee_pad;  // the tee's request pad feeding the bin
};

// Default rate when the host gives none.
inline constexpr double kDefaultTapFps = 1.0;

// Builds the tap bin in `pipeline` on a new pad of `video_tee`. The record's
// source id is left for the caller, which stores it with register_tap.
Result<TapRecord> start_tap(GstElement* pipeline, GstElement* video_tee, const std::string& tap_id,
                            const std::string& out_dir, double rate);

// Stores a started tap under its id, with the source it belongs to.
void register_tap(const std::string& tap_id, const std::string& source_id, TapRecord record);

// Stops and forgets a tap; false when no tap has this id.
bool stop_tap(const std::string& tap_id);

std::optional<std::string> tap_source_id(const std::string& tap_id);

// Stops every tap of a source; the number stopped.
std::size_t stop_taps_for_source(const std::string& source_id);

// The multifilesink location for a directory: the directory without its
// trailing "/", every "%" doubled, then "/frame_%05d.jpg".
std::string tap_location(const std::string& out_dir);

// The caps framerate of a rate: rate x 100 rounded, over 100, reduced.
struct Fraction {
  int num = 0;
  int den = 1;
  bool operator==(const Fraction&) const = default;
};
Fraction tap_framerate(double rate);

}  // namespace zentor::metadata_tap
