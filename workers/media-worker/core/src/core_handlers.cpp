// The commands the worker core serves itself register here.
#include "zentor/core/owners.h"

namespace zentor::main {

void register_core(OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::main
