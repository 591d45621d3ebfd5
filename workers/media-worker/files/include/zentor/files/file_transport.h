// The host-facing transport of a played file: position, play state, speed,
// loop and in/out points held as a play clock that advances with wall time.
// It needs no pipeline; the worker core keeps one per consumer id and makes
// the real decode follow it through the file source's mirror operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/core/result.h"

namespace zentor::file_transport {

using Clock = std::chrono::steady_clock;

// What a load keeps of the media probe of the file.
struct LoadedFile {
  std::string codec;
  double duration = 0.0;    // seconds
  double frame_rate = 0.0;  // frames per second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
  // "color_transfer", "color_primaries", "color_space", "color_range",
  // "colorimetry", "mastering_display", "content_light_level" (strings or
  // null) and the four "*_code" integers (or null).
  Json colour = Json::object();
  // The probe's whole answer, kept for the worker core.
  Json probe = Json::object();
};

// Probes a file for a load (the worker core passes its media probe with the
// watchdog); its error is the load's error.
using Prober = std::function<Result<LoadedFile>(const std::string& path)>;

// The worker's media probe (with its watchdog) as a load uses it.
Result<LoadedFile> probe_for_load(const std::string& path);

// What get_state and snapshot return; its JSON form keeps this key order.
struct FileTransportState {
  bool playing = false;
  double position = 0.0;
  double duration = 0.0;
  double speed = 1.0;
  std::optional<double> in_point;
  std::optional<double> out_point;
  bool loop_enabled = false;
  bool keep_pitch = true;
  std::string file_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double frame_rate = 24.0;
  std::string codec;
};
// {"playing", "position", "duration", "speed", "inPoint", "outPoint",
// "loopEnabled", "keepPitch", "filePath", "width", "height", "frameRate",
// "codec"}, null for an absent point.
Json to_json(const FileTransportState& s);

// Within one frame (1/24 s when the rate is unknown) plus 0.1 s of the end
// (out point, else duration); never at the end with no positive duration.
bool is_at_end(const FileTransportState& s);

class FileTransport {
 public:
  // `now` is the monotonic clock the play clock reads (tests drive their own).
  explicit FileTransport(std::function<Clock::time_point()> now = Clock::now);

  // Probes `path`; on success takes its facts, position 0, not playing.
  // Speed, loop, keep-pitch and the in/out points stay.
  Result<void> load_file(const std::string& path, const Prober& probe);

  void play();
  void pause();
  void stop();
  void seek(double seconds);          // clamped to [0, duration]
  void set_position(double seconds);  // unchanged
  void go_to_start();
  void go_to_end();
  void step_forward();
  void step_backward();
  void set_speed(double speed);  // clamped to [0.1, 4.0]
  void set_loop(bool enabled);
  void set_keep_pitch(bool keep) { keep_pitch_ = keep; }
  void set_in_point(std::optional<double> seconds);   // none: the position
  void set_out_point(std::optional<double> seconds);  // none: the position
  void clear_in_out_points();

  // Advances the play clock, then reports.
  FileTransportState get_state();
  // Reports a copy advanced by the play clock; this transport stays as it is.
  FileTransportState snapshot() const;

  // The probe facts of the last load.
  const Json& colour_metadata() const { return loaded_.colour; }
  const LoadedFile& loaded() const { return loaded_; }
  // The play flag as last set, before the play clock is advanced.
  bool playing() const { return p_.playing; }
  bool has_anchor() const { return p_.anchor.has_value(); }

 private:
  struct Anchor {
    Clock::time_point at;
    double base = 0.0;
  };
  // Everything the play clock moves; snapshot works on a copy of it.
  struct Play {
    std::optional<double> in_point, out_point;
    double position = 0.0;
    double duration = 0.0;
    double speed = 1.0;
    bool playing = false;
    bool loop_enabled = false;
    std::optional<Anchor> anchor;

    double end() const { return out_point.value_or(duration); }
    double start() const { return in_point.value_or(0.0); }
  };
  static void update_position(Play& p, Clock::time_point now);
  FileTransportState state_of(const Play& p) const;

  std::function<Clock::time_point()> now_;
  Play p_;
  std::string file_path_;
  double frame_rate_ = 24.0;
  std::uint32_t width_ = 0, height_ = 0;
  bool keep_pitch_ = true;
  LoadedFile loaded_;
};

// The process-wide table of transports by consumer id, behind one mutex.
// The file-transport commands create and remove entries; the file glue reads
// them (its lock is never held while a file source operation runs).
struct TransportEntry {
  FileTransport transport;
  std::optional<std::uint64_t> generation;  // of the load that made or last loaded it
};
struct TransportTable {
  std::mutex mu;
  std::map<std::string, TransportEntry> entries;
};
TransportTable& transports();

}  // namespace zentor::file_transport
