#pragma once

#include "zentor/core/owners.h"

namespace zentor::outputs {

// The SRT output bin's neighbours: the override validator and the keyframe
// command.
void register_output_services(main::OwnerRegistry& registry);

}  // namespace zentor::outputs
