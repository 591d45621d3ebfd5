// Outside peers of the test-signal tests: an SRT listener that is not
// GStreamer (srt-live-transmit) recording to a file, a UDP socket reading RTP
// headers, and ffprobe / ffmpeg runs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outside_peers.h"
#include "test_ports.h"
#include "worker_process.h"

namespace zentor::testing::signal_peers {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Signals of generator streams: 8-bit BT.709, and 10-bit PQ at 203 nits
// reference white.
inline const Json kBt709 = Json::parse(R"({"descriptor":{"primaries":1,"transfer":1,"matrix":1,"range":"limited"},
                                           "precision":8,"chroma":"4:2:0"})");
inline const Json kPq = Json::parse(R"({"descriptor":{"primaries":9,"transfer":16,"matrix":9,"range":"limited"},
                                        "precision":10,"chroma":"4:2:0","maxCllNits":1000,"targetWhiteNits":203})");

inline std::string run(const std::string& cmd) { return command_output(cmd); }

inline std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A directory of this test process under the temporary directory, emptied.
inline fs::path scratch_dir(const std::string& name) {
  auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// srt-live-transmit listening on a loopback port, writing what it receives to
// a file. Its generous latency (SRT takes the larger of both ends') keeps a
// loaded machine from dropping late packets. Stopped (the process we
// started, by its id) with the object.
class SrtRecorder {
 public:
  SrtRecorder(int port, const fs::path& file, const std::string& passphrase = "") {
    std::string uri = "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=1000";
    if (!passphrase.empty()) uri += "&passphrase=" + passphrase;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("srt-live-transmit", "srt-live-transmit", "-q", uri.c_str(), "file://con", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SrtRecorder() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct RtpHeader {
  int version = 0;
  int payload_type = 0;
  std::uint32_t ssrc = 0;
};

// A UDP socket bound to a kernel-chosen loopback port that reads RTP headers.
class RtpReceiver {
 public:
  RtpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RtpReceiver() { close(fd_); }
  RtpReceiver(const RtpReceiver&) = delete;
  RtpReceiver& operator=(const RtpReceiver&) = delete;

  int port() const { return port_; }

  // The headers of the packets that arrive within `limit` (at most `max`).
  std::vector<RtpHeader> receive(std::chrono::milliseconds limit, std::size_t max = 50) {
    std::vector<RtpHeader> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[65536];
    while (out.size() < max && std::chrono::steady_clock::now() < end) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 12) continue;
      RtpHeader h;
      h.version = buf[0] >> 6;
      h.payload_type = buf[1] & 0x7f;
      h.ssrc = (std::uint32_t{buf[8]} << 24) | (std::uint32_t{buf[9]} << 16) | (std::uint32_t{buf[10]} << 8) | buf[11];
      out.push_back(h);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ffprobe's streams and video frames (with side data) of a recording; a
// discarded value when ffprobe failed.
inline Json probe_frames(const fs::path& file) {
  return Json::parse(run("ffprobe -v error -of json -show_streams -show_frames -select_streams v:0 '" + file.string() +
                         "' 2>/dev/null"),
                     nullptr, false);
}

// The codec types of every stream of a file ("video", "audio").
inline std::vector<std::string> stream_types(const fs::path& file) {
  Json j = Json::parse(
      run("ffprobe -v error -of json -show_entries stream=codec_type,codec_name '" + file.string() + "' 2>/dev/null"),
      nullptr, false);
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (const auto& s : j.value("streams", Json::array())) out.push_back(s.value("codec_type", ""));
  return out;
}

// The timecodes of the frames' SMPTE timecode side data, in frame order.
inline std::vector<std::string> timecodes(const Json& probed) { return frame_timecodes(probed); }

// What ffmpeg makes of a recording's video: the frames it decodes and its
// error lines. (A machine loaded by other work may make an output's leaky
// queues drop data, which ffmpeg reports on the frame concerned.)
struct Decoded {
  std::size_t frames = 0;
  std::string errors;
};
inline Decoded decode_video(const fs::path& file) {
  const auto err = file.string() + ".decode-errors";
  Decoded d;
  const std::string crcs =
      run("ffmpeg -v error -i '" + file.string() + "' -map 0:v -f framecrc - 2> '" + err + "'");
  for (std::size_t at = crcs.find("\n0,"); at != std::string::npos; at = crcs.find("\n0,", at + 1)) ++d.frames;
  d.errors = run("cat '" + err + "'");
  return d;
}

// Frames of "HH:MM:SS:FF" at `fps`, nothing when it does not read.
inline std::optional<long> timecode_frames(const std::string& tc, int fps) {
  int h, m, s, f;
  if (std::sscanf(tc.c_str(), "%d:%d:%d:%d", &h, &m, &s, &f) != 4) return std::nullopt;
  return ((h * 60L + m) * 60 + s) * fps + f;
}

// Waits (at most `limit`) until some process holds UDP port `port`, that
// is until a receiver listens there. Only looks (see test_ports.h): a probe
// that bound the port would keep a receiver starting at that instant from it.
inline bool wait_udp_port_taken(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!zentor::testing::ports::udp_sockets_on(port).empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// An SDP file describing H.264 over RTP (payload type 96) to a loopback port.
inline fs::path write_h264_sdp(const fs::path& dir, int port) {
  auto file = dir / ("rtp-" + std::to_string(port) + ".sdp");
  FILE* f = fopen(file.c_str(), "w");
  fprintf(f,
          "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test card\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          "m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
          port);
  fclose(f);
  return file;
}

}  // namespace zentor::testing::signal_peers
