/*
 * Fills the worker's registry at start-up with the request handlers of the SRT, NDI and AJA inputs
 * and the RTP bridges. Handlers are found by command name; cleanup, describe, override and stats
 * functions are set under enum keys, so that code holding only the registry can reach each kind of
 * input without knowing it. No pipeline is created here: the functions are only stored, and they
 * run later, when a request or a shutdown calls for them.
 */
#include "zentor/inputs/register.h"

#include "srt_source_internal.h"
#include "zentor/inputs/aja.h"
#include "zentor/inputs/ndi.h"
#include "zentor/inputs/rtp_bridge.h"
#include "zentor/inputs/srt_source.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::inputs {

void register_inputs(main::OwnerRegistry& registry) {
  using main::CleanupSlot;
  using main::PipelineOwner;
  using main::StatsOwner;
  namespace ss = srt_source;

  // The SRT code reaches the DeckLink release through this hook and not by a direct call. It is
  // set before the handlers below are added, so it is in place before any of them can build a
  // DeckLink output.
  ss::decklink_release_hook() = [](GstElement* pipeline) { output_consumer::release_decklink_outputs_in(pipeline); };

  registry.add_handler("srt-add-srt-consumer", ss::add_srt_consumer);
  registry.add_handler("srt-add-ndi-consumer", ss::add_ndi_consumer);
  registry.add_handler("srt-add-decklink-sink-consumer", ss::add_decklink_sink_consumer);
  registry.add_handler("srt-add-vexor-rtp-consumer", ss::add_vexor_rtp_consumer);
  registry.add_handler("srt-remove-consumer", ss::remove_consumer);
  registry.add_handler("srt-start-metadata-tap", ss::start_metadata_tap);
  registry.add_handler("srt-stop-metadata-tap", ss::stop_metadata_tap);
  registry.add_handler("source-rx-stats", ss::source_rx_stats);
  // The lambda keeps a reference to the registry, which must therefore outlive the handler. The
  // lookups are fetched on each request and not now, so the ones set further down in this function
  // are seen too.
  registry.add_handler("srt-consumer-stats",
                       [&registry](const Params& p) { return ss::srt_consumer_stats(p, registry.stats_lookups()); });

  registry.set_cleanup(CleanupSlot::SrtSources, ss::cleanup_all_sources);

  registry.add_handler("ndi-add-consumer", ndi::add_rtp_consumer);
  registry.add_handler("ndi-add-srt-consumer", ndi::add_srt_consumer);
  registry.add_handler("ndi-add-ndi-consumer", ndi::add_ndi_output);
  registry.add_handler("ndi-add-decklink-sink-consumer", ndi::add_decklink_sink_consumer);
  registry.add_handler("ndi-remove-consumer", ndi::remove_consumer);
  registry.add_handler("ndi-list-consumers", ndi::list_consumers);
  registry.set_vm_mode_setter(ndi::set_vm_mode);
  registry.set_cleanup(CleanupSlot::Ndi, ndi::cleanup_all_sources);
  registry.set_describe_lookup(PipelineOwner::Ndi, ndi::describe_consumer_pipeline);
  registry.set_override_lookup(PipelineOwner::Ndi, ndi::apply_consumer_override);
  registry.set_stats_lookup(StatsOwner::Ndi, ndi::consumer_stats);

  registry.add_handler("aja-prepare-source", aja::prepare_source);
  registry.add_handler("aja-add-consumer", aja::add_consumer);
  registry.add_handler("aja-add-srt-consumer", aja::add_srt_consumer);
  registry.add_handler("aja-add-ndi-consumer", aja::add_ndi_consumer);
  registry.add_handler("aja-add-decklink-sink-consumer", aja::add_decklink_sink_consumer);
  registry.add_handler("aja-remove-consumer", aja::remove_consumer);
  registry.add_handler("aja-list-consumers", aja::list_consumers);
  registry.set_cleanup(CleanupSlot::Aja, aja::cleanup_all_sources);
  registry.set_describe_lookup(PipelineOwner::Aja, aja::describe_consumer_pipeline);
  registry.set_override_lookup(PipelineOwner::Aja, aja::apply_consumer_override);
  registry.set_stats_lookup(StatsOwner::Aja, aja::consumer_stats);

  registry.add_handler("rtp-bridge-create", rtp_bridge::create_bridge);
  registry.add_handler("rtp-bridge-stop", rtp_bridge::stop_bridge);
  registry.set_cleanup(CleanupSlot::RtpBridges, rtp_bridge::cleanup_all_bridges);
  // SRT consumers are keyed as Srt for describe and override but as SrtSource for stats, because
  // the two kinds of lookup use separate enums.
  registry.set_describe_lookup(PipelineOwner::Srt, ss::describe_consumer_pipeline);
  registry.set_override_lookup(PipelineOwner::Srt, ss::apply_consumer_override);
  registry.set_stats_lookup(StatsOwner::SrtSource, ss::consumer_stats);
}

}  // namespace zentor::inputs
