// The colour a DeckLink card signals: signal colorimetry from the source and
// the config, the colorimetry of the card caps, and the override caps with
// the HDR static metadata the sink pad sees.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "zentor/encoding/text_util.h"
#include "decklink_internal.h"
#include "zentor/core/log.h"
#include "zentor/encoding/settings.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::output_consumer {

namespace {

using encoding::text::trim;

// One row of a table that maps a config name to a GStreamer enum value. The text views point at
// string literals, so they stay valid for the whole run.
template <typename E>
struct Name {
  std::string_view text;
  E value;
};

constexpr Name<GstVideoColorPrimaries> kPrimaries[] = {
    {"bt709", GST_VIDEO_COLOR_PRIMARIES_BT709},         {"bt470bg", GST_VIDEO_COLOR_PRIMARIES_SMPTE170M},
    {"smpte170m", GST_VIDEO_COLOR_PRIMARIES_SMPTE170M}, {"bt2020", GST_VIDEO_COLOR_PRIMARIES_BT2020},
    {"smpte431", GST_VIDEO_COLOR_PRIMARIES_SMPTERP431}, {"smpte432", GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432}};
// smpte2084 is the PQ curve and arib-std-b67 is HLG. GStreamer calls the linear transfer GAMMA10.
constexpr Name<GstVideoTransferFunction> kTransfers[] = {
    {"bt709", GST_VIDEO_TRANSFER_BT709},         {"smpte170m", GST_VIDEO_TRANSFER_BT601},
    {"gamma22", GST_VIDEO_TRANSFER_GAMMA22},     {"gamma28", GST_VIDEO_TRANSFER_GAMMA28},
    {"linear", GST_VIDEO_TRANSFER_GAMMA10},      {"srgb", GST_VIDEO_TRANSFER_SRGB},
    {"bt2020-10", GST_VIDEO_TRANSFER_BT2020_10}, {"bt2020-12", GST_VIDEO_TRANSFER_BT2020_12},
    {"smpte2084", GST_VIDEO_TRANSFER_SMPTE2084}, {"arib-std-b67", GST_VIDEO_TRANSFER_ARIB_STD_B67}};
// Several names share a value: the two BT.601 names give one matrix, and bt2020 is accepted as a
// short form of bt2020nc.
constexpr Name<GstVideoColorMatrix> kMatrices[] = {
    {"rgb", GST_VIDEO_COLOR_MATRIX_RGB},         {"bt709", GST_VIDEO_COLOR_MATRIX_BT709},
    {"bt470bg", GST_VIDEO_COLOR_MATRIX_BT601},   {"smpte170m", GST_VIDEO_COLOR_MATRIX_BT601},
    {"bt2020nc", GST_VIDEO_COLOR_MATRIX_BT2020}, {"bt2020", GST_VIDEO_COLOR_MATRIX_BT2020}};

// Surrounding blanks are ignored but case is not: " bt709 " is found, "BT709" is not. A missing
// name and an unknown one both give nullopt, so callers cannot tell them apart.
template <typename E, std::size_t N>
std::optional<E> lookup(const Name<E> (&table)[N], const OptText& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  for (const auto& row : table) {
    if (row.text == t) return row.value;
  }
  return std::nullopt;
}

// Copies the text, because trim returns only a view. Blank text becomes an empty string, not
// nullopt.
OptText trimmed(const OptText& t) {
  if (!t) return std::nullopt;
  return std::string(trim(*t));
}

bool is_bt2020_matrix(std::string_view m) { return m == "bt2020" || m == "bt2020nc"; }

}  // namespace

std::optional<GstVideoColorimetry> parse_colorimetry(std::string_view text) {
  GstVideoColorimetry c{};
  // The copy supplies the terminating zero that the C function needs and a string_view does not
  // promise.
  std::string s(text);
  if (s.empty() || !gst_video_colorimetry_from_string(&c, s.c_str())) return std::nullopt;
  return c;
}

std::string colorimetry_text(const GstVideoColorimetry& c) {
  // GStreamer hands over a newly allocated string, so it is copied and then freed; a null result
  // becomes an empty string.
  gchar* t = gst_video_colorimetry_to_string(&c);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

// Turns the colon form of the caps into the tagged form, the reverse of mastering_display_info.
// The caps list red, green, blue, while the tagged text starts with green, so the pairs are
// reordered.
OptText mastering_display_from_caps(std::string_view caps_text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto colon = caps_text.find(':', start);
    // Empty pieces are kept, so "1::2" yields three and is refused by the digit check below
    // instead of shifting the later numbers.
    pieces.push_back(caps_text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 10) return std::nullopt;
  for (auto p : pieces) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  // 34000:16000:13250:34500:7500:3000:15635:16450:10000000:1 becomes
  // G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1).
  return fmt::format("G({},{})B({},{})R({},{})WP({},{})L({},{})", pieces[2], pieces[3], pieces[4], pieces[5], pieces[0],
                     pieces[1], pieces[6], pieces[7], pieces[8], pieces[9]);
}

OptText light_level_from_caps(std::string_view caps_text) {
  std::string t(trim(caps_text));
  // "1000:400" becomes "1000,400"; decklink_override_caps turns the comma back into a colon.
  std::replace(t.begin(), t.end(), ':', ',');
  if (t.empty()) return std::nullopt;
  return t;
}

OptText signal_colorimetry_from_names(const DecklinkOutputConfig& config, const OptText& source_colorimetry) {
  OptText primaries_text = config.color_primaries;
  OptText matrix_text = config.color_matrix;
  // Declared primaries replace the configured ones and bring the bt709 matrix with them, whatever
  // color_matrix says. A blank text counts as not declared.
  if (config.declared_primaries && !trim(*config.declared_primaries).empty()) {
    primaries_text = config.declared_primaries;
    matrix_text = "bt709";
  }
  const auto primaries = lookup(kPrimaries, primaries_text);
  const auto transfer = lookup(kTransfers, config.color_transfer);
  const auto matrix = lookup(kMatrices, matrix_text);
  const auto source = source_colorimetry ? parse_colorimetry(*source_colorimetry) : std::nullopt;
  // With nothing recognised, the source text is passed through as it came, even when it is missing
  // or could not be parsed.
  if (!source && !primaries && !transfer && !matrix) return source_colorimetry;

  GstVideoColorimetry c{};
  if (source) {
    c = *source;
  } else {
    c.range = GST_VIDEO_COLOR_RANGE_16_235;
    c.matrix = GST_VIDEO_COLOR_MATRIX_UNKNOWN;
    c.transfer = GST_VIDEO_TRANSFER_UNKNOWN;
    c.primaries = GST_VIDEO_COLOR_PRIMARIES_UNKNOWN;
  }
  // Recognised names win over the source field by field; the other fields keep the source's
  // values.
  if (primaries) c.primaries = *primaries;
  if (transfer) c.transfer = *transfer;
  if (matrix) c.matrix = *matrix;
  // The matrix gap is filled from the primaries. With no source, primaries bt2020 and transfer
  // smpte2084, the matrix becomes BT.2020 at limited range, which GStreamer writes as bt2100-pq.
  // Unknown primaries lead to BT.709 for both.
  if (c.matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN) {
    c.matrix =
        c.primaries == GST_VIDEO_COLOR_PRIMARIES_BT2020 ? GST_VIDEO_COLOR_MATRIX_BT2020 : GST_VIDEO_COLOR_MATRIX_BT709;
  }
  if (c.transfer == GST_VIDEO_TRANSFER_UNKNOWN) c.transfer = GST_VIDEO_TRANSFER_BT709;
  if (c.primaries == GST_VIDEO_COLOR_PRIMARIES_UNKNOWN) c.primaries = GST_VIDEO_COLOR_PRIMARIES_BT709;
  return colorimetry_text(c);
}

OptText decklink_output_colorimetry(const OptText& source_colorimetry,
                                    const std::optional<colour::ocio::OcioTransform>& transform) {
  using namespace colour::ocio;
  if (!transform) return source_colorimetry;
  const auto& egress = transform->fused_egress;
  const auto& descriptor = transform->output_pixel_descriptor;
  // With both parts present, the packed output defines the colour alone and the source colorimetry
  // is not consulted.
  if (egress && descriptor) return packed_output_colorimetry(*egress, *descriptor);
  if (egress) {
    const auto source = source_colorimetry ? parse_colorimetry(*source_colorimetry) : std::nullopt;
    // The egress sets only range and matrix. Transfer and primaries must come from the source, so
    // without a readable source there is no answer.
    if (!source) return std::nullopt;
    GstVideoColorimetry c = *source;
    c.range = egress->range == FusedRange::Full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    c.matrix = egress->matrix == FusedMatrix::Bt2020 ? GST_VIDEO_COLOR_MATRIX_BT2020 : GST_VIDEO_COLOR_MATRIX_BT709;
    return colorimetry_text(c);
  }
  if (descriptor) {
    GstVideoColorimetry c{};
    // The descriptor's values are ISO code points: matrix 9, transfer 16 and primaries 9 give
    // BT.2020 with PQ. The range is set to full here, not read from the descriptor.
    c.range = GST_VIDEO_COLOR_RANGE_0_255;
    c.matrix = gst_video_color_matrix_from_iso(descriptor->matrix);
    c.transfer = gst_video_transfer_function_from_iso(descriptor->transfer);
    c.primaries = gst_video_color_primaries_from_iso(descriptor->primaries);
    return colorimetry_text(c);
  }
  // An identity transform leaves the colour as it was. For any other transform with neither egress
  // nor descriptor the resulting colour is unknown, so none is claimed.
  if (transform->identity) return source_colorimetry;
  return std::nullopt;
}

OptText card_caps_colorimetry(std::string_view signal_colorimetry) {
  const auto signal = parse_colorimetry(signal_colorimetry);
  if (!signal) return std::nullopt;
  GstVideoColorimetry c{};
  // The card caps use limited range whatever range the signal has.
  c.range = GST_VIDEO_COLOR_RANGE_16_235;
  // Taken from the signal before c.primaries is changed, since the HDR step at the end needs to
  // know what the signal itself had.
  const bool bt2020_primaries = signal->primaries == GST_VIDEO_COLOR_PRIMARIES_BT2020;
  c.matrix = signal->matrix;
  if (c.matrix == GST_VIDEO_COLOR_MATRIX_UNKNOWN || c.matrix == GST_VIDEO_COLOR_MATRIX_RGB) {
    c.matrix = bt2020_primaries ? GST_VIDEO_COLOR_MATRIX_BT2020 : GST_VIDEO_COLOR_MATRIX_BT709;
  }
  c.transfer = signal->transfer;
  if (c.transfer == GST_VIDEO_TRANSFER_UNKNOWN || c.transfer == GST_VIDEO_TRANSFER_SRGB) {
    c.transfer = GST_VIDEO_TRANSFER_BT709;
  }
  c.primaries = signal->primaries;
  // P3 D65 primaries fall back to BT.709 only when the signal names no transfer; with a known
  // transfer they are kept, unless the HDR step below replaces them.
  if (c.primaries == GST_VIDEO_COLOR_PRIMARIES_UNKNOWN ||
      (c.primaries == GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432 && signal->transfer == GST_VIDEO_TRANSFER_UNKNOWN)) {
    c.primaries = GST_VIDEO_COLOR_PRIMARIES_BT709;
  }
  // PQ and HLG are sent with BT.2020 primaries. An RGB signal with PQ and P3 D65 primaries first
  // gets the BT.709 matrix, then BT.2020 for both here, giving bt2100-pq. A signal already on
  // BT.2020 primaries keeps the matrix chosen above.
  if (c.transfer == GST_VIDEO_TRANSFER_SMPTE2084 || c.transfer == GST_VIDEO_TRANSFER_ARIB_STD_B67) {
    c.primaries = GST_VIDEO_COLOR_PRIMARIES_BT2020;
    if (!bt2020_primaries) c.matrix = GST_VIDEO_COLOR_MATRIX_BT2020;
  }
  return colorimetry_text(c);
}

// Gives a compound colorimetry name only when transfer and matrix agree: smpte2084 with bt2020nc
// gives bt2100-pq, smpte2084 with bt709 gives nothing. Despite the name, SDR pairs get a token
// too.
OptText decklink_hdr_token(const OptText& transfer, const OptText& matrix) {
  if (!transfer || !matrix) return std::nullopt;
  const std::string_view t = trim(*transfer), m = trim(*matrix);
  if (t == "bt709" && m == "bt709") return "bt709";
  if (!is_bt2020_matrix(m)) return std::nullopt;
  if (t == "bt2020-10" || t == "bt2020-12") return "bt2020";
  if (t == "smpte2084") return "bt2100-pq";
  if (t == "arib-std-b67") return "bt2100-hlg";
  return std::nullopt;
}

OptText decklink_declared_colorimetry(bool full_range, const OptText& transfer, const OptText& matrix) {
  auto token = decklink_hdr_token(transfer, matrix);
  if (!token || !full_range) return token;
  // The tokens stand for limited range, so for full range the token is taken apart, its range
  // alone replaced, and the text written anew.
  auto c = parse_colorimetry(*token);
  if (!c) return std::nullopt;
  c->range = GST_VIDEO_COLOR_RANGE_0_255;
  return colorimetry_text(*c);
}

std::string default_mastering_display(std::optional<GstVideoColorPrimaries> primaries) {
  // P3 primaries serve as the fallback for unset or other values. Coordinates count in steps of
  // 0.00002, so green 13250,34500 is 0.265,0.690.
  const char* part = "G(13250,34500)B(7500,3000)R(34000,16000)";
  if (primaries == GST_VIDEO_COLOR_PRIMARIES_BT2020) part = "G(8500,39850)B(6550,2300)R(35400,14600)";
  if (primaries == GST_VIDEO_COLOR_PRIMARIES_BT709) part = "G(15000,30000)B(7500,3000)R(32000,16500)";
  // The white point is D65 (15635 is 0.3127). Luminance counts in steps of 0.0001 cd/m2, so the
  // range is 1000 down to 0.0001 cd/m2.
  return std::string(part) + "WP(15635,16450)L(10000000,1)";
}

OptText mastering_display_info(std::string_view mastering_display) {
  // Read by tag, with the same parser as the encoders' HDR10 metadata, so a
  // text that lists R first still puts red where GStreamer expects it.
  auto md = encoding::parse_mastering_display_groups(mastering_display);
  if (!md) return std::nullopt;
  // A minimum of 0 is raised to 1, the smallest step above zero.
  const std::uint32_t min_luminance = md->min_luminance == 0 ? 1 : md->min_luminance;
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}:{}:{}", md->red_x, md->red_y, md->green_x, md->green_y, md->blue_x,
                     md->blue_y, md->white_x, md->white_y, md->max_luminance, min_luminance);
}

GstRuntimeVersion GstRuntimeVersion::current() {
  // Asks the GStreamer library loaded at run time, not the headers the code was built with. The
  // nano number is read only because the call provides it.
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  return {major, minor, micro};
}

std::string decklink_override_caps(const std::string& tag, const std::string& id, const DecklinkOutputConfig& config,
                                   const OptText& mastering_display, const OptText& light_level,
                                   const OptText& signal_colorimetry, GstRuntimeVersion runtime) {
  const OptText transfer = trimmed(config.color_transfer);
  const OptText matrix = trimmed(config.color_matrix);
  std::string caps = "video/x-raw";
  const auto declared = decklink_declared_colorimetry(config.range == colour::ocio::FusedRange::Full,
                                                      config.color_transfer, config.color_matrix);
  if (declared) {
    caps += fmt::format(",colorimetry={}", *declared);
  } else if (transfer == "smpte2084" || transfer == "arib-std-b67") {
    log::linef(
        "{} DeckLink output {}: no truthful compound HDR token for matrix={}; leaving colorimetry unforced "
        "(card will signal SDR)",
        tag, id, config.color_matrix ? fmt::format("Some(\"{}\")", *config.color_matrix) : "None");
  }
  // Worked out apart from `declared`, because a full-range config rewrites that text and the
  // comparison with bt2100-pq below would no longer match.
  const auto token = decklink_hdr_token(config.color_transfer, config.color_matrix);
  const auto signal = signal_colorimetry ? parse_colorimetry(*signal_colorimetry) : std::nullopt;
  if (runtime.at_least(1, 26)) {
    // Static metadata is for PQ: by token, by a PQ transfer with an rgb matrix, which has no
    // token, or, when nothing was declared, by the signal's own transfer. An HLG token does not
    // ask for it.
    const bool hdr = token == "bt2100-pq" || (transfer == "smpte2084" && matrix == "rgb") ||
                     (!declared && signal && signal->transfer == GST_VIDEO_TRANSFER_SMPTE2084);
    if (hdr) {
      std::string md = mastering_display ? std::string(trim(*mastering_display)) : "";
      if (md.empty()) {
        // Used when no mastering display was given or it is blank. The primaries come from the
        // parsed signal, and without one the P3 default applies.
        md = default_mastering_display(signal ? std::optional(signal->primaries) : std::nullopt);
      }
      // A text that cannot be parsed drops only this field; the light level below is still added.
      if (auto info = mastering_display_info(md)) caps += fmt::format(",mastering-display-info=(string){}", *info);
      std::string ll = light_level ? std::string(trim(*light_level)) : "";
      // Zero stands for an unknown light level, so a missing value goes out as 0:0.
      if (ll.empty()) ll = "0,0";
      std::replace(ll.begin(), ll.end(), ',', ':');
      caps += fmt::format(",content-light-level=(string){}", ll);
    }
  } else if (token && token->rfind("bt2100", 0) == 0) {
    // The prefix test covers both bt2100-pq and bt2100-hlg. Only a log line is written here; the
    // colorimetry added above stays in the caps.
    log::linef(
        "{} DeckLink output {}: GStreamer {}.{}.{} predates 1.26 DeckLink HDR metadata support; keeping "
        "colourimetry but omitting ST 2086/CLL",
        tag, id, runtime.major, runtime.minor, runtime.micro);
  }
  return caps;
}

}  // namespace zentor::output_consumer
