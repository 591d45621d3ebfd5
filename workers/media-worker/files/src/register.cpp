/*
 * Fills the worker's owner registry with the commands for file playback, the file transport, the
 * generators and the test cards. register_files runs three groups in turn, and they share no state
 * but the registry passed in by reference. Besides handlers, the playback and generator groups
 * install a cleanup function and a statistics lookup for their kind of source, and the generator
 * group also sets describe and override lookups and moves its slow commands onto a lane. No
 * command runs here; the functions are just stored under their names.
 */
#include "zentor/files/register.h"

#include "zentor/files/file_source.h"
#include "zentor/files/generator.h"
#include "zentor/files/glue.h"
#include "zentor/files/row_provider.h"
#include "zentor/files/testcard.h"
#include "transport/transport_commands.h"

namespace zentor::files {

namespace {

// Covers file sources and their consumers. The handlers are plain functions, so what belongs to a
// running file source is not held here, and the cleanup slot is how the registry gets to it.
void register_file_playback(main::OwnerRegistry& registry) {
  namespace fs = file_source;
  registry.add_handler("file-source-start", fs::start_file_source);
  registry.add_handler("file-source-stop", fs::stop_file_source);
  registry.add_handler("file-add-srt-consumer", fs::add_file_srt_consumer);
  registry.add_handler("file-add-decklink-sink-consumer", fs::add_file_decklink_consumer);
  registry.add_handler("file-remove-consumer", fs::remove_file_consumer);
  registry.set_cleanup(main::CleanupSlot::FileSources, fs::cleanup_all_file_sources);
  registry.set_stats_lookup(main::StatsOwner::FileSource, fs::file_consumer_stats);
  registry.set_file_glue(make_file_glue());
  // The row player registers itself through its own function, so its command names do not appear
  // in this list.
  row_provider::register_player(registry);
}

// The host-facing play clock of a consumer id.
void register_file_transport(main::OwnerRegistry& registry) {
  namespace tc = transport_commands;
  // The transport group adds handlers and nothing else: no cleanup slot, statistics lookup or lane
  // is set for it here.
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
}

// The names in the lane loop repeat names given to add_handler above it, so a renamed generator
// command has to change in both places to stay on its lane.
void register_signals(main::OwnerRegistry& registry) {
  namespace gen = generator;
  registry.add_handler("generator-create", gen::generator_create);
  registry.add_handler("generator-stop", gen::stop_generator);
  registry.add_handler("generator-set-audio", gen::set_generator_audio);
  registry.add_handler("generator-add-srt-consumer", gen::add_generator_srt_consumer);
  registry.add_handler("generator-add-ndi-consumer", gen::add_generator_ndi_consumer);
  registry.add_handler("generator-add-decklink-sink-consumer", gen::add_generator_decklink_consumer);
  registry.add_handler("generator-add-vexor-rtp-consumer", gen::add_generator_vexor_consumer);
  registry.add_handler("generator-remove-consumer", gen::remove_generator_consumer);
  // Generator commands render charts and start encoders: a flood of them
  // waits on a lane of its own rather than fill the command pool. (A
  // DeckLink output's add waits on its card and stays on the pool.)
  for (const char* name : {"generator-create", "generator-stop", "generator-set-audio", "generator-add-srt-consumer",
                           "generator-add-ndi-consumer", "generator-add-vexor-rtp-consumer",
                           "generator-remove-consumer"}) {
    // The seven names share the one lane "generator". The test card commands below are not put on
    // it.
    registry.add_lane(name, "generator");
  }
  registry.add_handler("testcard-create", testcard::create_testcard_sender);
  registry.add_handler("testcard-stop", testcard::stop_testcards);
  registry.set_cleanup(main::CleanupSlot::Generators, gen::cleanup_all_generators);
  // Describe and override are keyed by pipeline owner while statistics are keyed by stats owner,
  // so the generators register under both kinds of key.
  registry.set_describe_lookup(main::PipelineOwner::Generator, gen::describe_generator_pipeline);
  registry.set_override_lookup(main::PipelineOwner::Generator, gen::set_generator_property);
  registry.set_stats_lookup(main::StatsOwner::Generator, gen::generator_consumer_stats);
}

}  // namespace

// The names listed in the three groups do not overlap, so the order of these calls does not decide
// which handler a name gets.
void register_files(main::OwnerRegistry& registry) {
  register_file_playback(registry);
  register_file_transport(registry);
  register_signals(registry);
}

}  // namespace zentor::files
