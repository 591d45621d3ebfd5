// Health grading: one snapshot becomes a list of graded metrics and an
// overall level, the worst of them.
#pragma once

#include <string_view>
#include <vector>

#include "kelvo/inspector/types.h"

namespace kelvo::inspector {

struct MetricThresholds {
  std::string_view name;
  std::string_view unit;
  float threshold_warn;
  float threshold_critical;
  float threshold_emergency;
};

inline constexpr MetricThresholds CPU_UTILIZATION{"cpu_utilization", "%", 85.0f, 95.0f, 99.0f};
inline constexpr MetricThresholds CPU_TEMPERATURE{"cpu_temperature", "\u00b0C", 80.0f, 90.0f, 100.0f};
inline constexpr MetricThresholds RAM_USAGE{"ram_usage", "%", 80.0f, 90.0f, 95.0f};
inline constexpr MetricThresholds DISK_IO_UTILIZATION{"disk_io_utilization", "%", 80.0f, 90.0f, 95.0f};
inline constexpr MetricThresholds GPU_TEMPERATURE{"gpu_temperature", "\u00b0C", 75.0f, 85.0f, 95.0f};
inline constexpr MetricThresholds GPU_ENCODER_UTILIZATION{"gpu_encoder_utilization", "%", 85.0f, 95.0f, 99.0f};
inline constexpr MetricThresholds GPU_MEMORY_USAGE{"gpu_memory_usage", "%", 80.0f, 90.0f, 95.0f};

// Grades one value against a definition.
MetricHealth evaluate(const MetricThresholds& def, float value);
// Grades a snapshot; `gpus` is the monitor's GPU list in device order.
HealthReport assess(const SystemSnapshot& snapshot, const std::vector<GpuInfo>& gpus);

}  // namespace kelvo::inspector
