// The real worker processes driven through their standard streams.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <thread>

#include "worker_process.h"

using zentor::testing::WorkerProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;
const std::string kHooks = ZENTOR_TESTHOOKS_BIN;

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(WorkerProcess, ReadyEventIsTheFirstLineByteForByte) {
  WorkerProcess w(kWorker, {{"--some-stray-option", "x"}, {}});
  auto first = w.wait_first_line(20s);
  ASSERT_TRUE(first);
  static const std::regex ready(
      R"(\{"type":"ready","worker":"native","version":"2\.3\.0-ue\+encoding","gitSha":"[0-9a-f]{8}",)"
      R"("buildEpoch":"[0-9]+","capabilities":\{"filePlayer":true,"ndi":true,"srt":true,"decklink":true,)"
      R"("scrubbing":true,"frameStep":true,"inOutPoints":true,"localPreview":true,"frameStreaming":true\}\})");
  EXPECT_TRUE(std::regex_match(*first, ready)) << *first;
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(20s), 0);
}

TEST(WorkerProcess, EveryKindOfBadLineIsHandledAndServingGoesOn) {
  WorkerProcess w(kWorker);
  ASSERT_TRUE(w.wait_first_line(20s));
  std::string deep = R"({"commandId":13,"command":"deep","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::vector<std::string> bad = {
      R"({"commandId":"5","command":"x"})",
      R"({"commandId":5.0,"command":"x"})",
      "[1,2]",
      "\"text\"",
      R"({"commandId":6,"command":"a","command":"b"})",
      R"({"commandId":7,"commandId":8})",
      deep,
      "{\"commandId\":9,\"command\":\"x\xff\"}",
      R"({"commandId":10} trailing)",
  };
  for (const auto& line : bad) w.send_line(line);
  w.send_line("    ");
  w.send_line(R"({"commandId":-3,"command":"x"})");
  w.send_line(R"({"commandId":1})");
  w.send_line("{\"commandId\":2,\"command\":\"Seek\"}\r");
  w.send_line(R"({"command":"no-id"})");

  auto r = w.wait_reply(-3, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "Unknown command: x");
  EXPECT_EQ(w.wait_reply(1, 20s).value()["error"], "Unknown command: ");
  EXPECT_EQ(w.wait_reply(2, 20s).value()["error"], "Unknown command: Seek");
  EXPECT_EQ(w.wait_reply(-1, 20s).value()["error"], "Unknown command: no-id");

  w.close_stdin();
  EXPECT_EQ(w.wait_exit(20s), 0);
  std::string err = w.stderr_text();
  EXPECT_EQ(count(err, "[worker:parse-error] "), static_cast<int>(bad.size())) << err;
  for (std::int64_t id : {5, 6, 7, 8, 9, 10, 13}) EXPECT_FALSE(w.wait_reply(id, 0ms)) << id;
  // Only the four answered commands produced replies.
  int replies = 0;
  for (const auto& l : w.stdout_lines()) replies += l.rfind(R"({"type":"response")", 0) == 0;
  EXPECT_EQ(replies, 4);
}

TEST(WorkerProcess, RepliesMatchTheirIdsUnderConcurrency) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  std::mt19937 rng(7);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(w.send({{"command", "set-speed"}, {"sleepMs", rng() % 40}, {"echo", "e" + std::to_string(i)}}));
  }
  for (int i = 0; i < 60; ++i) {
    auto r = w.wait_reply(ids[i], 30s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ((*r)["data"]["echo"], "e" + std::to_string(i));
  }
  // A slow command does not hold back a quick one sent after it (slow
  // enough that a loaded machine still answers the quick one first).
  auto slow = w.send({{"command", "set-speed"}, {"sleepMs", 6000}});
  auto quick = w.request({{"command", "set-speed"}, {"echo", "quick"}});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(w.wait_reply(slow, 0ms));
  EXPECT_TRUE(w.wait_reply(slow, 30s));
}

TEST(WorkerProcess, CommandsArrivingTogetherDoNotWaitForEachOther) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  // One command first, so that exactly one thread of the pool waits idle.
  ASSERT_TRUE(w.request({{"command", "set-speed"}}));
  // A slow and a quick command in one write: each gets a thread.
  w.write_raw(R"({"commandId":1,"command":"set-speed","sleepMs":6000})" "\n"
              R"({"commandId":2,"command":"set-speed","echo":"quick"})" "\n");
  ASSERT_TRUE(w.wait_reply(2, 5s)) << "the quick command waited for the slow one";
  EXPECT_FALSE(w.wait_reply(1, 0ms));
  EXPECT_TRUE(w.wait_reply(1, 30s));
}

TEST(WorkerProcess, HandlerThatThrowsIsAnsweredAsAnError) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  EXPECT_EQ(w.request({{"command", "seek"}, {"message", "boom"}}).value()["error"], "handler panicked: boom");
  EXPECT_EQ(w.request({{"command", "seek"}, {"nonString", true}}).value()["error"],
            "handler panicked: non-string panic payload");
  EXPECT_EQ(w.request({{"command", "set-speed"}, {"echo", 1}}).value()["data"]["echo"], 1);
  EXPECT_TRUE(w.wait_stderr("[native-worker] ❌ command failed: id=", 5s));
}

TEST(WorkerProcess, EndOfInputCleansUpInOrderAndExitsZero) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  w.close_stdin();
  ASSERT_EQ(w.wait_exit(20s), 0);
  std::string err = w.stderr_text();
  const std::vector<std::string> order = {
      "[Native Worker] stdin closed, parent process died",
      "[Native Worker] stdin task ended, parent process gone",
      "[Native Worker] Starting cleanup...",
      "[test] cleanup decklink-outputs",
      "[test] cleanup row-providers",
      "[test] cleanup ndi",
      "[test] cleanup decklink-sources",
      "[test] cleanup aja",
      "[test] cleanup sfu",
      "[test] cleanup rtp-bridges",
      "[test] cleanup p2p",
      "[test] cleanup ue-ps2",
      "[test] cleanup generators",
      "[test] cleanup file-sources",
      "[test] cleanup srt-sources",
      "[Native Worker] Cleanup complete",
      "[Native Worker] Exiting cleanly",
  };
  std::size_t pos = 0;
  for (const auto& line : order) {
    auto at = err.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    pos = at + line.size();
  }
}

TEST(WorkerProcess, SigtermWithInputStillOpenExitsZero) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  w.signal(SIGTERM);
  EXPECT_EQ(w.wait_exit(30s), 0);
  std::string err = w.stderr_text();
  EXPECT_NE(err.find("[Native Worker] Received SIGTERM, initiating shutdown..."), std::string::npos);
  EXPECT_NE(err.find("[Native Worker] Shutdown signal received"), std::string::npos);
  EXPECT_NE(err.find("[Native Worker] Exiting cleanly"), std::string::npos);
  EXPECT_EQ(err.find("zombie failsafe"), std::string::npos);
}

TEST(WorkerProcess, RepliesStillQueuedAtShutdownAreWritten) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(w.send({{"command", "set-speed"}, {"sleepMs", 200}, {"echo", i}}));
  w.close_stdin();
  ASSERT_EQ(w.wait_exit(30s), 0);
  for (auto id : ids) EXPECT_TRUE(w.wait_reply(id, 0ms)) << id;
}

TEST(WorkerProcess, EventsFlowThroughTheQueue) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  auto r = w.request({{"command", "set-loop"}, {"events", 1000}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["data"]["emitted"], 1000);
  auto last = w.wait_event([](const Json& e) { return e.value("type", "") == "test-event" && e["n"] == 999; }, 20s);
  EXPECT_TRUE(last);
  // Every line is whole JSON.
  for (const auto& l : w.stdout_lines()) EXPECT_FALSE(Json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST(WorkerProcess, FailsafeEndsAStuckCleanupWithStatusOne) {
  WorkerProcess w(kHooks, {{}, {{"TEST_SLOW_CLEANUP_MS", "30000"}}});
  ASSERT_TRUE(w.wait_first_line(20s));
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(40s), 1);
  EXPECT_NE(w.stderr_text().find("[Native Worker] Cleanup did not finish within 8s — forcing exit (zombie failsafe)"),
            std::string::npos);
}

TEST(WorkerProcess, LogCopyStartsWithTheBannerThatStandardErrorDoesNotShow) {
  WorkerProcess w(kHooks);
  ASSERT_TRUE(w.wait_first_line(20s));
  const std::string path = "/tmp/zentor-worker-" + std::to_string(w.pid()) + ".log";
  w.close_stdin();
  ASSERT_EQ(w.wait_exit(20s), 0);
  std::ifstream f(path);
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "[native-worker] === stderr tee started (pid " + std::to_string(w.pid()) + ") ===");
  std::string rest((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(rest.find("[Native Worker] Exiting cleanly"), std::string::npos);
  EXPECT_EQ(w.stderr_text().find("stderr tee started"), std::string::npos);
  std::filesystem::remove(path);
}

// A test process run by ctest has a temporary directory of its own (TMPDIR),
// removed when the test passed and kept when it failed. Once a worker has
// ended, however it ended, its log copy moves there; a process without a
// directory of its own finds it in /tmp as before.
TEST(WorkerProcess, TheLogCopyMovesIntoTheTestsOwnDirectoryOnceTheWorkerEnded) {
  namespace fs = std::filesystem;
  struct RestoreTmpdir {
    std::optional<std::string> was;
    ~RestoreTmpdir() { was ? ::setenv("TMPDIR", was->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt};
  const fs::path own = fs::temp_directory_path() / ("log-home-" + std::to_string(::getpid()));
  fs::create_directories(own);
  const struct {
    const char* what;
    fs::path tmpdir;
    bool ends_itself;  // or is killed by its harness
    bool moves;
  } cases[] = {
      {"ends itself", own, true, true},
      {"killed by its harness", own, false, true},
      {"no directory of its own", "/tmp", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    std::string name;
    {
      WorkerProcess w(kHooks);
      ASSERT_TRUE(w.wait_first_line(20s));
      name = "zentor-worker-" + std::to_string(w.pid()) + ".log";
      if (c.ends_itself) {
        w.close_stdin();
        ASSERT_EQ(w.wait_exit(20s), 0);
      }
      EXPECT_TRUE(fs::exists(fs::path("/tmp") / name)) << "in place while the harness lives";
    }
    const fs::path moved = own / name, left = fs::path("/tmp") / name;
    EXPECT_EQ(fs::exists(left), !c.moves);
    EXPECT_EQ(fs::exists(moved), c.moves);
    std::ifstream f(c.moves ? moved : left);
    std::string first;
    std::getline(f, first);
    EXPECT_NE(first.find("=== stderr tee started"), std::string::npos) << first;
    fs::remove(left);
    fs::remove(moved);
  }
  fs::remove_all(own);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Peak resident memory of a process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(WorkerProcess, StandardErrorNobodyReadsNeverHoldsBackCommandsAndTheLogCopyKeepsEveryLine) {
  WorkerProcess::Options opts;
  opts.hold_stderr = true;
  WorkerProcess w(kWorker, opts);
  ASSERT_TRUE(w.wait_first_line(20s));
  const std::string log_copy = "/tmp/zentor-worker-" + std::to_string(w.pid()) + ".log";
  // Each refused command logs a line of about a kilobyte: far more than the
  // pipe and the log's backlog hold together.
  const int n = 2500;
  const std::string name(500, 'n');
  std::vector<std::int64_t> ids;
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) w.send({{"commandId", i}, {"command", name + std::to_string(i)}});
  });
  sender.join();
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.wait_reply(i, 30s)) << "command " << i << " was not answered";
  // The log is written behind the replies, never before them: on a busy
  // machine its last lines come a little later. Waits while they still come.
  auto settled = [](const std::function<int()>& read, int want) {
    int seen = read(), last = seen;
    for (auto still = std::chrono::steady_clock::now(); seen < want;) {
      std::this_thread::sleep_for(20ms);
      seen = read();
      if (seen != last) {
        last = seen;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still > 5s) {
        break;
      }
    }
    return seen;
  };
  EXPECT_EQ(settled([&] { return count(slurp(log_copy), "❌ command failed: id="); }, n), n);

  w.release_stderr();
  static const std::regex report(
      R"(\[worker\] stderr not drained — dropped ([0-9]+) log lines \(the log copy keeps them\)\n)");
  std::smatch m;
  std::string err;
  for (int i = 0; i < 3000 && !std::regex_search(err, m, report); ++i) {
    std::this_thread::sleep_for(10ms);
    err = w.stderr_text();
  }
  ASSERT_FALSE(m.empty()) << err.substr(0, 300);
  const int dropped = std::stoi(m[1]);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(settled([&] { return count(w.stderr_text(), "❌ command failed: id=") + dropped; }, n), n)
      << "every line reaches the host whole or is counted";
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(20s), 0);
  std::filesystem::remove(log_copy);
}

TEST(WorkerProcess, RefusedLinesAreLoggedWithSecretsMaskedAndTheirLengthCapped) {
  WorkerProcess w(kWorker);
  ASSERT_TRUE(w.wait_first_line(20s));
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJob3N0In0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";
  // Malformed (never closed), with a secret in every spelling.
  w.send_line(R"({"commandId":1,"command":"srt-add-srt-consumer","srcUrl":"srt://h:1?mode=caller&pass%70hrase=Sup3rS3cretPass",)"
              R"("passphrase":"hunter2hunter2","authToken":")" + token + R"(")");
  w.send_line(R"({"commandId":2,"command":"x","pad":")" + std::string(200000, 'p'));
  // A valid command whose unknown name is most of a megabyte.
  const std::string name(900000, 'a');
  auto r = w.request({{"commandId", 3}, {"command", name}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "Unknown command: " + name);
  w.close_stdin();
  ASSERT_EQ(w.wait_exit(20s), 0);
  const std::string err = w.stderr_text();
  for (const char* secret : {"Sup3rS3cretPass", "hunter2hunter2", "eyJhbGci"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " leaked:\n" << err.substr(0, 2000);
  }
  EXPECT_NE(err.find("pass%70hrase=***"), std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find(R"("passphrase":"***")"), std::string::npos);
  EXPECT_NE(err.find("… (200036 bytes)"), std::string::npos);
  EXPECT_NE(err.find("command failed: id=3 command=aaaa"), std::string::npos);
  EXPECT_LT(err.size(), 16u * 1024) << "no line is logged whole";
}

TEST(WorkerProcess, LinesOverTheLimitAreDroppedWhileTheyAreRead) {
  WorkerProcess w(kWorker);
  ASSERT_TRUE(w.wait_first_line(20s));
  // A line at the limit is read; one byte more is refused.
  const std::string head = R"({"commandId":4,"command":"nope","pad":")";
  const std::string at_limit = head + std::string(1'048'576 - head.size() - 2, 'p') + "\"}";
  w.write_raw(at_limit + "\r\n");
  EXPECT_EQ(w.wait_reply(4, 20s).value()["error"], "Unknown command: nope");
  w.write_raw("x" + at_limit + "\n");
  EXPECT_TRUE(w.wait_stderr("[worker:parse-error] line too long (1048577 bytes)", 20s));

  // A very long line costs no memory beyond the limit.
  const long before = peak_kib(w.pid());
  w.write_raw(std::string(48 << 20, ' ') + "\n");
  auto r = w.request({{"command", "nope"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(w.wait_stderr("[worker:parse-error] line too long (50331648 bytes)", 20s));
  EXPECT_LT(peak_kib(w.pid()) - before, 16 * 1024) << "peak memory grew with the line";
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(20s), 0);
}

TEST(WorkerProcess, ShutdownWithStandardOutputNotDrainedExitsZeroBeforeTheFailsafe) {
  // Reply sizes that leave a pipe's pages full, a quarter and half empty.
  for (const std::size_t size : {4000, 1030, 2100}) {
    SCOPED_TRACE("replies of about " + std::to_string(size) + " bytes");
    WorkerProcess::Options opts;
    opts.hold_stdout = true;
    WorkerProcess w(kHooks, opts);
    // Replies far beyond what the pipe holds, then the end of input.
    const std::string payload(size, 'e');
    for (int i = 0; i < 300; ++i) w.send({{"command", "set-speed"}, {"echo", payload}});
    const auto t0 = std::chrono::steady_clock::now();
    w.close_stdin();
    auto status = w.wait_exit(20s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 7500ms) << "the exit must not meet the fail-safe at 8 s";
    const std::string err = w.stderr_text();
    EXPECT_NE(err.find("[Native Worker] stdout not drained: "), std::string::npos) << err;
    EXPECT_NE(err.find("[Native Worker] Exiting cleanly"), std::string::npos);
    EXPECT_EQ(err.find("zombie failsafe"), std::string::npos);
    w.release_stdout();
    std::this_thread::sleep_for(200ms);
    for (const auto& l : w.stdout_lines()) EXPECT_FALSE(Json::parse(l, nullptr, false).is_discarded());
  }
}

TEST(WorkerModes, FirewallWarmupAnywherePrintsNothingAndExitsZero) {
  WorkerProcess w(kWorker, {{"decklink-pixel-verify", "--firewall-warmup"}, {}});
  EXPECT_EQ(w.wait_exit(20s), 0);
  EXPECT_TRUE(w.stdout_lines().empty());
  EXPECT_NE(w.stderr_text().find("[Native Worker] firewall warm-up listening on Some(0.0.0.0:"), std::string::npos)
      << w.stderr_text();
}

TEST(WorkerModes, VerificationWordSelectsItsModeWherEverItStands) {
  // With both words the SRT run reads its case (this one does not exist);
  // its read error is the bare one, where the DeckLink run names the path.
  WorkerProcess w(kWorker,
                  {{"--dry-run", "x", "decklink-pixel-verify", "srt-pixel-verify", "/nonexistent/case.json"}, {}});
  EXPECT_EQ(w.wait_exit(20s), 1);
  auto lines = w.stdout_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = Json::parse(lines[0]);
  EXPECT_EQ(j["type"], "error");
  EXPECT_EQ(j["stage"], "run");
  EXPECT_EQ(j["message"], "No such file or directory (os error 2)");
  EXPECT_EQ(lines[0].find(R"({"message":)"), 0u);  // keys sorted
  EXPECT_NE(w.stderr_text().find("[srt-pixel-verify] "), std::string::npos);
  EXPECT_NE(w.stderr_text().find("Error: "), std::string::npos);
}

}  // namespace
