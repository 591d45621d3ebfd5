// Audio router graph figures, each beside gst-launch-1.0 running the same
// elements:
//
// - Routes applied per second: the real router builds N crosspoint routes
//   (appsrc, channel matrix, a pad of a stereo mixer) in one "apply", changes
//   all their gains in the next and removes them in a third; the time is the
//   apply's round trip. The reference is gst-launch-1.0 building and
//   starting a pipeline of N such branches, less one of a single branch.
// - Fixed cost of idle mixers: the router with 8 source mixers playing tones
//   and 16 stereo destination mixers and no routes, beside one gst-launch-1.0
//   pipeline of the same 24 mixers, each with the router's elements (silence
//   source, audiomixer, caps, volume, level, tee, and per channel a matrix
//   audioconvert, mono caps and an appsink), the same 8 playing tones.
// - CPU per active route at 48 kHz stereo: each side again with M routes
//   carrying audio; the difference to its own baseline divided by M. A
//   reference route is a leaky queue (the router's appsrc is a thread too),
//   the pan matrix and a pad of the destination mixer, fed by a tee on the
//   source channel.
// CPU is utime+stime from /proc/<pid>/stat over a fixed window. The sides
// alternate within each round, and each round prints the machine's load, so
// compare the ratios of one round.
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

double route_pan(int k) { return (k % 5) / 2.0 - 1.0; }

// Route k: source port k % 16 into destination k / 16, panned.
Json crosspoints(int n, double gain) {
  Json list = Json::array();
  for (int k = 0; k < n; ++k) {
    int port = k % (2 * kSources);
    list.push_back({{"from", fmt::format("mix:s{}:out:{}", port / 2, port % 2)},
                    {"to", fmt::format("mix:d{}:in", k / (2 * kSources))},
                    {"gainDb", gain},
                    {"muted", false},
                    {"pan", route_pan(k)}});
  }
  return list;
}

// The router under test: ZENTOR_BENCH_ROUTER names another build to compare.
std::string router_bin() {
  const char* other = std::getenv("ZENTOR_BENCH_ROUTER");
  return other && *other ? other : ZENTOR_AUDIO_ROUTER_BIN;
}

int tone_hz(int source) { return 300 + 100 * source; }

// Gains of the pan law the router applies to a route into a stereo mixer.
std::pair<double, double> pan_gains(double pan) {
  double theta = (std::clamp(pan, -1.0, 1.0) + 1) * M_PI / 4;
  return {std::cos(theta), std::sin(theta)};
}

class Router {
 public:
  Router() : p_(router_bin()) { p_.wait_first_line(10s); }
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
      p_.request({{"type", "debug-mix-tone"}, {"mixerId", fmt::format("s{}", i)}, {"hz", tone_hz(i)}, {"seconds", 60}});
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

// gst-launch-1.0 text of the router's mixers doing the same mixing: the 24
// stereo mixers of the bench with the elements of the router's mixer
// pipeline, the source mixers playing their tones, and `routes` routes
// between them (a tee on each source channel that has routes).
std::vector<std::string> launch_mixers(int routes) {
  std::string text;
  auto add = [&](const std::string& part) { text += part + " "; };
  auto mixer = [&](const std::string& id, int tone) {
    add(fmt::format("audiotestsrc wave=silence is-live=true samplesperbuffer=480 ! {} ! audiomixer name=m{} "
                    "latency=20000000 min-upstream-latency=0 start-time-selection=first ! {} ! volume volume=1.0 ! "
                    "level interval=100000000 post-messages=true ! tee name=t{}",
                    kStereo, id, kStereo, id));
    if (tone >= 0) {
      add(fmt::format("audiotestsrc is-live=true samplesperbuffer=480 freq={} volume=0.3 ! {} ! m{}.", tone_hz(tone),
                      kStereo, id));
    }
    for (int c = 0; c < 2; ++c) {
      add(fmt::format("t{}. ! audioconvert mix-matrix=\"<<(float){},(float){}>>\" ! {} !", id, c == 0 ? 1.0 : 0.0,
                      c == 1 ? 1.0 : 0.0, kMono));
      // Source channels with routes branch off here, as the router's taps do.
      bool tapped = tone >= 0 && 2 * tone + c < routes;
      if (tapped) add(fmt::format("tee name=t{}_{} ! ", id, c));
      add("appsink sync=false async=false max-buffers=1 drop=true");
    }
  };
  for (int i = 0; i < kSources; ++i) mixer(fmt::format("s{}", i), i);
  for (int j = 0; j < kDestinations; ++j) mixer(fmt::format("d{}", j), -1);
  for (int k = 0; k < routes; ++k) {
    int port = k % (2 * kSources);
    auto [l, r] = pan_gains(route_pan(k));
    add(fmt::format("ts{}_{}. ! queue max-size-buffers=5 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
                    "audioconvert mix-matrix=\"<<(float){:.6f}>,<(float){:.6f}>>\" ! {} ! md{}.",
                    port / 2, port % 2, l, r, kStereo, k / (2 * kSources)));
  }
  return zentor::bench::launch_argv(text);
}

// The 1-minute load average of the machine.
double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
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
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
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

  // Fixed cost of idle mixers and CPU per active route, sides alternating.
  const int active = std::min(n, 2 * kSources * kDestinations);
  const int mixers_n = kSources + kDestinations;
  std::printf("  CPU, %% of a core: %d stereo mixers (%d with a tone) idle, then %d routes; ratios router / gst-launch-1.0\n",
              mixers_n, kSources, active);
  std::vector<double> idle_ratios, route_ratios;
  for (int round = 1; round <= rounds; ++round) {
    const double load = load_average();
    double router_base = 0, router_full = 0, launch_base = 0, launch_full = 0;
    std::size_t router_threads = 0, launch_threads = 0;
    {
      Router r;
      r.apply(Json::array());
      r.tones();
      std::this_thread::sleep_for(1s);
      router_threads = zentor::bench::proc_entries(r.pid(), "task");
      router_base = cpu_over(r.pid(), std::chrono::seconds(window));
      r.apply(crosspoints(active, -6));
      std::this_thread::sleep_for(1s);
      router_full = cpu_over(r.pid(), std::chrono::seconds(window));
    }
    for (auto [routes, out] : {std::pair{0, &launch_base}, std::pair{active, &launch_full}}) {
      QuietChild c(launch_mixers(routes));
      std::this_thread::sleep_for(1s);
      if (routes == 0) launch_threads = zentor::bench::proc_entries(c.pid, "task");
      *out = cpu_over(c.pid, std::chrono::seconds(window));
    }
    const double router_route = (router_full - router_base) / active;
    const double launch_route = (launch_full - launch_base) / active;
    idle_ratios.push_back(router_base / launch_base);
    route_ratios.push_back(router_route / launch_route);
    std::printf("  round %d, load %.1f: idle router %.1f (%zu threads) gst-launch %.1f (%zu threads): %.2fx, "
                "%.2f vs %.2f per mixer | per route router %.3f gst-launch %.3f: %.2fx\n",
                round, load, 100 * router_base, router_threads, 100 * launch_base, launch_threads, idle_ratios.back(),
                100 * router_base / mixers_n, 100 * launch_base / mixers_n, 100 * router_route, 100 * launch_route,
                route_ratios.back());
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{:.2f}/{:.2f}/{:.2f}", v.front(), v[v.size() / 2], v.back());
  };
  std::printf("  router / gst-launch-1.0 (min/median/max of %d rounds): idle mixers %s, per route %s\n", rounds,
              spread(idle_ratios).c_str(), spread(route_ratios).c_str());
  return 0;
}
