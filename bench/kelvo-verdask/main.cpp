// kelvo-verdask against plain gst-launch-1.0 on the same launch description:
//  1. CPU time per encoded frame of one of the tool's encode sessions and of
//     gst-launch-1.0 running the identical description (aim: ratio <= 1.03);
//  2. the tool's maximum stable session count against a reference ramp of
//     gst-launch-1.0 processes at the same settings, judged by the same frame
//     rate and CPU limits (aim: within one session).
//
// Usage: bench_kelvo_verdask [WIDTHxHEIGHT] [max sessions] [stabilize seconds] [cpu-only]
// Figures depend on the machine and on what else runs on it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gst/gst.h>

#include "kelvo_verdask/cli.h"
#include "kelvo_verdask/log.h"
#include "kelvo_verdask/orchestrator.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace kv = kelvo_verdask::config;
using Clock = std::chrono::steady_clock;

// User plus system time. Seconds and microseconds are summed apart and then joined: 1 s + 2 s and
// 300000 us + 400000 us give 3.7.
double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of this process but no spawned children, so a gst-launch-1.0 run does not
// count here. Only the difference of two readings is of use.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// gst-launch-1.0 with the description split into arguments as a shell
// would, output to `log` (or discarded).
pid_t spawn_gst_launch(const std::vector<std::string>& extra, const std::string& description, const std::string& log) {
  std::vector<std::string> args{"gst-launch-1.0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::istringstream words(description);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applied in the child only; the bench keeps its own standard output. A log left from before is
  // emptied first.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno. Callers see a failed start as
  // -1.
  if (posix_spawnp(&pid, "gst-launch-1.0", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// CPU seconds of one gst-launch-1.0 run to its end.
std::optional<double> gst_launch_cpu(const std::string& description) {
  const pid_t pid = spawn_gst_launch({"-q"}, description, "");
  if (pid < 0) return std::nullopt;
  int status = 0;
  rusage u{};
  // wait4 hands back the usage of this one child, so runs do not mix. A child ended by a signal or
  // with a nonzero status gives no figure. The time includes start-up, which main cancels by
  // subtracting two runs.
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return cpu_seconds(u);
}

// Makes the source end after n pictures, so that gst-launch-1.0 reaches end of stream and exits by
// itself. The description must contain the source text exactly as written here.
std::string with_num_buffers(const std::string& description, unsigned n) {
  const std::string src = "videotestsrc is-live=true";
  std::string d = description;
  d.replace(d.find(src), src.size(), fmt::format("videotestsrc num-buffers={} is-live=true", n));
  return d;
}

// Per-frame CPU time of the tool's session: between two frame-count
// updates, so start-up is left out.
std::optional<double> tool_cpu_per_frame(const std::string& description, unsigned frames) {
  kelvo_verdask::session::PipelineSession s(1, description);
  if (!s.start()) return std::nullopt;
  std::uint64_t last = 0, first_frames = 0;
  double first_cpu = 0;
  std::optional<double> result;
  // Allows for a rate as low as 5 frames per second plus a minute: 300 frames give 300 / 5 + 60 =
  // 120 s. Running out leaves the result empty.
  const auto deadline = Clock::now() + std::chrono::seconds(frames / 5 + 60);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto m = s.get_metrics();
    if (m.state == kv::SessionState::Failed) break;
    // CPU time is read only when the frame count has moved, so that both ends of the window lie
    // close to a count update.
    if (m.frames == last) continue;
    last = m.frames;
    const double cpu = self_cpu();
    // Zero means the window has not opened. It opens at the first count of 50 or more, which
    // leaves start-up out.
    if (first_frames == 0) {
      if (m.frames >= 50) {
        first_frames = m.frames;
        first_cpu = cpu;
      }
    } else if (m.frames - first_frames >= frames) {
      // Divides by the frames really counted, which may exceed those asked for: from 50 to 375 is
      // 325 frames, even if 300 were wanted.
      result = (cpu - first_cpu) / static_cast<double>(m.frames - first_frames);
      break;
    }
  }
  s.stop();
  return result;
}

struct CpuSample {
  unsigned long long busy = 0, total = 0;
};
// Reads the first line of /proc/stat, the sum over all CPUs. The counters run since boot, so a
// load figure needs two samples.
CpuSample read_cpu() {
  std::ifstream in("/proc/stat");
  std::string label;
  unsigned long long v[10] = {};
  in >> label;
  for (auto& x : v) in >> x;
  CpuSample s;
  for (auto x : v) s.total += x;
  // Fields 3 and 4 are idle and I/O wait time; the rest counts as busy.
  s.busy = s.total - v[3] - v[4];
  return s;
}

// The last average frame rate fpsdisplaysink reported in a log.
std::optional<double> last_average(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  std::optional<double> avg;
  // Compiled once, as the ramp scans each log again at every step.
  static const std::regex re(R"(average: ([0-9.]+))");
  std::smatch m;
  // Each match replaces the one before, so the last report wins. A log that is missing or has no
  // report yet gives an empty result.
  while (std::getline(in, line))
    if (std::regex_search(line, m, re)) avg = std::stod(m[1]);
  return avg;
}

// Adds one process per step while the earlier ones keep running, and judges them all again each
// time. Returns the last step that passed, or 0 if the first one fails. The description must
// contain "fakesink sync=false".
unsigned reference_ramp(const std::string& description, const kv::TestConfig& cfg, const fs::path& dir) {
  // The same pipeline, its sink measuring the frame rate.
  std::string d = description;
  d.replace(d.find("fakesink sync=false"), std::string("fakesink sync=false").size(),
            "fpsdisplaysink video-sink=fakesink text-overlay=false sync=false");
  std::vector<pid_t> running;
  unsigned stable = 0;
  // The threshold is a fraction of the nominal rate: 0.9 at 25 fps, for example, asks for 22.5
  // fps.
  const double threshold = cfg.fps * cfg.threshold;
  for (unsigned k = 1; k <= cfg.max_sessions; ++k) {
    const std::string log = (dir / fmt::format("ref-{}.log", k)).string();
    // With -v gst-launch-1.0 prints property changes, among them the sink's messages with the
    // average rate that last_average looks for.
    const pid_t pid = spawn_gst_launch({"-v"}, d, log);
    if (pid < 0) break;
    running.push_back(pid);
    // Keeps the new process's first second out of the CPU window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const CpuSample a = read_cpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.stabilize));
    const CpuSample b = read_cpu();
    // Load of the whole machine: 700 busy ticks out of 800 are 87.5 %. Equal totals give 0 instead
    // of a division by zero.
    const double cpu = b.total > a.total ? 100.0 * double(b.busy - a.busy) / double(b.total - a.total) : 0.0;
    double min_avg = 1e9;
    // The slowest process decides. One that has reported no average counts as 0 fps and so fails
    // the step.
    for (unsigned i = 1; i <= k; ++i)
      min_avg = std::min(min_avg, last_average((dir / fmt::format("ref-{}.log", i)).string()).value_or(0.0));
    const bool ok = min_avg >= threshold && cpu < 95.0;
    std::cout << fmt::format("  reference #{:>2}: min avg {:5.1f} fps, CPU {:5.1f}% -> {}\n", k, min_avg, cpu,
                             ok ? "ok" : "degraded");
    if (!ok) break;
    stable = k;
  }
  // All are signalled before the first wait, so they shut down together; the waits then reap them.
  for (pid_t p : running) ::kill(p, SIGTERM);
  for (pid_t p : running) ::waitpid(p, nullptr, 0);
  return stable;
}

}  // namespace

int main(int argc, char** argv) {
  kelvo_verdask::log::init();
  gst_init(nullptr, nullptr);
  kv::TestConfig cfg;
  cfg.encoder_id = "sw_h264";
  cfg.resolution = {640, 360};
  cfg.fps = 25;
  cfg.quality = "medium";
  cfg.max_sessions = 8;
  cfg.stabilize = 5.0;
  if (argc > 1) {
    // A size that does not parse leaves 640x360 in place.
    if (auto r = kelvo_verdask::cli::parse_resolution(argv[1])) cfg.resolution = *r;
  }
  if (argc > 2) cfg.max_sessions = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[2])));
  if (argc > 3) cfg.stabilize = std::max(1.0, std::atof(argv[3]));
  const bool cpu_only = argc > 4 && std::string(argv[4]) == "cpu-only";

  const auto description = kelvo_verdask::pipeline::build_encode_pipeline(cfg.encoder_id, cfg);
  if (!description) return 1;
  std::cout << "Description: " << *description << "\n\n";

  // 1. CPU per frame: three interleaved rounds, medians compared, so that
  // other load on the machine weighs on both sides alike.
  const unsigned short_run = 100, long_run = 400;
  std::vector<double> tool_ms, launch_ms;
  for (int round = 0; round < 3; ++round) {
    const auto tool = tool_cpu_per_frame(*description, long_run - short_run);
    const auto a = gst_launch_cpu(with_num_buffers(*description, short_run));
    // Both runs pay the same start-up, so their difference is the cost of 300 frames: 1.0 s and
    // 2.8 s give 1.8 s / 300 = 6 ms per frame.
    const auto b = gst_launch_cpu(with_num_buffers(*description, long_run));
    if (!tool || !a || !b) {
      std::cerr << "CPU comparison failed (session or gst-launch-1.0 did not run)\n";
      return 1;
    }
    tool_ms.push_back(*tool * 1e3);
    launch_ms.push_back((*b - *a) / static_cast<double>(long_run - short_run) * 1e3);
    std::cout << fmt::format("  round {}: kelvo-verdask {:.3f} ms, gst-launch-1.0 {:.3f} ms\n", round + 1,
                             tool_ms.back(), launch_ms.back());
  }
  // Takes a copy, so the caller's order stays. Three rounds give index 1, the middle value; the
  // list must not be empty.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_ms = median(tool_ms), theirs_ms = median(launch_ms);
  std::cout << fmt::format("CPU time per frame ({}x{} x264enc {} @ {} fps), medians:\n", cfg.resolution.first,
                           cfg.resolution.second, cfg.quality, cfg.fps);
  std::cout << fmt::format("  kelvo-verdask session: {:.3f} ms\n  gst-launch-1.0:        {:.3f} ms\n  ratio: {:.3f} "
                           "(aim <= 1.03)\n\n",
                           ours_ms, theirs_ms, ours_ms / theirs_ms);
  if (cpu_only) return 0;

  // 2. Maximum stable sessions.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kv-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::cout << "Reference ramp of gst-launch-1.0 processes:\n";
  const unsigned ref = reference_ramp(*description, cfg, dir);
  fs::remove_all(dir);
  // Gives the machine time to settle after the reference processes, before the tool's own ramp
  // starts.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::cout << "\nkelvo-verdask ramp:\n";
  auto report = kelvo_verdask::orchestrator::StressTestOrchestrator(cfg).run();
  if (!report) {
    std::cerr << "Error: " << report.error().display() << "\n";
    return 1;
  }
  const unsigned ours = report->max_stable_sessions;
  // Subtracts the smaller from the larger, as unsigned values would wrap below zero: 3 against 5
  // gives 2.
  const unsigned diff = ours > ref ? ours - ref : ref - ours;
  std::cout << fmt::format("\nMaximum stable sessions (cap {}): kelvo-verdask {}, gst-launch-1.0 reference {} "
                           "(difference {}, aim <= 1)\n",
                           cfg.max_sessions, ours, ref, diff);
  return 0;
}
