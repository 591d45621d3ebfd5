/*
 * Runs a child with its three standard streams on pipes and turns what it writes into state that
 * tests can wait on. One reader thread per released stream appends output under mu_ and notifies
 * cv_, and the waiting calls sleep on that one condition variable, each with its own test.
 * Commands go the other way on the caller's thread, under in_mu_, and are matched to replies by
 * commandId. wait_exit reaps the child and keeps its status, which the destructor needs before it
 * joins the readers and closes the pipes.
 */
#include "worker_process.h"

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zentor::testing {

std::string command_output(const std::string& shell_command) {
  std::string out;
  if (FILE* f = popen(shell_command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}


namespace {
// Storing -1 makes a second call do nothing, so the destructor cannot close a descriptor number
// that was reused after close_stdin().
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

WorkerProcess::WorkerProcess(const std::string& program, Options opts) {
  int in[2], out[2], err[2];
  // dup2 clears close-on-exec on the copies it makes, so the child keeps only descriptors 0, 1 and
  // 2 of these pipes. If it also inherited the write end of its own standard input, closing ours
  // would never show it an end of input.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  // These pointers refer to the strings in argv_s, so they are taken only once that vector has
  // stopped growing. The same holds for envp and env_s below.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool overridden = false;
    // A prefix test that includes the "=": overriding TMP drops "TMP=/x" but keeps "TMPDIR=/x".
    // Dropping the inherited entry leaves the child one value per overridden name.
    for (auto& [k, v] : opts.env) overridden = overridden || kv.rfind(k + "=", 0) == 0;
    if (!overridden) env_s.push_back(kv);
  }
  for (auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  ::clock_gettime(CLOCK_REALTIME, &started_);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Only our ends stay open. A write end of the output pipes left open here would keep the reader
  // threads from ever seeing end of file.
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // posix_spawn returns the error number itself. The destructor does not run for a constructor
  // that throws, so the descriptors are closed here.
  if (rc != 0) {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error("cannot start " + program);
  }
  if (!opts.hold_stdout) release_stdout();
  if (!opts.hold_stderr) release_stderr();
}

// The joinable() test makes a repeated call harmless: assigning to a std::thread that is still
// joinable ends the program.
void WorkerProcess::release_stdout() {
  if (!out_thread_.joinable()) out_thread_ = std::thread([this] { read_stdout(); });
}

void WorkerProcess::release_stderr() {
  if (!err_thread_.joinable()) err_thread_ = std::thread([this] { read_stderr(); });
}

WorkerProcess::~WorkerProcess() {
  // A zero timeout polls once, which also reaps a child that has already ended. The readers are
  // joined before their descriptors are closed, so neither can read from a number that was closed
  // and reused.
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (exit_status_) move_log_copy();
}

void WorkerProcess::move_log_copy() const {
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !*tmp) return;
  // The filesystem calls report through ec instead of throwing, because this runs inside the
  // destructor. When the rename fails, the log stays where it was.
  std::error_code ec;
  const std::filesystem::path own(tmp), shared("/tmp");
  if (!std::filesystem::is_directory(own, ec) || std::filesystem::equivalent(own, shared, ec)) return;
  const std::string name = "zentor-worker-" + std::to_string(pid_) + ".log";
  const std::filesystem::path from = shared / name;
  // Only the copy this child wrote (the worker empties the file as it
  // starts): a file of an earlier process that had the same id is not ours.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link of that name is refused as not regular. Whole
  // seconds are compared with one second of slack: for a start at second 100, a file changed at 99
  // is taken and one changed at 98 is not.
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_mtim.tv_sec + 1 < started_.tv_sec) {
    return;
  }
  std::filesystem::rename(from, own / name, ec);
}

// A pipe may accept only part of the bytes, hence the loop. The lock is held until the last byte,
// so lines sent from several threads do not mix, and close_stdin() waits for a write in progress.
bool WorkerProcess::write_raw(const std::string& bytes) {
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t WorkerProcess::send(Json command) {
  std::int64_t id;
  // An integer id from the caller is kept; a missing or non-integer one is replaced by the next
  // number from 1000000 up, well away from small ids chosen by hand.
  if (command.contains("commandId") && command["commandId"].is_number_integer()) {
    id = command["commandId"].get<std::int64_t>();
  } else {
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    command["commandId"] = id;
  }
  send_line(command.dump());
  return id;
}

std::optional<WorkerProcess::Json> WorkerProcess::request(Json command, std::chrono::milliseconds timeout) {
  return wait_reply(send(std::move(command)), timeout);
}

std::optional<WorkerProcess::Json> WorkerProcess::wait_reply(std::int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of standard output also ends the wait, so the lookup below decides the result. The
  // reply stays in replies_, and the same id can be asked for again.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || out_closed_; })) return std::nullopt;
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

void WorkerProcess::read_stdout() {
  // Holds an unfinished line between reads: "one\ntw" followed by "o\n" gives "one" and then
  // "two".
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      // With exceptions off, text that is not JSON gives a discarded value, which is no object, so
      // such a line is kept in lines_ alone.
      Json j = Json::parse(line, nullptr, false);
      // A reply whose id is no integer is kept as an event: reading it as
      // one would throw on this thread and end the whole test program.
      if (j.is_object() && j.value("type", "") == "response" && j.contains("commandId") &&
          j["commandId"].is_number_integer()) {
        replies_[j["commandId"].get<std::int64_t>()] = j;
      } else if (j.is_object()) {
        events_.push_back(j);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  out_closed_ = true;
  cv_.notify_all();
}

void WorkerProcess::read_stderr() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  err_closed_ = true;
  cv_.notify_all();
}

std::vector<std::string> WorkerProcess::stdout_lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t WorkerProcess::line_count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::vector<WorkerProcess::Json> WorkerProcess::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<WorkerProcess::Json> WorkerProcess::wait_event(const std::function<bool(const Json&)>& pred,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  // The predicate runs with mu_ held, so it must not call this object's locking methods. Each
  // wake-up scans from the oldest event, so one that arrived before the call counts too, and a
  // match is not removed.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (pred(e)) {
        found = e;
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

std::optional<std::string> WorkerProcess::wait_first_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || out_closed_; });
  if (lines_.empty()) return std::nullopt;
  return lines_.front();
}

std::string WorkerProcess::stderr_text() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool WorkerProcess::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The whole text so far is searched, so a needle split over two reads is still found.
  return cv_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

void WorkerProcess::close_stdin() {
  std::lock_guard lock(in_mu_);
  close_fd(in_fd_);
}

void WorkerProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> WorkerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pipes end with the child (a grandchild holding them gets 5 s);
      // a held stream is read once it is released.
      const bool out = out_thread_.joinable(), err = err_thread_.joinable();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return (out_closed_ || !out) && (err_closed_ || !err); });
      return exit_status_;
    }
    if (r < 0) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zentor::testing
