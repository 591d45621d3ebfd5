#include "zentor/decklink/register.h"

#include "zentor/decklink/decklink.h"

namespace zentor::decklink {

void register_decklink(main::OwnerRegistry& registry) {
  using main::CleanupSlot;
  registry.add_handler("decklink-prepare-source", prepare_source);
  registry.add_handler("decklink-release-device", release_device);
  registry.add_handler("decklink-source-status", source_status);
  registry.add_handler("decklink-list-consumers", list_consumers);
  registry.set_cleanup(CleanupSlot::DecklinkSources, cleanup_all_sources);
}

}  // namespace zentor::decklink
