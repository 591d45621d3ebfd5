// The process entry of zentor-worker.
#pragma once

namespace zentor::main {

// Chooses a one-shot mode or runs the command loop; returns the exit status,
// or ends the process with it (the command loop and the verification modes).
int run_worker(int argc, char** argv);

}  // namespace zentor::main
