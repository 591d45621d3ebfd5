#pragma once

#include "zentor/core/owners.h"

namespace zentor::decklink {

// Registers this subsystem's command handlers, clean-ups and lookups.
void register_decklink(main::OwnerRegistry& registry);

// Registers the DeckLink playout outputs' clean-up at shutdown (before
// anything else) and the card release of a torn-down output.
void register_playout(main::OwnerRegistry& registry);

// Registers the verification modes "srt-pixel-verify" and
// "decklink-pixel-verify".
void register_pixel_verify(main::OwnerRegistry& registry);

}  // namespace zentor::decklink
