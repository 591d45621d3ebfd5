#include "zentor/decklink/register.h"

namespace zentor::decklink {

void register_decklink(main::OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::decklink
