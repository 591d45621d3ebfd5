#include "zentor/core/blocking_pool.h"

#include <thread>

namespace zentor::main {

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  int idle_waiters = 0;  // callers of wait_idle
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(new State{max_threads == 0 ? 1 : max_threads, keep_alive}) {}

void BlockingPool::submit(std::function<void()> job) {
  State* s = state_;
  bool spawn = false;
  bool wake = false;  // a thread waits for work (busy ones look again when done)
  {
    std::lock_guard lock(s->mu);
    s->jobs.push_back(std::move(job));
    // Each waiting thread takes one job: a job beyond them gets a thread of
    // its own rather than wait behind another command.
    if (s->jobs.size() > s->idle && s->threads < s->max_threads) {
      ++s->threads;
      spawn = true;
    }
    wake = s->idle > 0;
  }
  if (spawn) {
    try {
      std::thread(worker, s).detach();
    } catch (...) {
      std::lock_guard lock(s->mu);
      --s->threads;  // the queued job waits for a running thread
    }
  }
  if (wake) s->work_cv.notify_one();
}

void BlockingPool::worker(State* s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->jobs.empty()) {
      ++s->idle;
      bool got = s->work_cv.wait_for(lock, s->keep_alive, [&] { return !s->jobs.empty(); });
      --s->idle;
      if (!got) {
        --s->threads;
        return;
      }
    }
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    ++s->running;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own failures; nothing may escape a pool thread.
    }
    job = nullptr;
    lock.lock();
    --s->running;
    if (s->running == 0 && s->jobs.empty() && s->idle_waiters > 0) s->idle_cv.notify_all();
  }
}

std::size_t BlockingPool::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size() + state_->running;
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  ++state_->idle_waiters;
  const bool idle =
      state_->idle_cv.wait_until(lock, deadline, [&] { return state_->jobs.empty() && state_->running == 0; });
  --state_->idle_waiters;
  return idle;
}

}  // namespace zentor::main
