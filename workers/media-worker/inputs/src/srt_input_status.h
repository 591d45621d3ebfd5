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

// Whether an output keeps up with its input: it falls behind when it encodes
// fewer than 90 % of the pictures the input delivers for three looks in a
// row, and catches up again at 97 % for three looks. Looked at about once a
// second.
class RateWatch {
 public:
  static constexpr int kLooks = 3;
  // The change to report, if any: true when the output fell behind, false
  // when it caught up again.
  std::optional<bool> look(double encoded_fps, double input_fps);
  bool behind() const { return behind_; }

 private:
  int slow_ = 0, fast_ = 0;
  bool behind_ = false;
};

// The "srt-consumer-rate" event object.
Json consumer_rate_event(const std::string& source_id, std::uint64_t instance, const std::string& consumer_id,
                         bool behind, double encoded_fps, double input_fps);

}  // namespace zentor::srt_source
