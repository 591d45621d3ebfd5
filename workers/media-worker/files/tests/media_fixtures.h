// Small media files made by ffmpeg (320x240 unless the case is about the
// size, 2 s, the main H.264 clip 4 s), each made once for all the processes
// of a test binary and kept in its build directory (ZENTOR_MEDIA_FIXTURES);
// and helpers shared by the file tests: shell commands, ports, waits, a copy
// of standard error.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ports.h"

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
  std::string ext;  // the container, by its file name; .mp4 (.mov for ProRes) when empty
};

// The frame number written into the picture as a barcode: 16 bits, least
// significant first, each a 16x32 block at the top left, white for 1.
inline constexpr int kCodeBits = 16, kCodeBlock = 16, kCodeHeight = 32;
inline std::string frame_code_filter() {
  return "\"geq=lum='if(lt(Y," + std::to_string(kCodeHeight) + "),if(lt(X," + std::to_string(kCodeBits * kCodeBlock) +
         "),16+219*mod(floor(N/pow(2,floor(X/" + std::to_string(kCodeBlock) +
         "))),2),16),lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)'\"";
}
// Reads the code back from a grey picture `stride` bytes wide.
inline int read_frame_code(const std::uint8_t* grey, int stride) {
  int v = 0;
  for (int b = 0; b < kCodeBits; ++b) {
    if (grey[(kCodeHeight / 2) * stride + b * kCodeBlock + kCodeBlock / 2] > 128) v |= 1 << b;
  }
  return v;
}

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

// A directory of this process for what a test writes.
inline std::filesystem::path work_dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("zentor-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The clips; `file` holds the file name until fixture() makes it.
inline std::vector<Fixture>& fixtures() {
  static std::vector<Fixture> all = [] {
    const std::string x264 = "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p";
    const std::string x264_no_b = "-c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p";
    return std::vector<Fixture>{
        {"h264_bframes", "h264", x264 + " -c:a aac", true, 4.0, 320, 240, 1.0, "I420"},
        {"hevc_10bit", "hevc10",
         "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params log-level=error:keyint=25:bframes=2 -c:a aac", true,
         2.0, 320, 240, 1.0, "I420_10LE"},
        {"prores", "prores", "-c:v prores_ks -profile:v 2 -c:a pcm_s16le", true, 2.0, 320, 240, 0.04, "I422_10LE"},
        {"odd_width", "odd854", x264 + " -c:a aac", true, 2.0, 854, 480, 1.0, "I420"},
        {"no_audio", "silent", x264, false, 2.0, 320, 240, 1.0, "I420"},
        {"full_range", "fullrange",
         "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuvj420p -color_range pc -c:a aac", true, 2.0, 320, 240,
         1.0, "I420", true},
        {"interlaced", "interlaced",
         "-vf setfield=tff -c:v libx264 -preset veryfast -flags +ildct+ilme -x264opts tff=1 -g 25 -pix_fmt yuv420p "
         "-c:a aac",
         true, 2.0, 320, 240, 1.0, "I420", false, true},
        // Row player clips: Opus in MP4; MP3 in a transport stream under an
        // MP4 name (the content decides the demultiplexer); AV1.
        {"opus_audio", "opus", x264_no_b + " -c:a libopus", true, 2.0, 320, 240, 1.0, "I420"},
        {"mp3_ts", "mp3ts", x264_no_b + " -c:a libmp3lame -f mpegts", true, 2.0, 320, 240, 1.0, "I420"},
        {"av1", "av1", "-c:v libsvtav1 -preset 12 -g 25 -pix_fmt yuv420p -c:a aac", true, 2.0, 320, 240, 1.0, "I420"},
        // Seek clips, 8 s with the frame number in the picture, in the
        // containers users bring: H.264/AAC and MPEG-2/MP2 in transport
        // streams (whose clock starts well before the first picture),
        // H.264/AAC in MP4,
        // VP9/Opus in Matroska and VP8/Vorbis in WebM with a keyframe every
        // 2 s.
        {"ts_numbered", "tsnum", "-vf " + frame_code_filter() + " " + x264 + " -c:a aac", true, 8.0, 320, 240, 1.0,
         "I420", false, false, ".ts"},
        {"mp4_numbered", "mp4num", "-vf " + frame_code_filter() + " " + x264 + " -c:a aac", true, 8.0, 320, 240, 1.0,
         "I420"},
        {"mpeg2_ts", "mpeg2ts", "-vf " + frame_code_filter() + " -c:v mpeg2video -q:v 3 -bf 2 -g 12 -color_primaries bt470bg -color_trc bt709 -colorspace bt470bg -c:a mp2",
         true,
         8.0, 320, 240, 0.48, "I420", false, false, ".ts"},
        {"mkv_numbered", "mkvnum",
         "-vf " + frame_code_filter() +
             " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 2M -g 50 -pix_fmt yuv420p -c:a libopus",
         true, 8.0, 320, 240, 2.0, "I420", false, false, ".mkv"},
        {"webm_numbered", "webmnum",
         "-vf " + frame_code_filter() + " -c:v libvpx -deadline realtime -cpu-used 8 -b:v 2M -g 50 -c:a libvorbis",
         true, 8.0, 320, 240, 2.0, "I420", false, false, ".webm"},
        // A phone's variable rate: pictures 35.75 ms apart on average, each
        // up to 18 ms late (about 28 fps, no broadcast rate).
        {"vfr_phone", "vfr", "-vf \"settb=1/1000,setpts='(N*143/4+mod(N\\,3)*9)/1000/TB'\" -fps_mode vfr -enc_time_base:v 1:1000 " + x264_no_b + " -c:a aac",
         true, 4.0, 320, 240, 1.0, "I420"},
        // HEVC Main 10 PQ with its own mastering display (4000 and 0.005
        // nits) and light level (1500, 300).
        {"hdr10", "hdr10",
         "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params "
         "'log-level=error:keyint=25:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
         "master-display=G(8500,39850)B(6550,2300)R(35400,14600)WP(15635,16450)L(40000000,50):max-cll=1500,300:"
         "hdr10-opt=1:repeat-headers=1' -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac",
         true, 2.0, 320, 240, 1.0, "I420_10LE", false, false, ".mp4"},
        // Files as users bring them, all under MP4 names: 5.1 AAC (the MP4
        // sample entry says 2 channels), VP9/Opus Matroska, VP8/Vorbis WebM,
        // MPEG-2 with MP2 in a transport stream ("mpeg2_in_ts"), and one GOP of 10 s.
        {"aac_51", "aac51", x264_no_b + " -c:a aac -ac 6", true, 2.0, 320, 240, 1.0, "I420"},
        {"vp9_mkv", "vp9mkv",
         "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25 -pix_fmt yuv420p -c:a libopus -f matroska", true, 2.0, 320,
         240, 1.0, "I420"},
        {"vp8_webm", "vp8webm", "-c:v libvpx -deadline realtime -cpu-used 8 -g 25 -c:a libvorbis -f webm", true, 2.0,
         320, 240, 1.0, "I420"},
        {"mpeg2_in_ts", "mpeg2in", "-c:v mpeg2video -g 25 -bf 0 -c:a mp2 -f mpegts", true, 2.0, 320, 240, 1.0, "I420"},
        {"long_gop", "longgop", "-c:v libx264 -preset veryfast -bf 0 -g 250 -sc_threshold 0 -pix_fmt yuv420p -c:a aac",
         true, 6.0, 320, 240, 10.0, "I420"},
    };
  }();
  return all;
}

// The fixture with its file made (once; concurrent makers each write their
// own temporary file and the last rename wins).
inline const Fixture& fixture(const std::string& name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  for (auto& f : fixtures()) {
    if (f.name != name) continue;
    if (f.file.find('/') != std::string::npos) return f;
    std::string video = "-f lavfi -i testsrc2=size=" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                        ":rate=25";
    std::string audio = f.tone ? " -f lavfi -i sine=frequency=440:sample_rate=48000" : "";
    std::string args = video + audio + " -t " + std::to_string(f.duration) + " " + f.ffmpeg;
    const char* dir = std::getenv("ZENTOR_MEDIA_FIXTURES");
    std::filesystem::path base = dir ? std::filesystem::path(dir) : work_dir();
    std::filesystem::create_directories(base);
    std::string ext = !f.ext.empty() ? f.ext : f.ffmpeg.find("prores") != std::string::npos ? ".mov" : ".mp4";
    auto path = base / (f.file + "-" + std::to_string(std::hash<std::string>{}(args) % 1000000007) + ext);
    if (!std::filesystem::exists(path)) {
      auto tmp = path;
      tmp += ".part" + std::to_string(getpid()) + ext;
      run("ffmpeg -v error -y " + args + " '" + tmp.string() + "' 2>&1");
      std::error_code ec;
      std::filesystem::rename(tmp, path, ec);
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "ffmpeg did not make " << path;
    f.file = path.string();
    return f;
  }
  throw std::runtime_error("no fixture " + name);
}



class Environment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
  void TearDown() override {
    if (std::getenv("ZENTOR_TEST_KEEP")) return;  // kept for a look after a failure
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);  // what the tests wrote, not the fixtures
  }
};

// Ports of this test process, apart from other test processes running now
// and from sockets bound to port 0 (see test_ports.h).
inline int port(int n) { return ports::fixed(n); }

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Waits for `done` while the media plays, judged by the media's own
// position (seconds, from `position`) rather than the clock on the wall: a
// busy machine plays slowly but still plays. Gives up once the position has
// moved forward `media_budget` seconds in all (jumps back, as loops make,
// do not count) without `done`, or has not moved for `stall` (a stuck or
// held decode: what `done` waits for should have come by then).
inline bool wait_for_media(const std::function<bool()>& done, const std::function<double()>& position,
                           double media_budget, std::chrono::milliseconds stall = 10s) {
  double last = position(), advanced = 0.0;
  auto moved_at = std::chrono::steady_clock::now();
  while (!done()) {
    const double p = position();
    if (p != last) {
      if (p > last) advanced += p - last;
      last = p;
      moved_at = std::chrono::steady_clock::now();
    }
    if (advanced > media_budget || std::chrono::steady_clock::now() - moved_at > stall) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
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

// Stops a child this process started (SIGINT, SIGKILL after 2 s) and
// forgets its id.
inline void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

// srt-live-transmit listening on `port` and writing what it receives to a
// file, stopped with the object. The SRT latency is generous (kSrtLatencyMs,
// also asked of the worker's outputs) so that a busy test machine does not
// lose packets to the sender's timing.
inline constexpr int kSrtLatencyMs = 500;
class SrtRecorder {
 public:
  SrtRecorder(int port, const std::filesystem::path& file) : file_(file) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that dies
      FILE* out = std::fopen(file.c_str(), "wb");
      if (!out) _exit(127);
      dup2(fileno(out), 1);
      std::string url = "srt://:" + std::to_string(port) + "?mode=listener&latency=" + std::to_string(kSrtLatencyMs);
      execlp("srt-live-transmit", "srt-live-transmit", "-q", url.c_str(), "file://con", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SrtRecorder() { stop(); }
  void stop() { stop_child(pid_); }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

}  // namespace zentor::testing::media
