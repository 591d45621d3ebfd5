// Records every part of the benchmark tool passes around: what a test is
// (TestConfig), what a running session publishes (SessionMetrics), what a
// ramp step and a finished stress test produce, and the profiler's records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/inspector/types.h"

namespace kelvo_verdask::config {

// Plain records with defaults that carry a test from plan to saved profile. A TestConfig describes
// the run, sessions report SessionMetrics, and judged steps gather as StepResults in a
// StressTestReport. summarize() condenses that report into a ProfileEntry, which an EncoderProfile
// files by test type inside the HardwareProfile. Optional members keep "no reading" or "not set"
// apart from a real zero, so readers must test them before use.
enum class TestMode : std::uint8_t { Encode = 0, Decode = 1, Mixed = 2 };

// "encode", "decode" or "mixed".
const char* to_string(TestMode mode);

// Cool-down after a stress test and between profile tests.
struct CooldownConfig {
  std::uint64_t timeout_secs = 120;
  std::uint64_t settle_secs = 3;
  float cpu_temp_target = 55.0f;
  float gpu_temp_target = 55.0f;
  float cpu_load_target = 15.0f;
  bool enabled = false;
  // Positive form of the command line's no_drop_caches: that switch's default false corresponds to
  // true here.
  bool drop_caches = true;
  bool fan_boost = false;
};

// The defaults repeat those of cli::BenchArgs. Change both together, or a config built in code
// will describe another test than an option-free command line.
struct TestConfig {
  std::string encoder_id;
  std::string quality = "medium";
  std::string chroma = "420";
  std::optional<std::string> output;
  std::optional<std::string> input_file;
  std::optional<std::string> rate_control;
  // Unset differs from 0, which is itself a value a caller can ask for.
  std::optional<std::uint32_t> qp;
  CooldownConfig cooldown;
  std::pair<std::uint32_t, std::uint32_t> resolution{1920, 1080};
  double stabilize = 10.0;
  double threshold = 0.9;
  std::uint32_t fps = 25;
  std::uint32_t bitrate = 5000;  // kbit/s
  std::uint32_t max_sessions = 64;
  std::uint32_t pattern = 0;
  std::uint32_t bit_depth = 8;
  bool verbose = false;
  bool capture_frame = false;
  bool ladder = false;
  TestMode mode = TestMode::Encode;
};

enum class SessionState : std::uint8_t { Starting = 0, Running = 1, Failed = 2, Stopped = 3 };

// A fresh record reads as Starting with zero frames and rates, so zeros alone do not show a
// failure; check state as well.
struct SessionMetrics {
  std::vector<std::string> errors;
  std::uint64_t frames = 0;
  double fps = 0.0;
  double avg_fps = 0.0;
  std::uint32_t session_id = 0;
  SessionState state = SessionState::Starting;
};

// One sample of the first GPU.
struct GpuStats {
  std::string vendor;
  std::optional<float> gpu_util;
  std::optional<float> encoder_util;
  std::optional<float> decoder_util;
  std::optional<double> memory_used_mb;
  std::optional<double> memory_total_mb;
  std::optional<float> temperature_c;
  std::optional<float> power_w;
};

// One sample of the machine.
struct Snapshot {
  float cpu_percent = 0.0f;
  std::optional<float> cpu_temp_c;
  std::vector<float> per_core_cpu;
  double ram_used_mb = 0.0;
  float ram_percent = 0.0f;
  std::optional<GpuStats> gpu;
};

// A default-constructed step already reads as "ok" and "GREEN", so a failing step must have its
// status set explicitly.
struct StepResult {
  std::uint32_t session_count = 0;
  double avg_fps = 0.0;
  double min_fps = 0.0;
  Snapshot system;
  std::string status = "ok";  // "ok", "degraded" or "error"
  // Holds the reason when status is not "ok".
  std::optional<std::string> error_detail;
  std::string health_level = "GREEN";
  std::vector<std::string> health_warnings;
};

struct LadderRung {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_pct = 0;
};

// GPU peaks are optional because a machine may give no GPU reading, while the CPU peak is plain,
// as cpu_percent is in Snapshot.
struct ProfileEntry {
  std::string test_type;
  std::uint32_t max_sessions = 0;
  std::optional<std::uint32_t> max_publishers;
  std::optional<std::uint32_t> total_sessions;
  std::string resolution;
  std::uint32_t fps = 0;
  std::string quality;
  std::string chroma;
  std::uint32_t bit_depth = 8;
  std::optional<float> peak_encoder_util;
  std::optional<double> peak_gpu_mem_mb;
  float peak_cpu_percent = 0.0f;
  std::optional<std::vector<std::string>> rungs;
};

// Repeats the test's settings beside its results, so the report can be read without the
// TestConfig. Resolution and fps start at zero here, not at the test defaults.
struct StressTestReport {
  std::string encoder_id;
  std::string encoder_element;
  std::string vendor;
  std::string codec;
  std::string accel;  // "GPU Hardware", "CPU Hardware" or "CPU Software"
  TestMode mode = TestMode::Encode;
  std::pair<std::uint32_t, std::uint32_t> resolution{0, 0};
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  std::string quality;
  std::string chroma;
  std::uint32_t bit_depth = 8;
  // Session count of the last healthy step: if 1 and 2 sessions hold and 3 degrade, this is 2. It
  // stays 0 when no step was healthy.
  std::uint32_t max_stable_sessions = 0;
  std::vector<StepResult> steps;
  std::optional<Snapshot> baseline;
  std::optional<std::string> frame_path;
  bool ladder = false;
  // summarize() is const and only returns its entry, so a caller that wants it kept here must
  // assign it.
  std::optional<ProfileEntry> summary;

  // Condenses the report into one profile capability.
  ProfileEntry summarize() const;
};

struct MachineGpuInfo {
  std::string name;
  std::string vendor;
  std::optional<std::uint64_t> vram_mb;
};

struct MachineInfo {
  std::string hostname;
  std::string cpu;
  std::uint32_t cores = 0;
  std::uint32_t threads = 0;
  std::uint64_t ram_gb = 0;
  std::vector<MachineGpuInfo> gpus;

  static MachineInfo from_system_info(const kelvo::inspector::SystemInfo& info);
};

struct EncoderProfile {
  std::string codec;
  std::string element;
  std::string vendor;
  // Keys are unique, so one encoder keeps at most one result per test type, and iteration follows
  // text order, not the order in which tests ran.
  std::map<std::string, ProfileEntry> capabilities;  // by test type
};

struct HardwareProfile {
  std::string version;
  std::string generated_at;
  std::uint64_t runtime_secs = 0;
  MachineInfo machine;
  std::map<std::string, EncoderProfile> encoders;  // by encoder id
};

// One planned test. It carries the encoder's codec and element along with the id, so a plan can be
// listed without looking the encoder up again.
struct MatrixEntry {
  std::string encoder_id;
  std::string codec;
  std::string element;
  std::string test_type;
  std::string chroma;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bit_depth = 8;
  bool ladder = false;
  TestMode mode = TestMode::Encode;
};

struct ProfileConfig {
  // A plain list, unlike the optional one in cli::ProfileArgs, so an option not given and an empty
  // list look the same here; codec below keeps that difference.
  std::vector<std::string> include_chroma;
  std::string quality = "realtime";
  std::string output_dir = "./profile";
  std::optional<std::vector<std::string>> codec;
  CooldownConfig cooldown;
  std::uint32_t fps = 25;
  std::uint32_t bitrate = 5000;
  bool skip_uhd = false;
  bool skip_ladder = false;
  bool skip_decode = false;
  bool include_sw = false;
  bool include_all = false;
  bool dry_run = false;
  bool yes = false;
};

// The operating system's host name; "unknown" when it cannot be read.
std::string host_name();

}  // namespace kelvo_verdask::config
