// Colour vocabulary: GStreamer colour words to H.273 code points and
// colorimetry names, the checks that refuse colours an output cannot carry,
// the caps fragment of a requested colour, and the coded-colour probe that
// reads the colour description of an SPS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zentor/core/result.h"

namespace zentor::colour {

using OptText = std::optional<std::string>;

std::optional<std::uint8_t> matrix_code(std::string_view name);
std::optional<std::uint8_t> transfer_code(std::string_view name);
std::optional<std::uint8_t> primaries_code(std::string_view name);

enum class RangeRequest { NotStated, Full, Limited };

struct VuiColourRequest {
  std::optional<std::uint8_t> primaries;
  std::optional<std::uint8_t> transfer;
  std::optional<std::uint8_t> matrix;
  RangeRequest range = RangeRequest::NotStated;
  bool operator==(const VuiColourRequest&) const = default;
};

struct PqColourRequest {
  std::string colorimetry;
  std::uint8_t primaries = 0;
  std::uint8_t transfer = 0;
  std::uint8_t matrix = 0;
  bool full_range = false;
  bool operator==(const PqColourRequest&) const = default;
};

VuiColourRequest requested_vui_codes(const OptText& primaries, const OptText& transfer, const OptText& matrix,
                                     const OptText& range);
// "rewrite" when primaries, transfer and matrix all have code points.
std::optional<std::string> colour_vui_mode(const OptText& primaries, const OptText& transfer, const OptText& matrix,
                                           const OptText& range);
std::string default_matrix_for_primaries(const OptText& primaries);
std::optional<PqColourRequest> pq_colour_request(const OptText& primaries, const OptText& transfer,
                                                 const OptText& matrix, const OptText& range);

}  // namespace zentor::colour

namespace zentor::colour::probe {

struct VuiColourDescription {
  std::optional<std::uint8_t> colour_primaries;
  std::optional<std::uint8_t> transfer_characteristics;
  std::optional<std::uint8_t> matrix_coeffs;
  std::optional<bool> video_full_range_flag;
  bool operator==(const VuiColourDescription&) const = default;
};

// `bytes` is one SPS NAL unit in Annex B form (start code first).
std::optional<VuiColourDescription> h264_sps_colour(std::span<const std::uint8_t> bytes);
std::optional<VuiColourDescription> h265_sps_colour(std::span<const std::uint8_t> bytes);

}  // namespace zentor::colour::probe

namespace zentor::output_consumer {

using colour::OptText;

std::optional<std::string> colorimetry_for_transfer_matrix(const OptText& transfer, const OptText& matrix);
std::string colour_caps_fields(const OptText& primaries, const OptText& transfer, const OptText& matrix);
// The trimmed matrix name (nothing when absent or blank), or the refusal of
// "bt2020c" prefixed with the context.
Result<std::optional<std::string>> check_output_matrix(const OptText& matrix, std::string_view context);
Result<void> check_srt_output_colour(const OptText& transfer, const OptText& matrix);

}  // namespace zentor::output_consumer
