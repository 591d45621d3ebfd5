// Where the inspector's log lines go. By default information lines are
// written to standard error and debug lines are dropped; a program sets its
// own sink to fold them into its log.
#pragma once

#include <functional>
#include <string_view>

namespace kelvo::inspector {

enum class LogLevel { Debug, Info, Warn };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink; an empty function restores the default.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view text);

}  // namespace kelvo::inspector
