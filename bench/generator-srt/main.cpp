// Generator to SRT figures: a 1920x1080 25 fps test signal with its burnt-in
// timecode and a 1 kHz stereo tone, encoded to H.264 + AAC and sent over SRT
// on 127.0.0.1 to a receiver in this process. The sender is the real
// zentor-worker ("generator-add-srt-consumer"), ffmpeg (lavfi testsrc2 with
// drawtext's timecode and a sine, libx264 with the output bin's preset,
// tune, GOP and bitrate, AAC) or gst-launch-1.0 running the worker's
// elements with the same settings from launch text: the generator's chain
// (videotestsrc, caps, convert, timecode stamper, time overlay, convert,
// caps, tee with its keep-alive branch; the tone chain with its keep-alive
// branch) and the SRT output bin's chain. The senders take turns, round
// after round, so a busy machine weighs on all of them. Printed per case:
// the sender's CPU time per second of video (utime+stime from
// /proc/<pid>/stat over a fixed window), the video frames the receiver got
// per second (a sender that falls behind is flagged, its CPU figure means
// little) and the machine's load. The worker's reference chart (its own
// frame push, which has no launch-line twin) is measured as a last case.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The value of `key=` in launch text ("" when absent).
std::string launch_value(const std::string& text, const std::string& key) {
  const auto at = text.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return text.substr(from, text.find_first_of(" !", from) - from);
}

std::string url(int port) { return "srt://127.0.0.1:" + std::to_string(port); }
double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string join(const std::vector<enc::pipeline::ElementSpec>& specs) { return enc::pipeline::join_launch(specs); }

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
  return std::string("videotestsrc pattern=smpte is-live=true ! capsfilter caps=") + kCaps +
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
  const std::string bin = launch_text(out_port);
  std::string preset = launch_value(bin, "speed-preset"), keyint = launch_value(bin, "key-int-max"),
              tune = launch_value(bin, "tune");
  if (preset.empty()) preset = "veryfast";
  if (keyint.empty()) keyint = "50";
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                                    ":rate=" + std::to_string(kFps),
                                "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                                "-vf",
                                "drawtext=font=Monospace:timecode='01\\:00\\:00\\:00':rate=" + std::to_string(kFps) +
                                    ":fontsize=" + std::to_string(36 * kWidth / 640) +
                                    ":fontcolor=white:borderw=2:shadowx=2:shadowy=2:x=(w-tw)/2:y=(h-th)/2",
                                "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", preset};
  if (!tune.empty()) a.insert(a.end(), {"-tune", tune});
  a.insert(a.end(), {"-b:v", std::to_string(kBitrate), "-g", keyint, "-bf", "0", "-ac", "2", "-c:a", "aac", "-b:a",
                     "128k", "-f", "mpegts", url(out_port) + "?pkt_size=1316"});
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

Figures run_case(Sender sender, const std::string& pattern, int window) {
  const int port = zentor::testing::free_udp_port();
  GError* err = nullptr;
  GstElement* rx = gst_parse_launch(
      ("srtsrc latency=120 uri=" + url(port) +
       "?mode=listener ! tee name=t ! queue ! fakesink name=out sync=false async=false t. ! queue ! tsdemux ! "
       "h264parse ! video/x-h264,alignment=au ! fakesink name=frames sync=false async=false")
          .c_str(),
      &err);
  if (!rx || err) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : "receiver");
    std::exit(1);
  }
  std::pair<std::atomic<long>, std::atomic<long>> counts{0, 0};
  GstElement* out = gst_bin_get_by_name(GST_BIN(rx), "out");
  GstPad* pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, &counts, nullptr);
  gst_object_unref(pad);
  gst_object_unref(out);
  std::atomic<long> frames{0};
  {
    GstElement* fs = gst_bin_get_by_name(GST_BIN(rx), "frames");
    GstPad* fp = gst_element_get_static_pad(fs, "sink");
    gst_pad_add_probe(fp, GST_PAD_PROBE_TYPE_BUFFER, count_frame, &frames, nullptr);
    gst_object_unref(fp);
    gst_object_unref(fs);
  }
  gst_element_set_state(rx, GST_STATE_PLAYING);

  std::optional<WorkerProcess> worker;
  std::optional<Child> gst;
  pid_t pid = -1;
  if (sender == Sender::Worker || sender == Sender::Other) {
    worker.emplace(sender == Sender::Other ? other_worker() : std::string(ZENTOR_WORKER_BIN));
    worker->wait_first_line(std::chrono::seconds(20));
    auto reply = worker->request({{"command", "generator-add-srt-consumer"},
                                  {"consumerId", "gen"},
                                  {"streamId", "bench"},
                                  {"pattern", pattern},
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
    pid = worker->pid();
  } else if (sender == Sender::Ffmpeg) {
    gst.emplace(ffmpeg_argv(port));
    pid = gst->pid;
  } else {
    std::string text = launch_text(port);
    if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
    // One argument holds a space (the font description).
    auto argv = zentor::bench::launch_argv(text);
    for (auto& a : argv) {
      if (a == "font-desc=Monospace@36") a = "font-desc=Monospace 36";
    }
    gst.emplace(argv);
    pid = gst->pid;
  }

  // Warm up: wait for data, then let the encoder settle.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (counts.first.load() < 100 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  Figures f;
  const double c0 = cpu_seconds(pid), t0 = now_s();
  const long b0 = counts.first.load(), y0 = counts.second.load(), f0 = frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double elapsed = now_s() - t0;
  f.cpu_per_s = (cpu_seconds(pid) - c0) / elapsed;
  f.buffers = counts.first.load() - b0;
  f.bytes = counts.second.load() - y0;
  f.frames = static_cast<long>((frames.load() - f0) * window / elapsed);
  f.load = load_now();

  if (worker) {
    worker->close_stdin();
    if (!worker->wait_exit(std::chrono::seconds(15))) worker->signal(SIGKILL);
  }
  gst.reset();
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(rx);
  return f;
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
              "AAC, %d s CPU window, %d rounds (the senders take turns, so a busy machine weighs on all)\n",
              kWidth, kHeight, kFps, static_cast<unsigned long long>(kBitrate), window, rounds);
  const bool other = !other_worker().empty();
  std::vector<double> vs_ffmpeg, vs_launch, vs_other, still_vs_ffmpeg;
  for (int r = 1; r <= rounds; ++r) {
    // The order turns each round, so that none is always measured first.
    std::vector<Sender> order = {Sender::Ffmpeg, Sender::Worker, Sender::Launch};
    if (other) order.push_back(Sender::Other);
    std::rotate(order.begin(), order.begin() + (r - 1) % order.size(), order.end());
    Figures ffmpeg, launch, worker, older, still;
    for (Sender s : order) {
      Figures f = run_case(s, "smpte", window);
      (s == Sender::Ffmpeg ? ffmpeg : s == Sender::Launch ? launch : s == Sender::Other ? older : worker) = f;
    }
    // A still pattern, drawn once by the worker.
    still = run_case(Sender::Worker, "smpte100", window);
    std::printf(" round %d\n", r);
    print_case("ffmpeg (testsrc2 + drawtext):", ffmpeg, window);
    print_case("gst-launch-1.0 (smpte bars):", launch, window);
    print_case("zentor-worker (smpte bars):", worker, window);
    if (other) print_case((other_worker() + " (smpte bars):").c_str(), older, window);
    print_case("zentor-worker (smpte100, still):", still, window);
    vs_ffmpeg.push_back(worker.cpu_per_s / ffmpeg.cpu_per_s);
    vs_launch.push_back(worker.cpu_per_s / launch.cpu_per_s);
    still_vs_ffmpeg.push_back(still.cpu_per_s / ffmpeg.cpu_per_s);
    if (other) vs_other.push_back(older.cpu_per_s / ffmpeg.cpu_per_s);
  }
  Figures chart = run_case(Sender::Worker, "reference", window);
  print_case("zentor-worker (reference chart):", chart, window);
  auto summary = [&](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("  CPU ratio %s, median of %d rounds: %.3f (range %.3f .. %.3f)\n", what, rounds, v[v.size() / 2],
                v.front(), v.back());
  };
  summary("worker (smpte) / ffmpeg", vs_ffmpeg);
  summary("worker (smpte100) / ffmpeg", still_vs_ffmpeg);
  if (other) summary("other worker (smpte) / ffmpeg", vs_other);
  summary("worker (smpte) / gst-launch (same elements)", vs_launch);
  return 0;
}
