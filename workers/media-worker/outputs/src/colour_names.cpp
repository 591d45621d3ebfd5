/*
 * Translates colour names into numeric codes, GStreamer colorimetry names and caps fields, and
 * reads the colour description back out of an encoded H.264 or H.265 SPS. The name lookups share
 * three constant tables and report a miss as nullopt, so callers combine them by testing for
 * presence. The PQ request joins those codes with the colorimetry mapping that the caps and SRT
 * checks also consult. The SPS reader stands apart from the names and returns raw codes. Nothing
 * here keeps state between calls.
 */
#include "zentor/colour/names.h"

#include <fmt/format.h>

#include <utility>

#include "zentor/encoding/text_util.h"
#include "zentor/header_inject.h"

namespace zentor::colour {

namespace {

// Exact, case-sensitive scan that does no trimming, so " bt709" misses. Callers that accept padded
// text must trim it first.
template <std::size_t N>
std::optional<std::uint8_t> find_code(const std::pair<std::string_view, std::uint8_t> (&table)[N],
                                      std::string_view name) {
  for (const auto& [n, code] : table) {
    if (n == name) return code;
  }
  return std::nullopt;
}

// Code 0 ("rgb") is a valid result, so test the optional for presence and not the code for truth.
// Plain "bt2020" has no row, because BT.2020 has two matrices here, 9 and 10.
constexpr std::pair<std::string_view, std::uint8_t> kMatrix[] = {
    {"rgb", 0}, {"bt709", 1}, {"bt470bg", 5}, {"smpte170m", 6}, {"bt2020nc", 9}, {"bt2020c", 10}};
constexpr std::pair<std::string_view, std::uint8_t> kTransfer[] = {
    {"bt709", 1},      {"gamma22", 4},    {"gamma28", 5},     {"smpte170m", 6},  {"linear", 8},       {"srgb", 13},
    {"bt2020-10", 14}, {"bt2020-12", 15}, {"smpte2084", 16}, {"smpte428", 17}, {"arib-std-b67", 18}};
constexpr std::pair<std::string_view, std::uint8_t> kPrimaries[] = {
    {"bt709", 1}, {"bt470bg", 5}, {"smpte170m", 6}, {"bt2020", 9}, {"smpte431", 11}, {"smpte432", 12}};

using encoding::text::trim;

// Trimmed value, or the default for an absent, empty or "auto" value.
std::string value_or_default(const OptText& v, std::string_view def) {
  if (!v) return std::string(def);
  auto t = trim(*v);
  if (t.empty() || t == "auto") return std::string(def);
  return std::string(t);
}

}  // namespace

std::optional<std::uint8_t> matrix_code(std::string_view name) { return find_code(kMatrix, name); }
std::optional<std::uint8_t> transfer_code(std::string_view name) { return find_code(kTransfer, name); }
std::optional<std::uint8_t> primaries_code(std::string_view name) { return find_code(kPrimaries, name); }

// An absent name and an unknown one both leave the code empty. "auto" is in no table, so it counts
// as not requested. A range other than "full" or "limited" leaves the request's own default.
VuiColourRequest requested_vui_codes(const OptText& primaries, const OptText& transfer, const OptText& matrix,
                                     const OptText& range) {
  VuiColourRequest r;
  if (primaries) r.primaries = primaries_code(*primaries);
  if (transfer) r.transfer = transfer_code(*transfer);
  if (matrix) r.matrix = matrix_code(*matrix);
  if (range && *range == "full") r.range = RangeRequest::Full;
  if (range && *range == "limited") r.range = RangeRequest::Limited;
  return r;
}

std::optional<std::string> colour_vui_mode(const OptText& primaries, const OptText& transfer, const OptText& matrix,
                                           const OptText& range) {
  auto r = requested_vui_codes(primaries, transfer, matrix, range);
  // All three codes must resolve; the range has no say. For example bt2020, smpte2084 and bt2020nc
  // give 9, 16 and 9 and so "rewrite", while "auto" for one of them gives nullopt.
  if (r.primaries && r.transfer && r.matrix) return std::string("rewrite");
  return std::nullopt;
}

std::string default_matrix_for_primaries(const OptText& primaries) {
  std::string_view p = primaries ? trim(*primaries) : std::string_view{};
  if (p.empty() || p == "auto" || p == "bt2020") return "bt2020nc";
  return "bt709";
}

std::optional<PqColourRequest> pq_colour_request(const OptText& primaries, const OptText& transfer,
                                                 const OptText& matrix, const OptText& range) {
  std::string prim = value_or_default(primaries, "bt2020");
  std::string trc = value_or_default(transfer, "smpte2084");
  if (trc != "smpte2084") return std::nullopt;
  // The default matrix follows the primaries as given. With everything absent the request becomes
  // bt2020, smpte2084 and bt2020nc: codes 9, 16 and 9 under the name "bt2100-pq".
  std::string mat = value_or_default(matrix, default_matrix_for_primaries(primaries));
  if (range) {
    auto r = trim(*range);
    if (!(r.empty() || r == "auto" || r == "limited")) return std::nullopt;
  }
  // "bt2020" is taken as the non-constant-luminance matrix, code 9, in line with the colorimetry
  // mapping, which treats both spellings alike.
  std::optional<std::uint8_t> mcode = mat == "bt2020" ? std::optional<std::uint8_t>(9) : matrix_code(mat);
  if (!mcode) return std::nullopt;
  // This narrows the matrices further: "bt2020c" has code 10 but no colorimetry name, so it is
  // refused here, as are "rgb" and "smpte170m".
  auto name = output_consumer::colorimetry_for_transfer_matrix(trc, mat);
  if (!name) return std::nullopt;
  auto pcode = primaries_code(prim);
  auto tcode = transfer_code(trc);
  if (!pcode || !tcode) return std::nullopt;
  return PqColourRequest{*name, *pcode, *tcode, *mcode, false};
}

}  // namespace zentor::colour

namespace zentor::colour::probe {

namespace {

// Three outcomes must stay distinct: nullopt when the bytes cannot be read as an SPS, an empty
// description when a readable SPS carries no signal type, and a filled one otherwise.
std::optional<VuiColourDescription> sps_colour(header_inject::Codec codec, std::span<const std::uint8_t> bytes) {
  using namespace header_inject;
  std::size_t sc = 0;
  // The start code must sit at the very beginning; the bytes are not searched for one.
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) {
    sc = 4;
  } else if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) {
    sc = 3;
  } else {
    return std::nullopt;
  }
  std::size_t hl = nal_header_length(codec);
  if (bytes.size() <= sc + hl) return std::nullopt;
  // Escape bytes have to go before any bit is read, or every field after one would be read at the
  // wrong position.
  Bytes rbsp = unescape_rbsp(bytes.subspan(sc + hl));
  auto stop = rbsp_stop_bit(rbsp);
  if (!stop) return std::nullopt;
  BitReader r(rbsp, *stop);
  // The walk must leave the reader exactly at the VUI presence flag, since the next bit is taken
  // as that flag.
  if (!walk_sps(codec, r)) return std::nullopt;
  std::uint32_t vui = r.bit();
  if (!r.ok()) return std::nullopt;
  if (!vui) return VuiColourDescription{};
  if (r.bit()) {
    // Aspect ratio 255 means an explicit ratio follows, 16 bits each for width and height; other
    // values carry nothing more.
    if (r.bits(8) == 255) r.skip(32);
  }
  if (r.bit()) r.skip(1);
  std::uint32_t vst = r.bit();
  if (!r.ok()) return std::nullopt;
  if (!vst) return VuiColourDescription{};
  // Skips the three-bit video format, which sits between the presence flag and the range flag.
  r.skip(3);
  bool full = r.bit();
  std::uint32_t desc = r.bit();
  if (!r.ok()) return std::nullopt;
  VuiColourDescription d;
  d.video_full_range_flag = full;
  // The range flag can be sent without colour codes, so it is returned on its own.
  if (!desc) return d;
  auto p = r.bits(8), t = r.bits(8), m = r.bits(8);
  // Checked before any code is stored, so a cut-off SPS gives nullopt and not a partly filled
  // description.
  if (!r.ok()) return std::nullopt;
  d.colour_primaries = static_cast<std::uint8_t>(p);
  d.transfer_characteristics = static_cast<std::uint8_t>(t);
  d.matrix_coeffs = static_cast<std::uint8_t>(m);
  return d;
}

}  // namespace

std::optional<VuiColourDescription> h264_sps_colour(std::span<const std::uint8_t> bytes) {
  return sps_colour(header_inject::Codec::H264, bytes);
}
std::optional<VuiColourDescription> h265_sps_colour(std::span<const std::uint8_t> bytes) {
  return sps_colour(header_inject::Codec::H265, bytes);
}

}  // namespace zentor::colour::probe

namespace zentor::output_consumer {

namespace {
using encoding::text::trim;

// Commas, spaces, quotes and capitals are refused, so a value appended to a caps string cannot
// start another field.
bool caps_token(const OptText& t) {
  if (!t || t->empty()) return false;
  for (char c : *t) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> colorimetry_for_transfer_matrix(const OptText& transfer, const OptText& matrix) {
  if (!matrix) return std::nullopt;
  auto m = trim(*matrix);
  // The transfer matters only for a BT.2020 matrix: "bt709" is answered without one, and the
  // remaining matrices, "bt2020c" among them, have no name.
  if (m != "bt2020" && m != "bt2020nc") {
    if (m == "bt709") return std::string("bt709");
    return std::nullopt;
  }
  if (!transfer) return std::nullopt;
  auto t = trim(*transfer);
  if (t == "smpte2084") return std::string("bt2100-pq");
  if (t == "arib-std-b67") return std::string("bt2100-hlg");
  if (t == "bt2020-10") return std::string("bt2020-10");
  if (t == "bt2020-12") return std::string("bt2020");
  return std::nullopt;
}

// Each field is added or left out on its own, with a leading comma so the result can follow
// existing caps. The matrix appears only through the colorimetry: bt2020nc with smpte2084 adds
// ",colorimetry=bt2100-pq".
std::string colour_caps_fields(const OptText& primaries, const OptText& transfer, const OptText& matrix) {
  std::string out;
  if (caps_token(primaries)) out += ",color-primaries=" + *primaries;
  if (caps_token(transfer)) out += ",transfer-characteristic=" + *transfer;
  if (caps_token(matrix)) {
    if (auto name = colorimetry_for_transfer_matrix(transfer, matrix)) out += ",colorimetry=" + *name;
  }
  return out;
}

// Refuses only "bt2020c". An absent or blank matrix succeeds with an empty optional, and other
// names, even unknown ones, pass through trimmed.
Result<std::optional<std::string>> check_output_matrix(const OptText& matrix, std::string_view context) {
  if (!matrix) return std::optional<std::string>{};
  auto m = trim(*matrix);
  if (m == "bt2020c") {
    return Error(fmt::format(
        "{}: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer output colorimetry",
        context));
  }
  if (m.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(m));
}

Result<void> check_srt_output_colour(const OptText& transfer, const OptText& matrix) {
  auto checked = check_output_matrix(matrix, "SRT output");
  if (!checked) return checked.error();
  const auto& m = checked.value();
  // Only a BT.2020 matrix needs a matching transfer: bt2020nc with transfer bt709 is an error,
  // while matrix bt709 passes without a transfer.
  if (m && (*m == "bt2020" || *m == "bt2020nc") && !colorimetry_for_transfer_matrix(transfer, matrix)) {
    return Error("SRT output: BT.2020 matrix requires a registered transfer for GStreamer conversion colorimetry");
  }
  return {};
}

}  // namespace zentor::output_consumer
