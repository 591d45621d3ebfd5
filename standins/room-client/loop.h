// One thread that runs posted work in order, and work due after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zentor_audio_router::standin {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop() : thread_([s = state_] { run(*s); }) {}
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void post(std::function<void()> fn) { after(Clock::duration::zero(), std::move(fn)); }
  void after(Clock::duration delay, std::function<void()> fn) {
    {
      std::lock_guard lk(state_->mu);
      if (state_->stopped) return;
      state_->queue.push(Item{Clock::now() + delay, state_->seq++, std::move(fn)});
    }
    state_->cv.notify_all();
  }
  bool here() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Drops what is still queued and ends the thread. Called from a piece of
  // its own work (which may be destroying the loop), the thread is let go:
  // it ends on its own once that work returns.
  void stop() {
    {
      std::lock_guard lk(state_->mu);
      if (state_->stopped) return;
      state_->stopped = true;
    }
    state_->cv.notify_all();
    if (here()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    Queue dropped;
    {
      std::lock_guard lk(state_->mu);
      dropped.swap(state_->queue);
    }
  }

 private:
  struct Item {
    Clock::time_point at;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
  };
  using Queue = std::priority_queue<Item, std::vector<Item>, Later>;
  // Shared with the thread, so that a thread let go never outlives it.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Queue queue;
    std::uint64_t seq = 0;
    bool stopped = false;
  };

  static void run(State& s) {
    std::unique_lock lk(s.mu);
    while (!s.stopped) {
      if (s.queue.empty()) {
        s.cv.wait(lk);
        continue;
      }
      // A copy: the wait reads its deadline again after waking, and work
      // posted meanwhile may have moved the queue's storage.
      if (const Clock::time_point due = s.queue.top().at; due > Clock::now()) {
        s.cv.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(const_cast<Item&>(s.queue.top()).fn);
      s.queue.pop();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace zentor_audio_router::standin
