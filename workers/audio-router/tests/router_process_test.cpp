// The real program driven through its standard streams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "child.h"
#include "command_cases.h"

namespace zentor_audio_router::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJicmlkZ2UifQ.c2lnbmF0dXJlLXNpZ25hdHVyZQ";

// Starts the router and consumes its ready and clock lines.
std::unique_ptr<Child> started(const std::string& program = router_path()) {
  auto c = std::make_unique<Child>(program);
  auto ready = c->read_line();
  auto clock = c->read_line();
  EXPECT_TRUE(ready && clock);
  return c;
}

void expect_clean_exit(Child& c) {
  c.close_stdin();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.stderr_text().find("teardown hung"), std::string::npos) << c.stderr_text();
}

TEST(RouterProgram, ReadyAndClockComeFirstAndEndOfInputExitsZero) {
  Child c(router_path());
  auto ready = Json::parse(c.read_line().value_or("null"));
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["protocol"], 5);
  EXPECT_TRUE(ready["pid"].is_number_integer() && ready["pid"].get<int>() > 0);
  EXPECT_TRUE(ready["gst"].get<std::string>().starts_with("GStreamer 1."));
  EXPECT_EQ(ready["ndi"], false);  // no NDI elements on this machine
  EXPECT_EQ(c.read_line(), R"({"kind":"system","type":"clock"})");
  expect_clean_exit(c);
  EXPECT_EQ(c.read_line(1s), std::nullopt);  // nothing else was written
}

TEST(RouterProgram, EveryRefusalWithItsExactText) {
  auto c = started();
  for (const Case& k : command_cases()) {
    if (k.answer == Case::Answer::Accepted) continue;
    SCOPED_TRACE(k.line.substr(0, 300));
    c->write_line(k.line);
    for (const auto& want : k.expected_output()) EXPECT_EQ(c->read_line(), want);
  }
  expect_clean_exit(*c);
}

TEST(RouterProgram, AnswersOfTheFrame) {
  auto c = started();
  struct Row {
    std::string line;
    std::string reply;
  } rows[] = {
      // Answered from the cache, empty before any probe.
      {R"({"type":"list-devices","commandId":1})", R"({"commandId":1,"devices":[],"ok":true,"type":"response"})"},
      {R"({"type":"debug-tone","commandId":3,"roomId":1,"hz":440,"seconds":2})",
       R"({"commandId":3,"error":"room 1 not joined","ok":false,"type":"response"})"},
      {R"({"type":"debug-mix-tone","commandId":4,"mixerId":"m","hz":440,"seconds":2})",
       R"({"commandId":4,"error":"mixer m not running","ok":false,"type":"response"})"},
      {R"({"type":"debug-drop-room","commandId":5,"roomId":2,"mode":"full"})",
       R"({"commandId":5,"error":"room 2 not joined","ok":false,"type":"response"})"},
      {R"(["debug-stats",6,3])", R"({"commandId":6,"error":"room 3 not joined","ok":false,"type":"response"})"},
      {R"({"type":"debug-listen","commandId":7,"roomId":1,"on":true})",
       R"({"commandId":7,"error":"replaced by the monitor","ok":false,"type":"response"})"},
  };
  for (const auto& r : rows) {
    c->write_line(r.line);
    EXPECT_EQ(c->read_line(), r.reply) << r.line;
  }
  c->write_line(R"(["shutdown",8])");
  EXPECT_EQ(c->read_line(), R"({"commandId":8,"ok":true,"type":"response"})");
  EXPECT_EQ(c->wait(), 0);  // shutdown ends the process without end of input
  EXPECT_NE(c->stderr_text().find("[audio-router] room 1: debug-listen true refused\n"), std::string::npos);
}

TEST(RouterProgram, MuteAllActsBeforeTheCommandIsDecoded) {
  auto c = started();
  c->write_line(R"({"type":"apply","commandId":4,"muteAll":true})");
  EXPECT_EQ(c->read_line(), R"({"on":true,"pads":0,"revision":0,"type":"mute-all"})");
  EXPECT_EQ(c->read_line(),
            R"j({"commandId":4,"error":"bad command: missing field `revision` (len 45)","ok":false,"type":"response"})j");
  expect_clean_exit(*c);
}

TEST(RouterProgram, TokensNeverReachTheOutput) {
  auto c = started();
  std::string l1 = R"({"type":"shutdown","commandId":")" + kToken + "\"}";
  c->write_line(l1);
  auto out1 = c->read_line().value_or("");
  EXPECT_EQ(out1, fmt::format(R"j({{"message":"bad command: invalid type: string \"[redacted]\", expected u64 (len {})","type":"error"}})j",
                              l1.size()));
  std::string l2 = R"({"type":"x)" + kToken + R"(","commandId":3})";
  c->write_line(l2);
  auto out2 = c->read_line().value_or("");
  EXPECT_NE(out2.find("unknown variant `x[redacted]`"), std::string::npos) << out2;
  EXPECT_NE(out2.find(R"("commandId":3)"), std::string::npos);
  std::string l3 = R"({"type":"apply","commandId":5,"revision":1,"rooms":[{"roomId":1,"wsUrl":"wss://lk","token":)" +
                   std::string("7") + "}]}";
  c->write_line(l3);
  EXPECT_NE(c->read_line().value_or("").find("expected a string"), std::string::npos);
  expect_clean_exit(*c);
  EXPECT_EQ(out1.find(kToken), std::string::npos);
  EXPECT_EQ(out2.find(kToken), std::string::npos);
  EXPECT_EQ(c->stderr_text().find("eyJ"), std::string::npos);
}

TEST(RouterProgram, BadBytesAndLongLinesCostOnlyTheirLine) {
  auto c = started();
  c->write("\xff\xfe{}\n");
  EXPECT_EQ(c->read_line(), R"j({"message":"parse error: invalid UTF-8 at byte 0 (len 4)","type":"error"})j");
  c->write(R"({"type":"debug-stats","commandId":1,"roomId":1,"note":"caf)" "\xc3" R"("})" "\n");
  EXPECT_EQ(c->read_line(), R"j({"message":"parse error: invalid UTF-8 at byte 58 (len 61)","type":"error"})j");

  // A line at the limit is read; one byte more is refused; a much longer
  // one is counted without being kept.
  std::string head = R"({"type":"debug-stats","commandId":2,"roomId":9,"pad":")";
  std::string at_limit = head + std::string(1'048'576 - head.size() - 2, 'p') + "\"}";
  c->write(at_limit + "\r\n");
  EXPECT_EQ(c->read_line(), R"({"commandId":2,"error":"room 9 not joined","ok":false,"type":"response"})");
  c->write("x" + at_limit + "\n");
  EXPECT_EQ(c->read_line(), R"j({"message":"line too long (1048577 bytes)","type":"error"})j");
  c->write(std::string(3 * 1'048'576, ' ') + "\n");
  EXPECT_EQ(c->read_line(), R"j({"message":"line too long (3145728 bytes)","type":"error"})j");

  // Blank lines are skipped without a word; reading goes on.
  c->write(" \t \r\n\n\xc2\xa0\n");
  c->write_line(R"({"type":"debug-stats","commandId":3,"roomId":4})");
  EXPECT_EQ(c->read_line(), R"({"commandId":3,"error":"room 4 not joined","ok":false,"type":"response"})");
  expect_clean_exit(*c);
}

TEST(RouterProgram, ShutdownCommandThenEndOfInput) {
  auto c = started();
  c->write_line(R"({"type":"shutdown","commandId":11})");
  c->close_stdin();
  EXPECT_EQ(c->read_line(), R"({"commandId":11,"ok":true,"type":"response"})");
  EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(c->read_line(1s), std::nullopt);
}

TEST(RouterProgram, HungTeardownIsEndedByTheFailSafe) {
  auto c = started(HANG_AFTER_RUN_PATH);
  auto t0 = std::chrono::steady_clock::now();
  c->close_stdin();
  EXPECT_EQ(c->wait(30s), 1);
  // Armed at end of input; it fires 3 s later, never earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_NE(c->stderr_text().find("[audio-router] teardown hung for 3 s, forcing exit\n"), std::string::npos)
      << c->stderr_text();
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

const std::string kRefusedLog = "[audio-router] room 1: debug-listen true refused\n";
std::string listen_line(int id) {
  return fmt::format(R"({{"type":"debug-listen","commandId":{},"roomId":1,"on":true}})", id);
}
std::string listen_reply(int id) {
  return fmt::format(R"({{"commandId":{},"error":"replaced by the monitor","ok":false,"type":"response"}})", id);
}

TEST(RouterProgram, SignalsEndItLikeTheEndOfInputWithEveryReplyWritten) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto c = started();
    // More replies than the pipe holds: the rest wait in the router while
    // nobody reads its standard output.
    const int n = 1500;
    std::string lines;
    for (int i = 1; i <= n; ++i) lines += listen_line(i) + "\n";
    c->write(lines);
    ASSERT_TRUE(eventually([&] { return occurrences(c->stderr_text(), kRefusedLog) == n; }));
    c->kill(sig);
    for (int i = 1; i <= n; ++i) ASSERT_EQ(c->read_line(), listen_reply(i));
    EXPECT_EQ(c->wait(), 0);
    EXPECT_EQ(c->stderr_text().find("teardown hung"), std::string::npos) << c->stderr_text();
    EXPECT_NE(c->stderr_text().find(sig == SIGINT ? "received SIGINT" : "received SIGTERM"), std::string::npos);
  }
}

TEST(RouterProgram, StandardErrorNobodyReadsNeverHoldsBackTheReplies) {
  Child c(router_path(), {}, {}, true, /*drain_stderr=*/false);
  ASSERT_TRUE(c.read_line() && c.read_line());
  // Each command logs a line: far more than the pipe and the log queue
  // hold together.
  const int n = 8000;
  std::string lines;
  for (int i = 1; i <= n; ++i) lines += listen_line(i) + "\n";
  std::thread writer([&] { c.write(lines); });
  for (int i = 1; i <= n; ++i) {
    auto got = c.read_line(10s);
    ASSERT_EQ(got, listen_reply(i));
  }
  writer.join();
  c.drain_stderr_now();
  static const std::regex report(R"(\[audio-router\] stderr not drained — dropped ([0-9]+) log lines\n)");
  std::smatch m;
  std::string err;
  ASSERT_TRUE(eventually([&] {
    err = c.stderr_text();
    return std::regex_search(err, m, report);
  })) << err.substr(0, 500);
  const int dropped = std::stoi(m[1]);
  EXPECT_GT(dropped, 0);
  c.close_stdin();
  EXPECT_EQ(c.wait(), 0);
  // Every line was written whole or counted.
  EXPECT_EQ(occurrences(c.stderr_text(), kRefusedLog) + dropped, n);
}

TEST(RouterProgram, WarmRegistry) {
  {
    Child c(router_path(), {"--warm-registry"});
    auto warm = Json::parse(c.read_line().value_or("null"));
    EXPECT_EQ(warm["type"], "warm");
    EXPECT_EQ(warm["ok"], true);
    EXPECT_TRUE(warm["gst"].get<std::string>().starts_with("GStreamer "));
    EXPECT_EQ(warm.size(), 3u);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(c.read_line(1s), std::nullopt);
  }
  {
    // Only the first argument counts.
    Child c(router_path(), {"--verbose", "--warm-registry"});
    EXPECT_EQ(Json::parse(c.read_line().value_or("null"))["type"], "ready");
    expect_clean_exit(c);
  }
  {
    // A registry without the needed elements.
    auto dir = std::filesystem::temp_directory_path() / ("warm-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Child c(router_path(), {"--warm-registry"},
            {{"GST_PLUGIN_SYSTEM_PATH_1_0", dir.string()},
             {"GST_PLUGIN_PATH_1_0", dir.string()},
             {"GST_PLUGIN_PATH", dir.string()},
             {"GST_REGISTRY_1_0", (dir / "registry.bin").string()},
             {"GST_REGISTRY", (dir / "registry.bin").string()}});
    auto warm = Json::parse(c.read_line().value_or("null"));
    EXPECT_EQ(warm["ok"], false);
    EXPECT_EQ(c.wait(), 0);
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace zentor_audio_router::testing
