// The worker's standard output: the ready event, then every reply and event
// through one bounded queue of lines with a single writer.
#pragma once

#include <string>

namespace zentor::main {

inline constexpr std::size_t kOutputQueueLines = 4096;

// Writes one event line (a JSON object as text, no newline). Never blocks:
// before the queue exists the line goes straight to standard output; when
// the queue is full the event is dropped and counted.
void emit_line(std::string line);

}  // namespace zentor::main
