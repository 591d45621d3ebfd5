// Encoder tuning tables and the small selection rules around them: quality
// presets per encoder family, rate-control and quantiser overrides, each
// encoder's bitrate property, the simulcast ladders and test-pattern names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/inspector/types.h"
#include "kelvo_verdask/config.h"

namespace kelvo_verdask::config {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

enum class EncoderFamily { X264, X265, Nvidia, Amd, IntelQsv, Va, Vaapi, VideoToolbox, SvtAv1, AomAv1, None };

EncoderFamily encoder_family(std::string_view element);

// Properties of a quality preset ("low", "medium", "high", "ultra",
// "realtime") for an encoder element; empty for an unknown preset or family.
PropertyList quality_props(std::string_view element, std::string_view quality);

// Rate-control and quantiser overrides, the rate-control pair first.
// `bitrate_kbit` is the target the constant-bitrate options of encoders
// without a rate-control property are built from (0: none).
PropertyList rate_control_overrides(std::string_view element, const std::optional<std::string>& rate_control,
                                    std::optional<std::uint32_t> qp, std::uint32_t bitrate_kbit = 0);

// The property an encoder takes its target bitrate in, and the value for a
// bitrate in kbit/s in that property's own unit.
struct BitrateProperty {
  std::string name;
  std::uint64_t per_kbit = 1;  // multiplier from kbit/s to the property's unit
};
BitrateProperty bitrate_property(std::string_view element);
std::pair<std::string, std::string> bitrate_item(std::string_view element, std::uint32_t kbit_per_sec);

using kelvo::inspector::DecoderCapability;
using kelvo::inspector::EncoderCapability;

// Capabilities selected by a user filter, in input order: "all"; an exact
// id; a vendor; an id prefix; or an acceleration keyword ("gpu", "gpu_hw",
// "cpu_hw", "cpu_sw", "sw", "software", "hw").
std::vector<const EncoderCapability*> filter_encoders(const std::vector<EncoderCapability>& caps,
                                                      std::string_view filter);
std::vector<const DecoderCapability*> filter_decoders(const std::vector<DecoderCapability>& caps,
                                                      std::string_view filter);

// The preferred decoder of a codec (lowest priority, then list order).
const DecoderCapability* find_decoder_for_codec(std::string_view codec, const std::vector<DecoderCapability>& decoders);

// Lower is preferred.
std::uint32_t decoder_priority(std::string_view decoder_id);

std::vector<LadderRung> hd_ladder();
std::vector<LadderRung> uhd_ladder();
// uhd_ladder above 1080 lines, hd_ladder otherwise.
std::vector<LadderRung> ladder_for_height(std::uint32_t height);

// A videotestsrc pattern by name ("smpte", "snow", ...) or as a number.
// The error text is the message for the command line.
std::optional<std::uint32_t> parse_pattern(std::string_view text, std::string* error = nullptr);

// Strict unsigned decimal: optional "+", digits only, no overflow. On
// failure `reason` gets the integer parser's reason text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, std::string* reason = nullptr);

}  // namespace kelvo_verdask::config
