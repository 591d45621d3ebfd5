// A multi-threaded task runtime: a fixed set of worker threads running
// posted tasks. The router keeps two: the general one of 4 workers and the
// "livekit" one of 8.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zentor_audio_router {

class TaskRuntime {
 public:
  // `thread_name` empty keeps the default thread names.
  TaskRuntime(std::size_t workers, std::string thread_name);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  // Runs `task` on a worker once `delay` has passed (never earlier). A timer
  // cannot be cancelled: its task checks whether it still matters.
  void after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Stops the runtime and waits for its workers at most `limit`; workers
  // still busy after that are left to finish on their own.
  bool shutdown_timeout(std::chrono::milliseconds limit);
  // Stops the runtime without waiting.
  void shutdown_background();

  std::size_t workers() const { return workers_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::size_t workers_;
};

}  // namespace zentor_audio_router
