// Helpers of the tests that run real worker processes with outside peers:
// outside programs (ffmpeg, ffprobe) run to completion, RTP receivers
// described by SDP, and in-process test pipelines that count what arrives.
#pragma once

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_ports.h"
#include "worker_process.h"

namespace zentor::testing::live {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Standard output (and, with `with_stderr`, standard error) of a shell command.
inline std::string run(const std::string& cmd, bool with_stderr = false) {
  std::string out;
  if (FILE* f = popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A port of this test process that nothing holds (UDP, or TCP with
// SOCK_STREAM; see test_ports.h).
inline int free_port(int type = SOCK_DGRAM) { return ports::next_free(type); }

// An even UDP port whose successor is free too: ffmpeg receiving RTP from an
// SDP description binds both (RTP and RTCP).
inline int free_udp_pair() { return ports::next_free(SOCK_DGRAM, true); }

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A directory of this test process, empty.
inline std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// ffprobe's view of a recording: streams and video frames.
inline Json probe(const std::filesystem::path& file) {
  return Json::parse(run("ffprobe -v error -of json -show_streams -show_frames -select_streams v:0 " +
                         quoted(file.string())),
                     nullptr, false);
}

inline std::vector<std::string> codecs(const std::filesystem::path& file) {
  std::vector<std::string> out;
  Json j = Json::parse(run("ffprobe -v error -of json -show_streams " + quoted(file.string())), nullptr, false);
  for (const auto& s : j.value("streams", Json::array())) out.push_back(s.value("codec_name", ""));
  return out;
}

// What ffmpeg's decoders complain about while decoding the whole file
// (empty: clean). Frames keep their own timestamps and time base, so the
// check is about the decoded pictures, not about a constant frame rate.
inline std::string decode_errors(const std::filesystem::path& file) {
  return run("ffmpeg -nostdin -v error -i " + quoted(file.string()) + " -fps_mode passthrough -enc_time_base -1 -f null -", true);
}

// What ffmpeg decodes of a recording's video: the pictures and its error
// lines. A machine loaded by other work may make an output's leaky queues
// drop coded data; ffmpeg then reports the pictures concerned (each damaged
// slice with two lines, from each decoder that reads it), and the other
// pictures decode. A broken stream gives few pictures or many errors.
struct DecodedVideo {
  std::size_t pictures = 0;
  std::size_t error_lines = 0;
  std::string errors;
};
inline DecodedVideo decode_video(const std::filesystem::path& file) {
  const std::string err = file.string() + ".decode-errors";
  DecodedVideo d;
  const std::string crcs = run("ffmpeg -nostdin -v error -i " + quoted(file.string()) +
                               " -map 0:v -fps_mode passthrough -f framecrc - 2>" + quoted(err));
  for (auto at = crcs.find("\n0,"); at != std::string::npos; at = crcs.find("\n0,", at + 1)) ++d.pictures;
  d.errors = run("cat " + quoted(err));
  for (char c : d.errors) d.error_lines += c == '\n';
  return d;
}

// An SDP file describing H.264 (and Opus) RTP on loopback ports.
inline std::filesystem::path write_sdp(const std::filesystem::path& dir, int video_port, int audio_port = 0) {
  auto path = dir / ("in-" + std::to_string(video_port) + ".sdp");
  std::ofstream out(path);
  out << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=test\nc=IN IP4 127.0.0.1\nt=0 0\n"
      << "m=video " << video_port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  if (audio_port) out << "m=audio " << audio_port << " RTP/AVP 111\na=rtpmap:111 opus/48000/2\n";
  return path;
}

// A UDP socket on a loopback port that reads RTP headers.
class RtpListener {
 public:
  struct Packet {
    int payload_type = -1;
    std::uint32_t ssrc = 0;
    std::vector<std::uint8_t> bytes;
  };
  explicit RtpListener(int port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind " << port;
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RtpListener() { ::close(fd_); }
  // Packets that arrive within `limit`, at most `count`.
  std::vector<Packet> read(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<Packet> out;
    auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t buf[65536];
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 12) continue;
      Packet p;
      p.payload_type = buf[1] & 0x7f;
      p.ssrc = (std::uint32_t(buf[8]) << 24) | (std::uint32_t(buf[9]) << 16) | (std::uint32_t(buf[10]) << 8) | buf[11];
      p.bytes.assign(buf, buf + n);
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// ffmpeg decoding `seconds` of the RTP an SDP file describes; the frames it
// decoded (video) as it reports them.
class RtpDecoder {
 public:
  RtpDecoder(const std::filesystem::path& sdp, int seconds)
      : proc_("/usr/bin/ffmpeg", {{"-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp", "-i",
                                   sdp.string(), "-t", std::to_string(seconds), "-f", "null", "-"},
                                  {}}) {}
  // Waits for ffmpeg to end; the number of video frames it decoded.
  int frames(std::chrono::milliseconds limit = 40s) {
    proc_.wait_exit(limit);
    std::string err = proc_.stderr_text();
    std::smatch m;
    int frames = 0;
    std::regex re("frame=\\s*([0-9]+)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
      frames = std::stoi((*it)[1]);
    }
    return frames;
  }
  std::string log() const { return proc_.stderr_text(); }

 private:
  WorkerProcess proc_;
};

// ffmpeg as an SRT listener recording what arrives, for `seconds`.
class SrtRecorder {
 public:
  SrtRecorder(int port, const std::filesystem::path& file, int seconds, const std::string& passphrase = "")
      : proc_("/usr/bin/ffmpeg",
              {{"-nostdin", "-hide_banner", "-y", "-i",
                "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener" +
                    (passphrase.empty() ? "" : "&passphrase=" + passphrase),
                "-c", "copy", "-t", std::to_string(seconds), file.string()},
               {}}) {}
  bool finished(std::chrono::milliseconds limit) { return proc_.wait_exit(limit).has_value(); }
  std::string log() const { return proc_.stderr_text(); }

 private:
  WorkerProcess proc_;
};

// A launched test pipeline, stopped with the object. Elements named in
// `count` get a buffer counter on their sink pad and a list of the distinct
// caps that passed.
class TestPipeline {
 public:
  explicit TestPipeline(const std::string& description) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (err) {
      ADD_FAILURE() << description << ": " << err->message;
      g_error_free(err);
    }
  }
  ~TestPipeline() { stop(); }

  void watch(const std::string& element) {
    auto& w = watches_[element];
    w = std::make_unique<Watch>();
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), element.c_str());
    ASSERT_TRUE(e) << element;
    GstPad* pad = gst_element_get_static_pad(e, "sink");
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto* w = static_cast<Watch*>(d);
          std::lock_guard lock(w->mu);
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            ++w->buffers;
            GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
            if (GST_BUFFER_DURATION_IS_VALID(b)) w->duration += GST_BUFFER_DURATION(b);
          } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
            gchar* s = gst_caps_to_string(caps);
            w->caps.push_back(s);
            g_free(s);
          }
          return GST_PAD_PROBE_OK;
        },
        w.get(), nullptr);
    gst_object_unref(pad);
    gst_object_unref(e);
  }
  int buffers(const std::string& element) {
    auto& w = *watches_.at(element);
    std::lock_guard lock(w.mu);
    return w.buffers;
  }
  // The summed duration of the buffers that carried one.
  GstClockTime duration(const std::string& element) {
    auto& w = *watches_.at(element);
    std::lock_guard lock(w.mu);
    return w.duration;
  }
  std::vector<std::string> caps(const std::string& element) {
    auto& w = *watches_.at(element);
    std::lock_guard lock(w.mu);
    return w.caps;
  }
  void set_state(GstState s) {
    if (pipeline_) gst_element_set_state(pipeline_, s);
  }
  void play() { set_state(GST_STATE_PLAYING); }
  void stop() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }

 private:
  struct Watch {
    std::mutex mu;
    int buffers = 0;
    GstClockTime duration = 0;
    std::vector<std::string> caps;
  };
  GstElement* pipeline_ = nullptr;
  std::map<std::string, std::unique_ptr<Watch>> watches_;
};

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The worker under test and the calls the tests make on it.
class Worker {
 public:
  explicit Worker(WorkerProcess::Options opts = {}) : w_(ZENTOR_WORKER_BIN, std::move(opts)) {
    EXPECT_TRUE(w_.wait_first_line(30s));
  }
  ~Worker() {
    w_.close_stdin();
    w_.wait_exit(30s);
  }
  Json ok(Json cmd) {
    auto r = w_.request(cmd, 30s);
    if (!r || !r->contains("data")) {
      ADD_FAILURE() << cmd.dump() << " -> " << (r ? r->dump() : "no reply");
      return Json();
    }
    return (*r)["data"];
  }
  std::string error(Json cmd) {
    auto r = w_.request(cmd, 30s);
    if (!r) return "<no reply>";
    if (!r->contains("error")) return "<no error: " + r->dump() + ">";
    return (*r)["error"].get<std::string>();
  }
  std::optional<Json> event(const std::string& type, const std::function<bool(const Json&)>& pred = {},
                            std::chrono::milliseconds limit = 20s) {
    return w_.wait_event([&](const Json& e) { return e.value("type", "") == type && (!pred || pred(e)); }, limit);
  }
  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    for (auto& e : w_.events()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  bool logged(const std::string& needle, std::chrono::milliseconds limit = 20s) { return w_.wait_stderr(needle, limit); }
  std::string stderr_tail() const {
    std::string err = w_.stderr_text();
    return err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  }
  WorkerProcess& process() { return w_; }

 private:
  WorkerProcess w_;
};

}  // namespace zentor::testing::live
