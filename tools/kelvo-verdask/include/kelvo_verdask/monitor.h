// The machine readings the stress test, the cool-down and the profiler
// take: one interface over the system inspector's monitor, so that a run
// can be driven by scripted readings as well as by the real machine.
#pragma once

#include <memory>
#include <vector>

#include "kelvo/inspector/types.h"
#include "kelvo_verdask/error.h"

namespace kelvo_verdask::monitor {

namespace ins = kelvo::inspector;

class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual ins::SystemInfo system_info() const = 0;
  // The GPUs detected when the monitor was made, in detection order.
  virtual std::vector<ins::GpuInfo> gpus() const = 0;
  virtual ins::CpuUsage cpu_usage() = 0;
  virtual ins::MemoryUsage memory_usage() = 0;
  virtual std::vector<ins::GpuUsage> gpu_usage() = 0;
  virtual ins::SystemSnapshot snapshot() = 0;
  virtual ins::HealthReport health_check() = 0;
};

// The inspector's monitor of this machine; its error as the Inspector kind.
Result<std::unique_ptr<Monitor>> create_system_monitor();

}  // namespace kelvo_verdask::monitor
