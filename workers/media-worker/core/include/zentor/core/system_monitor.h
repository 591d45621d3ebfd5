// The system inspector as the worker uses it: the monitor behind the
// "system-snapshot" and "system-health" commands, and the deep encoder
// probe of "encoder-capabilities-deep".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"

namespace kelvo::inspector {
class SystemMonitor;
}

namespace zentor::main {

// The inspector's monitor behind the worker's system commands.
class InspectorMonitorService final : public SystemMonitorService {
 public:
  explicit InspectorMonitorService(std::unique_ptr<kelvo::inspector::SystemMonitor> monitor);
  ~InspectorMonitorService() override;
  Result<Json> snapshot_json() override;
  Result<Json> health_json() override;

 private:
  std::unique_ptr<kelvo::inspector::SystemMonitor> monitor_;
};

// Creates the monitor of the worker (the registry's system-monitor factory).
Result<std::unique_ptr<SystemMonitorService>> create_system_monitor();

// Which encoder element the encoding subsystem would pick for a codec at a
// bit depth and chroma ("4:2:0", "4:2:2", "4:4:4"); nothing when none.
using EncoderFormatChooser =
    std::function<std::optional<std::string>(const std::string& codec, std::uint8_t depth, const std::string& chroma)>;
// Installed by the encoding subsystem; without one, the deep answer reports
// every verified encoder as 8-bit 4:2:0.
void set_encoder_format_chooser(EncoderFormatChooser chooser);

// The raw formats of an element's "video/x-raw" sink pad templates, each
// once, in template order.
std::vector<std::string> sink_raw_formats(const std::string& element);

// "encoder-capabilities-deep".
Result<Json> handle_encoder_capabilities_deep(const Params& p);

}  // namespace zentor::main
