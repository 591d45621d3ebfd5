// A real worker whose DeckLink cards are the stand-in plug-in: each test
// gets its own control, record and temporary directories and the worker
// runs with short DeckLink time limits (the timings test hook), so signal
// loss, stalls and stuck drivers play out in seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_peers.h"
#include "worker_process.h"
#include "zentor/standins/decklink_capture.h"
#include "zentor/standins/decklink_records.h"

namespace zentor::testing::decklink_capture {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using live::free_port;
using live::wait_until;
using standins::decklink::CaptureControl;
namespace fs = std::filesystem;

// Worker-side time limits of these tests (milliseconds).
inline constexpr const char* kTestTimings =
    "watchdog_tick=100,signal_fresh=600,silent_reattach=1500,reattach_delay=600,attach_wait=800,exit_pause=100,"
    "exit_failsafe=3000,stop_wait=500,wedge_after=2500,release_wait=800,capture_up_wait=4000,prepare_lease=120000,"
    "prepare_colour_wait=2000";

class CaptureWorker : public ::testing::Test {
 protected:
  fs::path dir(const std::string& what) const { return root_ / what; }

  void start(std::vector<std::pair<std::string, std::string>> extra = {}, const std::string& timings = kTestTimings) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / ("dlcap-" + name);
    fs::remove_all(root_);
    for (const char* d : {"control", "records", "tmp", "ndi"}) fs::create_directories(root_ / d);
    // NDI senders of the NDI stand-in meet in a directory of this test.
    setenv("ZENTOR_NDI_STANDIN_DIR", dir("ndi").c_str(), 1);
    WorkerProcess::Options o;
    o.env = {{"GST_PLUGIN_PATH", std::string(standins::decklink::plugin_dir()) + ":" + ZENTOR_NDI_STANDIN_PLUGIN_DIR},
             {"ZENTOR_NDI_STANDIN_DIR", dir("ndi").string()},
             {standins::decklink::kCaptureControlDirEnv, dir("control").string()},
             {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", dir("records").string()},
             {"TMPDIR", dir("tmp").string()},
             {"ZENTOR_TEST_HOOK_DECKLINK_TIMINGS", timings}};
    for (auto& e : extra) o.env.push_back(std::move(e));
    w_ = std::make_unique<WorkerProcess>(ZENTOR_WORKER_BIN, o);
    ASSERT_TRUE(w_->wait_first_line(30s));
  }

  void TearDown() override {
    if (!w_) return;
    if (HasFailure()) {
      const std::string err = w_->stderr_text();
      std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0) << "\n";
    }
    if (expect_clean_exit_) {
      w_->close_stdin();
      EXPECT_EQ(w_->wait_exit(30s), 0);
    }
  }

  // The stand-in card `device` now behaves as `c` says.
  void control(int device, const CaptureControl& c) {
    ASSERT_TRUE(standins::decklink::write_capture_control(dir("control").string(), device, c));
  }

  Json reply(Json cmd, std::chrono::milliseconds limit = 30s) {
    auto r = w_->request(std::move(cmd), limit);
    return r ? *r : Json();
  }
  Json ok(Json cmd) {
    Json r = reply(cmd);
    EXPECT_TRUE(r.contains("data")) << cmd.dump() << " -> " << r.dump();
    return r.value("data", Json());
  }
  std::string error(Json cmd) {
    Json r = reply(cmd);
    return r.contains("error") ? r["error"].get<std::string>() : "<no error: " + r.dump() + ">";
  }

  Json status() { return ok({{"command", "decklink-source-status"}}); }
  // The status entry of `device` (null when it has no source).
  Json source(int device) {
    for (const auto& s : status().value("sources", Json::array())) {
      if (s.value("deviceNumber", -1) == device) return s;
    }
    return nullptr;
  }
  bool wait_source(int device, const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 15s) {
    return wait_until(
        [&] {
          Json s = source(device);
          return !s.is_null() && pred(s);
        },
        limit);
  }

  // Card `device` behaves as `c`, and a source prepared on it locks.
  ::testing::AssertionResult prepare_live(int device, const CaptureControl& c) {
    control(device, c);
    ok({{"command", "decklink-prepare-source"}, {"deviceNumber", device}});
    if (wait_source(device, [](const Json& s) { return s["signalPresent"] == true; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "device " << device << " did not lock: " << source(device).dump();
  }

  std::vector<Json> colour_events(int device) const {
    std::vector<Json> out;
    for (const auto& e : w_->events()) {
      if (e.value("type", "") == "decklink-colour-metadata" && e.value("deviceNumber", -1) == device) out.push_back(e);
    }
    return out;
  }

  std::size_t stderr_count(const std::string& needle) const {
    const std::string err = w_->stderr_text();
    std::size_t n = 0;
    for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  }
  bool wait_stderr_count(const std::string& needle, std::size_t n, std::chrono::milliseconds limit = 15s) {
    return wait_until([&] { return stderr_count(needle) >= n; }, limit);
  }

  // The capture elements the worker opened on the stand-in card, in order:
  // their "start" records.
  std::vector<Json> capture_starts(const std::string& kind) const {
    std::vector<Json> out;
    for (int k = 0; k < 64; ++k) {
      for (int device = 0; device < 4; ++device) {
        const std::string name = "dl-capture-" + kind + "-" + std::to_string(device) + "-" + std::to_string(k);
        auto rec = standins::decklink::Records::read(dir("records").string(), name);
        for (auto& s : rec.of("start")) out.push_back(s);
      }
    }
    return out;
  }

  std::unique_ptr<WorkerProcess> w_;
  fs::path root_;
  bool expect_clean_exit_ = true;
};

inline Json prepare(int device, Json extra = Json::object()) {
  Json c{{"command", "decklink-prepare-source"}, {"deviceNumber", device}};
  c.update(extra);
  return c;
}

// Controls of a card that delivers small frames.
inline CaptureControl small_card() {
  CaptureControl c;
  c.width = 320;
  c.height = 240;
  return c;
}

}  // namespace zentor::testing::decklink_capture
