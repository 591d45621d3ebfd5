// The system monitor: reads what the machine is at construction and what it
// is doing at every reading. One per process; not thread-safe by itself —
// the owner serialises readings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/inspector/platform.h"
#include "kelvo/inspector/types.h"

namespace kelvo::inspector {

// Where the Linux readers look; tests point them at a fixture tree.
struct ReaderPaths {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
};

// Cumulative CPU times of one logical CPU, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Reads the per-CPU times of <proc_root>/stat ("cpuN" lines, in order).
std::vector<CpuTimes> read_cpu_times(const ReaderPaths& paths);

// The CPU figures reader: keeps the previous times so that each refresh
// yields the usage since the one before. A usage figure always covers at
// least kMinWindow: a refresh sooner than that after the last measured one
// keeps the last figures (and lets the window grow); before the first
// figures exist it waits for the rest of the window.
class CpuMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMinWindow{200};

  explicit CpuMonitor(ReaderPaths paths);
  // Reads the times again; per-core usage since the previous measurement.
  void refresh();
  const std::vector<float>& per_core_percent() const { return per_core_; }

 private:
  void measure(Clock::time_point now);

  ReaderPaths paths_;
  std::vector<CpuTimes> previous_;
  std::optional<Clock::time_point> previous_at_;
  bool measured_ = false;
  std::vector<float> per_core_;
};

// The memory figures reader (<proc_root>/meminfo).
class MemoryMonitor {
 public:
  explicit MemoryMonitor(ReaderPaths paths);
  void refresh();
  std::uint64_t total_bytes() const { return total_; }
  std::uint64_t available_bytes() const { return available_; }
  std::uint64_t used_bytes() const { return total_ > available_ ? total_ - available_ : 0; }
  std::uint64_t swap_total_bytes() const { return swap_total_; }
  std::uint64_t swap_free_bytes() const { return swap_free_; }

 private:
  ReaderPaths paths_;
  std::uint64_t total_ = 0, available_ = 0, swap_total_ = 0, swap_free_ = 0;
};

// Readers behind the monitor, usable on their own.
CpuInfo get_cpu_info(const ReaderPaths& paths = {});
CpuUsage get_cpu_usage(const CpuMonitor& cpu, const ReaderPaths& paths, PlatformProvider& platform);
std::optional<float> read_cpu_temperature(const ReaderPaths& paths = {});
MemoryUsage get_memory_info(const MemoryMonitor& memory);
// A device's GpuInfo: vendor from its name, flags from the vendor.
GpuInfo detect_gpu_info(const GpuDevice& device, bool has_videotoolbox = true);
// A device's usage: used = allocated, free = working set minus used (never
// below 0); nothing else is known.
GpuUsage gpu_usage_of(const GpuDevice& device);

class SystemMonitor {
 public:
  // Creates the monitor with the platform's provider and the real /proc
  // and /sys.
  static Outcome<std::unique_ptr<SystemMonitor>> create();
  static Outcome<std::unique_ptr<SystemMonitor>> create(std::shared_ptr<PlatformProvider> platform,
                                                        ReaderPaths paths = {});

  SystemSnapshot snapshot();
  HealthReport health_check();
  SystemInfo system_info() const;
  CpuUsage cpu_usage();
  MemoryUsage memory_usage();
  std::vector<GpuUsage> gpu_usage();

  const std::vector<GpuInfo>& gpus() const { return gpus_; }
  const HwAccelCapabilities& hw_accel() const { return hw_accel_; }
  const CpuInfo& cpu_info() const { return cpu_info_; }

 private:
  SystemMonitor(std::shared_ptr<PlatformProvider> platform, ReaderPaths paths);

  std::shared_ptr<PlatformProvider> platform_;
  ReaderPaths paths_;
  CpuMonitor cpu_;
  MemoryMonitor memory_;
  HwAccelCapabilities hw_accel_;
  CpuInfo cpu_info_;
  std::vector<GpuInfo> gpus_;
  std::uint64_t total_memory_at_start_ = 0;
};

}  // namespace kelvo::inspector
