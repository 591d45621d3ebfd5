// Stopping DeckLink sources without letting a driver that blocks in its close
// hold a command, the manager lock or the shutdown: every stop runs on its
// own thread and is waited for a bounded time, and the device stays fenced in
// the stopping table until its old source has really let go.
#include <fmt/format.h>

#include <future>
#include <thread>

#include "capture/source.h"
#include "capture/threads.h"
#include "capture/timings.h"
#include "zentor/core/log.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::decklink {

// ---- Stopping table -----------------------------------------------------------

bool PipelineGuard::add_teardown(output_consumer::TeardownSignal signal) {
  std::lock_guard lock(list_mu);
  if (stopping) return false;
  std::erase_if(teardowns, [](const output_consumer::TeardownSignal& t) { return t.is_set(); });
  teardowns.push_back(std::move(signal));
  return true;
}

std::vector<output_consumer::TeardownSignal> PipelineGuard::begin_stop() {
  std::lock_guard change(mu);
  std::lock_guard lock(list_mu);
  stopping = true;
  return std::move(teardowns);
}

void StoppingDevices::mark(std::uint32_t device) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  auto [it, added] = entries_.try_emplace(device, Entry{0, now});
  ++it->second.count;
  if (!added && now < it->second.oldest) it->second.oldest = now;
}

void StoppingDevices::unmark(std::uint32_t device) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(device);
    if (it != entries_.end()) {
      if (it->second.count < 2) {
        entries_.erase(it);
      } else {
        --it->second.count;
      }
    }
  }
  cv_.notify_all();
}

bool StoppingDevices::contains(std::uint32_t device) {
  std::lock_guard lock(mu_);
  return entries_.count(device) != 0;
}

std::optional<StoppingDevices::Clock::duration> StoppingDevices::pending_for(std::uint32_t device) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(device);
  if (it == entries_.end()) return std::nullopt;
  return Clock::now() - it->second.oldest;
}

bool StoppingDevices::wait_free(std::uint32_t device, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return entries_.count(device) == 0; });
}

std::vector<std::pair<std::uint32_t, StoppingDevices::Clock::duration>> StoppingDevices::stuck(
    Clock::duration threshold) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::uint32_t, Clock::duration>> out;
  const auto now = Clock::now();
  for (const auto& [device, e] : entries_) {
    if (now - e.oldest >= threshold) out.emplace_back(device, now - e.oldest);
  }
  return out;
}

void StoppingDevices::set_phase(std::uint32_t device, std::string phase) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(device); it != entries_.end()) it->second.phase = std::move(phase);
}

std::string StoppingDevices::phase(std::uint32_t device) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(device);
  return it == entries_.end() || it->second.phase.empty() ? std::string(kPhaseDriver) : it->second.phase;
}

StoppingDevices& stopping_devices() {
  static StoppingDevices s;
  return s;
}

// ---- Bounded stop ---------------------------------------------------------------

namespace {

// Sources whose stop thread could not even be started: kept (never set to
// NULL from here, never freed) until the worker exits.
void keep_forever(std::shared_ptr<SourcePtr> source) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<SourcePtr>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(source));
}

// Consumer teardowns still running on the pipeline get this long to finish
// before the pipeline goes to NULL under them.
constexpr auto kTeardownWait = std::chrono::milliseconds(3000);

void stop_source_pipeline(DeckLinkSource& s) {
  log::linef("[native-worker] [DeckLink] Stopping source for device {}", s.device);
  if (s.health) s.health->stop_requested.store(true);
  if (!s.pipeline) return;
  // A capture attach or detach, or a consumer being started, finishes its
  // change of the pipeline first; none starts after this.
  stopping_devices().set_phase(s.device, "waiting for a capture attach or detach blocked in the driver");
  const std::vector<output_consumer::TeardownSignal> teardowns = s.guard->begin_stop();
  stopping_devices().set_phase(s.device, "waiting for consumer teardowns");
  const auto until = std::chrono::steady_clock::now() + kTeardownWait;
  for (const auto& t : teardowns) {
    while (!t.is_set() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopping_devices().set_phase(s.device, std::string(kPhaseDriver));
  gst_element_set_state(s.pipeline.get(), GST_STATE_NULL);
  output_consumer::release_decklink_outputs_in(s.pipeline.get());
}

}  // namespace

void stop_source_bounded(SourcePtr source) {
  if (!source) return;
  const std::uint32_t device = source->device;
  const Timings t = timings();
  auto holder = std::make_shared<SourcePtr>(std::move(source));
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = answer->get_future();
  const bool started = spawn_named(fmt::format("dl-stop-{}", device), [holder, answer, device] {
    std::optional<std::string> failure;
    try {
      stop_source_pipeline(**holder);
    } catch (...) {
      failure = "source stop panicked";
    }
    holder->reset();
    stopping_devices().unmark(device);
    answer->set_value(std::move(failure));
  });
  if (!started) {
    stopping_devices().mark(device);
    keep_forever(std::move(holder));
    log::linef("[native-worker] [DeckLink] Failed to spawn source stop thread for device {}; device remains fenced "
               "until worker restart",
               device);
    return;
  }
  if (result.wait_for(t.stop_wait) != std::future_status::ready) {
    log::linef("[native-worker] [DeckLink] Source stop for device {} exceeded {}ms; stop thread abandoned (device "
               "flagged wedged after {}ms)",
               device, t.stop_wait.count(), t.wedge_after.count());
    return;
  }
  if (auto failure = result.get()) {
    log::linef("[native-worker] [DeckLink] Error stopping source for device {}: {}", device, *failure);
  }
}

void stop_sources(StopList& stops) {
  for (auto& s : stops) stop_source_bounded(std::move(s));
  stops.clear();
}

}  // namespace zentor::decklink
