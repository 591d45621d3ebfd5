// Row Provider figures: a 1280x720 25 fps H.264 (B-frames) + AAC file played
// in real time into the six shared-memory taps, with a reader on the SRT
// video and SRT audio taps (gst-launch-1.0 shmsrc, as the host's sender
// reads them), either through the real zentor-worker ("add-consumer" with
// "fileLowLatency" "off": pass-through, and "auto": decode and re-encode
// without B-frames) or through gst-launch-1.0 running the same elements from
// launch text (the encoder chain from the same recipes). Printed per case:
// the CPU time of the playing process per second of video (utime+stime from
// /proc/<pid>/stat over a fixed window) and the bytes the video reader got.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "played_file.h"
#include "process_figures.h"
#include "worker_process.h"
#include "zentor/encoding/encoders.h"

using zentor::bench::cpu_seconds;
using zentor::bench::QuietChild;
using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;

namespace {

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string socket_base(const std::string& id) { return "/tmp/row_" + id; }

// The Row Provider's video chain after the demultiplexer, as launch text.
std::string video_chain(bool reencode) {
  const std::string caps = "video/x-h264,stream-format=byte-stream,alignment=au";
  if (!reencode) return "h264parse config-interval=-1 ! " + caps;
  zentor::encoding::VideoEncoderConfig cfg;
  cfg.settings = zentor::encoding::resolve_encoder_settings(zentor::encoding::EncodingProfile::FilePlayout, 8000000,
                                                            nullptr);
  if (!zentor::encoding::select_h264_encoder(cfg)) return "";
  return "h264parse config-interval=0 ! avdec_h264 ! " +
         zentor::encoding::pipeline::join_launch(zentor::encoding::h264_encoder_elements(cfg)) + " ! " + caps;
}

std::string tap(const std::string& base, const std::string& kind, bool video) {
  return " t" + std::string(video ? "v" : "a") + ". ! queue max-size-buffers=10 ! shmsink socket-path=" + base + "_" +
         kind + " wait-for-connection=false sync=" + (video ? "false" : "true") +
         " async=false max-lateness=500000000 shm-size=" + (video ? "30000000" : "10000000") + " perms=0600";
}

std::vector<std::string> launch_argv(const std::string& file, const std::string& base, bool reencode) {
  std::string text = "filesrc location=" + file + " ! qtdemux name=d d.video_0 ! queue max-size-buffers=5 ! " +
                     video_chain(reencode) +
                     " ! tee name=tv allow-not-linked=true tv. ! queue max-size-buffers=2 ! fakesink sync=true "
                     "async=true qos=false" +
                     tap(base, "srt_video", true) + tap(base, "sfu_video", true) + tap(base, "monitor_video", true) +
                     " d.audio_0 ! queue max-size-buffers=0 max-size-time=0 max-size-bytes=0 ! aacparse ! "
                     "audio/mpeg,mpegversion=4,stream-format=adts ! aacparse disable-passthrough=true ! tee name=ta "
                     "allow-not-linked=true" +
                     tap(base, "srt_audio", false) + tap(base, "sfu_audio", false) + tap(base, "monitor_audio", false);
  if (std::getenv("ZENTOR_BENCH_SHOW_LAUNCH")) std::fprintf(stderr, "gst-launch-1.0 %s\n", text.c_str());
  return zentor::bench::launch_argv(text);
}

// A reader of one tap, started once the socket is there.
void start_reader(std::optional<QuietChild>& slot, const std::string& socket, const std::string& out) {
  for (int i = 0; i < 3000 && access(socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  slot.emplace(std::vector<std::string>{"gst-launch-1.0", "-q", "shmsrc", "socket-path=" + socket, "is-live=true",
                                        "do-timestamp=true", "!", "fdsink"},
               out);
}

struct Figures {
  double cpu_per_s = 0;
  std::uintmax_t received = 0;
};

Figures run_case(bool worker_road, bool reencode, const std::string& file, int warmup, int window) {
  const std::string id = "bench" + std::string(reencode ? "enc" : "pass") + std::to_string(getpid());
  const std::string base = socket_base(id);
  const std::string received = "/tmp/bench-row-" + std::to_string(getpid()) + ".h264";
  std::optional<WorkerProcess> worker;
  std::optional<QuietChild> launch;
  pid_t middle = -1;
  std::optional<QuietChild> video_reader, audio_reader;
  if (worker_road) {
    worker.emplace(ZENTOR_WORKER_BIN);
    worker->wait_first_line(std::chrono::seconds(30));
    const auto sent = worker->send({{"command", "add-consumer"},
                                    {"consumerId", id},
                                    {"filePath", file},
                                    {"fileLowLatency", reencode ? "auto" : "off"}});
    start_reader(video_reader, base + "_srt_video", received);
    start_reader(audio_reader, base + "_srt_audio", "/dev/null");
    auto added = worker->wait_reply(sent, std::chrono::seconds(40));
    if (!added || !added->contains("data")) {
      std::fprintf(stderr, "Error: the worker refused: %s\n", added ? added->dump().c_str() : "no reply");
      std::exit(1);
    }
    middle = worker->pid();
  } else {
    launch.emplace(launch_argv(file, base, reencode));
    start_reader(video_reader, base + "_srt_video", received);
    start_reader(audio_reader, base + "_srt_audio", "/dev/null");
    middle = launch->pid;
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const double c0 = cpu_seconds(middle), t0 = now_s();
  const auto r0 = zentor::bench::file_size(received);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  Figures f;
  f.cpu_per_s = (cpu_seconds(middle) - c0) / (now_s() - t0);
  f.received = zentor::bench::file_size(received) - r0;
  video_reader.reset();
  audio_reader.reset();
  worker.reset();
  launch.reset();
  std::remove(received.c_str());
  for (const char* s : {"_srt_video", "_sfu_video", "_monitor_video", "_srt_audio", "_sfu_audio", "_monitor_audio"}) {
    std::remove((base + s).c_str());
  }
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
  gst_init(nullptr, nullptr);
  const int warmup = 2, window = zentor::bench::window_seconds(argc, argv);
  if (window == 0) return 2;
  // Long enough that neither side reaches the end within its window, however
  // late a busy machine lets it start.
  const int length = warmup + window + 30;
  const std::string file = "/tmp/bench-row-" + std::to_string(getpid()) + ".mp4";
  if (!zentor::bench::make_played_file(file, length)) return 1;
  std::printf("Row Provider, 1280x720 25 fps H.264 (B-frames) + AAC file into six shared-memory taps, readers on the "
              "SRT video and audio taps, %d s CPU window\n",
              window);
  for (bool reencode : {false, true}) {
    const char* mode = reencode ? "re-encode (\"auto\")" : "pass-through (\"off\")";
    const Figures w = run_case(true, reencode, file, warmup, window);
    std::printf("  %-22s %-32s %6.3f s CPU per s of video, %9ju video bytes read\n", mode, "zentor-worker", w.cpu_per_s,
                w.received);
    const Figures l = run_case(false, reencode, file, warmup, window);
    std::printf("  %-22s %-32s %6.3f s CPU per s of video, %9ju video bytes read\n", mode,
                "gst-launch-1.0 (same elements)", l.cpu_per_s, l.received);
    // Both sides must have delivered alike for their CPU to compare.
    const bool alike = w.received >= l.received * 9 / 10 && l.received >= w.received * 9 / 10;
    if (l.cpu_per_s > 0) {
      std::printf("  %-22s CPU ratio worker/gst-launch: %.3f%s (load %.2f)\n", mode, w.cpu_per_s / l.cpu_per_s,
                  alike ? "" : "  ** the readers got more than 10 % apart: not comparable **", load_average());
    }
  }
  std::remove(file.c_str());
  return 0;
}
