// Access tokens never leave the process: every text the router writes
// passes through `redact` first (the shared rule).
#pragma once

#include "zentor/redact.h"

namespace zentor_audio_router::redact {

using zentor::redact::kReplacement;
using zentor::redact::redact;

}  // namespace zentor_audio_router::redact
