/*
 * Carries out the link's actions against the room client and turns room events into link events.
 * Actions go through run_one, which updates the local maps, reports upward or starts a background
 * operation; map_event goes the other way and also keeps the maps of publications and streams up
 * to date. Background work captures copies of the room, the sinks and the settings rather than the
 * Exec, so it may finish after the Exec is gone, and its outcome comes back as an event, an upward
 * answer or a log line. The room has to be set before the operations that need it, and finish()
 * ends polling and closes what is still held.
 */
#include "exec.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "zentor_audio_router/out.h"
#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::link::task {

namespace {

// Merges several lambdas into one visitor for std::visit. The visits in this code have no
// catch-all branch, so adding an alternative to Action or to the room events breaks the build
// until it gets a branch here.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Rethrows the exception to learn its type, since an exception_ptr gives no direct access to the
// object. The text is copied into the returned string before the exception is released; a thrown
// object not derived from std::exception becomes "?".
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "?";
  }
}

// Starts an operation of the client on the runtime and watches it: the
// outcome gets its result, or none when `limit` passed first (a late result
// is then ignored). An operation that throws fails with the exception's text.
template <typename T>
void within(TaskRuntime& rt, std::chrono::milliseconds limit, std::function<void(rtc::Done<T>)> start,
            std::function<void(std::optional<zentor::Result<T>>)> outcome) {
  // The result and the timer race for this one flag. exchange returns the old value, so the first
  // to arrive sees false and delivers the outcome, and the other sees true and does nothing. It is
  // shared because both callbacks outlive this call.
  auto once = std::make_shared<std::atomic<bool>>(false);
  rtc::Done<T> finish = [once, outcome](zentor::Result<T> r) {
    if (!once->exchange(true)) outcome(std::move(r));
  };
  rt.spawn([start = std::move(start), finish] {
    try {
      start(finish);
    } catch (...) {
      // Goes through the same `finish`, so an operation that reported its result and then threw
      // still gives one outcome.
      finish(zentor::Error(what_of(std::current_exception())));
    }
  });
  // The limit counts from this call, not from the moment the spawned task begins to run, so time
  // spent waiting for the runtime is included.
  rt.after(limit, [once, outcome] {
    if (!once->exchange(true)) outcome(std::nullopt);
  });
}

// Fail has no scenario of its own and would land in the default as a signal reconnect, which is
// why Exec::simulate turns it away before calling this.
rtc::Scenario scenario_of(protocol::DropMode m) {
  switch (m) {
    case protocol::DropMode::Full: return rtc::Scenario::FullReconnect;
    case protocol::DropMode::NodeFailure: return rtc::Scenario::NodeFailure;
    case protocol::DropMode::ServerLeave: return rtc::Scenario::ServerLeave;
    default: return rtc::Scenario::SignalReconnect;
  }
}

// Publishes the send track: first unpublishes every "bridge" publication,
// one after the other, then publishes a new "bridge" track.
class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  Publisher(std::uint64_t room, std::shared_ptr<rtc::LocalParticipant> lp, std::shared_ptr<rtc::NativeAudioSource> source,
            bool republish, EventSink events)
      : room_(room), lp_(std::move(lp)), source_(std::move(source)), republish_(republish), events_(std::move(events)) {}

  // Takes the sids of the old publications up front, so the indexes used by step() stay valid
  // while unpublishing changes the participant's own list. Needs the object to be owned by a
  // shared_ptr already, because step() calls shared_from_this().
  void start() {
    for (const auto& p : lp_->publications()) {
      if (p.name == "bridge") old_.push_back(p.sid);
    }
    step(0);
  }

 private:
  // Handles one old publication per call and moves on from the callback. With two old ones the
  // calls are step(0), step(1) and step(2), and the last one publishes; with none, step(0)
  // publishes at once.
  void step(std::size_t i) {
    // Nothing else holds the Publisher once start() has returned, so each pending callback must
    // carry this reference to keep it alive until the last one ends.
    auto self = shared_from_this();
    if (i < old_.size()) {
      lp_->unpublish_track(old_[i], [self, i](zentor::Result<void> r) {
        // A failed unpublish is logged and skipped; it does not keep the new track from being
        // published.
        if (!r) out::elogf("room {}: unpublish {}: {}", self->room_, self->old_[i], r.error().message);
        self->step(i + 1);
      });
      return;
    }
    rtc::PublishOptions options;
    options.dtx = false;
    options.source = rtc::TrackSource::Microphone;
    lp_->publish_track(rtc::LocalAudioTrack{"bridge", source_}, options,
                       [self](zentor::Result<rtc::LocalPublication> r) {
                         // The view points into the message owned by `r`, which lives until this
                         // callback returns; published() builds its own redacted text from it
                         // before then. An empty optional means success.
                         std::optional<std::string_view> error;
                         if (!r) error = r.error().message;
                         self->events_(published(self->republish_, error));
                       });
  }

  std::uint64_t room_;
  std::shared_ptr<rtc::LocalParticipant> lp_;
  std::shared_ptr<rtc::NativeAudioSource> source_;
  bool republish_;
  EventSink events_;
  std::vector<std::string> old_;
};

}  // namespace

// The health poller: once a second (the first at once) it reads the bytes
// the room's candidate pairs sent, waits for the reading at most
// `poll_wait`, and hands a tick to the link. A reading that is late stays
// the one in flight; no second one is started beside it.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // The runtime is held by reference and must outlive the poller and its pending timers. `sent`
  // may be null, in which case the ticks report 0 sent frames.
  Poller(TaskRuntime& rt, std::shared_ptr<rtc::Room> room, std::shared_ptr<std::atomic<std::uint64_t>> sent,
         EventSink events, Limits limits)
      : rt_(rt), room_(std::move(room)), sent_(std::move(sent)), events_(std::move(events)), limits_(limits) {}

  void start() {
    // Holds the planned time of a tick rather than the time it really ran, so small delays do not
    // add up: with a period of one second, a tick planned for 10.0 that runs at 10.2 still plans
    // the next for 11.0.
    next_ = std::chrono::steady_clock::now();
    tick();
  }
  // Just sets the flag. A timer already set still fires, and tick() and deliver() then return
  // without sending anything; the poller is freed when the last timer or callback lets go of it.
  void stop() { stopped_ = true; }

 private:
  struct Sample {
    Completion done;
    std::optional<std::uint64_t> value;  // written before `done` completes
  };

  // Each call joins the reading in flight or starts one, sets up one delivery for this tick and
  // then schedules the next call. The calls form a chain, so `next_` needs no lock, whereas
  // `in_flight_` is also cleared from completions and is guarded by `mu_`.
  void tick() {
    if (stopped_) return;
    auto self = shared_from_this();
    std::shared_ptr<Sample> sample;
    bool start_read = false;
    {
      std::lock_guard lk(mu_);
      if (!in_flight_) {
        in_flight_ = std::make_shared<Sample>();
        start_read = true;
      }
      sample = in_flight_;
    }
    if (start_read) {
      rt_.spawn([room = room_, sample] {
        try {
          room->get_stats([sample](zentor::Result<rtc::SessionStats> r) {
            // A failed reading leaves `value` empty but still completes, so the tick goes out
            // without a byte count instead of waiting for the timeout.
            if (r) sample->value = moved_bytes(*r);
            sample->done.complete();
          });
        } catch (...) {
          // Without this a throw would leave the sample in flight for good, and every later tick
          // would wait on it in vain.
          sample->done.complete();
        }
      });
    }
    // Belongs to this tick, not to the sample: several ticks may wait on the same slow reading,
    // and each must send its own event exactly once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto deliver = [self, sample, once](bool in_time) {
      if (once->exchange(true) || self->stopped_) return;
      std::optional<std::uint64_t> moved;
      if (in_time) {
        moved = sample->value;
        std::lock_guard lk(self->mu_);
        // The slot is freed by a tick that gets the reading in time. If the timeout came first,
        // `once` stops the late completion before this point, so the sample stays and a later tick
        // picks up its value. The comparison keeps a delivery from clearing a newer sample that
        // has taken the slot.
        if (self->in_flight_ == sample) self->in_flight_.reset();
      }
      // The sink returns false once the link task has ended, and that ends the polling as well.
      if (!self->events_(ev::Tick{moved, self->sent_ ? self->sent_->load() : 0})) self->stopped_ = true;
    };
    // Registered before the timer below; whichever of the two runs first claims this tick through
    // `once`.
    sample->done.then([deliver] { deliver(true); });
    rt_.after(limits_.poll_wait, [deliver] { deliver(false); });
    // Once a second from the start; after a stall the ticks go on from now
    // instead of catching up in a burst.
    next_ = std::max(next_ + limits_.poll_every, std::chrono::steady_clock::now());
    rt_.after(next_ - std::chrono::steady_clock::now(), [self] { self->tick(); });
  }

  TaskRuntime& rt_;
  std::shared_ptr<rtc::Room> room_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  EventSink events_;
  Limits limits_;
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::shared_ptr<Sample> in_flight_;
};

Exec::Exec(Env env) : env_(std::move(env)) {}

// Dropping the pointer would not end the polling, since the poller's timers hold references to it;
// it has to be told to stop.
Exec::~Exec() {
  if (poller_) poller_->stop();
}

// Keeps the order of the list, on which the link relies: a Close placed before a failed state, for
// instance, is started before the failure is reported.
void Exec::run(const Actions& actions) {
  for (const auto& a : actions) run_one(a);
}

void Exec::run_one(const Action& action) {
  std::visit(overloaded{
                 [&](const act::SetState& s) {
                   switch (s.state) {
                     case State::Connecting: env_.up(UpConnecting{s.text}); break;
                     case State::Live: env_.up(UpLive{}); break;
                     case State::Failed: {
                       // The newest token is stored before the failure goes up, so that it is
                       // already in the cell when the receiver reacts to UpFailed.
                       if (room_ && env_.latest_token) env_.latest_token->set(room_->token());
                       const std::string reason = s.text.value_or("");
                       out::elogf("room {}: link failed: {}", env_.room, reason);
                       closed_ = true;
                       env_.up(UpFailed{reason});
                       break;
                     }
                   }
                 },
                 [&](const act::Roster& r) { env_.up(UpParticipants{r.identities}); },
                 [&](const act::Subscribe& s) {
                   // A track unpublished in the meantime is no longer in the map, and the request
                   // is dropped silently.
                   if (auto it = pubs_.find(s.track_id); it != pubs_.end()) it->second->set_subscribed(true);
                 },
                 [&](const act::HandOver& h) {
                   // Ownership of the stream leaves the Exec here. The entry is erased, so a later
                   // drop_stream() or finish() will not close a stream that the receiver is using,
                   // and a second HandOver for the same id finds nothing.
                   auto it = received_.find(h.track_id);
                   if (it == received_.end()) return;
                   auto stream = std::move(it->second);
                   received_.erase(it);
                   env_.up(UpTrack{h.track_id, std::move(stream)});
                 },
                 [&](const act::DropTrack& d) {
                   // Closes the stream if it is still held here. UpTrackGone is sent either way,
                   // because a stream handed over earlier is known only to the receiver.
                   drop_stream(d.track_id);
                   env_.up(UpTrackGone{d.track_id});
                 },
                 [&](const act::SetName&) { set_name(); },
                 [&](const act::Kick&) { kick(); },
                 [&](const act::Simulate& s) { simulate(s.mode); },
                 [&](const act::Republish&) { publish(true); },
                 [&](const act::Close&) { close(); },
                 [&](const act::Stats& s) { stats(s.command_id, Counters{s.reconnects, s.last, s.single_pc}); },
                 [&](const act::StatsUnavailable& s) {
                   env_.up(UpStatsAnswer{s.command_id, std::string("not connected")});
                 },
             },
             action);
}

void Exec::drop_stream(const std::string& id) {
  auto it = received_.find(id);
  if (it == received_.end()) return;
  it->second->close();
  received_.erase(it);
}

// Stores the publication under its sid, where the Subscribe action looks it up, and returns the
// description the link decides on. It must run before the link sees the event, or the Subscribe it
// answers with would find no publication.
Pub Exec::remember(const std::string& owner, const std::shared_ptr<rtc::RemotePublication>& publication) {
  Pub p{publication->sid(), owner, publication->kind() == rtc::TrackKind::Audio};
  pubs_[p.track_id] = publication;
  return p;
}

// Not a pure translation: it also fills and empties `pubs_` and `received_`, so each room event
// should pass through once and in order. An empty result means there is nothing for the link to
// act on.
std::optional<Ev> Exec::map_event(const rtc::RoomEvent& event) {
  return std::visit(
      overloaded{
          [&](const rtc::ev::Connected& c) -> std::optional<Ev> {
            ev::Joined j;
            j.local_id = room_ ? room_->local_participant()->sid() : std::string();
            j.single_pc = room_ && room_->single_peer_connection();
            for (const auto& p : c.participants) {
              j.identities.push_back(p.identity);
              for (const auto& pub : p.publications) j.pubs.push_back(remember(p.identity, pub));
            }
            return j;
          },
          [&](const rtc::ev::ParticipantConnected& p) -> std::optional<Ev> { return ev::ParticipantJoined{p.identity}; },
          [&](const rtc::ev::ParticipantDisconnected& p) -> std::optional<Ev> { return ev::ParticipantLeft{p.identity}; },
          [&](const rtc::ev::TrackPublished& t) -> std::optional<Ev> {
            return ev::RemotePublished{remember(t.identity, t.publication)};
          },
          [&](const rtc::ev::TrackSubscribed& t) -> std::optional<Ev> {
            if (!t.track || t.track->kind() != rtc::TrackKind::Audio) return std::nullopt;
            const std::string id = t.track->sid();
            auto stream = t.track->open_audio_stream(rtc::kSampleRate, rtc::kChannels);
            if (!stream) {
              out::elogf("room {}: stream {}: {}", env_.room, id, stream.error().message);
              return std::nullopt;
            }
            // Done after the new stream has opened, so a failed open leaves the earlier stream of
            // this track in place, while a successful one closes it before the entry is replaced.
            drop_stream(id);
            received_[id] = std::move(*stream);
            // The stream waits in `received_` until the link answers with HandOver. If it does not
            // want the track, the stream stays there until the track goes away or finish() closes
            // it.
            return ev::Subscribed{id};
          },
          [&](const rtc::ev::TrackUnsubscribed& t) -> std::optional<Ev> {
            // The publication stays in `pubs_`, so the track can be subscribed again; the
            // unpublish branch below removes it too.
            drop_stream(t.sid);
            return ev::Unsubscribed{t.sid};
          },
          [&](const rtc::ev::TrackUnpublished& t) -> std::optional<Ev> {
            drop_stream(t.sid);
            pubs_.erase(t.sid);
            return ev::Unsubscribed{t.sid};
          },
          [&](const rtc::ev::LocalTrackRepublished&) -> std::optional<Ev> { return ev::LocalTrackRestored{}; },
          [&](const rtc::ev::Reconnecting&) -> std::optional<Ev> { return ev::Reconnecting{}; },
          [&](const rtc::ev::Reconnected&) -> std::optional<Ev> {
            ev::Reconnected r;
            if (room_) {
              auto lp = room_->local_participant();
              r.local_id = lp->sid();
              // The track counts as kept when one of the local publications is still named
              // "bridge", the name the Publisher gives and looks for.
              for (const auto& p : lp->publications()) r.track_kept = r.track_kept || p.name == "bridge";
            }
            return r;
          },
          [&](const rtc::ev::Disconnected& d) -> std::optional<Ev> { return disconnected(d.reason); },
          [&](const rtc::ev::TokenRefreshed&) -> std::optional<Ev> {
            if (room_ && env_.latest_token) env_.latest_token->set(room_->token());
            return ev::TokenRefreshed{};
          },
          [&](const rtc::ev::Ended&) -> std::optional<Ev> { return disconnected("event stream ended"); },
      },
      event);
}

// The outcome comes back as a Published event with the same `republish` flag, also when starting
// the Publisher throws, so the link is not left waiting for an answer.
void Exec::publish(bool republish) {
  if (!room_) return;
  env_.runtime->spawn([room = room_, n = env_.room, source = env_.source, republish, events = env_.events] {
    try {
      std::make_shared<Publisher>(n, room->local_participant(), source, republish, events)->start();
    } catch (...) {
      events(published(republish, what_of(std::current_exception())));
    }
  });
}

// Marks the link closed even when there is no room. The completion is stored before the task
// starts, so a second call does nothing and finish() can return it while the close is still
// running.
void Exec::close() {
  closed_ = true;
  if (close_ || !room_) return;
  Completion done;
  close_ = done;
  env_.runtime->spawn([room = room_, n = env_.room, done] {
    auto finish = [n, done](zentor::Result<void> r) {
      if (!r) out::elogf("room {}: close: {}", n, r.error().message);
      // Completes after a failed close too; otherwise whoever waits on the completion from
      // finish() would wait forever.
      done.complete();
    };
    try {
      room->close(finish);
    } catch (...) {
      finish(zentor::Error(what_of(std::current_exception())));
    }
  });
}

// A second call has no effect while a poller exists, even a stopped one.
void Exec::start_polling(std::shared_ptr<std::atomic<std::uint64_t>> sent_frames) {
  if (!room_ || poller_) return;
  poller_ = std::make_shared<Poller>(*env_.runtime, room_, std::move(sent_frames), env_.events, env_.limits);
  poller_->start();
}

// Gives an answer in each case, with the command id that ties it to the question: no room,
// timeout, an error with redacted text, or the numbers. The counters are taken at the time of the
// question, not when the room's statistics arrive.
void Exec::stats(std::uint64_t command_id, const Counters& counters) {
  auto up = env_.up;
  if (!room_) return up(UpStatsAnswer{command_id, std::string("not connected")});
  within<rtc::SessionStats>(
      *env_.runtime, env_.limits.stats, [room = room_](rtc::Done<rtc::SessionStats> done) { room->get_stats(done); },
      [up, command_id, counters](std::optional<zentor::Result<rtc::SessionStats>> r) {
        // The outer optional is empty on a timeout; the Result inside it tells an error from a
        // value, hence the two checks and the double dereference below.
        if (!r) return up(UpStatsAnswer{command_id, std::string("stats: timeout")});
        if (!*r) return up(UpStatsAnswer{command_id, "stats: " + redact::redact(r->error().message)});
        up(UpStatsAnswer{command_id, nlohmann::json{{"stats", debug_stats(**r, counters)}}});
      });
}

void Exec::set_name() {
  if (!room_ || env_.name.empty()) return;
  within<void>(
      *env_.runtime, env_.limits.rename,
      [room = room_, name = env_.name](rtc::Done<void> done) {
        auto lp = room->local_participant();
        // The update takes name and metadata together, so the current metadata is passed along
        // with the new name.
        lp->update_info(name, lp->metadata(), done);
      },
      [n = env_.room](std::optional<zentor::Result<void>> r) {
        if (!r) return out::elogf("room {}: set_name: request timeout", n);
        if (!*r) out::elogf("room {}: set_name: {}", n, r->error().message);
      });
}

// Provokes a signal reconnect to revive a link without media. A result of either kind, even an
// error, counts as KickDone; KickTimedOut is sent when no answer came within the limit, and the
// link may then give up.
void Exec::kick() {
  if (!room_) return;
  within<void>(
      *env_.runtime, env_.limits.kick,
      [room = room_](rtc::Done<void> done) { room->simulate(rtc::Scenario::SignalReconnect, done); },
      [events = env_.events](std::optional<zentor::Result<void>> r) {
        if (r) {
          events(ev::KickDone{});
        } else {
          events(ev::KickTimedOut{});
        }
      });
}

// The outcome is just logged. What the drop does to the link shows up through the room's own
// events.
void Exec::simulate(protocol::DropMode mode) {
  if (!room_ || mode == protocol::DropMode::Fail) return;
  within<void>(
      *env_.runtime, env_.limits.simulate,
      [room = room_, s = scenario_of(mode)](rtc::Done<void> done) { room->simulate(s, done); },
      [n = env_.room, name = std::string(protocol::debug_name(mode))](std::optional<zentor::Result<void>> r) {
        if (!r) return out::elogf("room {}: simulate {} timed out", n, name);
        if (!*r) out::elogf("room {}: simulate {}: {}", n, name, r->error().message);
      });
}

// Streams already handed over are not in `received_` and stay open. An empty result means no close
// was started, so there is nothing to wait for.
std::optional<Completion> Exec::finish() {
  if (poller_) poller_->stop();
  for (auto& [id, stream] : received_) stream->close();
  received_.clear();
  pubs_.clear();
  return close_;
}

}  // namespace zentor_audio_router::link::task
