// Small reports shared by the record and report tests.
#pragma once

#include "kelvo_verdask/config.h"

namespace kelvo_verdask::testing {

// The minimum is derived from the average, so 24.9 gives 23.9, and both cores repeat the overall
// CPU load. The memory figures are the same for each step.
inline config::StepResult step(std::uint32_t count, double avg, const char* status, float cpu) {
  config::StepResult s;
  s.session_count = count;
  s.avg_fps = avg;
  s.min_fps = avg - 1.0;
  s.status = status;
  s.system.cpu_percent = cpu;
  s.system.per_core_cpu = {cpu, cpu};
  s.system.ram_used_mb = 2048.5;
  s.system.ram_percent = 12.5f;
  return s;
}

// The third step fails, which matches a stable maximum of 2. Only the second step gets GPU
// figures, so users of the report meet steps with and without them.
inline config::StressTestReport report() {
  config::StressTestReport r;
  r.encoder_id = "sw_h264";
  r.encoder_element = "x264enc";
  r.vendor = "software";
  r.codec = "h264";
  r.accel = "CPU Software";
  r.resolution = {1920, 1080};
  r.fps = 25;
  r.bitrate = 5000;
  r.quality = "medium";
  r.chroma = "420";
  r.max_stable_sessions = 2;
  r.steps = {step(1, 25.0, "ok", 45.5f), step(2, 24.9, "ok", 80.0f), step(3, 0.0, "error", 99.0f)};
  // Double quotes and commas in one text are characters that quoted or comma-separated output has
  // to escape.
  r.steps[2].error_detail = "Session 3 failed: \"not-negotiated\", caps, refused";
  r.steps[2].health_level = "RED";
  r.steps[2].health_warnings = {"cpu_utilization at 99.0% \u2014 EMERGENCY (99%)", "ram high"};
  config::GpuStats gpu;
  gpu.vendor = "Nvidia";
  gpu.encoder_util = 40.0f;
  gpu.memory_used_mb = 1234.4;
  gpu.power_w = 55.25f;
  r.steps[1].system.gpu = gpu;
  return r;
}

}  // namespace kelvo_verdask::testing
