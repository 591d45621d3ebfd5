// What the inspector asks of the platform beyond /proc and sysfs: the GPU
// devices with their memory figures and the operating system's thermal
// state. One interface, so that a platform with a GPU framework can plug in
// a real backend; tests plug in a fixture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::inspector {

// One GPU device as the platform lists it.
struct GpuDevice {
  std::string name;
  // The memory the device is meant to work within (the working-set size).
  std::optional<std::uint64_t> working_set_bytes;
  // Memory currently allocated on the device; absent when unknown.
  std::optional<std::uint64_t> allocated_bytes;
};

class PlatformProvider {
 public:
  virtual ~PlatformProvider() = default;
  // The GPU devices, in a stable order. Called at construction and at
  // every GPU reading.
  virtual std::vector<GpuDevice> gpu_devices() = 0;
  // The process thermal state as the platform reports it (0 nominal,
  // 1 fair, 2 serious, 3 critical); nothing when it cannot tell. A value
  // above 3 is treated as unknown by the inspector.
  virtual std::optional<std::uint32_t> thermal_state() = 0;
  // Whether the platform has VideoToolbox at all; the vendor flags that
  // imply VideoToolbox codecs are cleared where it has not.
  virtual bool has_videotoolbox() const = 0;
};

// Linux: GPUs are the DRM cards under <sys_root>/class/drm that name a PCI
// vendor (memory figures only where the driver publishes them); there is
// no process thermal state.
class LinuxPlatformProvider final : public PlatformProvider {
 public:
  explicit LinuxPlatformProvider(std::string sys_root = "/sys");
  std::vector<GpuDevice> gpu_devices() override;
  std::optional<std::uint32_t> thermal_state() override { return std::nullopt; }
  bool has_videotoolbox() const override { return false; }

 private:
  std::string sys_root_;
};

// The provider of the platform the library was built for.
std::shared_ptr<PlatformProvider> default_platform_provider();

}  // namespace kelvo::inspector
