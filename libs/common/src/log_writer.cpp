#include "zentor/log_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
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
      {
        std::unique_lock lk(s->mu);
        s->work.wait(lk, [&] { return s->stop || !s->lines.empty() || s->dropped_since_report > 0; });
        if (s->stop && s->lines.empty()) return;
        taken.swap(s->lines);
        s->bytes = 0;
        dropped = std::exchange(s->dropped_since_report, 0);
      }
      batch.clear();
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
        s->done += taken.size();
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
  {
    std::lock_guard lk(s.mu);
    const std::size_t size = text.size() + 1;
    if (s.lines.size() >= s.limits.max_lines || s.bytes + size > s.limits.max_bytes) {
      ++s.dropped_since_report;
      ++s.dropped_total;
      return;
    }
    s.lines.emplace_back(text);
    s.bytes += size;
    ++s.queued;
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
