// The row player's and SFU bridges' commands.
#include "row_provider_internal.h"
#include "zentor/files/row_provider.h"

namespace zentor::row_provider {

// Binds command names to the row player's and bridges' handler functions in the registry it is
// given. The strings are what a command is looked up by, so renaming one breaks its senders
// without a compile error. No handler runs here.
void register_player(main::OwnerRegistry& registry) {
  registry.add_handler("add-consumer", add_consumer);
  registry.add_handler("remove-consumer", remove_consumer);
  registry.add_handler("playback-control", playback_control);
  registry.add_handler("seek", seek);
  registry.add_handler("set-speed", set_speed);
  registry.add_handler("set-loop", set_loop);
  registry.add_handler("query-state", query_state);
  registry.add_handler("start-scrub", start_scrub);
  registry.add_handler("scrub-to", scrub_to);
  registry.add_handler("end-scrub", end_scrub);
  registry.add_handler("step-forward", step_forward);
  registry.add_handler("step-backward", step_backward);
  registry.add_handler("set-in-point", set_in_point);
  registry.add_handler("set-out-point", set_out_point);
  registry.add_handler("clear-in-out-points", clear_in_out_points);

  registry.add_handler("configure-mediasoup-direct", configure_mediasoup_direct);
  registry.add_handler("remove-mediasoup-bridge", remove_mediasoup_bridge);
  // The cleanup has no command name: it is filed under a slot of its own, apart from the handlers
  // above.
  registry.set_cleanup(main::CleanupSlot::RowProviders, cleanup_all_row_providers);
}

}  // namespace zentor::row_provider
