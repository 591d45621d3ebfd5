// The playout settings of the "...-add-decklink-sink-consumer" commands and
// the pixel tuples the card path accepts.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "decklink_internal.h"
#include "zentor/core/log.h"
#include "zentor/encoding/settings.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::output_consumer {

namespace {

using colour::ocio::FusedRange;

// The pointer leads into settings and is valid only while that JSON lives unchanged. Null means
// settings is not an object or lacks the key; a key holding JSON null still gives a pointer, so
// callers test the type themselves.
const Json* field(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// A value of another type counts as absent, but an empty string is kept: "mode": 5 gives nothing,
// "mode": "" gives an empty text.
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

// A float such as 25.0 or a numeric string counts as absent, just like a missing key.
std::optional<std::int64_t> integer_value(const Json& settings, const char* key) {
  const Json* v = field(settings, key);
  if (!v) return std::nullopt;
  // The JSON library stores non-negative parsed integers as unsigned, so this branch comes first.
  // Values above the signed maximum are clamped because a plain cast would wrap: 2^64-1 would turn
  // into -1. Clamped, it still fails the upper bound in int32_value.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Strict on type: 1, "true" and a missing key read as false.
bool true_value(const Json& settings, const char* key) {
  const Json* v = field(settings, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A 32-bit integer key: another JSON type takes the default; an integer
// outside [low, 2^31) is refused naming the key.
Result<std::int32_t> int32_value(const Json& settings, const char* key, std::int32_t dflt, std::int64_t low) {
  auto v = integer_value(settings, key);
  if (!v) return dflt;
  // Compared in 64 bits before the narrowing below, so an oversized number cannot wrap into range.
  // With low = 1, both 0 and 3000000000 are refused, while the string "1920" has already taken
  // dflt.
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
  // The parse must have reached the terminator, so "12x" and a lone blank give nothing. strtoll
  // saturates on overflow instead of wrapping, so the range test catches that case without looking
  // at errno.
  if (*end != '\0' || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return v;
}

// "max,average": two unsigned whole numbers, blanks around each allowed.
bool light_level_text_valid(std::string_view text) {
  // Only the first comma splits: "1000, 400" gives "1000" and " 400", both valid once trimmed,
  // while "1000,400,1" leaves a comma in the second part and fails the digit test.
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  auto number = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // Nine digits keep each number at or below 999999999, within 32 bits. The empty test is needed
    // because all_of is true for an empty part, as in "1000,".
    if (t.empty() || t.size() > 9) return false;
    return std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  return number(text.substr(0, comma)) && number(text.substr(comma + 1));
}

// The picture each display mode of the card carries (the modes of the
// installed decklinkvideosink, with the raster its caps give for them).
struct CardMode {
  std::string_view name;
  int width, height;
  bool interlaced;
  int par_n, par_d;
};
// check_mode_raster looks names up by exact match and lets unlisted ones through, so leaving a row
// out switches the check off for that mode. Sizes are stored pixels, not display size: pal and
// pal-widescreen share 720x576 and differ only in pixel aspect, par_n/par_d.
constexpr CardMode kCardModes[] = {
    {"ntsc", 720, 486, true, 10, 11},          {"ntsc2398", 720, 486, true, 10, 11},
    {"pal", 720, 576, true, 12, 11},           {"ntsc-p", 720, 486, false, 10, 11},
    {"pal-p", 720, 576, false, 12, 11},        {"1080p2398", 1920, 1080, false, 1, 1},
    {"1080p24", 1920, 1080, false, 1, 1},      {"1080p25", 1920, 1080, false, 1, 1},
    {"1080p2997", 1920, 1080, false, 1, 1},    {"1080p30", 1920, 1080, false, 1, 1},
    {"1080i50", 1920, 1080, true, 1, 1},       {"1080i5994", 1920, 1080, true, 1, 1},
    {"1080i60", 1920, 1080, true, 1, 1},       {"1080p50", 1920, 1080, false, 1, 1},
    {"1080p5994", 1920, 1080, false, 1, 1},    {"1080p60", 1920, 1080, false, 1, 1},
    {"720p50", 1280, 720, false, 1, 1},        {"720p5994", 1280, 720, false, 1, 1},
    {"720p60", 1280, 720, false, 1, 1},        {"1556p2398", 2048, 1556, false, 1, 1},
    {"1556p24", 2048, 1556, false, 1, 1},      {"1556p25", 2048, 1556, false, 1, 1},
    {"2kdcip2398", 2048, 1080, false, 1, 1},   {"2kdcip24", 2048, 1080, false, 1, 1},
    {"2kdcip25", 2048, 1080, false, 1, 1},     {"2kdcip2997", 2048, 1080, false, 1, 1},
    {"2kdcip30", 2048, 1080, false, 1, 1},     {"2kdcip50", 2048, 1080, false, 1, 1},
    {"2kdcip5994", 2048, 1080, false, 1, 1},   {"2kdcip60", 2048, 1080, false, 1, 1},
    {"2160p2398", 3840, 2160, false, 1, 1},    {"2160p24", 3840, 2160, false, 1, 1},
    {"2160p25", 3840, 2160, false, 1, 1},      {"2160p2997", 3840, 2160, false, 1, 1},
    {"2160p30", 3840, 2160, false, 1, 1},      {"2160p50", 3840, 2160, false, 1, 1},
    {"2160p5994", 3840, 2160, false, 1, 1},    {"2160p60", 3840, 2160, false, 1, 1},
    {"ntsc-widescreen", 720, 486, true, 40, 33}, {"ntsc2398-widescreen", 720, 486, true, 40, 33},
    {"pal-widescreen", 720, 576, true, 16, 11}, {"ntsc-p-widescreen", 720, 486, false, 40, 33},
    {"pal-p-widescreen", 720, 576, false, 16, 11}, {"4kdcip2398", 4096, 2160, false, 1, 1},
    {"4kdcip24", 4096, 2160, false, 1, 1},     {"4kdcip25", 4096, 2160, false, 1, 1},
    {"4kdcip2997", 4096, 2160, false, 1, 1},   {"4kdcip30", 4096, 2160, false, 1, 1},
    {"4kdcip50", 4096, 2160, false, 1, 1},     {"4kdcip5994", 4096, 2160, false, 1, 1},
    {"4kdcip60", 4096, 2160, false, 1, 1},     {"8kp2398", 7680, 4320, false, 1, 1},
    {"8kp24", 7680, 4320, false, 1, 1},        {"8kp25", 7680, 4320, false, 1, 1},
    {"8kp2997", 7680, 4320, false, 1, 1},      {"8kp30", 7680, 4320, false, 1, 1},
    {"8kp50", 7680, 4320, false, 1, 1},        {"8kp5994", 7680, 4320, false, 1, 1},
    {"8kp60", 7680, 4320, false, 1, 1},        {"8kdcip2398", 8192, 4320, false, 1, 1},
    {"8kdcip24", 8192, 4320, false, 1, 1},     {"8kdcip25", 8192, 4320, false, 1, 1},
    {"8kdcip2997", 8192, 4320, false, 1, 1},   {"8kdcip30", 8192, 4320, false, 1, 1},
    {"8kdcip50", 8192, 4320, false, 1, 1},     {"8kdcip5994", 8192, 4320, false, 1, 1},
    {"8kdcip60", 8192, 4320, false, 1, 1},
};

// Any encoding other than rgb444 is judged as ycbcr422, so this does not validate the name; the
// parser calls decklink_output_format first, which refuses unknown ones. For rgb444 the range
// decides the depth: 8 bits at full range and 10 at limited both fail.
bool range_tuple_supported(std::string_view encoding, std::uint64_t depth, FusedRange range) {
  if (encoding == "rgb444") return range == FusedRange::Full ? (depth == 10 || depth == 12) : depth == 8;
  return depth == 8 || depth == 10;  // ycbcr422 at either range
}

}  // namespace

// The card takes only its mode's picture: the bin hands it a progressive
// picture with square pixels at width x height, so a mode whose raster
// differs would be refused by the card at link time ("no common format").
Result<void> check_mode_raster(std::string_view mode, int width, int height) {
  for (const CardMode& m : kCardModes) {
    if (m.name != mode) continue;
    if (m.width != width || m.height != height) {
      return Error(fmt::format("width/height {}x{} do not match mode {}, whose picture is {}x{}", width, height, mode,
                               m.width, m.height));
    }
    // A matching raster is not enough: 1080i50 at 1920x1080 passes the test above and is refused
    // here as interlaced, and pal-p at 720x576 is refused for its 12/11 pixels.
    if (m.interlaced || m.par_n != m.par_d) {
      return Error(fmt::format("mode {} carries {}{} pictures; the card output plays out progressive pictures with "
                               "square pixels only",
                               mode, m.interlaced ? "interlaced" : "progressive",
                               m.par_n != m.par_d ? fmt::format(", {}/{} pixel aspect", m.par_n, m.par_d)
                                                  : std::string()));
    }
    return ok();
  }
  return ok();
}

// Each row pairs the GStreamer video format of the frames (raw) with the video-format value of
// decklinkvideosink (card). The two must be changed together, or the frames would disagree with
// what the sink is told to put out. Range plays no part here; check_range_tuple judges it.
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

// The first failed check returns, so their order decides which message a bad request gets:
// encoding, depth, range and connection come before the full-range gate, and mode, sizes and audio
// after it. Malformed HDR metadata is the exception: it is logged and dropped, and parsing goes
// on.
Result<DecklinkOutputConfig> parse_decklink_output_config(const Json& settings) {
  DecklinkOutputConfig c;
  auto encoding = string_value(settings, "pixelEncoding");
  if (!encoding) return Error("Missing pixelEncoding");
  c.pixel_encoding = *encoding;

  const Json* depth_json = field(settings, "bitDepth");
  // is_number_integer holds for signed and unsigned values alike, so the last test singles out
  // negative ones. They are reported as missing, like a float or a string.
  if (!depth_json || !depth_json->is_number_integer() ||
      (!depth_json->is_number_unsigned() && depth_json->get<std::int64_t>() < 0)) {
    return Error("Missing bitDepth");
  }
  const std::uint64_t depth = depth_json->is_number_unsigned()
                                  ? depth_json->get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(depth_json->get<std::int64_t>());
  // Must come before the cast to eight bits: 264 would become 8 and be stored as a valid depth.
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
  if (auto tuple = check_range_tuple(c.pixel_encoding, depth, c.range); !tuple) return tuple.error();

  c.persistent_id = integer_value(settings, "persistentId");
  c.mode = string_value(settings, "mode").value_or("");
  c.framerate = string_value(settings, "framerate").value_or("25/1");
  // Full range is admitted for one card and one picture: the id in the environment variable,
  // 1080p24, 1920x1080, 24/1. As framerate defaults to 25/1, the request has to state 24/1 itself.
  // With the variable set to 7, persistentId 7 with rgb444 at 10 bits over hdmi passes; ycbcr422
  // over hdmi does not.
  if (c.range == FusedRange::Full) {
    const auto verified = verified_full_range_card();
    // These defaults repeat those of the IntKey rows below and must stay equal to them, or the
    // gate would test a size other than the one stored in c.
    const auto width = integer_value(settings, "width").value_or(1920);
    const auto height = integer_value(settings, "height").value_or(1080);
    const bool tuple_ok =
        (c.pixel_encoding == "rgb444" && (depth == 10 || depth == 12) &&
         (c.video_connection == "sdi" || c.video_connection == "hdmi")) ||
        (c.pixel_encoding == "ycbcr422" && (depth == 8 || depth == 10) && c.video_connection == "sdi");
    // verified holds a value once the first test is past, so an absent persistentId compares
    // unequal and is refused. The connection "auto" satisfies neither branch of tuple_ok, so full
    // range needs an explicit one.
    if (!verified || c.persistent_id != verified || c.mode != "1080p24" || width != 1920 || height != 1080 ||
        c.framerate != "24/1" || !tuple_ok) {
      return Error(
          fmt::format("Full DeckLink output tuple is not physically verified: persistentId={} connection={} mode={} "
                      "pixelEncoding={} bitDepth={}",
                      log::debug_opt(c.persistent_id), c.video_connection, c.mode, c.pixel_encoding, depth));
    }
  }

  // Only limited-range requests can fail here: at full range the empty default has already failed
  // against 1080p24.
  if (!string_value(settings, "mode")) return Error("Missing mode");
  c.declared_primaries = text_value(settings, "declaredPrimaries");
  c.color_primaries = text_value(settings, "colorPrimaries");
  c.color_transfer = text_value(settings, "colorTransfer");
  c.color_matrix = text_value(settings, "colorMatrix");
  // HDR static metadata that cannot be read is left out of the signal (the
  // picture still plays); a guess would signal wrong light levels.
  c.mastering_display = text_value(settings, "masteringDisplay");
  if (c.mastering_display) {
    // Groups are read by tag: an R-first text must not swap primaries, and a
    // missing or repeated group must not be guessed at.
    if (auto md = encoding::parse_mastering_display_groups(*c.mastering_display); !md) {
      log::linef("[native-worker] DeckLink output: masteringDisplay {} is malformed ({}); mastering display "
                 "metadata left out",
                 Json(*c.mastering_display).dump(), md.error().message);
      c.mastering_display.reset();
    }
  }
  c.max_cll = text_value(settings, "maxCll");
  if (c.max_cll && !light_level_text_valid(*c.max_cll)) {
    log::linef("[native-worker] DeckLink output: maxCll {} is malformed (two whole numbers separated by a comma "
               "expected); content light level metadata left out",
               Json(*c.max_cll).dump());
    c.max_cll.reset();
  }

  // Each row points at a field of c, so one loop applies the same default, bounds and message to
  // the four keys. low lets deviceNumber be 0, while sizes and the channel count start at 1.
  struct IntKey {
    const char* key;
    std::int32_t* out;
    std::int32_t dflt;
    std::int64_t low;
  };
  for (const IntKey& k : {IntKey{"deviceNumber", &c.device_number, 0, 0}, IntKey{"width", &c.width, 1920, 1},
                          IntKey{"height", &c.height, 1080, 1}, IntKey{"audioChannels", &c.audio_channels, 2, 1}}) {
    auto v = int32_value(settings, k.key, k.dflt, k.low);
    if (!v) return v.error();
    *k.out = *v;
  }
  c.include_audio = true_value(settings, "includeAudio");
  // The count is checked only with audio on: 6 channels are refused when includeAudio is true and
  // accepted when it is false.
  if (c.include_audio && c.audio_channels != 2 && c.audio_channels != 8 && c.audio_channels != 16) {
    return Error(fmt::format("audioChannels {} cannot be played out: a DeckLink card takes 2, 8 or 16 embedded "
                             "channels",
                             c.audio_channels));
  }
  // Needs the sizes stored by the loop above, defaults included: mode 720p50 sent without width
  // and height is checked as 1920x1080 and refused.
  if (auto r = check_mode_raster(c.mode, c.width, c.height); !r) return r.error();
  c.source_is_rgb = true_value(settings, "sourceIsRgb");
  c.source_rgb_full_range = true_value(settings, "sourceRgbFullRange");
  c.sync = true_value(settings, "sync");

  auto transform = colour::ocio::parse_ocio_transform(field(settings, "ocioTransform"));
  if (!transform) return transform.error();
  c.ocio_transform = std::move(*transform);
  return c;
}

}  // namespace zentor::output_consumer
