#include "zentor/log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zentor::log {

struct LogWriter::State {
  int fd;
  DropReport report;
  Limits limits;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped_since_report = 0;
  std::uint64_t dropped_total = 0;
  // Lines handed in so far, and lines written (or given up on) so far:
  // a flush waits until the second reaches the first as it was at the call.
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  bool stop = false;
  // A thread writes to the stream: the writer thread with a batch, or a
  // caller with its own line. Lines queued meanwhile wait for it.
  bool writing = false;
  // The end of a caller's line the stream did not take at once; the writer
  // thread writes it before the queued lines.
  std::string tail;

  bool has_work() const { return !lines.empty() || dropped_since_report > 0 || !tail.empty(); }
};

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

WriteNow write_if_room(int fd, const char* data, std::size_t len) {
  struct stat st {};
  if (len == 0) return {};
  if (::fstat(fd, &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return write_all(fd, data, len) ? WriteNow{len, false} : WriteNow{0, true};
  if (S_ISSOCK(st.st_mode)) {
    for (;;) {
      const ssize_t n = ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return {static_cast<std::size_t>(n), false};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == ENOTSOCK) return {};  // not a socket after all: leave it to the writer
      return {0, true};
    }
  }
  if (!S_ISFIFO(st.st_mode)) return {};
  // The descriptor's own open file description is shared (with the host, as
  // a rule) and stays blocking. The write goes through a description of its
  // own, opened non-blocking on the same pipe: it takes the bytes that fit
  // now (a line of up to PIPE_BUF bytes whole or not at all) and never waits.
  // How many bytes fit cannot be told from the unread count, since the pipe
  // keeps them in page slots that a short write may leave mostly empty. The
  // description is closed again at once, so that it never holds the pipe
  // open after `fd` is closed: a reader waits for the last writer to go.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return {};  // no reader left, or no descriptor free: left to the writer
  struct stat same {};
  WriteNow out;
  if (::fstat(own, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino) {
    for (;;) {
      const ssize_t n = ::write(own, data, len);
      if (n >= 0) {
        out = {static_cast<std::size_t>(n), false};
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) out = {0, true};
      break;
    }
  }
  ::close(own);
  return out;
}

LogWriter::LogWriter(int fd, DropReport report, Limits limits)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->report = std::move(report);
  state_->limits = limits;
  std::thread([s = state_] {
    pthread_setname_np(pthread_self(), "log-writer");
    std::string batch;
    for (;;) {
      std::deque<std::string> taken;
      std::uint64_t dropped = 0;
      std::uint64_t count = 0;
      batch.clear();
      {
        std::unique_lock lk(s->mu);
        s->work.wait(lk, [&] { return (s->stop && !s->writing) || (!s->writing && s->has_work()); });
        if (s->stop && s->lines.empty() && s->tail.empty()) return;
        if (!s->tail.empty()) {
          batch.swap(s->tail);
          ++count;
        }
        taken.swap(s->lines);
        count += taken.size();
        s->bytes = 0;
        s->writing = true;
        dropped = std::exchange(s->dropped_since_report, 0);
      }
      for (const auto& l : taken) {
        batch += l;
        batch += '\n';
      }
      if (dropped > 0 && s->report) {
        batch += s->report(dropped);
        batch += '\n';
      }
      write_all(s->fd, batch.data(), batch.size());  // a broken stream loses the batch
      {
        std::lock_guard lk(s->mu);
        s->done += count;
        s->writing = false;
      }
      s->idle.notify_all();
    }
  }).detach();
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
  }
  state_->work.notify_all();
}

void LogWriter::line(std::string_view text) {
  State& s = *state_;
  std::string out;
  {
    std::lock_guard lk(s.mu);
    const std::size_t size = text.size() + 1;
    if (s.lines.size() >= s.limits.max_lines || s.bytes + size > s.limits.max_bytes) {
      ++s.dropped_since_report;
      ++s.dropped_total;
      return;
    }
    ++s.queued;
    if (s.writing || s.has_work() || s.stop) {
      s.lines.emplace_back(text);
      s.bytes += size;
      // A thread that is writing looks at the queue again when it is done.
      if (s.writing) return;
    } else {
      // Nothing waits before this line: it goes out from here when the
      // stream takes it at once, which spares waking the writer thread.
      s.writing = true;
      out.reserve(size);
      out.append(text);
      out.push_back('\n');
    }
  }
  if (!out.empty()) {
    const WriteNow w = write_if_room(s.fd, out.data(), out.size());
    bool wake;
    {
      std::lock_guard lk(s.mu);
      if (w.failed || w.written == out.size()) {
        ++s.done;  // (a broken stream loses the line, as a batch would be)
      } else {
        s.tail = out.substr(w.written);
      }
      s.writing = false;
      wake = s.has_work() || s.stop;
    }
    s.idle.notify_all();
    if (!wake) return;
  }
  s.work.notify_one();
}

bool LogWriter::flush(std::chrono::nanoseconds limit) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const std::uint64_t target = s.queued;
  return s.idle.wait_for(lk, limit, [&] { return s.done >= target; });
}

std::uint64_t LogWriter::dropped() const {
  std::lock_guard lk(state_->mu);
  return state_->dropped_total;
}

std::string capped(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "… (";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace zentor::log
