// The four subcommand flows of kelvo-verdask. Each returns the process exit
// status: 0 when the flow completed (single items may have failed), 1 for a
// reported error.
#pragma once

#include "kelvo_verdask/cli.h"

namespace kelvo_verdask::flows {

int run(const cli::Cli& cli);

}  // namespace kelvo_verdask::flows
