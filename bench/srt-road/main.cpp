// SRT main road figures: a live 1280x720 25 fps H.264 stream sent over SRT
// on 127.0.0.1 is taken in, decoded, re-encoded and sent on by a process in
// the middle.
//
// Side by side: one sender (a moving picture with AAC audio) feeds three
// middle processes at the same time, each on its own SRT connection to the
// same input and each sending to its own receiver: the real zentor-worker
// with "srt-add-srt-consumer" (audio included), gst-launch-1.0 running the
// same elements with the same settings from launch text, and ffmpeg doing
// the same transcode (libx264 with the worker's settings, AAC). Running them
// at once on one input puts all three under the same machine load, so their
// ratio holds still where sequential windows swing. Printed per round: each
// process's CPU time per second of video (utime+stime from
// /proc/<pid>/stat), its page faults per second and the frames its receiver
// got; then the median ratios. The references run with the allocator
// settings the worker applies to itself at start-up.
//
// Pass-through side by side: the worker passing one input on unchanged
// ("passThrough") next to srt-live-transmit relaying the same sender, each
// to its own receiver, at the same time; per round their CPU time, the
// pictures each receiver got (checked against the window) and the machine's
// load, then the ratio. "--outputs N": N pass-through outputs of the one
// input against N relays (one srt-live-transmit process per destination).
//
// Latency ("--part latency"): the latency one transcoding output adds,
// round by round against a direct baseline of the same round
// (ZENTOR_BENCH_BEFORE_BIN adds another build's figure to each round).
//
// Attach ("--part attach"): how long an output added to an input that so
// far only passes its stream on waits for its first picture, for a sender
// with key frames 2 s and 10 s apart (ZENTOR_BENCH_BEFORE_BIN adds the same
// figures for another build).
//
// Then, one middle process at a time on a black/white picture: the latency
// each adds and the cost of each extra consumer of the worker.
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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flip_watch.h"
#include "counting_receivers.h"
#include "ffmpeg_x264.h"
#include "launch.h"
#include "loopback.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"
#include "zentor/encoding/encoders.h"
#include "zentor/frame_heap.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
namespace enc = zentor::encoding;
using zentor::testing::free_udp_port;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using zentor::bench::median;
using zentor::bench::now_s;
using zentor::bench::on_frame;
using zentor::bench::Watch;
using zentor::bench::cpu_seconds;
using Child = zentor::bench::QuietChild;

namespace {

constexpr std::uint64_t kBitrate = 4000000;
constexpr int kSrcLatency = 400;  // the worker's default input latency
constexpr int kBlack = 2, kWhite = 3;  // videotestsrc patterns

struct Options {
  int window = 8;  // seconds of CPU measurement per case
  int toggles = 4;  // black/white flips timed per case
  int rounds = 3;   // side-by-side rounds
  bool threads = false;  // print each process's CPU time by thread
  int outputs = 1;  // pass-through outputs of the worker (and relays beside it)
};

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

// The worker the bench runs: ZENTOR_BENCH_WORKER_BIN names another build
// (an older one, for before/after figures).
std::string worker_bin() {
  const char* other = std::getenv("ZENTOR_BENCH_WORKER_BIN");
  return other && *other ? other : ZENTOR_WORKER_BIN;
}

// The one-minute load average.
double load_average() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

// The worker's road as launch text: the input chain the worker builds for an
// SRT source (main chain only) and one output built from the same encoder
// recipes as the worker's SRT output bin (as in bench/srt-output-bin), with
// its audio branch when `audio`.
std::string road_launch_text(int in_port, int out_port, bool audio) {
  oc::SrtOutputParams p;
  p.consumer_id = "road";
  p.srt_url = url(out_port);
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = 25;
  p.include_audio = audio;
  std::string text = "srtsrc uri=" + url(in_port) + " latency=" + std::to_string(kSrcLatency) +
                     " ! queue max-size-time=200000000 max-size-buffers=0 max-size-bytes=0 leaky=downstream ! "
                     "decodebin name=dec dec. ! videoconvert n-threads=4 ! " +
                     zentor::bench::srt_output_launch_text(p, "mux");
  if (audio) {
    text += " dec. ! audioconvert ! audioresample ! audiorate ! " + zentor::bench::srt_output_audio_launch_text("mux");
  }
  return text;
}

using zentor::bench::launch;

struct Figures {
  double cpu_per_s = 0;  // CPU seconds per second of video
  long frames = 0;       // frames at the first receiver over the window
  std::vector<double> latency;  // seconds, switch to flip
};

enum class Road { Direct, Worker, Launch };
// What the worker's consumers send on: the picture re-encoded (with or
// without the input's sound), or the input's stream as it came.
enum class Output { Transcode, TranscodeWithAudio, PassThrough };

// `audio`: the sender adds a stereo AAC stream, as a broadcast feed has.
Figures run_case(Road road, int consumers, const Options& o, Output output = Output::Transcode, bool audio = false) {
  Figures f;
  int in_port = free_udp_port();
  GstElement* tx = launch(
      "videotestsrc name=src is-live=true pattern=black ! video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 bitrate=4000 ! h264parse ! "
      "mpegtsmux name=mux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
      url(in_port) + "?mode=listener\"" +
      (audio ? " audiotestsrc is-live=true wave=ticks ! audioconvert ! avenc_aac ! aacparse ! mux." : ""));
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
    worker.emplace(worker_bin());
    worker->wait_first_line(std::chrono::seconds(20));
    for (int i = 0; i < consumers; ++i) {
      auto reply = worker->request({{"command", "srt-add-srt-consumer"},
                                    {"consumerId", "road" + std::to_string(i)},
                                    {"srcUrl", url(in_port)},
                                    {"srtUrl", url(out_ports[i])},
                                    {"codec", "h264"},
                                    {"bitrate", kBitrate},
                                    {"profile", "low-latency-live"},
                                    {"includeAudio", output == Output::TranscodeWithAudio},
                                    {"passThrough", output == Output::PassThrough}});
      if (!reply || !reply->contains("data")) {
        std::fprintf(stderr, "srt-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
        std::exit(1);
      }
    }
    middle = worker->pid();
  } else if (road == Road::Launch) {
    std::string text = road_launch_text(in_port, out_ports[0], false);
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

// ---- Side by side ----

// The references get the heap settings the worker applies to itself.
std::vector<std::pair<std::string, std::string>> allocator_env() {
  return {{"GLIBC_TUNABLES", zentor::frame_heap::tunables()}};
}

enum class Middle { Worker, Launch, Ffmpeg };
constexpr Middle kMiddles[] = {Middle::Worker, Middle::Launch, Middle::Ffmpeg};
const char* middle_name(Middle m) {
  return m == Middle::Worker ? "zentor-worker" : m == Middle::Launch ? "gst-launch-1.0" : "ffmpeg";
}

// ffmpeg doing the same transcode: x264 with the settings the worker's
// recipe gives x264enc (taken from the launch text of the same output), AAC
// at 128 kbit/s, MPEG-TS over SRT, every picture passed on as it comes (no
// frame-rate conversion, as the worker).
std::vector<std::string> ffmpeg_argv(int in_port, int out_port) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-i",
                                url(in_port) + "?latency=" + std::to_string(kSrcLatency * 1000), "-map", "0:v",
                                "-map", "0:a"};
  for (auto& x : zentor::bench::ffmpeg_x264_args(road_launch_text(in_port, out_port, true))) a.push_back(std::move(x));
  a.insert(a.end(), {"-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts",
                     url(out_port) + "?pkt_size=1316&latency=120000"});
  return a;
}

struct Sample {
  double cpu_per_s = 0;
  double faults_per_s = 0;
  long frames = 0;
};

// The side-by-side sender: a moving picture with AAC sound, listening on
// `in_port`; playing.
GstElement* moving_sender(int in_port) {
  GstElement* tx = launch(
      "videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! "
      "video/x-raw,format=I420,width=1280,height=720,framerate=25/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency key-int-max=25 bitrate=4000 ! h264parse ! mux. "
      "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! mux. "
      "mpegtsmux name=mux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
      url(in_port) + "?mode=listener\"");
  gst_element_set_state(tx, GST_STATE_PLAYING);
  return tx;
}

// Ends a side-by-side round: the worker through the end of its input, then
// the receivers and the sender.
void end_round(WorkerProcess& worker, GstElement* rx, GstElement* tx) {
  worker.close_stdin();
  if (!worker.wait_exit(std::chrono::seconds(15))) worker.signal(SIGKILL);
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_element_set_state(tx, GST_STATE_NULL);
  gst_object_unref(rx);
  gst_object_unref(tx);
}

using zentor::bench::counting_receivers;

// Where a process spent its CPU time since `before`, by thread name.
void print_threads(const char* name, pid_t pid, const std::map<std::string, double>& before, double span) {
  std::vector<std::pair<double, std::string>> by_thread;
  for (const auto& [thread, cpu] : zentor::bench::thread_cpu_seconds(pid)) {
    auto it = before.find(thread);
    by_thread.emplace_back((cpu - (it == before.end() ? 0.0 : it->second)) / span, thread);
  }
  std::sort(by_thread.rbegin(), by_thread.rend());
  std::printf("    %s:", name);
  for (const auto& [cpu, thread] : by_thread) {
    if (cpu >= 0.002) std::printf(" %s %.3f", thread.c_str(), cpu);
  }
  std::printf("\n");
}

// One round: the three middle processes at once on one sender.
std::vector<Sample> side_by_side_round(const Options& o, const std::vector<std::pair<std::string, std::string>>& env) {
  const int in_port = free_udp_port();
  GstElement* tx = moving_sender(in_port);

  std::vector<int> out_ports;
  for (std::size_t i = 0; i < std::size(kMiddles); ++i) out_ports.push_back(free_udp_port());
  std::vector<std::atomic<long>> frames(std::size(kMiddles));
  GstElement* rx = counting_receivers(out_ports, frames);

  WorkerProcess worker(worker_bin());
  worker.wait_first_line(std::chrono::seconds(20));
  auto reply = worker.request({{"command", "srt-add-srt-consumer"},
                               {"consumerId", "road"},
                               {"srcUrl", url(in_port)},
                               {"srtUrl", url(out_ports[0])},
                               {"codec", "h264"},
                               {"bitrate", kBitrate},
                               {"profile", "low-latency-live"},
                               {"tcFps", 25},
                               {"includeAudio", true}});
  if (!reply || !reply->contains("data")) {
    std::fprintf(stderr, "srt-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
    std::exit(1);
  }
  const std::string text = road_launch_text(in_port, out_ports[1], true);
  const auto ff = ffmpeg_argv(in_port, out_ports[2]);
  if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) {
    std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
    for (const auto& a : ff) std::fprintf(stderr, "%s ", a.c_str());
    std::fprintf(stderr, "\n");
  }
  Child gst(zentor::bench::launch_argv(text), "/dev/null", env);
  Child ffmpeg(ff, "/dev/null", env);
  const pid_t pids[] = {worker.pid(), gst.pid, ffmpeg.pid};

  // Warm up: every receiver gets pictures at the input's rate (ffmpeg
  // probes its input first, then catches up faster than real time).
  zentor::bench::wait_steady(frames, 25, std::chrono::seconds(40));

  std::vector<Sample> out(std::size(kMiddles));
  std::vector<double> cpu0, faults0;
  std::vector<long> frames0;
  std::vector<std::map<std::string, double>> threads0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    cpu0.push_back(cpu_seconds(pids[i]));
    faults0.push_back(zentor::bench::page_faults(pids[i]));
    frames0.push_back(frames[i].load());
    threads0.push_back(zentor::bench::thread_cpu_seconds(pids[i]));
  }
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(o.window));
  const double span = now_s() - t0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].cpu_per_s = (cpu_seconds(pids[i]) - cpu0[i]) / span;
    out[i].faults_per_s = (zentor::bench::page_faults(pids[i]) - faults0[i]) / span;
    out[i].frames = frames[i].load() - frames0[i];
    if (o.threads) print_threads(middle_name(kMiddles[i]), pids[i], threads0[i], span);
  }

  end_round(worker, rx, tx);
  return out;
}

void side_by_side(const Options& o) {
  const auto env = allocator_env();
  std::printf("Side by side on one input (moving 1280x720 25 fps picture with AAC audio, H.264 %llu bit/s out), "
              "%d rounds of %d s; references with %s\n",
              static_cast<unsigned long long>(kBitrate), o.rounds, o.window,
              env.empty() ? "the default allocator" : ("GLIBC_TUNABLES=" + env[0].second).c_str());
  std::printf("  %-6s %-32s %-32s %-32s %s\n", "round", "zentor-worker", "gst-launch-1.0", "ffmpeg",
              "worker/gst  worker/ffmpeg");
  std::vector<double> vs_launch, vs_ffmpeg;
  const long expected = 25L * o.window;
  bool off_rate = false;
  for (int r = 1; r <= o.rounds; ++r) {
    const double load0 = load_average();
    auto s = side_by_side_round(o, env);
    std::printf("  %-6d", r);
    std::vector<bool> ok;
    for (const auto& m : s) {
      // A receiver that got clearly fewer or more pictures than the window
      // holds: that process was not at its steady rate.
      ok.push_back(m.frames >= expected * 95 / 100 && m.frames <= expected * 105 / 100);
      off_rate = off_rate || !ok.back();
      std::printf(" %5.3f s/s %6.0f faults/s %4ld fr%s", m.cpu_per_s, m.faults_per_s, m.frames, ok.back() ? " " : "!");
    }
    const double launch_ratio = s[0].cpu_per_s / s[1].cpu_per_s, ffmpeg_ratio = s[0].cpu_per_s / s[2].cpu_per_s;
    // A round where either side was off its rate (or its process had gone)
    // does not compare: printed, but left out of the summary.
    if (ok[0] && ok[1]) vs_launch.push_back(launch_ratio);
    if (ok[0] && ok[2]) vs_ffmpeg.push_back(ffmpeg_ratio);
    std::printf("   %6.3f      %6.3f   load %.1f->%.1f\n", launch_ratio, ffmpeg_ratio, load0, load_average());
  }
  auto range = [](std::vector<double> v) {
    if (v.empty()) return std::string("no comparable round");
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.3f/%.3f/%.3f", v.front(), v[v.size() / 2], v.back());
    return std::string(text);
  };
  std::printf("  CPU ratio min/median/max worker/gst-launch-1.0: %s (aim: at most 1.03); worker/ffmpeg: %s%s\n",
              range(vs_launch).c_str(), range(vs_ffmpeg).c_str(),
              off_rate ? "  (! marks a receiver off the window's 95-105 % of pictures; such rounds are left out)" : "");
}

struct PassThroughRound {
  Sample worker, relay;  // the relay side: all its processes together
  std::vector<long> frames[2];  // each receiver's pictures, per side
  double load_before = 0, load_after = 0;
};

// The worker with `o.outputs` pass-through outputs of one input, next to as
// many srt-live-transmit relays (one process each, as that program relays
// one connection to one destination).
PassThroughRound pass_through_round(const Options& o) {
  const int in_port = free_udp_port();
  GstElement* tx = moving_sender(in_port);

  const int n = o.outputs;
  std::vector<int> ports;  // the worker's receivers, then the relays'
  for (int i = 0; i < 2 * n; ++i) ports.push_back(free_udp_port());
  std::vector<std::atomic<long>> frames(ports.size());
  GstElement* rx = counting_receivers(ports, frames);

  WorkerProcess worker(worker_bin());
  worker.wait_first_line(std::chrono::seconds(20));
  for (int i = 0; i < n; ++i) {
    auto reply = worker.request({{"command", "srt-add-srt-consumer"},
                                 {"consumerId", "relay" + std::to_string(i)},
                                 {"srcUrl", url(in_port) + "?latency=" + std::to_string(kSrcLatency)},
                                 {"srtUrl", url(ports[i]) + "?latency=120"},
                                 {"passThrough", true}});
    if (!reply || !reply->contains("data")) {
      std::fprintf(stderr, "srt-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
      std::exit(1);
    }
  }
  std::vector<std::unique_ptr<Child>> relays;
  for (int i = 0; i < n; ++i) {
    relays.push_back(std::make_unique<Child>(std::vector<std::string>{
        "srt-live-transmit", "-q", url(in_port) + "?latency=" + std::to_string(kSrcLatency),
        url(ports[n + i]) + "?latency=120"}));
  }
  std::vector<pid_t> pids = {worker.pid()};
  for (const auto& r : relays) pids.push_back(r->pid);

  zentor::bench::wait_steady(frames, 25, std::chrono::seconds(30));

  PassThroughRound r;
  r.load_before = load_average();
  std::vector<double> cpu0, faults0;
  std::vector<long> frames0;
  std::vector<std::map<std::string, double>> threads0;
  for (pid_t pid : pids) {
    threads0.push_back(zentor::bench::thread_cpu_seconds(pid));
    cpu0.push_back(cpu_seconds(pid));
    faults0.push_back(zentor::bench::page_faults(pid));
  }
  for (const auto& f : frames) frames0.push_back(f.load());
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(o.window));
  const double span = now_s() - t0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    Sample& side = i == 0 ? r.worker : r.relay;
    side.cpu_per_s += (cpu_seconds(pids[i]) - cpu0[i]) / span;
    side.faults_per_s += (zentor::bench::page_faults(pids[i]) - faults0[i]) / span;
    if (o.threads) print_threads(i == 0 ? "zentor-worker" : "srt-live-transmit", pids[i], threads0[i], span);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) r.frames[i < static_cast<std::size_t>(n) ? 0 : 1].push_back(frames[i].load() - frames0[i]);
  r.load_after = load_average();

  relays.clear();
  end_round(worker, rx, tx);
  return r;
}

void pass_through_side_by_side(const Options& o) {
  std::printf("Pass-through side by side on one input (moving 1280x720 25 fps H.264 with AAC): zentor-worker "
              "\"passThrough\" with %d output%s and as many srt-live-transmit relays, %d rounds of %d s\n",
              o.outputs, o.outputs == 1 ? "" : "s", o.rounds, o.window);
  std::printf("  %-6s %-26s %-26s %-12s %s   (pictures per receiver)\n", "round", "zentor-worker", "srt-live-transmit",
              "load", "worker/relay");
  const long expected = 25L * o.window;
  std::vector<double> ratios;
  bool short_frames = false;
  for (int i = 1; i <= o.rounds; ++i) {
    auto r = pass_through_round(o);
    const double ratio = r.relay.cpu_per_s > 0 ? r.worker.cpu_per_s / r.relay.cpu_per_s : 0;
    ratios.push_back(ratio);
    std::printf("  %-6d", i);
    for (const Sample* m : {&r.worker, &r.relay}) {
      std::printf(" %5.3f s/s %6.0f faults/s", m->cpu_per_s, m->faults_per_s);
    }
    std::printf(" %4.1f->%-5.1f %8.2f  ", r.load_before, r.load_after, ratio);
    for (const auto& side : r.frames) {
      for (long f : side) {
        const bool ok = f >= expected * 9 / 10;
        short_frames = short_frames || !ok;
        std::printf(" %ld%s", f, ok ? "" : "!");
      }
      std::printf(" |");
    }
    std::printf("\n");
  }
  auto sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  CPU ratio worker/srt-live-transmit min/median/max: %.2f/%.2f/%.2f%s\n", sorted.front(),
              median(ratios), sorted.back(),
              short_frames ? "  (! marks a receiver that got under 90 % of the pictures sent)" : "");
}

// How long an output added to an input that so far only passes its stream
// on waits for its first picture: the time from the add command to the
// first picture its receiver gets, for a sender (ffmpeg, x264 with B
// frames) whose key frames are `gop_s` seconds apart. The adds land at
// different points of the group of pictures.
std::vector<double> attach_waits(const std::string& worker_path, int gop_s, int attempts) {
  const int in_port = free_udp_port(), pt_port = free_udp_port();
  const std::string gop = std::to_string(25 * gop_s);
  Child sender({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                "-c:v", "libx264", "-preset", "superfast", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-b:v",
                "4M", "-f", "mpegts", url(in_port) + "?mode=listener&pkt_size=1316&latency=120000"});
  std::vector<std::atomic<long>> pt_frames(1);
  GstElement* pt_rx = counting_receivers({pt_port}, pt_frames);
  WorkerProcess worker(worker_path);
  worker.wait_first_line(std::chrono::seconds(20));
  auto add = [&](const std::string& id, int port, bool pass_through) {
    auto reply = worker.request({{"command", "srt-add-srt-consumer"},
                                 {"consumerId", id},
                                 {"srcUrl", url(in_port)},
                                 {"srtUrl", url(port)},
                                 {"codec", "h264"},
                                 {"bitrate", kBitrate},
                                 {"profile", "low-latency-live"},
                                 {"passThrough", pass_through}});
    if (!reply || !reply->contains("data")) {
      std::fprintf(stderr, "srt-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
      std::exit(1);
    }
  };
  add("pt", pt_port, true);
  zentor::bench::wait_steady(pt_frames, 25, std::chrono::seconds(30));
  std::vector<double> waits;
  for (int i = 0; i < attempts; ++i) {
    // Not a multiple of the key-frame distance: each add meets another point.
    std::this_thread::sleep_for(std::chrono::milliseconds(2700));
    const int port = free_udp_port();
    std::vector<std::atomic<long>> frames(1);
    GstElement* rx = counting_receivers({port}, frames);
    const std::string id = "tc" + std::to_string(i);
    const double t0 = now_s();
    add(id, port, false);
    const auto limit = Clock::now() + std::chrono::seconds(gop_s + 10);
    while (frames[0].load() == 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    waits.push_back(frames[0].load() > 0 ? now_s() - t0 : -1);
    (void)worker.request({{"command", "srt-remove-consumer"}, {"consumerId", id}});
    gst_element_set_state(rx, GST_STATE_NULL);
    gst_object_unref(rx);
  }
  worker.close_stdin();
  if (!worker.wait_exit(std::chrono::seconds(15))) worker.signal(SIGKILL);
  gst_element_set_state(pt_rx, GST_STATE_NULL);
  gst_object_unref(pt_rx);
  return waits;
}

void attach_side(const Options& o) {
  const char* other = std::getenv("ZENTOR_BENCH_BEFORE_BIN");
  std::printf("A transcode output added to an input with only a pass-through output: add command to first picture "
              "at its receiver (ffmpeg x264 sender with B frames, 1280x720 25 fps), %d adds per case%s\n",
              o.rounds, other && *other ? "; \"before\" is ZENTOR_BENCH_BEFORE_BIN" : "");
  for (int gop_s : {2, 10}) {
    std::vector<std::pair<std::string, std::string>> builds = {{"worker", worker_bin()}};
    if (other && *other) builds.insert(builds.begin(), {"before", other});
    for (const auto& [name, path] : builds) {
      const double load0 = load_average();
      auto waits = attach_waits(path, gop_s, o.rounds);
      std::printf("  key frame every %2d s, %-7s waits (s):", gop_s, name.c_str());
      for (double w : waits) std::printf(" %6.2f", w);
      std::sort(waits.begin(), waits.end());
      std::printf("   median %.2f max %.2f   load %.1f->%.1f\n", waits[waits.size() / 2], waits.back(), load0,
                  load_average());
    }
  }
}

// The latency one transcoding output adds, round by round, each round with
// its own direct baseline; ZENTOR_BENCH_BEFORE_BIN adds the same figure for
// another build in the same round.
void latency_rounds(const Options& o) {
  const char* other = std::getenv("ZENTOR_BENCH_BEFORE_BIN");
  const bool before = other && *other;
  std::printf("Added latency of one transcoding output (black/white picture, %d flips per case), %d rounds%s\n",
              2 * o.toggles, o.rounds, before ? "; \"before\" is ZENTOR_BENCH_BEFORE_BIN" : "");
  std::vector<double> added[2];
  for (int r = 1; r <= o.rounds; ++r) {
    const double load0 = load_average();
    const double base = median(run_case(Road::Direct, 1, o).latency);
    std::printf("  round %d: baseline %.0f ms", r, base * 1000);
    for (int b = before ? 0 : 1; b < 2; ++b) {
      if (b == 0) setenv("ZENTOR_BENCH_WORKER_BIN", other, 1);
      const Figures f = run_case(Road::Worker, 1, o);
      if (b == 0) unsetenv("ZENTOR_BENCH_WORKER_BIN");
      const double ms = f.latency.empty() ? -1 : (median(f.latency) - base) * 1000;
      added[b].push_back(ms);
      std::printf(", %s +%.0f ms", b == 0 ? "before" : "worker", ms);
    }
    std::printf("   load %.1f->%.1f\n", load0, load_average());
  }
  for (int b = before ? 0 : 1; b < 2; ++b) {
    auto v = added[b];
    std::sort(v.begin(), v.end());
    std::printf("  %s added latency min/median/max: %.0f/%.0f/%.0f ms\n", b == 0 ? "before" : "worker", v.front(),
                v[v.size() / 2], v.back());
  }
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
  std::string part = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--seconds") o.window = v;
    else if (k == "--flips") o.toggles = v;
    else if (k == "--rounds") o.rounds = v;
    else if (k == "--part") part = argv[i + 1];
    else if (k == "--threads") o.threads = v != 0;
    else if (k == "--outputs") o.outputs = std::max(v, 1);
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--flips N] [--rounds R] [--part all|side|pt|attach|road|audio|latency] [--threads 0|1] [--outputs N]\n", argv[0]);
      return 1;
    }
  }
  gst_init(nullptr, nullptr);
  if (part == "all" || part == "side") side_by_side(o);
  if (part == "all" || part == "pt") pass_through_side_by_side(o);
  if (part == "attach") attach_side(o);
  if (part == "latency") latency_rounds(o);
  if (part != "all" && part != "road" && part != "audio") return 0;
  std::vector<Figures> w;
  if (part != "audio") {
    std::printf("One middle process at a time, black/white picture, H.264 %llu bit/s low-latency-live out, %d s CPU "
                "window\n",
                static_cast<unsigned long long>(kBitrate), o.window);
    Figures direct = run_case(Road::Direct, 1, o);
    double base = median(direct.latency);
    std::printf("  direct sender -> receiver:   switch-to-flip %.0f ms (%zu flips; baseline)\n", base * 1000,
                direct.latency.size());
    Figures launch1 = run_case(Road::Launch, 1, o);
    print_case("gst-launch, 1 output:", launch1, base);
    for (int n = 1; n <= 3; ++n) {
      w.push_back(run_case(Road::Worker, n, o));
      std::string name = "zentor-worker, " + std::to_string(n) + " consumer" + (n == 1 ? ":" : "s:");
      print_case(name.c_str(), w.back(), base);
    }
  }
  // A feed with sound: its own baseline, then the stream passed through and
  // re-encoded with its sound.
  Figures direct_audio = run_case(Road::Direct, 1, o, Output::Transcode, true);
  double base_audio = median(direct_audio.latency);
  std::printf("  with AAC audio in the feed, direct: switch-to-flip %.0f ms (%zu flips; baseline)\n",
              base_audio * 1000, direct_audio.latency.size());
  print_case("zentor-worker, pass-through:", run_case(Road::Worker, 1, o, Output::PassThrough, true), base_audio);
  // The same feed re-encoded without and with its sound: what the sound adds.
  print_case("zentor-worker, no audio out:", run_case(Road::Worker, 1, o, Output::Transcode, true), base_audio);
  print_case("zentor-worker, with audio:", run_case(Road::Worker, 1, o, Output::TranscodeWithAudio, true), base_audio);
  for (int n = 2; n <= static_cast<int>(w.size()); ++n) {
    double extra = w[n - 1].cpu_per_s - w[n - 2].cpu_per_s;
    std::printf("  extra consumer %d: +%.3f s CPU per s of video (%.1f%% of the first)\n", n, extra,
                100.0 * extra / w[0].cpu_per_s);
  }
  return 0;
}
