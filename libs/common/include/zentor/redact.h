// Secrets never leave a process in clear: texts pass through these before
// they are written to standard output, standard error or a log file.
#pragma once

#include <string>
#include <string_view>

namespace zentor::redact {

inline constexpr std::string_view kReplacement = "[redacted]";
inline constexpr std::string_view kMask = "***";

// Replaces every token-shaped run with "[redacted]": a run of letters,
// digits, '-', '.' and '_' that starts with "eyJ" (a base64url JSON object
// opening), holds at least two '.' and is at least 21 bytes long.
// Everything else is copied byte for byte.
std::string redact(std::string_view text);

// For texts that may hold any secret a command carries, such as a command
// line that could not be parsed: token-shaped runs as `redact` does; the
// value of every member whose name holds "passphrase", "password", "secret"
// or "token" (any case, JSON escapes decoded) becomes "***"; the value of
// every "passphrase" query parameter becomes "***", whatever the case or
// percent-encoding of its name. Works on malformed JSON too; linear in the
// length of the text.
std::string mask_secrets(std::string_view text);

}  // namespace zentor::redact
