// Colour VUI rewrite: writes the output's colour description (video signal
// type with primaries, transfer and matrix code points) into every SPS of an
// H.264 / H.265 byte stream; and the full-range reader of an SPS.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "zentor/header_inject.h"

namespace zentor::vui_rewrite {

using header_inject::Bytes;
using header_inject::ByteView;
using header_inject::Codec;

struct ColourDescription {
  std::optional<std::uint8_t> primaries;
  std::optional<std::uint8_t> transfer;
  std::optional<std::uint8_t> matrix;
  bool full_range = false;
};

// One SPS NAL unit (start code included) with the colour description in its
// VUI; nothing when the SPS walk fails or a code point is missing.
std::optional<Bytes> rewrite_sps_colour(Codec codec, ByteView nal, std::size_t sc_length,
                                        const ColourDescription& colour);

// Rewrites every SPS of an access unit; nothing when none changed.
std::optional<Bytes> rewrite_access_unit_colour(Codec codec, ByteView au, const ColourDescription& colour);

// Adds the colour VUI probe on the identity's "src" pad; does nothing unless
// primaries, transfer and matrix are all present.
void install_colour_vui_probe(GstElement* identity, Codec codec, const ColourDescription& colour);

enum class SpsRange { Unknown, Full, Limited };
// video_full_range_flag of an SPS NAL unit given without its start code.
SpsRange sps_full_range(ByteView nal, Codec codec);

}  // namespace zentor::vui_rewrite
