// The real zentor-worker binary driven over its standard streams, as the
// host drives it. ZENTOR_WORKER_PATH names the program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace zentor::testing {

using Json = nlohmann::json;

class Worker {
 public:
  explicit Worker(const std::string& tag = "outputs") {
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 1
    // survive. Otherwise the worker would hold a write end of its own input and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The process id keeps parallel test runs apart; two workers within one process need different
    // tags to have separate logs.
    err_path_ = ::testing::TempDir() + "/worker-" + tag + "-" + std::to_string(getpid()) + ".err";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      execl(ZENTOR_WORKER_PATH, ZENTOR_WORKER_PATH, static_cast<char*>(nullptr));
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // test process.
      _exit(127);
    }
    close(in[0]);
    // While this write end stayed open here, read would not report end of file after the worker
    // exits.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Worker() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      // Allows about 10 s (200 * 50 ms) for a normal exit. Once the loop has reaped the child, the
      // next waitpid returns -1, not 0, so the kill is skipped.
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    close(from_);
  }

  // Reads one line within the deadline; empty on timeout or EOF.
  std::string read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Fixed once, so output arriving in pieces does not extend the wait. Bytes after the first
    // newline stay in buf_ for the next call.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends a command and waits for its reply.
  Json call(Json cmd) {
    cmd["commandId"] = ++next_id_;
    std::string line = cmd.dump() + "\n";
    EXPECT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    while (true) {
      std::string l = read_line();
      if (l.empty()) return Json();
      Json j = Json::parse(l, nullptr, false);
      // Events and replies to other commands are dropped. The 60 s limit applies to each line
      // read, not to the whole call.
      if (j.is_object() && j.value("type", "") == "response" && j["commandId"] == next_id_) return j;
    }
  }

  std::string stderr_text() {
    close(to_);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    to_ = -1;
    int status = 0;
    for (int i = 0; i < 400 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    pid_ = -1;
    FILE* f = fopen(err_path_.c_str(), "r");
    std::string out;
    if (f) {
      char b[4096];
      std::size_t n;
      while ((n = fread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
      fclose(f);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::string err_path_;
  std::int64_t next_id_ = 0;
};

}  // namespace zentor::testing
