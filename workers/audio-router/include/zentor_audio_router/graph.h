// The audio graph as the router's engine sees it: rooms, mixers, routes and
// mutes (their own headers), and the devices, the device list, the monitor
// output and the clock domain, which this build does not open yet: it has
// no devices, so every device port stays absent and the monitor stays off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor_audio_router/device_key.h"
#include "zentor_audio_router/mixer.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/room.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router {

using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr const char* kGraphUnavailable = "audio graph not available";

namespace device {
// One opened device side handed back for retirement.
struct Side {
  Key key;
  std::uint64_t epoch = 0;
};

// Result of a device open made off the main loop.
struct Outcome {};

class Devices {
 public:
  using OutcomeSink = std::function<void(Outcome)>;
  void set_outcome_sink(OutcomeSink sink) { on_outcome_ = std::move(sink); }
  // The wanted device list of the last accepted apply, with its revision.
  void set_specs(std::vector<protocol::DeviceSpec> specs, std::uint64_t revision);
  void clear_specs() { wanted_.clear(); }
  std::vector<Side> reconcile(Instant now);
  void reap(Side side);
  // Installs or refuses an opened side; true when routes must be re-synced.
  bool on_outcome(Outcome outcome, Instant now) { return false; }
  // Epoch of the open side behind a device port whose channel it has.
  std::optional<std::uint64_t> epoch(const protocol::Port& port) const { return std::nullopt; }
  // The open output side behind a device-output port, as a route target.
  std::optional<routes::Destination> sink(const protocol::Port& port) const { return std::nullopt; }
  // " dev:{}:out={}" for every open output side, for the apply log line.
  std::string pads() const { return {}; }
  // Adds "dev:{}:in:{}" levels of the open input sides.
  void meters(Json& levels) const;

 private:
  OutcomeSink on_outcome_;
  std::vector<protocol::DeviceSpec> wanted_;
  std::uint64_t revision_ = 0;
};

// Whether the NDI elements exist and can reach READY.
bool ndi_loads(const char* source_factory, const char* sink_factory);
}  // namespace device

namespace devices {
// Cached answer of "list-devices" and the commands waiting for a probe.
class Cache {
 public:
  struct Queued {
    bool start_probe = false;
  };
  std::variant<Json, Queued> request(std::uint64_t command_id, bool refresh);
  // The queued command ids, in order; a list is kept for later requests.
  std::vector<std::uint64_t> finish(const zentor::Result<Json>& list);

 private:
  std::optional<Json> cached_;
  std::vector<std::uint64_t> waiting_;
  bool probing_ = false;
};

// The device list ("uniqueId", "name", "inChannels", "outChannels",
// "isDefaultOutput", "transport"); runs on the "device-probe" thread.
zentor::Result<Json> list();
}  // namespace devices

namespace clock {
struct Actual {
  std::optional<std::string> device;  // none: the system clock
  std::optional<std::string> reason;
  Json json() const;
};

class Clock {
 public:
  const Actual& actual() const { return actual_; }
  // The changed actual clock not yet reported; taking it leaves none.
  std::optional<Actual> take_pending() { return std::exchange(pending_, std::nullopt); }

 private:
  Actual actual_;
  std::optional<Actual> pending_;
};

struct TickResult {
  std::vector<device::Side> retired;
  bool resync = false;
};
TickResult tick(Clock& clock, device::Devices& devices, Instant now);
// Switches the clock domain for an apply; the device sides it retires.
std::vector<device::Side> apply(Clock& clock, device::Devices& devices, const protocol::ClockSpec& spec, Instant now);
}  // namespace clock

namespace monitor {
// How the monitor reaches the room slots.
class Rooms {
 public:
  virtual ~Rooms() = default;
  virtual bool running(std::uint64_t room) const = 0;
  virtual zentor::Expected<void, room::Refused> attach(std::uint64_t room, zentor::gst::ElementPtr bin) = 0;
  virtual zentor::gst::ElementPtr detach(std::uint64_t room) = 0;
};

// Result of a monitor-branch open made off the main loop.
struct Outcome {};

class Monitor {
 public:
  using OutcomeSink = std::function<void(Outcome)>;
  void set_outcome_sink(OutcomeSink sink) { on_outcome_ = std::move(sink); }
  // The monitor part of an apply: target (device id, room) or none.
  void set(std::uint64_t revision, std::optional<protocol::MonitorSpec> target,
           const std::vector<std::string>& routed_devices, Rooms& rooms, Instant now) {}
  void on_outcome(Outcome outcome, Rooms& rooms, Instant now) {}
  void tick(Rooms& rooms, Instant now) {}
  // A removed room's monitor bin, stopped off the main loop.
  void room_gone(std::uint64_t room, zentor::gst::ElementPtr bin);

 private:
  OutcomeSink on_outcome_;
};
}  // namespace monitor

}  // namespace zentor_audio_router
