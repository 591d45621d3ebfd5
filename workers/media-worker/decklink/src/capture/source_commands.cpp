// "decklink-prepare-source", "decklink-release-device" and the DeckLink part
// of the worker's shutdown.
#include <fmt/format.h>

#include <thread>

#include "capture/source.h"
#include "capture/timings.h"
#include "consumers/consumers.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/decklink/decklink.h"

namespace zentor::decklink {

// Makes sure the device has a source, waits a bounded time for its colour data, then stores the
// lease that keeps the source open for the consumer attempt, or anonymously when no consumer id
// came.
HandlerResult prepare_source(const Params& p) {
  ZT_TRY(device, read_device_number(p));
  ZT_TRY(keys, read_attempt_keys(p));
  ZT_TRY(options, read_source_options(p));
  auto& m = manager();
  if (keys.consumer_id) {
    std::lock_guard lock(m.mu);
    // Checked before ensure_source, so a refused attempt never gets as far as the card. The lock
    // is not held while the source is ensured, so the attempt is checked again before its lease is
    // stored.
    ZT_TRY(attempt, check_start_attempt(m, *keys.consumer_id, keys.attempt));
    (void)attempt;
  }
  ZT_TRY(lease, ensure_source(device, options, keys));
  // Sharing ownership of the slot lets the wait below run without the manager lock and outlast a
  // removal of the source.
  std::shared_ptr<ColourSlot> slot;
  {
    std::lock_guard lock(m.mu);
    const DeckLinkSource* s = m.find_locked(device);
    if (!s) return Error("DeckLink source missing after ensure");
    slot = s->colour;
  }
  // Stays null when no colour arrives in time; the prepare still succeeds.
  Json colour = nullptr;
  const auto until = std::chrono::steady_clock::now() + timings().prepare_colour_wait;
  // The slot is looked at before the deadline, so even a zero wait reads it once. Its lock is
  // dropped before each sleep to let a writer in.
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->last) {
        colour = *slot->last;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(Ms(20));
  }
  auto cell = std::make_shared<PrepareLease>(std::move(lease));
  if (!keys.consumer_id) {
    retain_anonymous_prepare_lease(cell);
    return Json{{"colourMetadata", colour}, {"deviceNumber", device}};
  }
  // Leases are given back once the manager lock is let go: a release takes it.
  std::vector<PrepareLeasePtr> released;
  bool current = false;
  {
    // The check and the storing share one lock, so no newer attempt can slip in between. A
    // superseded attempt gets its own lease back in the list.
    std::lock_guard lock(m.mu);
    current = is_current_attempt(m, *keys.consumer_id, keys.attempt);
    released = current ? retain_prepare_lease_locked(*keys.consumer_id, keys.attempt, cell)
                       : std::vector<PrepareLeasePtr>{cell};
  }
  release_leases(released);
  if (!current) {
    return Error(fmt::format("DeckLink prepare for {} attempt {} was superseded", *keys.consumer_id, keys.attempt));
  }
  return Json{{"colourMetadata", colour}, {"deviceNumber", device}};
}

HandlerResult release_device(const Params& p) {
  ZT_TRY(device, read_device_number(p));
  StopList stops;
  {
    auto& m = manager();
    std::lock_guard lock(m.mu);
    if (SourcePtr s = take_source_locked(m, device)) {
      retire_source(std::move(s), stops);
      log::linef("[native-worker] [DeckLink] release-device {}: capture source removed and card released", device);
    } else {
      log::linef("[native-worker] [DeckLink] release-device {}: no retained source (already free)", device);
    }
  }
  // Read before stop_sources, which empties the list.
  const bool released = !stops.empty();
  stop_sources(stops);
  return Json{{"deviceNumber", device}, {"released", released}, {"success", true}};
}

// Sources are stopped one after another, each waited for up to stop_wait: three blocked drivers
// take about 6 seconds at the default of 2000 ms.
void cleanup_all_sources() {
  log::line("[native-worker] [DeckLink] Cleaning up all DeckLink sources...");
  StopList stops;
  {
    auto& m = manager();
    std::unique_lock lock(m.mu);
    // A source still being built is taken with the others; one whose first
    // capture is awaited goes at once.
    for (auto& [device, source] : m.take_all(lock)) retire_source(std::move(source), stops);
  }
  stop_sources(stops);
}

}  // namespace zentor::decklink
