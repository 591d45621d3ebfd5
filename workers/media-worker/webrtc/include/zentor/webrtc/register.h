#pragma once

#include "zentor/core/owners.h"

namespace zentor::webrtc {

// Registers this subsystem's command handlers, clean-ups and lookups.
void register_webrtc(main::OwnerRegistry& registry);

}  // namespace zentor::webrtc
