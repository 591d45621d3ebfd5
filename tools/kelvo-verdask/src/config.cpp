/*
 * Turns errors, modes, machine facts and finished test reports into the text and compact records
 * that other parts print or store. The summary takes its peaks from the recorded steps and the
 * remaining values from the report's own fields, so it has to be computed after the steps and
 * max_stable_sessions are in place.
 */
#include "kelvo_verdask/config.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <unistd.h>

#include "kelvo_verdask/error.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask {

std::string VerdaskError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Inspector: prefix = "Inspector error: "; break;
    case Kind::GStreamer: prefix = "GStreamer error: "; break;
    case Kind::Pipeline: prefix = "Pipeline failed: "; break;
    case Kind::NoEncoder: prefix = "No encoder found: "; break;
    case Kind::NoDecoder: prefix = "No decoder found for codec: "; break;
    case Kind::TestFile: prefix = "Test file generation failed: "; break;
    case Kind::Io: prefix = "I/O error: "; break;
    case Kind::Csv: prefix = "CSV error: "; break;
    case Kind::Json: prefix = "JSON error: "; break;
  }
  return prefix + detail_;
}

namespace config {

const char* to_string(TestMode mode) {
  switch (mode) {
    case TestMode::Encode: return "encode";
    case TestMode::Decode: return "decode";
    case TestMode::Mixed: return "mixed";
  }
  return "encode";
}

namespace {

// Maximum that ignores NaN values.
template <typename T>
void keep_max(std::optional<T>& best, T v) {
  // A NaN stored first would stay for good, because no later value compares greater than it.
  if (std::isnan(v)) return;
  if (!best || v > *best) best = v;
}

}  // namespace

ProfileEntry StressTestReport::summarize() const {
  ProfileEntry e;
  std::optional<float> peak_cpu;
  for (const auto& s : steps) {
    // Failed and degraded steps are left out, so the peaks describe load under which the sessions
    // still ran well. If the first step already fails, the GPU peaks stay empty.
    if (s.status != "ok") continue;
    if (s.system.gpu) {
      if (s.system.gpu->encoder_util) keep_max(e.peak_encoder_util, *s.system.gpu->encoder_util);
      if (s.system.gpu->memory_used_mb) keep_max(e.peak_gpu_mem_mb, *s.system.gpu->memory_used_mb);
    }
    keep_max(peak_cpu, s.system.cpu_percent);
  }
  e.peak_cpu_percent = std::max(0.0f, peak_cpu.value_or(0.0f));

  // A height of exactly 1080 counts as hd; 2160 gives uhd.
  const std::string cls = resolution.second > 1080 ? "uhd" : "hd";
  if (ladder) {
    e.test_type = cls + "_ladder";
    e.max_publishers = max_stable_sessions;
    // Three stable publishers are recorded as 12 sessions. The factor 4 is separate from the rung
    // list below, so the two have to change together.
    e.total_sessions = max_stable_sessions * 4;
    e.max_sessions = max_stable_sessions * 4;
    std::vector<std::string> names;
    for (const auto& rung : ladder_for_height(resolution.second)) names.push_back(rung.name);
    e.rungs = std::move(names);
  } else {
    e.test_type = cls + "_single";
    // The suffixes add up: a 2160-line, 10-bit, 444 run becomes uhd_single_10bit_444.
    if (bit_depth == 10) e.test_type += "_10bit";
    if (chroma != "420") e.test_type += "_" + chroma;
    e.max_sessions = max_stable_sessions;
  }
  e.resolution = fmt::format("{}x{}", resolution.first, resolution.second);
  e.fps = fps;
  e.quality = quality;
  e.chroma = chroma;
  e.bit_depth = bit_depth;
  return e;
}

MachineInfo MachineInfo::from_system_info(const kelvo::inspector::SystemInfo& info) {
  MachineInfo m;
  m.hostname = host_name();
  m.cpu = info.cpu.brand;
  m.cores = info.cpu.physical_cores;
  m.threads = info.cpu.threads;
  // The shift rounds down to whole GiB, so 31.9 GiB is stored as 31.
  m.ram_gb = info.total_memory_bytes >> 30;
  for (const auto& g : info.gpus) {
    MachineGpuInfo gpu{g.name, std::string(kelvo::inspector::gpu_vendor_name(g.vendor)), std::nullopt};
    if (g.memory_bytes) gpu.vram_mb = *g.memory_bytes >> 20;
    m.gpus.push_back(std::move(gpu));
  }
  return m;
}

std::string host_name() {
  char buf[256] = {};
  // The last byte is withheld from the call and stays zero, so a truncated name is still
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

}  // namespace config
}  // namespace kelvo_verdask
