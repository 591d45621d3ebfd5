// Round trips of a command that succeeds and of one answered with an error
// through a real worker process, next to the same round trip through a
// one-line echo process (the cost of the pipes, the scheduler and this
// program's own reader), with each process's CPU per command and the
// worker's as a multiple of the echo's and the times its threads slept and
// woke per command (voluntary context switches); the hand-offs inside
// the worker measured one by one; the events a process delivers; the output
// queue's line rate. Every figure is printed with the machine's load, since
// on a shared machine the scheduler dominates the tails. Asserts nothing.
//
//   bench-worker-protocol [other-worker-binary ...]
//
// Other worker binaries built with the test hooks (an older build, say)
// take their turns in the round trips beside this build's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker_process.h"
#include "zentor/core/blocking_pool.h"
#include "zentor/core/output.h"
#include "zentor/core/output_queue.h"

using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Figures {
  double median_us, p99_us, max_us;
  double cpu_us = 0;   // CPU time of the process per command
  double wakes = -1;   // times a thread of the process went to sleep and woke, per command
};

// How often the threads of a process have given up the CPU to wait so far
// (each such wait ends in a wake-up): the sum of their voluntary context
// switches.
double process_waits(pid_t pid) {
  double n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stod(line.substr(24));
    }
  }
  return n;
}

// CPU time that the threads of a process have run so far, in
// microseconds (the scheduler's own account, to the nanosecond).
double process_cpu_us(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1000.0;
}

Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

// "load 7.12 on 8 CPUs": the 1-minute load average now.
std::string load() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f on %u CPUs", one, std::thread::hardware_concurrency());
  return text;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One command at a time at 1,000 commands/s, timed from write to reply,
// alternating between the processes so that both see the same load. Every
// worker reply must be a success when `succeeds`, an error otherwise (the
// echo process, first in `procs`, answers everything alike).
std::vector<Figures> round_trips(std::vector<WorkerProcess*> procs, const nlohmann::json& command, bool succeeds,
                                 int n) {
  auto check = [&](std::size_t k, const std::optional<nlohmann::json>& reply) {
    if (!reply) {
      std::puts("reply missing");
      std::exit(1);
    }
    if (k > 0 && reply->contains("error") == succeeds) {
      std::printf("unexpected reply to %s: %s\n", command.dump().c_str(), reply->dump().c_str());
      std::exit(1);
    }
  };
  for (std::size_t k = 0; k < procs.size(); ++k) {
    for (int i = 0; i < 200; ++i) check(k, procs[k]->request(command));  // warm-up
  }
  std::vector<std::vector<double>> lat(procs.size());
  std::vector<double> cpu0, waits0;
  for (auto* p : procs) {
    cpu0.push_back(process_cpu_us(p->pid()));
    waits0.push_back(process_waits(p->pid()));
  }
  const auto start = Clock::now();
  for (int i = 0; i < n * static_cast<int>(procs.size()); ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000LL * i));
    const std::size_t k = i % procs.size();
    auto cmd = command;
    cmd["echo"] = i;
    const auto t0 = Clock::now();
    auto reply = procs[k]->request(cmd);
    lat[k].push_back(micros(Clock::now() - t0));
    check(k, reply);
  }
  std::vector<Figures> out;
  for (std::size_t k = 0; k < procs.size(); ++k) {
    out.push_back(summarise(std::move(lat[k])));
    out.back().cpu_us = (process_cpu_us(procs[k]->pid()) - cpu0[k]) / n;
    out.back().wakes = (process_waits(procs[k]->pid()) - waits0[k]) / n;
  }
  return out;
}

// `floor`: the echo process's figures, for the CPU ratio.
void print(const char* what, const Figures& f, const Figures* floor = nullptr) {
  std::printf("  %-34s median %6.0f us  p99 %6.0f us  max %6.0f us", what, f.median_us, f.p99_us, f.max_us);
  if (f.cpu_us > 0) std::printf("  CPU %5.1f us/command", f.cpu_us);
  if (floor && floor->cpu_us > 0) std::printf(" = %.1fx the echo", f.cpu_us / floor->cpu_us);
  if (f.wakes >= 0) std::printf(", %.2f thread wake-ups/command", f.wakes);
  std::printf("  (%s)\n", load().c_str());
}

struct Delivery {
  std::size_t lines;  // events that reached this reader
  double seconds;     // from the request to the last of them
};

// Asks the worker for `total` events (`per_second` of them each second, or
// all at once with 0) and counts those that arrive here.
Delivery events(WorkerProcess& w, int total, int per_second) {
  const std::size_t before = w.line_count();
  const auto t0 = Clock::now();
  w.request({{"command", "set-loop"}, {"events", total}, {"perSecond", per_second}}, 60s);
  std::size_t seen = 0;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < 300ms) {
    const std::size_t now = w.line_count();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  return {seen - before - 1, std::chrono::duration<double>(last_change - t0).count()};  // less the reply
}

// The reference process: one thread that answers each command line with a
// reply carrying its id, with one read and one write per line.
int echo_main() {
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    std::string out;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      const auto at = line.find("\"commandId\":");
      std::string id = "-1";
      if (at != std::string::npos) {
        const auto from = at + 12;
        id = line.substr(from, line.find_first_of(",}", from) - from);
      }
      out += R"({"type":"response","commandId":)" + id + R"(,"data":{}})" + "\n";
    }
    if (!out.empty() && ::write(1, out.data(), out.size()) < 0) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--echo") return echo_main();
  std::printf("machine: %s at the start\n", load().c_str());

  WorkerProcess w(ZENTOR_TESTHOOKS_BIN);
  w.wait_first_line(20s);
  std::vector<std::unique_ptr<WorkerProcess>> others;
  for (int i = 1; i < argc; ++i) {
    others.push_back(std::make_unique<WorkerProcess>(argv[i]));
    others.back()->wait_first_line(20s);
  }
  {
    // The same pipes and reader with a process that answers each line at
    // once: what the round trip costs without the worker.
    WorkerProcess echo(std::filesystem::read_symlink("/proc/self/exe").string(), {{"--echo"}, {}});
    std::vector<WorkerProcess*> procs = {&echo, &w};
    for (auto& o : others) procs.push_back(o.get());
    // A command that succeeds (this build's "set-speed" echoes its
    // parameter), and one answered with an error ("get-app-tc" is not in
    // this build).
    struct Case {
      const char* what;
      nlohmann::json command;
      bool succeeds;
    };
    const Case cases[] = {{"a command that succeeds", {{"command", "set-speed"}}, true},
                          {"a command answered with an error", {{"command", "get-app-tc"}}, false}};
    for (const auto& [what, command, succeeds] : cases) {
      std::printf("\nround trip of %s at 1,000 commands/s, 3,000 commands each, the processes taking turns\n", what);
      const auto f = round_trips(procs, command, succeeds, 3000);
      print("reference (one-line echo process)", f[0]);
      print("worker", f[1], &f[0]);
      for (int i = 1; i < argc; ++i) print(argv[i], f[static_cast<std::size_t>(i) + 1], &f[0]);
    }
    echo.close_stdin();
    echo.wait_exit(10s);
  }

  // The worker's hand-offs alone, in this process: a reader thread hands a
  // command to the blocking pool, the job hands its reply to the writer,
  // the writer writes it to a pipe that a thread here drains.
  std::puts("\nthe worker's hand-offs, in process, 3,000 commands at 1,000/s");
  {
    zentor::main::BlockingPool pool;
    zentor::main::OutputQueue q(zentor::main::kOutputQueueLines);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::atomic<std::int64_t> seen_ns{0};
    std::thread reader([&] {
      char buf[1 << 16];
      while (::read(fds[0], buf, sizeof buf) > 0) seen_ns = Clock::now().time_since_epoch().count();
    });
    std::thread writer([&] { q.run_writer(fds[1]); });
    std::vector<double> to_job, to_pipe;
    const auto start = Clock::now();
    for (int i = 0; i < 3000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000LL * i));
      std::atomic<std::int64_t> ran{0}, queued{0};
      const auto before = seen_ns.load();
      const auto t0 = Clock::now();
      pool.submit([&] {
        ran = Clock::now().time_since_epoch().count();
        queued = Clock::now().time_since_epoch().count();
        q.push_wait(R"({"type":"response","commandId":1,"data":{"echo":1}})");
      });
      while (seen_ns.load() == before) std::this_thread::yield();
      to_job.push_back(micros(Clock::duration(ran.load()) - t0.time_since_epoch()));
      to_pipe.push_back(micros(Clock::duration(seen_ns.load() - queued.load())));
    }
    print("reader -> pool job (one wake-up)", summarise(to_job));
    print("reply queued -> read from the pipe", summarise(to_pipe));
    q.close();
    writer.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }

  std::puts("\nconcurrency");
  auto burst = [](WorkerProcess& p, const char* what) {
    const int n = 5000;
    const auto b0 = Clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(p.send({{"command", "set-speed"}, {"echo", i}}));
    for (auto id : ids) p.wait_reply(id, 60s);
    const double secs = std::chrono::duration<double>(Clock::now() - b0).count();
    std::printf("  %s: burst of %d concurrent commands in %.3f s, %.0f commands/s  (%s)\n", what, n, secs, n / secs,
                load().c_str());
  };
  for (int round = 0; round < 2; ++round) {
    burst(w, "worker");
    for (int i = 1; i < argc; ++i) burst(*others[static_cast<std::size_t>(i) - 1], argv[i]);
  }
  for (auto& o : others) {
    o->close_stdin();
    o->wait_exit(20s);
  }

  // Events from inside the worker to this reader, which parses every line
  // and so is the slower side: a burst overflows the queue by design (the
  // excess is dropped and counted, replies never); paced events show the
  // rate that arrives whole.
  std::puts("\nevents through a worker process (this reader parses every line)");
  {
    const int burst = 200000;
    const Delivery d = events(w, burst, 0);
    std::printf("  burst of %d at once: %zu delivered in %.3f s (%.0f lines/s), %zu dropped  (%s)\n", burst, d.lines,
                d.seconds, d.lines / d.seconds, burst - d.lines, load().c_str());
    for (int rate : {25000, 50000, 100000, 200000}) {
      const Delivery p = events(w, rate, rate);  // one second's worth
      std::printf("  %7d events/s for 1 s: %6zu delivered, %6zu dropped  (%s)\n", rate, p.lines, rate - p.lines,
                  load().c_str());
    }
  }
  w.close_stdin();
  w.wait_exit(20s);

  // The queue and its writer alone, writing to a pipe that another thread drains.
  std::puts("\noutput queue");
  {
    zentor::main::OutputQueue q(zentor::main::kOutputQueueLines);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::atomic<std::size_t> bytes{0};
    std::thread reader([&] {
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) bytes += static_cast<std::size_t>(n);
    });
    std::thread writer([&] { q.run_writer(fds[1]); });
    const std::string line = R"({"type":"app-tc-tick","tc":"10:00:00:00","fps":25,"frames":900000})";
    const int total = 2'000'000;
    // Events, offered again while the queue is full: the writer's batches.
    auto t0 = Clock::now();
    for (int i = 0; i < total; ++i) {
      while (q.try_push(line) == zentor::main::OutputQueue::Offer::Full) std::this_thread::yield();
    }
    q.wait_drained(Clock::now() + 60s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  events through the writer: %d lines in %.3f s, %.0f lines/s  (%s)\n", total, secs, total / secs,
                load().c_str());
    // Replies, which wait for room instead.
    t0 = Clock::now();
    for (int i = 0; i < total; ++i) q.push_wait(line);
    q.close();
    writer.join();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::printf("  replies through the writer: %d lines in %.3f s, %.0f lines/s  (%s)\n", total, secs, total / secs,
                load().c_str());
  }
  return 0;
}
