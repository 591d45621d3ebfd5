// Pieces of the DeckLink playout code shared between its source files.
#pragma once

#include <cstdint>
#include <string_view>

#include "zentor/colour/ocio.h"
#include "zentor/core/result.h"

namespace zentor::output_consumer {

// "rgb444" carries 10 and 12 bits at full range and 8 bits at limited
// range; "ycbcr422" 8 and 10 bits at either range.
Result<void> check_range_tuple(std::string_view pixel_encoding, std::uint64_t bit_depth, colour::ocio::FusedRange range);

}  // namespace zentor::output_consumer
