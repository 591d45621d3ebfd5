/*
 * Keeps the connection state of one SRT input and reports its changes to the log and, as JSON, to
 * a sink. Arriving data, SRT messages, removed connections and a stall check each propose a state,
 * and one locked setter drops repeats and publishes the rest. The state and its message are
 * guarded by a mutex, while an atomic connected flag and last-data time let the data path skip the
 * lock once connected. Separately, a rate watch judges whether an encoder keeps up with its input,
 * and a builder puts such a verdict into an event.
 */
#include "srt_input_status.h"

#include <cmath>

#include "zentor/core/log.h"
#include "zentor/redact.h"

namespace zentor::srt_source {

const char* InputStatus::name(State s) {
  switch (s) {
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Error: return "error";
  }
  return "connecting";
}

InputStatus::InputStatus(std::string source_id, std::uint64_t instance, EventSink sink)
    : source_id_(std::move(source_id)), instance_(instance), sink_(std::move(sink)) {}

Json InputStatus::event_json(const std::string& source_id, std::uint64_t instance, State state,
                             const std::optional<std::string>& message) {
  // Without a message the key stays, as null, so the event has the same keys in every state.
  return Json{{"message", message ? Json(*message) : Json(nullptr)},
              {"sourceId", source_id},
              {"sourceInstance", instance},
              {"status", name(state)},
              {"type", "srt-status"}};
}

// Sends the current state even when nothing changed, which set_locked would suppress.
void InputStatus::announce() {
  std::lock_guard lock(mu_);
  if (sink_) sink_(event_json(source_id_, instance_, state_, message_).dump());
}

// The caller holds mu_, so events reach the sink in the order of the changes. The same state with
// a different message still counts as a change.
void InputStatus::set_locked(State state, std::optional<std::string> message) {
  if (state == state_ && message == message_) return;
  state_ = state;
  message_ = std::move(message);
  connected_.store(state == State::Connected);
  log::linef("[native-worker] [SRT-SRC] {} input {}{}{}", source_id_, name(state), message_ ? ": " : "",
             message_ ? *message_ : std::string());
  if (sink_) sink_(event_json(source_id_, instance_, state_, message_).dump());
}

void InputStatus::on_data(Clock::time_point now) {
  // Stored before the early return, because check_stall measures the gap from the latest data, not
  // from the moment of connecting.
  last_data_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                      std::memory_order_relaxed);
  if (connected_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  set_locked(State::Connected, std::nullopt);
}

void InputStatus::on_srt_message(const std::string& text) {
  std::lock_guard lock(mu_);
  // A peer that leaves while data flows is a disconnection (with srtsrc's
  // words); anything else keeps the input from connecting at all.
  // The text goes to the log and to the host: a URL in it never carries its
  // passphrase.
  set_locked(state_ == State::Connected || state_ == State::Disconnected ? State::Disconnected : State::Error,
             redact::mask_secrets(text));
}

void InputStatus::on_connection_removed() {
  std::lock_guard lock(mu_);
  // After an SRT message the state is already Disconnected, so its text is not overwritten with
  // null.
  if (state_ == State::Connected) set_locked(State::Disconnected, std::nullopt);
}

void InputStatus::check_stall(Clock::time_point now) {
  if (!connected_.load(std::memory_order_relaxed)) return;
  const Clock::time_point last{std::chrono::nanoseconds(last_data_ns_.load(std::memory_order_relaxed))};
  if (now - last <= kStall) return;
  std::lock_guard lock(mu_);
  // Checked again under the lock, since another thread may have changed the state meanwhile.
  if (state_ == State::Connected) set_locked(State::Disconnected, std::nullopt);
}

InputStatus::Snapshot InputStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{state_, message_, state_ == State::Connected};
}

std::optional<bool> RateWatch::look(double encoded_fps, double input_fps) {
  // An input that delivers nothing leaves nothing to keep up with.
  if (input_fps < 1.0) {
    // behind_ survives the pause, so recovery still has to be earned with kLooks fast looks.
    slow_ = fast_ = 0;
    return std::nullopt;
  }
  if (encoded_fps < 0.9 * input_fps) {
    fast_ = 0;
    if (++slow_ >= kLooks && !behind_) {
      behind_ = true;
      return true;
    }
  } else if (encoded_fps >= 0.97 * input_fps) {
    slow_ = 0;
    if (++fast_ >= kLooks && behind_) {
      behind_ = false;
      return false;
    }
  } else {
    slow_ = fast_ = 0;  // neither: the looks in a row start again
  }
  return std::nullopt;
}

Json consumer_rate_event(const std::string& source_id, std::uint64_t instance, const std::string& consumer_id,
                         bool behind, double encoded_fps, double input_fps) {
  auto two = [](double v) { return std::round(v * 100.0) / 100.0; };
  return Json{{"behind", behind},
              {"consumerId", consumer_id},
              {"fpsEncoded", two(encoded_fps)},
              {"fpsInput", two(input_fps)},
              {"sourceId", source_id},
              {"sourceInstance", instance},
              {"type", "srt-consumer-rate"}};
}

}  // namespace zentor::srt_source
