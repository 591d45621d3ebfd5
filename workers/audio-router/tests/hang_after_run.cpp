// The router whose teardown never finishes: after the main loop has
// returned, this program stands still the way a stuck device stop would.
// Only the exit fail-safe can end it.
#include <unistd.h>

#include "zentor_audio_router/engine.h"

int main(int argc, char** argv) {
  zentor_audio_router::run(argc, argv);
  for (;;) ::pause();
}
