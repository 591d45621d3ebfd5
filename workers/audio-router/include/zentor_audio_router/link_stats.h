// The answer to "debug-stats": which ICE path carries a room's media, its
// round-trip time, the receive jitter buffer, the audio sample counters,
// the bytes moved and the link's reconnects, built from the room client's
// WebRTC statistics and the link's own counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/link_state.h"
#include "zentor_audio_router/room_client.h"

namespace zentor_audio_router::link {

struct LocalCand {
  std::string type;  // "host", "srflx", "prflx", "relay" or "unknown"
  std::optional<std::string> protocol;
  std::optional<std::string> relay_protocol;  // left out of the JSON when absent
};

struct RemoteCand {
  std::string type;
  std::optional<std::string> protocol;
  std::optional<std::string> address;
};

// The selected candidate pair.
struct StatsPath {
  LocalCand local;
  RemoteCand remote;
};

// What the link itself counts.
struct Counters {
  std::uint32_t reconnects = 0;
  std::optional<ReconnectKind> last;
  bool single_pc = true;
};

struct DebugStats {
  std::string pc;  // "single" or "dual"
  std::optional<StatsPath> path;
  std::vector<std::string> turn;
  std::optional<double> rtt_ms;
  std::optional<double> jitter_buffer_ms;
  std::uint64_t concealed_samples = 0;
  std::uint64_t total_samples_received = 0;
  std::uint64_t inserted_samples_for_deceleration = 0;
  std::uint64_t removed_samples_for_acceleration = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<ReconnectKind> reconnect;
  std::uint32_t reconnects = 0;
};

DebugStats debug_stats(const rtc::SessionStats& stats, const Counters& counters);

void to_json(nlohmann::json& j, const LocalCand& c);
void to_json(nlohmann::json& j, const RemoteCand& c);
void to_json(nlohmann::json& j, const StatsPath& p);
void to_json(nlohmann::json& j, const DebugStats& s);

// The bytes sent over every candidate pair of both peer connections; none
// when there is no candidate pair.
std::optional<std::uint64_t> moved_bytes(const rtc::SessionStats& stats);

}  // namespace zentor_audio_router::link
