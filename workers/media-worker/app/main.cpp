#include "register_owners.h"
#include "zentor/core/worker.h"
#include "zentor/frame_heap.h"

int main(int argc, char** argv) {
  // Before any thread or GStreamer: decoded frames are used again instead of
  // being faulted in afresh for every picture.
  zentor::frame_heap::apply();
  zentor::register_owners(zentor::main::owners());
  return zentor::main::run_worker(argc, argv);
}
