// AJA inputs: the worker never opens AJA hardware. Another local process
// captures from the card and serves picture and sound as two GStreamer
// data-protocol streams on loopback TCP ports (the tap); one tap source per
// device number reads them and fans them out to local RTP feeds, SRT, NDI
// and DeckLink playout outputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/inputs/srt_stats.h"

namespace zentor::aja {

HandlerResult prepare_source(const Params& p);              // "aja-prepare-source"
HandlerResult add_consumer(const Params& p);                // "aja-add-consumer"
HandlerResult add_srt_consumer(const Params& p);            // "aja-add-srt-consumer"
HandlerResult add_ndi_consumer(const Params& p);            // "aja-add-ndi-consumer"
HandlerResult add_decklink_sink_consumer(const Params& p);  // "aja-add-decklink-sink-consumer"
HandlerResult remove_consumer(const Params& p);             // "aja-remove-consumer"
HandlerResult list_consumers(const Params& p);              // "aja-list-consumers"

std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id);
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits);
std::optional<ndi::SrtSinkStats> consumer_srt_stats(const std::string& consumer_id);
// "srt-consumer-stats" for an AJA SRT output.
std::optional<Json> consumer_stats(const std::string& consumer_id);

// Stops every tap source (the worker's shutdown).
void cleanup_all_sources();

}  // namespace zentor::aja
