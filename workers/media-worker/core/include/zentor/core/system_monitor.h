// The system inspector as the worker uses it: the monitor behind the
// "system-snapshot" and "system-health" commands.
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

}  // namespace zentor::main
