// The command line of kelvo-verdask: the command tree (detect, bench,
// profile, generate), every option with its default, and the tool's own
// value parsers. Parsing returns what to print and the exit status instead
// of printing, so the program and the tests see the same outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_verdask::cli {

using Resolution = std::pair<std::uint32_t, std::uint32_t>;

enum class BenchMode { Encode, Decode, Mixed };

struct DetectArgs {
  std::optional<std::string> filter;
  bool verbose = false;
};

struct BenchArgs {
  BenchMode mode = BenchMode::Encode;
  std::string encoder;
  Resolution resolution{1920, 1080};
  std::uint32_t fps = 25;
  std::uint32_t bitrate = 5000;
  std::string quality = "medium";
  std::uint32_t max_sessions = 64;
  double stabilize = 10.0;
  double threshold = 0.9;
  std::optional<std::string> output;
  bool verbose = false;
  std::uint32_t pattern = 0;
  std::optional<std::string> input_file;
  bool capture_frame = false;
  std::optional<std::string> rate_control;
  std::optional<std::uint32_t> qp;
  std::string chroma = "420";
  std::uint32_t bit_depth = 8;
  bool cooldown = false;
  float cooldown_cpu_temp = 55.0f;
  float cooldown_gpu_temp = 55.0f;
  float cooldown_cpu_load = 15.0f;
  std::uint64_t cooldown_timeout = 120;
  bool no_drop_caches = false;
  bool cooldown_fans = false;
  bool ladder = false;
};

struct ProfileArgs {
  bool dry_run = false;
  bool yes = false;
  std::optional<std::vector<std::string>> codec;
  bool skip_uhd = false;
  bool skip_ladder = false;
  bool skip_decode = false;
  bool include_sw = false;
  std::optional<std::vector<std::string>> include_chroma;
  bool include_all = false;
  std::string quality = "realtime";
  std::uint32_t fps = 25;
  std::uint32_t bitrate = 5000;
  std::string output_dir = "./profile";
  bool cooldown_fans = false;
  float cooldown_cpu_temp = 55.0f;
  float cooldown_gpu_temp = 55.0f;
  float cooldown_cpu_load = 15.0f;
  std::uint64_t cooldown_timeout = 120;
  bool no_drop_caches = false;
};

struct GenerateArgs {
  std::string codec;
  Resolution resolution{1920, 1080};
  std::uint32_t fps = 25;
  std::uint32_t bitrate = 5000;
  std::string output_dir = ".";
  std::uint32_t pattern = 0;
  bool audio = false;
};

using Commands = std::variant<DetectArgs, BenchArgs, ProfileArgs, GenerateArgs>;

struct Cli {
  Commands command;
};

// What parsing decided: a command to run, or text to print and a status to
// exit with (0 for help, 2 for a bad command line, 1 for a report path the
// tool cannot write).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` are the process arguments after the program name.
ParseOutcome parse(const std::vector<std::string>& args);

// "1920x1080" (the "x" in any case) to width and height; the error text is
// the message for the command line.
std::optional<Resolution> parse_resolution(std::string_view text, std::string* error = nullptr);

const char* to_string(BenchMode mode);

}  // namespace kelvo_verdask::cli
