// Routes a command by name to its owner's handler.
#pragma once

#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"

namespace zentor::main {

HandlerResult dispatch_command(const std::string& name, const Params& params);

// Creates the system monitor once (main::SYSTEM_MONITOR); a failure is
// logged and leaves the system commands answering "SystemMonitor not available".
void init_system_monitor();

// Turns one "overrides" item into an edit; nothing when it is skipped.
std::optional<PropertyEdit> parse_property_edit(const Json& item);

}  // namespace zentor::main
