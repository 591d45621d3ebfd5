/*
 * Decides what a link does: it takes one event and the current time and returns a list of actions,
 * without touching the room or a clock itself. The phase goes from joining to joined to live and
 * ends in over, and it selects which handler sees the event. Trouble on a live link is kept as an
 * episode, which opens on a reconnect or on missing media and closes when a tick shows bytes
 * moving again with the track confirmed. Deadlines are judged when ticks arrive, so they pass
 * unnoticed if ticks stop. The functions that build error events redact the text first.
 */
#include "zentor_audio_router/link_state.h"

#include <algorithm>

#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::link {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Whether `since` lies at least `seconds` whole seconds before `now`.
bool idle(Instant now, Instant since, long seconds) {
  if (now <= since) return seconds <= 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count() >= seconds;
}

act::SetState connecting(std::string note) { return act::SetState{State::Connecting, std::move(note)}; }
act::SetState failed(std::string reason) { return act::SetState{State::Failed, std::move(reason)}; }

}  // namespace

Ev join_failed(std::string_view error) { return ev::JoinFailed{redact::redact(error)}; }
// No error means the track was published. `republish` tells the answer to a Republish action from
// that of the first publish during the join.
Ev published(bool republish, std::optional<std::string_view> error) {
  ev::Published p{republish, std::nullopt};
  if (error) p.error = redact::redact(*error);
  return p;
}
Ev disconnected(std::string_view reason) { return ev::Disconnected{redact::redact(reason)}; }

// Matches the marker anywhere in the identity, with both hyphens: "eu-bridge-1" is a bridge,
// "bridge-1" is not. Bridges are left out of the roster and their audio is not subscribed.
bool is_bridge(std::string_view identity) { return identity.find("-bridge-") != std::string_view::npos; }

// All the clocks start at the same moment, so no idle time is measured from an unset instant.
Link::Link(Instant now) : joined_at_(now), live_since_(now), last_healthy_(now), last_moved_(now) {}

// Returns an action the first time a wanted track is seen. The emplace both records the owner and
// detects a repeat, so a track announced twice is not subscribed twice.
std::optional<Action> Link::subscribe(const Pub& pub) {
  if (!pub.audio || is_bridge(pub.owner)) return std::nullopt;
  if (!subs_.emplace(pub.track_id, pub.owner).second) return std::nullopt;
  return act::Subscribe{pub.track_id};
}

std::vector<std::string> Link::roster() const { return {roster_.begin(), roster_.end()}; }

// Close comes before the failed state in the list and is therefore carried out first. After this
// the link answers nothing but Stats.
Actions Link::close_and_fail(std::string reason) {
  phase_ = Phase::Over;
  episode_.reset();
  return {act::Close{}, failed(std::move(reason))};
}

std::vector<std::string> Link::resubscriptions() const {
  std::vector<std::string> ids;
  for (const auto& [id, owner] : subs_) ids.push_back(id);
  return ids;
}

// Decides whether the send track survived. With an unchanged local id a kept track is enough; a
// new id means a new session, where the track must also have been reported as restored. Otherwise
// one Republish per episode is requested, and needing a second one fails the link. For example, id
// "A" becoming "B" with the track kept but not restored leads to Republish.
Actions Link::on_reconnected(bool track_kept, std::string local_id) {
  const bool changed = local_id != local_id_;
  local_id_ = std::move(local_id);
  if (!episode_) return {act::SetName{}};
  Episode& ep = *episode_;
  ep.awaiting_reconnected = false;
  bool resubscribe = ep.track_restored;
  if (changed) {
    ep.restarted = true;
    resubscribe = true;
  }
  Actions out;
  if (track_kept && (!changed || ep.track_restored)) {
    ep.media_confirmed = true;
    out.push_back(act::SetName{});
  } else if (!ep.republish_requested) {
    ep.republish_requested = true;
    // Holds the episode open until the Published event arrives, even if bytes are already moving.
    ep.media_confirmed = false;
    out.push_back(act::SetName{});
    out.push_back(act::Republish{});
  } else {
    return close_and_fail("republish");
  }
  if (resubscribe) {
    // After a restart the subscriptions are requested again for all recorded tracks; subscribe()
    // would skip them as already known.
    for (auto& id : resubscriptions()) out.push_back(act::Subscribe{std::move(id)});
  }
  return out;
}

Actions Link::on_event(const Ev& e, Instant now) {
  switch (phase_) {
    case Phase::Joining: return joining(e, now);
    case Phase::Over:
      // A stats question still gets an answer after the end, so the asker is not left waiting.
      if (const auto* s = std::get_if<ev::Stats>(&e)) return {act::StatsUnavailable{s->command_id}};
      return {};
    case Phase::Joined:
    case Phase::Live: return running(e, now);
  }
  return {};
}

Actions Link::joining(const Ev& e, Instant now) {
  return std::visit(
      overloaded{
          [&](const ev::Joined& j) -> Actions {
            phase_ = Phase::Joined;
            joined_at_ = now;
            single_pc_ = j.single_pc;
            local_id_ = j.local_id;
            // Starts from the identities in the event, then subscribes to the audio tracks already
            // published, so participants who came earlier are covered without separate events.
            roster_.clear();
            for (const auto& id : j.identities) {
              if (!is_bridge(id)) roster_.insert(id);
            }
            Actions out{act::Roster{roster()}};
            for (const auto& p : j.pubs) {
              if (auto a = subscribe(p)) out.push_back(std::move(*a));
            }
            return out;
          },
          [&](const ev::JoinFailed& f) -> Actions {
            phase_ = Phase::Over;
            return {failed("join: " + f.reason)};
          },
          [&](const ev::Stats& s) -> Actions { return {act::StatsUnavailable{s.command_id}}; },
          [&](const ev::Close&) -> Actions {
            phase_ = Phase::Over;
            return {};
          },
          [](const auto&) -> Actions { return {}; },
      },
      e);
}

Actions Link::running(const Ev& e, Instant now) {
  const bool live = phase_ == Phase::Live;
  return std::visit(
      overloaded{
          [&](const ev::Published& p) -> Actions {
            // The first publish completes the join. A repeat of it on a live link is ignored.
            if (!p.republish) {
              if (live) return {};
              if (p.error) return close_and_fail("join: publish: " + *p.error);
              phase_ = Phase::Live;
              live_since_ = last_healthy_ = now;
              // A reconnect seen before the publish finished was just noted. The link then goes
              // live inside an episode and reports connecting, and a later tick with moving bytes
              // reports Live.
              if (!pending_reconnect_) return {act::SetState{State::Live, std::nullopt}, act::SetName{}};
              pending_reconnect_ = false;
              Episode ep;
              ep.start = now;
              ep.counted = ep.awaiting_reconnected = ep.media_confirmed = true;
              episode_ = ep;
              Actions out{connecting("reconnecting")};
              Actions more;
              if (pending_local_id_) {
                // A Reconnected event came in early too and is replayed now with the track taken
                // as kept. If the local id has changed since the join, that still leads to a
                // Republish, because no restored track was reported.
                more = on_reconnected(true, *std::exchange(pending_local_id_, std::nullopt));
              } else {
                more = {act::SetName{}};
              }
              out.insert(out.end(), more.begin(), more.end());
              return out;
            }
            if (!episode_) return {};
            if (!p.error) {
              episode_->media_confirmed = true;
              return {};
            }
            // A failed republish matters while the track is unconfirmed; if it has been confirmed
            // in the meantime, the error is ignored.
            if (episode_->republish_requested && !episode_->media_confirmed) return close_and_fail("republish");
            return {};
          },
          [&](const ev::RemotePublished& r) -> Actions {
            if (auto a = subscribe(r.pub)) return {std::move(*a)};
            return {};
          },
          [&](const ev::Subscribed& s) -> Actions {
            // `subs_` keeps a track after Unsubscribed, so one that comes back under the same id
            // is handed over again.
            if (subs_.contains(s.track_id)) return {act::HandOver{s.track_id}};
            return {};
          },
          [&](const ev::Unsubscribed& u) -> Actions { return {act::DropTrack{u.track_id}}; },
          [&](const ev::ParticipantJoined& p) -> Actions {
            if (is_bridge(p.identity)) return {};
            if (!roster_.insert(p.identity).second) return {};
            return {act::Roster{roster()}};
          },
          [&](const ev::ParticipantLeft& p) -> Actions {
            Actions out;
            // Removes the tracks from `subs_` as well, so the same ids can be subscribed anew if
            // the participant returns. The id is read before erase invalidates the iterator.
            for (auto it = subs_.begin(); it != subs_.end();) {
              if (it->second == p.identity) {
                out.push_back(act::DropTrack{it->first});
                it = subs_.erase(it);
              } else {
                ++it;
              }
            }
            if (roster_.erase(p.identity) > 0) out.push_back(act::Roster{roster()});
            return out;
          },
          [&](const ev::Reconnecting&) -> Actions {
            if (!live) {
              pending_reconnect_ = true;
              pending_local_id_.reset();
              return {};
            }
            // An episode opened by a kick is kept along with its start time, so the deadlines go
            // on counting from there. Clearing `kick_pending` below means a late KickTimedOut no
            // longer fails the link.
            if (!episode_) {
              Episode ep;
              ep.start = now;
              ep.media_confirmed = true;
              episode_ = ep;
            }
            episode_->counted = true;
            episode_->awaiting_reconnected = true;
            episode_->kick_pending = false;
            return {connecting("reconnecting")};
          },
          [&](const ev::Reconnected& r) -> Actions {
            if (live) return on_reconnected(r.track_kept, r.local_id);
            pending_reconnect_ = true;
            pending_local_id_ = r.local_id;
            return {};
          },
          [&](const ev::LocalTrackRestored&) -> Actions {
            // Lets the next Reconnected accept a changed id without a republish, and makes the
            // episode count as a restart instead of a resume.
            if (episode_) episode_->track_restored = episode_->restarted = true;
            return {};
          },
          [&](const ev::Disconnected& d) -> Actions {
            phase_ = Phase::Over;
            episode_.reset();
            return {failed("disconnected: " + d.reason)};
          },
          [&](const ev::Tick& t) -> Actions { return on_tick(t, now); },
          [&](const ev::KickDone&) -> Actions {
            if (episode_) episode_->kick_pending = false;
            return {};
          },
          [&](const ev::KickTimedOut&) -> Actions {
            if (episode_ && episode_->kick_pending) return close_and_fail("no media");
            return {};
          },
          [&](const ev::Drop& d) -> Actions {
            if (!live || episode_) return {};
            if (d.mode == protocol::DropMode::Fail) return close_and_fail("debug-drop-room");
            return {act::Simulate{d.mode}};
          },
          [&](const ev::Stats& s) -> Actions {
            return {act::Stats{s.command_id, reconnects_, last_kind_, single_pc_}};
          },
          [&](const ev::Close&) -> Actions {
            phase_ = Phase::Over;
            episode_.reset();
            return {act::Close{}};
          },
          // Joined, JoinFailed, TokenRefreshed: nothing once joined.
          [](const auto&) -> Actions { return {}; },
      },
      e);
}

// Updates the health clocks first, then judges them by phase, so a reading that shows progress
// counts in the same tick.
Actions Link::on_tick(const ev::Tick& t, Instant now) {
  bool progress = false;
  // Any change counts, not just growth, so a total falling from 900 to 100 is progress too. Zero
  // is not, and a missing reading leaves the previous value in place.
  if (t.moved && *t.moved != 0 && (!prev_moved_ || *prev_moved_ != *t.moved)) {
    progress = true;
    last_moved_ = last_healthy_ = now;
  }
  if (t.moved) prev_moved_ = t.moved;
  // A link that hands no frames to the client counts as healthy: silence
  // is judged only while frames are being sent.
  if (!prev_sent_ || t.sent_frames <= *prev_sent_) last_healthy_ = now;
  prev_sent_ = t.sent_frames;

  if (phase_ == Phase::Joined) {
    // The join deadline: 25 seconds after joining without a finished publish closes the link.
    if (idle(now, joined_at_, 25)) {
      phase_ = Phase::Over;
      episode_.reset();
      return {act::Close{}, failed("join: deadline")};
    }
    return {};
  }
  if (!episode_) {
    // The link must have been live for 5 seconds, which gives media time to start, and unhealthy
    // for 3. The new episode is not `counted`, so if media returns without a Reconnecting event
    // the reconnect counter stays as it was.
    if (idle(now, live_since_, 5) && idle(now, last_healthy_, 3)) {
      Episode ep;
      ep.start = now;
      ep.kick_pending = ep.media_confirmed = true;
      episode_ = ep;
      return {connecting("no media"), act::Kick{}};
    }
    return {};
  }
  // Refers into `episode_`, so its fields have to be read before the reset below.
  const Episode& ep = *episode_;
  if (progress && !ep.awaiting_reconnected && ep.media_confirmed) {
    if (ep.counted) {
      last_kind_ = ep.restarted ? ReconnectKind::Restart : ReconnectKind::Resume;
      ++reconnects_;
    }
    episode_.reset();
    live_since_ = last_healthy_ = now;
    return {act::SetState{State::Live, std::nullopt}};
  }
  // An episode may last 30 seconds, but from 10 seconds on it also ends if no bytes moved for 3.
  // If the last bytes moved 8 seconds in, it survives the check at 10 and fails at 11.
  if (idle(now, ep.start, 30) || (idle(now, ep.start, 10) && idle(now, last_moved_, 3))) {
    phase_ = Phase::Over;
    episode_.reset();
    return {act::Close{}, failed("reconnect deadline")};
  }
  return {};
}

// The first event of a room must be Joined; anything else, or none, is turned into a failed join.
Ev first_event(std::optional<Ev> mapped) {
  if (mapped && std::holds_alternative<ev::Joined>(*mapped)) return std::move(*mapped);
  return join_failed("no Connected event");
}

}  // namespace zentor_audio_router::link
