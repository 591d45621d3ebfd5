/*
 * Connects the outputs code to the owner registry by setting one validator for override pipelines
 * and one handler that forces a keyframe.
 */
#include "zentor/outputs/output_services.h"

#include "zentor/output_consumer.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/vexor_keyframe.h"

namespace zentor::outputs {

void register_output_services(main::OwnerRegistry& registry) {
  registry.set_override_validator(output_consumer::validate_override_pipeline);
  registry.add_handler("vexor-force-keyframe", vexor_keyframe::force_keyframe);
}

}  // namespace zentor::outputs
