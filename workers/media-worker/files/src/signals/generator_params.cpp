// The parameters of a generator stream and their arithmetic.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "generator_internal.h"

namespace zentor::generator {

namespace {

// The largest raster a stream renders: beyond it the chart alone would take
// gigabytes.
constexpr std::int64_t kMaxDimension = 16384;

// The result is a view into the caller's text, so it lives no longer than that text. The cast to
// unsigned char is needed because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads the whole field or gives 0: " +7 " is 7, while "7x", an empty field and a number beyond 64
// bits are all 0. The plus sign is removed by hand because std::from_chars does not accept one.
std::int64_t read_i64_or_zero(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// A key that is absent or null is "not given"; a key of another type is an
// error naming it.
bool given(const Params& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && !it->is_null();
}

// An absent or null key yields the default, but a value of the wrong type is reported rather than
// replaced by it.
Result<std::string> text_or(const Params& p, const char* key, std::string dflt) {
  if (!given(p, key)) return dflt;
  auto v = params::get_string(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a string", key));
  return *v;
}

Result<std::int64_t> integer_or(const Params& p, const char* key, std::int64_t dflt) {
  if (!given(p, key)) return dflt;
  auto v = params::get_i64(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected an integer", key));
  return *v;
}

// The two bounds act differently: 16385 is refused, while 1, 0 or a negative size is raised to 2.
// The default passes through the same bounds.
Result<std::int64_t> dimension(const Params& p, const char* key, std::int64_t dflt) {
  auto v = integer_or(p, key, dflt);
  if (!v) return v;
  if (*v > kMaxDimension) return Error(fmt::format("Invalid {}: at most {} pixels", key, kMaxDimension));
  return std::max<std::int64_t>(*v, 2);
}

}  // namespace

// Gives the whole number of timecode frames per second, from 1 to 120. 30000/1001 is 29.97 and
// becomes 30; 1/3 rounds to 0 and becomes 1. Terms below 1 count as 1, so the division never meets
// a zero.
std::uint32_t timecode_rate(std::int64_t fps_num, std::int64_t fps_den) {
  const double r = std::round(static_cast<double>(std::max<std::int64_t>(fps_num, 1)) /
                              static_cast<double>(std::max<std::int64_t>(fps_den, 1)));
  if (r < 1.0) return 1;
  if (r > 120.0) return 120;
  return static_cast<std::uint32_t>(r);
}

// Turns "hh:mm:ss:ff" into a frame count: "01:00:00:10" at 25 is 3600 * 25 + 10 = 90010. Text
// without exactly four fields gives 0, a field that does not parse counts as 0, and fields are not
// held to clock ranges, so 90 seconds is accepted.
std::int32_t parse_start_timecode(std::string_view text, std::uint32_t tc_fps) {
  std::array<std::string_view, 4> parts;
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    // Checked before the store, so a fifth field ends the parse instead of writing past the array.
    if (n == parts.size()) return 0;
    parts[n++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (n != 4) return 0;
  // Each field may be as large as 64 bits allow, so the products are formed in 128 bits and
  // clamped only at the end.
  __int128 hh = read_i64_or_zero(parts[0]), mm = read_i64_or_zero(parts[1]);
  __int128 ss = read_i64_or_zero(parts[2]), ff = read_i64_or_zero(parts[3]);
  const __int128 total = ff + static_cast<__int128>(tc_fps) * (hh * 3600 + mm * 60 + ss);
  return static_cast<std::int32_t>(std::clamp<__int128>(total, INT32_MIN, INT32_MAX));
}

// Mute wins over a level. Decibels become an amplitude factor: -20 dB is 0.1, 0 dB is 1, and
// positive levels exceed 1.
double audio_gain(bool mute, std::optional<double> level_db) {
  if (mute) return 0.0;
  if (level_db) return std::pow(10.0, *level_db / 20.0);
  return 1.0;
}

// Encodes a white level with the signal's own transfer, so the overlay text follows the picture's
// dynamic range. The clamp comes before the narrowing, which would otherwise wrap.
std::uint8_t overlay_grey(const reference_signal::ResolvedSignal& signal) {
  double l;
  if (signal.is_pq()) {
    l = reference_signal::oetf(reference_signal::kTransferPq, true, signal.target_white);
  } else if (signal.is_hlg()) {
    l = reference_signal::oetf(reference_signal::kTransferHlg, true, 1000.0);
  } else {
    l = reference_signal::oetf(signal.descriptor.transfer, false, 1.0);
  }
  return static_cast<std::uint8_t>(std::clamp<long>(std::lround(255.0 * l), 0, 255));
}

// A match selects videotestsrc in create_generator_source; nullopt selects the rendered chart. The
// comparison is exact, including case.
std::optional<std::string> legacy_pattern(std::string_view pattern) {
  static constexpr std::array<std::string_view, 7> kPatterns = {"ball",         "smpte",    "smpte75", "smpte100",
                                                                "smpte-rp-219", "pinwheel", "snow"};
  if (std::find(kPatterns.begin(), kPatterns.end(), pattern) == kPatterns.end()) return std::nullopt;
  return std::string(pattern);
}

Result<std::string> read_stream_id(const Params& p) {
  auto id = params::get_string(p, "streamId");
  if (!id) return Error("Missing streamId");
  return *id;
}

// Each key falls back to the value its field already holds in a fresh StreamParams, and the first
// bad key ends the read with its error.
Result<StreamParams> read_stream_params(const Params& p) {
  StreamParams s;
  auto id = read_stream_id(p);
  if (!id) return id.error();
  s.stream_id = std::move(*id);

  struct Text {
    const char* key;
    std::string* out;
  };
  std::string chart = "custom", tc_mode = "continuous";
  for (Text t : {Text{"pattern", &s.pattern}, Text{"chart", &chart}, Text{"tcMode", &tc_mode},
                 Text{"startTc", &s.start_tc}, Text{"audioWave", &s.audio_wave}}) {
    auto v = text_or(p, t.key, *t.out);
    if (!v) return v.error();
    *t.out = std::move(*v);
  }
  s.bt2111 = chart == "bt2111";
  s.global_tc = tc_mode == "global";

  struct Int {
    const char* key;
    std::int64_t* out;
    bool raster;
  };
  for (Int i : {Int{"width", &s.width, true}, Int{"height", &s.height, true}, Int{"fpsNum", &s.fps_num, false},
                Int{"fpsDen", &s.fps_den, false}}) {
    auto v = i.raster ? dimension(p, i.key, *i.out) : integer_or(p, i.key, *i.out);
    if (!v) return v.error();
    *i.out = *v;
  }
  // The two flags lean opposite ways when no boolean is found: the timecode is burnt in unless the
  // value is false, and the tone sounds unless mute is true.
  s.burn_in = params::get_bool(p, "burnInTimecode") != std::optional<bool>(false);
  s.audio_mute = params::get_bool(p, "audioMute") == std::optional<bool>(true);
  s.audio_level_db = params::get_number(p, "audioLevelDb");

  // "signal" takes precedence; a null one counts as not given and falls through to
  // "resolvedSignal". The raw JSON is kept beside the parsed form because realized_signal reports
  // it back.
  if (given(p, "signal")) {
    s.signal = p.at("signal");
  } else if (given(p, "resolvedSignal")) {
    s.signal = p.at("resolvedSignal");
  } else {
    return Error("Missing signal (the resolved colour descriptor is required)");
  }
  auto resolved = reference_signal::parse_resolved_signal(s.signal);
  if (!resolved) return resolved.error();
  s.resolved = *resolved;
  return s;
}

}  // namespace zentor::generator
