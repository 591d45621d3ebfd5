/*
 * Puts the handlers for capability detection, the format matrix and pipeline building into the
 * owner registry, followed by the output services. It also gives the media probe a function that
 * answers true for full range, false for limited range and nullopt when the codec data does not
 * say.
 */
#include "zentor/outputs/register.h"

#include "zentor/core/media_probe.h"
#include "zentor/encoding/capabilities.h"
#include "zentor/outputs/output_services.h"

namespace zentor::outputs {

void register_outputs(main::OwnerRegistry& registry) {
  registry.add_handler("detect-encoder-capabilities", encoding::handle_detect_encoder_capabilities);
  registry.add_handler("detect-decoder-capabilities", encoding::handle_detect_decoder_capabilities);
  registry.add_handler("detect-all-capabilities", encoding::handle_detect_all_capabilities);
  registry.add_handler("get-format-support-matrix", encoding::handle_get_format_support_matrix);
  registry.add_handler("build-encoder-pipeline", encoding::handle_build_encoder_pipeline);
  registry.add_handler("build-audio-pipeline", encoding::handle_build_audio_pipeline);
  registry.add_handler("encoder-capabilities-deep", encoding::handle_encoder_capabilities_deep);
  register_output_services(registry);
  // The media probe reads the colour range an H.264/H.265 stream's own
  // parameter sets declare.
  media_probe::set_codec_data_range_reader([](const GstCaps* caps) -> std::optional<bool> {
    using encoding::capabilities::CodedRange;
    const CodedRange r = encoding::capabilities::codec_data_colour(caps);
    // A range with any other source counts as unknown here, even if one is filled in, so that the
    // probe takes only what the parameter sets themselves state.
    if (r.source != CodedRange::Source::CodecData) return std::nullopt;
    if (r.range == CodedRange::Range::Full) return true;
    if (r.range == CodedRange::Range::Limited) return false;
    return std::nullopt;
  });
}

}  // namespace zentor::outputs
