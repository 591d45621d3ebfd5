// Named detached threads of the DeckLink sources ("dl-watchdog-0",
// "dl-stop-1", ...; names longer than the system allows are cut).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zentor::decklink {

// Starts `body` on a detached thread called `name`; false when no thread
// could be started (the body then never runs). The body may be move-only.
bool spawn_named_fn(const std::string& name, std::function<void()> body);
template <typename F>
bool spawn_named(const std::string& name, F&& body) {
  auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
  return spawn_named_fn(name, [held] { (*held)(); });
}

}  // namespace zentor::decklink
