// The row player's, file transport's and SFU bridges' commands.
#include "row_provider_internal.h"
#include "zentor/files/row_provider.h"

namespace zentor::row_provider {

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

  namespace tc = transport_commands;
  registry.add_handler("file-transport-load", tc::load);
  registry.add_handler("file-transport-play", tc::play);
  registry.add_handler("file-transport-pause", tc::pause);
  registry.add_handler("file-transport-stop", tc::stop);
  registry.add_handler("file-transport-seek", tc::seek);
  registry.add_handler("file-transport-set-speed", tc::set_speed);
  registry.add_handler("file-transport-set-loop", tc::set_loop);
  registry.add_handler("file-transport-set-keep-pitch", tc::set_keep_pitch);
  registry.add_handler("file-transport-set-in-point", tc::set_in_point);
  registry.add_handler("file-transport-set-out-point", tc::set_out_point);
  registry.add_handler("file-transport-clear-in-out", tc::clear_in_out);
  registry.add_handler("file-transport-go-to-start", tc::go_to_start);
  registry.add_handler("file-transport-go-to-end", tc::go_to_end);
  registry.add_handler("file-transport-step-forward", tc::step_forward);
  registry.add_handler("file-transport-step-backward", tc::step_backward);
  registry.add_handler("file-transport-get-state", tc::get_state);
  registry.add_handler("file-transport-snapshot", tc::snapshot);
  registry.add_handler("file-transport-get-preview", tc::get_preview);

  registry.add_handler("configure-mediasoup-direct", configure_mediasoup_direct);
  registry.add_handler("remove-mediasoup-bridge", remove_mediasoup_bridge);
  registry.set_cleanup(main::CleanupSlot::RowProviders, cleanup_all_row_providers);
}

}  // namespace zentor::row_provider
