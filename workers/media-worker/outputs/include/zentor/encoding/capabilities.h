// What this machine can encode and decode: the installed encoders and
// decoders (detected once per process from the element registry, never by
// building pipelines), the codec × bit depth × chroma table, the raw-format
// rules shared with the encoder builder, and the answers of the capability
// commands.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/encoding/settings.h"

namespace zentor::encoding {

struct EncoderInfo {
  std::string element_name;
  std::string display_name;
  bool recommended = false;
  EncoderBackend backend = EncoderBackend::Software;
  bool operator==(const EncoderInfo&) const = default;
};

struct EncoderInventory {
  std::vector<EncoderInfo> aac_encoders;
  std::vector<EncoderInfo> h264_encoders;
  std::vector<EncoderInfo> h265_encoders;
  std::vector<EncoderInfo> opus_encoders;
};

struct DecoderInfo {
  std::string element_name;
  std::string display_name;
  bool is_hardware = false;
  EncoderBackend backend = EncoderBackend::Software;
};

struct DecoderInventory {
  bool gldownload_available = false;
  std::vector<DecoderInfo> h264_decoders;
  std::vector<DecoderInfo> h265_decoders;
  std::vector<DecoderInfo> prores_decoders;
  bool vtdec_available = false;
};

struct FormatSupportEntry {
  std::string codec;
  std::uint8_t bit_depth = 8;
  std::string chroma;
  bool available = false;
  std::optional<std::string> chosen_encoder;
  std::optional<EncoderBackend> backend;
  std::optional<std::string> raw_format;
  bool verified = false;
};

Json to_json(const EncoderInfo& e);
Json to_json(const EncoderInventory& inv);
Json to_json(const DecoderInfo& d);
Json to_json(const DecoderInventory& inv);
Json to_json(const FormatSupportEntry& f);

// ---- Raw-format rules ----

// Raw formats for a depth and chroma, in order of preference (empty when
// the pair has none).
const std::vector<std::string>& preferred_raw_formats(std::uint32_t bit_depth, std::string_view chroma);
// The "format" values of the "video/x-raw" sink pad templates of a factory.
std::vector<std::string> accepted_raw_formats(std::string_view element);
// Pairs an encoder refuses whatever its templates claim.
bool refused_combination(std::string_view element, std::uint32_t bit_depth, std::string_view chroma);
// First preferred raw format the encoder accepts; nothing when refused or none.
std::optional<std::string> raw_format_for(std::string_view element, std::uint32_t bit_depth, std::string_view chroma);
// The 16 names accepted as a "pixel_format" override.
bool is_accepted_pixel_format(std::string_view name);
// Maps a pixel-format name to the format an encoder takes.
std::string raw_format_for_encoder(std::string_view element, std::string_view name, std::uint32_t bit_depth);

}  // namespace zentor::encoding

namespace zentor::encoding::capabilities {

EncoderInventory detect_encoders();
DecoderInventory detect_decoders();
// Drops both caches so the next call detects again (tests that change the
// registry).
void reset_detection_caches();

// The encoders of a codec text: "h264"; "h265" or "hevc"; anything else none.
std::vector<EncoderInfo> encoders_for_codec(std::string_view codec);

struct FormatChoice {
  EncoderInfo encoder;
  std::string raw_format;
};
std::optional<FormatChoice> encoder_for_format(std::string_view codec, std::uint32_t bit_depth,
                                               std::string_view chroma);
std::vector<FormatSupportEntry> format_support_matrix();

struct CodedRange {
  enum class Range { Unknown = 0, Full = 1, Limited = 2 } range = Range::Unknown;
  enum class Source { CodecData = 0, CapsColorimetry = 1, None = 2 } source = Source::None;
  bool operator==(const CodedRange&) const = default;
};
CodedRange codec_data_colour(const GstCaps* caps);

}  // namespace zentor::encoding::capabilities

namespace zentor::encoding {

Json encoder_capabilities_json();
Json decoder_capabilities_json();
Json all_capabilities_json();
Json format_support_matrix_json();
// The format fields of one probed encoder in the deep capability answer:
// "supported_formats", "bit_depths", "subsampling", "profiles" and
// "max_resolution" (the caller adds the probe record's own fields).
Json encoder_format_fields(std::string_view element, std::string_view codec, bool verified);
// {"elements": [...], "pipeline": "..."} for a video or an audio chain.
Result<Json> describe_video_encoder_pipeline(std::string_view profile, std::string_view codec, std::uint64_t bitrate,
                                             const Json* overrides);
Result<Json> describe_audio_encoder_pipeline(std::string_view codec, std::uint64_t bitrate);

// Command handlers of the capability commands.
// "encoder-capabilities-deep": test-runs the installed candidates.
HandlerResult handle_encoder_capabilities_deep(const Params& p);
HandlerResult handle_detect_encoder_capabilities(const Params& p);
HandlerResult handle_detect_decoder_capabilities(const Params& p);
HandlerResult handle_detect_all_capabilities(const Params& p);
HandlerResult handle_get_format_support_matrix(const Params& p);
HandlerResult handle_build_encoder_pipeline(const Params& p);
HandlerResult handle_build_audio_pipeline(const Params& p);

}  // namespace zentor::encoding
