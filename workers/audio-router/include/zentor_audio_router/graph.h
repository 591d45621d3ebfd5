// The audio graph as the router's frame sees it: rooms, mixers, devices and
// the device list, routes and mutes, the monitor output and the clock
// domain. This build carries the frame only: the graph holds nothing, and
// what would build pipelines fails with `kGraphUnavailable`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"
#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router {

using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr const char* kGraphUnavailable = "audio graph not available";

namespace routes {
// Tee taps per source port, shared by devices, rooms and mixers.
class Taps {};
// Endpoint probe: the epoch of what stands behind a port, none when absent.
using Probe = std::function<std::optional<std::uint64_t>(const protocol::Port&)>;
using RouteKey = std::pair<protocol::Port, protocol::Port>;

struct Route {
  protocol::Port from;
  protocol::Port to;
  double gain_db = 0;
  bool muted = false;
  std::optional<double> pan;
  // None when a port does not parse.
  static std::optional<Route> from_spec(const protocol::XpSpec& spec);
};

class Routes {
 public:
  void set_desired(std::vector<Route> routes);
  void sync(Taps& taps, const Probe& probe);
  bool detach_touching(Taps& taps, const std::vector<protocol::Port>& ports);
  bool detach_side(Taps& taps, const std::string& device_key, std::uint64_t epoch);
  bool detach_all(Taps& taps);
  bool detach_failed(Taps& taps, const std::vector<RouteKey>& failed);
  std::size_t count() const { return desired_.size(); }

 private:
  std::vector<Route> desired_;
};

// Failed route keys noted by streaming threads, cleared by the call.
std::vector<RouteKey> take_errors();
}  // namespace routes

namespace device {
// One opened device side handed back for retirement.
struct Side {
  std::string key;  // device id and direction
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
}  // namespace clock

namespace room {
// One room's pipeline "room-{}". Not built in this build: `start` fails.
class Room {
 public:
  static zentor::Result<std::unique_ptr<Room>> start(std::uint64_t room, std::uint64_t revision,
                                                      bool mute_all);
  void stop() {}
  double mix_db() const { return -120; }
  double return_db() const { return -120; }
  // The monitor branch taken out of the room, if it had one.
  std::optional<std::uint64_t> detach_monitor() { return std::nullopt; }
};
}  // namespace room

namespace monitor {
// How the monitor reaches the room slots.
class Rooms {
 public:
  virtual ~Rooms() = default;
  virtual bool running(std::uint64_t room) const = 0;
  virtual zentor::Result<void> attach(std::uint64_t room) = 0;
  virtual std::optional<std::uint64_t> detach(std::uint64_t room) = 0;
};

// Result of a monitor-branch open made off the main loop.
struct Outcome {};

class Monitor {
 public:
  using OutcomeSink = std::function<void(Outcome)>;
  void set_outcome_sink(OutcomeSink sink) { on_outcome_ = std::move(sink); }
  void on_outcome(Outcome outcome, Rooms& rooms, Instant now) {}
  void tick(Rooms& rooms, Instant now) {}
  void room_gone(std::uint64_t room, std::optional<std::uint64_t> branch) {}

 private:
  OutcomeSink on_outcome_;
};
}  // namespace monitor

namespace mixer {
// One running mixer pipeline "mix-{}". Not built in this build.
class Mixer {
 public:
  static zentor::Result<std::unique_ptr<Mixer>> build(const protocol::MixSpec& spec, routes::Taps& taps,
                                                       std::uint64_t revision);
  // Pipeline to NULL, on the calling (main-loop) thread.
  void stop() {}
  std::uint64_t epoch() const { return 0; }
  std::uint16_t out_channels() const { return 1; }
  std::vector<std::pair<std::uint16_t, double>> levels() const { return {}; }
};

// A remembered test tone, re-applied when its mixer is rebuilt.
struct Tone {
  std::uint64_t epoch = 0;
  std::uint32_t hz = 0;
};
}  // namespace mixer

namespace mute {
// Mutes every registered volume for a mute-all of `revision`; the count.
std::size_t sweep(std::uint64_t revision);
// Undoes a mute-all older than `revision`; none when it was not on.
std::optional<std::size_t> unmute(std::uint64_t revision);
}  // namespace mute

}  // namespace zentor_audio_router
