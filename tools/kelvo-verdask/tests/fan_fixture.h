// A hardware-monitor tree and an NVIDIA settings program written by the
// test: fan files with known contents and a small script that logs its
// arguments and exits with the status the test chose.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvo_verdask::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// <root>/<device>/pwm<n> holding `duty` and pwm<n>_enable holding `mode`.
inline void add_fan(const std::filesystem::path& root, const std::string& device, int n, const std::string& mode,
                    const std::string& duty) {
  write_file(root / device / ("pwm" + std::to_string(n)), duty);
  write_file(root / device / ("pwm" + std::to_string(n) + "_enable"), mode);
}

// A stand-in for nvidia-settings: appends "$*" to `log` and exits with
// `on_status` for assignments ending in "=1" or "=100", else `off_status`.
inline std::string fake_nvidia_settings(const std::filesystem::path& dir, int on_status, int off_status) {
  const auto script = dir / "nvidia-settings";
  const auto log = dir / "nvidia.log";
  write_file(script, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                         "'\ncase \"$2\" in\n  *=1|*=100) exit " + std::to_string(on_status) + " ;;\n  *) exit " +
                         std::to_string(off_status) + " ;;\nesac\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

}  // namespace kelvo_verdask::testing
