#include "zentor/decklink/register.h"

namespace zentor::decklink {

void register_decklink(main::OwnerRegistry& registry) { register_pixel_verify(registry); }

}  // namespace zentor::decklink
