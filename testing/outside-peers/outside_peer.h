// Programs nobody here wrote (srt-live-transmit, ffmpeg, ffprobe) as peers
// of the worker in tests: a peer runs as a child process with its standard
// output in a file, and is stopped by its own process id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "worker_process.h"

namespace zentor::testing::outside {

// Standard output of a shell command (for ffprobe and ffmpeg checks whose
// arguments are built by the test itself).
inline std::string run(const std::string& cmd) { return command_output(cmd); }

inline std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A scratch directory of this test process, removed with the object (kept
// when ZENTOR_TEST_KEEP is set).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    if (std::getenv("ZENTOR_TEST_KEEP")) return;  // kept for a look after a failure
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& f) const { return path_ / f; }

 private:
  std::filesystem::path path_;
};

// One outside program: standard output to `out`, standard error to
// `out` + ".err". Stopped with SIGINT (SIGKILL after 5 s) on stop() or when
// the object goes.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::filesystem::path& out) : out_(out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  std::uintmax_t out_bytes() const { return size_of(out_); }
  std::string err_text() const { return read_file(out_.string() + ".err"); }

  // True once the program has ended by itself (its status is then kept).
  bool ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Waits for the program to end by itself, at most `limit`.
  bool wait_end(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    if (!wait_end(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// srt-live-transmit receiving SRT as a listener on `port` (with the SRT
// options in `params`, for example "&passphrase=…") and writing what it
// gets to `out`.
inline std::vector<std::string> srt_live_listener(int port, const std::string& params = "") {
  return {"srt-live-transmit", "-q", "srt://:" + std::to_string(port) + "?mode=listener" + params, "file://con"};
}

// The number of video frames ffprobe counts in a recording. (What ffmpeg
// reports while decoding it: decode_errors of outside_peers.h.)
inline int video_frames(const std::filesystem::path& file) {
  std::string n = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                      "csv=p=0 '" +
                      file.string() + "' 2>/dev/null");
  try {
    return std::stoi(n);
  } catch (...) {
    return 0;
  }
}

}  // namespace zentor::testing::outside
