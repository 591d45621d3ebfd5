// Readers of what a Row Provider hands out, as the host's senders and an SFU
// read it: a shared-memory tap reader that records when each buffer arrives
// and writes the stream to a file (for ffprobe and ffmpeg), and a UDP socket
// that collects RTP packets.
#pragma once

#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "live_peers.h"
#include "worker_process.h"

namespace zentor::testing::row {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One environment for the test binary (every file of it includes this).
inline const auto* const kRowEnvironment = ::testing::AddGlobalTestEnvironment(new media::Environment);

// A consumer id of this test process, apart from others running now.
inline std::string uid(const std::string& name) { return name + "_" + std::to_string(getpid()); }
// The shared-memory socket of a tap of consumer `id`.
inline std::string tap(const std::string& id, const char* suffix) { return "/tmp/row_" + id + suffix; }

#ifdef ZENTOR_WORKER_BIN
// The real worker, with replies unwrapped.
struct RowWorker {
  WorkerProcess w{ZENTOR_WORKER_BIN};
  RowWorker() { EXPECT_TRUE(w.wait_first_line(30s)); }
  // Ends the worker as the host does, by closing its input: it stops its
  // providers and removes their sockets (a killed worker leaves them in
  // /tmp).
  ~RowWorker() {
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(30s), 0);
  }
  nlohmann::json reply(nlohmann::json cmd) {
    auto r = w.request(std::move(cmd), 40s);
    return r ? *r : nlohmann::json();
  }
  nlohmann::json ok(const nlohmann::json& cmd) {
    nlohmann::json r = reply(cmd);
    EXPECT_TRUE(r.contains("data")) << cmd.dump() << " -> " << r.dump();
    return r.value("data", nlohmann::json());
  }
  std::string error(const nlohmann::json& cmd) {
    nlohmann::json r = reply(cmd);
    EXPECT_TRUE(r.contains("error")) << cmd.dump() << " -> " << r.dump();
    return r.value("error", "");
  }
  // Times `needle` appears in the worker's standard error so far.
  std::size_t count(const std::string& needle) const {
    const std::string t = w.stderr_text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};
#endif

inline bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One tap, read by shmsrc. Each buffer is written to the file (after
// `prefix`, when given), or, with a `tail`, the stream goes through the tail
// into a filesink. The reader connects as soon as the socket exists, so a
// reader started with the add sees the stream from its first buffer.
class TapReader {
 public:
  TapReader(std::string socket, std::filesystem::path file, std::string tail = "", std::string prefix = "")
      : socket_(std::move(socket)), file_(std::move(file)), tail_(std::move(tail)), prefix_(std::move(prefix)) {}
  ~TapReader() { stop(); }
  TapReader(const TapReader&) = delete;
  TapReader& operator=(const TapReader&) = delete;

  // Waits up to `limit` for the socket, then plays. A socket that exists but
  // does not listen yet refuses the connection: then it tries again.
  bool start(std::chrono::milliseconds limit = 20s) {
    const auto end = SteadyClock::now() + limit;
    if (tail_.empty()) out_.open(file_, std::ios::binary | std::ios::trunc);
    for (;;) {
      if (is_socket(socket_) && try_start()) return true;
      if (SteadyClock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Stops; a tail gets an end of stream first so that its file is complete.
  void stop() {
    if (pipeline_ == nullptr) return;
    if (!tail_.empty()) {
      GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
      gst_element_send_event(src, gst_event_new_eos());
      gst_object_unref(src);
      GstBus* bus = gst_element_get_bus(pipeline_);
      if (GstMessage* m = gst_bus_timed_pop_filtered(
              bus, GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
        gst_message_unref(m);
      }
      gst_object_unref(bus);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    std::lock_guard lock(mu_);
    if (out_.is_open()) out_.close();
  }

  std::vector<double> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  bool try_start() {
    const std::string sink = tail_.empty() ? "fakesink sync=false async=false"
                                           : tail_ + " filesink async=false location=\"" + file_.string() + "\"";
    const std::string desc =
        "shmsrc name=src socket-path=\"" + socket_ + "\" is-live=true do-timestamp=true ! " + sink;
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    if (err != nullptr) {
      g_error_free(err);
      if (pipeline != nullptr) gst_object_unref(pipeline);
      return false;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(src);
    t0_ = SteadyClock::now();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      return false;
    }
    pipeline_ = pipeline;
    return true;
  }

  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* r = static_cast<TapReader*>(self);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(r->mu_);
    r->arrivals_.push_back(std::chrono::duration<double>(SteadyClock::now() - r->t0_).count());
    if (r->out_.is_open()) {
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        r->out_ << r->prefix_;
        r->out_.write(reinterpret_cast<const char*>(map.data), static_cast<std::streamsize>(map.size));
        gst_buffer_unmap(buf, &map);
      }
    }
    return GST_PAD_PROBE_OK;
  }

  std::string socket_;
  std::filesystem::path file_;
  std::string tail_;
  std::string prefix_;
  std::ofstream out_;
  GstElement* pipeline_ = nullptr;
  SteadyClock::time_point t0_;
  mutable std::mutex mu_;
  std::vector<double> arrivals_;
};

// Buffers that arrived in [from, to) seconds of a reader's clock.
inline std::size_t arrivals_between(const std::vector<double>& a, double from, double to) {
  std::size_t n = 0;
  for (double t : a) n += (t >= from && t < to) ? 1 : 0;
  return n;
}

// RTP packets sent to a loopback UDP port the kernel chose.
class RtpReceiver {
 public:
  struct Packet {
    int pt = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    bool marker = false;
    std::size_t size = 0;
    double at = 0;  // seconds since the receiver was made
  };

  RtpReceiver() : t0_(SteadyClock::now()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RtpReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<Packet> packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  double now() const { return std::chrono::duration<double>(SteadyClock::now() - t0_).count(); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 12) continue;
      Packet pk;
      pk.pt = buf[1] & 0x7f;
      pk.marker = (buf[1] & 0x80) != 0;
      pk.seq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
      pk.ssrc = static_cast<std::uint32_t>(buf[8]) << 24 | static_cast<std::uint32_t>(buf[9]) << 16 |
                static_cast<std::uint32_t>(buf[10]) << 8 | buf[11];
      pk.size = static_cast<std::size_t>(n);
      pk.at = now();
      std::lock_guard lock(mu_);
      packets_.push_back(pk);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  SteadyClock::time_point t0_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
};

using live::free_udp_pair;

}  // namespace zentor::testing::row
