// A pool of threads for jobs that may block: it grows up to a limit, keeps
// idle threads for a while and queues jobs beyond the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zentor::main {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Threads are detached; jobs still running when the pool goes away keep
  // their thread until they return.
  ~BlockingPool() = default;

  void submit(std::function<void()> job);
  // Jobs queued or running.
  std::size_t pending() const;
  // Waits until no job is queued or running; false when the deadline passed.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  static void worker(State* s);
  State* state_;  // shared with the detached threads, never freed
};

}  // namespace zentor::main
