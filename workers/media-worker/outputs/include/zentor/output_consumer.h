// Output consumers hang on request pads of a source's tees. This module takes
// them away without stalling the source, the other consumers or the command
// that asked: tee pads are released at the next idle moment, the consumer's
// elements go to NULL on a thread of their own, and a re-add of the same id
// waits (bounded) for that. Ghost pads made here isolate a branch so that a
// failing consumer never stops its source.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/consumer_guard.h"
#include "zentor/core/result.h"

namespace zentor::output_consumer {

// One shared completion flag of a background teardown (the lifecycle's
// completion). Copies share the flag.
using TeardownSignal = lifecycle::Completion;

// Takes over the caller's reference to `pad`, a request pad of `tee`, and
// releases it from an IDLE probe (at once when the pad is already idle).
void release_tee_pad_when_idle(GstElement* tee, GstPad* pad);

// A new unset signal, registered under `consumer_id` (replacing an older one).
TeardownSignal register_teardown_signal(const std::string& consumer_id);

// Removes `elements` from `pipeline` and sets them to NULL on the reaper;
// sets `signal` when done. A stop of `pipeline` started later waits until
// the elements left it (not for their NULL). Takes its own references;
// returns at once.
void schedule_background_teardown_with_signal(const std::string& consumer_id, const std::vector<GstElement*>& elements,
                                              GstElement* pipeline, const std::string& tag,
                                              std::optional<TeardownSignal> signal);
void schedule_background_teardown(const std::string& consumer_id, const std::vector<GstElement*>& elements,
                                  GstElement* pipeline, const std::string& tag);

// Waits up to 1.5 s (or `limit`) for the teardown registered for
// `consumer_id`. True when there is none or it finished in time.
bool wait_prior_teardown(const std::string& consumer_id, const std::string& tag);
bool wait_prior_teardown(const std::string& consumer_id, const std::string& tag, std::chrono::milliseconds limit);

// A ghost pad on `target` whose chain functions turn every downstream flow
// error but FLUSHING into OK, logging the first one. Returns a floating pad.
Result<GstPad*> make_ghost_pad(GstPad* target, const std::string& name);

// Called with the device number of every DeckLink output sink found in a
// torn-down consumer bin, once that bin reached NULL. The DeckLink output
// registry installs it; without one nothing is released.
void set_decklink_output_releaser(std::function<void(int device_number)> releaser);

// A row provider to stop in the background: its pipeline, its RTP bridge
// pipelines by name, its shared-memory socket files and its completion.
struct RowProviderStop {
  std::string id;
  GstElement* pipeline = nullptr;                            // one reference, owned
  std::vector<std::pair<std::string, GstElement*>> bridges;  // one reference each, owned
  std::string video_srt_socket;                              // empty: no taps
  std::string video_sfu_socket;
  std::optional<std::string> audio_srt_socket;
  std::optional<std::string> audio_sfu_socket;
  std::shared_ptr<main::TeardownDone> done;
  // Removes the row provider's pending-teardown entry if it still holds `done`.
  std::function<void(const std::shared_ptr<main::TeardownDone>&)> forget_pending;
};

// The stop itself (blocks up to 5 s on the pipeline), and the same on the
// reaper.
void stop_row_provider(RowProviderStop stop);
void stop_row_provider_in_background(RowProviderStop stop);

enum class BridgeStopKind { Remove, Replace };
// Sets an RTP bridge pipeline to NULL (takes over one reference), and the
// same on the reaper.
void stop_bridge(const std::string& bridge_id, GstElement* pipeline, BridgeStopKind kind);
void stop_bridge_in_background(const std::string& bridge_id, GstElement* pipeline, BridgeStopKind kind);

}  // namespace zentor::output_consumer
