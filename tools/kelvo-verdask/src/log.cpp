/*
 * Writes levelled log lines to standard output and feeds the inspector library's messages through
 * the same filter. init reads the level and colour choice from environment variables and installs
 * the library's sink; before it runs, just errors pass, without colour.
 */
#include "kelvo_verdask/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kelvo/inspector/log.h"

namespace kelvo_verdask::log {
namespace {

std::atomic<int> g_max{static_cast<int>(Level::Error)};
std::atomic<bool> g_colour{false};
std::mutex g_write;

Level parse_level(const char* text) {
  // An unset variable, an unknown word or other casing, such as "INFO", leaves the level at Error.
  if (!text) return Level::Error;
  const std::string_view t(text);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn") return Level::Warn;
  return Level::Error;
}

}  // namespace

void init() {
  g_max = static_cast<int>(parse_level(std::getenv("KELVO_VERDASK_LOG")));
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and keeps colour on.
  g_colour = !(no_colour && *no_colour);
  // The inspector's lines join the tool's events under the same filter.
  kelvo::inspector::set_log_sink([](kelvo::inspector::LogLevel level, std::string_view text) {
    switch (level) {
      case kelvo::inspector::LogLevel::Debug: event(Level::Debug, text); break;
      case kelvo::inspector::LogLevel::Info: event(Level::Info, text); break;
      case kelvo::inspector::LogLevel::Warn: event(Level::Warn, text); break;
    }
  });
}

// A lower value is more severe: with the maximum at Info, Warn passes and Debug does not.
bool enabled(Level level) { return static_cast<int>(level) <= g_max.load(); }

void event(Level level, std::string_view message, Fields fields) {
  if (!enabled(level)) return;
  // Both tables are indexed by the level's numeric value, so their order has to follow the Level
  // enumeration.
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  static constexpr const char* kColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  const int i = static_cast<int>(level);
  std::string line = g_colour ? fmt::format("{}{:>5}\x1b[0m {}", kColours[i], kNames[i], message)
                              : fmt::format("{:>5} {}", kNames[i], message);
  for (const auto& [k, v] : fields) line += fmt::format(" {}={}", k, v);
  line += '\n';
  // The line is complete before the lock is taken, so threads wait just for the write and their
  // lines don't mix.
  std::lock_guard lock(g_write);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelvo_verdask::log
