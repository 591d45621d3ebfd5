#include "zentor/core/log.h"

#include <fcntl.h>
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

namespace zentor::log {

namespace {
LogWriter& writer() {
  static auto* const w = new LogWriter(2, [](std::uint64_t n) {
    return fmt::format("[worker] stderr not drained — dropped {} log lines", n);
  });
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

  // Writes what `fd` takes now. The caller polled it writable, and a pipe
  // that polls writable takes PIPE_BUF bytes without blocking.
  void pass_on(int fd) {
    if (empty()) return;
    const std::size_t n = std::min<std::size_t>(pending_.size() - start_, PIPE_BUF);
    ssize_t w = ::write(fd, pending_.data() + start_, n);
    if (w > 0) {
      start_ += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      broken_ = true;  // the host closed its end: nothing more goes there
      pending_.clear();
      start_ = 0;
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

// The copy thread: everything read from the pipe goes to the file at once
// and to the host's standard error as fast as the host takes it.
void copy_stderr(int rd, int saved, int file) {
  pthread_setname_np(pthread_self(), "stderr-tee");
  HostBacklog host;
  std::vector<char> buf(8192);
  for (;;) {
    pollfd fds[2] = {{rd, POLLIN, 0}, {saved, POLLOUT, 0}};
    const nfds_t count = host.empty() ? 1 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && fds[1].revents != 0) host.pass_on(saved);
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(rd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log::write_all(file, buf.data(), static_cast<std::size_t>(n));
    host.admit(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  // A last moment for the host to take what waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!host.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd out{saved, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) <= 0) break;
    host.pass_on(saved);
  }
  ::close(rd);
  ::close(saved);
  ::close(file);
  auto& st = tee_state();
  {
    std::lock_guard lock(st.mu);
    st.running = false;
  }
  st.cv.notify_all();
}

}  // namespace

void stop_stderr_tee(std::chrono::milliseconds limit) {
  auto& st = tee_state();
  std::unique_lock lock(st.mu);
  if (!st.running || st.restore_fd < 0) return;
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
  auto& st = tee_state();
  {
    std::lock_guard lock(st.mu);
    st.restore_fd = ::fcntl(saved, F_DUPFD_CLOEXEC, 3);
    st.running = true;
  }
  try {
    std::thread(copy_stderr, rd, saved, file).detach();
  } catch (...) {
    // Without the copy thread nobody reads the pipe: put the real standard
    // error back.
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
