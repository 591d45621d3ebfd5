// SRT main road figures: a live 1280x720 25 fps H.264 stream sent over SRT
// on 127.0.0.1 is taken in, decoded, re-encoded and sent on by a process in
// the middle, either the real zentor-worker with "srt-add-srt-consumer"
// (1, 2 or 3 consumers on one input) or gst-launch-1.0 running the same
// elements with the same settings from launch text. Printed per case: the
// middle process's CPU time per second of video (utime+stime from
// /proc/<pid>/stat over a fixed window), the frames received, and the
// latency the middle process adds.
//
// Latency: the sender runs in this process so its pattern can be switched
// between black and white at a known moment. The first receiver decodes
// what it gets and a probe on its sink notes the moment the centre pixel
// flips. Switch-to-flip time is measured once for the sender read directly
// (the baseline) and once through each middle process; the difference is
// the latency the middle process adds. Both figures include the same wait
// for the next source frame (up to one frame period), so it cancels out.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flip_watch.h"
#include "loopback.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"
#include "zentor/encoding/encoders.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
namespace enc = zentor::encoding;
using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using zentor::bench::cpu_seconds;
using zentor::bench::median;
using zentor::bench::now_s;
using zentor::bench::Watch;
using zentor::bench::on_frame;
using Child = zentor::bench::QuietChild;

namespace {

constexpr std::uint64_t kBitrate = 4000000;
constexpr int kSrcLatency = 400;  // the worker's default input latency
constexpr int kBlack = 2, kWhite = 3;  // videotestsrc patterns

struct Options {
  int window = 8;  // seconds of CPU measurement per case
  int toggles = 4;  // black/white flips timed per case
};

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

// The output half as launch text, built from the same encoder recipes as the
// worker's SRT output bin (as in bench/srt-output-bin).
std::string output_launch_text(int out_port) {
  oc::SrtOutputParams p;
  p.consumer_id = "road";
  p.srt_url = url(out_port);
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = 25;
  return zentor::bench::srt_output_launch_text(p);
}

// The input half the worker builds for an SRT source, main chain only.
std::string road_launch_text(int in_port, int out_port) {
  return "srtsrc uri=" + url(in_port) + " latency=" + std::to_string(kSrcLatency) +
         " ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0 leaky=downstream ! decodebin ! "
         "videoconvert ! " +
         output_launch_text(out_port);
}

GstElement* launch(const std::string& text) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text.c_str(), &err);
  if (!p || err) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : text.c_str());
    std::exit(1);
  }
  return p;
}

struct Figures {
  double cpu_per_s = 0;  // CPU seconds per second of video
  long frames = 0;       // frames at the first receiver over the window
  std::vector<double> latency;  // seconds, switch to flip
};

enum class Road { Direct, Worker, Launch };

Figures run_case(Road road, int consumers, const Options& o) {
  Figures f;
  int in_port = free_udp_port();
  GstElement* tx = launch(
      "videotestsrc name=src is-live=true pattern=black ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 bitrate=4000 ! h264parse ! "
      "mpegtsmux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
      url(in_port) + "?mode=listener\"");
  gst_element_set_state(tx, GST_STATE_PLAYING);
  GstElement* src = gst_bin_get_by_name(GST_BIN(tx), "src");

  // Receivers listen; the middle process calls them (the direct baseline
  // calls the sender instead).
  std::vector<int> out_ports;
  std::string rx_text;
  int n = road == Road::Direct ? 1 : consumers;
  for (int i = 0; i < n; ++i) {
    out_ports.push_back(free_udp_port());
    std::string from = road == Road::Direct ? "\"" + url(in_port) + "\""
                                            : "\"" + url(out_ports.back()) + "?mode=listener\"";
    rx_text += "srtsrc latency=120 uri=" + from + " ! tsdemux ! h264parse ! " +
               (i == 0 ? "avdec_h264 ! fakesink name=watch sync=false async=false " : "fakesink sync=false async=false ");
  }
  GstElement* rx = launch(rx_text);
  Watch watch;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(rx), "watch");
  GstPad* sp = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sp, GST_PAD_PROBE_TYPE_BUFFER, on_frame, &watch, nullptr);
  gst_object_unref(sp);
  gst_object_unref(sink);
  if (road == Road::Direct) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gst_element_set_state(rx, GST_STATE_PLAYING);

  std::optional<WorkerProcess> worker;
  std::optional<Child> gst;
  pid_t middle = -1;
  if (road == Road::Worker) {
    worker.emplace(ZENTOR_WORKER_BIN);
    worker->wait_first_line(std::chrono::seconds(20));
    for (int i = 0; i < consumers; ++i) {
      auto reply = worker->request({{"command", "srt-add-srt-consumer"},
                                    {"consumerId", "road" + std::to_string(i)},
                                    {"srcUrl", url(in_port)},
                                    {"srtUrl", url(out_ports[i])},
                                    {"codec", "h264"},
                                    {"bitrate", kBitrate},
                                    {"profile", "low-latency-live"},
                                    {"includeAudio", false}});
      if (!reply || reply->value("success", true) == false) {
        std::fprintf(stderr, "srt-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
        std::exit(1);
      }
    }
    middle = worker->pid();
  } else if (road == Road::Launch) {
    std::string text = road_launch_text(in_port, out_ports[0]);
    if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
    gst.emplace(zentor::bench::launch_argv(text));
    middle = gst->pid;
  }

  // Warm up: wait for decoded frames, then let the encoders settle.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (watch.frames.load() < 25 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  if (middle > 0) {
    double c0 = cpu_seconds(middle), t0 = now_s();
    long fr0 = watch.frames.load();
    std::this_thread::sleep_for(std::chrono::seconds(o.window));
    f.cpu_per_s = (cpu_seconds(middle) - c0) / (now_s() - t0);
    f.frames = watch.frames.load() - fr0;
  }

  for (int i = 0; i < 2 * o.toggles; ++i) {
    bool bright = i % 2 == 0;
    watch.hit.store(0);
    watch.want_bright.store(bright);
    watch.armed.store(true);
    double t0 = now_s();
    g_object_set(src, "pattern", bright ? kWhite : kBlack, nullptr);
    auto limit = Clock::now() + std::chrono::seconds(5);
    while (watch.armed.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!watch.armed.load()) f.latency.push_back(watch.hit.load() - t0);
    watch.armed.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  if (worker) {
    worker->close_stdin();
    if (!worker->wait_exit(std::chrono::seconds(15))) worker->signal(SIGKILL);
  }
  gst.reset();
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_element_set_state(tx, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(rx);
  gst_object_unref(tx);
  return f;
}

void print_case(const char* name, const Figures& f, double baseline) {
  std::printf("  %-28s %6.3f s CPU per s of video, %4ld frames in window, added latency %s (%zu flips)\n", name,
              f.cpu_per_s, f.frames,
              f.latency.empty() ? "n/a" : (std::to_string(static_cast<int>((median(f.latency) - baseline) * 1000)) + " ms").c_str(),
              f.latency.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--seconds") o.window = v;
    else if (k == "--flips") o.toggles = v;
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--flips N]\n", argv[0]);
      return 1;
    }
  }
  gst_init(nullptr, nullptr);
  std::printf("SRT main road, 1280x720 25 fps H.264 in, H.264 %llu bit/s low-latency-live out, %d s CPU window\n",
              static_cast<unsigned long long>(kBitrate), o.window);
  Figures direct = run_case(Road::Direct, 1, o);
  double base = median(direct.latency);
  std::printf("  direct sender -> receiver:   switch-to-flip %.0f ms (%zu flips; baseline)\n", base * 1000,
              direct.latency.size());
  Figures launch1 = run_case(Road::Launch, 1, o);
  print_case("gst-launch, 1 output:", launch1, base);
  std::vector<Figures> w;
  for (int n = 1; n <= 3; ++n) {
    w.push_back(run_case(Road::Worker, n, o));
    std::string name = "zentor-worker, " + std::to_string(n) + " consumer" + (n == 1 ? ":" : "s:");
    print_case(name.c_str(), w.back(), base);
  }
  std::printf("  CPU ratio worker/gst-launch (1 consumer): %.3f (aim: at most 1.05)\n",
              w[0].cpu_per_s / launch1.cpu_per_s);
  for (int n = 2; n <= 3; ++n) {
    double extra = w[n - 1].cpu_per_s - w[n - 2].cpu_per_s;
    std::printf("  extra consumer %d: +%.3f s CPU per s of video (%.1f%% of the first)\n", n, extra,
                100.0 * extra / w[0].cpu_per_s);
  }
  return 0;
}
