// The decision core of one room's link. Everything that happens to the link
// (room events, results of its own background operations, control messages,
// a one-second health tick) is one `Ev`; `Link::on_event` updates the
// link's state and returns the `Action`s its executor carries out, in
// order. It performs no input or output and never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::link {

using Instant = std::chrono::steady_clock::time_point;

// One remote publication.
struct Pub {
  std::string track_id;
  std::string owner;  // participant identity
  bool audio = true;
};

enum class ReconnectKind { Resume, Restart };

namespace ev {
struct Joined {
  std::string local_id;
  std::vector<std::string> identities;  // remote participants present, the client's order
  std::vector<Pub> pubs;
  bool single_pc = true;
};
struct JoinFailed {
  std::string reason;  // redacted
};
struct Published {
  bool republish = false;
  std::optional<std::string> error;  // redacted; none on success
};
struct RemotePublished {
  Pub pub;
};
struct Subscribed {
  std::string track_id;
};
struct Unsubscribed {
  std::string track_id;
};
struct ParticipantJoined {
  std::string identity;
};
struct ParticipantLeft {
  std::string identity;
};
struct Reconnecting {};
struct Reconnected {
  std::string local_id;
  bool track_kept = false;  // a local publication named "bridge" still exists
};
struct LocalTrackRestored {};
struct Disconnected {
  std::string reason;  // redacted
};
struct TokenRefreshed {};
struct Tick {
  std::optional<std::uint64_t> moved;  // bytes sent over the candidate pairs
  std::uint64_t sent_frames = 0;       // the room's sent-frame counter
};
struct KickDone {};
struct KickTimedOut {};
struct Drop {
  protocol::DropMode mode;
};
struct Stats {
  std::uint64_t command_id = 0;
};
struct Close {};
}  // namespace ev
using Ev = std::variant<ev::Joined, ev::JoinFailed, ev::Published, ev::RemotePublished, ev::Subscribed, ev::Unsubscribed,
                        ev::ParticipantJoined, ev::ParticipantLeft, ev::Reconnecting, ev::Reconnected,
                        ev::LocalTrackRestored, ev::Disconnected, ev::TokenRefreshed, ev::Tick, ev::KickDone,
                        ev::KickTimedOut, ev::Drop, ev::Stats, ev::Close>;

// The events whose texts come from outside, redacted on the way in.
Ev join_failed(std::string_view error);
Ev published(bool republish, std::optional<std::string_view> error);
Ev disconnected(std::string_view reason);

enum class State { Connecting, Live, Failed };

namespace act {
struct SetState {
  State state = State::Connecting;
  std::optional<std::string> text;  // the note of connecting, the reason of failed
};
struct Roster {
  std::vector<std::string> identities;
};
struct Subscribe {
  std::string track_id;
};
struct HandOver {
  std::string track_id;
};
struct DropTrack {
  std::string track_id;
};
struct SetName {};
struct Kick {};
struct Simulate {
  protocol::DropMode mode;
};
struct Republish {};
struct Close {};
struct Stats {
  std::uint64_t command_id = 0;
  std::uint32_t reconnects = 0;
  std::optional<ReconnectKind> last;
  bool single_pc = true;
};
struct StatsUnavailable {
  std::uint64_t command_id = 0;
};
}  // namespace act
using Action = std::variant<act::SetState, act::Roster, act::Subscribe, act::HandOver, act::DropTrack, act::SetName,
                            act::Kick, act::Simulate, act::Republish, act::Close, act::Stats, act::StatsUnavailable>;
using Actions = std::vector<Action>;

class Link {
 public:
  enum class Phase { Joining, Joined, Live, Over };

  explicit Link(Instant now);

  Actions on_event(const Ev& ev, Instant now);
  // Enters an audio publication of a participant that is not a bridge into
  // the subscriptions; `Subscribe` when it was not there before.
  std::optional<Action> subscribe(const Pub& pub);
  std::vector<std::string> roster() const;
  Actions close_and_fail(std::string reason);
  Actions on_reconnected(bool track_kept, std::string local_id);

  Phase phase() const { return phase_; }
  std::uint32_t reconnects() const { return reconnects_; }
  std::optional<ReconnectKind> last_reconnect() const { return last_kind_; }

 private:
  // A stretch of trouble: a reconnect or a silent media path.
  struct Episode {
    Instant start;
    bool counted = false;  // a reconnect
    bool awaiting_reconnected = false;
    bool kick_pending = false;
    bool media_confirmed = false;
    bool track_restored = false;
    bool republish_requested = false;
    bool restarted = false;
  };

  Actions joining(const Ev& ev, Instant now);
  Actions running(const Ev& ev, Instant now);
  Actions on_tick(const ev::Tick& t, Instant now);
  std::vector<std::string> resubscriptions() const;

  Phase phase_ = Phase::Joining;
  std::string local_id_;
  bool single_pc_ = true;
  std::set<std::string> roster_;
  std::map<std::string, std::string> subs_;  // track id -> owner
  Instant joined_at_, live_since_, last_healthy_, last_moved_;
  bool pending_reconnect_ = false;
  std::optional<std::string> pending_local_id_;
  std::optional<std::uint64_t> prev_moved_;
  std::optional<std::uint64_t> prev_sent_;
  std::optional<Episode> episode_;
  std::uint32_t reconnects_ = 0;
  std::optional<ReconnectKind> last_kind_;
};

// The first room event after the join: itself when it is `Joined`, else a
// join failure "no Connected event".
Ev first_event(std::optional<Ev> mapped);

// Whether an identity is another bridge (never heard, never listed).
bool is_bridge(std::string_view identity);

}  // namespace zentor_audio_router::link
