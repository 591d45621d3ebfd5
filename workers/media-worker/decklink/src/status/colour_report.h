// "decklink-colour-metadata": what colour a DeckLink input delivers now. A
// caps report is sent when a capture locks or its caps change (once per caps
// and generation), a placeholder report whenever the no-signal placeholder
// goes up. Every event sent takes the next value of one process-wide
// observation sequence and is kept as its source's last observation.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "capture/source.h"

namespace zentor::decklink {

// Where the events go (the host's output by default); tests replace it.
void set_colour_event_sink(std::function<void(std::string line)> sink);

// A caps report for `generation`; nothing when `has_signal` is false, the
// source's generation moved on, or the same caps were reported for it.
void emit_colour_metadata(const ColourScope& scope, std::uint64_t generation, bool has_signal, const GstCaps* caps);
// The same for the source's current generation.
void emit_colour_metadata_current(const ColourScope& scope, bool has_signal, const GstCaps* caps);
// The no-signal report of `generation`, always sent.
void emit_placeholder_report(const ColourScope& scope, std::uint64_t generation);

// The observation lock (taken after the manager lock, before a slot lock)
// and the sequence's current value, read under it.
std::mutex& observation_lock();
std::uint64_t observation_fence_locked();

}  // namespace zentor::decklink
