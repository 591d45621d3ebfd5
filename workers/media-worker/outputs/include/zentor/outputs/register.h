#pragma once

#include "zentor/core/owners.h"

namespace zentor::outputs {

// Registers this subsystem's command handlers, clean-ups and lookups.
void register_outputs(main::OwnerRegistry& registry);

}  // namespace zentor::outputs
