#include "capture/threads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace zentor::decklink {

bool spawn_named_fn(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name = name.substr(0, 15), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zentor::decklink
