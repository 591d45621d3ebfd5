// The clock domain: every device pipeline runs on one clock, the system
// clock or the clock of one input device the host chose. The clock follows
// that device while it runs, falls back to the system clock with a reason
// when it does not, returns when the device has run for a while, and
// reports each change as a "clock" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/device.h"
#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::clock {

using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

enum class Reason { Lost, NoInputs, NotConfigured, DidNotOpen, Returned };
// "clock device lost", ..., "returned".
const char* reason_text(Reason r);

// The clock in force, as the "clock" event shows it.
struct Actual {
  std::optional<std::string> device;  // none: the system clock
  std::optional<std::string> reason;
  bool operator==(const Actual&) const = default;
  Json json() const;
};

struct System {};
// A device clock was chosen and is not running yet; `idle`: no device side
// was opening or open when it was chosen.
struct Waiting {
  std::string id;
  Instant since;
  bool idle = false;
};
struct Active {
  std::string id;
  bool returned = false;
};
struct Fallback {
  std::string id;
  Reason reason = Reason::Lost;
};
using State = std::variant<System, Waiting, Active, Fallback>;

class Clock {
 public:
  const Actual& actual() const { return actual_; }
  // The changed actual clock not yet reported; taking it leaves none.
  std::optional<Actual> take_pending() { return std::exchange(pending_, std::nullopt); }
  const State& state() const { return state_; }
  std::uint64_t epoch() const { return epoch_; }
  // Switches the state: a change of clock source counts an epoch and drops
  // the sample; a changed actual becomes pending.
  void go(State next);

  struct Sample {
    GstClockTime time = GST_CLOCK_TIME_NONE;
    Instant seen;  // when that reading was first seen: the clock last moved
    std::optional<Instant> tick_before;  // the tick before `seen`
  };
  std::optional<Sample> sample;
  std::optional<Instant> last_tick;

 private:
  Actual actual_;
  std::optional<Actual> pending_;
  State state_ = System{};
  std::uint64_t epoch_ = 0;
};

// The device whose clock a state is about, if any.
const std::string* device_of(const State& s);

// The domain the device manager runs on for the clock's state.
device::Domain domain(const Clock& clock, const device::Devices& devices);
// Applies an apply's clock choice (after its device list was stored) and
// reconciles the devices; the sides to reap.
std::vector<device::Retired> apply(Clock& clock, device::Devices& devices, const protocol::ClockSpec& choice,
                                   Instant now);
struct Ticked {
  std::vector<device::Retired> retired;
  bool resync = false;  // routes need a sync
};
// The 250 ms step: samples the clock, ticks the devices, falls back or
// returns.
Ticked tick(Clock& clock, device::Devices& devices, Instant now);

}  // namespace zentor_audio_router::clock
