// JSON forms of snapshots and health reports (keys sorted).
#pragma once

#include <nlohmann/json.hpp>

#include "kelvo/inspector/types.h"

namespace kelvo::inspector {

nlohmann::json snapshot_json(const SystemSnapshotDto& dto);
nlohmann::json health_json(const HealthReport& report);
nlohmann::json metric_json(const MetricHealth& metric);
// A 32-bit float as JSON shows it: its shortest decimal form.
nlohmann::json float_json(float v);

}  // namespace kelvo::inspector
