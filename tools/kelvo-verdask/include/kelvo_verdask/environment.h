// What a stress test, a cool-down and a profile run reach outside
// themselves: the output streams, the clock, the machine monitor, the
// pipeline sessions, the codec probes, where test media live and the fan
// controls. Real runs use Environment::real(); tests replace single members.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/inspector/types.h"
#include "kelvo_verdask/error.h"
#include "kelvo_verdask/monitor.h"
#include "kelvo_verdask/session.h"

namespace kelvo_verdask {

// The fan controls of the cool-down: the hardware-monitor device directory
// and the NVIDIA settings program.
struct FanControl {
  std::string hwmon_root = "/sys/class/hwmon";
  std::string nvidia_settings = "nvidia-settings";
};

struct Environment {
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  std::ostream* out = nullptr;  // progress lines
  std::ostream* err = nullptr;  // notes, warnings and per-item errors
  std::istream* in = nullptr;   // the profile's confirmation answer

  std::function<Instant()> now;
  std::function<void(Duration)> sleep;

  std::function<Result<std::unique_ptr<monitor::Monitor>>()> make_monitor;
  std::function<std::unique_ptr<session::Session>(std::uint32_t id, std::string description)> make_session;
  std::function<kelvo::inspector::Outcome<std::vector<kelvo::inspector::EncoderCapability>>()> probe_encoders;
  std::function<kelvo::inspector::Outcome<std::vector<kelvo::inspector::DecoderCapability>>()> probe_decoders;

  // Where the stress test looks for decode test files.
  std::string media_dir = ".";
  FanControl fans;

  // Standard streams, the steady clock, the inspector's monitor and probes,
  // GStreamer pipeline sessions, the real hwmon tree and nvidia-settings.
  static Environment real();

  double seconds_since(Instant start) const { return std::chrono::duration<double>(now() - start).count(); }
};

}  // namespace kelvo_verdask
