// A child process driven through its standard streams: send command lines,
// wait for the reply with a given "commandId", collect events and standard
// error, close standard input, send signals, wait for the exit status.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zentor::testing {

// Standard output of a shell command (for outside peers such as ffprobe),
// read until the command ends.
std::string command_output(const std::string& shell_command);

class WorkerProcess {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::vector<std::string> args;                   // after the program name
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    // Leave standard output / standard error unread (a host that stopped
    // reading) until release_stdout() / release_stderr().
    bool hold_stdout = false;
    bool hold_stderr = false;
  };

  WorkerProcess(const std::string& program, Options opts);
  explicit WorkerProcess(const std::string& program) : WorkerProcess(program, Options{}) {}
  // Kills the child if it still runs. Once it has ended, the worker's log
  // copy (/tmp/zentor-worker-<pid>.log) moves into the test process's own
  // temporary directory when it has one (TMPDIR, as cmake/test-process.sh
  // sets it): removed with that directory when the test passed, kept with
  // the test's other files when it failed.
  ~WorkerProcess();

  pid_t pid() const { return pid_; }

  // Writes raw bytes / one line (a newline is added) to standard input.
  bool write_raw(const std::string& bytes);
  bool send_line(const std::string& line) { return write_raw(line + "\n"); }
  // Sends a command object; returns its commandId (assigned when absent).
  std::int64_t send(Json command);
  // Sends a command and waits for its reply.
  std::optional<Json> request(Json command, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<Json> wait_reply(std::int64_t command_id, std::chrono::milliseconds timeout);

  // Every standard-output line so far, raw and in order.
  std::vector<std::string> stdout_lines() const;
  std::size_t line_count() const;
  // Non-reply lines (events) parsed, in order.
  std::vector<Json> events() const;
  // Waits for an event matching `pred`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout);
  // Waits for the first standard-output line.
  std::optional<std::string> wait_first_line(std::chrono::milliseconds timeout);

  std::string stderr_text() const;
  // Waits until standard error contains `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout);

  void close_stdin();
  void signal(int sig);
  // Starts reading a stream that was held.
  void release_stdout();
  void release_stderr();
  // Exit status (or 128+signal); nothing when it did not end in time. Once
  // it returns a status, everything the child wrote has been read.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void read_stdout();
  void read_stderr();
  void move_log_copy() const;

  pid_t pid_ = -1;
  struct timespec started_ {};  // wall clock, just before the child started
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::thread out_thread_, err_thread_;
  std::mutex in_mu_;  // standard-input writes only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::int64_t, Json> replies_;
  std::vector<Json> events_;
  std::string stderr_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::int64_t next_id_ = 1'000'000;
  std::optional<int> exit_status_;
};

}  // namespace zentor::testing
