// Stopping DeckLink sources without letting a driver that blocks in its close
// hold a command, the manager lock or the shutdown: every stop is a bounded
// stop on the reaper, waited for a bounded time, and the device stays fenced
// in the stopping table until its old source has really let go (a pipeline
// that never reaches NULL is quarantined and keeps it fenced).
#include <fmt/format.h>

#include <pthread.h>

#include <optional>

#include "capture/source.h"
#include "capture/timings.h"
#include "zentor/core/bounded_stop.h"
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

// Consumer teardowns still running on the pipeline get this long to finish
// before the pipeline goes to NULL under them.
constexpr auto kTeardownWait = std::chrono::milliseconds(3000);

// Ends the watchdog and the changes of the pipeline, and notes the consumer
// teardowns still running for the bounded stop to wait for. May wait for a
// capture attach or detach blocked in the driver.
void prepare_stop(DeckLinkSource& s) {
  log::linef("[native-worker] [DeckLink] Stopping source for device {}", s.device);
  if (s.health) s.health->stop_requested.store(true);
  if (!s.pipeline) return;
  // A capture attach or detach, or a consumer being started, finishes its
  // change of the pipeline first; none starts after this.
  stopping_devices().set_phase(s.device, "waiting for a capture attach or detach blocked in the driver");
  for (const auto& t : s.guard->begin_stop()) lifecycle::note_branch_teardown(s.pipeline.get(), t);
  stopping_devices().set_phase(s.device, "waiting for consumer teardowns");
}

}  // namespace

void stop_source_bounded(SourcePtr source) {
  if (!source) return;
  const std::uint32_t device = source->device;
  const Timings t = timings();
  // The device stays fenced until the source is gone: the hold drops it
  // once the pipeline reached NULL (and the card's outputs were released),
  // never when the pipeline is quarantined.
  auto holder = std::make_shared<SourcePtr>(std::move(source));
  std::shared_ptr<void> hold(nullptr, [holder, device](void*) {
    holder->reset();
    stopping_devices().unmark(device);
  });
  auto failure = std::make_shared<std::optional<std::string>>();
  const lifecycle::Completion done =
      lifecycle::reap(fmt::format("DeckLink source stop {}", device), [holder, hold, failure, device, t]() mutable {
        pthread_setname_np(pthread_self(), fmt::format("dl-stop-{}", device).substr(0, 15).c_str());
        DeckLinkSource& s = **holder;
        prepare_stop(s);
        if (!s.pipeline) return;
        GstElement* pipeline = s.pipeline.get();
        lifecycle::StopSpec spec;
        spec.what = "DeckLink source";
        spec.tag = "[DeckLink]";
        // The consumer teardowns and the NULL transition share the limit.
        spec.limit = kTeardownWait + t.stop_wait;
        spec.after_null = [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); };
        spec.hold = std::move(hold);
        stopping_devices().set_phase(device, std::string(kPhaseDriver));
        auto stopped = lifecycle::stop_pipeline(pipeline, std::move(spec));
        if (!stopped) *failure = stopped.error().full_text();
      });
  hold.reset();
  if (!done.wait_for(t.stop_wait)) {
    log::linef("[native-worker] [DeckLink] Source stop for device {} exceeded {}ms; stop thread abandoned (device "
               "flagged wedged after {}ms)",
               device, t.stop_wait.count(), t.wedge_after.count());
    return;
  }
  if (*failure) log::linef("[native-worker] [DeckLink] Error stopping source for device {}: {}", device, **failure);
}

void stop_sources(StopList& stops) {
  for (auto& s : stops) stop_source_bounded(std::move(s));
  stops.clear();
}

}  // namespace zentor::decklink
