// What an SRT input's connection really does, for the host: "srt-status"
// events when it changes, and the state the consumer statistics report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/inputs/srt_colour.h"

namespace zentor::srt_source {

class InputStatus {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { Connecting, Connected, Disconnected, Error };
  static const char* name(State s);

  // Without data for this long after data flowed, the input counts as
  // disconnected.
  static constexpr auto kStall = std::chrono::seconds(2);

  InputStatus(std::string source_id, std::uint64_t instance, EventSink sink);

  // Reports the initial state ("connecting").
  void announce();
  // Data from srtsrc (streaming thread, every buffer).
  void on_data(Clock::time_point now = Clock::now());
  // A warning or error of srtsrc, in the SRT layer's words.
  void on_srt_message(const std::string& text);
  // srtsrc's connection went away.
  void on_connection_removed();
  // Run once per pass of the bus watch.
  void check_stall(Clock::time_point now = Clock::now());

  struct Snapshot {
    State state = State::Connecting;
    std::optional<std::string> message;
    bool receiving = false;
  };
  Snapshot snapshot() const;

  // The "srt-status" event object.
  static Json event_json(const std::string& source_id, std::uint64_t instance, State state,
                         const std::optional<std::string>& message);

 private:
  // Callers hold mu_; emits the event when (state, message) changed.
  void set_locked(State state, std::optional<std::string> message);

  std::string source_id_;
  std::uint64_t instance_;
  EventSink sink_;
  mutable std::mutex mu_;
  State state_ = State::Connecting;
  std::optional<std::string> message_;
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> last_data_ns_{0};
};

}  // namespace zentor::srt_source
