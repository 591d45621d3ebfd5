/*
 * Sends log lines to the installed sink or, without one, to standard error with debug lines
 * dropped.
 */
#include <unistd.h>

#include <mutex>
#include <string>

#include "kelvo/inspector/log.h"

namespace kelvo::inspector {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

void default_sink(LogLevel level, std::string_view text) {
  if (level == LogLevel::Debug) return;
  std::string line = "[kelvo-inspector] ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t n = line.size();
  // write may take only part of the line, so the rest is sent again until done or an error occurs.
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void log(LogLevel level, std::string_view text) {
  LogSink copy;
  {
    // The sink is copied under the lock and called outside it, so a sink may itself call log() or
    // set_log_sink() without deadlocking.
    std::lock_guard lock(sink_mutex());
    copy = sink();
  }
  if (copy) {
    copy(level, text);
  } else {
    default_sink(level, text);
  }
}

}  // namespace kelvo::inspector
