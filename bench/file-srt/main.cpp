// File playback figures: a 1280x720 25 fps H.264 + AAC file played in real
// time to an SRT output (H.264, low-latency-live) received by
// srt-live-transmit on 127.0.0.1, either through the real zentor-worker
// ("file-source-start" and "file-add-srt-consumer": file source with its
// keep-alive branches, freeze bridge, SRT output bin) or through
// gst-launch-1.0 running the same elements from launch text (the file
// pipeline with its keep-alive sinks, a queue into the same output chain).
// Printed per case: the CPU time of the playing process per second of video
// (utime+stime from /proc/<pid>/stat over a fixed window) and the bytes the
// receiver got.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "loopback.h"
#include "played_file.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"

namespace oc = zentor::output_consumer;
using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kBitrate = 4000000;

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

using zentor::bench::cpu_seconds;
using zentor::bench::QuietChild;

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

// The same output chain as the worker's SRT output bin, from the same recipes.
std::string output_launch_text(int port) {
  oc::SrtOutputParams p;
  p.consumer_id = "file";
  p.srt_url = url(port) + "?mode=caller";
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = 25;
  return zentor::bench::srt_output_launch_text(p);
}

// The worker's file pipeline (reader, demux queue, decoder, converters, tees
// with clock-synchronised keep-alive sinks) feeding the output chain.
std::vector<std::string> file_launch_argv(const std::string& file, int port) {
  std::string text =
      "filesrc location=" + file +
      " ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0 ! decodebin name=d "
      "d. ! videoconvert n-threads=4 ! tee name=vt allow-not-linked=true "
      "vt. ! queue ! fakesink sync=true "
      "vt. ! queue max-size-buffers=0 max-size-time=2000000000 max-size-bytes=0 leaky=downstream ! " +
      output_launch_text(port) +
      " d. ! audioconvert ! audioresample ! audiorate ! tee name=at allow-not-linked=true at. ! queue ! fakesink "
      "sync=true";
  if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
  return zentor::bench::launch_argv(text);
}

struct Figures {
  double cpu_per_s = 0;
  std::uintmax_t received = 0;
  int threads = 0;         // of the playing process, in the window
  int freeze_threads = 0;  // of them, freeze bridge push threads
};

// The threads of `pid`, and those whose name begins with `prefix`.
std::pair<int, int> threads_of(pid_t pid, const std::string& prefix) {
  int all = 0, named = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++all;
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++named;
  }
  return {all, named};
}

// The worker binary: this build's, or the one named by ZENTOR_BENCH_WORKER
// (an older build, for a before/after figure).
std::string worker_binary() {
  const char* other = std::getenv("ZENTOR_BENCH_WORKER");
  return other && *other ? other : ZENTOR_WORKER_BIN;
}

Figures run_case(bool worker_road, const std::string& file, int warmup, int window) {
  Figures f;
  int port = free_udp_port();
  std::string received = "/tmp/bench-file-srt-" + std::to_string(getpid()) + ".ts";
  QuietChild rx({"srt-live-transmit", "-q", url(port) + "?mode=listener&latency=120", "file://con"}, received);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<WorkerProcess> worker;
  std::optional<QuietChild> launch;
  pid_t middle = -1;
  if (worker_road) {
    worker.emplace(worker_binary());
    worker->wait_first_line(std::chrono::seconds(30));
    auto started = worker->request({{"command", "file-source-start"}, {"sourceId", "bench"}, {"filePath", file}});
    auto added = worker->request({{"command", "file-add-srt-consumer"},
                                  {"sourceId", "bench"},
                                  {"consumerId", "bench-out"},
                                  {"srtUrl", url(port) + "?mode=caller"},
                                  {"bitrate", kBitrate},
                                  {"profile", "low-latency-live"}});
    if (!started || !added || !added->contains("data")) {
      std::fprintf(stderr, "Error: the worker refused: %s\n", added ? added->dump().c_str() : "no reply");
      std::exit(1);
    }
    middle = worker->pid();
  } else {
    launch.emplace(file_launch_argv(file, port));
    middle = launch->pid;
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  double c0 = cpu_seconds(middle), t0 = now_s();
  auto r0 = zentor::bench::file_size(received);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  f.cpu_per_s = (cpu_seconds(middle) - c0) / (now_s() - t0);
  f.received = zentor::bench::file_size(received) - r0;
  std::tie(f.threads, f.freeze_threads) = threads_of(middle, "file-freeze-");
  worker.reset();
  launch.reset();
  std::remove(received.c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int warmup = 2, window = zentor::bench::window_seconds(argc, argv);
  if (window == 0) return 2;
  const int length = warmup + window + 4;
  std::string file = "/tmp/bench-file-srt-" + std::to_string(getpid()) + ".mp4";
  if (!zentor::bench::make_played_file(file, length)) return 1;
  std::printf("File to SRT, 1280x720 25 fps H.264 (B-frames) + AAC file, H.264 %llu bit/s low-latency-live out, "
              "%d s CPU window\n",
              static_cast<unsigned long long>(kBitrate), window);
  Figures w = run_case(true, file, warmup, window);
  std::printf("  %-34s %6.3f s CPU per s of video, %8ju bytes received, %d threads (%d freeze push)\n",
              "zentor-worker (file + freeze bridge)", w.cpu_per_s, w.received, w.threads, w.freeze_threads);
  Figures l = run_case(false, file, warmup, window);
  std::printf("  %-34s %6.3f s CPU per s of video, %8ju bytes received, %d threads\n",
              "gst-launch-1.0 (same elements)", l.cpu_per_s, l.received, l.threads);
  if (l.cpu_per_s > 0) std::printf("  CPU ratio worker/gst-launch: %.3f\n", w.cpu_per_s / l.cpu_per_s);
  std::remove(file.c_str());
  return 0;
}
