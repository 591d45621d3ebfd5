/*
 * Gives the inspector's enums their fixed texts, builds error messages, and converts a snapshot
 * into its transfer form. The switches have no default label, so a compiler can warn about an
 * enumerator that is not handled, and the return after each switch covers values outside the enum.
 */
#include <fmt/format.h>

#include "kelvo/inspector/types.h"

namespace kelvo::inspector {

// The kind selects the prefix and cause_ fills the placeholder: Io with "gone" reads "I/O error:
// gone". A kind without a case yields the bare cause.
std::string InspectorError::message() const {
  switch (kind_) {
    case Kind::SystemMonitorInit: return fmt::format("Failed to initialize system monitor: {}", cause_);
    case Kind::CpuQuery: return fmt::format("Failed to query CPU info: {}", cause_);
    case Kind::MemoryQuery: return fmt::format("Failed to query memory info: {}", cause_);
    case Kind::GpuQuery: return fmt::format("Failed to query GPU info: {}", cause_);
    case Kind::GpuMonitoring: return fmt::format("GPU monitoring not available: {}", cause_);
    case Kind::HardwareAccel: return fmt::format("Hardware acceleration detection failed: {}", cause_);
    case Kind::GStreamer: return fmt::format("GStreamer error: {}", cause_);
    case Kind::Platform: return fmt::format("Platform not supported: {}", cause_);
    case Kind::Permission: return fmt::format("Permission denied: {}", cause_);
    case Kind::Io: return fmt::format("I/O error: {}", cause_);
    case Kind::Serialization: return fmt::format("Serialization error: {}", cause_);
  }
  return cause_;
}

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view architecture_name(Architecture a) {
  switch (a) {
    case Architecture::X86_64: return "X86_64";
    case Architecture::Arm64: return "Arm64";
    case Architecture::Unknown: break;
  }
  return "Unknown";
}

std::string_view gpu_vendor_name(GpuVendor v) {
  switch (v) {
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Nvidia: return "Nvidia";
    case GpuVendor::Amd: return "Amd";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Unknown: break;
  }
  return "Unknown";
}

// Red shares the last return with unlisted values, so an unrecognised level reads as the worst one
// and not as a good one.
std::string_view health_level_display(HealthLevel l) {
  switch (l) {
    case HealthLevel::Green: return "GREEN";
    case HealthLevel::Yellow: return "YELLOW";
    case HealthLevel::Orange: return "ORANGE";
    case HealthLevel::Red: break;
  }
  return "RED";
}

// The lower-case form is what report.cpp writes into JSON. A new level needs a case both here and
// in health_level_display, or it would read as red.
std::string_view health_level_json(HealthLevel l) {
  switch (l) {
    case HealthLevel::Green: return "green";
    case HealthLevel::Yellow: return "yellow";
    case HealthLevel::Orange: return "orange";
    case HealthLevel::Red: break;
  }
  return "red";
}

// Software is the fallback, so an unlisted backend does not claim hardware support.
std::string_view hw_accel_backend_name(HwAccelBackend b) {
  switch (b) {
    case HwAccelBackend::VideoToolbox: return "VideoToolbox";
    case HwAccelBackend::Nvenc: return "Nvenc";
    case HwAccelBackend::QuickSync: return "QuickSync";
    case HwAccelBackend::Amf: return "Amf";
    case HwAccelBackend::Software: break;
  }
  return "Software";
}

// Short code for the same three values that accel_kind_label spells out for display; a new kind
// needs a case in both.
std::string_view accel_kind_json(AccelKind k) {
  switch (k) {
    case AccelKind::GpuHardware: return "gpu_hw";
    case AccelKind::CpuHardware: return "cpu_hw";
    case AccelKind::CpuSoftware: break;
  }
  return "cpu_sw";
}

std::string_view accel_kind_label(AccelKind k) {
  switch (k) {
    case AccelKind::GpuHardware: return "GPU Hardware";
    case AccelKind::CpuHardware: return "CPU Hardware";
    case AccelKind::CpuSoftware: break;
  }
  return "CPU Software";
}

// A steady_clock point has no meaning outside this machine's current run, so the copy carries the
// age at the time of this call instead. Converting the same snapshot again later can therefore
// give a larger number.
SystemSnapshotDto to_dto(const SystemSnapshot& s) {
  SystemSnapshotDto d;
  d.cpu = s.cpu;
  d.memory = s.memory;
  d.gpus = s.gpus;
  d.disk_io = s.disk_io;
  auto age = std::chrono::steady_clock::now() - s.taken_at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  // If taken_at lies ahead of now the age is negative, and the cast would turn -1 into a huge
  // unsigned number, so it is held at 0.
  d.timestamp_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return d;
}

}  // namespace kelvo::inspector
