// The stress test of one encoder: sessions are added one step at a time,
// each step settles and is judged, and the ramp stops at the first step
// that degrades or fails; the last healthy step is the maximum stable
// session count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_verdask/config.h"
#include "kelvo_verdask/environment.h"
#include "kelvo_verdask/error.h"
#include "kelvo_verdask/monitor.h"
#include "kelvo_verdask/session.h"

namespace kelvo_verdask::orchestrator {

// "ok", "degraded" or "error", with a reason unless "ok".
struct Evaluation {
  std::string status = "ok";
  std::optional<std::string> reason;
};

// Judges a settled step: the first rule that fires decides (failed session,
// stalled session, frame rate, decode memory limits, GPU encoder load, CPU
// load, system health). `software` is true for a "CPU Software" encoder.
Evaluation evaluate(const std::vector<config::SessionMetrics>& sessions, monitor::Monitor& monitor,
                    config::TestMode mode, bool software, double threshold_fps);

// The decode ceiling from KELVO_VERDASK_DECODE_MAX_SESSIONS's value (null
// when unset): a decimal u32 with an optional "+"; 64 otherwise.
std::uint32_t decode_session_ceiling(const char* value);

class StressTestOrchestrator {
 public:
  explicit StressTestOrchestrator(config::TestConfig cfg, Environment env = Environment::real());

  Result<config::StressTestReport> run();

  config::StepResult build_step(std::uint32_t n, const std::vector<std::unique_ptr<session::Session>>& sessions,
                                monitor::Monitor& monitor, std::string status,
                                std::optional<std::string> reason) const;
  static config::Snapshot snapshot_system(monitor::Monitor& monitor);

  const config::TestConfig& config() const { return cfg_; }

 private:
  config::TestConfig cfg_;
  Environment env_;
};

}  // namespace kelvo_verdask::orchestrator
