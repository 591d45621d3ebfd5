// Generator to SRT figures: a 1920x1080 25 fps test signal with its burnt-in
// timecode and a 1 kHz stereo tone, encoded to H.264 + AAC and sent over SRT
// on 127.0.0.1 to a receiver in this process. The sender is the real
// zentor-worker ("generator-add-srt-consumer" with the HD bars,
// "smpte-rp-219"), ffmpeg (lavfi smptehdbars with drawtext's timecode and a
// sine; libx264 with the settings the worker's recipe gives x264enc,
// including its x264 options; AAC) or gst-launch-1.0 running the worker's
// elements with the same settings from launch text: the generator's chain
// (videotestsrc, caps, convert, timecode stamper, time overlay, convert,
// caps, tee with its keep-alive branch; the tone chain with its keep-alive
// branch) and the SRT output bin's chain. Both test sources draw their bars
// once and the text every picture. The senders run side by side, each to
// its own receiver, round after round, so that a busy machine weighs on all
// of them alike. Printed per case: the
// sender's CPU time per second of video (utime+stime from /proc/<pid>/stat
// over a fixed window), the video frames the receiver got per second (a
// sender that falls behind is flagged, its CPU figure means little) and the
// machine's load. The worker's "smpte" bars (whose corner of noise is drawn
// anew, and encoded, every picture) and its reference chart (its own frame
// push, which has no launch-line twin) are measured beside them.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_x264.h"
#include "loopback.h"
#include "process_figures.h"
#include "srt_output_launch.h"
#include "worker_process.h"
#include "zentor/encoding/encoders.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
namespace enc = zentor::encoding;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using zentor::bench::cpu_seconds;
using Child = zentor::bench::QuietChild;
using Json = nlohmann::json;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 25;
constexpr std::uint64_t kBitrate = 4000000;
const char* const kCaps = "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1,colorimetry=bt709";

const Json kSignal = Json::parse(R"({"descriptor":{"primaries":1,"transfer":1,"matrix":1,"range":"limited"},
                                     "precision":8,"chroma":"4:2:0"})");

enum class Sender { Worker, Launch, Ffmpeg, Other };

// Another worker build (ZENTOR_BENCH_WORKER, an older one say) that takes its
// turns beside this one; empty when none.
std::string other_worker() {
  const char* other = std::getenv("ZENTOR_BENCH_WORKER");
  return other ? other : "";
}

struct Figures {
  double cpu_per_s = 0;
  long buffers = 0;
  long bytes = 0;
  long frames = 0;  // video frames received in the window
  std::string load;
};

// "load 7.12": the 1-minute load average now.
std::string load_now() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  double one = 0;
  if (f) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  char text[48];
  std::snprintf(text, sizeof text, "load %.2f", one);
  return text;
}

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string join(const std::vector<enc::pipeline::ElementSpec>& specs) { return enc::pipeline::join_launch(specs); }

constexpr const char* kBars = "smpte-rp-219";  // the worker's and gst-launch's pattern

// The generator stream and its SRT output as launch text.
std::string launch_text(int out_port) {
  oc::SrtOutputParams p;
  p.consumer_id = "gen";
  p.srt_url = url(out_port);
  p.bitrate = kBitrate;
  p.profile = "low-latency-live";
  p.frame_rate_hint = kFps;
  std::string output = zentor::bench::srt_output_launch_text(p);
  const std::string mux = "mpegtsmux alignment=7";
  output.replace(output.find(mux), mux.size(), "mpegtsmux name=mux alignment=7");
  auto aac = enc::audio_encoder_specs("aac", 128000);
  if (!aac) {
    std::fprintf(stderr, "Error: %s\n", aac.error().full_text().c_str());
    std::exit(1);
  }
  const std::string keepalive = "queue ! fakesink sync=true async=false";
  return std::string("videotestsrc pattern=" + std::string(kBars) + " is-live=true ! capsfilter caps=") + kCaps +
         " ! videoconvert n-threads=4 ! timecodestamper source=internal set=always timecode-offset=90000 "
         "drop-frame=false ! timeoverlay time-mode=time-code valignment=center halignment=center "
         "font-desc=Monospace@36 color=4294967295 ! videoconvert n-threads=4 ! capsfilter caps=" +
         kCaps + " ! tee name=vt allow-not-linked=true vt. ! " + keepalive + " vt. ! " + output +
         " audiotestsrc wave=sine freq=1000 is-live=true volume=1 ! audioconvert ! audioresample ! audiorate ! "
         "capsfilter caps=audio/x-raw,rate=48000,channels=2 ! tee name=at allow-not-linked=true at. ! " +
         keepalive + " at. ! queue max-size-buffers=10 max-size-bytes=0 max-size-time=0 leaky=downstream ! " +
         join(*aac) + " ! mux.";
}

// ffmpeg with the output bin's encoder settings, as taken from its launch
// text, so that both encode alike.
std::vector<std::string> ffmpeg_argv(int out_port) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "smptehdbars=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                                    ":rate=" + std::to_string(kFps),
                                "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                "-vf",
                                "drawtext=font=Monospace:timecode='01\\:00\\:00\\:00':rate=" + std::to_string(kFps) +
                                    ":fontsize=" + std::to_string(36 * kWidth / 640) +
                                    ":fontcolor=white:borderw=2:shadowx=2:shadowy=2:x=(w-tw)/2:y=(h-th)/2",
                                "-pix_fmt", "yuv420p"};
  for (auto& x : zentor::bench::ffmpeg_x264_args(launch_text(out_port))) a.push_back(std::move(x));
  a.insert(a.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", url(out_port) + "?pkt_size=1316"});
  return a;
}

GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* f = static_cast<std::pair<std::atomic<long>, std::atomic<long>>*>(data);
  f->first.fetch_add(1);
  f->second.fetch_add(static_cast<long>(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info))));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<long>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// One sender of a round: what it is, the pattern the worker draws, and its
// receiver's counts.
struct Case {
  Sender sender;
  std::string pattern;
  std::pair<std::atomic<long>, std::atomic<long>> counts{0, 0};  // SRT buffers and bytes
  std::atomic<long> frames{0};
  GstElement* rx = nullptr;
};

// A listener on `port` counting what `c` receives; playing.
void start_receiver(Case& c, int port) {
  GError* err = nullptr;
  c.rx = gst_parse_launch(("srtsrc latency=120 uri=" + url(port) +
                           "?mode=listener ! tee name=t ! queue ! fakesink name=out sync=false async=false t. ! queue ! "
                           "tsdemux ! h264parse ! video/x-h264,alignment=au ! fakesink name=frames sync=false "
                           "async=false")
                              .c_str(),
                          &err);
  if (!c.rx || err) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : "receiver");
    std::exit(1);
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(c.rx), "out");
  GstPad* pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, &c.counts, nullptr);
  gst_object_unref(pad);
  gst_object_unref(out);
  GstElement* fs = gst_bin_get_by_name(GST_BIN(c.rx), "frames");
  GstPad* fp = gst_element_get_static_pad(fs, "sink");
  gst_pad_add_probe(fp, GST_PAD_PROBE_TYPE_BUFFER, count_frame, &c.frames, nullptr);
  gst_object_unref(fp);
  gst_object_unref(fs);
  gst_element_set_state(c.rx, GST_STATE_PLAYING);
}

// One round: every sender of `cases` at once, each to its own receiver, so
// that all of them run under the same load in the same window.
std::vector<Figures> run_round(std::deque<Case>& cases, int window) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  std::vector<std::unique_ptr<Child>> children;
  std::vector<pid_t> pids;
  for (Case& c : cases) {
    const int port = zentor::testing::free_udp_port();
    start_receiver(c, port);
    if (c.sender == Sender::Worker || c.sender == Sender::Other) {
      auto& worker = *workers.emplace_back(std::make_unique<WorkerProcess>(
          c.sender == Sender::Other ? other_worker() : std::string(ZENTOR_WORKER_BIN)));
      worker.wait_first_line(std::chrono::seconds(20));
      auto reply = worker.request({{"command", "generator-add-srt-consumer"},
                                   {"consumerId", "gen"},
                                   {"streamId", "bench"},
                                   {"pattern", c.pattern},
                                   {"width", kWidth},
                                   {"height", kHeight},
                                   {"fpsNum", kFps},
                                   {"fpsDen", 1},
                                   {"signal", kSignal},
                                   {"srtUrl", url(port)},
                                   {"bitrate", kBitrate},
                                   {"profile", "low-latency-live"}});
      if (!reply || !reply->contains("data")) {
        std::fprintf(stderr, "generator-add-srt-consumer failed: %s\n", reply ? reply->dump().c_str() : "no reply");
        std::exit(1);
      }
      pids.push_back(worker.pid());
    } else if (c.sender == Sender::Ffmpeg) {
      pids.push_back(children.emplace_back(std::make_unique<Child>(ffmpeg_argv(port)))->pid);
    } else {
      std::string text = launch_text(port);
      if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
      // One argument holds a space (the font description).
      auto argv = zentor::bench::launch_argv(text);
      for (auto& a : argv) {
        if (a == "font-desc=Monospace@36") a = "font-desc=Monospace 36";
      }
      pids.push_back(children.emplace_back(std::make_unique<Child>(argv))->pid);
    }
  }

  // Warm up: every receiver gets pictures at the nominal rate.
  {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    int steady = 0;
    while (steady < 2 && Clock::now() < limit) {
      std::vector<long> before;
      for (const Case& c : cases) before.push_back(c.frames.load());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bool level = true;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const long n = cases[i].frames.load() - before[i];
        level = level && n >= kFps - 2 && n <= kFps + 2;
      }
      steady = level ? steady + 1 : 0;
    }
  }

  std::vector<double> c0;
  std::vector<long> b0, y0, f0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    c0.push_back(cpu_seconds(pids[i]));
    b0.push_back(cases[i].counts.first.load());
    y0.push_back(cases[i].counts.second.load());
    f0.push_back(cases[i].frames.load());
  }
  const double t0 = now_s();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double elapsed = now_s() - t0;
  std::vector<Figures> out(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Figures& f = out[i];
    f.cpu_per_s = (cpu_seconds(pids[i]) - c0[i]) / elapsed;
    f.buffers = cases[i].counts.first.load() - b0[i];
    f.bytes = cases[i].counts.second.load() - y0[i];
    f.frames = static_cast<long>((cases[i].frames.load() - f0[i]) * window / elapsed);
    f.load = load_now();
  }

  for (auto& worker : workers) {
    worker->close_stdin();
    if (!worker->wait_exit(std::chrono::seconds(15))) worker->signal(SIGKILL);
  }
  children.clear();
  for (Case& c : cases) {
    gst_element_set_state(c.rx, GST_STATE_NULL);
    gst_object_unref(c.rx);
    c.rx = nullptr;
  }
  return out;
}

void print_case(const char* name, const Figures& f, int window) {
  const double fps = static_cast<double>(f.frames) / window;
  std::printf("  %-36s %6.3f s CPU per s of video, %5.1f frames/s, %5ld SRT buffers, %6.0f kbit/s received (%s)%s\n",
              name, f.cpu_per_s, fps, f.buffers, f.bytes * 8.0 / 1000.0 / window, f.load.c_str(),
              fps < 0.95 * kFps ? "  ** fell behind: its CPU figure is not comparable **" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int window = 8, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--seconds") {
      window = std::atoi(argv[i + 1]);
    } else if (k == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R]\n", argv[0]);
      return 1;
    }
  }
  window = std::max(window, 1);
  rounds = std::max(rounds, 1);
  gst_init(nullptr, nullptr);
  std::printf("Generator to SRT, %dx%d %d fps with burnt-in timecode and tone, H.264 %llu bit/s low-latency-live + "
              "AAC, %d s CPU window, %d rounds (the senders side by side)\n",
              kWidth, kHeight, kFps, static_cast<unsigned long long>(kBitrate), window, rounds);
  const bool other = !other_worker().empty();
  std::vector<double> vs_ffmpeg, vs_launch, vs_other, noise_vs_ffmpeg;
  for (int r = 1; r <= rounds; ++r) {
    std::deque<Case> cases;
    for (Sender sd : {Sender::Worker, Sender::Ffmpeg, Sender::Launch}) cases.emplace_back(sd, kBars);
    if (other) cases.emplace_back(Sender::Other, kBars);
    // The SD bars with their corner of noise, drawn anew every picture.
    cases.emplace_back(Sender::Worker, "smpte");
    const auto f = run_round(cases, window);
    const Figures &worker = f[0], &ffmpeg = f[1], &launch = f[2], &noise = f.back();
    std::printf(" round %d\n", r);
    print_case("zentor-worker (smpte-rp-219):", worker, window);
    print_case("ffmpeg (smptehdbars + drawtext):", ffmpeg, window);
    print_case("gst-launch-1.0 (smpte-rp-219):", launch, window);
    if (other) print_case((other_worker() + " (smpte-rp-219):").c_str(), f[3], window);
    print_case("zentor-worker (smpte, noise):", noise, window);
    vs_ffmpeg.push_back(worker.cpu_per_s / ffmpeg.cpu_per_s);
    vs_launch.push_back(worker.cpu_per_s / launch.cpu_per_s);
    noise_vs_ffmpeg.push_back(noise.cpu_per_s / ffmpeg.cpu_per_s);
    if (other) vs_other.push_back(f[3].cpu_per_s / ffmpeg.cpu_per_s);
  }
  std::deque<Case> chart;
  chart.emplace_back(Sender::Worker, "reference");
  print_case("zentor-worker (reference chart):", run_round(chart, window)[0], window);
  auto summary = [&](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  CPU ratio %s over %d rounds: min %.3f, median %.3f, max %.3f\n", what, rounds, v.front(),
                v[v.size() / 2], v.back());
  };
  summary("worker (smpte-rp-219) / ffmpeg", vs_ffmpeg);
  summary("worker (smpte, noise) / ffmpeg", noise_vs_ffmpeg);
  if (other) summary("other worker (smpte-rp-219) / ffmpeg", vs_other);
  summary("worker (smpte-rp-219) / gst-launch (same elements)", vs_launch);
  return 0;
}
