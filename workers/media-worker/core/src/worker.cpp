#include "zentor/core/worker.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentor/core/blocking_pool.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/dispatcher.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/core/output_queue.h"
#include "zentor/core/owners.h"
#include "zentor/core/protocol.h"
#include "zentor/core/tc_clock.h"
#include "zentor/line_reader.h"
#include "zentor/redact.h"

namespace zentor::main {

namespace {

using namespace std::chrono_literals;
constexpr auto kFailsafe = 8s;
// Replies still owed get this long after the shutdown began to be written;
// the rest of the fail-safe's window is the exit's own, so that a clean
// exit and the fail-safe never race.
constexpr auto kDrainWindow = 6s;
// A command still running this close to the fail-safe is left to it.
constexpr auto kFailsafeMargin = 1s;
// Bounds of the clean-up's wait for the stops it started, and for the bus
// reader's thread.
constexpr auto kReaperJoin = 3s;
constexpr auto kBusWatchJoin = 500ms;
// Threads of a command lane.
constexpr std::size_t kLaneThreads = 4;
// Longest command line read; a longer one is dropped while it is read.
constexpr std::size_t kMaxLine = 1'048'576;

// ---- one-shot modes ---------------------------------------------------------

int firewall_warmup() {
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(tcp, 16) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    std::string where = "None";
    if (::getsockname(tcp, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
      where = fmt::format("Some({}:{})", ip, ntohs(local.sin_port));
    }
    log::linef("[Native Worker] firewall warm-up listening on {}", where);
  }
  if (udp >= 0) {
    (void)::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  std::this_thread::sleep_for(700ms);
  if (tcp >= 0) ::close(tcp);
  if (udp >= 0) ::close(udp);
  return 0;
}

int run_verification(const std::string& mode, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const auto* entry = owners().pixel_verify(mode);
  Result<void> r = entry ? (*entry)(args)
                         : Result<void>(Error(fmt::format(
                               "{} is not available in this build (DeckLink input and verification is not built yet)",
                               mode)));
  if (r) return 0;
  const std::string text = r.error().full_text();
  std::string line = Json{{"message", text}, {"stage", "run"}, {"type", "error"}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
  log::linef("[{}] {}", mode, text);
  log::linef("Error: {}", text);
  return 1;
}

// ---- the command loop -------------------------------------------------------

enum class ShutdownReason { None, Signal, StdinEnded };

struct Shutdown {
  std::mutex mu;
  std::condition_variable cv;
  ShutdownReason reason = ShutdownReason::None;

  void trigger(ShutdownReason r) {
    {
      std::lock_guard lock(mu);
      if (reason == ShutdownReason::None) reason = r;
    }
    cv.notify_all();
  }
  ShutdownReason wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reason != ShutdownReason::None; });
    return reason;
  }
};

void run_command(OutputQueue& queue, IncomingCommand cmd) {
  const std::int64_t id = cmd.command_id.value_or(-1);
  const std::string name = cmd.command.value_or(std::string());
  HandlerResult result = Error("");
  try {
    result = dispatch_command(name, cmd.params);
  } catch (const std::exception& e) {
    result = Error(fmt::format("handler panicked: {}", e.what()));
  } catch (...) {
    result = Error("handler panicked: non-string panic payload");
  }
  if (!result) {
    log::linef("[native-worker] ❌ command failed: id={} command={} error={}", id,
               log::capped(name, log::kMaxLoggedText), log::capped(result.error().full_text(), log::kMaxLoggedText));
  }
  queue.push_wait(serialize_response(id, result));
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// What of a refused line reaches the log: secrets masked, length capped.
std::string loggable(std::string_view text) {
  return log::capped(redact::mask_secrets(text), log::kMaxLoggedText);
}

// The lanes of command families that run apart from the command pool, each
// a few threads of its own; never destroyed.
class Lanes {
 public:
  BlockingPool& of(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& lane = lanes_[name];
    if (!lane) lane = new BlockingPool(kLaneThreads);
    return *lane;
  }
  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::vector<BlockingPool*> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [name, lane] : lanes_) all.push_back(lane);
    }
    bool idle = true;
    for (auto* lane : all) idle = lane->wait_idle(deadline) && idle;
    return idle;
  }

 private:
  std::mutex mu_;
  std::map<std::string, BlockingPool*> lanes_;
};

Lanes& lanes() {
  static Lanes* l = new Lanes;
  return *l;
}

void handle_line(InputLine&& in, OutputQueue& queue, BlockingPool& pool) {
  if (in.overlong || in.length > kMaxLine) {
    log::linef("[worker:parse-error] line too long ({} bytes)", in.length);
    return;
  }
  if (is_blank(in.text)) return;
  auto parsed = parse_command_line(in.text);
  if (!parsed) {
    log::linef("[worker:parse-error] {} :: {}", loggable(parsed.error().message), loggable(in.text));
    return;
  }
  const std::string* lane = parsed.value().command ? owners().lane(*parsed.value().command) : nullptr;
  BlockingPool& runner = lane ? lanes().of(*lane) : pool;
  runner.submit([&queue, cmd = std::move(parsed.value())]() mutable { run_command(queue, std::move(cmd)); });
}

// Reads commands until end of input or a read error. A line is never held
// beyond the limit: a longer one is counted while it is read and refused.
void reader_loop(OutputQueue& queue, BlockingPool& pool) {
  LineReader reader(kMaxLine, [&](InputLine&& l) { handle_line(std::move(l), queue, pool); });
  if (!read_lines(0, reader)) log::line("[Native Worker] stdin read error, parent may have died");
  log::line("[Native Worker] stdin closed, parent process died");
}

void signal_loop(sigset_t set, Shutdown& shutdown) {
  bool seen_int = false, seen_term = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    if (sig == SIGINT && !seen_int) {
      seen_int = true;
      log::line("[Native Worker] Received SIGINT, initiating shutdown...");
      shutdown.trigger(ShutdownReason::Signal);
    } else if (sig == SIGTERM && !seen_term) {
      seen_term = true;
      log::line("[Native Worker] Received SIGTERM, initiating shutdown...");
      shutdown.trigger(ShutdownReason::Signal);
    }
  }
}

void cleanup_all() {
  log::line("[Native Worker] Starting cleanup...");
  owners().run_cleanups();
  // The application clock's tick and refresh end (a refresh in flight
  // finishes on the reaper).
  tc_clock::stop_tick_task();
  tc_clock::stop_ntp_refresh();
  // The stops the clean-up started finish (or are reported stuck), then
  // the bus reader ends.
  lifecycle::shutdown_reaper(kReaperJoin);
  lifecycle::shutdown_bus_watch(kBusWatchJoin);
  log::line("[Native Worker] Cleanup complete");
}

int command_loop() {
  // Signals are taken by one thread with sigwait; every thread started from
  // here on inherits the mask. A vanished parent shows up as a write error.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  start_stderr_tee();

  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    log::linef("Error: failed to initialise GStreamer: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return 1;
  }

  init_system_monitor();

  static Shutdown shutdown;
  try {
    std::thread([set] { signal_loop(set, shutdown); }).detach();
  } catch (...) {
    log::line("[Native Worker] could not watch SIGINT/SIGTERM; shutdown follows the end of standard input only");
  }

  emit_line(ready_event_line());

  static OutputQueue queue(kOutputQueueLines);
  publish_output_queue(&queue);
  static BlockingPool pool;

  std::thread([] { queue.run_writer(1); }).detach();
  std::thread([] {
    reader_loop(queue, pool);
    shutdown.trigger(ShutdownReason::StdinEnded);
  }).detach();

  switch (shutdown.wait()) {
    case ShutdownReason::Signal: log::line("[Native Worker] Shutdown signal received"); break;
    default: log::line("[Native Worker] stdin task ended, parent process gone"); break;
  }

  const auto began = std::chrono::steady_clock::now();
  try {
    std::thread([] {
      pthread_setname_np(pthread_self(), "shutdown-failsafe");
      std::this_thread::sleep_for(kFailsafe);
      log::line("[Native Worker] Cleanup did not finish within 8s — forcing exit (zombie failsafe)");
      log::flush(200ms);
      stop_stderr_tee(200ms);
      std::_Exit(1);
    }).detach();
  } catch (...) {
  }

  cleanup_all();

  // Commands still running finish and are answered, and every queued line
  // is written, until the drain deadline. A standard-input read that is
  // still blocked is not waited for.
  const auto drain_deadline = began + kDrainWindow;
  bool idle = pool.wait_idle(drain_deadline);
  idle = lanes().wait_idle(drain_deadline) && idle;
  // Replies still waiting for room (standard output not drained) give up.
  queue.close();
  const bool drained = queue.wait_drained(drain_deadline);
  if (!idle) {
    idle = pool.wait_idle(began + kFailsafe - kFailsafeMargin);
    idle = lanes().wait_idle(began + kFailsafe - kFailsafeMargin) && idle;
  }
  if (!idle) {
    // A command still runs: the fail-safe ends the process with status 1.
    for (;;) std::this_thread::sleep_for(1s);
  }
  // The clean-up finished and no command runs: the exit is clean (status 0)
  // even when the host left lines unread.
  if (!drained) log::linef("[Native Worker] stdout not drained: {} lines not written", queue.unwritten());
  log::line("[Native Worker] Exiting cleanly");
  log::flush(300ms);
  stop_stderr_tee(300ms);
  std::_Exit(0);
}

}  // namespace

int run_worker(int argc, char** argv) {
  auto has = [&](std::string_view word) {
    for (int i = 0; i < argc; ++i) {
      if (word == argv[i]) return true;
    }
    return false;
  };
  int status;
  if (has("--firewall-warmup")) {
    status = firewall_warmup();
  } else if (has("srt-pixel-verify") || has("decklink-pixel-verify")) {
    status = run_verification(has("srt-pixel-verify") ? "srt-pixel-verify" : "decklink-pixel-verify", argc, argv);
    // A run through GL leaves its context's thread to finish on its own
    // (GStreamer does not join it), and that tail still calls into EGL.
    // Returning would run libEGL's exit-time destructor beside it, which on
    // a busy machine aborts a run that passed: end here, as the command
    // loop does, once every record and log line is out.
    log::flush(500ms);
    std::_Exit(status);
  } else {
    status = command_loop();
  }
  log::flush(500ms);
  return status;
}

}  // namespace zentor::main
