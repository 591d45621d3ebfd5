#pragma once

#include "zentor/core/owners.h"

namespace zentor::files {

// Registers this subsystem's command handlers, clean-ups and lookups.
void register_files(main::OwnerRegistry& registry);

}  // namespace zentor::files
