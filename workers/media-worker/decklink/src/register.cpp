/*
 * Binds the DeckLink command names to their handlers and gives the registry the lookups for
 * describing a pipeline, applying an override and reading SRT statistics. Pixel verification and
 * playout then add their own entries to the same registry.
 */
#include "zentor/decklink/register.h"

#include "zentor/decklink/decklink.h"

namespace zentor::decklink {

void register_decklink(main::OwnerRegistry& registry) {
  registry.add_handler("decklink-prepare-source", prepare_source);
  registry.add_handler("decklink-release-device", release_device);
  registry.add_handler("decklink-source-status", source_status);
  registry.add_handler("decklink-list-consumers", list_consumers);
  registry.add_handler("decklink-add-consumer", add_vexor_consumer);
  registry.add_handler("decklink-add-srt-consumer", add_srt_consumer);
  registry.add_handler("decklink-add-ndi-consumer", add_ndi_consumer);
  registry.add_handler("decklink-add-decklink-sink-consumer", add_decklink_sink_consumer);
  registry.add_handler("decklink-remove-consumer", remove_consumer);
  // Playout fills the separate DecklinkOutputs slot, so this cleanup is for the sources alone.
  registry.set_cleanup(main::CleanupSlot::DecklinkSources, cleanup_all_sources);
  registry.set_describe_lookup(main::PipelineOwner::DeckLink, describe_consumer_pipeline);
  registry.set_override_lookup(main::PipelineOwner::DeckLink, apply_consumer_override);
  registry.set_stats_lookup(main::StatsOwner::DeckLink, consumer_srt_stats);
  register_pixel_verify(registry);
  register_playout(registry);
}

}  // namespace zentor::decklink
