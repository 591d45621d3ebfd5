/*
 * Ties worker commands to the parts that own them and keeps what those parts register: handlers,
 * lanes, cleanups, lookups and hooks. command_table is the fixed list of names add_handler
 * accepts, so a command needs an entry there before it can be registered. Setting a lane, cleanup,
 * lookup or hook again replaces the earlier one, while a second handler for a command throws. The
 * getters return pointers into the registry or copies of the filled slots. Nothing here takes a
 * lock, so registration has to be finished before other threads read.
 */
#include "zentor/core/owners.h"

#include <stdexcept>

namespace zentor::main {

std::string_view owner_name(Owner o) {
  switch (o) {
    case Owner::WorkerCore: return "worker core";
    case Owner::FilePlayback: return "file playback and test signals";
    case Owner::LiveInputs: return "live inputs";
    case Owner::Encoding: return "encoding and outputs";
    case Owner::DeckLink: return "DeckLink input and verification";
    case Owner::WebRtc: return "WebRTC sessions";
    case Owner::SystemInspector: return "system inspector";
  }
  // Reached only by a value outside the listed owners. With no default case, a compiler can warn
  // when an owner is added without a name.
  return "unknown";
}

// The entry count is part of the return type, so it has to change in the declaration, here and at
// the table together. Too many entries fail to compile; too few leave default entries at the end.
// The table is built on the first call and the reference stays valid until the program exits.
const std::array<CommandEntry, 114>& command_table() {
  using O = Owner;
  // A name's prefix does not settle its owner: file-transport-play belongs to the worker core but
  // file-source-start to file playback, and rtp-bridge-create belongs to live inputs but
  // sfu-create to WebRTC.
  static const std::array<CommandEntry, 114> table = {{
      {"add-consumer", O::WorkerCore},
      {"remove-consumer", O::WorkerCore},
      {"playback-control", O::WorkerCore},
      {"seek", O::WorkerCore},
      {"set-speed", O::WorkerCore},
      {"set-loop", O::WorkerCore},
      {"query-state", O::WorkerCore},
      {"start-scrub", O::WorkerCore},
      {"scrub-to", O::WorkerCore},
      {"end-scrub", O::WorkerCore},
      {"step-forward", O::WorkerCore},
      {"step-backward", O::WorkerCore},
      {"set-in-point", O::WorkerCore},
      {"set-out-point", O::WorkerCore},
      {"clear-in-out-points", O::WorkerCore},
      {"start-preview", O::WorkerCore},
      {"stop-preview", O::WorkerCore},
      {"probe-file", O::WorkerCore},
      {"file-transport-load", O::WorkerCore},
      {"file-transport-play", O::WorkerCore},
      {"file-transport-pause", O::WorkerCore},
      {"file-transport-stop", O::WorkerCore},
      {"file-transport-seek", O::WorkerCore},
      {"file-transport-set-speed", O::WorkerCore},
      {"file-transport-set-loop", O::WorkerCore},
      {"file-transport-set-keep-pitch", O::WorkerCore},
      {"file-transport-set-in-point", O::WorkerCore},
      {"file-transport-set-out-point", O::WorkerCore},
      {"file-transport-clear-in-out", O::WorkerCore},
      {"file-transport-go-to-start", O::WorkerCore},
      {"file-transport-go-to-end", O::WorkerCore},
      {"file-transport-step-forward", O::WorkerCore},
      {"file-transport-step-backward", O::WorkerCore},
      {"file-transport-get-state", O::WorkerCore},
      {"file-transport-snapshot", O::WorkerCore},
      {"file-transport-get-preview", O::WorkerCore},
      {"file-source-start", O::FilePlayback},
      {"file-source-stop", O::FilePlayback},
      {"file-add-srt-consumer", O::FilePlayback},
      {"file-add-decklink-sink-consumer", O::FilePlayback},
      {"file-remove-consumer", O::FilePlayback},
      {"configure-mediasoup-direct", O::WorkerCore},
      {"remove-mediasoup-bridge", O::WorkerCore},
      {"ndi-add-consumer", O::LiveInputs},
      {"ndi-add-srt-consumer", O::LiveInputs},
      {"ndi-add-ndi-consumer", O::LiveInputs},
      {"ndi-add-decklink-sink-consumer", O::LiveInputs},
      {"ndi-remove-consumer", O::LiveInputs},
      {"ndi-list-consumers", O::LiveInputs},
      {"srt-add-srt-consumer", O::LiveInputs},
      {"srt-add-ndi-consumer", O::LiveInputs},
      {"srt-add-decklink-sink-consumer", O::LiveInputs},
      {"srt-add-vexor-rtp-consumer", O::LiveInputs},
      {"srt-remove-consumer", O::LiveInputs},
      {"srt-start-metadata-tap", O::LiveInputs},
      {"srt-stop-metadata-tap", O::LiveInputs},
      {"srt-consumer-stats", O::LiveInputs},
      {"source-rx-stats", O::LiveInputs},
      {"describe-pipeline", O::WorkerCore},
      {"validate-override-pipeline", O::WorkerCore},
      {"apply-pipeline-override", O::WorkerCore},
      {"vexor-force-keyframe", O::Encoding},
      {"decklink-prepare-source", O::DeckLink},
      {"decklink-add-consumer", O::DeckLink},
      {"decklink-add-srt-consumer", O::DeckLink},
      {"decklink-add-ndi-consumer", O::DeckLink},
      {"decklink-add-decklink-sink-consumer", O::DeckLink},
      {"decklink-remove-consumer", O::DeckLink},
      {"decklink-release-device", O::DeckLink},
      {"decklink-list-consumers", O::DeckLink},
      {"decklink-source-status", O::DeckLink},
      {"aja-prepare-source", O::LiveInputs},
      {"aja-add-consumer", O::LiveInputs},
      {"aja-add-srt-consumer", O::LiveInputs},
      {"aja-add-ndi-consumer", O::LiveInputs},
      {"aja-add-decklink-sink-consumer", O::LiveInputs},
      {"aja-remove-consumer", O::LiveInputs},
      {"aja-list-consumers", O::LiveInputs},
      {"sfu-create", O::WebRtc},
      {"sfu-stop", O::WebRtc},
      {"sfu-list", O::WebRtc},
      {"rtp-bridge-create", O::LiveInputs},
      {"rtp-bridge-stop", O::LiveInputs},
      {"p2p-session-create", O::WebRtc},
      {"p2p-process-signaling", O::WebRtc},
      {"p2p-session-stop", O::WebRtc},
      {"testcard-create", O::FilePlayback},
      {"testcard-stop", O::FilePlayback},
      {"generator-create", O::FilePlayback},
      {"generator-add-srt-consumer", O::FilePlayback},
      {"generator-add-ndi-consumer", O::FilePlayback},
      {"generator-add-decklink-sink-consumer", O::FilePlayback},
      {"generator-add-vexor-rtp-consumer", O::FilePlayback},
      {"generator-remove-consumer", O::FilePlayback},
      {"generator-stop", O::FilePlayback},
      {"generator-set-audio", O::FilePlayback},
      {"ue-ps2-start", O::WebRtc},
      {"ue-ps2-signal", O::WebRtc},
      {"ue-ps2-reset", O::WebRtc},
      {"ue-ps2-stop", O::WebRtc},
      {"set-vm-mode", O::WorkerCore},
      {"detect-encoder-capabilities", O::Encoding},
      {"detect-decoder-capabilities", O::Encoding},
      {"detect-all-capabilities", O::Encoding},
      {"get-format-support-matrix", O::Encoding},
      {"build-encoder-pipeline", O::Encoding},
      {"build-audio-pipeline", O::Encoding},
      {"system-snapshot", O::WorkerCore},
      {"system-health", O::WorkerCore},
      {"encoder-capabilities-deep", O::Encoding},
      {"set-app-tc", O::WorkerCore},
      {"get-app-tc", O::WorkerCore},
      {"start-app-tc-tick", O::WorkerCore},
      {"stop-app-tc-tick", O::WorkerCore},
  }};
  return table;
}

// Both failures throw std::logic_error, since they are wiring mistakes and not bad input: a name
// missing from command_table, or a command that already has a handler.
void OwnerRegistry::add_handler(std::string_view command, Handler handler) {
  bool known = false;
  for (const auto& e : command_table()) known = known || e.name == command;
  if (!known) throw std::logic_error("no such worker command: " + std::string(command));
  // emplace does not overwrite, so on a duplicate the first handler stays in place and the
  // exception reports the second.
  auto [it, inserted] = handlers_.emplace(std::string(command), std::move(handler));
  if (!inserted) throw std::logic_error("command registered twice: " + std::string(command));
}

// Unlike add_handler, this does not check the name against command_table, and a second call for
// the same command replaces its lane.
void OwnerRegistry::add_lane(std::string_view command, std::string lane) {
  lanes_.insert_or_assign(std::string(command), std::move(lane));
}

// Null means that the command has no lane of its own. The pointer leads into the registry, so a
// later add_lane for the same command changes the string behind it.
const std::string* OwnerRegistry::lane(std::string_view command) const {
  auto it = lanes_.find(command);
  return it == lanes_.end() ? nullptr : &it->second;
}

// Null means that no handler was registered, which is possible even for a command listed in
// command_table.
const Handler* OwnerRegistry::handler(std::string_view command) const {
  auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : &it->second;
}

// The slot's enum value is its array index, so the order of the enum decides when the cleanup
// runs, whatever the order of registration.
void OwnerRegistry::set_cleanup(CleanupSlot slot, std::function<void()> fn) {
  cleanups_[static_cast<int>(slot)] = std::move(fn);
}

// Goes through the slots in index order and skips unset ones. A cleanup should not throw, because
// the exception would keep those in later slots from running. The functions stay registered, so a
// second call runs them again.
void OwnerRegistry::run_cleanups() const {
  for (const auto& fn : cleanups_) {
    if (fn) fn();
  }
}

void OwnerRegistry::set_describe_lookup(PipelineOwner owner, DescribeLookup fn) {
  describe_[static_cast<int>(owner)] = std::move(fn);
}
void OwnerRegistry::set_override_lookup(PipelineOwner owner, OverrideLookup fn) {
  override_[static_cast<int>(owner)] = std::move(fn);
}

// Gathers the set functions in slot order and closes the gaps: with slots 0 and 2 of three set,
// the result has two elements. A position in the result therefore no longer tells which owner a
// function came from.
template <typename Fn, std::size_t N>
static std::vector<Fn> present(const std::array<Fn, N>& a) {
  std::vector<Fn> out;
  for (const auto& f : a) {
    if (f) out.push_back(f);
  }
  return out;
}

// Returns copies, so a caller can go through them while a later setter call leaves its list
// unchanged.
std::vector<DescribeLookup> OwnerRegistry::describe_lookups() const { return present(describe_); }
std::vector<OverrideLookup> OwnerRegistry::override_lookups() const { return present(override_); }

void OwnerRegistry::set_stats_lookup(StatsOwner owner, StatsLookup fn) { stats_[static_cast<int>(owner)] = std::move(fn); }
std::vector<StatsLookup> OwnerRegistry::stats_lookups() const { return present(stats_); }

// This and the next three setters take over the value passed in; passing an empty function unsets
// the hook.
void OwnerRegistry::set_override_validator(std::function<Result<void>(const std::string&)> fn) { validator_ = std::move(fn); }
void OwnerRegistry::set_vm_mode_setter(std::function<void(bool)> fn) { vm_mode_ = std::move(fn); }
void OwnerRegistry::set_system_monitor_factory(SystemMonitorFactory fn) { monitor_factory_ = std::move(fn); }
void OwnerRegistry::set_file_glue(std::shared_ptr<FileGlueServices> svc) { file_glue_ = std::move(svc); }

// Adds the mode or replaces its earlier entry; the mode string is copied into the key, so the
// caller's view need not outlive the call.
void OwnerRegistry::set_pixel_verify(std::string_view mode, VerifyEntry fn) { verify_[std::string(mode)] = std::move(fn); }
const OwnerRegistry::VerifyEntry* OwnerRegistry::pixel_verify(std::string_view mode) const {
  auto it = verify_.find(mode);
  return it == verify_.end() ? nullptr : &it->second;
}

// Built on first use, which C++ makes thread-safe, so code that registers during static
// initialization finds a finished object whatever the order of the source files.
OwnerRegistry& owners() {
  static OwnerRegistry registry;
  return registry;
}

}  // namespace zentor::main
