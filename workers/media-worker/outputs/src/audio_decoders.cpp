/*
 * Builds the GStreamer element chains for audio encoding and picks a video decoder element for a
 * codec name. On the audio side a codec name and bitrate become a list of ElementSpec values, and
 * create_audio_encoder turns that list, in order, into elements. On the video side a hardware
 * element is tried first when allowed, then a fixed table of software elements. Problems come back
 * as Error results with the element or codec name in the text.
 */
#include <fmt/format.h>

#include "zentor/core/log.h"
#include "zentor/encoding/encoders.h"

namespace zentor::encoding {

namespace {
// Bounds the value before narrowing: 3000000000 becomes 2147483647 here, while a plain cast would
// turn it negative.
std::int32_t clamp_bitrate(std::uint64_t b) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(b, static_cast<std::uint64_t>(INT32_MAX)));
}
}  // namespace

std::vector<ElementSpec> aac_encoder_specs(const AudioEncoderConfig& config) {
  auto detected = capabilities::detect_encoders().aac_encoders;
  // Detection lists AAC encoders in a fixed order, so the front one is the first that is
  // installed. With none found the avenc_aac name is still used, and the failure shows up when the
  // element is created.
  std::string encoder = detected.empty() ? std::string("avenc_aac") : detected.front().element_name;
  std::vector<ElementSpec> out;
  out.push_back(pipeline::audioconvert_spec());
  out.push_back(pipeline::audioresample_spec());
  out.push_back(ElementSpec::new_from_string(std::move(encoder)).with_int("bitrate", clamp_bitrate(config.bitrate)));
  out.push_back(ElementSpec::new_("aacparse"));
  return out;
}

std::vector<ElementSpec> opus_encoder_specs(const AudioEncoderConfig& config) {
  std::vector<ElementSpec> out;
  out.push_back(pipeline::audioconvert_spec());
  out.push_back(pipeline::audioresample_spec());
  out.push_back(ElementSpec::new_("opusenc").with_int("bitrate", clamp_bitrate(config.bitrate)));
  return out;
}

Result<std::vector<ElementSpec>> audio_encoder_specs(std::string_view codec, std::uint64_t bitrate) {
  AudioEncoderConfig config;
  config.bitrate = bitrate;
  if (codec == "aac") return aac_encoder_specs(config);
  if (codec == "opus") return opus_encoder_specs(config);
  return Error(fmt::format("Unsupported audio codec: {}", codec));
}

Result<std::vector<ElementPtr>> create_audio_encoder(std::string_view codec, std::uint64_t bitrate) {
  auto specs = audio_encoder_specs(codec, bitrate);
  if (!specs) return specs.error();
  std::vector<ElementPtr> out;
  for (const auto& spec : *specs) {
    auto el = pipeline::create_element(spec);
    // The first element that cannot be built ends the loop, so a caller gets the full chain or an
    // error.
    if (!el) return Error(fmt::format("Failed to build audio element '{}': {}", spec.factory, el.error().full_text()));
    out.push_back(std::move(el.value()));
  }
  log::linef("[encoding] Created audio encoder: codec={} bitrate={}", codec, bitrate);
  return out;
}

// Keyed by element factory name, not codec name; at 48 kHz, 1024 samples are about 21.3 ms. A name
// not listed gives 0.
std::uint32_t audio_encoder_priming_samples(std::string_view factory) {
  // Measured by encoding a beep at a known instant and decoding it back with
  // ffmpeg.
  if (factory == "avenc_aac") return 1024;
  if (factory == "voaacenc") return 1600;
  return 0;
}

Result<VideoDecoder> create_video_decoder(std::string_view codec, bool allow_hardware) {
  const bool hw_codec = codec == "h264" || codec == "hevc" || codec == "h265" || codec == "prores";
  // Detection comes last in the condition, so it is not run for other codecs or when hardware is
  // not allowed.
  if (hw_codec && allow_hardware && capabilities::detect_decoders().vtdec_available) {
    if (auto el = pipeline::create_element(ElementSpec::new_("vtdec"))) {
      log::linef("[encoding] Created hardware decoder: codec={} element=vtdec", codec);
      return VideoDecoder{"vtdec", std::move(el.value()), true};
    }
    log::line("[encoding] vtdec creation failed, falling back to software decoder");
  }
  struct Row {
    std::string_view codec;
    const char* element;
    const char* display;
  };
  static constexpr Row kRows[] = {
      {"h264", "avdec_h264", "H.264"},  {"hevc", "avdec_h265", "H.265"},     {"h265", "avdec_h265", "H.265"},
      {"prores", "avdec_prores", "ProRes"}, {"dnxhd", "avdec_dnxhd", "DNxHD/HR"}, {"dnxhr", "avdec_dnxhd", "DNxHD/HR"},
      {"vp8", "avdec_vp8", "VP8"},       {"vp9", "avdec_vp9", "VP9"},          {"av1", "av1dec", "AV1"},
  };
  for (const auto& row : kRows) {
    if (row.codec != codec) continue;
    // A codec has one software element, so a creation failure returns at once. The error after the
    // loop is for codec names with no row.
    auto el = pipeline::create_element(ElementSpec::new_(row.element));
    if (!el) {
      return Error(fmt::format("Failed to create {} decoder '{}' - ensure required GStreamer plugins are installed",
                               row.display, row.element));
    }
    log::linef("[encoding] Created software decoder: codec={} element={}", codec, row.element);
    return VideoDecoder{row.element, std::move(el.value()), false};
  }
  return Error(fmt::format("Unsupported decoder codec: {}", codec));
}

}  // namespace zentor::encoding
