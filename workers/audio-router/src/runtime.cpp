/*
 * Runs posted and delayed tasks on detached threads that share one io_context. Each thread holds
 * the state through a shared_ptr, counts itself out once `run` returns and wakes a waiting
 * shutdown. Shutdown drops the work guard and stops the context, so queued tasks not yet begun
 * stay unrun, and it can wait a bounded time for the count to reach zero.
 */
#include "zentor_audio_router/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zentor_audio_router {

namespace asio = boost::asio;

// Shared with the workers, so a worker left behind never outlives it.
struct TaskRuntime::State {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

TaskRuntime::TaskRuntime(std::size_t workers, std::string thread_name)
    : state_(std::make_shared<State>()), workers_(workers) {
  // Set before the first thread starts, so a worker that ends early never counts down from zero.
  state_->running = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    std::thread([s = state_, thread_name] {
      if (!thread_name.empty()) pthread_setname_np(pthread_self(), thread_name.c_str());
      s->io.run();
      {
        std::lock_guard lk(s->mu);
        --s->running;
      }
      s->cv.notify_all();
    }).detach();
  }
}

// Tasks still running get a moment to finish before their runtime goes.
TaskRuntime::~TaskRuntime() { shutdown_timeout(std::chrono::seconds(2)); }

void TaskRuntime::spawn(std::function<void()> task) { asio::post(state_->io, std::move(task)); }

void TaskRuntime::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(state_->io, delay);
  // The handler holds the timer, since destroying it would cancel the wait and the task would not
  // run.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

bool TaskRuntime::shutdown_timeout(std::chrono::milliseconds limit) {
  shutdown_background();
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [this] { return state_->running == 0; });
}

void TaskRuntime::shutdown_background() {
  state_->guard.reset();
  state_->io.stop();
}

}  // namespace zentor_audio_router
