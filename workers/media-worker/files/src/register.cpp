#include "zentor/files/register.h"

namespace zentor::files {

void register_files(main::OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::files
