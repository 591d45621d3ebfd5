/*
 * Grades a snapshot of readings into a health report. assess() turns each reading that is present
 * into one metric, through evaluate() for values with thresholds and thermal_metric() for the
 * thermal state. The overall level is that of the worst metric. Nothing is kept between calls, so
 * equal readings grade equally.
 */
#include "kelvo/inspector/health.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvo::inspector {

// Tests the highest limit first, so the limits must rise from warn to emergency. A value equal to
// a limit already belongs to the higher level: with limits 70, 85 and 95, a reading of 85 is
// Orange and 84.9 is Yellow.
MetricHealth evaluate(const MetricThresholds& def, float value) {
  MetricHealth m;
  m.metric = std::string(def.name);
  m.value = value;
  m.threshold_warn = def.threshold_warn;
  m.threshold_critical = def.threshold_critical;
  m.threshold_emergency = def.threshold_emergency;
  if (value >= def.threshold_emergency) {
    m.level = HealthLevel::Red;
    m.message = fmt::format("{} at {:.1f}{} \u2014 EMERGENCY ({:.0f}{})", def.name, value, def.unit,
                            def.threshold_emergency, def.unit);
  } else if (value >= def.threshold_critical) {
    m.level = HealthLevel::Orange;
    m.message = fmt::format("{} at {:.1f}{} \u2014 CRITICAL ({:.0f}{})", def.name, value, def.unit,
                            def.threshold_critical, def.unit);
  } else if (value >= def.threshold_warn) {
    m.level = HealthLevel::Yellow;
    m.message = fmt::format("{} at {:.1f}{} \u2014 approaching warn limit ({:.0f}{})", def.name, value, def.unit,
                            def.threshold_warn, def.unit);
  } else {
    m.level = HealthLevel::Green;
    m.message = fmt::format("{} at {:.1f}{} (safe)", def.name, value, def.unit);
  }
  return m;
}

namespace {

MetricHealth thermal_metric(std::uint8_t state) {
  MetricHealth m;
  m.metric = "thermal_state";
  // State 3 and anything above it grade Red; the three thresholds below repeat this mapping as
  // numbers.
  m.level = state == 0 ? HealthLevel::Green
            : state == 1 ? HealthLevel::Yellow
            : state == 2 ? HealthLevel::Orange
                         : HealthLevel::Red;
  m.value = static_cast<float>(state);
  m.threshold_warn = 1.0f;
  m.threshold_critical = 2.0f;
  m.threshold_emergency = 3.0f;
  const char* name = state == 0 ? "Nominal" : state == 1 ? "Fair" : state == 2 ? "Serious" : "Critical";
  m.message = fmt::format("System thermal state: {} ({})", name, state);
  return m;
}

}  // namespace

// A reading that is absent adds no metric and so cannot affect the overall level.
HealthReport assess(const SystemSnapshot& s, const std::vector<GpuInfo>& gpus) {
  HealthReport r;
  r.metrics.push_back(evaluate(CPU_UTILIZATION, s.cpu.total_percent));
  if (s.cpu.temperature_celsius) r.metrics.push_back(evaluate(CPU_TEMPERATURE, *s.cpu.temperature_celsius));
  if (s.cpu.thermal_state) r.metrics.push_back(thermal_metric(*s.cpu.thermal_state));
  r.metrics.push_back(evaluate(RAM_USAGE, s.memory.usage_percent));
  if (s.disk_io) r.metrics.push_back(evaluate(DISK_IO_UTILIZATION, s.disk_io->utilization_percent_max));

  const bool many = s.gpus.size() > 1;
  for (std::size_t i = 0; i < s.gpus.size(); ++i) {
    const GpuUsage& g = s.gpus[i];
    // With several GPUs each metric names its GPU: "gpu1_temperature".
    auto add = [&](const MetricThresholds& def, float value, const char* what) {
      MetricHealth m = evaluate(def, value);
      if (many) m.metric = fmt::format("gpu{}_{}", i, what);
      r.metrics.push_back(std::move(m));
    };
    if (g.temperature_celsius) add(GPU_TEMPERATURE, *g.temperature_celsius, "temperature");
    if (g.encoder_utilization_percent) {
      add(GPU_ENCODER_UTILIZATION, *g.encoder_utilization_percent, "encoder_utilization");
    }
    // Usage and GPU records are paired by index, so both lists must be in the same device order.
    // The zero test guards the division; 6 GiB used of 8 GiB gives 75.
    if (i < gpus.size() && gpus[i].memory_bytes && *gpus[i].memory_bytes != 0 && g.memory_used_bytes) {
      float pct = static_cast<float>(*g.memory_used_bytes) / static_cast<float>(*gpus[i].memory_bytes) * 100.0f;
      add(GPU_MEMORY_USAGE, pct, "memory_usage");
    }
  }
  // Works because the HealthLevel values rise with severity.
  for (const auto& m : r.metrics) r.overall = std::max(r.overall, m.level);
  r.graded_at = std::chrono::steady_clock::now();
  return r;
}

}  // namespace kelvo::inspector
