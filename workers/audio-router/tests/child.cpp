/*
 * Starts a program with its standard streams on pipes, and lets a test write to it, read its lines
 * within a time limit and collect its exit status. Standard error is gathered by a thread of its
 * own into a text under a mutex, so a chatty child does not block on a full pipe. The descriptors
 * and that thread belong to the object, and the destructor kills a child that was not yet waited
 * for.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zentor_audio_router::testing {

Child::Child(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env,
             bool capture_stdout, bool drain_stderr) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies lose the flag and
  // stay open. If the child held the write end of its own input, `close_stdin` would never give it
  // an end of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (capture_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into `env_strings`, so that vector must be complete before this loop and
  // unchanged until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are closed in the parent right after this, so reads can reach end of file
  // once the child is gone.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (drain_stderr) drain_stderr_now();
}

void Child::drain_stderr_now() {
  if (err_reader_.joinable()) return;
  // The descriptor is captured by value, because `err_` is cleared while the thread runs.
  err_reader_ = std::thread([this, err_fd = err_] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(err_mu_);
      err_text_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err_fd);
  });
  err_ = -1;  // the reader owns it now
}

void Child::kill(int sig) { ::kill(pid_, sig); }

// The child is killed before the join, since the reader ends at end of file. With a status already
// known the pid has been reaped and must not be signalled again.
Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  close_stdin();
  if (out_ >= 0) ::close(out_);
  if (err_reader_.joinable()) err_reader_.join();
  if (err_ >= 0) ::close(err_);
}

void Child::write(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// The line comes without its newline, and bytes after it stay buffered for the next call. At end
// of file an unfinished line is not returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal gets 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Everything the child wrote to standard error is read before its
      // status is reported (the reader ends at end of file).
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string Child::stderr_text() {
  std::lock_guard lk(err_mu_);
  return err_text_;
}

std::string router_path() { return ZENTOR_AUDIO_ROUTER_PATH; }

}  // namespace zentor_audio_router::testing
