// Test fixtures: a scripted platform and a throw-away /proc and /sys tree.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo/inspector/platform.h"

namespace kelvo::inspector::testing {

class FixturePlatform final : public PlatformProvider {
 public:
  std::vector<GpuDevice> devices;
  std::optional<std::uint32_t> thermal;
  bool videotoolbox = true;

  std::vector<GpuDevice> gpu_devices() override { return devices; }
  std::optional<std::uint32_t> thermal_state() override { return thermal; }
  bool has_videotoolbox() const override { return videotoolbox; }
};

// A directory removed with everything in it when the test ends.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-inspector-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo::inspector::testing
