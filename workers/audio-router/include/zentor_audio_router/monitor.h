// The monitor output: one room's received mix played on a local output
// device. The bin is opened on a "monitor-open" thread, then plugged into
// the room pipeline behind the tee of its mix bus; it is watched for
// stalls, retried with backoff, and reported as "device-state" events with
// "side" "monitor".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor_audio_router/device.h"
#include "zentor_audio_router/devices.h"
#include "zentor_audio_router/room.h"

namespace zentor_audio_router::monitor {

namespace gst = zentor::gst;
using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

// Numbers the monitor bins "monitor-{}"; the first is 0.
extern std::atomic<std::uint64_t> SEQ;

struct Target {
  std::string device;
  std::uint64_t room = 0;
  bool operator==(const Target&) const = default;
};

// An open monitor bin and the count of buffers that reached its sink.
struct Branch {
  gst::ElementPtr bin;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
};

struct Opened {
  gst::ElementPtr bin;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::uint64_t epoch = 0;
};
struct Failed {
  std::string error;
  std::uint64_t epoch = 0;
  gst::ElementPtr bin;  // to be stopped, when there is one
};
struct Stopped {};
using Outcome = std::variant<Opened, Failed, Stopped>;
using OutcomeSink = std::function<void(Outcome)>;

// How the monitor reaches the room slots.
class Rooms {
 public:
  virtual ~Rooms() = default;
  virtual bool running(std::uint64_t room) const = 0;
  virtual zentor::Expected<void, room::Refused> attach(std::uint64_t room, gst::ElementPtr bin) = 0;
  virtual gst::ElementPtr detach(std::uint64_t room) = 0;
};

// The refusal texts.
inline constexpr const char* kRouted = "monitor output is a routed device";
inline constexpr const char* kVirtual = "monitor output is a virtual or aggregate device";
inline constexpr const char* kLoopback = "monitor output is a loopback or network device";
// Why `device` may not play the monitor, if it may not.
std::optional<std::string> refusal(const std::string& device, const std::vector<std::string>& routed,
                                   const devices::Cache& cache);

// Builds and starts a monitor bin around a sink of `sink_factory` for
// `device` (set through `device_property`); runs on the opener thread.
zentor::Expected<Branch, Failed> open(const std::string& sink_factory, const std::string& device_property,
                                      const std::string& device);

class Monitor {
 public:
  Monitor();
  Monitor(std::string sink_factory, std::string device_property, device::Emit emit);
  Monitor(Monitor&&) = default;
  Monitor& operator=(Monitor&&) = default;

  void set_outcome_sink(OutcomeSink sink) { sink_ = std::move(sink); }
  // The monitor part of an apply: target or none, the apply's device ids.
  void set(std::uint64_t revision, std::optional<protocol::MonitorSpec> target,
           const std::vector<std::string>& routed, const devices::Cache& cache, Rooms& rooms, Instant now);
  void tick(Rooms& rooms, Instant now);
  void on_outcome(Outcome outcome, Rooms& rooms, Instant now);
  // A room was removed (its monitor bin, if it had one).
  void room_gone(std::uint64_t room, gst::ElementPtr bin);

  const std::optional<Target>& target() const { return target_; }
  const device::Life<Branch>& life() const { return life_; }

 private:
  void step(Rooms& rooms, Instant now);
  // Drops the active target; an open branch is stopped (the bin the room
  // gave back, else its own).
  void leave(gst::ElementPtr removed);
  void start(Instant now);
  void failed(std::uint64_t epoch, const Target& target, const std::string& text, Instant now);
  void show(const Target& target, const std::string& state, std::optional<std::string> error);
  void stop_off_loop(gst::ElementPtr bin);

  std::optional<Target> target_;
  std::optional<Target> active_;
  struct Shown {
    Target target;
    std::string state;
    std::optional<std::string> error;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> last_shown_;
  device::Life<Branch> life_;
  std::string sink_factory_;
  std::string device_property_ = "unique-id";
  OutcomeSink sink_;
  std::uint64_t revision_ = 0;
  std::optional<std::string> refusal_;
  bool has_opened_ = false;
  device::Emit emit_;
};

}  // namespace zentor_audio_router::monitor
