// The link of one room slot to its real-time room, as the main loop sees
// it: control messages to the link task, messages back from it, and the
// handle that closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/room_client.h"
#include "zentor_audio_router/runtime.h"

namespace zentor_audio_router::link {

// Main loop -> link task.
struct CtlDrop {
  protocol::DropMode mode;
};
struct CtlStats {
  std::uint64_t command_id;
};
struct CtlClose {};
using Ctl = std::variant<CtlDrop, CtlStats, CtlClose>;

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
// A subscribed remote audio track and its PCM stream.
struct UpTrack {
  std::string track_id;
  std::shared_ptr<rtc::PcmStream> stream;
};
struct UpTrackGone {
  std::string track_id;
};
struct UpStatsAnswer {
  std::uint64_t command_id;
  std::variant<nlohmann::json, std::string> result;
};
using Up = std::variant<UpConnecting, UpLive, UpFailed, UpParticipants, UpTrack, UpTrackGone, UpStatsAnswer>;
// Where a link task posts its messages; never blocks.
using UpSink = std::function<void(Up)>;

namespace task {

// Completes when a closed link task has ended.
using Closing = std::shared_future<void>;
bool finished(const Closing& c);

// The token a link (re)connects with; shared with the slot.
class TokenCell {
 public:
  explicit TokenCell(std::string token) : token_(std::move(token)) {}
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lk(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
};

// Everything one link task is started with.
struct Inputs {
  std::uint64_t room = 0;
  std::string ws_url;
  std::string participant_name;  // the apply's bridge name
  std::shared_ptr<TokenCell> latest_token;
  std::shared_ptr<rtc::NativeAudioSource> source;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_frames;
  std::optional<Closing> previous;  // the room's previous link, if it is still closing
  UpSink up;
  std::shared_ptr<rtc::Client> client;
};

class Task;

class LinkHandle {
 public:
  LinkHandle() = default;
  // Hands a control message to the task; false when its channel is closed
  // (the task has ended or was closed).
  bool send(Ctl msg);
  // Asks the task to close and gives up the channel; never waits.
  Closing close();
  const std::shared_ptr<TokenCell>& latest_token() const { return token_; }

 private:
  friend LinkHandle spawn(TaskRuntime& runtime, Inputs in);
  std::shared_ptr<Task> task_;
  std::shared_ptr<TokenCell> token_;
};

// Starts a link task on `runtime`: it waits for the previous link of its
// room, joins the room, publishes the room's audio source as "bridge",
// hands the subscribed remote audio tracks over and reports its state.
LinkHandle spawn(TaskRuntime& runtime, Inputs in);

}  // namespace task

}  // namespace zentor_audio_router::link
