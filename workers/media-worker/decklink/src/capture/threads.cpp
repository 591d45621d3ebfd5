/*
 * Runs a job on the reaper under a thread name cut to the 15 characters that pthread_setname_np
 * accepts on Linux.
 */
#include "capture/threads.h"

#include <pthread.h>

#include "zentor/core/bounded_stop.h"

namespace zentor::decklink {

bool spawn_named_fn(const std::string& name, std::function<void()> body) {
  lifecycle::reap("DeckLink " + name, [name = name.substr(0, 15), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.c_str());
    body();
  });
  return true;
}

}  // namespace zentor::decklink
