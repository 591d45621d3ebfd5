// RTP bridges: an H.264 stream (and optionally an Opus stream) arriving on a
// local UDP port, taken apart and packed anew with fixed payload types and
// an SSRC of the host's choosing, and sent on to another UDP address. Only
// packets sent to the loopback address are accepted.
#pragma once

#include "zentor/core/command.h"

namespace zentor::rtp_bridge {

HandlerResult create_bridge(const Params& p);  // "rtp-bridge-create"
HandlerResult stop_bridge(const Params& p);    // "rtp-bridge-stop"
void cleanup_all_bridges();                    // the worker's shutdown

}  // namespace zentor::rtp_bridge
