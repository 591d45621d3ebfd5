// File playback figures: a 1280x720 25 fps H.264 + AAC file played in real
// time and re-encoded to an SRT output (H.264 low-latency-live + AAC),
// received by an SRT listener in this process that counts the pictures. The
// sender is the real zentor-worker ("file-source-start" and
// "file-add-srt-consumer": file source with its keep-alive branches, freeze
// bridge, SRT output bin), ffmpeg ("-re", libx264 with the settings the
// worker's recipe gives x264enc, AAC) or gst-launch-1.0 running the worker's
// elements from launch text (the file pipeline with its keep-alive sinks, a
// queue into the same output chain with its audio branch). The senders play the
// same file at the same time, each to its own receiver, round after round,
// so that a busy machine weighs on all of them alike.
// Printed per case: the sender's CPU time per second of video (utime+stime
// from /proc/<pid>/stat over a fixed window), the pictures the receiver got
// per second (a sender that falls behind is flagged: its CPU figure is not
// comparable) and the machine's load; then the ratios. "--threads 1" adds
// the worker's CPU by thread name; ZENTOR_BENCH_PERF=<directory> records a
// call-graph profile of the worker's window there (perf record).
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "counting_receivers.h"
#include "ffmpeg_x264.h"
#include "loopback.h"
#include "played_file.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"

namespace oc = zentor::output_consumer;
using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using zentor::bench::cpu_seconds;
using zentor::bench::QuietChild;

namespace {

constexpr std::uint64_t kBitrate = 4000000;
constexpr int kFps = 25;
constexpr int kWarmupLimit = 30;  // seconds a sender gets to deliver at its steady rate

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

double load_average() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

// The same output chain as the worker's SRT output bin, from the same
// recipes, with its audio branch joining the multiplexer "mux".
std::string output_launch_text(int port) {
  oc::SrtOutputParams p;
  p.consumer_id = "file";
  p.srt_url = url(port) + "?mode=caller";
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = kFps;
  return zentor::bench::srt_output_launch_text(p, "mux");
}

// The worker's file pipeline (reader, demux queue, decoder, converters, tees
// with clock-synchronised keep-alive sinks) feeding the output chain, video
// and sound each through a queue as the bridge's branches.
std::string file_launch_text(const std::string& file, int port) {
  const std::string branch_queue = "queue max-size-buffers=0 max-size-time=2000000000 max-size-bytes=0 leaky=downstream";
  return "filesrc location=" + file +
         " ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0 ! decodebin name=d "
         "d. ! videoconvert n-threads=4 ! tee name=vt allow-not-linked=true "
         "vt. ! queue ! fakesink sync=true "
         "vt. ! " + branch_queue + " ! " + output_launch_text(port) +
         " d. ! audioconvert ! audioresample ! audiorate ! tee name=at allow-not-linked=true at. ! queue ! fakesink "
         "sync=true at. ! " + branch_queue + " ! audioconvert ! audioresample ! audio/x-raw,rate=48000 ! " +
         zentor::bench::srt_output_audio_launch_text("mux");
}

// ffmpeg playing the file in real time with the worker's encoder settings.
std::vector<std::string> ffmpeg_argv(const std::string& file, int port) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-re", "-i", file,
                                "-map", "0:v", "-map", "0:a"};
  for (auto& x : zentor::bench::ffmpeg_x264_args(output_launch_text(port))) a.push_back(std::move(x));
  a.insert(a.end(), {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                     "-f", "mpegts", url(port) + "?pkt_size=1316&latency=120000"});
  return a;
}

// Another worker build (ZENTOR_BENCH_WORKER, an older one say) that takes
// its turns beside this one; empty when none.
std::string other_worker() {
  const char* other = std::getenv("ZENTOR_BENCH_WORKER");
  return other && *other ? other : "";
}

enum class Sender { Worker, Launch, Ffmpeg, Other };
const char* sender_name(Sender s) {
  return s == Sender::Worker ? "zentor-worker" : s == Sender::Launch ? "gst-launch-1.0" : s == Sender::Ffmpeg ? "ffmpeg" : "other worker";
}

struct Figures {
  double cpu_per_s = 0;
  double fps = 0;  // pictures received per second in the window
  double load = 0;
  int threads = 0;
  std::string by_thread;  // CPU per second by thread name, with --threads
};

std::string thread_profile(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                           double span) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, cpu] : after) {
    auto b = before.find(name);
    rows.emplace_back((cpu - (b == before.end() ? 0 : b->second)) / span, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::string out;
  for (const auto& [cpu, name] : rows) {
    if (cpu < 0.002) continue;
    char piece[64];
    std::snprintf(piece, sizeof piece, " %s %.3f", name.c_str(), cpu);
    out += piece;
  }
  return out;
}

// One round: every sender plays the file at once, each to its own
// receiver, so that all of them run under the same load in the same window.
std::vector<Figures> run_round(const std::vector<Sender>& senders, const std::string& file, int window,
                               bool threads) {
  std::vector<int> ports;
  for (std::size_t i = 0; i < senders.size(); ++i) ports.push_back(free_udp_port());
  std::vector<std::atomic<long>> frames(senders.size());
  GstElement* rx = zentor::bench::counting_receivers(ports, frames);
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  std::vector<std::unique_ptr<QuietChild>> children;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const Sender sender = senders[i];
    const int port = ports[i];
    if (sender == Sender::Worker || sender == Sender::Other) {
      auto& worker = *workers.emplace_back(std::make_unique<WorkerProcess>(
          sender == Sender::Other ? other_worker() : std::string(ZENTOR_WORKER_BIN)));
      worker.wait_first_line(std::chrono::seconds(30));
      auto started = worker.request({{"command", "file-source-start"}, {"sourceId", "bench"}, {"filePath", file}});
      auto added = worker.request({{"command", "file-add-srt-consumer"},
                                   {"sourceId", "bench"},
                                   {"consumerId", "bench-out"},
                                   {"srtUrl", url(port) + "?mode=caller"},
                                   {"bitrate", kBitrate},
                                   {"profile", "low-latency-live"}});
      if (!started || !added || !added->contains("data")) {
        std::fprintf(stderr, "Error: the worker refused: %s\n", added ? added->dump().c_str() : "no reply");
        std::exit(1);
      }
      pids.push_back(worker.pid());
    } else {
      auto argv =
          sender == Sender::Ffmpeg ? ffmpeg_argv(file, port) : zentor::bench::launch_argv(file_launch_text(file, port));
      if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) {
        for (const auto& a : argv) std::fprintf(stderr, "%s ", a.c_str());
        std::fprintf(stderr, "\n");
      }
      pids.push_back(children.emplace_back(std::make_unique<QuietChild>(argv))->pid);
    }
  }
  zentor::bench::wait_steady(frames, kFps, std::chrono::seconds(kWarmupLimit));

  std::vector<Figures> out(senders.size());
  std::vector<std::map<std::string, double>> threads0;
  std::vector<double> cpu0;
  std::vector<long> n0;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    threads0.push_back(threads ? zentor::bench::thread_cpu_seconds(pids[i]) : std::map<std::string, double>{});
    cpu0.push_back(cpu_seconds(pids[i]));
    n0.push_back(frames[i].load());
  }
  const double t0 = now_s();
  {
    // ZENTOR_BENCH_PERF=<directory>: a call-graph profile of this build's
    // worker over the window, in <directory>/file-srt-worker.perf.data.
    const char* perf_dir = std::getenv("ZENTOR_BENCH_PERF");
    std::optional<QuietChild> perf;
    const auto w = std::find(senders.begin(), senders.end(), Sender::Worker);
    if (perf_dir && *perf_dir && w != senders.end()) {
      perf.emplace(std::vector<std::string>{"perf", "record", "-g", "-F", "499", "-p",
                                            std::to_string(pids[w - senders.begin()]), "-o",
                                            std::string(perf_dir) + "/file-srt-worker.perf.data"});
    }
    std::this_thread::sleep_for(std::chrono::seconds(window));
  }
  const double span = now_s() - t0;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    Figures& f = out[i];
    f.cpu_per_s = (cpu_seconds(pids[i]) - cpu0[i]) / span;
    f.fps = static_cast<double>(frames[i].load() - n0[i]) / span;
    f.load = load_average();
    f.threads = static_cast<int>(zentor::bench::proc_entries(pids[i], "task"));
    if (threads) f.by_thread = thread_profile(threads0[i], zentor::bench::thread_cpu_seconds(pids[i]), span);
  }

  for (auto& worker : workers) {
    worker->close_stdin();
    if (!worker->wait_exit(std::chrono::seconds(15))) worker->signal(SIGKILL);
  }
  children.clear();
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(rx);
  return out;
}

struct Ratios {
  std::vector<double> v;
  void print(const char* what) const {
    auto s = v;
    std::sort(s.begin(), s.end());
    if (s.empty()) return;
    std::printf("  CPU ratio %s over %zu rounds: min %.3f, median %.3f, max %.3f\n", what, s.size(), s.front(),
                s[s.size() / 2], s.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int window = 8, rounds = 3;
  bool threads = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : -1;
    if (k == "--seconds" && v > 0) {
      window = v;
    } else if (k == "--rounds" && v > 0) {
      rounds = v;
    } else if (k == "--threads" && v >= 0) {
      threads = v != 0;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--threads 0|1]\n", argv[0]);
      return 2;
    }
  }
  gst_init(nullptr, nullptr);
  std::string file = "/tmp/bench-file-srt-" + std::to_string(getpid()) + ".mp4";
  if (!zentor::bench::make_played_file(file, kWarmupLimit + window + 15)) return 1;
  std::printf("File to SRT, 1280x720 25 fps H.264 (B-frames) + AAC file, H.264 %llu bit/s low-latency-live + AAC out, "
              "%d s CPU window, %d rounds (the senders side by side)\n",
              static_cast<unsigned long long>(kBitrate), window, rounds);
  Ratios vs_ffmpeg, vs_launch, other_vs_ffmpeg;
  const bool other = !other_worker().empty();
  bool short_delivery = false;
  for (int r = 1; r <= rounds; ++r) {
    std::vector<Sender> order = {Sender::Worker, Sender::Ffmpeg, Sender::Launch};
    if (other) order.push_back(Sender::Other);
    const auto figures = run_round(order, file, window, threads);
    Figures got[4];
    for (std::size_t i = 0; i < order.size(); ++i) got[static_cast<int>(order[i])] = figures[i];
    std::printf(" round %d (load %.2f)\n", r, figures.front().load);
    for (Sender s : order) {
      const Figures& f = got[static_cast<int>(s)];
      const bool behind = f.fps < 0.95 * kFps;
      short_delivery = short_delivery || behind;
      std::printf("  %-16s %6.3f s CPU per s of video, %5.1f pictures/s received, %3d threads%s\n", sender_name(s),
                  f.cpu_per_s, f.fps, f.threads, behind ? "  ** fell behind: its CPU figure is not comparable **" : "");
      if (!f.by_thread.empty()) std::printf("    by thread:%s\n", f.by_thread.c_str());
    }
    const Figures& w = got[static_cast<int>(Sender::Worker)];
    if (got[static_cast<int>(Sender::Ffmpeg)].cpu_per_s > 0) {
      vs_ffmpeg.v.push_back(w.cpu_per_s / got[static_cast<int>(Sender::Ffmpeg)].cpu_per_s);
    }
    if (other && got[static_cast<int>(Sender::Ffmpeg)].cpu_per_s > 0) {
      other_vs_ffmpeg.v.push_back(got[static_cast<int>(Sender::Other)].cpu_per_s /
                                  got[static_cast<int>(Sender::Ffmpeg)].cpu_per_s);
    }
    if (got[static_cast<int>(Sender::Launch)].cpu_per_s > 0) {
      vs_launch.v.push_back(w.cpu_per_s / got[static_cast<int>(Sender::Launch)].cpu_per_s);
    }
  }
  vs_ffmpeg.print("worker/ffmpeg");
  vs_launch.print("worker/gst-launch (same elements)");
  if (other) other_vs_ffmpeg.print((other_worker() + "/ffmpeg").c_str());
  if (short_delivery) std::printf("  (a sender fell behind in some round: see the marked lines)\n");
  std::remove(file.c_str());
  return 0;
}
