// The colour description of negotiated caps as the host reads it in the
// colour-metadata events of every input (DeckLink, NDI, AJA), and the wall
// clock those events are stamped with.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "zentor/core/command.h"

namespace zentor::decklink {

// The colour fields of the caps' first structure, keys sorted:
// "colorimetry", "colorPrimaries", "colorTransfer", "colorMatrix",
// "colorRange", "masteringDisplayInfo", "contentLightLevel" (each only when
// the caps have it) and "otherColourFields" (every further field whose name
// mentions colour, mastering, HDR or EOTF; only when there is one). Values
// are text; fields that are neither text nor integers are left out. Caps
// without a structure give an empty object.
Json caps_colour_fields(const GstCaps* caps);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_unix_ms();

}  // namespace zentor::decklink
