#include "zentor/core/log.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "zentor/redact.h"

namespace zentor::main {
// Hands a log line over from the logging thread: to the log copy and the
// host's standard error while the copy thread holds nothing that goes
// before it, otherwise into the pipe of descriptor 2 as far as it has room.
log::WriteNow hand_over_line(const char* data, std::size_t len);
}  // namespace zentor::main

namespace zentor::log {

namespace {
LogWriter& writer() {
  static auto* const w = new LogWriter(
      2, [](std::uint64_t n) { return fmt::format("[worker] stderr not drained — dropped {} log lines", n); },
      LogWriter::Limits{}, main::hand_over_line);
  return *w;
}
}  // namespace

// Every line passes the shared secret masking: a passphrase or token that
// reaches a log line in any spelling (a URL, an element's error text) is
// never written in clear.
void line(std::string_view text) { writer().line(redact::mask_secrets(text)); }

bool flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace zentor::log

namespace zentor::main {

namespace {

// What stop_stderr_tee needs: a copy of the real standard error and the
// copy thread's completion.
struct TeeState {
  std::mutex mu;
  std::condition_variable cv;
  int restore_fd = -1;
  bool running = false;
};
TeeState& tee_state() {
  static TeeState s;
  return s;
}

// What the copy thread still has to hand to the host's standard error.
class HostBacklog {
 public:
  static constexpr std::size_t kLimit = std::size_t{1} << 20;

  bool empty() const { return start_ == pending_.size(); }

  // Takes a chunk read from the pipe. Whole lines that do not fit are
  // dropped (and counted), never parts of them.
  void admit(std::string_view in) {
    if (broken_) return;
    if (skipping_) {
      auto nl = in.find('\n');
      if (nl == std::string_view::npos) return;  // still inside a dropped line
      in.remove_prefix(nl + 1);
      skipping_ = false;
    }
    if (in.empty()) return;
    compact();
    if (pending_.size() + in.size() <= kLimit) {
      pending_.append(in);
      return;
    }
    // No room: end a line already begun, drop the rest.
    if (!empty() && pending_.back() != '\n' && pending_.size() < 2 * kLimit) {
      auto nl = in.find('\n');
      const std::size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
      pending_.append(in.substr(0, take));
      in.remove_prefix(take);
    }
    if (in.empty()) return;
    dropped_ += static_cast<std::uint64_t>(std::count(in.begin(), in.end(), '\n'));
    if (in.back() != '\n') {
      ++dropped_;
      skipping_ = true;
    }
  }

  // Hands a line to the host as far as `fd` takes it without waiting; the
  // rest waits here. Only while nothing waits already.
  void offer(int fd, std::string_view line) {
    if (broken_) return;
    const log::WriteNow w = log::write_if_room(fd, line.data(), line.size());
    if (w.failed) {
      lose();
      return;
    }
    admit(line.substr(w.written));
  }

  // The next bytes for the host: at most PIPE_BUF, which a pipe that polls
  // writable takes without blocking.
  std::string_view next() const {
    return std::string_view(pending_).substr(start_, std::min<std::size_t>(pending_.size() - start_, PIPE_BUF));
  }

  // What a write of next() did: `w` bytes taken, or the error `err`.
  void wrote(ssize_t w, int err) {
    if (w > 0) {
      start_ += static_cast<std::size_t>(w);
    } else if (w < 0 && err != EINTR && err != EAGAIN) {
      lose();  // the host closed its end: nothing more goes there
      return;
    }
    if (empty() && dropped_ > 0) {
      pending_.clear();
      start_ = 0;
      pending_ = fmt::format("[worker] stderr not drained — dropped {} log lines (the log copy keeps them)\n",
                             dropped_);
      dropped_ = 0;
    }
  }

 private:
  void lose() {
    broken_ = true;
    pending_.clear();
    start_ = 0;
  }

  void compact() {
    if (start_ == 0) return;
    pending_.erase(0, start_);
    start_ = 0;
  }

  std::string pending_;
  std::size_t start_ = 0;
  std::uint64_t dropped_ = 0;
  bool skipping_ = false;
  bool broken_ = false;
};

// What the copy thread shares with the threads that log: the pipe's read
// end, the log copy, the real standard error and what waits for it.
struct CopyState {
  std::mutex mu;
  // The copy runs and its descriptors are open: a logging thread may write.
  bool open = false;
  // The last bytes read from the pipe did not end a line.
  bool mid_line = false;
  int rd = -1, saved = -1, file = -1;
  // Wakes the copy thread when a logging thread left bytes for the host.
  int wake = -1;
  HostBacklog host;
};
CopyState& copy_state() {
  static CopyState s;
  return s;
}

// Writes the next bytes that wait for the host, outside the lock: while
// bytes wait, only the copy thread writes to the host or changes them.
void pass_on(CopyState& c) {
  char chunk[PIPE_BUF];
  std::size_t n;
  {
    std::lock_guard lock(c.mu);
    const std::string_view next = c.host.next();
    n = next.size();
    std::copy(next.begin(), next.end(), chunk);
  }
  if (n == 0) return;
  const ssize_t w = ::write(c.saved, chunk, n);
  const int err = errno;
  std::lock_guard lock(c.mu);
  c.host.wrote(w, err);
}

// The copy thread: everything read from the pipe goes to the file at once
// and to the host's standard error as fast as the host takes it.
void copy_stderr(int rd, int saved, int file, int wake) {
  pthread_setname_np(pthread_self(), "stderr-tee");
  auto& c = copy_state();
  std::vector<char> buf(8192);
  for (;;) {
    bool waiting;
    {
      std::lock_guard lock(c.mu);
      waiting = !c.host.empty();
    }
    pollfd fds[3] = {{rd, POLLIN, 0}, {wake, POLLIN, 0}, {saved, POLLOUT, 0}};
    if (::poll(fds, waiting ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      std::uint64_t ignored;
      (void)!::read(wake, &ignored, sizeof ignored);
    }
    if (waiting && fds[2].revents != 0) pass_on(c);
    if (fds[0].revents == 0) continue;
    std::lock_guard lock(c.mu);
    ssize_t n = ::read(rd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log::write_all(file, buf.data(), static_cast<std::size_t>(n));
    c.host.admit(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    c.mid_line = buf[static_cast<std::size_t>(n) - 1] != '\n';
  }
  {
    std::lock_guard lock(c.mu);
    c.open = false;
  }
  // A last moment for the host to take what waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!c.host.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd out{saved, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) <= 0) break;
    pass_on(c);
  }
  ::close(rd);
  ::close(saved);
  ::close(file);
  ::close(wake);
  auto& st = tee_state();
  {
    std::lock_guard lock(st.mu);
    st.running = false;
  }
  st.cv.notify_all();
}

}  // namespace

log::WriteNow hand_over_line(const char* data, std::size_t len) {
  auto& c = copy_state();
  {
    std::lock_guard lock(c.mu);
    int unread = 0;
    if (c.open && !c.mid_line && c.host.empty() && ::ioctl(c.rd, FIONREAD, &unread) == 0 && unread == 0) {
      log::write_all(c.file, data, len);
      c.host.offer(c.saved, std::string_view(data, len));
      if (!c.host.empty()) {
        const std::uint64_t one = 1;
        (void)!::write(c.wake, &one, sizeof one);
      }
      return {len, false};
    }
  }
  return log::write_if_room(2, data, len);
}

void stop_stderr_tee(std::chrono::milliseconds limit) {
  auto& st = tee_state();
  std::unique_lock lock(st.mu);
  if (!st.running || st.restore_fd < 0) return;
  {
    // Lines logged from now on go to the real standard error.
    auto& c = copy_state();
    std::lock_guard copy_lock(c.mu);
    c.open = false;
  }
  ::dup2(st.restore_fd, 2);  // drops the last writer of the pipe
  st.cv.wait_for(lock, limit, [&] { return !st.running; });
}

std::string stderr_tee_path() { return fmt::format("/tmp/zentor-worker-{}.log", ::getpid()); }

// A stale copy of our own (an earlier process with the same id) is truncated.
int open_log_copy(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void start_stderr_tee() {
  const std::string path = stderr_tee_path();
  int file = open_log_copy(path);
  if (file < 0) return;
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    ::close(file);
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(saved);
    ::close(file);
    return;
  }
  if (::dup2(fds[1], 2) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(saved);
    ::close(file);
    return;
  }
  ::close(fds[1]);
  const std::string banner = fmt::format("[native-worker] === stderr tee started (pid {}) ===\n", ::getpid());
  ssize_t ignored = ::write(file, banner.data(), banner.size());
  (void)ignored;

  int rd = fds[0];
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto& st = tee_state();
  {
    std::lock_guard lock(st.mu);
    st.restore_fd = ::fcntl(saved, F_DUPFD_CLOEXEC, 3);
    st.running = true;
  }
  auto& c = copy_state();
  {
    std::lock_guard lock(c.mu);
    c.rd = rd;
    c.saved = saved;
    c.file = file;
    c.wake = wake;
    c.mid_line = false;
    // Without a way to wake the copy thread, every line takes the pipe.
    c.open = wake >= 0;
  }
  try {
    std::thread(copy_stderr, rd, saved, file, wake).detach();
  } catch (...) {
    // Without the copy thread nobody reads the pipe: put the real standard
    // error back.
    {
      std::lock_guard lock(c.mu);
      c.open = false;
    }
    ::dup2(saved, 2);
    {
      std::lock_guard lock(st.mu);
      st.running = false;
      if (st.restore_fd >= 0) ::close(st.restore_fd);
      st.restore_fd = -1;
    }
    ::close(rd);
    ::close(saved);
    ::close(file);
    if (wake >= 0) ::close(wake);
  }
}

std::optional<std::string> LogThrottle::check_at(const std::string& key, Clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    auto d = now - it->second.last;
    long long secs = d.count() < 0 ? 0 : duration_cast<seconds>(d).count();
    if (secs <= 9) {
      ++it->second.count;
      return std::nullopt;
    }
    std::uint64_t held = it->second.count;
    it->second.last = now;
    it->second.count = 0;
    return held > 0 ? fmt::format(" (+{} repeats)", held) : std::string();
  }
  if (entries_.size() >= kMaxKeys) {
    for (auto e = entries_.begin(); e != entries_.end();) {
      if (now - e->second.last >= seconds(10)) {
        e = entries_.erase(e);
      } else {
        ++e;
      }
    }
  }
  if (entries_.size() < kMaxKeys) entries_.emplace(key, Entry{now, 0});
  return std::string();
}

}  // namespace zentor::main
