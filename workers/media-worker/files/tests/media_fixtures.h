// Small media files made by ffmpeg once per test process (320x240 unless the
// case is about the size, 2 s, the main H.264 clip 4 s), removed at exit;
// and helpers shared by the file tests: shell commands, ports, waits, a copy
// of standard error.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentor::testing::media {

using namespace std::chrono_literals;

struct Fixture {
  std::string name;
  std::string file;   // path, once made
  std::string ffmpeg;  // arguments between the inputs and the output file
  bool tone = true;    // a 440 Hz tone as audio
  double duration = 2.0;
  int width = 320, height = 240;
  double gop = 1.0;          // seconds between keyframes
  std::string raw_format;    // the decoded format the file tees carry
  bool full_range = false;
  bool interlaced = false;
};

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

inline std::filesystem::path work_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("zentor-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The clips, made on first use.
inline const std::vector<Fixture>& fixtures() {
  static std::vector<Fixture> all = [] {
    const std::string x264 = "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p";
    std::vector<Fixture> v = {
        {"h264_bframes", "h264.mp4", x264 + " -c:a aac", true, 4.0, 320, 240, 1.0, "I420"},
        {"hevc_10bit", "hevc10.mp4",
         "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params log-level=error:keyint=25:bframes=2 -c:a aac", true,
         2.0, 320, 240, 1.0, "I420_10LE"},
        {"prores", "prores.mov", "-c:v prores_ks -profile:v 2 -c:a pcm_s16le", true, 2.0, 320, 240, 0.04, "I422_10LE"},
        {"odd_width", "odd854.mp4", x264 + " -c:a aac", true, 2.0, 854, 480, 1.0, "I420"},
        {"no_audio", "silent.mp4", x264, false, 2.0, 320, 240, 1.0, "I420"},
        {"full_range", "fullrange.mp4",
         "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuvj420p -color_range pc -c:a aac", true, 2.0, 320, 240,
         1.0, "I420", true},
        {"interlaced", "interlaced.mp4",
         "-vf setfield=tff -c:v libx264 -preset veryfast -flags +ildct+ilme -x264opts tff=1 -g 25 -pix_fmt yuv420p "
         "-c:a aac",
         true, 2.0, 320, 240, 1.0, "I420", false, true},
    };
    for (auto& f : v) {
      auto path = work_dir() / f.file;
      std::string video = "-f lavfi -i testsrc2=size=" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                          ":rate=25";
      std::string audio = f.tone ? " -f lavfi -i sine=frequency=440:sample_rate=48000" : "";
      std::string t = std::to_string(f.duration);
      run("ffmpeg -v error -y " + video + audio + " -t " + t + " " + f.ffmpeg + " '" + path.string() + "' 2>&1");
      f.file = path.string();
      EXPECT_TRUE(std::filesystem::exists(path)) << "ffmpeg did not make " << path;
    }
    return v;
  }();
  return all;
}

inline const Fixture& fixture(const std::string& name) {
  for (const auto& f : fixtures()) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no fixture " + name);
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
  }
};

// Ports of this test process, apart from other test processes running now.
inline int port(int n) { return 23000 + static_cast<int>(getpid() % 400) * 20 + n; }

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Copies everything written to standard error while it lives (and still
// passes it on).
class StderrCopy {
 public:
  StderrCopy() {
    int fds[2];
    if (pipe(fds) != 0) return;
    saved_ = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(read_fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        if (saved_ >= 0) (void)!write(saved_, buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~StderrCopy() {
    if (saved_ < 0) return;
    dup2(saved_, 2);  // the pipe's last writer goes: the reader sees its end
    reader_.join();
    close(read_fd_);
    close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&] { return text().find(needle) != std::string::npos; }, limit);
  }
  std::size_t count(const std::string& needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
};

}  // namespace zentor::testing::media
