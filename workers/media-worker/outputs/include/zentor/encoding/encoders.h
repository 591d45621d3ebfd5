// Encoder and decoder construction: the video encoder chain of an output
// (raw conversion, raw caps, the chosen encoder with its backend's
// properties, the stream parser), the AAC and Opus chains and the video
// decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/encoding/capabilities.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/encoding/settings.h"

namespace zentor::encoding {

using pipeline::ElementSpec;

enum class VideoCodec { H264, H265 };
std::optional<VideoCodec> parse_video_codec(std::string_view codec);  // "h264"; "h265"/"hevc"

struct VideoEncoderConfig {
  VideoCodec codec = VideoCodec::H264;
  std::optional<EncoderInfo> encoder;
  std::optional<std::string> raw_format;
  EncoderSettings settings;
};

struct EncoderOverride {
  enum class Kind { None, Selected, Unsupported } kind = Kind::None;
  // Selected
  EncoderInfo encoder;
  std::optional<std::string> raw_format;
  bool hdr10_sei_injection = false;
  // Unsupported
  std::string codec;
  std::uint32_t bit_depth = 0;
  std::string chroma;
  bool hdr10 = false;
};

struct VideoEncoderSpecs {
  std::vector<ElementSpec> specs;
  bool hdr10_sei_injection = false;
};

struct VideoEncoderElements {
  std::vector<ElementPtr> elements;
  bool hdr10_sei_injection = false;
};

Result<VideoEncoderElements> create_video_encoder(std::string_view profile, std::string_view codec,
                                                  std::uint64_t bitrate, const Json* options);
Result<VideoEncoderElements> build_video_encoder(std::string_view profile, std::string_view codec,
                                                 std::uint64_t bitrate, const Json* options);

// The recipe list from the detected encoders of this machine.
Result<VideoEncoderSpecs> video_encoder_specs(std::string_view codec, VideoEncoderConfig config, const Json* options);
// The same against a given encoder list (the codec's list, registry order).
Result<VideoEncoderSpecs> video_encoder_specs_from(const std::vector<EncoderInfo>& encoders, std::string_view codec,
                                                   VideoEncoderConfig config, const Json* options);

Result<void> select_h264_encoder(VideoEncoderConfig& config);
Result<void> select_h265_encoder(VideoEncoderConfig& config);
Result<void> select_encoder_from(const std::vector<EncoderInfo>& encoders, VideoCodec want, VideoEncoderConfig& config);

std::vector<ElementSpec> h264_encoder_elements(const VideoEncoderConfig& config);
std::vector<ElementSpec> h265_encoder_elements(const VideoEncoderConfig& config);

EncoderOverride resolve_encoder_override(std::string_view codec, const Json* options);
EncoderOverride resolve_encoder_override_from(const std::vector<EncoderInfo>& encoders, std::string_view codec,
                                              const Json* options);

std::vector<ElementSpec> build_x26x_encoder(const EncoderInfo& encoder, const EncoderSettings& settings,
                                            const std::optional<std::string>& raw_format, std::string_view parser);
std::string x264_option_string(const EncoderSettings& settings);
std::string x265_option_string(const EncoderSettings& settings);

void apply_encoder_output_options(std::vector<ElementSpec>& specs, std::string_view codec, const Json* options);

// ---- Audio ----

struct AudioEncoderConfig {
  std::uint64_t bitrate = 128000;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
};
std::vector<ElementSpec> aac_encoder_specs(const AudioEncoderConfig& config);
std::vector<ElementSpec> opus_encoder_specs(const AudioEncoderConfig& config);
Result<std::vector<ElementSpec>> audio_encoder_specs(std::string_view codec, std::uint64_t bitrate);
Result<std::vector<ElementPtr>> create_audio_encoder(std::string_view codec, std::uint64_t bitrate);
// The samples an AAC encoder puts before the signal (its priming) without
// taking them off its output timestamps, so its audio comes out that much
// late against the picture; 0 for an encoder not measured here.
std::uint32_t audio_encoder_priming_samples(std::string_view factory);

// ---- Decoders ----

struct VideoDecoder {
  std::string element_name;
  ElementPtr element;
  bool is_hardware = false;
};
Result<VideoDecoder> create_video_decoder(std::string_view codec, bool allow_hardware);

}  // namespace zentor::encoding
