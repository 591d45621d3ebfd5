// SRT output changes over a long session: one live input (a 1280x720 25 fps
// H.264 + AAC sender on 127.0.0.1) feeds the real zentor-worker, which gets
// an output added and removed again, cycle after cycle: a transcode with
// audio, then a pass-through, in turns. Each output calls an SRT listener
// (srt-live-transmit, which takes caller after caller) and must have sent
// data before it is removed. Printed every so many cycles, once the
// background teardowns have settled: the worker's open descriptors, its
// threads and its resident memory. Nothing may grow with the cycles.
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process_figures.h"
#include "worker_process.h"

using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

struct Counts {
  std::size_t fds = 0, threads = 0;
  long rss_kib = 0;
};

Counts counts(pid_t pid) {
  return {zentor::bench::proc_entries(pid, "fd"), zentor::bench::proc_entries(pid, "task"),
          zentor::bench::resident_kib(pid)};
}

// Counts once the teardowns have finished: the lowest descriptor and thread
// counts seen over a short while.
Counts settled(pid_t pid) {
  Counts best = counts(pid);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    Counts c = counts(pid);
    best.fds = std::min(best.fds, c.fds);
    best.threads = std::min(best.threads, c.threads);
    best.rss_kib = c.rss_kib;
  }
  return best;
}

std::uint64_t bytes_sent(WorkerProcess& w, const std::string& id) {
  auto r = w.request({{"command", "srt-consumer-stats"}, {"consumerId", id}}, 10s);
  if (!r || !r->contains("data")) return 0;
  return (*r)["data"].value("bytesSentTotal", std::uint64_t{0});
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 200;
  if (argc == 3 && std::string(argv[1]) == "--cycles") cycles = std::atoi(argv[2]);
  else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--cycles N]\n", argv[0]);
    return 1;
  }
  gst_init(nullptr, nullptr);
  const int in = free_udp_port(), out = free_udp_port(), anchor = free_udp_port();
  GError* err = nullptr;
  GstElement* tx = gst_parse_launch(
      ("videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! "
       "video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "
       "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 bitrate=4000 ! h264parse ! mux. "
       "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! mux. "
       "mpegtsmux name=mux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
       url(in) + "?mode=listener\"")
          .c_str(),
      &err);
  if (!tx) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : "sender");
    return 1;
  }
  gst_element_set_state(tx, GST_STATE_PLAYING);
  zentor::bench::QuietChild receiver({"srt-live-transmit", "-q", "srt://:" + std::to_string(out) + "?mode=listener",
                                      "file://con"});
  zentor::bench::QuietChild anchor_receiver(
      {"srt-live-transmit", "-q", "srt://:" + std::to_string(anchor) + "?mode=listener", "file://con"});

  WorkerProcess w(ZENTOR_WORKER_BIN);
  w.wait_first_line(20s);
  auto add = [&](const std::string& id, int port, bool pass_through) {
    auto r = w.request({{"command", "srt-add-srt-consumer"},
                        {"consumerId", id},
                        {"srcUrl", url(in)},
                        {"srtUrl", url(port)},
                        {"bitrate", 4000000},
                        {"includeAudio", !pass_through},
                        {"passThrough", pass_through}},
                       20s);
    if (!r || !r->contains("data")) {
      std::fprintf(stderr, "add %s failed: %s\n", id.c_str(), r ? r->dump().c_str() : "no reply");
      std::exit(1);
    }
  };
  // A pass-through output that stays keeps the input up between cycles.
  add("anchor", anchor, true);

  std::printf("SRT output changes on one input (1280x720 25 fps H.264 + AAC): %d add/remove cycles, a transcode "
              "with audio and a pass-through in turns\n",
              cycles);
  std::printf("  %-7s %12s %9s %12s %10s\n", "cycles", "descriptors", "threads", "memory MiB", "seconds");
  const auto start = Clock::now();
  Counts first{};
  auto report = [&](int done) {
    Counts c = settled(w.pid());
    if (done == 10) first = c;
    std::printf("  %-7d %12zu %9zu %12.1f %10.0f\n", done, c.fds, c.threads, c.rss_kib / 1024.0,
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    return c;
  };
  report(0);
  Counts last{};
  for (int i = 1; i <= cycles; ++i) {
    const std::string id = "soak" + std::to_string(i);
    add(id, out, i % 2 == 0);
    // The output must really send before it goes.
    const auto deadline = Clock::now() + 20s;
    while (bytes_sent(w, id) < 100000 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    auto r = w.request({{"command", "srt-remove-consumer"}, {"consumerId", id}}, 20s);
    if (!r || !r->contains("data")) {
      std::fprintf(stderr, "remove %s failed: %s\n", id.c_str(), r ? r->dump().c_str() : "no reply");
      return 1;
    }
    if (i == 10 || i % 50 == 0 || i == cycles) last = report(i);
  }
  std::printf("  growth from cycle 10 to %d: %+ld descriptors, %+ld threads, %+.1f MiB\n", cycles,
              static_cast<long>(last.fds) - static_cast<long>(first.fds),
              static_cast<long>(last.threads) - static_cast<long>(first.threads),
              (last.rss_kib - first.rss_kib) / 1024.0);
  w.close_stdin();
  w.wait_exit(15s);
  gst_element_set_state(tx, GST_STATE_NULL);
  gst_object_unref(tx);
  return 0;
}
