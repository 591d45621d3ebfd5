// Socket files of shared-memory taps in a directory every process shares.
// A shared-memory sink removes the file at its path when it stops, whatever
// file is there by then; so a path some socket still listens on belongs to
// that socket's owner, and no one else may remove or reuse it.
#pragma once

#include <string>

namespace zentor::main {

// Whether a socket of any process in this network namespace listens at
// `path`. Asked without connecting: a shared-memory sink takes a connection
// that closes before its first message as an error of its pipeline.
bool socket_listened_on(const std::string& path);

// Removes the file at `path` (errors ignored) unless a socket listens
// there; false when one does, and the file was left alone.
bool remove_stale_socket(const std::string& path);

}  // namespace zentor::main
