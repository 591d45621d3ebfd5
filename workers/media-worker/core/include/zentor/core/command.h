// The shape every command handler of the worker has: it takes the command's
// parameter map (the JSON object of all top-level keys other than
// "commandId" and "command") and returns the reply's data or an error.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zentor/core/result.h"

namespace zentor {

using Json = nlohmann::json;
using Params = nlohmann::json;  // always a JSON object
using HandlerResult = Result<Json>;
using Handler = std::function<HandlerResult(const Params&)>;

namespace params {

// Small typed readers for handler parameters. Each returns nothing when the
// key is absent or of another type; handlers turn that into "Missing <key>".
std::optional<std::string> get_string(const Params& p, const char* key);
std::optional<bool> get_bool(const Params& p, const char* key);
std::optional<double> get_number(const Params& p, const char* key);
std::optional<std::int64_t> get_i64(const Params& p, const char* key);
// An unsigned integer: a negative, fractional or non-number value is absent.
std::optional<std::uint64_t> get_u64(const Params& p, const char* key);

}  // namespace params
}  // namespace zentor
