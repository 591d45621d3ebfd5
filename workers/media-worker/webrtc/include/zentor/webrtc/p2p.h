// Peer-to-peer WebRTC sessions: the worker offers one video stream (RTP on a
// local port, an NDI source or the test card) and one audio stream to a
// remote peer; the host relays the signalling ("p2p-signal" events out,
// "p2p-process-signaling" commands in).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "zentor/core/command.h"

namespace zentor::p2p {

HandlerResult create_session(const Params& p);     // "p2p-session-create"
HandlerResult process_signaling(const Params& p);  // "p2p-process-signaling"
HandlerResult stop_session(const Params& p);       // "p2p-session-stop"
void cleanup_all_sessions();

// What one webrtcbin statistics reply adds up to: packets and bytes sent
// from the outbound RTP streams only, losses as the remote end reports them,
// the round-trip time of the last report that has one.
struct StatsSums {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_lost = 0;
  std::optional<double> rtt_ms;
};
StatsSums sum_stats(const GstStructure* reply);

}  // namespace zentor::p2p
