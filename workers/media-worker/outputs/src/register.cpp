#include "zentor/outputs/register.h"

namespace zentor::outputs {

void register_outputs(main::OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::outputs
