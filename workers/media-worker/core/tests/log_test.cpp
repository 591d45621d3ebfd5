#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "zentor/core/log.h"

using namespace zentor::main;
using namespace std::chrono_literals;

namespace {

// Whatever a log line quotes (a URL from a command, an element's error
// text), no passphrase or token in it reaches standard error in clear.
TEST(LogLine, SecretsAreMaskedInEveryLine) {
  testing::internal::CaptureStderr();
  zentor::log::line("[SRT-SRC] src srt://h:9000?mode=caller&pass%70hrase=hunter22secret&latency=200 failed");
  zentor::log::linef("[X] {} -> {}", R"({"srcPassphrase":"other-secret-99"})", "srt://h:1?PASSPHRASE=third-secret-7");
  zentor::log::flush(5s);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("pass%70hrase=***&latency=200 failed"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"srcPassphrase":"***"} -> srt://h:1?PASSPHRASE=***)"), std::string::npos) << out;
  for (const char* secret : {"hunter22secret", "other-secret-99", "third-secret-7"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

TEST(LogThrottle, FoldsRepeatsWithinTenSeconds) {
  LogThrottle t;
  auto t0 = LogThrottle::Clock::now();
  EXPECT_EQ(t.check_at("k", t0), "");
  EXPECT_EQ(t.check_at("k", t0 + 3s), std::nullopt);
  EXPECT_EQ(t.check_at("k", t0 + 9900ms), std::nullopt);
  EXPECT_EQ(t.check_at("k", t0 + 10s), " (+2 repeats)");
  EXPECT_EQ(t.check_at("k", t0 + 10500ms), std::nullopt);
}

TEST(LogThrottle, LineSeenAgainMuchLaterHasNoSuffix) {
  LogThrottle t;
  auto t0 = LogThrottle::Clock::now();
  EXPECT_EQ(t.check_at("k", t0), "");
  EXPECT_EQ(t.check_at("k", t0 + 30s), "");
}

TEST(LogThrottle, SixtyFifthKeyIsLoggedButNotRemembered) {
  LogThrottle t;
  auto t0 = LogThrottle::Clock::now();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(t.check_at("k" + std::to_string(i), t0), "");
  EXPECT_EQ(t.check_at("new", t0 + 1s), "");
  EXPECT_EQ(t.check_at("new", t0 + 2s), "");  // still not remembered
  EXPECT_EQ(t.size(), 64u);
  // Once the old keys are 10 s old they make room.
  EXPECT_EQ(t.check_at("new", t0 + 10s), "");
  EXPECT_EQ(t.check_at("new", t0 + 11s), std::nullopt);
  EXPECT_EQ(t.size(), 1u);
}

class LogCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zentor-logcopy-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(LogCopyTest, CreatesPrivateFile) {
  auto p = dir_ / "w.log";
  int fd = open_log_copy(p.string());
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogCopyTest, NeverFollowsAPlantedLinkNorTruncatesItsTarget) {
  auto target = dir_ / "precious";
  std::ofstream(target) << "keep me";
  auto link = dir_ / "w.log";
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(open_log_copy(link.string()), -1);
  std::filesystem::remove(link);
  std::filesystem::create_hard_link(target, link);
  EXPECT_EQ(open_log_copy(link.string()), -1);
  EXPECT_EQ(read(target), "keep me");
}

TEST_F(LogCopyTest, StaleCopyOfOurOwnIsTruncated) {
  auto p = dir_ / "w.log";
  std::ofstream(p) << "old run";
  int fd = open_log_copy(p.string());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(read(p), "");
}

TEST_F(LogCopyTest, RefusesWhatIsNotAPlainFile) {
  auto p = dir_ / "w.log";
  std::filesystem::create_directories(p);
  EXPECT_EQ(open_log_copy(p.string()), -1);
  EXPECT_EQ(open_log_copy((dir_ / "missing-dir" / "w.log").string()), -1);
}

// Standard error of this test process copied as the worker's is: descriptor
// 2 is first a pipe that the test reads as the host would (`host`), and the
// copy sends what is logged there and into the log copy.
class StderrCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    host_rd_ = fds[0];
    host_wr_ = fds[1];
    ::fcntl(host_rd_, F_SETFL, O_NONBLOCK);
    real_stderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(::dup2(host_wr_, 2), 0);
    start_stderr_tee();
    path_ = stderr_tee_path();
    ASSERT_TRUE(std::filesystem::exists(path_));
    const std::string banner = copy();
    ASSERT_FALSE(banner.empty());
    copy_from_ = banner.size();
  }
  void TearDown() override {
    zentor::log::flush(5s);
    stop_stderr_tee(2s);
    ::dup2(real_stderr_, 2);
    for (int fd : {real_stderr_, host_rd_, host_wr_}) ::close(fd);
    std::filesystem::remove(path_);
  }
  // The log copy since its banner.
  std::string copy() const {
    std::ifstream f(path_);
    const std::string all(std::istreambuf_iterator<char>(f), {});
    return all.substr(std::min(copy_from_, all.size()));
  }
  // What the host reads now, without waiting.
  std::string host_now() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(host_rd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Reads the host's stream and the log copy until `want` holds for both
  // (at most 10 s); what the host read.
  std::string until(const std::function<bool(const std::string& host, const std::string& copy)>& want) {
    std::string got = host_now();
    for (int i = 0; i < 1000 && !want(got, copy()); ++i) {
      std::this_thread::sleep_for(10ms);
      got += host_now();
    }
    return got;
  }
  int host_rd_ = -1, host_wr_ = -1, real_stderr_ = -1;
  std::string path_;
  std::size_t copy_from_ = 0;
};

// Holds the copy thread back while it lives: the copy thread runs only on
// this thread's CPU, where this thread runs first until it waits, so that
// what the copy thread would copy is not there before this thread looks.
class CopyThreadHeldBack {
 public:
  CopyThreadHeldBack() {
    // The copy thread names itself once it runs.
    for (int i = 0; i < 500 && copy_ == 0; ++i) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "stderr-tee") copy_ = std::stoi(task.path().filename().string());
      }
      if (copy_ == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(copy_, 0) << "the copy thread runs";
    // Best effort: where this thread may not take a real-time policy, the
    // copy thread is merely confined to this thread's CPU.
    ::sched_getaffinity(0, sizeof mine_, &mine_);
    ::sched_getaffinity(copy_, sizeof theirs_, &theirs_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    ::sched_setaffinity(copy_, sizeof one, &one);
    ::pthread_getschedparam(::pthread_self(), &policy_, &param_);
    const sched_param first{::sched_get_priority_min(SCHED_FIFO)};
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &first);
  }
  ~CopyThreadHeldBack() {
    ::pthread_setschedparam(::pthread_self(), policy_, &param_);
    ::sched_setaffinity(copy_, sizeof theirs_, &theirs_);
    ::sched_setaffinity(0, sizeof mine_, &mine_);
  }

 private:
  pid_t copy_ = 0;
  cpu_set_t mine_{}, theirs_{};
  int policy_ = SCHED_OTHER;
  sched_param param_{};
};

// A line logged while the copy has nothing in hand is in the log copy and on
// the host's stream when the call returns, however late the copy thread
// runs: the logging thread writes it itself instead of waking the copy
// thread.
TEST_F(StderrCopyTest, ALineLoggedWhileTheCopyIsIdleIsWrittenByTheLoggingThread) {
  CopyThreadHeldBack held;
  std::string logged;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "[test] idle line " + std::to_string(i) + " srt://h:9000?passphrase=hunter22secret";
    zentor::log::line(line);
    const std::string masked = "[test] idle line " + std::to_string(i) + " srt://h:9000?passphrase=***\n";
    logged += masked;
    ASSERT_EQ(host_now(), masked) << "line " << i << " is on the host's stream at once";
    ASSERT_EQ(copy(), logged) << "line " << i << " is in the log copy at once";
  }
}

// Lines of other writers of descriptor 2 (GStreamer, say) and logged lines
// keep the order in which they were written, in the log copy and for the
// host, whether the copy thread has read the other bytes yet or not.
TEST_F(StderrCopyTest, OtherWritersBytesStayBeforeALineLoggedAfterThem) {
  const struct {
    const char* what;
    std::string before;  // written straight to descriptor 2
    bool read_first;     // the copy thread has read it when the line is logged
    std::string expect;
  } cases[] = {
      {"a whole line still in the pipe", "[other] whole\n", false, "[other] whole\n[test] mine 0\n"},
      {"a whole line already copied", "[other] copied\n", true, "[other] copied\n[test] mine 1\n"},
      {"a line another writer began", "[other] begun: ", true, "[other] begun: [test] mine 2\n"},
  };
  std::string host, all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::write(2, c.before.data(), c.before.size()), static_cast<ssize_t>(c.before.size()));
    if (c.read_first) {
      host += until([&](const std::string& h, const std::string&) { return (host + h).size() >= all.size() + c.before.size(); });
    }
    zentor::log::line("[test] mine " + std::to_string(i));
    all += c.expect;
    host += until([&](const std::string& h, const std::string& f) { return host.size() + h.size() >= all.size() && f.size() >= all.size(); });
    EXPECT_EQ(host, all);
    EXPECT_EQ(copy(), all);
  }
}

// A host that stops reading never holds up the thread that logs; once it
// reads again it gets every line, in order, as does the log copy, and lines
// are written by the logging thread again.
TEST_F(StderrCopyTest, LinesKeepTheirOrderWhileTheHostDoesNotReadAndTheCopyResumesAfter) {
  // Fill the host's pipe through a descriptor of its own, so that the one
  // the copy writes to keeps blocking writes.
  const int filler = ::open(("/proc/self/fd/" + std::to_string(host_wr_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string fill(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(filler, fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::close(filler);

  std::string expect;
  const std::string pad(900, '.');
  for (int i = 0; i < 300; ++i) {
    const std::string line = "[test] held " + std::to_string(i) + " " + pad;
    zentor::log::line(line);
    expect += line + "\n";
  }
  std::string host = until([&](const std::string& h, const std::string& f) { return h.size() >= filled + expect.size() && f.size() >= expect.size(); });
  ASSERT_EQ(host.size(), filled + expect.size());
  EXPECT_EQ(host.substr(filled), expect);
  EXPECT_EQ(copy(), expect);

  // Once the backlog has gone out, lines are written by the logging thread
  // again: the first one may still find the copy thread finishing its last
  // write, the ones after it are on both streams at once.
  auto log_after = [&](int i) {
    const std::string line = "[test] after " + std::to_string(i) + "\n";
    zentor::log::line(line.substr(0, line.size() - 1));
    expect += line;
    const std::string seen = host_now();
    const bool direct = seen == line && copy() == expect;
    if (!direct) {
      until([&](const std::string& h, const std::string& f) {
        return seen.size() + h.size() >= line.size() && f.size() >= expect.size();
      });
    }
    return direct;
  };
  int i = 0;
  while (i < 500 && !log_after(i)) ++i;
  ASSERT_LT(i, 500);
  CopyThreadHeldBack held;
  for (int k = 1; k <= 20; ++k) EXPECT_TRUE(log_after(i + k)) << "line " << i + k;
}

}  // namespace
