// Access tokens never leave the process: every text the router writes
// passes through `redact` first.
#pragma once

#include <string>
#include <string_view>

namespace zentor_audio_router::redact {

inline constexpr std::string_view kReplacement = "[redacted]";

// Replaces every token-shaped run with "[redacted]": a run of letters,
// digits, '-', '.' and '_' that starts with "eyJ" (a base64url JSON object
// opening), holds at least two '.' and is at least 21 bytes long.
// Everything else is copied byte for byte.
std::string redact(std::string_view text);

}  // namespace zentor_audio_router::redact
