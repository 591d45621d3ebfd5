// NDI road figures: a live 1280x720 25 fps picture with stereo audio is sent
// by a stand-in NDI sender in this process; a process in the middle takes it
// in by NDI name and sends it on over SRT as H.264: either the real
// zentor-worker with "ndi-add-srt-consumer" (1, 2 or 3 consumers on one NDI
// input) or gst-launch-1.0 running the same receiving elements and the SRT
// output bin's chain from launch text. Printed per case: the middle
// process's CPU time per second of video (utime+stime over a fixed window)
// and the frames the first SRT receiver decoded in that window. The one-output
// comparison runs in rounds that turn the order, each with the load; a side
// whose receiver got outside 95-105 % of the window's pictures is marked.
//
// The worker's NDI input also runs its keep-alive branches, the frame-rate
// pin and the audio silence mixer, which the reference lacks; the reference
// hands the sender's audio to a fakesink.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "loopback.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
using zentor::bench::QuietChild;
using zentor::bench::cpu_seconds;
using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kBitrate = 4000000;
constexpr const char* kNdiName = "bench-camera";  // one word: the launch line is split at spaces

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

using zentor::bench::launch;

// The NDI input and the SRT output as launch text: the elements the worker's
// NDI source runs in front of its video tee, then the output bin's chain.
std::string reference_launch_text(int out_port) {
  oc::SrtOutputParams p;
  p.consumer_id = "ndi-road";
  p.srt_url = url(out_port);
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = 25;
  return std::string("ndisrc ndi-name=\"") + kNdiName +
         "\" connect-timeout=0 do-timestamp=true ! queue max-size-time=200000000 max-size-buffers=0 "
         "max-size-bytes=0 leaky=downstream ! ndisrcdemux name=d d.audio ! queue ! fakesink sync=false async=false "
         "d.video ! videoconvert n-threads=4 ! imagefreeze allow-replace=true is-live=true ! "
         "capsfilter caps=video/x-raw,framerate=25/1 ! " +
         zentor::bench::srt_output_launch_text(p);
}

enum class Road { Worker, Launch };

struct Figures {
  double cpu_per_s = 0;
  long frames = 0;
};

Figures run_case(Road road, int consumers, int window) {
  std::vector<int> out_ports;
  std::string rx_text;
  for (int i = 0; i < consumers; ++i) {
    out_ports.push_back(free_udp_port());
    rx_text += "srtsrc latency=120 uri=\"" + url(out_ports.back()) + "?mode=listener\" ! tsdemux ! h264parse ! " +
               (i == 0 ? "avdec_h264 ! fakesink name=watch sync=false async=false " : "fakesink sync=false async=false ");
  }
  GstElement* rx = launch(rx_text);
  std::atomic<long> frames{0};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(rx), "watch");
  GstPad* sp = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sp, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        static_cast<std::atomic<long>*>(d)->fetch_add(1);
        return GST_PAD_PROBE_OK;
      },
      &frames, nullptr);
  gst_object_unref(sp);
  gst_object_unref(sink);
  gst_element_set_state(rx, GST_STATE_PLAYING);

  std::optional<WorkerProcess> worker;
  std::optional<QuietChild> gst;
  pid_t middle = -1;
  if (road == Road::Worker) {
    worker.emplace(ZENTOR_WORKER_BIN);
    worker->wait_first_line(std::chrono::seconds(20));
    for (int i = 0; i < consumers; ++i) {
      worker->request({{"command", "ndi-add-srt-consumer"},
                       {"consumerId", "ndi-road" + std::to_string(i)},
                       {"ndiSource", kNdiName},
                       {"srtUrl", url(out_ports[i])},
                       {"bitrate", kBitrate},
                       {"profile", "low-latency-live"},
                       {"tcFps", 25},
                       {"includeAudio", false}});
    }
    middle = worker->pid();
  } else {
    std::string text = reference_launch_text(out_ports[0]);
    if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
    gst.emplace(zentor::bench::launch_argv(text));
    middle = gst->pid;
  }

  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (frames.load() < 25 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (frames.load() < 25) std::fprintf(stderr, "warning: the receiver decoded %ld frames before the window\n", frames.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Figures f;
  double c0 = cpu_seconds(middle), t0 = now_s();
  long fr0 = frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  f.cpu_per_s = (cpu_seconds(middle) - c0) / (now_s() - t0);
  f.frames = frames.load() - fr0;

  if (worker) {
    worker->close_stdin();
    if (!worker->wait_exit(std::chrono::seconds(15))) worker->signal(SIGKILL);
  }
  gst.reset();
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(rx);
  return f;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 8, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") {
      window = std::atoi(argv[i + 1]);
    } else if (std::string(argv[i]) == "--rounds") {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R]\n", argv[0]);
      return 1;
    }
  }
  // The stand-in NDI elements, found by every process of the bench.
  auto dir = std::filesystem::temp_directory_path() / ("bench-ndi-road-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("GST_PLUGIN_PATH", ZENTOR_NDI_STANDIN_PLUGIN_DIR, 1);
  setenv("GST_REGISTRY", (dir / "registry.bin").c_str(), 1);
  setenv("ZENTOR_NDI_STANDIN_DIR", (dir / "senders").c_str(), 1);
  gst_init(nullptr, nullptr);

  GstElement* sender = launch(
      std::string("videotestsrc is-live=true pattern=ball ! video/x-raw,format=UYVY,width=1280,height=720,"
                  "framerate=25/1 ! c.video audiotestsrc is-live=true ! audio/x-raw,format=F32LE,layout=interleaved,"
                  "rate=48000,channels=2 ! c.audio ndisinkcombiner name=c ! ndisink ndi-name=\"") +
      kNdiName + "\"");
  gst_element_set_state(sender, GST_STATE_PLAYING);

  std::printf("NDI road, 1280x720 25 fps UYVY + stereo in by NDI name (stand-in elements), H.264 %llu bit/s "
              "low-latency-live out over SRT, %d s CPU window\n",
              static_cast<unsigned long long>(kBitrate), window);
  // One output each, in rounds that turn the order, with the load and the
  // pictures the receiver decoded (a side off the window's 95-105 % is
  // marked: its CPU does not compare).
  const long expected = 25L * window;
  auto off_rate = [&](const Figures& f) { return f.frames < expected * 95 / 100 || f.frames > expected * 105 / 100; };
  std::vector<double> ratios;
  bool marked = false;
  std::vector<Figures> w(1);
  for (int r = 1; r <= rounds; ++r) {
    const double load0 = load_average();
    Figures ref, one;
    if (r % 2 == 1) {
      ref = run_case(Road::Launch, 1, window);
      one = run_case(Road::Worker, 1, window);
    } else {
      one = run_case(Road::Worker, 1, window);
      ref = run_case(Road::Launch, 1, window);
    }
    if (r == 1) w[0] = one;
    const bool bad = off_rate(ref) || off_rate(one);
    marked = marked || bad;
    ratios.push_back(one.cpu_per_s / ref.cpu_per_s);
    std::printf("  round %d: gst-launch %6.3f s/s %4ld frames, zentor-worker %6.3f s/s %4ld frames, ratio %.3f%s "
                "(load %.1f->%.1f)\n",
                r, ref.cpu_per_s, ref.frames, one.cpu_per_s, one.frames, ratios.back(), bad ? " !" : "", load0,
                load_average());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("  CPU ratio worker/gst-launch (1 consumer) min/median/max: %.3f/%.3f/%.3f%s\n", ratios.front(),
              ratios[ratios.size() / 2], ratios.back(),
              marked ? "  (! marks a round with a receiver off the window's 95-105 % of pictures)" : "");
  for (int n = 2; n <= 3; ++n) {
    w.push_back(run_case(Road::Worker, n, window));
    std::string name = "zentor-worker, " + std::to_string(n) + " consumers:";
    std::printf("  %-30s %6.3f s CPU per s of video, %4ld frames in window\n", name.c_str(), w.back().cpu_per_s,
                w.back().frames);
  }
  for (int n = 2; n <= 3; ++n) {
    double extra = w[n - 1].cpu_per_s - w[n - 2].cpu_per_s;
    std::printf("  extra consumer %d: +%.3f s CPU per s of video (%.1f%% of the first)\n", n, extra,
                100.0 * extra / w[0].cpu_per_s);
  }
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_object_unref(sender);
  std::filesystem::remove_all(dir);
  return 0;
}
