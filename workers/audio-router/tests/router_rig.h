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
  // `env` is added to its environment. Rigs given the same `rooms`
  // directory meet in the same rooms (the directory is then the caller's).
  explicit RouterRig(const std::string& name, bool room_client = true, std::map<std::string, std::string> env = {},
                     std::filesystem::path rooms = {});
  ~RouterRig();

  void send(const Json& command);
  // The next output line that satisfies `pred`; the lines passed over are
  // kept in `seen()`. None when nothing matched in time.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The reply to `command_id` (an empty object when none came in time).
  Json reply(std::uint64_t command_id);
  // Waits for a "meters" line whose levels satisfy `pred`; its levels.
  std::optional<Json> levels_where(const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(8));
  const std::vector<Json>& seen() const { return seen_; }
  // The program's "ready" event (null when none came).
  const Json& ready() const { return ready_; }
  std::string log() { return child_->stderr_text(); }
  int shutdown();

  // A room's URL for the stand-in: the recordings carry its name.
  static std::string url(const std::string& room_name) { return "wss://standin.invalid/" + room_name; }
  std::filesystem::path dir() const { return dir_; }
  // A directory for rigs that meet in the same rooms.
  static std::filesystem::path shared_rooms(const std::string& name);
  // Scripts the stand-in's rooms (a control line, see standin_room_client.h)
  // and waits until this rig's program has applied it.
  void control(const std::string& line);
  // "IDENTITY TOKEN-ID" of each join of room `room_name` so far.
  std::vector<std::string> joins(const std::string& room_name) const;
  // The next "room-state" of room `n` that satisfies `pred`.
  std::optional<Json> room_state(std::uint64_t n, const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the latest "room-state" of room `n` (also one already read)
  // satisfies `pred`.
  std::optional<Json> room_now(std::uint64_t n, const std::function<bool(const Json&)>& pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the program wrote so far: standard output (without meters)
  // and standard error.
  std::string everything_written();
  // Plays `samples` (16-bit mono 48 kHz) as a guest's track in rooms named `room_name`.
  void play_in(const std::string& room_name, const std::vector<std::int16_t>& samples);
  // `d` of the samples each room sends once changes had `settle` to reach
  // it, by room name; counted in samples, so a loaded machine only takes
  // longer (a room that sends nothing for 3 s gives what it sent).
  std::map<std::string, std::vector<std::int16_t>> record_all(const std::vector<std::string>& room_names,
                                                          std::chrono::milliseconds d = std::chrono::milliseconds(600),
                                                          std::chrono::milliseconds settle = std::chrono::milliseconds(400));
  std::vector<std::int16_t> record(const std::string& room_name, std::chrono::milliseconds d = std::chrono::milliseconds(600),
                                   std::chrono::milliseconds settle = std::chrono::milliseconds(400)) {
    return record_all({room_name}, d, settle)[room_name];
  }
  // `d` of what a room sends where its tone sounds: the dropouts a loaded
  // machine puts in (see `without_dropouts`) are left out and made up by
  // recording on, over at most 10 s of what it sent; a test failure when the
  // tone sounded for less than `d` of that.
  std::vector<std::int16_t> record_tone(const std::string& room_name,
                                        std::chrono::milliseconds d = std::chrono::milliseconds(600),
                                        std::chrono::milliseconds settle = std::chrono::milliseconds(400));
  // Frame arrival times (microseconds) and sample count of what a room sent so far.
  std::vector<long long> frame_times(const std::string& room_name) const;

 private:
  std::filesystem::path dir_;
  bool own_dir_ = true;
  long pid_ = 0;
  Json ready_;
  std::unique_ptr<Child> child_;
  std::vector<Json> seen_;
  std::string written_;
  std::map<std::uint64_t, Json> rooms_;  // the latest "room-state" of each room
};

// The standard output of a shell command (a measuring program).
std::string run(const std::string& command);
// The overall RMS level in dB that ffmpeg's astats reads from 16-bit mono
// samples; throws when there are none.
double ffmpeg_rms_db(const std::vector<std::int16_t>& samples, const std::filesystem::path& scratch);
// The level of a tone in what a room sent, as ffmpeg reads it, leaving out
// dropouts (`without_dropouts`); throws when dropouts took more than half of
// it (`record_tone` gives samples without them).
double ffmpeg_tone_db(const std::vector<std::int16_t>& samples, const std::filesystem::path& scratch);
// 16-bit mono 48 kHz samples of `expr` (an ffmpeg aevalsrc expression) made by ffmpeg.
std::vector<std::int16_t> ffmpeg_samples(const std::string& expr, double seconds, const std::filesystem::path& scratch);

}  // namespace zentor_audio_router::testing
