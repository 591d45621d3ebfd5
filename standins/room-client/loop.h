// One thread that runs posted work in order, and work due after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zentor_audio_router::standin {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop() : thread_([this] { run(); }) {}
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void post(std::function<void()> fn) { after(Clock::duration::zero(), std::move(fn)); }
  void after(Clock::duration delay, std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      queue_.push(Item{Clock::now() + delay, seq_++, std::move(fn)});
    }
    cv_.notify_all();
  }
  bool here() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Drops what is still queued and ends the thread.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (here()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
    std::priority_queue<Item, std::vector<Item>, Later> dropped;
    {
      std::lock_guard lk(mu_);
      dropped.swap(queue_);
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

  void run() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      if (queue_.top().at > Clock::now()) {
        cv_.wait_until(lk, queue_.top().at);
        continue;
      }
      auto fn = std::move(const_cast<Item&>(queue_.top()).fn);
      queue_.pop();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace zentor_audio_router::standin
