// The listing of zentor-decklink-output-capabilities: one JSON line per
// device, from the DeckLink API's iterator.
#pragma once

#include <ostream>

#include "decklink_api.h"

namespace decklink_caps {

// Writes the status line of every device (status mode) or the full line of
// every device with an output interface. Releases nothing of the iterator.
void list_devices(decklink_api::Iterator& iterator, bool status_mode, std::ostream& out);

}  // namespace decklink_caps
