// Shared helpers of the in-process graph tests: GStreamer start-up, a pump
// for the default main context (where bus watches run) and an emitter
// that keeps the events.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zentor_audio_router::testing {

inline void gst_start() {
  static bool done = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// Runs the default main context until `pred` holds or `limit` passes;
// whether it held.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// Keeps every event an emitter is given.
class Events {
 public:
  std::function<void(const nlohmann::json&)> emitter() {
    return [this](const nlohmann::json& j) {
      std::lock_guard lk(mu_);
      all_.push_back(j);
    };
  }
  std::vector<nlohmann::json> all() const {
    std::lock_guard lk(mu_);
    return all_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return all_.size();
  }
  nlohmann::json last() const {
    std::lock_guard lk(mu_);
    return all_.empty() ? nlohmann::json() : all_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> all_;
};

}  // namespace zentor_audio_router::testing
