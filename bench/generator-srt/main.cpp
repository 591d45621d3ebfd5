// Generator to SRT figures: a 1280x720 25 fps test signal with its burnt-in
// timecode and a 1 kHz stereo tone, encoded to H.264 + AAC and sent over SRT
// on 127.0.0.1 to a receiver in this process. The sender is either the real
// zentor-worker ("generator-add-srt-consumer") or gst-launch-1.0 running the
// same elements with the same settings from launch text: the generator's
// chain (videotestsrc, caps, convert, timecode stamper, time overlay,
// convert, caps, tee with its keep-alive branch; the tone chain with its
// keep-alive branch) and the SRT output bin's chain. Printed per case: the
// sender's CPU time per second of video (utime+stime from /proc/<pid>/stat
// over a fixed window) and the bytes and buffers received. The worker's
// reference chart (its own frame push, which has no launch-line twin) is
// measured as a third case.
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

constexpr int kWidth = 1280, kHeight = 720, kFps = 25;
constexpr std::uint64_t kBitrate = 4000000;
const char* const kCaps = "video/x-raw,format=I420,width=1280,height=720,framerate=25/1,colorimetry=bt709";

const Json kSignal = Json::parse(R"({"descriptor":{"primaries":1,"transfer":1,"matrix":1,"range":"limited"},
                                     "precision":8,"chroma":"4:2:0"})");

enum class Sender { Worker, Launch };

struct Figures {
  double cpu_per_s = 0;
  long buffers = 0;
  long bytes = 0;
};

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

GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* f = static_cast<std::pair<std::atomic<long>, std::atomic<long>>*>(data);
  f->first.fetch_add(1);
  f->second.fetch_add(static_cast<long>(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info))));
  return GST_PAD_PROBE_OK;
}

Figures run_case(Sender sender, const std::string& pattern, int window) {
  const int port = zentor::testing::free_udp_port();
  GError* err = nullptr;
  GstElement* rx = gst_parse_launch(
      ("srtsrc latency=120 uri=" + url(port) + "?mode=listener ! fakesink name=out sync=false async=false").c_str(),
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
  gst_element_set_state(rx, GST_STATE_PLAYING);

  std::optional<WorkerProcess> worker;
  std::optional<Child> gst;
  pid_t pid = -1;
  if (sender == Sender::Worker) {
    worker.emplace(ZENTOR_WORKER_BIN);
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
  const long b0 = counts.first.load(), y0 = counts.second.load();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double elapsed = now_s() - t0;
  f.cpu_per_s = (cpu_seconds(pid) - c0) / elapsed;
  f.buffers = counts.first.load() - b0;
  f.bytes = counts.second.load() - y0;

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
  std::printf("  %-36s %6.3f s CPU per s of video, %5ld SRT buffers, %6.0f kbit/s received\n", name, f.cpu_per_s,
              f.buffers, f.bytes * 8.0 / 1000.0 / window);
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
              "AAC, %d s CPU window, %d rounds (the two senders alternate, so a busy machine weighs on both)\n",
              kWidth, kHeight, kFps, static_cast<unsigned long long>(kBitrate), window, rounds);
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    Figures launch = run_case(Sender::Launch, "smpte", window);
    Figures worker = run_case(Sender::Worker, "smpte", window);
    std::printf(" round %d\n", r);
    print_case("gst-launch-1.0 (smpte bars):", launch, window);
    print_case("zentor-worker (smpte bars):", worker, window);
    ratios.push_back(worker.cpu_per_s / launch.cpu_per_s);
  }
  Figures chart = run_case(Sender::Worker, "reference", window);
  print_case("zentor-worker (reference chart):", chart, window);
  std::sort(ratios.begin(), ratios.end());
  std::printf("  CPU ratio worker/gst-launch (same elements), median of %d rounds: %.3f (range %.3f .. %.3f; aim: at "
              "most 1.05)\n",
              rounds, ratios[ratios.size() / 2], ratios.front(), ratios.back());
  return 0;
}
