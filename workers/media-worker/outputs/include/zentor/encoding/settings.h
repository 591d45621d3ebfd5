// The encoder vocabulary: encoding profiles, the text enums, the resolved
// EncoderSettings an encoder build reads, the timecode-stamper source of SRT
// outputs and the HDR10 mastering-display / light-level parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/command.h"
#include "zentor/core/result.h"

namespace zentor::encoding {

enum class EncodingProfile { LowLatencyLive, BroadcastQuality, FilePlayout, FilePlayoutImage, ScreenCapture };
enum class HdrMode { Hdr10, Hlg };
enum class VideoPreset { Ultrafast, Superfast, Veryfast, Faster, Fast, Medium, Slow, Slower, Veryslow };
enum class VideoTune { None, Zerolatency, Film, Animation, Grain, Stillimage };
enum class RateControl { Cbr, Vbr, Cqp };
enum class EncoderBackend { VideoToolbox, Nvenc, QuickSync, Amf, MediaFoundation, Software };

std::string_view to_string(EncodingProfile p);
std::string_view to_string(HdrMode m);
std::string_view to_string(VideoPreset p);
std::string_view to_string(VideoTune t);
std::string_view to_string(RateControl r);
std::string_view to_string(EncoderBackend b);

std::optional<HdrMode> parse_hdr_mode(std::string_view s);
std::optional<VideoPreset> parse_video_preset(std::string_view s);
std::optional<VideoTune> parse_video_tune(std::string_view s);
std::optional<RateControl> parse_rate_control(std::string_view s);
std::optional<EncoderBackend> parse_encoder_backend(std::string_view s);

Result<EncodingProfile> parse_encoding_profile(std::string_view name);

struct HdrSettings {
  std::optional<std::string> mastering_display;
  std::optional<std::string> max_cll;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_matrix;
  std::optional<std::string> color_range;
  HdrMode mode = HdrMode::Hdr10;
  bool operator==(const HdrSettings&) const = default;
};

struct ColourOverride {
  std::optional<std::string> colour_range;
  std::optional<std::uint8_t> primaries;
  std::optional<std::uint8_t> transfer;
  std::optional<std::uint8_t> matrix;
  bool operator==(const ColourOverride&) const = default;
};

struct EncoderSettings {
  std::optional<HdrSettings> hdr;
  std::optional<ColourOverride> colour;
  std::uint64_t bitrate = 0;
  std::uint32_t keyframe_interval = 0;
  bool b_frames = false;
  bool prefer_hardware = true;
  RateControl rate_control = RateControl::Cbr;
  VideoTune tune = VideoTune::None;
  VideoPreset preset = VideoPreset::Medium;
  bool operator==(const EncoderSettings&) const = default;
};

// Resolves the profile's defaults and the options (the JSON object of an
// encoded output, or nothing). Never fails: bad options fall back.
EncoderSettings resolve_encoder_settings(EncodingProfile profile, std::uint64_t bitrate, const Json* options);

// Reads an option by its snake_case key, else by its alias, keeping only
// values of the wanted JSON type.
const Json* option_value(const Json* options, const char* key, const char* alias, Json::value_t type);
std::optional<std::string> option_string(const Json* options, const char* key, const char* alias = nullptr);
std::optional<bool> option_bool(const Json* options, const char* key, const char* alias = nullptr);
std::optional<std::uint64_t> option_u64(const Json* options, const char* key, const char* alias = nullptr);
std::optional<std::int64_t> option_i64(const Json* options, const char* key, const char* alias = nullptr);

enum class TcStamperSource { Internal, Rtc, App };
struct TcStamperSourceParser {
  static TcStamperSource parse(std::string_view text);
};
inline TcStamperSource parse_tc_stamper_source(std::string_view text) { return TcStamperSourceParser::parse(text); }

// HDR10 static metadata: primaries and white point in 0.00002 units,
// luminance in 0.0001 cd/m², light levels in cd/m².
struct MasteringDisplay {
  std::uint16_t green_x = 0, green_y = 0;
  std::uint16_t blue_x = 0, blue_y = 0;
  std::uint16_t red_x = 0, red_y = 0;
  std::uint16_t white_x = 0, white_y = 0;
  std::uint32_t max_luminance = 0;
  std::uint32_t min_luminance = 0;
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  bool operator==(const MasteringDisplay&) const = default;
};

inline constexpr std::string_view kDefaultMasteringDisplay =
    "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
inline constexpr std::string_view kDefaultLightLevel = "1000,400";

// Reads the five groups G(x,y) B(x,y) R(x,y) WP(x,y) L(max,min) by their
// tags, in any order; a missing, repeated or malformed group is refused with
// a text naming it ("group R(x,y) is missing"). Light levels stay zero.
Result<MasteringDisplay> parse_mastering_display_groups(std::string_view text);

// The mastering display (default when blank) and "maxCLL,maxFALL" (default
// when blank) of an HDR10 output.
Result<MasteringDisplay> parse_mastering_display(const std::optional<std::string>& mastering_display,
                                                 const std::optional<std::string>& light_level);

}  // namespace zentor::encoding
