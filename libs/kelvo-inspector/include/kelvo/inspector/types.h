// Records of the system inspector: what the machine is (CPU, GPUs, the
// codecs they imply) and what it is doing right now (CPU, memory and GPU
// readings), graded health, and the encoders and decoders that were found
// to work. Shared by the media worker and the benchmark tool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zentor/expected.h"

namespace kelvo::inspector {

using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- errors

class InspectorError {
 public:
  enum class Kind {
    SystemMonitorInit,  // "Failed to initialize system monitor: {}"
    CpuQuery,           // "Failed to query CPU info: {}"
    MemoryQuery,        // "Failed to query memory info: {}"
    GpuQuery,           // "Failed to query GPU info: {}"
    GpuMonitoring,      // "GPU monitoring not available: {}"
    HardwareAccel,      // "Hardware acceleration detection failed: {}"
    GStreamer,          // "GStreamer error: {}"
    Platform,           // "Platform not supported: {}"
    Permission,         // "Permission denied: {}"
    Io,                 // "I/O error: {}"
    Serialization,      // "Serialization error: {}"
  };

  InspectorError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // The display text: the kind's message with the cause filled in.
  std::string message() const;

 private:
  Kind kind_;
  std::string cause_;
};

// A value or an InspectorError.
template <typename T>
using Outcome = zentor::Expected<T, InspectorError>;

// ---------------------------------------------------------------- machine

enum class Architecture { X86_64, Arm64, Unknown };
std::string_view architecture_name(Architecture a);  // "X86_64", "Arm64", "Unknown"

struct CpuInfo {
  std::string brand = "Unknown CPU";
  std::uint32_t physical_cores = 0;  // 0 when the platform does not tell
  std::uint32_t threads = 0;         // logical CPUs
  std::optional<std::uint64_t> frequency_mhz;
  Architecture architecture = Architecture::Unknown;
};

enum class GpuVendor { Apple, Nvidia, Amd, Intel, Unknown };
std::string_view gpu_vendor_name(GpuVendor v);  // "Apple", "Nvidia", "Amd", "Intel", "Unknown"

struct GpuInfo {
  std::optional<std::uint64_t> memory_bytes;  // working-set size
  std::string name;
  GpuVendor vendor = GpuVendor::Unknown;
  bool hardware_encode = false;
  bool hardware_decode = true;
  bool videotoolbox = false;
  bool nvenc = false;
  bool quicksync = false;
  bool amf = false;
};

// ---------------------------------------------------------------- readings

struct CpuUsage {
  float total_percent = 0.0f;
  std::vector<float> per_core_percent;
  std::array<double, 3> load_average{0.0, 0.0, 0.0};
  std::optional<float> temperature_celsius;
  std::optional<std::uint8_t> thermal_state;  // 0 nominal .. 3 critical
};

struct MemoryUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  float usage_percent = 0.0f;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
};

struct GpuUsage {
  std::optional<float> utilization_percent;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<std::uint64_t> memory_free_bytes;
  std::optional<float> temperature_celsius;
  std::optional<float> power_draw_watts;
  std::optional<float> encoder_utilization_percent;
  std::optional<float> decoder_utilization_percent;
};

struct DiskIo {
  float utilization_percent_max = 0.0f;
  std::uint64_t read_bytes_per_sec = 0;
  std::uint64_t write_bytes_per_sec = 0;
};

struct SystemSnapshot {
  CpuUsage cpu;
  MemoryUsage memory;
  std::vector<GpuUsage> gpus;
  std::optional<DiskIo> disk_io;  // never read by this implementation
  Instant taken_at{};
};

// The snapshot as it is serialised: its instant replaced by its age.
struct SystemSnapshotDto {
  CpuUsage cpu;
  MemoryUsage memory;
  std::vector<GpuUsage> gpus;
  std::optional<DiskIo> disk_io;
  std::uint64_t timestamp_ms = 0;
};
// Converts right after the reading: timestamp_ms is the snapshot's age.
SystemSnapshotDto to_dto(const SystemSnapshot& s);

// ---------------------------------------------------------------- health

enum class HealthLevel : std::uint8_t { Green = 0, Yellow = 1, Orange = 2, Red = 3 };
std::string_view health_level_display(HealthLevel l);  // "GREEN", "YELLOW", "ORANGE", "RED"
std::string_view health_level_json(HealthLevel l);     // "green", "yellow", "orange", "red"

struct MetricHealth {
  std::string metric;
  HealthLevel level = HealthLevel::Green;
  float value = 0.0f;
  float threshold_warn = 0.0f;
  float threshold_critical = 0.0f;
  float threshold_emergency = 0.0f;
  std::string message;
};

struct HealthReport {
  HealthLevel overall = HealthLevel::Green;
  std::vector<MetricHealth> metrics;
  Instant graded_at{};
};

// ---------------------------------------------------------------- codecs

enum class HwAccelBackend { VideoToolbox, Nvenc, QuickSync, Amf, Software };
std::string_view hw_accel_backend_name(HwAccelBackend b);

struct HwAccelCodec {
  std::string codec;  // "h264" or "h265"
  std::string element;
  std::string description;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_width;
  std::uint32_t max_height = 0;
  HwAccelBackend backend = HwAccelBackend::Software;
};

struct HwAccelCapabilities {
  std::vector<HwAccelCodec> encoders;
  std::vector<HwAccelCodec> decoders;
  std::optional<std::string> recommended_encoder;
};

// Acceleration class of a probed codec, in this order.
enum class AccelKind { GpuHardware, CpuHardware, CpuSoftware };
std::string_view accel_kind_json(AccelKind k);   // "gpu_hw", "cpu_hw", "cpu_sw"
std::string_view accel_kind_label(AccelKind k);  // "GPU Hardware", "CPU Hardware", "CPU Software"

// One usable candidate of the encoder or decoder table.
struct CodecCapability {
  std::string id;
  std::string element;
  std::string codec;
  std::string vendor;
  bool verified = true;
  AccelKind accel = AccelKind::CpuSoftware;
};
using EncoderCapability = CodecCapability;
using DecoderCapability = CodecCapability;

struct SystemInfo {
  CpuInfo cpu;
  std::vector<GpuInfo> gpus;
  std::vector<HwAccelCodec> hw_encoders;
  std::vector<HwAccelCodec> hw_decoders;
  std::optional<std::string> recommended_encoder;
  std::uint64_t total_memory_bytes = 0;
};

}  // namespace kelvo::inspector
