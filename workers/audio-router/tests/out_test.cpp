#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "zentor_audio_router/out.h"

namespace zentor_audio_router::out {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
  }
  bool readable(std::chrono::milliseconds limit) const {
    pollfd p{r, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Reads until `want` bytes came or nothing more arrives for a while.
  std::string drain(std::size_t want) const {
    std::string got;
    char buf[65536];
    while (got.size() < want && readable(10s)) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST(Out, MetersAreCoalescedBehindASlowReader) {
  Pipe p;
  auto o = Out::start(p.w);
  // A line larger than the pipe holds: the writer stays inside its write
  // until the reader catches up.
  const std::string big(256 * 1024, 'x');
  o->line(big);
  ASSERT_TRUE(p.readable(10s));
  o->meters(R"({"levels":{"room:1:mix":-20.0},"type":"meters"})");
  o->meters(R"({"levels":{"room:1:mix":-10.0},"type":"meters"})");
  o->line(R"({"commandId":1,"ok":true,"type":"response"})");
  o->line(R"({"kind":"system","type":"clock"})");
  EXPECT_FALSE(o->flush(200ms));  // the reader is stalled

  const std::string expected = big + "\n" + R"({"commandId":1,"ok":true,"type":"response"})" + "\n" +
                               R"({"kind":"system","type":"clock"})" + "\n" +
                               R"({"levels":{"room:1:mix":-10.0},"type":"meters"})" + "\n";
  EXPECT_EQ(p.drain(expected.size()), expected);
  EXPECT_TRUE(o->flush(5s));
}

TEST(Out, FlushWithNothingQueuedIsImmediate) {
  Pipe p;
  auto o = Out::start(p.w);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(o->flush(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(Out, LinesKeepTheirOrderAcrossProducers) {
  Pipe p;
  auto o = Out::start(p.w);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&o, t] {
      for (int i = 0; i < kLines; ++i) o->line(fmt::format("{}:{}", t, i));
    });
  }
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) total += fmt::format("{}:{}\n", t, i).size();
  }
  std::string all = p.drain(total);
  for (auto& t : producers) t.join();
  // Every line whole, and each producer's lines in the order it queued them.
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0, count = 0;
  while (at < all.size()) {
    auto nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    auto line = all.substr(at, nl - at);
    auto colon = line.find(':');
    int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]++);
    at = nl + 1;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(Out, WritesToAClosedReaderAreIgnored) {
  Pipe p;
  auto o = Out::start(p.w);
  ::close(p.r);
  p.r = -1;
  std::signal(SIGPIPE, SIG_IGN);
  o->line("lost");
  o->meters("lost too");
  EXPECT_TRUE(o->flush(5s));
}

TEST(Respond, Envelope) {
  EXPECT_EQ(render(response(3, zentor::Error("room 3 not joined"))),
            R"({"commandId":3,"error":"room 3 not joined","ok":false,"type":"response"})");
  EXPECT_EQ(render(response(4, Json{{"devices", Json::array()}})),
            R"({"commandId":4,"devices":[],"ok":true,"type":"response"})");
  // A member of the data replaces the envelope's.
  EXPECT_EQ(render(response(5, Json{{"ok", false}, {"x", 1}})), R"({"commandId":5,"ok":false,"type":"response","x":1})");
  // Anything but an object leaves only the envelope.
  EXPECT_EQ(render(response(6, Json::array({1, 2}))), R"({"commandId":6,"ok":true,"type":"response"})");
  EXPECT_EQ(render(response(18446744073709551615ULL, Json())),
            R"({"commandId":18446744073709551615,"ok":true,"type":"response"})");
}

TEST(Elog, PrefixAndRedactionInOneLine) {
  Pipe p;
  int saved = ::dup(STDERR_FILENO);
  ::dup2(p.w, STDERR_FILENO);
  ::close(p.w);
  elog("room 1: link failed: token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl rejected");
  EXPECT_TRUE(flush_log(std::chrono::seconds(5)));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(p.drain(1), "[audio-router] room 1: link failed: token [redacted] rejected\n");
}

}  // namespace
}  // namespace zentor_audio_router::out
