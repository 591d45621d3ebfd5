#pragma once

#include "zentor/core/owners.h"

namespace zentor::inputs {

// Registers this subsystem's command handlers, clean-ups and lookups.
void register_inputs(main::OwnerRegistry& registry);

}  // namespace zentor::inputs
