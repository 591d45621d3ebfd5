#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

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

// A reply with nothing queued before it goes out from the replying thread;
// that must never make the thread wait for the reader, nor put the reply
// anywhere but in its place, whole, on a pipe or a socket (the host's
// standard output may be either).
struct Stream {
  const char* kind;
  int rd = -1, wr = -1;
  explicit Stream(const char* k) : kind(k) {
    int fds[2];
    if (std::string(k) == "pipe") {
      EXPECT_EQ(::pipe(fds), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    rd = fds[0];
    wr = fds[1];
  }
  ~Stream() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  // Fills the stream until it takes nothing more; the bytes written.
  std::size_t fill() {
    const int flags = ::fcntl(wr, F_GETFL);
    ::fcntl(wr, F_SETFL, flags | O_NONBLOCK);
    std::size_t n = 0;
    const std::string chunk(512, '.');
    for (ssize_t w; (w = ::write(wr, chunk.data(), chunk.size())) > 0;) n += static_cast<std::size_t>(w);
    ::fcntl(wr, F_SETFL, flags);
    return n;
  }
};

TEST(OutputQueue, ARepliersOwnWriteNeverWaitsForTheReaderAndKeepsItsPlace) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* kind : {"pipe", "socket"}) {
    SCOPED_TRACE(kind);
    Stream s(kind);
    OutputQueue q(64);
    std::thread writer([&] { q.run_writer(s.wr); });
    ASSERT_EQ(q.try_push("first"), OutputQueue::Offer::Queued);
    ASSERT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 10s));
    // Straight through while the reader keeps up.
    ASSERT_TRUE(q.push_wait("second"));
    ASSERT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 10s));
    char buf[64] = {};
    std::string got;
    while (got.size() < 13) {
      const ssize_t n = ::read(s.rd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "first\nsecond\n");

    // The reader stalls with the stream full: replies and events are taken
    // at once and go out in order once it reads again. A long reply may be
    // taken in part: the rest follows before anything else.
    const std::size_t filler = s.fill();
    const std::string long_reply(3000, 'r');
    auto replies = std::async(std::launch::async, [&] {
      bool ok = q.push_wait("reply-1");
      ok = q.try_push("event-2") == OutputQueue::Offer::Queued && ok;
      return q.push_wait(long_reply) && ok;
    });
    ASSERT_EQ(replies.wait_for(5s), std::future_status::ready) << "a reply waited for the reader";
    EXPECT_TRUE(replies.get());
    // Some room, less than the long reply needs: it goes in parts.
    std::string drained;
    drained.resize(1024);
    ASSERT_GT(::read(s.rd, drained.data(), drained.size()), 0);
    ASSERT_TRUE(q.push_wait("reply-4"));
    ASSERT_EQ(q.try_push("event-5"), OutputQueue::Offer::Queued);
    std::string rest;
    std::thread reader([&] { rest = drain(s.rd); });
    q.close();
    EXPECT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 10s));
    writer.join();
    ::close(s.wr);
    s.wr = -1;
    reader.join();
    const std::string all = std::string(1024, '.') + rest;
    ASSERT_GE(all.size(), filler);
    EXPECT_EQ(all.substr(0, filler), std::string(filler, '.'));
    EXPECT_EQ(all.substr(filler), "reply-1\nevent-2\n" + long_reply + "\nreply-4\nevent-5\n");
  }
}

TEST(OutputQueue, ABrokenStreamFoundByAReplierClosesTheQueue) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* kind : {"pipe", "socket"}) {
    SCOPED_TRACE(kind);
    Stream s(kind);
    OutputQueue q(16);
    std::thread writer([&] { q.run_writer(s.wr); });
    ASSERT_EQ(q.try_push("x"), OutputQueue::Offer::Queued);
    ASSERT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 10s));
    ::close(s.rd);
    s.rd = -1;
    q.push_wait("lost");  // the reader is gone: dropped
    writer.join();        // the writer ends with the queue
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(q.push_wait("reply"));
    EXPECT_EQ(q.try_push("event"), OutputQueue::Offer::Closed);
  }
}

}  // namespace
