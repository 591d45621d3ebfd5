#include "zentor/outputs/register.h"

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
}

}  // namespace zentor::outputs
