/*
 * Checks that log lines leave with their secrets masked, that a throttle folds repeats of one key,
 * and that the log copy opens only as a private plain file with no other name. The throttle tests
 * pass their own time points to check_at, so the time windows are exact and nothing sleeps. The
 * log-copy tests each get an empty directory from their fixture, and -1 is the refusal they look
 * for.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "zentor/core/log.h"

using namespace zentor::main;
using namespace std::chrono_literals;

namespace {

// Whatever a log line quotes (a URL from a command, an element's error
// text), no passphrase or token in it reaches standard error in clear.
TEST(LogLine, SecretsAreMaskedInEveryLine) {
  testing::internal::CaptureStderr();
  // %70 is the percent-encoded letter p, so the key has to be recognised in its decoded form,
  // while the line still shows it as it was written.
  zentor::log::line("[SRT-SRC] src srt://h:9000?mode=caller&pass%70hrase=hunter22secret&latency=200 failed");
  zentor::log::linef("[X] {} -> {}", R"({"srcPassphrase":"other-secret-99"})", "srt://h:1?PASSPHRASE=third-secret-7");
  // Flushed before the capture is read, so that no line still waiting to be written is missed.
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
  // The two calls answered with nullopt make the count of 2. This call also starts a new window at
  // 10 s, which is why 10.5 s is silent again.
  EXPECT_EQ(t.check_at("k", t0 + 10s), " (+2 repeats)");
  EXPECT_EQ(t.check_at("k", t0 + 10500ms), std::nullopt);
}

TEST(LogThrottle, LineSeenAgainMuchLaterHasNoSuffix) {
  LogThrottle t;
  auto t0 = LogThrottle::Clock::now();
  EXPECT_EQ(t.check_at("k", t0), "");
  // Nothing was held back in between, so there is no count to report.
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
  // Silence here shows that "new" was stored at 10 s. A size of 1 then means all 64 old keys went,
  // not just one.
  EXPECT_EQ(t.check_at("new", t0 + 11s), std::nullopt);
  EXPECT_EQ(t.size(), 1u);
}

class LogCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal clears what an
    // earlier process with the same id left.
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
  // A hard link is not a symbolic link, so refusing to follow links would not catch it. The
  // symbolic link has to go first, because create_hard_link fails on a name that exists.
  std::filesystem::create_hard_link(target, link);
  EXPECT_EQ(open_log_copy(link.string()), -1);
  EXPECT_EQ(read(target), "keep me");
}

TEST_F(LogCopyTest, StaleCopyOfOurOwnIsTruncated) {
  auto p = dir_ / "w.log";
  // The temporary stream closes at the end of this statement, so the old text is in the file
  // before it is opened again.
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

}  // namespace
