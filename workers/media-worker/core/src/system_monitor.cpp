/*
 * Adapts the inspector library's system monitor to the worker's service interface. Creation first
 * routes the library's log into the worker's own, then wraps the monitor in a service that owns
 * it. Snapshots and health checks are taken on request, and standard exceptions from them become
 * error results.
 */
#include "zentor/core/system_monitor.h"

#include <gst/gst.h>

#include <algorithm>
#include <mutex>

#include "kelvo/inspector/inspector.h"
#include "zentor/core/log.h"

namespace zentor::main {

namespace insp = kelvo::inspector;

InspectorMonitorService::InspectorMonitorService(std::unique_ptr<insp::SystemMonitor> monitor)
    : monitor_(std::move(monitor)) {}
InspectorMonitorService::~InspectorMonitorService() = default;

Result<Json> InspectorMonitorService::snapshot_json() {
  try {
    return insp::snapshot_json(insp::to_dto(monitor_->snapshot()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Json> InspectorMonitorService::health_json() {
  try {
    return insp::health_json(monitor_->health_check());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

namespace {
void route_inspector_log() {
  // Each creation calls this function, but the sink is installed once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    insp::set_log_sink([](insp::LogLevel level, std::string_view text) {
      // Debug messages are dropped here; the other levels are logged without their level.
      if (level == insp::LogLevel::Debug) return;
      log::linef("[native-worker] [inspector] {}", text);
    });
  });
}
}  // namespace

Result<std::unique_ptr<SystemMonitorService>> create_system_monitor() {
  route_inspector_log();
  auto m = insp::SystemMonitor::create();
  // A failed creation is passed on as its message, and no service object is made.
  if (!m) return Error(m.error().message());
  return std::unique_ptr<SystemMonitorService>(new InspectorMonitorService(std::move(m).value()));
}

}  // namespace zentor::main
