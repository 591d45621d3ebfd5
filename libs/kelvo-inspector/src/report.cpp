/*
 * Turns snapshots and health reports into nlohmann JSON values. The two report functions build the
 * inner objects first and move them into the result, and float values pass through float_json so
 * that they print short. Most missing optional values appear as null, but thermal_state and
 * disk_io leave out their key.
 */
#include "kelvo/inspector/report.h"

#include <fmt/format.h>

#include <string>

namespace kelvo::inspector {

using nlohmann::json;

// JSON has no number for NaN or the infinities, so they become null before any formatting takes
// place.
json float_json(float v) {
  // Through the shortest decimal of the float, so 0.1f is written 0.1
  // rather than the nearest double's digits.
  if (!std::isfinite(v)) return nullptr;
  return std::stod(fmt::format("{}", v));
}

namespace {

// Both branches are spelled as json because the conditional operator needs one common type. An
// empty optional becomes null, which keeps the key present.
template <typename T>
json opt_int(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
json opt_float(const std::optional<float>& v) { return v ? float_json(*v) : json(nullptr); }

}  // namespace

json snapshot_json(const SystemSnapshotDto& d) {
  json cpu = json::object();
  cpu["load_average"] = json::array({d.cpu.load_average[0], d.cpu.load_average[1], d.cpu.load_average[2]});
  json cores = json::array();
  for (float c : d.cpu.per_core_percent) cores.push_back(float_json(c));
  cpu["per_core_percent"] = std::move(cores);
  cpu["temperature_celsius"] = opt_float(d.cpu.temperature_celsius);
  // Unlike the temperature above, an unknown state leaves no key at all, so a reader has to test
  // for its presence.
  if (d.cpu.thermal_state) cpu["thermal_state"] = *d.cpu.thermal_state;
  cpu["total_percent"] = float_json(d.cpu.total_percent);

  json mem = json::object();
  mem["available_bytes"] = d.memory.available_bytes;
  mem["swap_total_bytes"] = d.memory.swap_total_bytes;
  mem["swap_used_bytes"] = d.memory.swap_used_bytes;
  mem["total_bytes"] = d.memory.total_bytes;
  mem["usage_percent"] = float_json(d.memory.usage_percent);
  mem["used_bytes"] = d.memory.used_bytes;

  // Stays an empty array when there is no GPU, so the key is present in either case.
  json gpus = json::array();
  for (const auto& g : d.gpus) {
    json o = json::object();
    o["decoder_utilization_percent"] = opt_float(g.decoder_utilization_percent);
    o["encoder_utilization_percent"] = opt_float(g.encoder_utilization_percent);
    o["memory_free_bytes"] = opt_int(g.memory_free_bytes);
    o["memory_used_bytes"] = opt_int(g.memory_used_bytes);
    o["power_draw_watts"] = opt_float(g.power_draw_watts);
    o["temperature_celsius"] = opt_float(g.temperature_celsius);
    o["utilization_percent"] = opt_float(g.utilization_percent);
    gpus.push_back(std::move(o));
  }

  // nlohmann::json keeps object keys sorted, so the output order does not depend on the order of
  // these assignments.
  json out = json::object();
  out["cpu"] = std::move(cpu);
  if (d.disk_io) {
    out["disk_io"] = json{{"read_bytes_per_sec", d.disk_io->read_bytes_per_sec},
                          {"utilization_percent_max", float_json(d.disk_io->utilization_percent_max)},
                          {"write_bytes_per_sec", d.disk_io->write_bytes_per_sec}};
  }
  out["gpus"] = std::move(gpus);
  out["memory"] = std::move(mem);
  // to_dto fills this with the age of the snapshot in milliseconds, not with a time of day.
  out["timestamp_ms"] = d.timestamp_ms;
  return out;
}

json metric_json(const MetricHealth& m) {
  json o = json::object();
  o["level"] = std::string(health_level_json(m.level));
  o["message"] = m.message;
  o["metric"] = m.metric;
  o["threshold_critical"] = float_json(m.threshold_critical);
  o["threshold_emergency"] = float_json(m.threshold_emergency);
  o["threshold_warn"] = float_json(m.threshold_warn);
  o["value"] = float_json(m.value);
  return o;
}

// The metrics keep the order of the report, and the overall level is copied from it, not worked
// out again from the metrics.
json health_json(const HealthReport& r) {
  json metrics = json::array();
  for (const auto& m : r.metrics) metrics.push_back(metric_json(m));
  json o = json::object();
  o["metrics"] = std::move(metrics);
  o["overall"] = std::string(health_level_json(r.overall));
  return o;
}

}  // namespace kelvo::inspector
