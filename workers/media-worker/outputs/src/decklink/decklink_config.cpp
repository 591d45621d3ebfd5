// The playout settings of the "...-add-decklink-sink-consumer" commands and
// the pixel tuples the card path accepts.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "decklink_internal.h"
#include "zentor/core/log.h"
#include "zentor/encoding/settings.h"
#include "zentor/outputs/decklink_playout.h"

namespace zentor::output_consumer {

namespace {

using colour::ocio::FusedRange;

// The pointer leads into the settings, so it is valid only while they live unchanged. A key
// holding JSON null still gives a non-null pointer; the type checks of the callers turn it away.
const Json* field(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// A value of another type reads as absent, so callers cannot tell a wrong type from a missing key.
std::optional<std::string> string_value(const Json& settings, const char* key) {
  const Json* v = field(settings, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Present only for a string of at least one character.
OptText text_value(const Json& settings, const char* key) {
  auto v = string_value(settings, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> integer_value(const Json& settings, const char* key) {
  const Json* v = field(settings, key);
  if (!v) return std::nullopt;
  // Unsigned is asked first because the integer test also holds for unsigned numbers. Values
  // beyond the signed range are clamped, so a huge one stays huge and fails later range checks
  // instead of turning negative. Floating-point numbers, even 5.0, read as absent.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

bool true_value(const Json& settings, const char* key) {
  const Json* v = field(settings, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A 32-bit integer key: another JSON type takes the default; an integer
// outside [low, 2^31) is refused naming the key.
Result<std::int32_t> int32_value(const Json& settings, const char* key, std::int32_t dflt, std::int64_t low) {
  auto v = integer_value(settings, key);
  if (!v) return dflt;
  // Compared in 64 bits before narrowing; the default is returned above without passing this
  // check.
  if (*v < low || *v > std::numeric_limits<std::int32_t>::max()) {
    return Error(
        fmt::format("{} must be an integer from {} to {}", key, low, std::numeric_limits<std::int32_t>::max()));
  }
  return static_cast<std::int32_t>(*v);
}

std::string range_text(FusedRange r) { return r == FusedRange::Full ? "full" : "limited"; }

// The persistent id of the card full-range output was measured on.
std::optional<std::int64_t> verified_full_range_card() {
  const char* env = std::getenv(kVerifiedFullRangeCardEnv);
  if (!env || !*env) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(env, &end, 10);
  // The whole text must be a number from 0 to 4294967295. "12a" stops at the letter and is
  // refused, and an overflowing number comes back from strtoll as an extreme value that fails the
  // range test.
  if (*end != '\0' || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return v;
}

// Any encoding but "rgb444" is judged by the ycbcr422 rule, so unknown names have to be refused
// beforehand, as the parser does through decklink_output_format.
bool range_tuple_supported(std::string_view encoding, std::uint64_t depth, FusedRange range) {
  if (encoding == "rgb444") return range == FusedRange::Full ? (depth == 10 || depth == 12) : depth == 8;
  return depth == 8 || depth == 10;  // ycbcr422 at either range
}

}  // namespace

// Pairs the raw video format with the card's own mode name, so both always change together. The
// depth fits eight bits once a row matches, as the largest in the table is 12.
Result<DecklinkOutputFormat> decklink_output_format(std::string_view pixel_encoding, std::uint64_t bit_depth) {
  struct Row {
    std::string_view encoding;
    std::uint64_t depth;
    const char* raw;
    const char* card;
  };
  static constexpr Row kRows[] = {{"ycbcr422", 8, "UYVY", "8bit-yuv"},
                                  {"ycbcr422", 10, "v210", "10bit-yuv"},
                                  {"rgb444", 8, "BGRA", "8bit-bgra"},
                                  {"rgb444", 10, "r210", "10bit-rgb"},
                                  {"rgb444", 12, "RGBA64_LE", "12bit-rgble"}};
  for (const Row& r : kRows) {
    if (r.encoding == pixel_encoding && r.depth == bit_depth) {
      return DecklinkOutputFormat{r.raw, r.card, static_cast<std::uint8_t>(bit_depth)};
    }
  }
  return Error(fmt::format("unsupported DeckLink output tuple pixelEncoding={} bitDepth={}",
                           Json(std::string(pixel_encoding)).dump(), bit_depth));
}

Result<void> check_range_tuple(std::string_view pixel_encoding, std::uint64_t bit_depth, FusedRange range) {
  if (range_tuple_supported(pixel_encoding, bit_depth, range)) return ok();
  return Error(fmt::format("unsupported DeckLink output range tuple pixelEncoding={} bitDepth={} range={}",
                           Json(std::string(pixel_encoding)).dump(), bit_depth, range_text(range)));
}

// Stops at the first error, so the order of the checks decides which one is reported when several
// settings are wrong. Later steps also rely on earlier ones: the range check expects a known
// encoding.
Result<DecklinkOutputConfig> parse_decklink_output_config(const Json& settings) {
  DecklinkOutputConfig c;
  auto encoding = string_value(settings, "pixelEncoding");
  if (!encoding) return Error("Missing pixelEncoding");
  c.pixel_encoding = *encoding;

  const Json* depth_json = field(settings, "bitDepth");
  // A negative or non-integer depth is reported the same way as a missing one.
  if (!depth_json || !depth_json->is_number_integer() ||
      (!depth_json->is_number_unsigned() && depth_json->get<std::int64_t>() < 0)) {
    return Error("Missing bitDepth");
  }
  const std::uint64_t depth = depth_json->is_number_unsigned()
                                  ? depth_json->get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(depth_json->get<std::int64_t>());
  // Must come before the narrowing below: 264 would otherwise wrap to 8 and pass as a supported
  // depth.
  if (depth >= 256) return Error("bitDepth is outside the supported integer range");
  c.bit_depth = static_cast<std::uint8_t>(depth);

  auto range = colour::ocio::parse_fused_range(string_value(settings, "range").value_or("limited"));
  if (!range) return range.error();
  c.range = *range;

  c.video_connection = string_value(settings, "videoConnection").value_or("auto");
  if (c.video_connection != "auto" && c.video_connection != "sdi" && c.video_connection != "hdmi") {
    return Error(fmt::format("unsupported DeckLink output connection={}", c.video_connection));
  }

  if (auto format = decklink_output_format(c.pixel_encoding, depth); !format) return format.error();
  // The range defaults to "limited", so rgb444 at 10 bits is refused here unless the settings ask
  // for "full".
  if (auto tuple = check_range_tuple(c.pixel_encoding, depth, c.range); !tuple) return tuple.error();

  c.persistent_id = integer_value(settings, "persistentId");
  c.mode = string_value(settings, "mode").value_or("");
  c.framerate = string_value(settings, "framerate").value_or("25/1");
  // Full range is let through only for one measured set-up: the card named in the environment, at
  // 1080p24 and 1920x1080. The framerate is compared as text and defaults to "25/1", so "24/1" has
  // to be given explicitly.
  if (c.range == FusedRange::Full) {
    const auto verified = verified_full_range_card();
    // Read separately because the width and height of the config are filled in only further down;
    // the defaults must match those in the table there.
    const auto width = integer_value(settings, "width").value_or(1920);
    const auto height = integer_value(settings, "height").value_or(1080);
    // The connection must be explicit, since "auto" matches neither branch. RGB may use SDI or
    // HDMI, ycbcr422 SDI only.
    const bool tuple_ok =
        (c.pixel_encoding == "rgb444" && (depth == 10 || depth == 12) &&
         (c.video_connection == "sdi" || c.video_connection == "hdmi")) ||
        (c.pixel_encoding == "ycbcr422" && (depth == 8 || depth == 10) && c.video_connection == "sdi");
    // The test for a verified card comes first because two empty optionals compare equal: without
    // it, a missing id and an unset variable would count as a match.
    if (!verified || c.persistent_id != verified || c.mode != "1080p24" || width != 1920 || height != 1080 ||
        c.framerate != "24/1" || !tuple_ok) {
      return Error(
          fmt::format("Full DeckLink output tuple is not physically verified: persistentId={} connection={} mode={} "
                      "pixelEncoding={} bitDepth={}",
                      log::debug_opt(c.persistent_id), c.video_connection, c.mode, c.pixel_encoding, depth));
    }
  }

  // Asked of the settings again, since the config already holds an empty text for a missing mode.
  // At full range the check above reports a missing mode first.
  if (!string_value(settings, "mode")) return Error("Missing mode");
  c.declared_primaries = text_value(settings, "declaredPrimaries");
  c.color_primaries = text_value(settings, "colorPrimaries");
  c.color_transfer = text_value(settings, "colorTransfer");
  c.color_matrix = text_value(settings, "colorMatrix");
  c.mastering_display = text_value(settings, "masteringDisplay");
  if (c.mastering_display) {
    // Groups are read by tag: an R-first text must not swap primaries, and a
    // missing or repeated group must not be guessed at.
    if (auto md = encoding::parse_mastering_display_groups(*c.mastering_display); !md) {
      return Error(
          fmt::format("invalid masteringDisplay {}: {}", Json(*c.mastering_display).dump(), md.error().message));
    }
  }
  c.max_cll = text_value(settings, "maxCll");

  struct IntKey {
    const char* key;
    std::int32_t* out;
    std::int32_t dflt;
    std::int64_t low;
  };
  // Each row names a key, its destination, default and lowest value. Device numbers start at 0,
  // while sizes and channel counts must be at least 1. The destinations point into the local
  // config, so the table must not outlive this loop.
  for (const IntKey& k : {IntKey{"deviceNumber", &c.device_number, 0, 0}, IntKey{"width", &c.width, 1920, 1},
                          IntKey{"height", &c.height, 1080, 1}, IntKey{"audioChannels", &c.audio_channels, 2, 1}}) {
    auto v = int32_value(settings, k.key, k.dflt, k.low);
    if (!v) return v.error();
    *k.out = *v;
  }
  c.include_audio = true_value(settings, "includeAudio");
  c.source_is_rgb = true_value(settings, "sourceIsRgb");
  c.source_rgb_full_range = true_value(settings, "sourceRgbFullRange");
  c.sync = true_value(settings, "sync");

  // An absent key is handed on as a null pointer, which leaves its meaning to the transform
  // parser.
  auto transform = colour::ocio::parse_ocio_transform(field(settings, "ocioTransform"));
  if (!transform) return transform.error();
  c.ocio_transform = std::move(*transform);
  return c;
}

}  // namespace zentor::output_consumer
