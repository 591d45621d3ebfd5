// Round trips of trivial commands through a real worker process, and the
// output queue's line rate. Prints figures; asserts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "worker_process.h"
#include "zentor/core/output.h"
#include "zentor/core/output_queue.h"

using zentor::testing::WorkerProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Figures {
  double median_us, p99_us, max_us;
};

Figures summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main() {
  // Round trips: one command at a time, timed from write to reply.
  {
    WorkerProcess w(ZENTOR_TESTHOOKS_BIN);
    w.wait_first_line(20s);
    for (int i = 0; i < 200; ++i) w.request({{"command", "set-speed"}});  // warm-up
    std::vector<double> lat;
    auto start = Clock::now();
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000LL * i));  // 1,000 commands/s
      auto t0 = Clock::now();
      auto r = w.request({{"command", "set-speed"}, {"echo", i}});
      if (!r) {
        std::puts("reply missing");
        return 1;
      }
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto f = summarise(lat);
    std::printf("round trip at 1000 commands/s (%d commands): median %.0f us, p99 %.0f us, max %.0f us\n", n,
                f.median_us, f.p99_us, f.max_us);

    // A burst of commands in flight at once.
    const int burst = 5000;
    auto b0 = Clock::now();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < burst; ++i) ids.push_back(w.send({{"command", "set-speed"}, {"echo", i}}));
    for (auto id : ids) w.wait_reply(id, 60s);
    double secs = std::chrono::duration<double>(Clock::now() - b0).count();
    std::printf("burst of %d concurrent commands: %.3f s, %.0f commands/s\n", burst, secs, burst / secs);

    // Events from inside the worker to the reader of its standard output
    // (this reader parses every line, so it is the slower side).
    const int events = 200000;
    std::size_t before = w.line_count();
    auto e0 = Clock::now();
    w.request({{"command", "set-loop"}, {"events", events}}, 60s);
    std::size_t seen = 0;
    auto last_change = Clock::now();
    while (Clock::now() - last_change < 300ms) {
      std::size_t now = w.line_count();
      if (now != seen) {
        seen = now;
        last_change = Clock::now();
      }
      std::this_thread::sleep_for(5ms);
    }
    secs = std::chrono::duration<double>(last_change - e0).count();
    std::size_t got = seen - before - 1;
    std::printf("events through a worker process: %zu of %d delivered in %.3f s (%.0f lines/s; %zu dropped)\n", got,
                events, secs, got / secs, events - got);
    w.close_stdin();
    w.wait_exit(20s);
  }

  // The queue and its writer alone, writing to a pipe that another thread drains.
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
    auto t0 = Clock::now();
    for (int i = 0; i < total; ++i) q.push_wait(line);
    q.close();
    writer.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::printf("output queue and writer: %d lines in %.3f s, %.0f lines/s\n", total, secs, total / secs);
  }
  return 0;
}
