// A program started with pipes on its standard streams, for driving the
// router the way the desktop host does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentor_audio_router::testing {

class Child {
 public:
  // `env` entries are added to (or replace) the test's own environment.
  // With `drain_stderr` false nothing reads standard error until
  // `drain_stderr_now` is called.
  Child(const std::string& program, std::vector<std::string> args = {},
        std::map<std::string, std::string> env = {}, bool capture_stdout = true, bool drain_stderr = true);
  ~Child();

  void write(const std::string& bytes);
  void write_line(const std::string& line) { write(line + "\n"); }
  void close_stdin();

  // The next standard-output line, or none when nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Exit status, or none when it did not end in time (the destructor then
  // kills it).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything written to standard error so far.
  std::string stderr_text();
  // Starts reading standard error (when the constructor was told not to).
  void drain_stderr_now();
  // Signals the child.
  void kill(int sig);
  // The standard-output descriptor, for tests that read it themselves.
  int stdout_fd() const { return out_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_buf_;
  int err_ = -1;
  std::thread err_reader_;
  std::mutex err_mu_;
  std::string err_text_;
  std::optional<int> status_;
};

// The router program of this build.
std::string router_path();

}  // namespace zentor_audio_router::testing
