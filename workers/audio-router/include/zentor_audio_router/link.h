// The link of one room slot to its LiveKit room, as the main loop sees it.
// The room client is not part of this build: no link is ever started.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::link {

// Main loop -> link task.
struct CtlDrop {
  protocol::DropMode mode;
};
struct CtlStats {
  std::uint64_t command_id;
};
using Ctl = std::variant<CtlDrop, CtlStats>;

// Link task -> main loop.
struct UpConnecting {
  std::optional<std::string> reason;
};
struct UpLive {};
struct UpFailed {
  std::string reason;
};
struct UpParticipants {
  std::vector<std::string> identities;
};
struct UpTrackGone {
  std::string track_id;
};
struct UpStatsAnswer {
  std::uint64_t command_id;
  std::variant<nlohmann::json, std::string> result;
};
using Up = std::variant<UpConnecting, UpLive, UpFailed, UpParticipants, UpTrackGone, UpStatsAnswer>;

namespace task {
// Completes when a closed link task has ended (and its room close with it).
using Closing = std::shared_future<void>;

class LinkHandle {
 public:
  // Asks the task to close; never fails.
  Closing close();
  void send(Ctl msg);
};
}  // namespace task

}  // namespace zentor_audio_router::link
