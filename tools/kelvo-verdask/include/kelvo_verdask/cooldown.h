// The cool-down between tests: a settling pause, an optional fan boost and
// a wait until CPU temperature, GPU temperature and CPU load are back under
// their targets or a time-out passes. Fans pushed to full speed are always
// put back: when the wait ends, and when SIGINT or SIGTERM arrives during
// it (the signal then takes its usual course once the fans are restored).
#pragma once

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kelvo_verdask/config.h"
#include "kelvo_verdask/environment.h"
#include "kelvo_verdask/monitor.h"

namespace kelvo_verdask::cooldown {

struct SavedFanChannel {
  std::string pwm_path;     // ".../pwmN"
  std::string enable_path;  // ".../pwmN_enable"
  std::string saved_mode;
  std::string saved_pwm;
};

// While a guard holds boosted fans, SIGINT and SIGTERM are caught so that
// the fans can be restored before the process ends.
class FanBoostGuard {
 public:
  // Boosts every controllable hwmon fan channel and the NVIDIA fan.
  static FanBoostGuard engage(const FanControl& fans, std::ostream& out, std::ostream& err);

  FanBoostGuard(FanBoostGuard&& other) noexcept;
  FanBoostGuard& operator=(FanBoostGuard&&) = delete;
  FanBoostGuard(const FanBoostGuard&) = delete;
  ~FanBoostGuard();

  // Puts everything back (once). False when a restore write or the NVIDIA
  // restore failed; each failure is reported on the error stream.
  bool restore();

  const std::vector<SavedFanChannel>& channels() const { return channels_; }
  bool nvidia_boosted() const { return nvidia_; }
  // The signal caught while the guard held the fans, 0 when none.
  int interrupted_by() const;

 private:
  FanBoostGuard(const FanControl& fans, std::ostream& out, std::ostream& err);
  void watch_signals();
  void unwatch_signals();

  FanControl fans_;
  std::ostream* out_;
  std::ostream* err_;
  std::vector<SavedFanChannel> channels_;
  bool nvidia_ = false;
  bool active_ = false;    // holds something to restore
  bool watching_ = false;  // signal handlers installed
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Runs `program -a <assignment>` for the boost (on) or its end (off); true
// when every command it ran exited with status 0.
bool set_nvidia_fan_boost(const std::string& program, bool on);

// "CPU 61°C… | GPU 48°C✓ | Load 40%…" and a line break.
void print_current_state(std::optional<float> cpu_temp, std::optional<float> gpu_temp, float cpu_load,
                         const config::CooldownConfig& cfg, std::ostream& out);

struct CooldownOutcome {
  bool targets_reached = false;  // also when the machine was already cool
  bool timed_out = false;
  bool restore_failed = false;
  int interrupted_by = 0;  // a signal that ended the wait (when it did not end the process)
};

CooldownOutcome run_cooldown(const config::CooldownConfig& cfg, monitor::Monitor& monitor, const Environment& env);

}  // namespace kelvo_verdask::cooldown
