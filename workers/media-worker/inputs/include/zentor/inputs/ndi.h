// NDI inputs: one receiving pipeline per NDI sender name, created by the
// first consumer that names it and shared by every later one, with a black
// placeholder until the first frame, the last frame held while the sender
// pauses and silence until its audio arrives. Output consumers (local RTP,
// SRT, NDI re-output, DeckLink playout) hang on its tees.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/inputs/srt_stats.h"

namespace zentor::ndi {

// ---- Settings read when a source is built -------------------------------------

// "set-vm-mode": VM-safe pipeline settings for sources built later.
void set_vm_mode(bool enabled);
// The VM-mode flag, or ZENTOR_VM_MODE=1.
bool vm_mode_active();
// On unless ZENTOR_NDI_PAUSE_HOLD is "0".
bool pause_hold_enabled();
// ZENTOR_NDI_TIMESTAMP_MODE when it names a known mode, else the command's
// mode when known, else "timestamp". Both are trimmed first.
std::string resolve_timestamp_mode(const std::optional<std::string>& command_mode);

// ---- Commands ----------------------------------------------------------------------

HandlerResult add_rtp_consumer(const Params& p);            // "ndi-add-consumer"
HandlerResult add_srt_consumer(const Params& p);            // "ndi-add-srt-consumer"
HandlerResult add_ndi_output(const Params& p);              // "ndi-add-ndi-consumer"
HandlerResult add_decklink_sink_consumer(const Params& p);  // "ndi-add-decklink-sink-consumer"
HandlerResult remove_consumer(const Params& p);             // "ndi-remove-consumer"
HandlerResult list_consumers(const Params& p);              // "ndi-list-consumers"

// ---- Lookups of other commands ----------------------------------------------------

std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id);
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits);
// The SRT sink figures of an NDI consumer that has one.
std::optional<SrtSinkStats> consumer_srt_stats(const std::string& consumer_id);
// "srt-consumer-stats" for any NDI consumer.
std::optional<Json> consumer_stats(const std::string& consumer_id);

// Stops every source (the worker's shutdown).
void cleanup_all_sources();

// ---- Bus watch ---------------------------------------------------------------------

// Whether an error posted by `element` killed the source itself.
bool is_fatal_source_error(const std::string& element, const std::string& message);

// What the bus watch of one source keeps between messages: per-element error
// counters for the 5 s log limiter and the encoder-malfunction alert, and the
// source's failed flag. Events go to `emit` (the host's output by default).
class BusWatchState {
 public:
  using Clock = std::chrono::steady_clock;
  using Emit = std::function<void(std::string line)>;

  BusWatchState(std::string source_name, std::shared_ptr<std::atomic<bool>> failed, Emit emit = {});
  ~BusWatchState();

  void on_error(const std::string& element, const std::string& message, const std::string& debug,
                Clock::time_point now);
  void on_element_message(const std::string& structure_name);
  void on_warning(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentor::ndi
