// The signal description of a generator stream: parsing, validation, the
// source caps, and the transfer functions the chart encodes with.
#include "zentor/files/reference_signal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "reference_chart_internal.h"

namespace zentor::reference_signal {
namespace {

using Json = nlohmann::json;

// An unsigned integer below `limit`, or nothing.
std::optional<std::uint64_t> unsigned_below(const Json& obj, const char* key, std::uint64_t limit) {
  // Something other than an object yields nothing, like a missing key, so the caller reports its
  // own message for the field and no JSON exception is raised.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) {
    v = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    // The JSON library tracks signed and unsigned integers as separate types, so a non-negative
    // signed value is accepted too. Floats are refused, even whole ones such as 9.0.
    const auto s = it->get<std::int64_t>();
    if (s < 0) return std::nullopt;
    v = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  // The limit is exclusive and lets callers narrow without loss: 256 fits the 8-bit fields and
  // 2^32 the 32-bit one.
  if (v >= limit) return std::nullopt;
  return v;
}

template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::uint8_t, N>& table, std::uint64_t code) {
  // Turns an H.273 code into its position in the table, the form in which the descriptor stores
  // transfer and matrix.
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == code) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// This is the H.273 code, to be compared with transfer_code() or the parsed number. kTransferPq is
// the table position, and the two must not be mixed.
constexpr std::uint8_t kTransferCodePq = 16;

}  // namespace

// Reads the fields in a fixed order and returns the first problem found. Each field is checked
// alone here; rules that link fields are left to validate_resolved_signal at the end.
Result<ResolvedSignal> parse_resolved_signal(const Json& signal) {
  // Input that is not an object is read as an empty one, so it ends in the ordinary message about
  // the missing descriptor.
  const Json empty = Json::object();
  const Json& obj = signal.is_object() ? signal : empty;
  auto desc = obj.find("descriptor");
  if (desc == obj.end() || desc->is_null()) return Error("resolvedSignal.descriptor is required");

  const auto primaries = unsigned_below(*desc, "primaries", 256);
  if (!primaries) return Error("resolvedSignal.descriptor.primaries must be a supported numeric code");
  const auto transfer = unsigned_below(*desc, "transfer", 256);
  if (!transfer) return Error("resolvedSignal.descriptor.transfer must be a supported numeric code");
  const auto matrix = unsigned_below(*desc, "matrix", 256);
  if (!matrix) return Error("resolvedSignal.descriptor.matrix must be a supported numeric code");

  // Stays empty when the range is missing, is not a string or holds another word, so one check
  // below covers these cases.
  std::optional<bool> full;
  if (desc->is_object()) {
    auto r = desc->find("range");
    if (r != desc->end() && r->is_string()) {
      if (*r == "limited") full = false;
      if (*r == "full") full = true;
    }
  }
  if (!full) return Error("resolvedSignal.descriptor.range must be limited or full");

  const auto transfer_index = index_of(kTransferCodes, *transfer);
  if (!transfer_index) return Error("resolvedSignal has an unsupported transfer");
  const auto matrix_index = index_of(kMatrixCodes, *matrix);
  if (!matrix_index) return Error("resolvedSignal has an unsupported matrix");

  const auto precision = unsigned_below(obj, "precision", 256);
  if (!precision) return Error("resolvedSignal.precision must be a supported numeric value");

  std::optional<Chroma> chroma;
  if (auto c = obj.find("chroma"); c != obj.end() && c->is_string()) {
    if (*c == "4:2:0") chroma = Chroma::C420;
    if (*c == "4:2:2") chroma = Chroma::C422;
    if (*c == "4:4:4") chroma = Chroma::C444;
  }
  if (!chroma) return Error("resolvedSignal.chroma must be 4:2:0, 4:2:2, or 4:4:4");

  const bool pq = *transfer == kTransferCodePq;
  // The default applies outside PQ, where an absent or unusable maxCllNits is tolerated. PQ has to
  // state the value.
  std::uint32_t max_cll = 1000;
  if (auto m = unsigned_below(obj, "maxCllNits", std::uint64_t{1} << 32)) {
    max_cll = static_cast<std::uint32_t>(*m);
  } else if (pq) {
    return Error("resolvedSignal.maxCllNits is required for PQ and must be an unsigned integer");
  }

  double target_white = 100.0;
  auto tw = obj.find("targetWhiteNits");
  if (tw != obj.end() && tw->is_number()) {
    const double v = tw->get<double>();
    // A float is accepted when it is whole: 203.0 passes and 203.5 is refused.
    if (tw->is_number_float() && v != std::floor(v))
      return Error("resolvedSignal.targetWhiteNits must be an integer number of nits");
    target_white = v;
  } else if (tw != obj.end() && tw->is_string() && *tw == "follow-maxcll") {
    // Uses the MaxCLL settled above, defaults included, so that value has to be resolved first.
    target_white = max_cll;
  } else if (pq) {
    return Error("resolvedSignal.targetWhiteNits is required for PQ");
  }

  ResolvedSignal out;
  // Primaries keep their H.273 code while transfer and matrix are stored as table positions;
  // matrix_code() and transfer_code() give the codes for the latter two.
  out.descriptor.primaries = static_cast<std::uint8_t>(*primaries);
  out.descriptor.transfer = *transfer_index;
  out.descriptor.matrix = *matrix_index;
  out.descriptor.full_range = *full;
  out.precision = static_cast<std::uint8_t>(*precision);
  out.chroma = *chroma;
  out.target_white = target_white;
  out.max_cll = max_cll;
  if (auto v = validate_resolved_signal(out); !v) return v.error();
  return out;
}

// Checks how the fields fit together. Both the parser and the renderer call it, so a signal filled
// in by code meets the same rules as a parsed one. The light level limits apply to PQ alone.
Result<void> validate_resolved_signal(const ResolvedSignal& s) {
  const auto p = s.descriptor.primaries;
  if (!detail::luminance_coefficients(p)) return Error(fmt::format("unsupported colour primaries {}", p));
  if (s.precision != 8 && s.precision != 10 && s.precision != 12)
    return Error(fmt::format("unsupported source precision {}", s.precision));
  const auto matrix = s.matrix_code();
  const auto transfer = s.transfer_code();
  if (matrix == 0 && s.chroma != Chroma::C444) return Error("RGB / Identity matrix requires 4:4:4 source chroma");
  if (transfer == 14 && s.precision != 10) return Error("BT.2020 10-bit transfer requires 10-bit precision");
  if (transfer == 15 && s.precision != 12) return Error("BT.2020 12-bit transfer requires 12-bit precision");
  if (matrix == 10) {
    if (p != 9) return Error("BT.2020 constant-luminance matrix requires BT.2020 primaries");
    if (!((transfer == 14 && s.precision == 10) || (transfer == 15 && s.precision == 12)))
      return Error("BT.2020 constant-luminance matrix requires transfer 14 at 10-bit or transfer 15 at 12-bit");
    // Returning early skips no PQ check, because this matrix has just been tied to transfer 14 or
    // 15.
    return ok();
  }
  if (transfer == kTransferCodePq) {
    if (s.target_white != std::floor(s.target_white)) return Error("PQ Target White must be an integer number of nits");
    const auto in_range = [](double v) { return v >= 100.0 && v <= 10000.0; };
    // Both ends are included, so 100 and 10000 pass. Target white may equal MaxCLL, which is what
    // follow-maxcll produces.
    if (!in_range(s.target_white) || !in_range(s.max_cll))
      return Error("PQ Target White and MaxCLL must be from 100 through 10,000 nits");
    if (s.target_white > s.max_cll) return Error("PQ Target White must not exceed MaxCLL");
  }
  return ok();
}

// Builds the caps text that describes the planes pack_frame fills: the format name comes from the
// same packing index the renderer stores in its frames.
Result<std::string> source_caps(const ResolvedSignal& s, std::uint32_t width, std::uint32_t height,
                                std::int32_t fps_num, std::int32_t fps_den) {
  auto packing = detail::packing_of(s);
  if (!packing) return packing.error();
  // The renderer can draw this matrix, but the caps have no way to name it, so an error is
  // returned in place of a misleading colorimetry.
  if (s.matrix_code() == 10)
    return Error("GStreamer source caps cannot represent BT.2020 constant-luminance (H.273 matrix code 10)");
  GstVideoColorimetry cinfo{};
  cinfo.range = s.descriptor.full_range ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
  cinfo.matrix = gst_video_color_matrix_from_iso(s.matrix_code());
  cinfo.transfer = gst_video_transfer_function_from_iso(s.transfer_code());
  cinfo.primaries = gst_video_color_primaries_from_iso(s.descriptor.primaries);
  gchar* colorimetry = gst_video_colorimetry_to_string(&cinfo);
  // A zero or negative frame rate term is raised to 1, so 0/0 becomes 1/1. The colorimetry string
  // may be null, in which case the word unknown is written.
  std::string text = fmt::format("video/x-raw,format={},width={},height={},framerate={}/{},colorimetry={}",
                                 detail::kPackingFormats[*packing], width, height, std::max(fps_num, 1),
                                 std::max(fps_den, 1), colorimetry ? colorimetry : "unknown");
  // GLib allocated the string and this function owns it; it can be released here because the text
  // already holds a copy.
  g_free(colorimetry);
  return text;
}

// Encodes light to a signal from 0 to 1, with index being a table position, not an H.273 code.
// With nits set, v is in the unit that peak() describes, which is per cent for the ordinary
// curves; otherwise it is relative light. Input is clamped before the curve, so negative light
// encodes as black and light above the peak as the peak.
double oetf(int index, bool nits, double v) {
  auto clamp01 = [](double e) { return std::clamp(e, 0.0, 1.0); };
  switch (index) {
    case kTransferSt428: {
      // Relative light of 1 stands for 48 against a peak of 52.37, so it encodes to about 0.967
      // and leaves headroom above white.
      const double e = clamp01(nits ? v / 52.37 : v * 48.0 / 52.37);
      return std::pow(e, 1.0 / 2.6);
    }
    case kTransferHlg: {
      // Display nits become scene light through the inverse of the 1.2 gamma. This shortcut is
      // right for greys; from_linear handles colours, where the gain depends on luminance.
      const double e = clamp01(nits ? std::pow(std::max(v, 0.0) / 1000.0, 1.0 / 1.2) : v);
      // The square-root and logarithmic parts meet at 1/12, where both give 0.5.
      if (e <= 1.0 / 12.0) return std::sqrt(3.0 * e);
      return 0.17883277 * std::log(12.0 * e - 0.28466892) + 0.55991073;
    }
    case kTransferPq: {
      // Without nits, v is a fraction of 10000, so 0.01 and 100 nits both encode to about 0.508.
      const double y = clamp01(nits ? v / 10000.0 : v);
      constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
      const double ym = std::pow(y, m1);
      return std::pow((c1 + c2 * ym) / (1.0 + c3 * ym), m2);
    }
    default:
      break;
  }
  // The remaining curves work on relative light, where 100 per cent becomes 1.
  const double e = clamp01(nits ? v / 100.0 : v);
  switch (index) {
    case 0:
    case 3:
      // A linear toe followed by a power curve: 0.01 lies in the toe and gives 0.045. Positions 6
      // and 7 have the same shape with finer constants, which from_linear picks by bit depth for
      // constant luminance.
      return e < 0.018 ? 4.5 * e : 1.099 * std::pow(e, 0.45) - 0.099;
    case 1:
      return std::pow(e, 1.0 / 2.2);
    case 2:
      return std::pow(e, 1.0 / 2.8);
    case 4:
      return e;
    case 5:
      return e <= 0.0031308 ? 12.92 * e : 1.055 * std::pow(e, 1.0 / 2.4) - 0.055;
    case 6:
      return e < 0.018053968510807 ? 4.5 * e : 1.09929682680944 * std::pow(e, 0.45) - 0.09929682680944;
    case 7:
      return e < 0.0181 ? 4.5 * e : 1.0993 * std::pow(e, 0.45) - 0.0993;
    default:
      // A position without a curve of its own is treated as linear, like position 4.
      return e;
  }
}

}  // namespace zentor::reference_signal
