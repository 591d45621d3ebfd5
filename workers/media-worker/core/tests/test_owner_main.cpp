// The worker core with a test owner in place of the subsystems: a few
// commands of the table are given handlers that throw, wait or emit events,
// and every clean-up slot logs its name, so end-to-end tests can watch the
// core's own behaviour through the real process.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/core/owners.h"
#include "zentor/core/worker.h"

using namespace zentor;

int main(int argc, char** argv) {
  auto& reg = main::owners();
  reg.add_handler("seek", [](const Params& p) -> HandlerResult {
    if (p.value("nonString", false)) throw 42;
    throw std::runtime_error(p.value("message", std::string("boom")));
  });
  reg.add_handler("set-speed", [](const Params& p) -> HandlerResult {
    if (const int ms = p.value("sleepMs", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json{{"echo", p.value("echo", Json())}};
  });
  reg.add_handler("set-loop", [](const Params& p) -> HandlerResult {
    int n = p.value("events", 0);
    // With "perSecond", paced in one-millisecond slices; else all at once.
    const int rate = p.value("perSecond", 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (rate > 0 && i % std::max(1, rate / 1000) == 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
      }
      main::emit_line(Json{{"type", "test-event"}, {"n", i}}.dump());
    }
    return Json{{"emitted", n}};
  });
  const char* names[] = {"decklink-outputs", "row-providers", "ndi",        "decklink-sources",
                         "aja",              "sfu",           "rtp-bridges", "p2p",
                         "ue-ps2",           "generators",    "file-sources", "srt-sources"};
  for (int i = 0; i < main::kCleanupSlots; ++i) {
    std::string name = names[i];
    reg.set_cleanup(static_cast<main::CleanupSlot>(i), [name] {
      log::linef("[test] cleanup {}", name);
      if (name == "srt-sources" && std::getenv("TEST_SLOW_CLEANUP_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::getenv("TEST_SLOW_CLEANUP_MS"))));
      }
    });
  }
  return main::run_worker(argc, argv);
}
