// The host protocol's line formats: incoming commands, reply lines and the
// ready event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/command.h"

namespace zentor::main {

inline constexpr int kMaxJsonDepth = 128;

// The version text the ready event and the row player's log report.
inline constexpr std::string_view kWorkerVersion = "2.3.0-ue+encoding";

struct IncomingCommand {
  std::optional<std::int64_t> command_id;
  std::optional<std::string> command;
  Params params = Json::object();
};

// Parses one standard-input line. The error text names what is wrong.
Result<IncomingCommand> parse_command_line(const std::string& line);

// {"type":"response","commandId":N,"data":...} or with "error".
std::string serialize_response(std::int64_t command_id, const HandlerResult& result);

// The ready event, keys in their declared order.
std::string ready_event_line();

bool is_valid_utf8(std::string_view s);

}  // namespace zentor::main
