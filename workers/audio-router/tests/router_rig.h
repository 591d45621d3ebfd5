// The router program driven the way the host drives it, with the room
// client stand-in loaded as its plug-in: commands in, events and replies
// out, and the audio each room sent recorded in a directory of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"

namespace zentor_audio_router::testing {

using Json = nlohmann::json;

class RouterRig {
 public:
  // With `room_client` false the program runs with its built-in client;
  // `env` is added to its environment.
  explicit RouterRig(const std::string& name, bool room_client = true, std::map<std::string, std::string> env = {});
  ~RouterRig();

  void send(const Json& command);
  // The next output line that satisfies `pred`; the lines passed over are
  // kept in `seen()`. None when nothing matched in time.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The reply to `command_id`.
  Json reply(std::uint64_t command_id);
  // Waits for a "meters" line whose levels satisfy `pred`; its levels.
  std::optional<Json> levels_where(const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(8));
  const std::vector<Json>& seen() const { return seen_; }
  std::string log() { return child_->stderr_text(); }
  int shutdown();

  // A room's URL for the stand-in: the recordings carry its name.
  static std::string url(const std::string& room_name) { return "wss://standin.invalid/" + room_name; }
  std::filesystem::path dir() const { return dir_; }
  // Plays `samples` (16-bit mono 48 kHz) as a guest's track in rooms named `room_name`.
  void play_in(const std::string& room_name, const std::vector<std::int16_t>& samples);
  // The samples each room sent from now on, for `d`, after letting changes
  // settle, by room name.
  std::map<std::string, std::vector<std::int16_t>> record_all(const std::vector<std::string>& room_names,
                                                          std::chrono::milliseconds d = std::chrono::milliseconds(600),
                                                          std::chrono::milliseconds settle = std::chrono::milliseconds(400));
  std::vector<std::int16_t> record(const std::string& room_name, std::chrono::milliseconds d = std::chrono::milliseconds(600),
                                   std::chrono::milliseconds settle = std::chrono::milliseconds(400)) {
    return record_all({room_name}, d, settle)[room_name];
  }
  // Frame arrival times (microseconds) and sample count of what a room sent so far.
  std::vector<long long> frame_times(const std::string& room_name) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> child_;
  std::vector<Json> seen_;
};

// The standard output of a shell command (a measuring program).
std::string run(const std::string& command);
// The overall RMS level in dB that ffmpeg's astats reads from 16-bit mono samples.
double ffmpeg_rms_db(const std::vector<std::int16_t>& samples, const std::filesystem::path& scratch);
// 16-bit mono 48 kHz samples of `expr` (an ffmpeg aevalsrc expression) made by ffmpeg.
std::vector<std::int16_t> ffmpeg_samples(const std::string& expr, double seconds, const std::filesystem::path& scratch);

}  // namespace zentor_audio_router::testing
