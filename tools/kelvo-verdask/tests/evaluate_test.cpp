/*
 * Feeds evaluate a table of session metrics and machine readings and checks the status and reason
 * it gives. Rows are built from healthy inputs with chosen values changed, so a verdict can be
 * traced to those values, and limits are probed on both sides. The frame-rate threshold is the
 * same for the whole table, while the mode and the software flag decide which machine limits
 * apply. A second test checks how the text of an environment variable becomes the decode session
 * ceiling.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_verdask/orchestrator.h"
#include "scripted.h"

namespace kv = kelvo_verdask::config;
namespace orch = kelvo_verdask::orchestrator;
using kelvo_verdask::testing::calm_reading;
using kelvo_verdask::testing::ScriptedMonitor;
using kv::SessionState;
using kv::TestMode;

namespace {

kv::SessionMetrics running(double fps) {
  kv::SessionMetrics m;
  m.state = SessionState::Running;
  m.avg_fps = fps;
  return m;
}

// The rate stays at a healthy 25, so the state alone leads to the error verdict.
kv::SessionMetrics failed(std::vector<std::string> errors) {
  kv::SessionMetrics m = running(25.0);
  m.state = SessionState::Failed;
  m.errors = std::move(errors);
  return m;
}

using Reading = kelvo::inspector::SystemSnapshot;

Reading cpu_at(float percent) {
  Reading r = calm_reading();
  r.cpu.total_percent = percent;
  return r;
}

// Only the available bytes change; the usage percentage keeps its calm value. The headroom rule
// can thus fire without the separate rule on RAM usage.
Reading free_share(double percent_free) {
  Reading r = calm_reading();
  r.memory.available_bytes = static_cast<std::uint64_t>(static_cast<double>(r.memory.total_bytes) * percent_free / 100.0);
  return r;
}

Reading ram_usage(float percent) {
  Reading r = calm_reading();
  r.memory.usage_percent = percent;
  return r;
}

// With a swap size of 1 GiB, 64 MiB is 6.25%, which the expected reason prints as 6%.
Reading swap_used(std::uint64_t bytes) {
  Reading r = calm_reading();
  r.memory.swap_total_bytes = 1ull << 30;
  r.memory.swap_used_bytes = bytes;
  return r;
}

// One GPU with an encoder value is what makes GPU metrics count as available. The reading is taken
// by value so that it can be combined with a hot CPU or full RAM.
Reading with_gpu_encoder(Reading r, float encoder_percent) {
  kelvo::inspector::GpuUsage g;
  g.encoder_utilization_percent = encoder_percent;
  r.gpus = {g};
  return r;
}

struct Case {
  const char* name;
  std::vector<kv::SessionMetrics> sessions;
  Reading reading;
  TestMode mode;
  bool software;
  const char* status;
  const char* reason;  // null: none
};

}  // namespace

TEST(VerdaskEvaluation, FirstRuleThatFiresDecides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto healthy = std::vector<kv::SessionMetrics>{running(25.0), running(24.0)};
  // Row order follows rule order, and several rows show one rule giving way to the next. The first
  // row has a stalled session, two failed ones and a 99% CPU, yet the first text of the first
  // failed session wins. At 96% a software encoder trips the CPU rule; at exactly 95% that rule
  // stays quiet and the health level ORANGE gives the reason instead. With GPU encoder metrics
  // present the same 96% passes, because ORANGE is then tolerated. YELLOW degrades decoding but
  // not encoding.
  const Case cases[] = {
      {"failed session wins over everything", {running(0.0), failed({"not-negotiated", "later"}), failed({"x"})},
       cpu_at(99.0f), TestMode::Encode, true, "error", "not-negotiated"},
      {"failed session without text", {failed({})}, calm_reading(), TestMode::Encode, true, "error", "Pipeline error"},
      {"one stalled session of four", {running(25.0), running(0.0), running(25.0), running(25.0)}, calm_reading(),
       TestMode::Encode, true, "degraded", "1/4 sessions at 0 FPS"},
      {"exactly at the threshold", {running(22.5), running(25.0)}, calm_reading(), TestMode::Encode, true, "ok",
       nullptr},
      {"below the threshold", {running(22.4), running(25.0)}, calm_reading(), TestMode::Encode, true, "degraded",
       "FPS degraded: min_avg=22.4 < threshold=22.5"},
      {"NaN rates are ignored", {running(nan), running(25.0)}, calm_reading(), TestMode::Encode, true, "ok", nullptr},
      {"decode: 9% free memory", healthy, free_share(9.0), TestMode::Decode, true, "degraded",
       "critical RAM headroom (9.0% free) \u2014 stopping decode ramp"},
      {"encode: memory is not judged", healthy, free_share(9.0), TestMode::Encode, true, "ok", nullptr},
      {"mixed: memory is not judged", healthy, ram_usage(78.0f), TestMode::Mixed, true, "ok", nullptr},
      {"decode: RAM at exactly 78%", healthy, ram_usage(78.0f), TestMode::Decode, true, "degraded",
       "system RAM at 78% (decode safety limit)"},
      {"decode: RAM at 77.9%", healthy, ram_usage(77.9f), TestMode::Decode, true, "ok", nullptr},
      {"decode: swap of exactly 64 MiB", healthy, swap_used(64ull << 20), TestMode::Decode, true, "ok", nullptr},
      {"decode: one byte more", healthy, swap_used((64ull << 20) + 1), TestMode::Decode, true, "degraded",
       "swap in use (6% / 64 MiB) \u2014 memory pressure"},
      {"software encoder at 96% CPU", healthy, cpu_at(96.0f), TestMode::Encode, true, "degraded", "CPU at 96%"},
      {"software encoder at 95% CPU", healthy, cpu_at(95.0f), TestMode::Encode, true, "degraded",
       "System health ORANGE: cpu_utilization at 95.0% \u2014 CRITICAL (95%)"},
      {"hardware encoder, no GPU metrics, 96% CPU", healthy, cpu_at(96.0f), TestMode::Encode, false, "degraded",
       "CPU at 96% (no GPU encoder metrics available)"},
      {"hardware encoder with GPU metrics, 96% CPU (ORANGE under a RED limit)", healthy,
       with_gpu_encoder(cpu_at(96.0f), 50.0f), TestMode::Encode, false, "ok", nullptr},
      {"GPU encoder above 95%", healthy, with_gpu_encoder(calm_reading(), 96.0f), TestMode::Encode, false, "degraded",
       "GPU encoder utilization at 96%"},
      {"decode ignores the GPU encoder", healthy, with_gpu_encoder(calm_reading(), 96.0f), TestMode::Decode, false,
       "ok", nullptr},
      {"encode without GPU metrics: ORANGE degrades", healthy, ram_usage(91.0f), TestMode::Encode, false, "degraded",
       "System health ORANGE: ram_usage at 91.0% \u2014 CRITICAL (90%)"},
      {"encode with GPU metrics: ORANGE is healthy", healthy, with_gpu_encoder(ram_usage(91.0f), 10.0f),
       TestMode::Encode, false, "ok", nullptr},
      {"decode: YELLOW degrades", healthy, cpu_at(86.0f), TestMode::Decode, true, "degraded",
       "System health YELLOW: cpu_utilization at 86.0% \u2014 approaching warn limit (85%)"},
      {"encode: YELLOW is healthy", healthy, cpu_at(86.0f), TestMode::Encode, true, "ok", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMonitor monitor;
    const Reading reading = c.reading;
    // The reading is copied into the function, so the monitor returns the same values however
    // often evaluate asks.
    monitor.reading = [reading] { return reading; };
    // The threshold is 25 * 0.9 = 22.5. An average of 22.5 passes and 22.4 does not.
    const auto verdict = orch::evaluate(c.sessions, monitor, c.mode, c.software, 25.0 * 0.9);
    EXPECT_EQ(verdict.status, c.status);
    // A null reason demands that the verdict carries none, so an ok row also fails if a rule
    // leaves a text behind.
    if (c.reason) EXPECT_EQ(verdict.reason.value_or("<none>"), c.reason);
    else EXPECT_FALSE(verdict.reason) << *verdict.reason;
  }
}

TEST(VerdaskEvaluation, DecodeCeilingFromTheEnvironment) {
  // A null pointer is what getenv gives for an unset variable, and it yields the default of 64.
  // Text that is not an unsigned number falls back to the same default, while 0 is kept as a real
  // ceiling. The last value is one more than 32 bits can hold; it must fall back too and not wrap
  // to 0.
  EXPECT_EQ(orch::decode_session_ceiling(nullptr), 64u);
  EXPECT_EQ(orch::decode_session_ceiling(""), 64u);
  EXPECT_EQ(orch::decode_session_ceiling("8"), 8u);
  EXPECT_EQ(orch::decode_session_ceiling("+8"), 8u);
  EXPECT_EQ(orch::decode_session_ceiling("0"), 0u);
  EXPECT_EQ(orch::decode_session_ceiling("-1"), 64u);
  EXPECT_EQ(orch::decode_session_ceiling("eight"), 64u);
  EXPECT_EQ(orch::decode_session_ceiling("4294967296"), 64u);
}
