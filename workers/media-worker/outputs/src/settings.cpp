/*
 * Resolves encoder settings from a profile and JSON options, and reads HDR10 metadata text into
 * numbers. The settings start from the profile's defaults and recognised options then replace them
 * one by one; an option with the wrong JSON type or an unknown name is passed over without an
 * error. The HDR10 parsers are strict instead and return an error for malformed text. Conversion
 * between names and enums, in both directions, goes by position in the tables at the top.
 */
#include "zentor/encoding/settings.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "zentor/encoding/text_util.h"
#include "zentor/encoding/pipeline.h"

namespace zentor::encoding {

namespace {

// The position of a name is the numeric value of its enumerator, here and in the tables below.
// Reordering either side without the other makes names silently mean something else.
constexpr std::array<std::string_view, 5> kProfiles = {"low-latency-live", "broadcast-quality", "file-playout",
                                                       "file-playout-image", "screen-capture"};
constexpr std::array<std::string_view, 2> kHdrModes = {"hdr10", "hlg"};
constexpr std::array<std::string_view, 9> kPresets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                      "medium",    "slow",      "slower",   "veryslow"};
constexpr std::array<std::string_view, 6> kTunes = {"none", "zerolatency", "film", "animation", "grain", "stillimage"};
constexpr std::array<std::string_view, 3> kRateControls = {"cbr", "vbr", "cqp"};
constexpr std::array<std::string_view, 6> kBackends = {"videotoolbox",    "nvenc",   "quicksync", "amf",
                                                       "mediafoundation", "software"};

// The match is exact and case-sensitive. "medium" is found at index 5 of kPresets and so becomes
// the VideoPreset with the value 5.
template <typename E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

struct ProfileDefaults {
  std::uint32_t keyframe_interval;
  VideoPreset preset;
  VideoTune tune;
  bool b_frames;
};

ProfileDefaults defaults_for(EncodingProfile p) {
  switch (p) {
    case EncodingProfile::LowLatencyLive: return {30, VideoPreset::Superfast, VideoTune::Zerolatency, false};
    case EncodingProfile::BroadcastQuality: return {60, VideoPreset::Medium, VideoTune::Film, true};
    case EncodingProfile::FilePlayout: return {48, VideoPreset::Fast, VideoTune::Zerolatency, false};
    case EncodingProfile::FilePlayoutImage: return {30, VideoPreset::Fast, VideoTune::Stillimage, false};
    case EncodingProfile::ScreenCapture: return {60, VideoPreset::Veryfast, VideoTune::Zerolatency, false};
  }
  // Reached only for a value outside the enumerators, which gets the same defaults as
  // LowLatencyLive.
  return {30, VideoPreset::Superfast, VideoTune::Zerolatency, false};
}

using text::trim;

// Blanks around the number are allowed, but the rest must be digits to the end: " 42 " gives 42,
// while "4x", "+4" and "-1" give nullopt. A number too large for T is refused as well, such as
// 65536 for 16 bits.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The JSON form adds the quotes and escapes control characters, which keeps a strange value
// readable within an error message.
std::string quoted(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

// The value indexes the table unchecked, here and in the overloads below, so it must be a declared
// enumerator.
std::string_view to_string(EncodingProfile p) { return kProfiles[static_cast<std::size_t>(p)]; }
std::string_view to_string(HdrMode m) { return kHdrModes[static_cast<std::size_t>(m)]; }
std::string_view to_string(VideoPreset p) { return kPresets[static_cast<std::size_t>(p)]; }
std::string_view to_string(VideoTune t) { return kTunes[static_cast<std::size_t>(t)]; }
std::string_view to_string(RateControl r) { return kRateControls[static_cast<std::size_t>(r)]; }
std::string_view to_string(EncoderBackend b) { return kBackends[static_cast<std::size_t>(b)]; }

std::optional<HdrMode> parse_hdr_mode(std::string_view s) { return lookup<HdrMode>(kHdrModes, s); }
std::optional<VideoPreset> parse_video_preset(std::string_view s) { return lookup<VideoPreset>(kPresets, s); }
std::optional<VideoTune> parse_video_tune(std::string_view s) { return lookup<VideoTune>(kTunes, s); }
std::optional<RateControl> parse_rate_control(std::string_view s) { return lookup<RateControl>(kRateControls, s); }
std::optional<EncoderBackend> parse_encoder_backend(std::string_view s) {
  return lookup<EncoderBackend>(kBackends, s);
}

// An unknown profile is an error, unlike an unknown preset or tune, because the defaults depend on
// it.
Result<EncodingProfile> parse_encoding_profile(std::string_view name) {
  if (auto p = lookup<EncodingProfile>(kProfiles, name)) return *p;
  return Error(fmt::format("Unknown encoding profile: {}", name));
}

// Looks for key first and then for alias, which may be null. A value of the wrong type counts as
// absent, so a mistyped key does not hide a usable alias. The pointer refers into options and is
// valid only as long as that object is left unchanged.
const Json* option_value(const Json* options, const char* key, const char* alias, Json::value_t type) {
  if (!options || !options->is_object()) return nullptr;
  auto matches = [&](const Json& v) {
    // Number types need the predicates: a non-negative integer in parsed JSON is stored as
    // unsigned, so comparing type() with number_integer would miss 60, whereas is_number_integer
    // accepts both forms.
    if (type == Json::value_t::number_unsigned) return v.is_number_unsigned();
    if (type == Json::value_t::number_integer) return v.is_number_integer();
    return v.type() == type;
  };
  for (const char* k : {key, alias}) {
    if (!k) continue;
    auto it = options->find(k);
    if (it != options->end() && matches(*it)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> option_string(const Json* options, const char* key, const char* alias) {
  if (const Json* v = option_value(options, key, alias, Json::value_t::string)) return v->get<std::string>();
  return std::nullopt;
}
std::optional<bool> option_bool(const Json* options, const char* key, const char* alias) {
  if (const Json* v = option_value(options, key, alias, Json::value_t::boolean)) return v->get<bool>();
  return std::nullopt;
}
// Accepts non-negative integers only; -1 and 30.0 both read as absent.
std::optional<std::uint64_t> option_u64(const Json* options, const char* key, const char* alias) {
  if (const Json* v = option_value(options, key, alias, Json::value_t::number_unsigned)) {
    return v->get<std::uint64_t>();
  }
  return std::nullopt;
}
std::optional<std::int64_t> option_i64(const Json* options, const char* key, const char* alias) {
  if (const Json* v = option_value(options, key, alias, Json::value_t::number_integer)) {
    // An unsigned value above the signed maximum would turn negative in the conversion, so
    // 9223372036854775808 reads as absent.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return v->get<std::int64_t>();
  }
  return std::nullopt;
}

// The bitrate is taken as given and no option changes it. HDR and the ISO colour override exclude
// each other: an HDR block that is set returns before the colour options are read.
EncoderSettings resolve_encoder_settings(EncodingProfile profile, std::uint64_t bitrate, const Json* options) {
  const ProfileDefaults d = defaults_for(profile);
  EncoderSettings s;
  s.bitrate = bitrate;
  s.keyframe_interval = d.keyframe_interval;
  s.preset = d.preset;
  s.tune = d.tune;
  s.b_frames = d.b_frames;
  s.prefer_hardware = true;
  s.rate_control = RateControl::Cbr;
  if (!options || !options->is_object()) return s;

  if (auto k = option_u64(options, "keyframe_interval")) s.keyframe_interval = static_cast<std::uint32_t>(*k);
  if (auto b = option_bool(options, "b_frames")) s.b_frames = *b;
  if (auto h = option_bool(options, "prefer_hardware")) s.prefer_hardware = *h;
  if (auto p = option_string(options, "preset")) {
    if (auto v = parse_video_preset(*p)) s.preset = *v;
  }
  if (auto t = option_string(options, "tune")) {
    if (auto v = parse_video_tune(*t)) s.tune = *v;
  }
  if (auto r = option_string(options, "rate_control", "rateControl")) {
    if (auto v = parse_rate_control(*r)) s.rate_control = *v;
  }

  auto hdr_mode = option_string(options, "hdr_mode", "hdrMode");
  // An empty mode and "none" both mean no HDR, and control goes on to the colour override below.
  if (hdr_mode && !hdr_mode->empty() && *hdr_mode != "none") {
    auto mode = parse_hdr_mode(*hdr_mode);
    if (!mode) return s;  // an unknown HDR mode drops both colour blocks
    HdrSettings hdr;
    hdr.mode = *mode;
    // A text field with a character outside the permitted set is left unset, but the HDR block
    // itself is still produced.
    hdr.mastering_display = sanitize_option_value(option_string(options, "mastering_display", "masteringDisplay"));
    hdr.max_cll = sanitize_option_value(option_string(options, "max_cll", "maxCll"));
    hdr.color_primaries = sanitize_option_value(option_string(options, "color_primaries", "colorPrimaries"));
    hdr.color_matrix = sanitize_option_value(option_string(options, "color_matrix", "colorMatrix"));
    hdr.color_range = sanitize_option_value(option_string(options, "color_range", "colorRange"));
    // Runs after prefer_hardware has been read, so HDR10 turns the preference off even when the
    // options ask for hardware. HLG leaves it as it was.
    if (hdr.mode == HdrMode::Hdr10) s.prefer_hardware = false;
    s.hdr = std::move(hdr);
    return s;
  }

  ColourOverride c;
  if (auto v = option_u64(options, "colour_primaries_iso")) c.primaries = static_cast<std::uint8_t>(*v & 0xff);
  if (auto v = option_u64(options, "colour_transfer_iso")) c.transfer = static_cast<std::uint8_t>(*v & 0xff);
  if (auto v = option_u64(options, "colour_matrix_iso")) c.matrix = static_cast<std::uint8_t>(*v & 0xff);
  c.colour_range = sanitize_option_value(option_string(options, "colour_range"));
  // A colour range on its own does not create an override; it is carried only together with at
  // least one of the three codes.
  if (c.primaries || c.transfer || c.matrix) s.colour = std::move(c);
  return s;
}

// Any other text, including an empty one or "RTC" in capitals, selects Internal.
TcStamperSource TcStamperSourceParser::parse(std::string_view text) {
  if (text == "rtc") return TcStamperSource::Rtc;
  if (text == "app") return TcStamperSource::App;
  return TcStamperSource::Internal;
}

namespace {

enum class GroupState { Missing, Found, Repeated, Malformed };
// The two numbers have meaning only in the Found state.
struct Group {
  GroupState state = GroupState::Missing;
  std::uint32_t a = 0, b = 0;
};

// Finds "<tag>(a,b)" where the group starts the text or follows ")" (blanks
// between groups allowed) and reads both numbers; a second such group of the
// same tag makes the text ambiguous.
Group find_group(std::string_view text, std::string_view tag) {
  std::string pattern = std::string(tag) + "(";
  Group found;
  for (std::size_t from = 0;;) {
    auto pos = text.find(pattern, from);
    if (pos == std::string_view::npos) return found;
    // Moved on before any of the checks, so that `continue` resumes behind this match instead of
    // finding it again.
    from = pos + 1;
    std::string_view before = trim(text.substr(0, pos));
    // Trimming also drops leading blanks, so a group preceded only by blanks
    // starts the text.
    bool starts = before.empty() || before.back() == ')';
    if (!starts) continue;
    // Tested before the numbers are read, so a second group is reported as repeated even when its
    // contents are malformed.
    if (found.state != GroupState::Missing) return {GroupState::Repeated};
    auto open = pos + pattern.size();
    auto close = text.find(')', open);
    if (close == std::string_view::npos) return {GroupState::Malformed};
    std::string_view inner = text.substr(open, close - open);
    auto comma = inner.find(',');
    if (comma == std::string_view::npos) return {GroupState::Malformed};
    // The split is at the first comma, so "1,2,3" leaves "2,3" as the second part, which
    // parse_unsigned refuses.
    auto a = parse_unsigned<std::uint32_t>(inner.substr(0, comma));
    auto b = parse_unsigned<std::uint32_t>(inner.substr(comma + 1));
    if (!a || !b) return {GroupState::Malformed};
    found = {GroupState::Found, *a, *b};
  }
}

}  // namespace

// The groups may come in any order in the text, since each tag is searched for from the start. The
// error names the first group that fails in the order of kSlots.
Result<MasteringDisplay> parse_mastering_display_groups(std::string_view text) {
  struct Slot {
    const char* tag;
    const char* shape;
    bool chromaticity;  // 16-bit numbers
  };
  // The order here fixes the indices used to fill the result at the end, so a slot cannot be moved
  // without changing those lines too.
  constexpr Slot kSlots[] = {
      {"G", "G(x,y)", true}, {"B", "B(x,y)", true}, {"R", "R(x,y)", true}, {"WP", "WP(x,y)", true},
      {"L", "L(max,min)", false}};
  Group groups[5];
  for (int i = 0; i < 5; ++i) {
    const Slot& slot = kSlots[i];
    Group g = find_group(text, slot.tag);
    auto fail = [&](std::string_view what) { return Error(fmt::format("group {} {}", slot.shape, what)); };
    switch (g.state) {
      case GroupState::Missing: return fail("is missing");
      case GroupState::Repeated: return fail("appears more than once");
      case GroupState::Malformed: return fail("is not two unsigned numbers");
      case GroupState::Found: break;
    }
    // Guards the narrowing to 16 bits below: 65535 passes and 65536 is refused. The luminance pair
    // keeps its full 32 bits.
    if (slot.chromaticity && (g.a > 0xffff || g.b > 0xffff)) return fail("is out of range");
    groups[i] = g;
  }
  auto u16 = [](std::uint32_t v) { return static_cast<std::uint16_t>(v); };
  MasteringDisplay out;
  out.green_x = u16(groups[0].a), out.green_y = u16(groups[0].b);
  out.blue_x = u16(groups[1].a), out.blue_y = u16(groups[1].b);
  out.red_x = u16(groups[2].a), out.red_y = u16(groups[2].b);
  out.white_x = u16(groups[3].a), out.white_y = u16(groups[3].b);
  // The L group gives the maximum first and the minimum second.
  out.max_luminance = groups[4].a, out.min_luminance = groups[4].b;
  return out;
}

// Each text falls back to its own default when it is absent or blank, so one can be given without
// the other. Text that is present but malformed is an error and does not fall back.
Result<MasteringDisplay> parse_mastering_display(const std::optional<std::string>& mastering_display,
                                                 const std::optional<std::string>& light_level) {
  std::string_view md = mastering_display ? trim(*mastering_display) : std::string_view{};
  std::string_view ll = light_level ? trim(*light_level) : std::string_view{};
  if (md.empty()) md = kDefaultMasteringDisplay;
  if (ll.empty()) ll = kDefaultLightLevel;

  auto groups = parse_mastering_display_groups(md);
  // The reason found by the group parser is replaced with the complete text, which may be the
  // default if the caller gave none.
  if (!groups) return Error(fmt::format("invalid HDR10 mastering display {}", quoted(md)));
  MasteringDisplay out = *groups;

  auto ll_error = [&] { return Error(fmt::format("invalid HDR10 MaxCLL,MaxFALL {}", quoted(ll))); };
  auto comma = ll.find(',');
  if (comma == std::string_view::npos) return ll_error();
  // Both numbers must fit 16 bits: "1000,400" gives 1000 and 400, while "70000,400" and
  // "1000,400,1" are errors.
  auto cll = parse_unsigned<std::uint16_t>(ll.substr(0, comma));
  auto fall = parse_unsigned<std::uint16_t>(ll.substr(comma + 1));
  if (!cll || !fall) return ll_error();
  out.max_cll = *cll;
  out.max_fall = *fall;
  return out;
}

}  // namespace zentor::encoding
