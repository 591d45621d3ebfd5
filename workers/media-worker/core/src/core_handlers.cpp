// The commands the worker core serves itself register here.
#include "preview/commands.h"
#include "zentor/core/owners.h"
#include "zentor/core/system_monitor.h"
#include "zentor/core/tc_clock.h"

namespace zentor::main {

// Each name must also be in the command table, since dispatch_command looks there first and
// rejects an unlisted name before it asks for a handler. The monitor factory is only stored here;
// init_system_monitor runs it later.
void register_core(OwnerRegistry& registry) {
  registry.add_handler("set-app-tc", tc_clock::handle_set_app_tc);
  registry.add_handler("get-app-tc", tc_clock::handle_get_app_tc);
  registry.add_handler("start-app-tc-tick", tc_clock::handle_start_app_tc_tick);
  registry.add_handler("stop-app-tc-tick", tc_clock::handle_stop_app_tc_tick);
  registry.add_handler("start-preview", handle_start_preview);
  registry.add_handler("stop-preview", handle_stop_preview);
  registry.add_handler("probe-file", handle_probe_file);
  registry.set_system_monitor_factory(create_system_monitor);
}

}  // namespace zentor::main
