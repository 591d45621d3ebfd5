#include "register_owners.h"
#include "zentor/core/worker.h"

int main(int argc, char** argv) {
  zentor::register_owners(zentor::main::owners());
  return zentor::main::run_worker(argc, argv);
}
