// "decklink-source-status" and "decklink-list-consumers".
#include <fmt/format.h>

#include <algorithm>

#include "capture/source.h"
#include "capture/timings.h"
#include "status/colour_report.h"
#include "zentor/decklink/decklink.h"

namespace zentor::decklink {

namespace {

// Builds one source's entry. It takes the slot lock itself, so the caller must not hold it; the
// colour report is copied out and the lock released before the rest is read.
Json source_status_entry(const DeckLinkSource& s) {
  Json colour = nullptr;
  {
    std::lock_guard lock(s.colour->mu);
    if (s.colour->last) colour = *s.colour->last;
  }
  Json e{{"deviceNumber", s.device},
         {"sourceKey", s.source_key},
         {"generation", s.generation->load()},
         {"videoConnection", s.video_connection},
         {"videoMode", s.video_mode},
         {"consumers", s.consumers.size()},
         {"colourMetadata", colour}};
  // A tap has no capture health to read, so apart from the signal flag these values are fixed,
  // which gives both modes the same set of keys.
  if (s.tap || !s.health) {
    e.update(Json{{"captureMode", "tap"},
                  {"captureAttached", true},
                  {"signalPresent", s.tap_signal->load()},
                  {"attachFailures", 0},
                  {"hadSuccessfulAttach", true},
                  {"abandonedAttachThreads", 0},
                  {"lastBufferAgeMs", nullptr}});
    return e;
  }
  const CaptureHealth& h = *s.health;
  // Loaded once so that the zero test and the age use the same value. Zero means no buffer time is
  // recorded, and the age is then null instead of a huge number.
  const std::uint64_t last = h.last_buffer_ms.load();
  e.update(Json{{"captureMode", "direct"},
                {"captureAttached", h.capture_attached.load()},
                {"signalPresent", h.signal_present.load()},
                {"attachFailures", h.attach_failures.load()},
                {"hadSuccessfulAttach", h.had_successful_attach.load()},
                {"abandonedAttachThreads", h.abandoned_attach_threads.load()},
                {"lastBufferAgeMs", last != 0 ? Json(age_ms(mono_ms(), last)) : Json(nullptr)}});
  return e;
}

std::string status_phase(const std::string& phase) {
  return phase == kPhaseDriver ? std::string("in the DeckLink driver") : phase;
}

Json wedged_device_entry(std::uint32_t device, std::chrono::steady_clock::duration stuck) {
  // Whole seconds are cut off, not rounded: 12750 ms is reported as 12750 in stopStuckMs and as
  // 12s in the error text.
  const auto ms = std::chrono::duration_cast<Ms>(stuck).count();
  return Json{{"deviceNumber", device},
              {"stopStuckMs", ms},
              {"error", fmt::format("source stop stuck {} for {}s", status_phase(stopping_devices().phase(device)),
                                    ms / 1000)}};
}

}  // namespace

HandlerResult source_status(const Params&) {
  auto& m = manager();
  std::lock_guard lock(m.mu);
  // Taken after the manager lock and before the slot locks, the order the colour reports rely on.
  // Held until the fence is read, it keeps new observations out, so no colour report listed here
  // has a number above the fence.
  std::lock_guard obs(observation_lock());
  Json sources = Json::array();
  for (const auto& [device, s] : m.entries) sources.push_back(source_status_entry(*s));
  auto stuck = stopping_devices().stuck(timings().wedge_after);
  // Sorted so that the list does not depend on the order in which the stuck devices are returned.
  std::sort(stuck.begin(), stuck.end());
  Json wedged = Json::array();
  for (const auto& [device, age] : stuck) wedged.push_back(wedged_device_entry(device, age));
  return Json{{"observationFence", observation_fence_locked()},
              {"sourceCreationFence", source_creation_fence()},
              {"sources", std::move(sources)},
              {"wedgedDevices", std::move(wedged)}};
}

HandlerResult list_consumers(const Params&) {
  auto& m = manager();
  std::lock_guard lock(m.mu);
  Json consumers = Json::array();
  // One time for the whole list makes the uptimes comparable; the steady clock keeps them
  // unaffected by changes to the wall clock.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [device, s] : m.entries) {
    for (const auto& [id, c] : s->consumers) {
      const double uptime = std::chrono::duration<double>(now - c.added).count();
      consumers.push_back(Json{{"consumerId", id}, {"deviceNumber", device}, {"uptime", uptime}});
    }
  }
  return Json{{"consumers", std::move(consumers)}};
}

}  // namespace zentor::decklink
