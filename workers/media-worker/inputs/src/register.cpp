#include "zentor/inputs/register.h"

namespace zentor::inputs {

void register_inputs(main::OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::inputs
