#pragma once

#include "zentor/core/owners.h"

namespace zentor {

// Hands the registry to every subsystem linked into the worker.
void register_owners(main::OwnerRegistry& registry);

}  // namespace zentor
