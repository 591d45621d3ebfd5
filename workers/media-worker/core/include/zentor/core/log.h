// Log lines of the worker: whole lines on standard error, never interleaved.
#pragma once

#include <chrono>
#include <cstdint>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zentor/log_writer.h"

namespace zentor::log {

// Longest piece of outside text (a command name, a refused line) that a log
// line carries; the rest is cut and its length noted.
inline constexpr std::size_t kMaxLoggedText = 512;

// Writes `text` (secrets masked as redact::mask_secrets does) and a newline
// to standard error as one unit. The line is
// queued for the log writer thread and never waits for the stream: when
// standard error is not drained, lines are dropped and later counted.
void line(std::string_view text);
// Waits until the lines logged so far are written, at most `limit`.
bool flush(std::chrono::milliseconds limit);

template <typename... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Debug form of an optional number as the host's logs show it: Some(7) or None.
template <typename T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace zentor::log

namespace zentor::main {

// Copies everything written to descriptor 2 into
// /tmp/zentor-worker-<pid>.log. Silent on failure. The copy thread never
// waits for the real standard error: what the host does not drain waits in
// a bounded backlog, and whole lines beyond it are dropped for the host
// (the file keeps them) and counted.
void start_stderr_tee();
// Puts the real standard error back and waits (bounded) until the copy
// thread has passed on everything written before.
void stop_stderr_tee(std::chrono::milliseconds limit);
// Opens (creating, mode 0600) the log copy at `path` for writing: never
// through a symbolic link, never a file that is not a plain file of ours with
// one link. Returns the descriptor or -1.
int open_log_copy(const std::string& path);
// Path of the log copy of this process.
std::string stderr_tee_path();

// Folds a line that repeats within 10 s into one line with a count of the
// repeats. One per thread; not thread-safe.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKeys = 64;

  // Nothing: hold the line back. A suffix (maybe empty): log it now with the
  // suffix at its end.
  std::optional<std::string> check(const std::string& key) { return check_at(key, Clock::now()); }
  std::optional<std::string> check_at(const std::string& key, Clock::time_point now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point last;
    std::uint64_t count = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zentor::main
