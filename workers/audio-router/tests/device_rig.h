// The stand-in audio devices of a router rig (its test back end): the
// device script and control files in the rig's directory, and what each
// output device received, read back by ffmpeg.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router_rig.h"

namespace zentor_audio_router::testing {

// The environment that gives the router the test back end, its waits
// scaled by `time_scale`.
std::map<std::string, std::string> device_backend_env(double time_scale);

// RMS in dB per channel, as ffmpeg's astats reads it, of a file of
// interleaved 32-bit float samples at 48 kHz.
std::vector<double> ffmpeg_levels(const std::filesystem::path& f32, unsigned channels);
// `samples` (interleaved, `c` channels) without dropouts: runs of at least
// 5 ms of frames silent on every channel; unchanged when all is silent.
std::vector<float> without_dropouts(const std::vector<float>& samples, unsigned c);

class StandinAudio {
 public:
  explicit StandinAudio(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Replaces devices.json.
  void script(const Json& script) const;
  // Creates a device's control file (".stall", ".refuse", ...) with `text`.
  void set(const std::string& id, const std::string& control, const std::string& text = "") const;
  void clear(const std::string& id, const std::string& control) const;
  void freeze_clock(bool frozen) const;

  // Bytes an output device has received so far (0 when none).
  std::uintmax_t received(const std::string& id) const;
  // Its channel count as negotiated.
  unsigned channels(const std::string& id) const;
  // RMS in dB per channel, as ffmpeg's astats reads it, of the last `span`
  // an output device received; empty when it has received less. Dropouts
  // (runs of at least 5 ms in which every channel is exactly silent, which a
  // loaded machine puts in when a live mixer times out on a late input) are
  // left out unless everything is silent; NaN on every channel when they
  // took more than half of it.
  std::vector<double> levels(const std::string& id, std::chrono::milliseconds span) const;
  // Frequency in Hz of one channel over the last `span`.
  double frequency(const std::string& id, unsigned channel, std::chrono::milliseconds span) const;

 private:
  std::filesystem::path file(const std::string& id, const std::string& suffix) const;
  std::vector<float> tail(const std::string& id, std::chrono::milliseconds span) const;
  std::filesystem::path dir_;
};

// The arrival of one output line.
struct Arrival {
  Json line;
  std::chrono::steady_clock::time_point at;
};
// The next line that satisfies `pred`, with its arrival time.
std::optional<Arrival> arrive(RouterRig& r, const std::function<bool(const Json&)>& pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
// A line that satisfies `pred`, among those already passed over or the next.
std::optional<Json> seen_or_next(RouterRig& r, const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// One line for each predicate, in whatever order they come; none when one
// did not come in time.
std::optional<std::vector<Json>> wait_each(RouterRig& r, const std::vector<std::function<bool(const Json&)>>& preds,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// A "device-state" line of (side, id), with `state` unless empty.
std::function<bool(const Json&)> device_state(const std::string& side, const std::string& id,
                                              const std::string& state = "");
// A "clock" line.
bool is_clock(const Json& j);

}  // namespace zentor_audio_router::testing
