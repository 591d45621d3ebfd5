#include "zentor/outputs/output_services.h"

#include "zentor/outputs/decklink_outputs.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/vexor_keyframe.h"

namespace zentor::outputs {

void register_output_services(main::OwnerRegistry& registry) {
  registry.set_cleanup(main::CleanupSlot::DecklinkOutputs, [] { output_consumer::close_all_decklink_outputs(); });
  registry.set_override_validator(output_consumer::validate_override_pipeline);
  registry.add_handler("vexor-force-keyframe", vexor_keyframe::force_keyframe);
}

}  // namespace zentor::outputs
