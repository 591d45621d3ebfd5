// DeckLink input: capture sources by device number (a card of this machine,
// or a loopback tap served by another process), each with a no-signal
// placeholder and a signal watchdog, shared by any number of output
// consumers, and the status the host drives its interface and recovery
// with. This is what the rest of the worker calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"

namespace zentor::decklink {

// Command handlers.
HandlerResult prepare_source(const Params& p);   // "decklink-prepare-source"
HandlerResult release_device(const Params& p);   // "decklink-release-device"
HandlerResult source_status(const Params& p);    // "decklink-source-status"
HandlerResult list_consumers(const Params& p);   // "decklink-list-consumers"
HandlerResult add_vexor_consumer(const Params& p);          // "decklink-add-consumer"
HandlerResult add_srt_consumer(const Params& p);            // "decklink-add-srt-consumer"
HandlerResult add_ndi_consumer(const Params& p);            // "decklink-add-ndi-consumer"
HandlerResult add_decklink_sink_consumer(const Params& p);  // "decklink-add-decklink-sink-consumer"
HandlerResult remove_consumer(const Params& p);             // "decklink-remove-consumer"

// The DeckLink step of "describe-pipeline", "apply-pipeline-override" and
// "srt-consumer-stats": nothing when no DeckLink source carries the consumer.
std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id);
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits);
std::optional<Json> consumer_srt_stats(const std::string& consumer_id);

// Stops every source (the worker's shutdown).
void cleanup_all_sources();

}  // namespace zentor::decklink
