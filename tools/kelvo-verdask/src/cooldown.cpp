/*
 * Waits after a test until CPU load and temperatures fall to the configured targets, optionally
 * with the fans forced to full speed. run_cooldown pauses for settling, engages a FanBoostGuard,
 * polls snapshots until the targets, the timeout or a signal ends the wait, and then restores the
 * fans. The guard saves the mode and duty of a channel before changing them and writes them back
 * on restore or destruction. While it is held, SIGINT and SIGTERM are merely noted in g_caught,
 * which the wait loop polls, and a noted signal is raised again once the old handlers are back.
 */
#include "kelvo_verdask/cooldown.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelvo_verdask/text.h"

extern char** environ;

namespace kelvo_verdask::cooldown {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The signal that arrived while boosted fans were held; 0 when none.
std::atomic<int> g_caught{0};

// Storing to an atomic is all it does, because a signal handler may not allocate, lock or print.
extern "C" void note_signal(int sig) { g_caught.store(sig); }

bool read_text(const fs::path& p, std::string& value) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  // Sysfs values end in a newline; "2\n" is kept as "2", which is also the form written back on
  // restore.
  value = std::string(text::trim(ss.str()));
  return true;
}

// One write of `text` to a sysfs-style attribute file; `why` gets the
// system's reason on failure.
bool write_text(const std::string& path, const std::string& text, std::string* why) {
  // Without O_CREAT, a path that has vanished is an error and not a new, meaningless file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, because close may overwrite errno before the reason is formatted.
  const int write_errno = errno;
  const int closed = ::close(fd);
  // A sysfs attribute takes one write as one whole value, so the rest of a short write can't be
  // sent in a second call.
  if (n != static_cast<ssize_t>(text.size())) {
    if (why) *why = n < 0 ? std::strerror(write_errno) : "short write";
    return false;
  }
  if (closed != 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  return true;
}

// Runs `program -a assignment` with its output discarded; true on status 0.
bool run_nvidia_settings(const std::string& program, const std::string& assignment) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs writable strings, so the arguments are copied into locals that live until the spawn
  // call has returned.
  std::string arg0 = program, flag = "-a", value = assignment;
  char* argv[] = {arg0.data(), flag.data(), value.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // The watched signal handlers run without SA_RESTART, so a Ctrl+C can interrupt this wait.
  // Retrying on EINTR makes sure the child is still reaped and its real status is used.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_cool(const kelvo::inspector::SystemSnapshot& s, const config::CooldownConfig& cfg) {
  // The tests are written as "not at or below target" because a NaN reading fails every
  // comparison: this way it counts as still hot, where a plain "above target" test would let it
  // pass as cool. A missing temperature does not hold up the wait, and just the first GPU is
  // looked at.
  if (!(s.cpu.total_percent <= cfg.cpu_load_target)) return false;
  if (s.cpu.temperature_celsius && !(*s.cpu.temperature_celsius <= cfg.cpu_temp_target)) return false;
  if (!s.gpus.empty() && s.gpus[0].temperature_celsius && !(*s.gpus[0].temperature_celsius <= cfg.gpu_temp_target))
    return false;
  return true;
}

void print_state_of(const kelvo::inspector::SystemSnapshot& s, const config::CooldownConfig& cfg, std::ostream& out) {
  const std::optional<float> gpu_temp = s.gpus.empty() ? std::nullopt : s.gpus[0].temperature_celsius;
  print_current_state(s.cpu.temperature_celsius, gpu_temp, s.cpu.total_percent, cfg, out);
}

// Sleeps `d`, in short slices while boosted fans are held so that a signal
// ends the wait promptly.
void sleep_watching(const Environment& env, Environment::Duration d, bool watching) {
  // Without a held guard no handler fills g_caught, so there is nothing to poll for and one plain
  // sleep is enough.
  if (!watching) {
    env.sleep(d);
    return;
  }
  const Environment::Duration slice = 100ms;
  while (d > Environment::Duration::zero() && g_caught.load() == 0) {
    // The last slice is shortened to what is left: 250 ms is slept as 100, 100 and 50.
    const auto step = std::min(d, slice);
    env.sleep(step);
    d -= step;
  }
}

}  // namespace

FanBoostGuard::FanBoostGuard(const FanControl& fans, std::ostream& out, std::ostream& err)
    : fans_(fans), out_(&out), err_(&err) {}

FanBoostGuard::FanBoostGuard(FanBoostGuard&& o) noexcept
    : fans_(std::move(o.fans_)),
      out_(o.out_),
      err_(o.err_),
      channels_(std::move(o.channels_)),
      nvidia_(o.nvidia_),
      active_(o.active_),
      watching_(o.watching_),
      old_int_(o.old_int_),
      old_term_(o.old_term_) {
  // The source is disarmed, so that its destructor neither writes to the fans nor puts back signal
  // handlers that now belong to the new guard.
  o.channels_.clear();
  o.nvidia_ = false;
  o.active_ = false;
  o.watching_ = false;
}

FanBoostGuard::~FanBoostGuard() {
  // The fans come first: a signal that arrives during these writes is still just noted and can't
  // end the process with half of the channels restored.
  restore();
  unwatch_signals();
}

void FanBoostGuard::watch_signals() {
  if (watching_) return;
  // A signal left over from an earlier cool-down would otherwise end this one at once.
  g_caught.store(0);
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns and the wait sees the signal
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  watching_ = true;
}

void FanBoostGuard::unwatch_signals() {
  if (!watching_) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  watching_ = false;
}

int FanBoostGuard::interrupted_by() const { return g_caught.load(); }

FanBoostGuard FanBoostGuard::engage(const FanControl& fans, std::ostream& out, std::ostream& err) {
  FanBoostGuard g(fans, out, err);
  // Watch before the first write, so no signal can leave a fan boosted.
  g.watch_signals();
  // Set before the first write, so that if the scan throws, the destructor still restores the
  // channels already collected.
  g.active_ = true;

  std::vector<fs::path> devices;
  std::error_code ec;
  // The error_code forms don't throw; a missing or unreadable root simply ends the scan, leaving
  // no fan channels to boost.
  for (fs::directory_iterator it(fans.hwmon_root, ec), end; !ec && it != end; it.increment(ec))
    devices.push_back(it->path());
  // Directory order is unspecified, so sorting makes the channel order repeatable. It is a text
  // sort, which puts hwmon10 before hwmon2.
  std::sort(devices.begin(), devices.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  for (const auto& dev : devices) {
    for (int n = 1; n <= 8; ++n) {
      const fs::path pwm = dev / fmt::format("pwm{}", n);
      const fs::path enable = dev / fmt::format("pwm{}_enable", n);
      std::error_code e1, e2;
      if (!fs::exists(pwm, e1) || !fs::exists(enable, e2)) continue;
      SavedFanChannel ch{pwm.string(), enable.string(), {}, {}};
      // Both values are read before either is changed, because a channel whose old state is
      // unknown could not be put back.
      if (!read_text(enable, ch.saved_mode) || !read_text(pwm, ch.saved_pwm)) continue;
      // Manual mode has to be on before the duty is set, or the automatic control would keep
      // deciding the speed.
      if (!write_text(ch.enable_path, "1", nullptr)) continue;
      if (!write_text(ch.pwm_path, "255", nullptr)) {
        // This channel never reaches channels_, so restore would not see it; its mode has to go
        // back here.
        write_text(ch.enable_path, ch.saved_mode, nullptr);
        continue;
      }
      g.channels_.push_back(std::move(ch));
    }
  }
  g.nvidia_ = set_nvidia_fan_boost(fans.nvidia_settings, true);
  g.active_ = !g.channels_.empty() || g.nvidia_;
  if (!g.active_) {
    // The old handlers have to be back before the raise below, or note_signal would swallow the
    // signal again.
    g.unwatch_signals();
    // Nothing is boosted: a signal that came meanwhile takes its usual course.
    if (const int sig = g_caught.exchange(0)) std::raise(sig);
  }
  return g;
}

bool FanBoostGuard::restore() {
  if (!active_) return true;
  // Cleared before the writes, so a second call, such as the one from the destructor, does nothing
  // and returns true.
  active_ = false;
  bool ok = true;
  *out_ << "  Restoring fan control to automatic...\n";
  for (const auto& ch : channels_) {
    // The duty is written while the channel is still in manual mode; the saved mode goes last and
    // hands control back. A failed write is reported, but the remaining ones are still tried.
    for (const auto& [path, text] : {std::pair{ch.pwm_path, ch.saved_pwm}, std::pair{ch.enable_path, ch.saved_mode}}) {
      std::string why;
      if (!write_text(path, text, &why)) {
        ok = false;
        *err_ << fmt::format("  Warning: could not restore fan control: {} ({}): {}\n", path, text, why);
      }
    }
  }
  if (nvidia_ && !set_nvidia_fan_boost(fans_.nvidia_settings, false)) {
    ok = false;
    *err_ << fmt::format("  Warning: could not restore NVIDIA fan control: {} -a [gpu:0]/GPUFanControlState=0 failed\n",
                         fans_.nvidia_settings);
  }
  out_->flush();
  err_->flush();
  return ok;
}

bool set_nvidia_fan_boost(const std::string& program, bool on) {
  if (!on) return run_nvidia_settings(program, "[gpu:0]/GPUFanControlState=0");
  if (!run_nvidia_settings(program, "[gpu:0]/GPUFanControlState=1")) return false;
  return run_nvidia_settings(program, "[fan:0]/GPUTargetFanSpeed=100");
}

void print_current_state(std::optional<float> cpu_temp, std::optional<float> gpu_temp, float cpu_load,
                         const config::CooldownConfig& cfg, std::ostream& out) {
  // A check mark means at or below the target, an ellipsis means still waiting. NaN gets the
  // ellipsis, in line with is_cool.
  const auto mark = [](float v, float target) { return v <= target ? "\u2713" : "\u2026"; };
  std::string line;
  if (cpu_temp) line += fmt::format("CPU {:.0f}\u00b0C{} | ", *cpu_temp, mark(*cpu_temp, cfg.cpu_temp_target));
  if (gpu_temp) line += fmt::format("GPU {:.0f}\u00b0C{} | ", *gpu_temp, mark(*gpu_temp, cfg.gpu_temp_target));
  line += fmt::format("Load {:.0f}%{}\n", cpu_load, mark(cpu_load, cfg.cpu_load_target));
  out << line;
}

CooldownOutcome run_cooldown(const config::CooldownConfig& cfg, monitor::Monitor& monitor, const Environment& env) {
  std::ostream& out = *env.out;
  CooldownOutcome outcome;
  // Taken before the settling pause, so that pause uses up part of the timeout: 10 s of settling
  // with a 60 s timeout leaves about 50 s of waiting. The duration printed at the end covers both.
  const auto start = env.now();
  out << "\n--- Post-session cooldown ---\n";
  if (cfg.settle_secs > 0) {
    out << fmt::format("  Settling ({}s for driver cleanup)...\n", cfg.settle_secs);
    out.flush();
    env.sleep(std::chrono::seconds(cfg.settle_secs));
  }

  std::optional<FanBoostGuard> guard;
  if (cfg.fan_boost) {
    FanBoostGuard g = FanBoostGuard::engage(env.fans, out, *env.err);
    if (!g.channels().empty()) {
      out << fmt::format("  Fan boost: {} fan channel(s) set to 100%\n", g.channels().size());
      guard.emplace(std::move(g));
    } else {
      out << "  Fan boost: no controllable fans found (requires write access to hwmon)\n";
      if (!g.restore()) outcome.restore_failed = true;
    }
  }
  const bool watching = guard.has_value();

  // Ten years stand in for "no limit" where the seconds would overflow.
  const std::uint64_t limit_secs = std::min<std::uint64_t>(cfg.timeout_secs, 10ull * 365 * 24 * 3600);
  const auto deadline = start + std::chrono::seconds(limit_secs);
  auto snap = monitor.snapshot();
  // This shortcut skips the loop but not the restore below, since the fans may already be boosted.
  if (is_cool(snap, cfg)) {
    out << "  System already cool and idle \u2014 skipping thermal wait.\n";
    outcome.targets_reached = true;
  } else {
    out << "  Waiting for cooldown: ";
    print_state_of(snap, cfg, out);
    out.flush();
    for (;;) {
      if (watching && g_caught.load() != 0) break;
      // Tested before the targets, so once the deadline has passed the result is a timeout even if
      // the latest snapshot is cool.
      if (env.now() >= deadline) {
        out << fmt::format("  Cooldown timeout ({}s) reached \u2014 proceeding.\n", cfg.timeout_secs);
        outcome.timed_out = true;
        break;
      }
      if (is_cool(snap, cfg)) {
        out << "  Targets reached.\n";
        outcome.targets_reached = true;
        break;
      }
      sleep_watching(env, 2s, watching);
      // Tested again straight after the sleep, so an interrupted wait does not take and print
      // another snapshot first.
      if (watching && g_caught.load() != 0) break;
      snap = monitor.snapshot();
      out << "  ";
      print_state_of(snap, cfg, out);
      out.flush();
    }
  }

  if (guard) {
    const int sig = g_caught.load();
    if (!guard->restore()) outcome.restore_failed = true;
    // Destroying the guard reinstates the earlier handlers, which the raise below has to reach.
    guard.reset();  // the previous signal dispositions are back
    if (sig != 0) {
      out << fmt::format("  Interrupted by signal {}: fan control restored.\n", sig);
      out.flush();
      env.err->flush();
      std::raise(sig);  // ends the process unless the signal is handled elsewhere
      // Reached when the signal is ignored or its handler returns; the caller then learns of the
      // interruption from the outcome.
      outcome.interrupted_by = sig;
    }
  }
  out << fmt::format("  Cooldown completed in {:.1f}s\n", env.seconds_since(start));
  out << "--- End cooldown ---\n\n";
  out.flush();
  return outcome;
}

}  // namespace kelvo_verdask::cooldown
