/*
 * Routes a named command to the code that serves it. dispatch_command first checks the name
 * against the command table, then serves a few commands here through lookups and setters held by
 * the owner registry, and passes the rest to their registered handlers. File source commands get
 * extra steps around their handler so that outputs follow the transport's state. The system
 * commands share one monitor, which init_system_monitor must have created before they can answer.
 */
#include "zentor/core/dispatcher.h"

#include <fmt/format.h>

#include <mutex>

#include "zentor/core/consumer_guard.h"
#include "zentor/core/log.h"

namespace zentor::main {

// Turns one JSON override into text form: true becomes "true" and the number 5 becomes "5". A
// missing key, a non-string name, or a null, array or object value gives nullopt.
std::optional<PropertyEdit> parse_property_edit(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto el = item.find("element");
  auto prop = item.find("property");
  auto val = item.find("value");
  if (el == item.end() || prop == item.end() || val == item.end()) return std::nullopt;
  if (!el->is_string() || !prop->is_string()) return std::nullopt;
  std::string text;
  if (val->is_boolean()) {
    text = val->get<bool>() ? "true" : "false";
  } else if (val->is_number()) {
    text = val->dump();
  } else if (val->is_string()) {
    text = val->get<std::string>();
  } else {
    return std::nullopt;
  }
  return PropertyEdit{el->get<std::string>(), prop->get<std::string>(), std::move(text)};
}

namespace {

HandlerResult describe_pipeline(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("describe-pipeline requires consumerId");
  // Lookups are asked in registry order, and the first that knows the id answers.
  for (const auto& lookup : owners().describe_lookups()) {
    if (auto d = lookup(*id)) return std::move(*d);
  }
  return Error(fmt::format("no live pipeline for consumer {}", *id));
}

HandlerResult validate_override_pipeline(const Params& p) {
  auto pipeline = params::get_string(p, "pipeline");
  if (!pipeline) return Error("validate-override-pipeline requires pipeline");
  const auto& validate = owners().override_validator();
  if (!validate) return Error("validate-override-pipeline: pipeline overrides are not available in this build");
  auto r = validate(*pipeline);
  if (!r) return r.error();
  return Json{{"valid", true}};
}

HandlerResult apply_pipeline_override(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("apply-pipeline-override requires consumerId");
  auto ov = p.find("overrides");
  if (ov == p.end() || !ov->is_array()) return Error("apply-pipeline-override requires overrides[]");
  std::vector<PropertyEdit> edits;
  for (const auto& item : *ov) {
    // Malformed items are skipped without failing the command. Of three items with one lacking
    // "value", two are applied and "requested" reports 2.
    if (auto e = parse_property_edit(item)) edits.push_back(std::move(*e));
  }
  for (const auto& lookup : owners().override_lookups()) {
    auto results = lookup(*id, edits);
    // An empty optional means this lookup has no such consumer, so the next is tried. An empty
    // result list still counts as an answer and ends the search.
    if (!results) continue;
    std::size_t changed = 0;
    for (const auto& r : *results) {
      auto c = r.find("changed");
      // Only a boolean true counts as changed; a result without the key, or with another type
      // there, stays in "results" but is not counted.
      if (c != r.end() && c->is_boolean() && c->get<bool>()) ++changed;
    }
    return Json{{"changed", changed}, {"requested", edits.size()}, {"results", *results}};
  }
  return Error(fmt::format("no live pipeline for consumer {}", *id));
}

HandlerResult set_vm_mode(const Params& p) {
  auto it = p.find("enabled");
  // A missing or non-boolean "enabled" is read as false, so it switches the mode off instead of
  // failing.
  bool enabled = it != p.end() && it->is_boolean() && it->get<bool>();
  const auto& setter = owners().vm_mode_setter();
  if (!setter) return Error("set-vm-mode: NDI sources are not available in this build");
  setter(enabled);
  return Json{{"success", true}, {"vmMode", enabled}};
}

// "file-source-start": start the source, then bring the transport's state and
// the preview of the same id along.
HandlerResult file_source_start(const Handler& start, const Params& p) {
  auto v = start(p);
  // A failed start is returned before any state is mirrored. Past this point the start's own
  // result is returned whatever the later steps find.
  if (!v) return v;
  auto id = params::get_string(p, "sourceId");
  FileGlueServices* glue = owners().file_glue();
  if (!id || glue == nullptr) return v;
  mirror_transport_state(*id);
  auto state = glue->transport_state(*id);
  // The preview is upgraded only once the transport knows its file and a non-zero frame size.
  if (!state || state->file_path.empty() || state->width == 0 || state->height == 0) return v;
  glue->upgrade_preview(*id, *state);
  return v;
}

// "file-add-srt-consumer" and "file-add-decklink-sink-consumer": start the
// new output where the transport stands.
HandlerResult file_add_consumer(const Handler& add, const Params& p) {
  // The parameters are const, so the play state and position are added to a copy. They replace any
  // values the caller sent under those keys.
  Params copy = p;
  auto id = params::get_string(p, "sourceId");
  if (id) {
    if (auto sync = transport_sync_state(*id)) {
      copy["syncPlaying"] = sync->first;
      copy["syncPosition"] = sync->second;
    }
  }
  auto r = add(copy);
  // Mirrored only after a successful add, because the new output must exist before it can receive
  // the in and out points, loop and speed.
  if (r && id) mirror_transport_state(*id);
  return r;
}

std::mutex g_monitor_mu;
std::unique_ptr<SystemMonitorService> g_monitor;
bool g_monitor_touched = false;

HandlerResult system_command(bool health) {
  // Held through the monitor's call too, so two system commands never run in it at once.
  std::lock_guard lock(g_monitor_mu);
  if (!g_monitor) return Error("SystemMonitor not available");
  return health ? g_monitor->health_json() : g_monitor->snapshot_json();
}

HandlerResult not_built(const std::string& name, Owner owner) {
  return Error(fmt::format("{}: not available in this build ({} is not built yet)", name, owner_name(owner)));
}

}  // namespace

void init_system_monitor() {
  std::lock_guard lock(g_monitor_mu);
  if (g_monitor_touched) return;
  // Set before the attempt, so a failed initialization is not retried and its message is logged
  // once.
  g_monitor_touched = true;
  const auto& factory = owners().system_monitor_factory();
  if (!factory) {
    log::line("[native-worker] Failed to initialize SystemMonitor: the system inspector is not built into this worker");
    return;
  }
  auto m = factory();
  if (!m) {
    log::linef("[native-worker] Failed to initialize SystemMonitor: {}", m.error().full_text());
    return;
  }
  g_monitor = std::move(m.value());
  log::line("[native-worker] SystemMonitor initialized");
}

HandlerResult dispatch_command(const std::string& name, const Params& p) {
  const auto& table = command_table();
  const CommandEntry* entry = nullptr;
  for (const auto& e : table) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  // Separates a name nobody defines from a listed command whose handler is not registered, which
  // gets the "not built" error below.
  if (entry == nullptr) return Error(fmt::format("Unknown command: {}", name));

  if (name == "describe-pipeline") return describe_pipeline(p);
  if (name == "validate-override-pipeline") return validate_override_pipeline(p);
  if (name == "apply-pipeline-override") return apply_pipeline_override(p);
  if (name == "set-vm-mode") return set_vm_mode(p);
  if (name == "system-snapshot") return system_command(false);
  if (name == "system-health") return system_command(true);

  const Handler* h = owners().handler(name);
  if (h == nullptr) return not_built(name, entry->owner);
  if (name == "file-source-start") return file_source_start(*h, p);
  if (name == "file-add-srt-consumer" || name == "file-add-decklink-sink-consumer") return file_add_consumer(*h, p);
  return (*h)(p);
}

}  // namespace zentor::main
