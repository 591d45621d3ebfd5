// The link task: one per room slot. It runs as a serial actor on a task
// runtime: control messages, results of its own operations, the connect and
// the room's events are queued and handled one at a time, never blocking
// the main loop, the client or a worker of the runtime.
#include <condition_variable>
#include <deque>
#include <exception>

#include "exec.h"
#include "zentor_audio_router/out.h"
#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::link::task {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- completion, closing --------------------------------------------------

struct Completion::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::function<void()>> followers;
};

Completion::Completion() : state_(std::make_shared<State>()) {}

Completion Completion::done_already() {
  Completion c;
  c.complete();
  return c;
}

void Completion::complete() const {
  std::vector<std::function<void()>> followers;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return;
    state_->done = true;
    followers.swap(state_->followers);
  }
  state_->cv.notify_all();
  for (auto& f : followers) f();
}

bool Completion::done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

void Completion::then(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      state_->followers.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool Completion::wait_until(Clock::time_point deadline) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [this] { return state_->done; });
}

bool ClosingCell::set(Completion c) {
  std::lock_guard lk(mu_);
  if (value_) return false;
  value_ = std::move(c);
  return true;
}

std::optional<Completion> ClosingCell::get() const {
  std::lock_guard lk(mu_);
  return value_;
}

bool Closing::finished() const {
  if (!ended.done()) return false;
  auto left = cell ? cell->get() : std::nullopt;
  return !left || left->done();
}

bool Closing::wait_until(Clock::time_point deadline) const {
  if (!ended.wait_until(deadline)) return false;
  auto left = cell ? cell->get() : std::nullopt;
  return !left || left->wait_until(deadline);
}

Completion wait_for_prev(TaskRuntime& rt, const std::optional<Closing>& previous, const Limits& limits) {
  if (!previous) return Completion::done_already();
  Completion out;
  const auto deadline = Clock::now() + limits.prev_close;
  auto second = [&rt, out, deadline, cell = previous->cell, begun = std::make_shared<std::atomic<bool>>(false)] {
    if (begun->exchange(true)) return;
    auto left = cell ? cell->get() : std::nullopt;
    if (!left) return out.complete();
    left->then([out] { out.complete(); });
    rt.after(deadline - Clock::now(), [out] { out.complete(); });
  };
  previous->ended.then(second);
  rt.after(limits.prev_task, second);
  return out;
}

// --- the connect ------------------------------------------------------------

namespace {

using Joined = zentor::Result<std::shared_ptr<rtc::Room>>;

// A connect in flight. Its result is taken once: by the link task, or by
// whoever the task handed the connect to when it gave up on it.
class PendingConnect {
 public:
  explicit PendingConnect(std::function<void()> notify) : notify_(std::move(notify)) {}

  void resolve(Joined r) {
    std::function<void(Joined)> taker;
    {
      std::lock_guard lk(mu_);
      if (result_ || taken_) return;
      if (taker_) {
        taken_ = true;
        taker = std::move(taker_);
      } else {
        result_ = std::move(r);
      }
    }
    if (taker) return taker(std::move(r));
    notify_();
  }

  std::optional<Joined> take() {
    std::lock_guard lk(mu_);
    if (!result_ || taken_) return std::nullopt;
    taken_ = true;
    return std::move(result_);
  }

  // `fn` gets the result, now or when it comes, unless it was taken.
  void hand_to(std::function<void(Joined)> fn) {
    std::optional<Joined> now;
    {
      std::lock_guard lk(mu_);
      if (taken_) return;
      if (result_) {
        taken_ = true;
        now = std::move(result_);
      } else {
        taker_ = std::move(fn);
        return;
      }
    }
    fn(std::move(*now));
  }

 private:
  std::mutex mu_;
  std::function<void()> notify_;
  std::optional<Joined> result_;
  std::function<void(Joined)> taker_;
  bool taken_ = false;
};

// A connect the link gave up on: a room that joins later is left at once.
void close_when_joined(const std::shared_ptr<PendingConnect>& pending) {
  pending->hand_to([](Joined r) {
    if (r) (*r)->close([](zentor::Result<void>) {});
  });
}

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return redact::redact(std::string("panic: ") + ex.what());
  } catch (...) {
    return "panic: ?";
  }
}

}  // namespace

// --- the task -------------------------------------------------------------

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(TaskRuntime& rt, Inputs in)
      : rt_(rt), in_(std::move(in)), link_(Clock::now()), cell_(std::make_shared<ClosingCell>()) {}

  void start() {
    // The task keeps itself until it ends: every wait it starts is bounded.
    self_ = shared_from_this();
    std::weak_ptr<Task> weak = weak_from_this();
    Exec::Env env;
    env.runtime = &rt_;
    env.room = in_.room;
    env.name = in_.participant_name;
    env.up = in_.up;
    env.latest_token = in_.latest_token;
    env.events = [weak](Ev e) {
      auto self = weak.lock();
      return self && self->push(std::move(e));
    };
    env.source = in_.source;
    env.limits = in_.limits;
    exec_ = std::make_unique<Exec>(std::move(env));
    prev_wait_ = wait_for_prev(rt_, in_.previous, in_.limits);
    in_.previous.reset();
    prev_wait_.then([weak] {
      if (auto self = weak.lock()) self->push(PrevDone{});
    });
  }

  bool send(Ctl c) {
    {
      std::lock_guard lk(mu_);
      if (channel_closed_) return false;
      if (std::holds_alternative<CtlClose>(c)) channel_closed_ = true;
    }
    push(std::move(c));
    return true;
  }

  // The slot let go of the channel without a close.
  void sender_dropped() {
    {
      std::lock_guard lk(mu_);
      if (channel_closed_) return;
      channel_closed_ = true;
    }
    push(ChannelClosed{});
  }

  Closing closing() const { return Closing{ended_, cell_}; }

 private:
  struct ChannelClosed {};
  struct PrevDone {};
  struct ConnectReady {};
  struct JoinDeadline {};
  struct WaitOver {};
  using Input = std::variant<Ctl, ChannelClosed, PrevDone, ConnectReady, JoinDeadline, rtc::RoomEvent, Ev, WaitOver>;

  enum class Stage { Waiting, Connecting, FirstEvent, Running, Ending, Ended };

  // False once the task has ended.
  bool push(Input in) {
    {
      std::lock_guard lk(mu_);
      if (ended_flag_) return false;
      box_.push_back(std::move(in));
      if (draining_) return true;
      draining_ = true;
    }
    rt_.spawn([self = shared_from_this()] { self->drain(); });
    return true;
  }

  void drain() {
    for (;;) {
      Input in;
      {
        std::lock_guard lk(mu_);
        if (box_.empty()) {
          draining_ = false;
          return;
        }
        in = std::move(box_.front());
        box_.pop_front();
      }
      try {
        handle(in);
      } catch (...) {
        crashed(std::current_exception());
      }
    }
  }

  void handle(Input& in) {
    if (stage_ == Stage::Ended || stage_ == Stage::Ending) return after_end(in);
    if (auto* c = std::get_if<Ctl>(&in)) return on_ctl(as_event(*c), std::holds_alternative<CtlClose>(*c));
    if (std::holds_alternative<ChannelClosed>(in)) return on_ctl(ev::Close{}, true);
    switch (stage_) {
      case Stage::Waiting:
        if (std::holds_alternative<PrevDone>(in)) connect();
        return;
      case Stage::Connecting:
        if (std::holds_alternative<JoinDeadline>(in)) {
          close_when_joined(pending_);
          run(ev::JoinFailed{"deadline"});
          return finish();
        }
        if (std::holds_alternative<ConnectReady>(in)) return joined();
        if (auto* e = std::get_if<rtc::RoomEvent>(&in)) early_.push_back(std::move(*e));
        return;
      case Stage::FirstEvent:
        if (std::holds_alternative<JoinDeadline>(in)) {
          run(ev::JoinFailed{"deadline"});
          return finish();
        }
        if (auto* e = std::get_if<rtc::RoomEvent>(&in)) return first(*e);
        return;
      case Stage::Running:
        if (auto* e = std::get_if<Ev>(&in)) {
          run(*e);
        } else if (auto* r = std::get_if<rtc::RoomEvent>(&in)) {
          if (auto mapped = exec_->map_event(*r)) run(*mapped);
        }
        if (exec_->closed()) finish();
        return;
      default: return;
    }
  }

  static Ev as_event(const Ctl& c) {
    if (const auto* d = std::get_if<CtlDrop>(&c)) return ev::Drop{d->mode};
    if (const auto* s = std::get_if<CtlStats>(&c)) return ev::Stats{s->command_id};
    return ev::Close{};
  }

  void run(const Ev& e) { exec_->run(link_.on_event(e, Clock::now())); }

  // A control message (a closed channel counts as a close).
  void on_ctl(const Ev& e, bool close) {
    run(e);
    const bool over = close || exec_->closed();
    switch (stage_) {
      case Stage::Waiting:
        if (!over) return;
        // Ended while still waiting: a successor waits on the same predecessor.
        cell_->set(prev_wait_);
        return end();
      case Stage::Connecting:
        if (over) hand_off();
        return;
      case Stage::FirstEvent:
      case Stage::Running:
        if (over || link_.phase() == Link::Phase::Over) finish();
        return;
      default: return;
    }
  }

  void connect() {
    stage_ = Stage::Connecting;
    std::weak_ptr<Task> weak = weak_from_this();
    pending_ = std::make_shared<PendingConnect>([weak] {
      if (auto self = weak.lock()) self->push(ConnectReady{});
    });
    join_deadline_ = Clock::now() + in_.limits.join;
    rt_.after(in_.limits.join, [weak] {
      if (auto self = weak.lock()) self->push(JoinDeadline{});
    });
    rtc::RoomOptions options;
    options.auto_subscribe = false;  // the link subscribes to each track it wants itself
    options.single_peer_connection = true;
    options.configure_peer = rtc::rtc_configuration;
    rtc::RoomEventSink sink = [weak](rtc::RoomEvent e) {
      if (auto self = weak.lock()) self->push(std::move(e));
    };
    const std::string token = in_.latest_token ? in_.latest_token->get().value_or("") : "";
    rt_.spawn([client = in_.client, url = in_.ws_url, token, options, sink, pending = pending_] {
      try {
        client->connect(url, token, options, sink, [pending](Joined r) { pending->resolve(std::move(r)); });
      } catch (const std::exception& e) {
        pending->resolve(zentor::Error(e.what()));
      } catch (...) {
        pending->resolve(zentor::Error("connect crashed"));
      }
    });
  }

  void joined() {
    auto r = pending_->take();
    if (!r) return;
    if (!*r) {
      run(join_failed(r->error().message));
      return finish();
    }
    std::shared_ptr<rtc::Room> room = std::move(**r);
    out::elogf("room {}: joined, single pc: {}", in_.room, room->single_peer_connection());
    exec_->set_room(std::move(room));
    stage_ = Stage::FirstEvent;
    auto early = std::exchange(early_, {});
    for (auto& e : early) {
      if (stage_ != Stage::FirstEvent && stage_ != Stage::Running) break;
      if (stage_ == Stage::FirstEvent) {
        first(e);
      } else if (auto mapped = exec_->map_event(e)) {
        run(*mapped);
        if (exec_->closed()) finish();
      }
    }
  }

  void first(const rtc::RoomEvent& e) {
    run(first_event(exec_->map_event(e)));
    if (exec_->closed()) return finish();
    exec_->start_polling(in_.sent_frames);
    exec_->publish(false);
    stage_ = Stage::Running;
  }

  // Closed while the connect runs: whoever the connect brings is left again.
  void hand_off() {
    stage_ = Stage::Ending;
    close_channel();
    Completion handed;
    auto in_time = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    pending_->hand_to([handed, in_time, late](Joined r) {
      if (!r) return handed.complete();
      std::shared_ptr<rtc::Room> room = std::move(*r);
      if (late->exchange(true)) {
        room->close([](zentor::Result<void>) {});
        return;
      }
      in_time->store(true);
      room->close([handed](zentor::Result<void>) { handed.complete(); });
    });
    rt_.after(join_deadline_ - Clock::now(), [handed, in_time, late] {
      if (!late->exchange(true)) handed.complete();
    });
    cell_->set(handed);
    wait_then_end(handed);
  }

  // The end of a link that ran: queued stats requests are answered, the
  // poller stops, streams not handed over end, and the room is left (also
  // after a failure that did not ask for it, so no participant stays
  // behind); the close gets at most `finish` before the task ends.
  void finish() {
    stage_ = Stage::Ending;
    close_channel();
    if (exec_->has_room()) exec_->close();
    auto closing = exec_->finish();
    release_room();
    if (!closing) return end();
    wait_then_end(*closing);
  }

  void wait_then_end(const Completion& c) {
    std::weak_ptr<Task> weak = weak_from_this();
    auto over = [weak] {
      if (auto self = weak.lock()) self->push(WaitOver{});
    };
    c.then(over);
    rt_.after(in_.limits.finish, over);
  }

  // After the end only control messages still matter: stats requests that
  // were queued are answered "not connected".
  void after_end(Input& in) {
    if (auto* c = std::get_if<Ctl>(&in)) return run(as_event(*c));
    if (stage_ == Stage::Ending && std::holds_alternative<WaitOver>(in)) end();
  }

  void close_channel() {
    std::lock_guard lk(mu_);
    channel_closed_ = true;
  }

  // The room is dropped on a task of its own, away from the link task.
  void release_room() {
    if (auto room = exec_->take_room()) rt_.spawn([room = std::move(room)]() mutable { room.reset(); });
  }

  void end() {
    stage_ = Stage::Ended;
    close_channel();
    {
      std::lock_guard lk(mu_);
      // Queued control messages are still answered; anything else is dropped.
      std::deque<Input> keep;
      for (auto& in : box_) {
        if (std::holds_alternative<Ctl>(in)) keep.push_back(std::move(in));
      }
      box_.swap(keep);
    }
    for (;;) {
      Input in;
      {
        std::lock_guard lk(mu_);
        if (box_.empty()) {
          ended_flag_ = true;
          break;
        }
        in = std::move(box_.front());
        box_.pop_front();
      }
      after_end(in);
    }
    ended_.complete();
    rt_.spawn([self = std::move(self_)] {});
  }

  // An exception in the task: the room shows failed "panic: ..." and a
  // joined room is still left.
  void crashed(std::exception_ptr e) {
    if (stage_ == Stage::Ended) return;
    const std::string reason = panic_text(std::move(e));
    out::elogf("room {}: link failed: {}", in_.room, reason);
    in_.up(UpFailed{reason});
    stage_ = Stage::Ending;
    close_channel();
    try {
      if (exec_->has_room()) exec_->close();
      exec_->finish();
      release_room();
    } catch (...) {
    }
    end();
  }

  TaskRuntime& rt_;
  std::shared_ptr<Task> self_;
  Inputs in_;
  Link link_;
  std::unique_ptr<Exec> exec_;
  std::shared_ptr<ClosingCell> cell_;
  Completion ended_;
  Completion prev_wait_;
  Stage stage_ = Stage::Waiting;
  std::shared_ptr<PendingConnect> pending_;
  Clock::time_point join_deadline_;
  std::vector<rtc::RoomEvent> early_;

  std::mutex mu_;
  std::deque<Input> box_;
  bool draining_ = false;
  bool channel_closed_ = false;
  bool ended_flag_ = false;
};

LinkHandle& LinkHandle::operator=(LinkHandle&& other) noexcept {
  if (this != &other) {
    if (task_) task_->sender_dropped();
    task_ = std::move(other.task_);
    token_ = std::move(other.token_);
  }
  return *this;
}

LinkHandle::~LinkHandle() {
  if (task_) task_->sender_dropped();
}

bool LinkHandle::send(Ctl msg) { return task_ && task_->send(std::move(msg)); }

Closing LinkHandle::close() {
  if (!task_) return Closing{Completion::done_already(), nullptr};
  task_->send(CtlClose{});
  Closing c = task_->closing();
  task_.reset();
  token_.reset();
  return c;
}

LinkHandle spawn(TaskRuntime& runtime, Inputs in) {
  LinkHandle h;
  h.token_ = in.latest_token;
  h.task_ = std::make_shared<Task>(runtime, std::move(in));
  h.task_->start();
  return h;
}

}  // namespace zentor_audio_router::link::task
