/*
 * Converts test results and hardware profiles to JSON, and writes finished text to a file by way
 * of a temporary one. The shared templates build both JSON types, so the direct and tree forms
 * have the same keys and differ in how single-precision numbers are widened. A measurement that
 * could not be taken is written as null with its key kept, while parts that do not apply to a run,
 * such as the ladder flag or the warnings, leave their key out.
 */
#include "kelvo_verdask/json_forms.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <type_traits>

#include <fmt/format.h>
#include <unistd.h>

namespace kelvo_verdask::config {
namespace {

template <typename J>
constexpr bool kDirect = std::is_same_v<J, DirectJson>;

// A single-precision value as a JSON number. The direct form goes through
// the float's own shortest text, so 45.5f and 12.3f read back as 45.5 and
// 12.3; the tree form widens the bits (12.300000190734863).
template <typename J>
J f32(float v) {
  // JSON has no NaN or infinity, so both become null. Testing here, before the two forms part,
  // keeps them alike.
  if (!std::isfinite(v)) return nullptr;
  if constexpr (kDirect<J>) {
    const std::string text = fmt::format("{}", v);
    return std::strtod(text.c_str(), nullptr);
  } else {
    return static_cast<double>(v);
  }
}

template <typename J>
J f64(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

template <typename J>
J opt_f32(const std::optional<float>& v) {
  // An absent value and a non-finite one both end as null, so a reader of the JSON can't tell them
  // apart.
  return v ? f32<J>(*v) : J(nullptr);
}

template <typename J>
J opt_f64(const std::optional<double>& v) {
  return v ? f64<J>(*v) : J(nullptr);
}

template <typename J>
J gpu_stats(const GpuStats& g) {
  J o = J::object();
  o["vendor"] = g.vendor;
  o["gpu_util"] = opt_f32<J>(g.gpu_util);
  o["encoder_util"] = opt_f32<J>(g.encoder_util);
  o["decoder_util"] = opt_f32<J>(g.decoder_util);
  o["memory_used_mb"] = opt_f64<J>(g.memory_used_mb);
  o["memory_total_mb"] = opt_f64<J>(g.memory_total_mb);
  o["temperature_c"] = opt_f32<J>(g.temperature_c);
  o["power_w"] = opt_f32<J>(g.power_w);
  return o;
}

template <typename J>
J snapshot(const Snapshot& s) {
  J o = J::object();
  o["cpu_percent"] = f32<J>(s.cpu_percent);
  o["cpu_temp_c"] = opt_f32<J>(s.cpu_temp_c);
  J cores = J::array();
  for (float c : s.per_core_cpu) cores.push_back(f32<J>(c));
  o["per_core_cpu"] = std::move(cores);
  o["ram_used_mb"] = f64<J>(s.ram_used_mb);
  o["ram_percent"] = f32<J>(s.ram_percent);
  // Without a GPU the whole object is null. With one, each reading it lacks is a null of its own
  // inside the object.
  o["gpu"] = s.gpu ? gpu_stats<J>(*s.gpu) : J(nullptr);
  return o;
}

template <typename J>
J step(const StepResult& s) {
  J o = J::object();
  o["session_count"] = s.session_count;
  o["avg_fps"] = f64<J>(s.avg_fps);
  o["min_fps"] = f64<J>(s.min_fps);
  o["system"] = snapshot<J>(s.system);
  o["status"] = s.status;
  // Both arms are spelled as J, because the conditional operator needs one common type for the
  // string and the null.
  o["error_detail"] = s.error_detail ? J(*s.error_detail) : J(nullptr);
  o["health_level"] = s.health_level;
  // Left out when empty, so readers have to take a missing key as no warnings.
  if (!s.health_warnings.empty()) o["health_warnings"] = s.health_warnings;
  return o;
}

template <typename J>
J profile_entry(const ProfileEntry& p) {
  J o = J::object();
  o["test_type"] = p.test_type;
  o["max_sessions"] = p.max_sessions;
  // summarize fills the publisher fields for ladder runs. Three stable publishers give
  // max_sessions 12, max_publishers 3 and total_sessions 12; a single-session run has max_sessions
  // alone.
  if (p.max_publishers) o["max_publishers"] = *p.max_publishers;
  if (p.total_sessions) o["total_sessions"] = *p.total_sessions;
  o["resolution"] = p.resolution;
  o["fps"] = p.fps;
  o["quality"] = p.quality;
  o["chroma"] = p.chroma;
  o["bit_depth"] = p.bit_depth;
  o["peak_encoder_util"] = opt_f32<J>(p.peak_encoder_util);
  o["peak_gpu_mem_mb"] = opt_f64<J>(p.peak_gpu_mem_mb);
  o["peak_cpu_percent"] = f32<J>(p.peak_cpu_percent);
  if (p.rungs) o["rungs"] = *p.rungs;
  return o;
}

template <typename J>
J report(const StressTestReport& r) {
  J o = J::object();
  o["encoder_id"] = r.encoder_id;
  o["encoder_element"] = r.encoder_element;
  o["vendor"] = r.vendor;
  o["codec"] = r.codec;
  o["accel"] = r.accel;
  o["mode"] = to_string(r.mode);
  // Width comes first, as numbers: [1920, 1080]. The profile entry holds the same size as the text
  // "1920x1080".
  o["resolution"] = J::array({r.resolution.first, r.resolution.second});
  o["fps"] = r.fps;
  o["bitrate"] = r.bitrate;
  o["quality"] = r.quality;
  o["chroma"] = r.chroma;
  o["bit_depth"] = r.bit_depth;
  o["max_stable_sessions"] = r.max_stable_sessions;
  J steps = J::array();
  for (const auto& s : r.steps) steps.push_back(step<J>(s));
  o["steps"] = std::move(steps);
  o["baseline"] = r.baseline ? snapshot<J>(*r.baseline) : J(nullptr);
  if (r.frame_path) o["frame_path"] = *r.frame_path;
  // Written just when true, so a missing key means a run with single sessions.
  if (r.ladder) o["ladder"] = true;
  if (r.summary) o["summary"] = profile_entry<J>(*r.summary);
  return o;
}

}  // namespace

DirectJson to_direct(const GpuStats& v) { return gpu_stats<DirectJson>(v); }
DirectJson to_direct(const Snapshot& v) { return snapshot<DirectJson>(v); }
DirectJson to_direct(const StepResult& v) { return step<DirectJson>(v); }
DirectJson to_direct(const ProfileEntry& v) { return profile_entry<DirectJson>(v); }
DirectJson to_direct(const StressTestReport& v) { return report<DirectJson>(v); }

DirectJson to_direct(const MachineGpuInfo& v) {
  DirectJson o = DirectJson::object();
  o["name"] = v.name;
  o["vendor"] = v.vendor;
  // An unknown memory size is null and not 0, which would read as a measured value.
  o["vram_mb"] = v.vram_mb ? DirectJson(*v.vram_mb) : DirectJson(nullptr);
  return o;
}

DirectJson to_direct(const MachineInfo& v) {
  DirectJson o = DirectJson::object();
  o["hostname"] = v.hostname;
  o["cpu"] = v.cpu;
  o["cores"] = v.cores;
  o["threads"] = v.threads;
  o["ram_gb"] = v.ram_gb;
  DirectJson gpus = DirectJson::array();
  for (const auto& g : v.gpus) gpus.push_back(to_direct(g));
  o["gpus"] = std::move(gpus);
  return o;
}

DirectJson to_direct(const EncoderProfile& v) {
  DirectJson o = DirectJson::object();
  o["codec"] = v.codec;
  o["element"] = v.element;
  o["vendor"] = v.vendor;
  DirectJson caps = DirectJson::object();
  // The test type, such as hd_single, is the key, so an encoder has one entry per type and readers
  // can look it up directly.
  for (const auto& [type, entry] : v.capabilities) caps[type] = to_direct(entry);
  o["capabilities"] = std::move(caps);
  return o;
}

DirectJson to_direct(const HardwareProfile& v) {
  DirectJson o = DirectJson::object();
  o["version"] = v.version;
  o["generated_at"] = v.generated_at;
  o["runtime_secs"] = v.runtime_secs;
  o["machine"] = to_direct(v.machine);
  DirectJson encoders = DirectJson::object();
  for (const auto& [id, profile] : v.encoders) encoders[id] = to_direct(profile);
  o["encoders"] = std::move(encoders);
  return o;
}

TreeJson to_tree(const Snapshot& v) { return snapshot<TreeJson>(v); }
TreeJson to_tree(const StepResult& v) { return step<TreeJson>(v); }
TreeJson to_tree(const ProfileEntry& v) { return profile_entry<TreeJson>(v); }
TreeJson to_tree(const StressTestReport& v) { return report<TreeJson>(v); }

// Replaces a file so that readers find either the old content or the new, never a part: the text
// goes to a temporary file that is then renamed over the target. The temporary name extends the
// target path, which keeps both in one directory, since rename can't cross file systems. The
// process id in it keeps two running processes from writing to the same temporary file.
Result<void> write_file_whole(const std::string& path, const std::string& text) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  {
    // The stream lives in its own block, so the file is closed before it is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return VerdaskError::io(fmt::format("{}: {}", tmp, std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Forces buffered text out now, while a full disk can still be reported; an error during the
    // destructor's close would go unnoticed.
    out.flush();
    if (!out) {
      // Kept before the remove call, which may change errno.
      const int err = errno;
      std::remove(tmp.c_str());
      return VerdaskError::io(fmt::format("{}: {}", tmp, std::strerror(err)));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // After a failed rename the target still has its earlier content; the temporary file is
    // removed and the reason returned.
    const int err = errno;
    std::remove(tmp.c_str());
    return VerdaskError::io(fmt::format("{}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace kelvo_verdask::config
