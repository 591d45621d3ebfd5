/*
 * Runs SystemMonitor and its readers in two settings: on the real machine, with expected figures
 * parsed separately from /proc, and on temporary proc and sys trees or a scripted platform whose
 * values the test sets. In the CPU usage test, creating the monitor takes the baseline, and
 * rewriting the stat file afterwards produces a difference that can be worked out by hand.
 * Scripted platforms live on the stack and are declared before the monitor, so they outlive it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "kelvo/inspector/inspector.h"

namespace kelvo::inspector {
namespace {

using testing::FixturePlatform;
using testing::TempTree;

// Returns the number as the file gives it, in KiB, so callers multiply by 1024. The colon keeps a
// key from matching a longer one that starts alike, and stoull skips the blanks and stops before
// the unit. A missing key gives 0.
std::uint64_t meminfo_kib(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Counts the lines that begin with cpu and a digit. The aggregate line has a blank after cpu and
// is left out; the size test comes first so that line[3] exists.
std::size_t proc_stat_cpus() {
  std::ifstream in("/proc/stat");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (line.size() > 3 && line.rfind("cpu", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
  }
  return n;
}

TEST(SystemMonitorOnThisMachine, ReadsRealCpuCountAndMemory) {
  auto m = SystemMonitor::create();
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto& mon = *m.value();
  const auto cpus = proc_stat_cpus();
  // A count of 0 would mean that /proc/stat could not be read, and the comparisons below would
  // then have nothing to check against.
  ASSERT_GT(cpus, 0u);

  auto snap = mon.snapshot();
  EXPECT_EQ(snap.cpu.per_core_percent.size(), cpus);
  for (float v : snap.cpu.per_core_percent) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 100.0f);
  }
  EXPECT_EQ(snap.memory.total_bytes, meminfo_kib("MemTotal") * 1024);
  // Exact equality can be asked because the three figures belong to one snapshot; available memory
  // may already differ at the next read.
  EXPECT_EQ(snap.memory.used_bytes + snap.memory.available_bytes, snap.memory.total_bytes);
  EXPECT_GT(snap.memory.usage_percent, 0.0f);
  EXPECT_LT(snap.memory.usage_percent, 100.0f);
  EXPECT_EQ(snap.memory.swap_total_bytes, meminfo_kib("SwapTotal") * 1024);
  EXPECT_FALSE(snap.disk_io.has_value());
  EXPECT_FALSE(snap.cpu.thermal_state.has_value()) << "Linux has no process thermal state";

  auto info = mon.system_info();
  EXPECT_EQ(info.cpu.threads, cpus);
  EXPECT_NE(info.cpu.brand, "");
  EXPECT_TRUE(info.cpu.frequency_mhz.has_value());
  EXPECT_EQ(info.total_memory_bytes, snap.memory.total_bytes);
  // Both ways of asking for the encoder have to agree, whatever GPU the machine has.
  EXPECT_EQ(info.recommended_encoder, mon.hw_accel().recommended_encoder);
#if defined(__x86_64__)
  EXPECT_EQ(info.cpu.architecture, Architecture::X86_64);
#endif
  // This machine shows no GPU device: the monitor reports none rather than
  // inventing one.
  if (LinuxPlatformProvider().gpu_devices().empty()) {
    // These checks hold only without a listed GPU. On a machine with one the block is skipped,
    // since the lists are then filled and another encoder may be recommended.
    EXPECT_TRUE(info.gpus.empty());
    EXPECT_TRUE(snap.gpus.empty());
    EXPECT_EQ(info.recommended_encoder, "x264enc");
  }
}

// A /proc tree whose figures the test controls.
struct ProcFixture {
  // Has to be declared before paths, whose initialiser calls tree.root(); members are initialised
  // in the order of declaration.
  TempTree tree;
  ReaderPaths paths{(tree.root() / "proc").string(), (tree.root() / "sys").string()};

  // Writes one line for each CPU with the eight counters from user to steal, followed by two zeros
  // for the guest fields. The aggregate line has the same numbers on each call, so a reader that
  // took its usage from there would see no change at all.
  void stat(const std::vector<std::array<std::uint64_t, 8>>& cpus) const {
    std::ostringstream s;
    s << "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      s << "cpu" << i;
      for (auto v : cpus[i]) s << ' ' << v;
      s << " 0 0\n";
    }
    s << "intr 1 2 3\nctxt 5\n";
    tree.write("proc/stat", s.str());
  }
};

TEST(SystemMonitorReaders, UsageIsSinceThePreviousRefreshNotSinceBoot) {
  ProcFixture f;
  // user nice system idle iowait irq softirq steal
  f.stat({{1000, 0, 1000, 8000, 0, 0, 0, 0}, {0, 0, 0, 10000, 0, 0, 0, 0}});
  // MemAvailable and MemFree differ, so the expected result shows which one is used: 1000 - 250 =
  // 750 kB used, where MemFree would give 900.
  f.tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nSwapTotal: 64 kB\nSwapFree: 16 kB\n");
  f.tree.write("proc/loadavg", "0.50 0.25 0.10 1/100 1234\n");
  FixturePlatform platform;
  // The deleter does nothing because the platform lives on the stack; the default one would call
  // delete on it. Creating the monitor also reads the first stat file, which becomes the baseline
  // for the next snapshot.
  auto m = SystemMonitor::create(std::shared_ptr<PlatformProvider>(&platform, [](auto*) {}), f.paths);
  ASSERT_TRUE(m.ok());

  // Since construction: cpu0 busy 50 of 100 ticks, cpu1 busy 100 of 100,
  // although since boot cpu0 was 20 % and cpu1 idle.
  f.stat({{1025, 0, 1025, 8050, 0, 0, 0, 0}, {60, 0, 0, 10000, 0, 0, 40, 0}});
  auto s = m.value()->snapshot();
  ASSERT_EQ(s.cpu.per_core_percent.size(), 2u);
  // 25 user, 25 system and 50 idle ticks were added: 50 of 100.
  EXPECT_FLOAT_EQ(s.cpu.per_core_percent[0], 50.0f);
  // 60 user and 40 steal ticks were added and no idle ones. Steal counts as busy; counted as idle
  // it would give 60.
  EXPECT_FLOAT_EQ(s.cpu.per_core_percent[1], 100.0f);
  // The mean of the two cores: (50 + 100) / 2.
  EXPECT_FLOAT_EQ(s.cpu.total_percent, 75.0f);
  EXPECT_EQ(s.cpu.load_average, (std::array<double, 3>{0.5, 0.25, 0.1}));

  // Kilobytes in the file are units of 1024 bytes: 1000 * 1024 = 1024000, of which 250 * 1024 =
  // 256000 are available.
  EXPECT_EQ(s.memory.total_bytes, 1024000u);
  EXPECT_EQ(s.memory.available_bytes, 256000u);
  EXPECT_EQ(s.memory.used_bytes, 768000u);
  EXPECT_FLOAT_EQ(s.memory.usage_percent, 75.0f);
  // Swap in use is total minus free: 64 - 16 = 48 kB.
  EXPECT_EQ(s.memory.swap_used_bytes, 48u * 1024);

  // Read again at once: no clock tick could land in so short a window, so
  // the last figures stay rather than an idle reading.
  s = m.value()->snapshot();
  EXPECT_FLOAT_EQ(s.cpu.total_percent, 75.0f);
  // The health check falls into the same short window, so its first metric, the CPU utilisation,
  // shows the kept figure as well.
  EXPECT_FLOAT_EQ(m.value()->health_check().metrics.at(0).value, 75.0f);

  // Once the window has passed the figures are read anew.
  f.stat({{1025, 0, 1025, 8150, 0, 0, 0, 0}, {60, 0, 0, 10100, 0, 0, 40, 0}});
  // Without this wait the next snapshot could still fall inside the window and return the kept 75.
  std::this_thread::sleep_for(CpuMonitor::kMinWindow);
  // Each core gained 100 idle ticks and no busy ones since the last accepted reading, so the
  // result is 0.
  EXPECT_FLOAT_EQ(m.value()->snapshot().cpu.total_percent, 0.0f);
}

TEST(SystemMonitorReaders, MachineWithoutCpusOrMemory) {
  ProcFixture f;
  // No cpu line and a memory total of 0 are the inputs for which a percentage has nothing to
  // divide by; the expected answer is 0, not NaN.
  f.tree.write("proc/stat", "intr 1\n");
  f.tree.write("proc/meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  FixturePlatform platform;
  auto m = SystemMonitor::create(std::shared_ptr<PlatformProvider>(&platform, [](auto*) {}), f.paths);
  ASSERT_TRUE(m.ok());
  auto info = m.value()->system_info();
  // The tree has no cpuinfo file, so the brand falls back to fixed text and the frequency stays
  // empty.
  EXPECT_EQ(info.cpu.brand, "Unknown CPU");
  EXPECT_FALSE(info.cpu.frequency_mhz.has_value());
  EXPECT_EQ(info.cpu.threads, 0u);
  auto s = m.value()->snapshot();
  EXPECT_TRUE(s.cpu.per_core_percent.empty());
  EXPECT_EQ(s.cpu.total_percent, 0.0f);
  EXPECT_EQ(s.memory.usage_percent, 0.0f);
}

TEST(SystemMonitorReaders, CpuInfoCountsCoresAndThreads) {
  ProcFixture f;
  // Each empty pair of braces is an array of eight zeros, so this gives four cpu lines; the
  // counter values do not matter here.
  f.stat({{}, {}, {}, {}});
  f.tree.write("proc/cpuinfo",
               "processor\t: 0\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 2400.512\nphysical id\t: 0\ncore id\t\t: 0\n\n"
               "processor\t: 1\nmodel name\t: Test CPU 9000\ncpu MHz\t\t: 1200.000\nphysical id\t: 0\ncore id\t\t: 0\n\n"
               "processor\t: 2\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 1\n\n"
               "processor\t: 3\nmodel name\t: Test CPU 9000\nphysical id\t: 0\ncore id\t\t: 1\n");
  auto info = get_cpu_info(f.paths);
  EXPECT_EQ(info.brand, "Test CPU 9000");
  EXPECT_EQ(info.threads, 4u);
  // The four processors share one physical id and use the core ids 0 and 1 twice each, so two
  // distinct cores remain.
  EXPECT_EQ(info.physical_cores, 2u);
  // Processor 0 gives 2400.512, and the fraction is cut off, since rounding would give 2401. The
  // lower value of processor 1 and the missing ones have no effect.
  EXPECT_EQ(info.frequency_mhz, 2400u);
}

TEST(SystemMonitorReaders, CpuTemperatureFromTheFirstKnownHwmonSensor) {
  ProcFixture f;
  EXPECT_FALSE(read_cpu_temperature(f.paths).has_value()) << "no hwmon directory";
  f.tree.write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  f.tree.write("sys/class/hwmon/hwmon0/temp1_input", "99000\n");
  f.tree.write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  f.tree.write("sys/class/hwmon/hwmon1/temp1_input", "garbage\n");
  // The acpitz sensor has a valid number but is not accepted as a CPU sensor, and the coretemp one
  // holds no number, so there is no result.
  EXPECT_FALSE(read_cpu_temperature(f.paths).has_value());
  f.tree.write("sys/class/hwmon/hwmon2/name", "k10temp\n");
  f.tree.write("sys/class/hwmon/hwmon2/temp1_input", "45500\n");
  // The search goes on past the unreadable coretemp to k10temp. The file counts in thousandths of
  // a degree: 45500 becomes 45.5. A missing value would turn into -1 and fail the comparison.
  EXPECT_FLOAT_EQ(read_cpu_temperature(f.paths).value_or(-1), 45.5f);
}

TEST(GpuInfo, VendorAndFlagsFromTheDeviceName) {
  struct Case {
    const char* name;
    GpuVendor vendor;
    bool hw_encode, videotoolbox, quicksync;
  };
  // The Intel row is the only one with Quick Sync and has VideoToolbox too; the NVIDIA and unknown
  // rows get no encode flag. Decoding is expected for each row, as the loop shows.
  const Case cases[] = {
      {"AMD Radeon Pro 5500M", GpuVendor::Amd, true, true, false},
      {"NVIDIA GeForce GT 750M", GpuVendor::Nvidia, false, false, false},
      {"Apple M2 Max", GpuVendor::Apple, true, true, false},
      {"Intel Iris Plus Graphics", GpuVendor::Intel, true, true, true},
      {"Virtual Display Adapter", GpuVendor::Unknown, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second field is the working set, here 1 GiB, which has to come back as memory_bytes.
    auto g = detect_gpu_info(GpuDevice{c.name, 1ull << 30, std::nullopt});
    EXPECT_EQ(g.vendor, c.vendor);
    EXPECT_EQ(g.hardware_encode, c.hw_encode);
    EXPECT_EQ(g.videotoolbox, c.videotoolbox);
    EXPECT_EQ(g.quicksync, c.quicksync);
    EXPECT_TRUE(g.hardware_decode);
    EXPECT_FALSE(g.nvenc);
    EXPECT_FALSE(g.amf);
    EXPECT_EQ(g.memory_bytes, 1ull << 30);
  }
  // Without VideoToolbox on the platform no vendor implies it.
  EXPECT_FALSE(detect_gpu_info(GpuDevice{"Apple M2 Max", {}, {}}, false).videotoolbox);
}

TEST(GpuUsage, MemoryFiguresFromTheProvider) {
  FixturePlatform platform;
  // Each entry is a name, the working set and the allocated bytes. They cover a normal case, an
  // allocation above the working set, and a device without figures.
  platform.devices = {{"Apple M1", 1000, 400}, {"AMD Radeon", 1000, 1500}, {"Intel UHD", std::nullopt, std::nullopt}};
  platform.thermal = 4;
  // No paths are passed, so CPU and memory figures do not come from a fixture tree; only the GPUs
  // and the thermal state are scripted.
  auto m = SystemMonitor::create(std::shared_ptr<PlatformProvider>(&platform, [](auto*) {}));
  ASSERT_TRUE(m.ok());
  auto s = m.value()->snapshot();
  ASSERT_EQ(s.gpus.size(), 3u);
  EXPECT_EQ(s.gpus[0].memory_used_bytes, 400u);
  EXPECT_EQ(s.gpus[0].memory_free_bytes, 600u);
  // 1000 - 1500 would wrap around in unsigned arithmetic, so the free figure has to stop at 0.
  EXPECT_EQ(s.gpus[1].memory_free_bytes, 0u) << "allocation beyond the working set";
  EXPECT_FALSE(s.gpus[2].memory_used_bytes.has_value());
  EXPECT_FALSE(s.gpus[0].utilization_percent.has_value());
  EXPECT_FALSE(s.cpu.thermal_state.has_value()) << "a state above 3 is unknown";
  // The platform is asked again for each reading, so a change to the fixture takes effect without
  // a new monitor.
  platform.thermal = 3;
  EXPECT_EQ(m.value()->cpu_usage().thermal_state, 3);
  EXPECT_EQ(m.value()->gpus().size(), 3u);
}

TEST(SystemMonitorWithFixturePlatform, HealthCheckGradesThermalStateAndGpuMemory) {
  FixturePlatform platform;
  platform.devices = {{"Apple M2 Max", 1000, 950}};
  platform.thermal = 2;
  auto m = SystemMonitor::create(std::shared_ptr<PlatformProvider>(&platform, [](auto*) {}));
  ASSERT_TRUE(m.ok());
  auto info = m.value()->system_info();
  ASSERT_EQ(info.gpus.size(), 1u);
  EXPECT_EQ(info.gpus[0].vendor, GpuVendor::Apple);
  // Follows from the scripted Apple device and from the fixture reporting VideoToolbox by default,
  // whatever machine runs the test.
  EXPECT_EQ(info.recommended_encoder, "vtenc_h264_hw");
  EXPECT_EQ(info.hw_decoders.size(), 2u);

  auto report = m.value()->health_check();
  std::vector<std::string> names;
  for (const auto& x : report.metrics) names.push_back(x.metric);
  EXPECT_EQ(names, (std::vector<std::string>{"cpu_utilization", "thermal_state", "ram_usage", "gpu_memory_usage"}));
  // The CPU and RAM levels are not checked because they depend on the load at that moment.
  EXPECT_EQ(report.metrics[1].level, HealthLevel::Orange);
  EXPECT_FLOAT_EQ(report.metrics[3].value, 95.0f);
  EXPECT_EQ(report.metrics[3].level, HealthLevel::Red);
  // Red is the worst level and the GPU memory reaches it at 950 of 1000, so this holds whatever
  // the CPU and RAM levels are.
  EXPECT_EQ(report.overall, HealthLevel::Red);

  platform.thermal.reset();
  platform.devices[0].allocated_bytes = 100;
  report = m.value()->health_check();
  EXPECT_EQ(report.metrics.size(), 3u) << "no thermal metric when the state is unknown";
  // Without the thermal metric the GPU memory moves from index 3 to 2, and 100 of 1000 bytes is 10
  // %. The overall level is left unchecked, since real CPU or RAM load could raise it.
  EXPECT_EQ(report.metrics[2].level, HealthLevel::Green);
}

TEST(LinuxPlatformProvider, ListsPciDrmCardsOnly) {
  TempTree t;
  // The tree is still empty, so a missing class/drm directory has to give an empty list and no
  // exception.
  EXPECT_TRUE(LinuxPlatformProvider(t.root().string()).gpu_devices().empty());
  t.write("class/drm/card0/device/vendor", "0x1002\n");
  t.write("class/drm/card0/device/device", "0x73bf\n");
  t.write("class/drm/card0/device/mem_info_vram_total", "17163091968\n");
  t.write("class/drm/card0/device/mem_info_vram_used", "1048576\n");
  // A connector entry starts with card0 as well, but its name has more than digits after the
  // prefix and must not be counted as a second card.
  t.write("class/drm/card0-DP-1/status", "connected\n");
  t.write("class/drm/card1/dev", "226:1\n");  // no PCI vendor: not listed
  LinuxPlatformProvider p(t.root().string());
  auto devices = p.gpu_devices();
  ASSERT_EQ(devices.size(), 1u);
  // The name joins the vendor word and both ids without their 0x prefix.
  EXPECT_EQ(devices[0].name, "AMD Radeon GPU 1002:73bf");
  EXPECT_EQ(devices[0].working_set_bytes, 17163091968u);
  EXPECT_EQ(devices[0].allocated_bytes, 1048576u);
  // Feeds the generated name into the detection, which has to recognise the vendor from the words
  // "AMD Radeon". This ties the wording in the provider to the rules of the detection.
  auto g = detect_gpu_info(devices[0], p.has_videotoolbox());
  EXPECT_EQ(g.vendor, GpuVendor::Amd);
  EXPECT_FALSE(g.videotoolbox);
  EXPECT_FALSE(p.thermal_state().has_value());
}

}  // namespace
}  // namespace kelvo::inspector
