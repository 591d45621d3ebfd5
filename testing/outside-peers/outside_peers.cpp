/*
 * Runs external programs for tests and turns what they print into values. Peer keeps a program in
 * the background, with its output going to files, until it ends or is stopped; run() starts one,
 * collects both output streams through pipes and enforces a time limit. The readers are built on
 * run(): ffprobe or ffmpeg examines a recording, and the text is parsed into times, timecodes,
 * stream data or error messages. Peer and run() share the wait helpers, so both report an end in
 * the same form.
 */
#include "outside_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zentor::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pointers refer into argv's own strings, so argv must outlive the result and stay unchanged
// until the spawn is done.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int st) {
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137, as a shell reports it.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for `pid` until `deadline`; its status, or nothing.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  // The child is checked at least once, even past the deadline. An empty result means it is still
  // running; -1 here also covers a failed waitpid, such as for a child already reaped.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_status(st);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A file name a filter graph takes as it is.
std::string plain_path(const std::string& file) {
  // Characters such as ':' and ',' have a meaning in a filter graph, so a path holding one is
  // refused, not escaped. The cast is there because isalnum is undefined for negative char values.
  for (char c : file) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-')) {
      throw std::invalid_argument("path needs escaping for a filter graph: " + file);
    }
  }
  return file;
}

}  // namespace

// ---- Peer ----------------------------------------------------------------------

Peer::Peer(const std::vector<std::string>& argv, const std::string& stdout_path, const std::string& stderr_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = argv;
  auto cargs = c_argv(args);
  int rc = posix_spawnp(&pid_, args.front().c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv.front());
}

Peer::~Peer() { stop(); }

std::optional<int> Peer::wait(std::chrono::milliseconds limit) {
  // A child can be reaped once, so its status is kept and later calls return it at once.
  if (!status_) status_ = wait_until(pid_, Clock::now() + limit);
  return status_;
}

void Peer::stop(std::chrono::milliseconds grace) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (status_) return;
  ::kill(pid_, SIGINT);
  status_ = wait_until(pid_, Clock::now() + grace);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    status_ = wait_until(pid_, Clock::now() + 10s);
  }
}

// ---- run -------------------------------------------------------------------------

Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Ran out;
  int o[2], e[2];
  // Close-on-exec keeps the original descriptors out of the child, while the dup2 copies on 1 and
  // 2 survive. The parent closes its write ends after the spawn, since a pipe reports its end when
  // the last writer is gone.
  if (::pipe2(o, O_CLOEXEC) || ::pipe2(e, O_CLOEXEC)) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<std::string> args = argv;
  auto cargs = c_argv(args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args.front().c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    return out;
  }
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* sinks[2] = {&out.out, &out.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Output read so far is kept, and the killed child is reaped after the loop.
      out.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Both pipes are watched together so that the child cannot stall on a full one while the other
    // is read.
    if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  out.status = wait_until(pid, Clock::now() + 10s).value_or(-1);
  return out;
}

// ---- Readers -----------------------------------------------------------------------

std::vector<VideoFrame> video_frames(const std::string& file) {
  Ran r = run({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + plain_path(file) + ",signalstats",
               "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
  std::vector<VideoFrame> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      // A line "1.000000,180.5" becomes a frame at 1 s with luma 180.5; lines that do not parse
      // are skipped.
      out.push_back({std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1))});
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<double> beep_onsets(const std::string& file, double min_silence_s) {
  Json frames = Json::parse(run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "frame=pts_time,nb_samples,sample_rate", "-of", "json", file})
                                .out,
                            nullptr, false);
  Ran pcm = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:a:0", "-ac", "1", "-f", "f32le", "-"});
  // Division drops a trailing partial sample. The copy avoids reading floats from a char buffer
  // directly.
  std::vector<float> samples(pcm.out.size() / sizeof(float));
  std::memcpy(samples.data(), pcm.out.data(), samples.size() * sizeof(float));
  std::vector<double> onsets;
  std::size_t index = 0;
  double quiet = 0;  // seconds of silence so far
  if (!frames.is_object()) return onsets;
  for (const auto& f : frames.value("frames", Json::array())) {
    const double t0 = std::stod(f.value("pts_time", "0"));
    const int n = f.value("nb_samples", 0);
    const double rate = std::stod(f.value("sample_rate", "48000"));
    for (int i = 0; i < n && index + i < samples.size(); ++i) {
      // An onset is the first sample above 0.05 after at least min_silence_s of quiet. In a frame
      // starting at 2.0 s at 48000 Hz, sample 480 gives 2.01. quiet starts at zero, so sound at
      // the very beginning of the file does not count.
      if (std::fabs(samples[index + i]) > 0.05f) {
        if (quiet >= min_silence_s) onsets.push_back(t0 + i / rate);
        quiet = 0;
      } else {
        quiet += 1.0 / rate;
      }
    }
    // ffprobe's frame times and ffmpeg's samples are walked in step; index is where the next frame
    // begins in the decoded samples.
    index += static_cast<std::size_t>(n);
  }
  return onsets;
}

std::vector<double> flash_to_beep(const std::vector<VideoFrame>& frames, const std::vector<double>& onsets) {
  std::vector<double> out;
  // Starting as true keeps an opening bright picture from counting as a flash.
  bool bright_before = true;  // a flash is a bright picture after a dark one
  for (const auto& f : frames) {
    const bool bright = f.luma > 150;
    if (bright && !bright_before && !onsets.empty()) {
      double best = onsets.front();
      for (double o : onsets) {
        if (std::fabs(o - f.pts) < std::fabs(best - f.pts)) best = o;
      }
      // The offset is positive when the beep comes late: a flash at 2.00 with onsets at 1.00 and
      // 2.04 gives 0.04. A flash with no beep within half a second adds nothing, so the result can
      // be shorter than the number of flashes.
      if (std::fabs(best - f.pts) < 0.5) out.push_back(best - f.pts);
    }
    bright_before = bright;
  }
  return out;
}

std::vector<double> packet_dts(const std::string& file, const std::string& stream) {
  Ran r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=dts_time", "-of",
               "csv=p=0", file});
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    try {
      out.push_back(std::stod(line));
    } catch (const std::exception&) {  // "N/A"
    }
  }
  return out;
}

Json streams(const std::string& file) {
  Json j = Json::parse(run({"ffprobe", "-v", "error", "-show_streams", "-of", "json", file}).out, nullptr, false);
  // Unparsable output gives a discarded value, not an exception, and value() needs an object,
  // hence the check.
  return j.is_object() ? j.value("streams", Json::array()) : Json::array();
}

std::string decode_errors(const std::string& file) {
  return run({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}).err;
}

std::string decode_errors_before_cut(const std::string& file, double tail_s) {
  double duration = 0;
  try {
    duration =
        std::stod(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file}).out);
  } catch (...) {
    return decode_errors(file);
  }
  // A file of 10 s with a tail of 1.5 s is decoded up to 8.5 s. One no longer than the tail is
  // checked whole, as is one whose duration cannot be read.
  if (duration <= tail_s) return decode_errors(file);
  return run({"ffmpeg", "-v", "error", "-nostdin", "-t", std::to_string(duration - tail_s), "-i", file, "-f", "null",
              "-"})
      .err;
}

std::vector<std::string> frame_timecodes(const Json& probed) {
  std::vector<std::string> out;
  if (!probed.is_object()) return out;
  for (const auto& fr : probed.value("frames", Json::array())) {
    // Missing levels default to empty arrays, so a frame without timecodes adds nothing; one with
    // several adds them in order.
    for (const auto& sd : fr.value("side_data_list", Json::array())) {
      for (const auto& tc : sd.value("timecodes", Json::array())) out.push_back(tc.value("value", ""));
    }
  }
  return out;
}

std::vector<std::string> timecodes(const std::string& file) {
  return frame_timecodes(Json::parse(
      run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-of", "json", file}).out, nullptr,
      false));
}

std::set<int> sei_payload_types(const std::string& file) {
  // trace_headers prints the parsed headers to the log at info level, so that level is needed and
  // the text is read from standard error. Copying avoids a decode, and three frames bound the
  // output.
  Ran r = run({"ffmpeg", "-v", "info", "-nostdin", "-i", file, "-map", "0:v:0", "-c", "copy", "-bsf:v",
               "trace_headers", "-frames:v", "3", "-f", "null", "-"});
  std::set<int> out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("last_payload_type_byte") == std::string::npos) continue;
    auto eq = line.rfind('=');
    // The value follows the last '=' on the line, so one ending in "= 5" adds 5; the set drops
    // repeats.
    if (eq != std::string::npos) out.insert(std::atoi(line.c_str() + eq + 1));
  }
  return out;
}

}  // namespace zentor::testing
