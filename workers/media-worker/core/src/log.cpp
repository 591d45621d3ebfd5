#include "zentor/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zentor::log {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

void line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  write_all(2, buf.data(), buf.size());
}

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
}  // namespace

void stop_stderr_tee(std::chrono::milliseconds limit) {
  auto& st = tee_state();
  std::unique_lock lock(st.mu);
  if (!st.running || st.restore_fd < 0) return;
  {
    std::lock_guard err_lock(log::stderr_mutex());
    ::dup2(st.restore_fd, 2);  // drops the last writer of the pipe
  }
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
    std::thread([rd, saved, file] {
      pthread_setname_np(pthread_self(), "stderr-tee");
      std::vector<char> buf(8192);
      for (;;) {
        ssize_t n = ::read(rd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        log::write_all(saved, buf.data(), static_cast<std::size_t>(n));
        log::write_all(file, buf.data(), static_cast<std::size_t>(n));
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
    }).detach();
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
