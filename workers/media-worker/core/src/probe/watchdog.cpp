// The watchdog around probe and preview jobs: each job runs on a reaper
// thread named "media-probe" while it runs; the caller waits a bounded time and abandons a job
// that hangs, counting it as stuck until it ends.
#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/core/media_probe.h"

namespace zentor::media_probe {

namespace {
std::atomic<std::uint64_t> g_stuck{0};

enum : std::uint8_t { kRunning = 0, kAbandoned = 1, kFinished = 2 };
}  // namespace

namespace detail {

struct JobState {
  std::atomic<std::uint8_t> state{kRunning};
};

std::shared_ptr<JobState> new_job() { return std::make_shared<JobState>(); }

std::optional<Error> start_job(std::shared_ptr<JobState> state, std::function<void()> body) {
  // On the reaper: an abandoned job still counts there, and the shutdown
  // reports it when it is still running.
  lifecycle::reap("media probe", [body = std::move(body)] {
    pthread_setname_np(pthread_self(), "media-probe");
    body();
  });
  return std::nullopt;
}

void finish_job(const std::shared_ptr<JobState>& state) {
  if (state->state.exchange(kFinished) == kAbandoned) g_stuck.fetch_sub(1);
}

void abandon_job(const std::shared_ptr<JobState>& state, std::string_view label, std::chrono::milliseconds timeout) {
  // Counted first, so a job finishing right now never leaves the count raised
  // nor takes it below zero.
  g_stuck.fetch_add(1);
  std::uint8_t expected = kRunning;
  if (!state->state.compare_exchange_strong(expected, kAbandoned)) g_stuck.fetch_sub(1);
  log::linef("[media-probe] ⚠️ {} still running after {}s, abandoning its thread", label,
             std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace detail

std::uint64_t stuck_jobs() { return g_stuck.load(); }

}  // namespace zentor::media_probe
