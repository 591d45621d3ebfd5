// Outside peers of the worker's streams: ffmpeg and srt-live-transmit as
// senders, relays and receivers, started as programs with their own
// arguments (never through a shell), and ffprobe / ffmpeg reading back what
// a receiver recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zentor::testing {

// A running program. Standard output goes to `stdout_path` (discarded when
// empty), standard error to `stderr_path` (discarded when empty). Stopped
// with SIGINT, then SIGKILL, when the object goes.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, const std::string& stdout_path = "",
                const std::string& stderr_path = "");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until it ends by itself: its exit status, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGINT, then SIGKILL once `grace` passed.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Ran {
  int status = -1;  // exit status, 128 + signal, -1 when it could not start
  bool timed_out = false;
  std::string out;
  std::string err;
};
// Runs a program to its end (killed after `limit`), both streams captured.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

// ---- What ffprobe and ffmpeg read back from a recording ----

using Json = nlohmann::json;

struct VideoFrame {
  double pts = 0;   // seconds
  double luma = 0;  // mean Y' of the picture, 0..255
};
// Every decoded picture of the first video stream.
std::vector<VideoFrame> video_frames(const std::string& file);
// The instants (stream time, seconds) at which the first audio stream turns
// loud after at least `min_silence_s` of silence.
std::vector<double> beep_onsets(const std::string& file, double min_silence_s = 0.1);
// For each bright picture (a flash) that has a beep onset within half a
// second: onset minus picture time, in seconds.
std::vector<double> flash_to_beep(const std::vector<VideoFrame>& frames, const std::vector<double>& onsets);
// The decoding timestamps (seconds) of the packets of one stream
// (`stream`: an ffprobe stream specifier such as "a:0"), in file order;
// packets without one are left out.
std::vector<double> packet_dts(const std::string& file, const std::string& stream);
// ffprobe's "streams" array.
Json streams(const std::string& file);
// What ffmpeg reports at level "error" while decoding every stream.
std::string decode_errors(const std::string& file);
// The same for a recording of a live stream that ended when its sender went
// away: the last coded frame in it may be cut where the stream stopped, so
// the last `tail_s` seconds are left out (audio sits up to a few hundred
// milliseconds ahead of its picture in the multiplex).
std::string decode_errors_before_cut(const std::string& file, double tail_s = 0.5);
// The SMPTE timecode of each picture that carries one, in picture order.
std::vector<std::string> timecodes(const std::string& file);
// The same from ffprobe's "-show_frames" JSON.
std::vector<std::string> frame_timecodes(const Json& probed);
// The SEI payload types in the first pictures of the first video stream.
std::set<int> sei_payload_types(const std::string& file);

}  // namespace zentor::testing
