/*
 * Turns a source's caps, or the lack of a signal, into a JSON event and hands it to the
 * replaceable sink or the host's output. Both kinds of report pass through one function that
 * numbers and stores the event under two locks and delivers it after releasing them.
 */
#include "status/colour_report.h"

#include <utility>

#include "zentor/core/output.h"
#include "zentor/colour/caps_colour_fields.h"
#include "zentor/gst_owners.h"

namespace zentor::decklink {

namespace {

std::mutex g_observation_mu;
std::uint64_t g_observation_sequence = 0;

std::mutex g_sink_mu;
std::function<void(std::string)> g_sink;

void send(std::string line) {
  std::function<void(std::string)> sink;
  {
    // The sink is copied under the lock and called outside it, so a sink that blocks or replaces
    // itself does not hold up or deadlock the setter.
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    sink(std::move(line));
  } else {
    main::emit_line(std::move(line));
  }
}

Json event_frame(const ColourScope& scope, std::uint64_t generation, bool has_signal) {
  return Json{{"type", "decklink-colour-metadata"},
              {"connection", scope.connection},
              {"detectedAt", now_unix_ms()},
              {"deviceNumber", scope.device},
              {"generation", generation},
              {"hasSignal", has_signal},
              {"mode", scope.mode},
              {"provenance", "gst-caps"},
              {"sourceKey", scope.source_key}};
}

// Numbers the event, keeps it as the source's last observation and sends it;
// `same_as_last` may veto it under both locks.
template <typename Veto>
void record_and_send(const ColourScope& scope, Json event, Veto same_as_last) {
  std::string line;
  {
    std::lock_guard obs(g_observation_mu);
    std::lock_guard slot(scope.slot->mu);
    if (same_as_last(scope.slot->last)) return;
    // Numbered after the veto, so a dropped repeat leaves no gap in the sequence.
    event["observationSequence"] = ++g_observation_sequence;
    scope.slot->last = event;
    line = event.dump();
  }
  // Sent without the locks, so two threads may deliver out of order; observationSequence gives the
  // true order.
  send(std::move(line));
}

}  // namespace

void set_colour_event_sink(std::function<void(std::string)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void emit_colour_metadata(const ColourScope& scope, std::uint64_t generation, bool has_signal, const GstCaps* caps) {
  if (!has_signal || !caps || generation != scope.generation->load()) return;
  Json gst_fields = caps_colour_fields(caps);
  gst::CharPtr text(gst_caps_to_string(caps));
  const std::string caps_text = text ? text.get() : "";
  gst_fields["caps"] = caps_text;
  Json event = event_frame(scope, generation, true);
  event["gst"] = std::move(gst_fields);
  record_and_send(scope, std::move(event), [&](const std::optional<Json>& last) {
    // The same caps are reported once in generation 4 and again in generation 5. A placeholder
    // event has no "gst" part, so the same caps are also reported again after a signal loss.
    if (!last) return false;
    const Json* last_gst = last->contains("gst") ? &(*last)["gst"] : nullptr;
    return last_gst && last_gst->value("caps", std::string()) == caps_text &&
           last->value("generation", std::uint64_t{0}) == generation;
  });
}

void emit_colour_metadata_current(const ColourScope& scope, bool has_signal, const GstCaps* caps) {
  // If the generation moves on between this load and the check in the callee, the report is
  // dropped.
  emit_colour_metadata(scope, scope.generation->load(), has_signal, caps);
}

void emit_placeholder_report(const ColourScope& scope, std::uint64_t generation) {
  record_and_send(scope, event_frame(scope, generation, false), [](const std::optional<Json>&) { return false; });
}

std::mutex& observation_lock() { return g_observation_mu; }
std::uint64_t observation_fence_locked() { return g_observation_sequence; }

}  // namespace zentor::decklink
