// The system, timecode and deep-probe commands through the real worker
// binary, driven over its standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Worker {
 public:
  Worker() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl(ZENTOR_WORKER_BIN, ZENTOR_WORKER_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Worker() {
    if (to_ >= 0) ::close(to_);
    // End of standard input shuts the worker down.
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::close(from_);
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }

  void send(const json& cmd) {
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line, or nothing when none arrives in time.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a command and waits for its reply; ticks met on the way are kept.
  json call(json cmd, std::chrono::milliseconds limit = 30s) {
    cmd["commandId"] = ++next_id_;
    send(cmd);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) break;
      auto j = json::parse(*l);
      if (j["type"] == "app-tc-tick") ticks.push_back(*l);
      if (j["type"] == "response" && j["commandId"] == next_id_) return j;
    }
    ADD_FAILURE() << "no reply to " << cmd.dump();
    return json();
  }

  std::vector<std::string> ticks;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  int next_id_ = 0;
};

std::uint64_t meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  in >> key >> kib;
  return key == "MemTotal:" ? kib * 1024 : 0;
}

std::vector<std::string> keys(const json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(WorkerSystemCommands, SnapshotHealthAndDeepProbe) {
  Worker w;
  auto ready = w.line(30s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(json::parse(*ready)["type"], "ready");

  auto snap = w.call({{"command", "system-snapshot"}});
  ASSERT_TRUE(snap.contains("data")) << snap.dump();
  const json& d = snap["data"];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"cpu", "gpus", "memory", "timestamp_ms"}));
  EXPECT_EQ(keys(d["cpu"]),
            (std::vector<std::string>{"load_average", "per_core_percent", "temperature_celsius", "total_percent"}));
  EXPECT_EQ(d["cpu"]["per_core_percent"].size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(d["cpu"]["load_average"].size(), 3u);
  EXPECT_EQ(d["memory"]["total_bytes"].get<std::uint64_t>(), meminfo_total());
  EXPECT_EQ(keys(d["memory"]), (std::vector<std::string>{"available_bytes", "swap_total_bytes", "swap_used_bytes",
                                                         "total_bytes", "usage_percent", "used_bytes"}));
  EXPECT_TRUE(d["gpus"].is_array());
  EXPECT_LT(d["timestamp_ms"].get<std::uint64_t>(), 1000u);

  auto health = w.call({{"command", "system-health"}});
  ASSERT_TRUE(health.contains("data")) << health.dump();
  const json& h = health["data"];
  EXPECT_EQ(keys(h), (std::vector<std::string>{"metrics", "overall"}));
  ASSERT_GE(h["metrics"].size(), 2u);
  EXPECT_EQ(h["metrics"][0]["metric"], "cpu_utilization");
  EXPECT_EQ(keys(h["metrics"][0]), (std::vector<std::string>{"level", "message", "metric", "threshold_critical",
                                                             "threshold_emergency", "threshold_warn", "value"}));
  EXPECT_TRUE(std::regex_match(h["overall"].get<std::string>(), std::regex("green|yellow|orange|red")));

  auto deep = w.call({{"command", "encoder-capabilities-deep"}}, 120s);
  ASSERT_TRUE(deep.contains("data")) << deep.dump();
  const json& encs = deep["data"]["encoders"];
  std::vector<std::string> elements;
  for (const auto& e : encs) {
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
  EXPECT_NE(std::find(encs[0]["supported_formats"].begin(), encs[0]["supported_formats"].end(), "NV12"),
            encs[0]["supported_formats"].end());
}

TEST(WorkerSystemCommands, AppTimecodeCommandsAndTicks) {
  Worker w;
  ASSERT_TRUE(w.line(30s).has_value());

  auto fresh = w.call({{"command", "get-app-tc"}});
  EXPECT_EQ(fresh["data"].dump(), R"({"initialised":false,"tc":"00:00:00:00"})");

  auto set = w.call({{"command", "set-app-tc"}, {"mode", "freerun"}, {"fps", 25}, {"startTc", "01:00:00:00"}});
  ASSERT_TRUE(set.contains("data")) << set.dump();
  EXPECT_EQ(keys(set["data"]), (std::vector<std::string>{"ok", "source", "tc"}));
  EXPECT_EQ(set["data"]["source"], "freerun");
  EXPECT_EQ(set["data"]["tc"].get<std::string>().substr(0, 9), "01:00:00:");

  // set-app-tc starts the ticks; each is exactly {"type","tc"}, in that order.
  const auto t0 = Clock::now();
  while (w.ticks.size() < 10 && Clock::now() - t0 < 10s) {
    if (auto l = w.line(1s)) {
      if (l->find("app-tc-tick") != std::string::npos) w.ticks.push_back(*l);
    }
  }
  ASSERT_GE(w.ticks.size(), 10u);
  const std::regex form(R"(\{"type":"app-tc-tick","tc":"01:00:\d\d:\d\d"\})");
  for (const auto& t : w.ticks) EXPECT_TRUE(std::regex_match(t, form)) << t;

  auto stop = w.call({{"command", "stop-app-tc-tick"}});
  EXPECT_EQ(stop["data"].dump(), R"({"ok":true})");
  // Nothing after the stop reply.
  while (auto l = w.line(500ms)) ADD_FAILURE() << "after stop: " << *l;

  auto got = w.call({{"command", "get-app-tc"}});
  EXPECT_EQ(got["data"]["initialised"], true);

  auto bad = w.call({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "abc"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid timecode string 'abc': ", 0), 0u);
  EXPECT_FALSE(w.line(300ms).has_value()) << "a refused set-app-tc starts no ticks";

  auto start = w.call({{"command", "start-app-tc-tick"}});
  EXPECT_EQ(start["data"].dump(), R"({"ok":true})");
  auto tick = w.line(5s);
  ASSERT_TRUE(tick.has_value());
  EXPECT_TRUE(std::regex_match(*tick, form)) << *tick;
}

}  // namespace
