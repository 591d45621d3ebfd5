/*
 * Answers the preview and probe commands, refusing a request whose required string is missing;
 * only the probe does real work, while start and stop log and echo their arguments.
 */
#include "commands.h"

#include "zentor/core/log.h"
#include "zentor/core/media_probe.h"

namespace zentor::main {

HandlerResult handle_start_preview(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  // A value get_u64 refuses, such as -5 or 12.5, counts as absent and gives 10; width and height
  // fall back in the same way.
  const std::uint64_t fps = params::get_u64(p, "fps").value_or(10);
  const std::uint64_t width = params::get_u64(p, "width").value_or(320);
  const std::uint64_t height = params::get_u64(p, "height").value_or(180);
  log::linef("[native-worker] start-preview: {} at {}fps ({}x{})", *id, fps, width, height);
  return Json{{"consumerId", *id},
              {"fps", fps},
              {"height", height},
              {"message", "Use get-preview-frame for on-demand frame extraction. Continuous preview not yet implemented."},
              {"success", true},
              {"width", width}};
}

HandlerResult handle_stop_preview(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  log::linef("[native-worker] stop-preview: {}", *id);
  return Json{{"consumerId", *id}, {"success", true}};
}

HandlerResult handle_probe_file(const Params& p) {
  auto path = params::get_string(p, "filePath");
  if (!path) return Error("Missing filePath");
  // A failed probe's own error becomes the command's error.
  auto info = media_probe::run_probe_with_watchdog(*path);
  if (!info) return info.error();
  return Json{{"probeInfo", media_probe::probe_info_json(info.value())}, {"success", true}};
}

}  // namespace zentor::main
