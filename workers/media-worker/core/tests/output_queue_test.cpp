#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "zentor/core/output_queue.h"

using namespace zentor::main;
using namespace std::chrono_literals;

namespace {

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(OutputQueue, FullQueueDropsEventsButRepliesWait) {
  OutputQueue q(8);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(q.try_push("e" + std::to_string(i)), OutputQueue::Offer::Queued);
  EXPECT_EQ(q.try_push("dropped"), OutputQueue::Offer::Full);

  // A reply waits for room instead of being dropped.
  std::atomic<bool> reply_queued{false};
  std::thread replier([&] {
    reply_queued = q.push_wait("reply");
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reply_queued);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] { q.run_writer(fds[1]); });
  replier.join();
  EXPECT_TRUE(reply_queued);
  q.close();
  writer.join();
  ::close(fds[1]);
  std::string out = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out, "e0\ne1\ne2\ne3\ne4\ne5\ne6\ne7\nreply\n");
}

TEST(OutputQueue, WriterEndsOnBrokenOutputAndTheQueueCloses) {
  OutputQueue q(16);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(q.try_push("x"), OutputQueue::Offer::Queued);
  q.run_writer(fds[1]);  // returns once the write fails
  ::close(fds[1]);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.try_push("y"), OutputQueue::Offer::Closed);
  EXPECT_FALSE(q.push_wait("reply"));
}

// A queue's writer on a pipe that a thread here reads to the end.
struct Written {
  OutputQueue& q;
  int fds[2] = {-1, -1};
  std::string text;
  std::thread reader, writer;

  explicit Written(OutputQueue& queue) : q(queue) {
    EXPECT_EQ(::pipe(fds), 0);
    reader = std::thread([this] { text = drain(fds[0]); });
  }
  void start_writer() {
    writer = std::thread([this] { q.run_writer(fds[1]); });
  }
  // Closes the queue, waits until it drained and returns what was written.
  std::string finish() {
    q.close();
    EXPECT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 30s));
    writer.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    return text;
  }
};

TEST(OutputQueue, DrainWaitsForEveryQueuedLine) {
  OutputQueue q(4096);
  Written w(q);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(q.try_push(std::to_string(i)), OutputQueue::Offer::Queued);
  w.start_writer();
  const std::string got = w.finish();
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(got, expected);
}

TEST(OutputQueue, RepliesAndEventsFromManyThreadsKeepEachThreadsOrder) {
  OutputQueue q(64);
  Written w(q);
  w.start_writer();
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(t) + ":" + std::to_string(i) + (i % 3 ? ":reply" : ":event");
        if (i % 3) {
          ASSERT_TRUE(q.push_wait(line));
        } else {
          while (q.try_push(line) == OutputQueue::Offer::Full) std::this_thread::yield();
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  const std::string got = w.finish();
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0, lines = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = got.substr(start, nl - start);
    const int t = std::stoi(line);
    const int i = std::stoi(line.substr(line.find(':') + 1));
    ASSERT_EQ(i, next[t]) << "line " << line << " out of order or torn";
    EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(i) + (i % 3 ? ":reply" : ":event"));
    ++next[t];
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(start, got.size());
}

}  // namespace
