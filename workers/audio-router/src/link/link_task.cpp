// The link task: one per room slot. It runs as a serial actor on a task
// runtime: control messages, the join result and room events are queued
// and handled one at a time, never blocking the main loop or the client.
#include <algorithm>
#include <deque>
#include <map>

#include "zentor_audio_router/link.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::link::task {

using namespace std::chrono_literals;

bool finished(const Closing& c) { return !c.valid() || c.wait_for(0s) == std::future_status::ready; }

namespace {

struct Joined {
  zentor::Result<std::shared_ptr<rtc::Room>> room;
};
using Input = std::variant<Ctl, Joined, rtc::RoomEvent>;

bool is_bridge(const std::string& identity) { return identity.find("-bridge-") != std::string::npos; }

}  // namespace

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(TaskRuntime& runtime, Inputs in) : runtime_(runtime), in_(std::move(in)), done_(done_p_.get_future().share()) {}

  void start() {
    runtime_.spawn([self = shared_from_this()] { self->connect(); });
  }

  bool send(Ctl c) {
    {
      std::lock_guard lk(mu_);
      if (channel_closed_) return false;
      if (std::holds_alternative<CtlClose>(c)) channel_closed_ = true;
    }
    enqueue(std::move(c));
    return true;
  }

  Closing done() const { return done_; }

 private:
  // Waits for the previous link of the room, then joins. Runs on the runtime.
  void connect() {
    if (in_.previous && in_.previous->valid()) in_.previous->wait_for(2s);
    if (over()) return;
    rtc::RoomOptions options;
    auto token = in_.latest_token ? in_.latest_token->get() : std::nullopt;
    std::weak_ptr<Task> weak = weak_from_this();
    auto room = in_.client->connect(in_.ws_url, token.value_or(""), options, [weak](rtc::RoomEvent ev) {
      if (auto self = weak.lock()) self->enqueue(std::move(ev));
    });
    enqueue(Joined{std::move(room)});
  }

  bool over() {
    std::lock_guard lk(mu_);
    return ended_;
  }

  void enqueue(Input in) {
    {
      std::unique_lock lk(mu_);
      if (ended_) {
        lk.unlock();
        // A room that joined after the link gave up is left at once.
        if (auto* j = std::get_if<Joined>(&in); j && j->room) (*j->room)->close();
        return;
      }
      box_.push_back(std::move(in));
      if (draining_) return;
      draining_ = true;
    }
    runtime_.spawn([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      Input in;
      {
        std::lock_guard lk(mu_);
        if (box_.empty() || ended_) {
          draining_ = false;
          return;
        }
        in = std::move(box_.front());
        box_.pop_front();
      }
      std::visit([this](auto& v) { handle(v); }, in);
    }
  }

  void up(Up msg) { in_.up(std::move(msg)); }

  void fail(std::string reason) {
    out::elogf("room {}: link failed: {}", in_.room, reason);
    up(UpFailed{std::move(reason)});
    finish();
  }

  void finish() {
    std::shared_ptr<rtc::Room> room;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      channel_closed_ = true;
      box_.clear();
      room = std::move(room_);
    }
    if (room) room->close();
    done_p_.set_value();
  }

  void handle(Ctl& c) {
    if (auto* s = std::get_if<CtlStats>(&c)) {
      up(UpStatsAnswer{s->command_id, std::string(room_ ? "stats: not available in this build" : "not connected")});
    } else if (auto* d = std::get_if<CtlDrop>(&c)) {
      if (!live_) return;
      if (d->mode == protocol::DropMode::Fail) return fail("debug-drop-room");
      out::elogf("room {}: simulate {}: not available in this build", in_.room, protocol::debug_name(d->mode));
    } else {
      finish();
    }
  }

  void handle(Joined& j) {
    if (!j.room) return fail("join: " + j.room.error().message);
    room_ = std::move(*j.room);
    out::elogf("room {}: joined", in_.room);
    // Events the client sent before its connect returned.
    for (auto& ev : std::exchange(early_, {})) {
      if (over()) return;
      handle(ev);
    }
  }

  void set_roster(std::vector<std::string> list) {
    std::erase_if(list, is_bridge);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    roster_ = list;
    up(UpParticipants{std::move(list)});
  }

  void subscribe(const rtc::RemotePublication& p) {
    if (!p.audio || is_bridge(p.owner) || !room_) return;
    if (!owners_.emplace(p.track_id, p.owner).second) return;
    if (auto ok = room_->set_subscribed(p.track_id, true); !ok) {
      out::elogf("room {}: subscribe {}: {}", in_.room, p.track_id, ok.error().message);
    }
  }

  void drop_track(const std::string& id) {
    owners_.erase(id);
    up(UpTrackGone{id});
  }

  void handle(rtc::RoomEvent& ev) {
    if (!room_) return early_.push_back(std::move(ev));
    if (auto* c = std::get_if<rtc::ev::Connected>(&ev)) {
      set_roster(c->participants);
      for (const auto& p : c->publications) subscribe(p);
      if (auto ok = room_->publish_audio("bridge", in_.source); !ok) return fail("join: publish: " + ok.error().message);
      live_ = true;
      up(UpLive{});
    } else if (auto* pj = std::get_if<rtc::ev::ParticipantConnected>(&ev)) {
      if (is_bridge(pj->identity) || std::find(roster_.begin(), roster_.end(), pj->identity) != roster_.end()) return;
      auto list = roster_;
      list.push_back(pj->identity);
      set_roster(std::move(list));
    } else if (auto* pl = std::get_if<rtc::ev::ParticipantDisconnected>(&ev)) {
      std::vector<std::string> gone;
      for (const auto& [id, owner] : owners_) {
        if (owner == pl->identity) gone.push_back(id);
      }
      for (const auto& id : gone) drop_track(id);
      auto list = roster_;
      if (std::erase(list, pl->identity) > 0) set_roster(std::move(list));
    } else if (auto* tp = std::get_if<rtc::ev::TrackPublished>(&ev)) {
      subscribe(tp->publication);
    } else if (auto* ts = std::get_if<rtc::ev::TrackSubscribed>(&ev)) {
      if (!ts->audio || !owners_.contains(ts->track_id)) return;
      auto stream = room_->open_audio_stream(ts->track_id, rtc::kSampleRate, rtc::kChannels);
      if (!stream) return out::elogf("room {}: stream {}: {}", in_.room, ts->track_id, stream.error().message);
      up(UpTrack{ts->track_id, std::move(*stream)});
    } else if (auto* tu = std::get_if<rtc::ev::TrackUnsubscribed>(&ev)) {
      if (owners_.contains(tu->track_id)) drop_track(tu->track_id);
    } else if (auto* tn = std::get_if<rtc::ev::TrackUnpublished>(&ev)) {
      if (owners_.contains(tn->track_id)) drop_track(tn->track_id);
    } else if (auto* d = std::get_if<rtc::ev::Disconnected>(&ev)) {
      fail("disconnected: " + d->reason);
    }
  }

  TaskRuntime& runtime_;
  Inputs in_;
  std::promise<void> done_p_;
  Closing done_;

  std::mutex mu_;
  std::deque<Input> box_;
  bool draining_ = false;
  bool channel_closed_ = false;
  bool ended_ = false;
  std::shared_ptr<rtc::Room> room_;

  // Touched only by the handlers, one input at a time.
  bool live_ = false;
  std::vector<rtc::RoomEvent> early_;
  std::vector<std::string> roster_;
  std::map<std::string, std::string> owners_;  // subscribed track id -> owner
};

bool LinkHandle::send(Ctl msg) { return task_ && task_->send(std::move(msg)); }

Closing LinkHandle::close() {
  if (!task_) {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }
  task_->send(CtlClose{});
  Closing done = task_->done();
  task_.reset();
  token_.reset();
  return done;
}

LinkHandle spawn(TaskRuntime& runtime, Inputs in) {
  LinkHandle h;
  h.token_ = in.latest_token;
  h.task_ = std::make_shared<Task>(runtime, std::move(in));
  h.task_->start();
  return h;
}

}  // namespace zentor_audio_router::link::task
