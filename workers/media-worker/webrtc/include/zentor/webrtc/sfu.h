// SFU publisher: one pipeline per stream id that publishes a test card, RTP
// from local ports or a file's shared-memory taps through webrtcsink, which
// negotiates with the SFU through the signalling server on loopback.
#pragma once

#include "zentor/core/command.h"

namespace zentor::sfu {

HandlerResult create_stream(const Params& p);  // "sfu-create"
HandlerResult stop_stream(const Params& p);    // "sfu-stop"
HandlerResult list_streams(const Params& p);   // "sfu-list"
void cleanup_all_pipelines();

}  // namespace zentor::sfu
