/*
 * Enters the SRT and DeckLink pixel verification runs in the owner registry, each under its
 * command-line mode word.
 */
#include "zentor/decklink/pixel_verify.h"
#include "zentor/decklink/register.h"

namespace zentor::decklink {

void register_pixel_verify(main::OwnerRegistry& registry) {
  registry.set_pixel_verify("srt-pixel-verify", decklink_pixel_verify::run_srt_pixel_verify);
  registry.set_pixel_verify("decklink-pixel-verify", decklink_pixel_verify::run_decklink_pixel_verify);
}

}  // namespace zentor::decklink
