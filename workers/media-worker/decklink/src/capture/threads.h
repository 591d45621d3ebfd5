// The named background jobs of the DeckLink sources ("dl-watchdog-0",
// "dl-stop-1", ...; names longer than the system allows are cut). They run
// on the reaper, so the shutdown waits for them and reports one that is
// stuck; a job that loops ends when its source stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zentor::decklink {

// Starts `body` as a reaper job whose thread is called `name` while it
// runs; true once it is queued. The body may be move-only.
bool spawn_named_fn(const std::string& name, std::function<void()> body);
template <typename F>
bool spawn_named(const std::string& name, F&& body) {
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  return spawn_named_fn(name, [held] { (*held)(); });
}

}  // namespace zentor::decklink
