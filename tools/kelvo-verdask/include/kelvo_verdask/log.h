// The tool's diagnostic events: one line per event on standard output,
// "LEVEL message key=value ...", filtered by KELVO_VERDASK_LOG (error, warn,
// info, debug, trace; error when unset), coloured unless NO_COLOR is set.
// The system inspector's lines are routed through the same filter.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo_verdask::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;

// Reads the filter and colour settings from the environment.
void init();
bool enabled(Level level);
void event(Level level, std::string_view message, Fields fields = {});

inline void error(std::string_view m, Fields f = {}) { event(Level::Error, m, f); }
inline void warn(std::string_view m, Fields f = {}) { event(Level::Warn, m, f); }
inline void info(std::string_view m, Fields f = {}) { event(Level::Info, m, f); }
inline void debug(std::string_view m, Fields f = {}) { event(Level::Debug, m, f); }

}  // namespace kelvo_verdask::log
