// The host's row player: a Row Provider per consumer id plays a media file
// into shared-memory taps in /tmp ("/tmp/row_<id>_srt_video" and its five
// siblings) that the host's SRT, SFU and monitor senders read; the player
// commands drive it, the file-transport commands keep it in step with the
// consumer's play clock, preview and file source, and direct RTP bridges send
// its SFU taps to an external SFU.
#pragma once

#include "zentor/core/command.h"
#include "zentor/core/owners.h"

namespace zentor::row_provider {

HandlerResult add_consumer(const Params& p);     // "add-consumer"
HandlerResult remove_consumer(const Params& p);  // "remove-consumer"
HandlerResult query_state(const Params& p);      // "query-state"
// "playback-control", "seek", "set-speed", "set-loop", "start-scrub",
// "scrub-to", "end-scrub", "step-forward", "step-backward", "set-in-point",
// "set-out-point", "clear-in-out-points": each under the consumer's lock and
// the stale-command guard.
HandlerResult playback_control(const Params& p);
HandlerResult seek(const Params& p);
HandlerResult set_speed(const Params& p);
HandlerResult set_loop(const Params& p);
HandlerResult start_scrub(const Params& p);
HandlerResult scrub_to(const Params& p);
HandlerResult end_scrub(const Params& p);
HandlerResult step_forward(const Params& p);
HandlerResult step_backward(const Params& p);
HandlerResult set_in_point(const Params& p);
HandlerResult set_out_point(const Params& p);
HandlerResult clear_in_out_points(const Params& p);

HandlerResult configure_mediasoup_direct(const Params& p);  // "configure-mediasoup-direct"
HandlerResult remove_mediasoup_bridge(const Params& p);     // "remove-mediasoup-bridge"

// Shutdown: removes every Row Provider and waits (bounded) for their stops.
void cleanup_all_row_providers();

// Registers the row-player and bridge commands and the row providers'
// clean-up.
void register_player(main::OwnerRegistry& registry);

}  // namespace zentor::row_provider
