#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>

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

TEST(OutputQueue, DrainWaitsForEveryQueuedLine) {
  OutputQueue q(4096);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] { got = drain(fds[0]); });
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(q.try_push(std::to_string(i)), OutputQueue::Offer::Queued);
  std::thread writer([&] { q.run_writer(fds[1]); });
  q.close();
  EXPECT_TRUE(q.wait_drained(std::chrono::steady_clock::now() + 30s));
  writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(got, expected);
}

}  // namespace
