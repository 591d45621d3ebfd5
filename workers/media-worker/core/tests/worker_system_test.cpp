// The system, timecode and deep-probe commands through the real worker
// binary, driven over its standard streams.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "worker_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real worker with the calls these tests make: a reply by id, and the
// raw tick lines in arrival order.
class Worker {
 public:
  Worker() : proc_(ZENTOR_WORKER_BIN) {}

  std::optional<std::string> ready() { return proc_.wait_first_line(30s); }

  // Sends one command and waits for its reply. With no reply it records a non-fatal failure and
  // returns a null json, on which contains("data") is false, so a caller's ASSERT on that key then
  // ends the test.
  json call(json cmd, std::chrono::milliseconds limit = 30s) {
    auto r = proc_.request(std::move(cmd), limit);
    if (!r) {
      ADD_FAILURE() << "no reply";
      return json();
    }
    return *r;
  }

  // Tick lines written so far, raw.
  std::vector<std::string> ticks() const {
    std::vector<std::string> out;
    for (const auto& l : proc_.stdout_lines()) {
      // The opening quote is part of the search: a text naming "stop-app-tc-tick" or
      // "start-app-tc-tick" has a hyphen before "app", so it does not count as a tick.
      if (l.find("\"app-tc-tick\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Counts output lines of every kind, so a silence check built on it catches more than ticks.
  std::size_t lines() const { return proc_.line_count(); }

 private:
  zentor::testing::WorkerProcess proc_;
};

// Reads only the first key and number of the file. Linux puts MemTotal first, in KiB: 16384 gives
// 16777216 bytes. An unreadable file or another first key gives 0.
std::uint64_t meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  in >> key >> kib;
  return key == "MemTotal:" ? kib * 1024 : 0;
}

// The json type keeps object keys sorted, so expected lists must be written alphabetically.
// Comparing whole lists fails on an extra key as well as on a missing one.
std::vector<std::string> keys(const json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(WorkerSystemCommands, SnapshotHealthAndDeepProbe) {
  Worker w;
  auto ready = w.ready();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(json::parse(*ready)["type"], "ready");

  auto snap = w.call({{"command", "system-snapshot"}});
  ASSERT_TRUE(snap.contains("data")) << snap.dump();
  const json& d = snap["data"];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"cpu", "gpus", "memory", "timestamp_ms"}));
  EXPECT_EQ(keys(d["cpu"]),
            (std::vector<std::string>{"load_average", "per_core_percent", "temperature_celsius", "total_percent"}));
  // Counts the processors online now, so cores that are configured but offline must not appear in
  // the list.
  EXPECT_EQ(d["cpu"]["per_core_percent"].size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(d["cpu"]["load_average"].size(), 3u);
  EXPECT_EQ(d["memory"]["total_bytes"].get<std::uint64_t>(), meminfo_total());
  EXPECT_EQ(keys(d["memory"]), (std::vector<std::string>{"available_bytes", "swap_total_bytes", "swap_used_bytes",
                                                         "total_bytes", "usage_percent", "used_bytes"}));
  EXPECT_TRUE(d["gpus"].is_array());
  // Milliseconds since 1970 would be far above this bound, so a wall-clock epoch value fails here.
  EXPECT_LT(d["timestamp_ms"].get<std::uint64_t>(), 1000u);

  auto health = w.call({{"command", "system-health"}});
  ASSERT_TRUE(health.contains("data")) << health.dump();
  const json& h = health["data"];
  EXPECT_EQ(keys(h), (std::vector<std::string>{"metrics", "overall"}));
  // Fatal, because the checks below index the first metric.
  ASSERT_GE(h["metrics"].size(), 2u);
  EXPECT_EQ(h["metrics"][0]["metric"], "cpu_utilization");
  EXPECT_EQ(keys(h["metrics"][0]), (std::vector<std::string>{"level", "message", "metric", "threshold_critical",
                                                             "threshold_emergency", "threshold_warn", "value"}));
  EXPECT_TRUE(std::regex_match(h["overall"].get<std::string>(), std::regex("green|yellow|orange|red")));

  // The deep probe gets 120 s in place of the default 30 s.
  auto deep = w.call({{"command", "encoder-capabilities-deep"}}, 120s);
  ASSERT_TRUE(deep.contains("data")) << deep.dump();
  const json& encs = deep["data"]["encoders"];
  std::vector<std::string> elements;
  for (const auto& e : encs) {
    // Gathered here and compared after the loop, which fixes both the number of encoders and their
    // order.
    elements.push_back(e["element"]);
    EXPECT_EQ(keys(e), (std::vector<std::string>{"accel", "bit_depths", "codec", "element", "hardware", "id",
                                                 "max_resolution", "profiles", "subsampling", "supported_formats",
                                                 "vendor", "verified"}));
    EXPECT_EQ(e["accel"], "cpu_sw");
    EXPECT_EQ(e["hardware"], false);
    EXPECT_TRUE(e["max_resolution"].is_null());
    EXPECT_EQ(e["profiles"], json::array());
    EXPECT_FALSE(e["bit_depths"].empty());
    EXPECT_FALSE(e["supported_formats"].empty());
  }
  EXPECT_EQ(elements, (std::vector<std::string>{"x264enc", "x265enc", "av1enc"}));
  // Depths and chromas are those the encoding choice gives each element.
  EXPECT_EQ(encs[0]["bit_depths"], json::array({8, 10}));
  EXPECT_EQ(encs[0]["subsampling"], json::array({"4:2:0", "4:2:2", "4:4:4"}));
  EXPECT_NE(std::find(encs[0]["supported_formats"].begin(), encs[0]["supported_formats"].end(), "NV12"),
            encs[0]["supported_formats"].end());
}

// Runs as one sequence on one worker process: unset, set, ticking, stopped, refused, started
// again. Later steps rely on the timecode set at the beginning.
TEST(WorkerSystemCommands, AppTimecodeCommandsAndTicks) {
  Worker w;
  ASSERT_TRUE(w.ready().has_value());

  auto fresh = w.call({{"command", "get-app-tc"}});
  // Must come before any set-app-tc, while the worker still has no timecode.
  EXPECT_EQ(fresh["data"].dump(), R"({"initialised":false,"tc":"00:00:00:00"})");

  auto set = w.call({{"command", "set-app-tc"}, {"mode", "freerun"}, {"fps", 25}, {"startTc", "01:00:00:00"}});
  ASSERT_TRUE(set.contains("data")) << set.dump();
  EXPECT_EQ(keys(set["data"]), (std::vector<std::string>{"ok", "source", "tc"}));
  EXPECT_EQ(set["data"]["source"], "freerun");
  // Compares only "01:00:00:" and leaves the frame digits out, since a freerun timecode may have
  // moved on some frames before it is read.
  EXPECT_EQ(set["data"]["tc"].get<std::string>().substr(0, 9), "01:00:00:");

  // set-app-tc starts the ticks; each is exactly {"type","tc"}, in that order.
  const auto t0 = Clock::now();
  while (w.ticks().size() < 10 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  auto ticks = w.ticks();
  ASSERT_GE(ticks.size(), 10u);
  // Hour and minute are fixed while seconds and frames may vary, so matching ticks must fall
  // within the first minute after the start timecode. Matching raw text also checks the key order,
  // which parsing would lose.
  const std::regex form(R"(\{"type":"app-tc-tick","tc":"01:00:\d\d:\d\d"\})");
  for (const auto& t : ticks) EXPECT_TRUE(std::regex_match(t, form)) << t;

  auto stop = w.call({{"command", "stop-app-tc-tick"}});
  EXPECT_EQ(stop["data"].dump(), R"({"ok":true})");
  // Nothing after the stop reply.
  auto after_stop = w.lines();
  // Half a second spans about 12 frames at 25 fps, time enough for a running ticker to show
  // itself.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.lines(), after_stop) << "ticks after stop";

  auto got = w.call({{"command", "get-app-tc"}});
  // Stopping the ticks leaves the timecode itself set.
  EXPECT_EQ(got["data"]["initialised"], true);

  auto bad = w.call({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "abc"}});
  ASSERT_TRUE(bad.contains("error"));
  // rfind with position 0 tests for a prefix: the reason after the colon may be worded freely.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid timecode string 'abc': ", 0), 0u);
  auto after_refusal = w.lines();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.lines(), after_refusal) << "a refused set-app-tc starts no ticks";

  // Counted before the command is sent, because the first new tick may arrive ahead of the reply.
  auto before_start = w.ticks().size();
  auto start = w.call({{"command", "start-app-tc-tick"}});
  EXPECT_EQ(start["data"].dump(), R"({"ok":true})");
  const auto t1 = Clock::now();
  while (w.ticks().size() == before_start && Clock::now() - t1 < 5s) std::this_thread::sleep_for(20ms);
  ASSERT_GT(w.ticks().size(), before_start);
  // The earlier pattern still fits, which shows that neither the stop nor the refused command
  // replaced the timecode set at 01:00:00:00.
  EXPECT_TRUE(std::regex_match(w.ticks().back(), form)) << w.ticks().back();
}

TEST(WorkerSystemCommands, AReadingRightAfterAnotherStillSeesTheLoad) {
  // One core kept busy by this test: the machine is never idle.
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    // volatile keeps the compiler from dropping the additions, so the loop does real work.
    volatile std::uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  Worker w;
  ASSERT_TRUE(w.ready().has_value());
  // One busy core out of N is 100/N percent of the machine, and half of that is accepted as
  // tolerance: with 8 cores, 12.5 percent expected and a floor of 6.25.
  const double floor = 0.5 * 100.0 / static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto snap = w.call({{"command", "system-snapshot"}});
    // Sent with no pause after the snapshot. Load is measured over a span of time, and this
    // reading must still show it although almost none has passed since the previous one.
    auto health = w.call({{"command", "system-health"}});
    ASSERT_TRUE(snap.contains("data") && health.contains("data"));
    EXPECT_GE(snap["data"]["cpu"]["total_percent"].get<double>(), floor);
    EXPECT_EQ(health["data"]["metrics"][0]["metric"], "cpu_utilization");
    EXPECT_GE(health["data"]["metrics"][0]["value"].get<double>(), floor) << "read right after the snapshot";
    std::this_thread::sleep_for(250ms);
  }
  // The flag must be set before the join, or the spinner never ends and the join waits forever.
  stop = true;
  spinner.join();
}

}  // namespace
