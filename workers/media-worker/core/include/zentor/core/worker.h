// The process entry of zentor-worker.
#pragma once

namespace zentor::main {

// Chooses a one-shot mode or runs the command loop; returns the exit status.
int run_worker(int argc, char** argv);

}  // namespace zentor::main
