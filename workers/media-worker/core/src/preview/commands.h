// "start-preview", "stop-preview" and "probe-file".
#pragma once

#include "zentor/core/command.h"

namespace zentor::main {

HandlerResult handle_start_preview(const Params& p);
HandlerResult handle_stop_preview(const Params& p);
HandlerResult handle_probe_file(const Params& p);

}  // namespace zentor::main
