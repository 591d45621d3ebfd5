#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zentor/log_writer.h"

namespace zentor::log {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    ::close(rd);
    ::close(wr);
  }
  // Everything written so far (the read end made non-blocking).
  std::string drain() {
    ::fcntl(rd, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string report(std::uint64_t n) { return "[test] dropped " + std::to_string(n) + " lines"; }

TEST(LogWriter, LinesLeaveInOrder) {
  Pipe p;
  LogWriter w(p.wr, report);
  for (int i = 0; i < 100; ++i) w.line("line " + std::to_string(i));
  ASSERT_TRUE(w.flush(5s));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(p.drain(), expected);
  EXPECT_EQ(w.dropped(), 0u);
}

TEST(LogWriter, AStreamNobodyReadsNeverBlocksTheLoggerAndTheDropsAreReported) {
  Pipe p;
  // The queue alone holds more than the pipe: the writer stays blocked.
  LogWriter w(p.wr, report, {64, 1 << 20});
  const std::string line(4000, 'x');
  // Far more than the pipe and the queue hold together: every call returns.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) w.line(line);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(w.flush(100ms));
  const auto dropped = w.dropped();
  EXPECT_GT(dropped, 1000u);

  // Once the stream is read again the rest goes out, then the count. The
  // writer may have taken a batch while lines were still being dropped: the
  // count then comes in more than one report, which together give the total.
  std::string got;
  bool flushed = false;
  for (int i = 0; i < 500 && !flushed; ++i) {
    got += p.drain();
    flushed = w.flush(10ms);
  }
  EXPECT_TRUE(flushed);
  got += p.drain();
  std::uint64_t reported = 0;
  const std::string word = "[test] dropped ";
  for (std::size_t at = 0; (at = got.find(word, at)) != std::string::npos; at += word.size()) {
    reported += std::stoull(got.substr(at + word.size()));
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(got.substr(got.size() - 6), "lines\n") << "the count comes last";
  std::size_t whole = 0;
  for (std::size_t at = 0; (at = got.find(line + "\n", at)) != std::string::npos; at += line.size() + 1) ++whole;
  EXPECT_EQ(whole + dropped, 2000u) << "every line is written whole or counted";
}

TEST(LogWriter, LimitsByBytesAsWellAsLines) {
  Pipe p;
  // A writer stuck on a full pipe: fill the pipe first.
  ::fcntl(p.wr, F_SETFL, O_NONBLOCK);
  std::string fill(1 << 16, 'f');
  while (::write(p.wr, fill.data(), fill.size()) > 0) {
  }
  ::fcntl(p.wr, F_SETFL, 0);
  LogWriter w(p.wr, report, {1000, 4096});
  w.line("first");  // taken by the writer, which then blocks
  std::this_thread::sleep_for(100ms);
  w.line(std::string(3000, 'a'));
  w.line(std::string(3000, 'b'));  // over the byte budget
  EXPECT_EQ(w.dropped(), 1u);
  // Let the writer finish before the pipe goes away.
  for (int i = 0; i < 500 && !w.flush(10ms); ++i) p.drain();
}

// write_if_room with nobody reading a pipe, one call after another, each
// given a bound: a call that waits for the reader is caught (the test then
// reads the pipe to let it go) instead of hanging. Whatever the calls say
// they wrote must be exactly what the pipe holds, in order.
struct NobodyReadsCase {
  const char* name;
  std::vector<std::size_t> sizes;  // line sizes, used in turn
};

class WriteIfRoomNobodyReads : public ::testing::TestWithParam<NobodyReadsCase> {};

TEST_P(WriteIfRoomNobodyReads, NeverWaitsAndReportsExactlyWhatWasWritten) {
  Pipe p;
  const auto& sizes = GetParam().sizes;
  std::string expected;
  int nothing_in_a_row = 0;
  for (int i = 0; i < 2000 && nothing_in_a_row < 4; ++i) {
    const std::size_t size = sizes[static_cast<std::size_t>(i) % sizes.size()];
    std::string line(size - 1, static_cast<char>('a' + i % 26));
    line.push_back('\n');
    std::promise<WriteNow> done;
    auto result = done.get_future();
    std::thread call([&] { done.set_value(write_if_room(p.wr, line.data(), line.size())); });
    if (result.wait_for(2s) != std::future_status::ready) {
      std::string freed;
      while (result.wait_for(10ms) != std::future_status::ready) freed += p.drain();
      call.join();
      FAIL() << "call " << i << " (" << size << " bytes) waited for a reader with " << expected.size()
             << " bytes in the pipe";
    }
    call.join();
    const WriteNow w = result.get();
    ASSERT_FALSE(w.failed) << "call " << i;
    ASSERT_LE(w.written, line.size()) << "call " << i;
    if (line.size() <= PIPE_BUF) {
      EXPECT_TRUE(w.written == 0 || w.written == line.size()) << "call " << i << " split a short line: " << w.written;
    }
    expected.append(line, 0, w.written);
    nothing_in_a_row = w.written == 0 ? nothing_in_a_row + 1 : 0;
  }
  EXPECT_EQ(nothing_in_a_row, 4) << "the pipe never filled";
  EXPECT_EQ(::fcntl(p.wr, F_GETFL) & O_NONBLOCK, 0) << "the shared description was made non-blocking";
  const std::string got = p.drain();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the pipe holds other bytes than the calls reported";
}

INSTANTIATE_TEST_SUITE_P(
    LineSizes, WriteIfRoomNobodyReads,
    ::testing::Values(NobodyReadsCase{"Small", {120}}, NobodyReadsCase{"ThreeToAPage", {1030}},
                      NobodyReadsCase{"OneToAPage", {2100}}, NobodyReadsCase{"Mixed", {1030, 2100, 300, 1500, 2900}},
                      NobodyReadsCase{"LongerThanAnAtomicWrite", {5000, 1030}},
                      NobodyReadsCase{"LongerThanThePipe", {70000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capped, ShortTextUnchangedLongTextCutAtACharacter) {
  EXPECT_EQ(capped("abc", 3), "abc");
  EXPECT_EQ(capped("abcdef", 3), "abc… (6 bytes)");
  EXPECT_EQ(capped("ab\xc3\xa9z", 3), "ab… (5 bytes)");  // é is not split
}

}  // namespace
}  // namespace zentor::log
