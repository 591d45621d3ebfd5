// One launch description running on a thread of its own: counts the
// buffers reaching its sink, publishes frame rates and errors, restarts the
// media at end-of-stream and stops on request within a bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelvo_verdask/config.h"

namespace kelvo_verdask::session {

struct SharedMetrics {
  std::mutex mutex;
  config::SessionMetrics metrics;
};

// The thread body: returns when the pipeline fails, ends for good or is
// stopped through `stop`.
void run_pipeline(std::uint32_t session_id, const std::string& description, std::shared_ptr<SharedMetrics> metrics,
                  std::shared_ptr<std::atomic<bool>> stop);

// What the orchestrator and the profiler need of a running session; a
// PipelineSession in real runs, a scripted one in tests.
class Session {
 public:
  virtual ~Session() = default;
  // Starts the session; false when it failed within its start wait.
  virtual bool start() = 0;
  virtual config::SessionMetrics get_metrics() const = 0;
  virtual void stop() = 0;
};

class PipelineSession final : public Session {
 public:
  PipelineSession(std::uint32_t session_id, std::string description);
  ~PipelineSession() override;
  PipelineSession(const PipelineSession&) = delete;
  PipelineSession& operator=(const PipelineSession&) = delete;

  // Starts the thread and gives it 500 ms; false when it failed by then.
  bool start() override;
  config::SessionMetrics get_metrics() const override;
  // Sets the stop flag and waits at most 5 s for the thread; a thread that
  // is not done by then is left to finish by itself.
  void stop() override;

  std::uint32_t session_id() const { return session_id_; }
  const std::string& description() const { return description_; }

 private:
  struct Thread;

  std::uint32_t session_id_;
  std::string description_;
  std::shared_ptr<SharedMetrics> metrics_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Thread> thread_;
};

}  // namespace kelvo_verdask::session
