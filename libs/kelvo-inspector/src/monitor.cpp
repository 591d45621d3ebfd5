/*
 * Reads CPU, memory and GPU state from the proc and sys trees and the platform provider. CPU load
 * is a difference between two readings, so CpuMonitor keeps the previous counters, and
 * SystemMonitor::create() takes the first reading as a baseline. Each usage call then refreshes
 * its monitor before converting the figures, and snapshot() joins them for grading. Hardware facts
 * such as the CPU, the GPU list and the guessed codecs are gathered once in create() and served
 * from there by system_info().
 */
#include "kelvo/inspector/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "kelvo/inspector/codecs.h"
#include "kelvo/inspector/health.h"
#include "kelvo/inspector/log.h"
#include "text_files.h"

namespace kelvo::inspector {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- CPU

std::vector<CpuTimes> read_cpu_times(const ReaderPaths& paths) {
  // An unreadable file gives an empty list. Entries are in line order, so an index is a position
  // in the list and not necessarily the CPU's number.
  std::vector<CpuTimes> out;
  auto text = read_file(fs::path(paths.proc_root) / "stat");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Per-CPU lines only: "cpu0 ...", not the "cpu " total.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (auto& x : v) {
      // Fields missing from a short line count as zero.
      if (!(fields >> x)) break;
    }
    // user nice system idle iowait irq softirq steal (guest time is
    // already inside user and nice).
    CpuTimes t;
    for (auto x : v) t.total += x;
    // Waiting for I/O counts as idle. The line "cpu0 100 0 50 800 50 0 0 0" gives total 1000, idle
    // 850 and busy 150.
    std::uint64_t idle = v[3] + v[4];
    t.busy = t.total > idle ? t.total - idle : 0;
    out.push_back(t);
  }
  return out;
}

CpuMonitor::CpuMonitor(ReaderPaths paths) : paths_(std::move(paths)) {}

// The first call only stores a baseline. A second call that comes before kMinWindow has passed
// sleeps for the remainder, so it can block; later calls that come too soon return at once and
// leave the old figures and the old window start in place.
void CpuMonitor::refresh() {
  auto now = Clock::now();
  if (previous_at_ && now - *previous_at_ < kMinWindow) {
    // Too short a window reads idle (no clock tick landed in it): keep
    // the last figures, or wait for the rest of the first window.
    if (measured_) return;
    std::this_thread::sleep_for(kMinWindow - (now - *previous_at_));
    // Read again after the sleep, so the next window is counted from the real time of this
    // reading.
    now = Clock::now();
  }
  measure(now);
}

// Load is the growth of busy over the growth of total since the last reading. From total 1000,
// busy 150 to total 1200, busy 200, that is 50 of 200, or 25 percent.
void CpuMonitor::measure(Clock::time_point at) {
  auto now = read_cpu_times(paths_);
  per_core_.assign(now.size(), 0.0f);
  for (std::size_t i = 0; i < now.size(); ++i) {
    // A CPU with no earlier counterpart stays at 0 until the next reading.
    if (i >= previous_.size()) continue;
    // A counter that went backwards gives 0 instead of a huge wrapped unsigned difference.
    std::uint64_t dt = now[i].total > previous_[i].total ? now[i].total - previous_[i].total : 0;
    std::uint64_t db = now[i].busy > previous_[i].busy ? now[i].busy - previous_[i].busy : 0;
    if (dt == 0) continue;
    per_core_[i] = std::min(100.0f, static_cast<float>(db) / static_cast<float>(dt) * 100.0f);
  }
  // Must come before previous_at_ is set below, or the baseline reading would pass for a measured
  // one.
  measured_ = previous_at_.has_value();
  previous_ = std::move(now);
  previous_at_ = at;
}

// Threads are counted from the stat file; the rest comes from cpuinfo, whose blocks each begin
// with a "processor" line. Brand and speed are taken from the first block. Physical cores are the
// distinct pairs of package and core id: two packages of 4 cores with 2 threads each show 16
// blocks but 8 pairs.
CpuInfo get_cpu_info(const ReaderPaths& paths) {
  CpuInfo info;
#if defined(__x86_64__)
  info.architecture = Architecture::X86_64;
#elif defined(__aarch64__)
  info.architecture = Architecture::Arm64;
#endif
  info.threads = static_cast<std::uint32_t>(read_cpu_times(paths).size());
  auto text = read_file(fs::path(paths.proc_root) / "cpuinfo");
  std::string brand;
  std::optional<std::uint64_t> mhz;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;  // empty: the first package
  bool first = true;
  bool seen_processor = false;
  if (text) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (key == "processor") {
        if (seen_processor) first = false;
        seen_processor = true;
        // Keeps the package of the previous block from leaking into one that has no "physical id"
        // line.
        physical_id.clear();
      } else if (key == "model name" && first && brand.empty()) {
        brand = value;
      } else if (key == "cpu MHz" && first && !mhz) {
        try {
          // Drops the fraction, so "2899.998" becomes 2899. Text that is no number throws, and the
          // speed stays unset.
          mhz = static_cast<std::uint64_t>(std::stod(value));
        } catch (...) {
        }
      } else if (key == "physical id") {
        physical_id = value;
      } else if (key == "core id") {
        cores.emplace(physical_id, value);
      }
    }
  }
  // With no CPU lines read, the defaults of CpuInfo stand and the frequency is empty; with CPUs
  // but no usable speed, it is 0.
  if (info.threads > 0) {
    info.brand = brand.empty() ? std::string("Unknown CPU") : brand;
    info.frequency_mhz = mhz.value_or(0);
    info.physical_cores = static_cast<std::uint32_t>(cores.size());
  }
  return info;
}

// Returns the reading of the first k10temp or coretemp sensor that yields a clean number. The file
// holds thousandths of a degree, so "47250" becomes 47.25. A missing directory ends in nullopt, as
// the error_code overloads do not throw for it.
std::optional<float> read_cpu_temperature(const ReaderPaths& paths) {
  std::error_code ec;
  fs::path root = fs::path(paths.sys_root) / "class" / "hwmon";
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified; sorting makes the choice repeatable. The order is textual, so
  // hwmon10 comes before hwmon2.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& dir : entries) {
    auto name = read_trimmed(dir / "name");
    if (!name || (*name != "k10temp" && *name != "coretemp")) continue;
    auto raw = read_trimmed(dir / "temp1_input");
    if (!raw) continue;
    try {
      std::size_t used = 0;
      float milli = std::stof(*raw, &used);
      // Refuses text with anything left over after the number.
      if (used != raw->size()) continue;
      return milli / 1000.0f;
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

namespace {
// Averages that cannot be read stay 0.
std::array<double, 3> read_load_average(const ReaderPaths& paths) {
  std::array<double, 3> out{0.0, 0.0, 0.0};
  auto text = read_file(fs::path(paths.proc_root) / "loadavg");
  if (!text) return out;
  std::istringstream in(*text);
  for (auto& v : out) {
    if (!(in >> v)) break;
  }
  return out;
}
}  // namespace

// Uses the per-core figures of the last refresh, so the caller must refresh the monitor first;
// load average and temperature are read on the spot. The total is the plain mean of the cores:
// 100, 0, 50 and 50 give 50.
CpuUsage get_cpu_usage(const CpuMonitor& cpu, const ReaderPaths& paths, PlatformProvider& platform) {
  CpuUsage u;
  u.per_core_percent = cpu.per_core_percent();
  if (!u.per_core_percent.empty()) {
    float sum = 0.0f;
    for (float v : u.per_core_percent) sum += v;
    u.total_percent = sum / static_cast<float>(u.per_core_percent.size());
  }
  u.load_average = read_load_average(paths);
  u.temperature_celsius = read_cpu_temperature(paths);
  auto thermal = platform.thermal_state();
  // A state above 3 is left out, as the field is defined only up to critical.
  if (thermal && *thermal <= 3) u.thermal_state = static_cast<std::uint8_t>(*thermal);
  return u;
}

// ---------------------------------------------------------------- memory

MemoryMonitor::MemoryMonitor(ReaderPaths paths) : paths_(std::move(paths)) {}

// Everything is zeroed first, so a failed read shows as 0 and not as stale figures.
void MemoryMonitor::refresh() {
  total_ = available_ = swap_total_ = swap_free_ = 0;
  auto text = read_file(fs::path(paths_.proc_root) / "meminfo");
  if (!text) return;
  std::istringstream in(*text);
  std::string line;
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0, buffers = 0, cached = 0;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    std::uint64_t kib = 0;
    if (!(rest >> kib)) continue;
    std::uint64_t bytes = kib * 1024;
    if (key == "MemTotal") total_ = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Buffers") buffers = bytes;
    else if (key == "Cached") cached = bytes;
    else if (key == "SwapTotal") swap_total_ = bytes;
    else if (key == "SwapFree") swap_free_ = bytes;
  }
  // Without a MemAvailable line, the sum of free, buffer and cache memory stands in for it.
  available_ = available.value_or(free + buffers + cached);
  // Keeps available memory within the total, which the fallback sum does not ensure by itself.
  if (available_ > total_) available_ = total_;
}

// Converts the figures of the last refresh and reads nothing itself. An unknown total gives 0
// percent instead of a division by zero.
MemoryUsage get_memory_info(const MemoryMonitor& memory) {
  MemoryUsage m;
  m.total_bytes = memory.total_bytes();
  m.available_bytes = memory.available_bytes();
  m.used_bytes = memory.used_bytes();
  m.usage_percent = m.total_bytes == 0
                        ? 0.0f
                        : static_cast<float>(m.used_bytes) / static_cast<float>(m.total_bytes) * 100.0f;
  m.swap_total_bytes = memory.swap_total_bytes();
  m.swap_used_bytes =
      memory.swap_total_bytes() > memory.swap_free_bytes() ? memory.swap_total_bytes() - memory.swap_free_bytes() : 0;
  log(LogLevel::Debug, fmt::format("Memory info total_gb={} used_gb={} usage_percent={}", m.total_bytes >> 30,
                                   m.used_bytes >> 30, m.usage_percent));
  return m;
}

// ---------------------------------------------------------------- GPU

GpuInfo detect_gpu_info(const GpuDevice& device, bool has_videotoolbox) {
  GpuInfo g;
  g.name = device.name;
  g.memory_bytes = device.working_set_bytes;
  std::string lower = device.name;
  // The parameter is unsigned because tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* w) { return lower.find(w) != std::string::npos; };
  // The first match wins, so the order of these tests decides for a name that contains several of
  // the words.
  if (has("apple") || has("m1") || has("m2") || has("m3") || has("m4")) g.vendor = GpuVendor::Apple;
  else if (has("intel")) g.vendor = GpuVendor::Intel;
  else if (has("amd") || has("radeon")) g.vendor = GpuVendor::Amd;
  else if (has("nvidia") || has("geforce")) g.vendor = GpuVendor::Nvidia;
  else g.vendor = GpuVendor::Unknown;
  g.hardware_encode = g.vendor == GpuVendor::Apple || g.vendor == GpuVendor::Amd || g.vendor == GpuVendor::Intel;
  g.hardware_decode = true;
  // An Intel GPU on a platform with VideoToolbox gets both this flag and quicksync; the quick
  // guess then recommends VideoToolbox, whose family comes first. As nvenc and amf are false for
  // every device, that guess lists no NVENC or AMF entries from these records.
  g.videotoolbox = g.hardware_encode && has_videotoolbox;
  g.nvenc = false;
  g.quicksync = g.vendor == GpuVendor::Intel;
  g.amf = false;
  return g;
}

// Fills in memory figures only. Free memory needs both sizes and stops at 0 when more is allocated
// than the working set holds.
GpuUsage gpu_usage_of(const GpuDevice& device) {
  GpuUsage u;
  u.memory_used_bytes = device.allocated_bytes;
  if (device.working_set_bytes && device.allocated_bytes) {
    u.memory_free_bytes =
        *device.working_set_bytes > *device.allocated_bytes ? *device.working_set_bytes - *device.allocated_bytes : 0;
  }
  return u;
}

// ---------------------------------------------------------------- monitor

SystemMonitor::SystemMonitor(std::shared_ptr<PlatformProvider> platform, ReaderPaths paths)
    : platform_(std::move(platform)), paths_(paths), cpu_(paths), memory_(paths) {}

Outcome<std::unique_ptr<SystemMonitor>> SystemMonitor::create() { return create(default_platform_provider()); }

Outcome<std::unique_ptr<SystemMonitor>> SystemMonitor::create(std::shared_ptr<PlatformProvider> platform,
                                                              ReaderPaths paths) {
  if (!platform) return InspectorError(InspectorError::Kind::SystemMonitorInit, "no platform provider");
  log(LogLevel::Info, "Initializing system monitor...");
  std::unique_ptr<SystemMonitor> m(new SystemMonitor(std::move(platform), std::move(paths)));
  // Takes the baseline that the first cpu_usage() is measured against. If that call follows at
  // once, it sleeps until the window is long enough.
  m->cpu_.refresh();
  m->memory_.refresh();
  m->total_memory_at_start_ = m->memory_.total_bytes();

  auto devices = m->platform_->gpu_devices();
  // The records keep the provider's device order, which health_check() relies on to match them
  // with later readings.
  for (const auto& d : devices) m->gpus_.push_back(detect_gpu_info(d, m->platform_->has_videotoolbox()));
  log(LogLevel::Debug, fmt::format("Detected {} GPU(s)", m->gpus_.size()));
  for (const auto& g : m->gpus_) {
    log(LogLevel::Debug, fmt::format("GPU detected name={} vendor={}", g.name, gpu_vendor_name(g.vendor)));
  }

  // The guess works from the GPUs just read; the platform is not asked again.
  m->hw_accel_ = detect_hw_accel_capabilities(m->gpus_);
  m->cpu_info_ = get_cpu_info(m->paths_);
  log(LogLevel::Debug, fmt::format("CPU info detected brand={} physical_cores={} threads={}", m->cpu_info_.brand,
                                   m->cpu_info_.physical_cores, m->cpu_info_.threads));
  log(LogLevel::Info, "System monitor initialized");
  return m;
}

CpuUsage SystemMonitor::cpu_usage() {
  cpu_.refresh();
  return get_cpu_usage(cpu_, paths_, *platform_);
}

MemoryUsage SystemMonitor::memory_usage() {
  memory_.refresh();
  return get_memory_info(memory_);
}

// Asks the provider again on each call, since allocated memory changes.
std::vector<GpuUsage> SystemMonitor::gpu_usage() {
  std::vector<GpuUsage> out;
  for (const auto& d : platform_->gpu_devices()) out.push_back(gpu_usage_of(d));
  return out;
}

// The time is stamped before the readings, so the snapshot's age also covers the time they took,
// including any sleep in cpu_usage().
SystemSnapshot SystemMonitor::snapshot() {
  SystemSnapshot s;
  s.taken_at = std::chrono::steady_clock::now();
  s.cpu = cpu_usage();
  s.memory = memory_usage();
  s.gpus = gpu_usage();
  return s;
}

// Fresh usage is graded against the GPU records from create(), matched by index, so the provider
// must keep listing its devices in the same order.
HealthReport SystemMonitor::health_check() { return assess(snapshot(), gpus_); }

// Copies what create() gathered and reads nothing anew, so the total memory is the figure from
// startup.
SystemInfo SystemMonitor::system_info() const {
  SystemInfo i;
  i.cpu = cpu_info_;
  i.gpus = gpus_;
  i.hw_encoders = hw_accel_.encoders;
  i.hw_decoders = hw_accel_.decoders;
  i.recommended_encoder = hw_accel_.recommended_encoder;
  i.total_memory_bytes = total_memory_at_start_;
  return i;
}

}  // namespace kelvo::inspector
