/*
 * Keeps one immutable set of limits behind a mutex, built on first use from the defaults and the
 * test hook's overrides. Callers get a copy, so a loop must ask again to notice a replacement. A
 * replacement swaps the whole set, so no reader sees a mix of old and new values.
 */
#include "capture/timings.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "zentor/core/log.h"

namespace zentor::decklink {

namespace {

struct Named {
  const char* name;
  Ms Timings::*field;
};
// A limit missing from this table cannot be set by name; its entry would be skipped.
constexpr Named kNames[] = {
    {"watchdog_tick", &Timings::watchdog_tick},
    {"signal_fresh", &Timings::signal_fresh},
    {"silent_reattach", &Timings::silent_reattach},
    {"reattach_delay", &Timings::reattach_delay},
    {"attach_wait", &Timings::attach_wait},
    {"exit_pause", &Timings::exit_pause},
    {"exit_failsafe", &Timings::exit_failsafe},
    {"stop_wait", &Timings::stop_wait},
    {"wedge_after", &Timings::wedge_after},
    {"release_wait", &Timings::release_wait},
    {"capture_up_wait", &Timings::capture_up_wait},
    {"prepare_lease", &Timings::prepare_lease},
    {"prepare_colour_wait", &Timings::prepare_colour_wait},
};

std::mutex g_mu;
std::shared_ptr<const Timings> g_current;

std::shared_ptr<const Timings> load() {
  std::lock_guard lock(g_mu);
  if (!g_current) {
    Timings t;
    if (const char* hook = std::getenv(kTimingsTestHookEnv); hook && *hook) {
      std::string skipped;
      t = parse_timings(hook, t, &skipped);
      log::linef("[native-worker] [DeckLink] test hook {} in force: {}", kTimingsTestHookEnv, hook);
      if (!skipped.empty()) log::linef("[native-worker] [DeckLink] test hook entries skipped: {}", skipped);
    }
    g_current = std::make_shared<const Timings>(t);
  }
  return g_current;
}

}  // namespace

// With "attach_wait=50,foo=1,stop_wait=2s", attach_wait becomes 50 ms and skipped receives
// "foo=1,stop_wait=2s", as a number must fill the whole value. Zero is accepted, a negative is
// not, and a repeated name takes its last good value. Spaces around a name are not trimmed.
Timings parse_timings(const std::string& text, Timings base, std::string* skipped) {
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    bool used = false;
    if (eq != std::string::npos) {
      const std::string name = item.substr(0, eq);
      const std::string value = item.substr(eq + 1);
      char* end = nullptr;
      const long long ms = std::strtoll(value.c_str(), &end, 10);
      if (!value.empty() && end && *end == '\0' && ms >= 0) {
        for (const Named& n : kNames) {
          if (name == n.name) {
            base.*(n.field) = Ms(ms);
            used = true;
          }
        }
      }
    }
    if (!used && skipped && !item.empty()) {
      if (!skipped->empty()) *skipped += ",";
      *skipped += item;
    }
  }
  return base;
}

Timings timings() { return *load(); }

// If this runs before the first read, the environment is not consulted at all.
void set_timings(const Timings& t) {
  std::lock_guard lock(g_mu);
  g_current = std::make_shared<const Timings>(t);
}

// The first call fixes the origin and returns at least 1; a call 250 ms after the origin returns
// 251. Values are comparable only within one process.
std::uint64_t mono_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto since = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Ms>(since).count()) + 1;
}

}  // namespace zentor::decklink
