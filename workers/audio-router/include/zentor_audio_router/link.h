// The link of one room slot to its real-time room, as the main loop sees
// it: control messages to the link task, messages back from it, the handle
// that closes it and the record that keeps two links of one room from
// overlapping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/redact.h"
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
  std::optional<std::string> reason;  // "reconnecting" or "no media"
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

// A one-shot completion signal that can be waited on or followed.
class Completion {
 public:
  Completion();
  static Completion done_already();
  // Idempotent; runs the followers on this thread.
  void complete() const;
  bool done() const;
  // Runs `fn` once completed: at once on this thread when it already is.
  void then(std::function<void()> fn) const;
  // Blocks until completed or `deadline`; whether it completed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Set at most once: the work that outlives a link task (the hand-off of a
// connect it gave up on, or the wait for its own predecessor).
class ClosingCell {
 public:
  // False when it was already set.
  bool set(Completion c);
  std::optional<Completion> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Completion> value_;
};

// A link that was asked to close: its task's end and its closing cell.
struct Closing {
  Completion ended;
  std::shared_ptr<ClosingCell> cell;
  // The task has ended and what it left behind has finished.
  bool finished() const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
};

// The token a link (re)connects with; shared with the slot. A failed link
// leaves the token its client held last, and a refreshed token replaces it.
class TokenCell {
 public:
  explicit TokenCell(std::string token) : token_(std::move(token)) { redact::remember(*token_); }
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return token_;
  }
  void set(std::string token) {
    redact::remember(token);
    std::lock_guard lk(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
};

// Time limits of a link's waits and operations.
struct Limits {
  std::chrono::milliseconds prev_task{2000};    // for the previous link's task
  std::chrono::milliseconds prev_close{25000};  // for its hand-off, from the start of the wait
  std::chrono::milliseconds join{25000};        // connect and first event
  std::chrono::milliseconds finish{2000};       // for the own close or hand-off at the end
  std::chrono::milliseconds kick{2000};
  std::chrono::milliseconds simulate{3000};
  std::chrono::milliseconds stats{900};
  std::chrono::milliseconds poll_every{1000};
  std::chrono::milliseconds poll_wait{900};
  std::chrono::milliseconds rename{5000};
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
  Limits limits;
};

class Task;

// The slot's hold on its link: the control channel's sender. Dropping it
// without `close` closes the channel, which the task takes as a close.
class LinkHandle {
 public:
  LinkHandle() = default;
  LinkHandle(LinkHandle&&) noexcept = default;
  LinkHandle& operator=(LinkHandle&& other) noexcept;
  ~LinkHandle();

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
// hands the subscribed remote audio tracks over, keeps the link healthy
// and reports its state, until it is closed or fails.
LinkHandle spawn(TaskRuntime& runtime, Inputs in);

// Waits (without blocking) for a previous link: at most `prev_task` for
// its task, then for its closing cell's work until `prev_close` after the
// start. Done at once without one.
Completion wait_for_prev(TaskRuntime& runtime, const std::optional<Closing>& previous, const Limits& limits);

}  // namespace task

}  // namespace zentor_audio_router::link
