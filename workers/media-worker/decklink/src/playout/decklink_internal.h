// Pieces of the DeckLink playout code shared between its source files.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/colour/ocio.h"
#include "zentor/core/result.h"

namespace zentor::output_consumer {

// "rgb444" carries 10 and 12 bits at full range and 8 bits at limited
// range; "ycbcr422" 8 and 10 bits at either range.
Result<void> check_range_tuple(std::string_view pixel_encoding, std::uint64_t bit_depth,
                               colour::ocio::FusedRange range);

// GStreamer's colorimetry from its text form (nothing for empty or bad
// text), and back.
std::optional<GstVideoColorimetry> parse_colorimetry(std::string_view text);
std::string colorimetry_text(const GstVideoColorimetry& c);

}  // namespace zentor::output_consumer
