// The time limits of DeckLink capture: the watchdog's tick and signal ages,
// the attach, stop and release waits, and the leases that keep an idle
// source open. The product runs with the defaults. Tests shorten them, in
// process with set_timings, or through the worker's environment with the
// test hook ZENTOR_TEST_HOOK_DECKLINK_TIMINGS ("name=ms,name=ms,...", names
// as in `timing_names`), read once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zentor::decklink {

using Ms = std::chrono::milliseconds;

struct Timings {
  Ms watchdog_tick{500};
  Ms signal_fresh{1500};        // a frame younger than this: signal present
  Ms silent_reattach{8001};     // attached without a fresh frame this long: re-attach
  Ms reattach_delay{6000};      // after a failed attach or a dead capture
  Ms attach_wait{10000};        // an attach thread is abandoned after this
  Ms exit_pause{400};           // the restarting caption is shown this long
  Ms exit_failsafe{5000};       // the process ends after this even if closing hangs
  Ms stop_wait{2000};           // a source stop is waited for this long
  Ms wedge_after{10000};        // a stop pending this long makes the device wedged
  Ms release_wait{2500};        // ensure waits this long for a pending stop
  Ms capture_up_wait{11500};    // ensure waits this long for the first attach
  Ms prepare_lease{15000};      // "decklink-prepare-source" keeps a source this long
  Ms prepare_colour_wait{2000}; // the prepare reply waits this long for colour
};

inline constexpr const char* kTimingsTestHookEnv = "ZENTOR_TEST_HOOK_DECKLINK_TIMINGS";

// The limits in force.
Timings timings();
// Replaces them (tests in process).
void set_timings(const Timings& t);
// Applies "name=ms,..." over `base`; unknown names and bad numbers are
// skipped and listed in `skipped`.
Timings parse_timings(const std::string& text, Timings base, std::string* skipped = nullptr);

// Monotonic milliseconds (never 0, so 0 can mean "none"). Ages of frames,
// attaches and stops are measured on it, never on the wall clock.
std::uint64_t mono_ms();
// a − b, 0 when b is later.
inline std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace zentor::decklink
