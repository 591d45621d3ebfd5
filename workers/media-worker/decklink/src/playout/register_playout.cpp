/*
 * Connects DeckLink playout to the host: it installs the function that releases an output device
 * and the cleanup that closes the outputs.
 */
#include "zentor/decklink/decklink_outputs.h"
#include "zentor/decklink/register.h"
#include "zentor/output_consumer.h"

namespace zentor::decklink {

void register_playout(main::OwnerRegistry& registry) {
  output_consumer::set_decklink_output_releaser(output_consumer::release_decklink_output_device);
  registry.set_cleanup(main::CleanupSlot::DecklinkOutputs, [] { output_consumer::close_all_decklink_outputs(); });
}

}  // namespace zentor::decklink
