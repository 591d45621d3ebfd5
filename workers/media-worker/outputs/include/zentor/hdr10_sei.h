// HDR10 static metadata inside the coded video: a mastering-display colour
// volume SEI and a content-light-level SEI in every H.265 random-access
// access unit that does not already carry them, for encoders that cannot
// write them themselves.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "zentor/encoding/settings.h"
#include "zentor/header_inject.h"

namespace zentor::hdr10_sei {

// Primaries and white point in 0.00002 units, luminance in 0.0001 cd/m²,
// light levels in cd/m², as the mastering-display parser reads them.
using Hdr10Metadata = encoding::MasteringDisplay;

// The access unit with one prefix SEI NAL unit (payloads 137 and 144) before
// its first slice; nothing when that slice is not random access (BLA, IDR,
// CRA) or the unit already carries either message.
std::optional<header_inject::Bytes> insert_hdr10_sei(header_inject::ByteView au, const Hdr10Metadata& md);

// Puts the stage's probe on the identity's "src" pad; it keeps its own copy.
void install_sei_probe(GstElement* identity, const Hdr10Metadata& md);

}  // namespace zentor::hdr10_sei
