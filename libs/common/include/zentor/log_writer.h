// Log lines leave through a bounded queue and one writer thread, so that a
// reader who stops draining standard error never stalls the thread that
// logs: lines that find the queue full are dropped and counted, and the
// count is reported once the stream takes lines again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zentor::log {

class LogWriter {
 public:
  struct Limits {
    std::size_t max_lines = 4096;
    std::size_t max_bytes = std::size_t{1} << 20;
  };
  // The line written after `n` lines were dropped (without its newline).
  using DropReport = std::function<std::string(std::uint64_t n)>;

  // Starts the writer thread on `fd`. The thread lives as long as the
  // process; the writer may be destroyed only when nothing logs any more
  // (the thread keeps the queue alive).
  LogWriter(int fd, DropReport report, Limits limits);
  LogWriter(int fd, DropReport report) : LogWriter(fd, std::move(report), Limits{}) {}
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `text` and a newline. Never waits for the stream.
  void line(std::string_view text);
  // Waits until every line queued before the call has been written, at most
  // `limit`; true when it was.
  bool flush(std::chrono::nanoseconds limit);
  // Lines dropped since the writer started.
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Writes all of `data` to `fd`, retrying on EINTR; false on the first other
// error (the rest is lost).
bool write_all(int fd, const char* data, std::size_t len);

// What write_if_room did with the bytes it was given.
struct WriteNow {
  std::size_t written = 0;  // bytes written, from the start of the data
  bool failed = false;      // the stream is broken (the rest is lost)
};

// Writes what `fd` takes without waiting for its reader: all of `data` when
// a pipe or socket has room for it, a part of it when it has room for only
// that part (a pipe takes up to PIPE_BUF bytes whole or not at all), nothing
// when it is full or `fd` is another kind of stream that may wait (a
// terminal, say). A regular file is written
// whole. Lets a thread that has a line ready hand it over itself, instead
// of waking a writer thread, while a stalled reader still never stalls it.
WriteNow write_if_room(int fd, const char* data, std::size_t len);

// `text` when it is at most `max` bytes long; otherwise its first bytes (cut
// at a character boundary) followed by "… (N bytes)" with the full length.
std::string capped(std::string_view text, std::size_t max);

}  // namespace zentor::log
