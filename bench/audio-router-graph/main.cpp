// Audio router graph figures, each beside gst-launch-1.0 running the same
// elements:
//
// - Routes applied per second: the real router builds N crosspoint routes
//   (appsrc, channel matrix, a pad of a stereo mixer) in one "apply", changes
//   all their gains in the next and removes them in a third; the time is the
//   apply's round trip. The reference is gst-launch-1.0 building and
//   starting a pipeline of N such branches, less one of a single branch.
// - CPU per active route at 48 kHz stereo: the router with 8 source mixers
//   playing tones and 16 stereo destination mixers, with 0 routes and then
//   with M routes carrying audio (utime+stime from /proc/<pid>/stat over a
//   fixed window); the difference divided by M. The reference is one
//   gst-launch-1.0 pipeline with a live tone tee'd to M branches (queue,
//   channel matrix, caps, a stereo mixer pad) over the same 16 mixers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process_figures.h"
#include "worker_process.h"

namespace {

using zentor::bench::cpu_seconds;
using zentor::bench::QuietChild;
using zentor::testing::WorkerProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSources = 8;        // stereo source mixers: 16 source ports
constexpr int kDestinations = 16;  // stereo destination mixers
constexpr const char* kStereo = "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved,channel-mask=(bitmask)0x3";
constexpr const char* kMono = "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Json mixers() {
  Json list = Json::array();
  for (int i = 0; i < kSources; ++i) list.push_back({{"id", fmt::format("s{}", i)}, {"stereo", true}, {"gainDb", 0.0}, {"muted", false}});
  for (int j = 0; j < kDestinations; ++j) {
    list.push_back({{"id", fmt::format("d{}", j)}, {"stereo", true}, {"gainDb", 0.0}, {"muted", false}});
  }
  return list;
}

// Route k: source port k % 16 into destination k / 16, panned.
Json crosspoints(int n, double gain) {
  Json list = Json::array();
  for (int k = 0; k < n; ++k) {
    int port = k % (2 * kSources);
    list.push_back({{"from", fmt::format("mix:s{}:out:{}", port / 2, port % 2)},
                    {"to", fmt::format("mix:d{}:in", k / (2 * kSources))},
                    {"gainDb", gain},
                    {"muted", false},
                    {"pan", (k % 5) / 2.0 - 1.0}});
  }
  return list;
}

class Router {
 public:
  Router() : p_(ZENTOR_AUDIO_ROUTER_BIN) { p_.wait_first_line(10s); }
  ~Router() {
    p_.close_stdin();
    if (!p_.wait_exit(10s)) p_.signal(SIGKILL);
  }
  // The apply's round trip in seconds.
  double apply(const Json& crosspoints) {
    Json cmd = {{"type", "apply"}, {"revision", ++revision_}, {"rooms", Json::array()}, {"mixers", mixers()},
                {"crosspoints", crosspoints}};
    auto t0 = Clock::now();
    auto reply = p_.request(cmd, 60s);
    double t = seconds_since(t0);
    if (!reply || !(*reply)["ok"].get<bool>()) std::fprintf(stderr, "apply failed: %s\n", reply ? reply->dump().c_str() : "no reply");
    return t;
  }
  void tones() {
    for (int i = 0; i < kSources; ++i) {
      p_.request({{"type", "debug-mix-tone"}, {"mixerId", fmt::format("s{}", i)}, {"hz", 300 + 100 * i}, {"seconds", 60}});
    }
  }
  pid_t pid() const { return p_.pid(); }

 private:
  WorkerProcess p_;
  std::uint64_t revision_ = 0;
};

double cpu_over(pid_t pid, std::chrono::seconds window) {
  double c0 = cpu_seconds(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  return (cpu_seconds(pid) - c0) / seconds_since(t0);
}

// gst-launch-1.0 text: a live tone tee'd to `n` route-like branches over
// the destination mixers; `frames` > 0 ends it after that many buffers.
std::vector<std::string> launch_branches(int n, int frames) {
  std::string text;
  auto add = [&](const std::string& part) { text += part + " "; };
  std::string limit = frames > 0 ? fmt::format(" num-buffers={}", frames) : "";
  add(fmt::format("audiotestsrc is-live=true samplesperbuffer=480 freq=1000 volume=0.3{} ! {} ! tee name=t "
                  "allow-not-linked=true",
                  limit, kMono));
  int mixers = std::max(1, std::min(kDestinations, (n + 2 * kSources - 1) / (2 * kSources)));
  for (int j = 0; j < mixers; ++j) {
    add(fmt::format("audiomixer name=m{} latency=20000000 start-time-selection=first ! {} ! fakesink sync=false", j, kStereo));
    add(fmt::format("audiotestsrc wave=silence is-live=true samplesperbuffer=480{} ! {} ! m{}.", limit, kStereo, j));
  }
  for (int k = 0; k < n; ++k) {
    add(fmt::format("t. ! queue max-size-buffers=5 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
                    "audioconvert mix-matrix=\"<<(float)0.7071>,<(float)0.7071>>\" ! {} ! m{}.",
                    kStereo, k / (2 * kSources)));
  }
  return zentor::bench::launch_argv(text);
}

// Seconds gst-launch-1.0 takes to build, run a few buffers and end.
double launch_time(int n) {
  auto argv = launch_branches(n, 3);
  auto t0 = Clock::now();
  {
    QuietChild c(argv);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 256;
  const int window = argc > 2 ? std::atoi(argv[2]) : 8;
  std::printf("Audio router graph, %d routes into %d stereo mixers, %d s CPU windows\n", n, kDestinations, window);

  // Routes applied per second.
  std::vector<double> attach, update, detach;
  {
    Router r;
    r.apply(Json::array());
    for (int round = 0; round < 3; ++round) {
      attach.push_back(r.apply(crosspoints(n, -6)));
      update.push_back(r.apply(crosspoints(n, -3)));
      detach.push_back(r.apply(Json::array()));
    }
  }
  std::vector<double> launch_n, launch_1;
  for (int round = 0; round < 3; ++round) {
    launch_n.push_back(launch_time(n));
    launch_1.push_back(launch_time(1));
  }
  const double per_branch_launch = (median(launch_n) - median(launch_1)) / (n - 1);
  std::printf("  router: built   %8.0f routes/s  (%d in %.3f s, median of 3 applies)\n", n / median(attach), n, median(attach));
  std::printf("  router: changed %8.0f routes/s  (gain of each, no rebuild)\n", n / median(update));
  std::printf("  router: removed %8.0f routes/s\n", n / median(detach));
  std::printf("  gst-launch-1.0: %8.0f branches/s built and started (%.3f s for %d, %.3f s for 1)\n",
              1.0 / per_branch_launch, median(launch_n), n, median(launch_1));

  // CPU per active route.
  const int active = std::min(n, 2 * kSources * kDestinations);
  double router_base = 0, router_full = 0;
  {
    Router r;
    r.apply(Json::array());
    r.tones();
    std::this_thread::sleep_for(1s);
    router_base = cpu_over(r.pid(), std::chrono::seconds(window));
    r.apply(crosspoints(active, -6));
    std::this_thread::sleep_for(1s);
    router_full = cpu_over(r.pid(), std::chrono::seconds(window));
  }
  double launch_base = 0, launch_full = 0;
  for (auto [branches, out] : {std::pair{0, &launch_base}, std::pair{active, &launch_full}}) {
    QuietChild c(launch_branches(branches, 0));
    std::this_thread::sleep_for(1s);
    *out = cpu_over(c.pid, std::chrono::seconds(window));
  }
  // gst-launch's pipeline without branches runs a single mixer; the router's
  // baseline has all of them, so the reference baseline is scaled to the
  // mixers its full pipeline runs.
  const int launch_mixers = std::max(1, std::min(kDestinations, (active + 2 * kSources - 1) / (2 * kSources)));
  const double launch_base_scaled = launch_base * launch_mixers;
  std::printf("  router: %.1f%% of a core with %d mixers and no routes, %.1f%% with %d routes: %.3f%% per route\n",
              100 * router_base, kSources + kDestinations, 100 * router_full, active,
              100 * (router_full - router_base) / active);
  std::printf("  gst-launch-1.0: %.1f%% of a core with %d mixers and no branches, %.1f%% with %d branches: %.3f%% per branch\n",
              100 * launch_base_scaled, launch_mixers, 100 * launch_full, active,
              100 * (launch_full - launch_base_scaled) / active);
  return 0;
}
