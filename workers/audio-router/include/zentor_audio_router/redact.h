// Access tokens never leave the process: every text the router writes
// passes through `redact` first (the shared rule for token-shaped runs),
// and so does every token the host handed over, whatever its shape.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zentor/redact.h"

namespace zentor_audio_router::redact {

using zentor::redact::kReplacement;

// Texts shorter than this are not held as secrets: masking them would
// garble every text they happen to occur in.
inline constexpr std::size_t kMinSecret = 4;

// Adds a token the host handed over (or a room client refreshed) to the
// texts masked from now on. The newest few hundred are kept.
void remember(std::string_view secret);
// Whether any token is remembered.
bool any_remembered();

// Token-shaped runs and every remembered token become "[redacted]".
std::string redact(std::string_view text);
// Masks the remembered tokens in every string (and member name) of `value`,
// so a line rendered from it stays valid JSON whatever a token holds.
void redact_strings(nlohmann::json& value);

}  // namespace zentor_audio_router::redact
