// Typed readers of command parameters that answer bad input with an error
// naming the key. A key that is absent or null is "not given"; a key of
// another type, or a number outside its range, is refused.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/command.h"

namespace zentor::params {

inline bool given(const Params& p, const char* key) {
  if (!p.is_object()) return false;
  auto it = p.find(key);
  return it != p.end() && !it->is_null();
}

// "Missing <key>" when the key is absent or not a string.
inline Result<std::string> required_string(const Params& p, const char* key) {
  auto v = get_string(p, key);
  if (!v) return Error(fmt::format("Missing {}", key));
  return *v;
}

inline Result<std::optional<std::string>> opt_string(const Params& p, const char* key, bool empty_is_none = false) {
  if (!given(p, key)) return std::optional<std::string>{};
  auto v = get_string(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a string", key));
  if (empty_is_none && v->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(*v);
}

inline Result<std::optional<std::uint64_t>> opt_u64(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<std::uint64_t>{};
  auto v = get_u64(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a non-negative integer", key));
  return std::optional<std::uint64_t>(*v);
}

inline Result<std::optional<std::int64_t>> opt_i64(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<std::int64_t>{};
  auto v = get_i64(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected an integer", key));
  return std::optional<std::int64_t>(*v);
}

inline Result<std::optional<double>> opt_number(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<double>{};
  auto v = get_number(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a number", key));
  return std::optional<double>(*v);
}

inline Result<bool> opt_bool(const Params& p, const char* key, bool dflt) {
  if (!given(p, key)) return dflt;
  auto v = get_bool(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a boolean", key));
  return *v;
}

}  // namespace zentor::params
