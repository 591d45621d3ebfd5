// Mute-all: every mixer pad that carries audio into a mix (route branches,
// room receive chains, test tones) is registered here with its own mute.
// A pad's "mute" is its own mute or the global mute-all, which the input
// reader raises the moment an apply line asks for it.
#pragma once

#include <glib-object.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zentor_audio_router::mute {

// Whether mute-all is on.
extern std::atomic<bool> MUTE_ALL;
// The highest apply revision that switched mute-all on; never goes down.
extern std::atomic<std::uint64_t> MUTE_REV;

// Sets the object's "mute" property, nothing else.
void set(GObject* object, bool on);
// Adds the object (held weakly) with its own mute; its "mute" becomes own
// mute or mute-all.
void register_with(GObject* object, bool own);
// Drops every entry of the object (and every dead entry).
void unregister(GObject* object);
// Stores a new own mute and applies own mute or mute-all; also for an
// object that was never registered.
void set_own(GObject* object, bool own);
// Raises mute-all for `revision` and mutes every live object: the count.
std::size_t sweep(std::uint64_t revision);
// Lowers mute-all when it is on and `revision` is newer than the one that
// raised it; every live object returns to its own mute. The count, or none
// when nothing changed.
std::optional<std::size_t> unmute(std::uint64_t revision);

}  // namespace zentor_audio_router::mute
