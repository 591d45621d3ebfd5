// Typed readers of command parameters for the live-input commands. A key that
// is absent or null is "not given"; a key of another type, or a number out of
// its range, is an error naming the key. Flags are the exception: see
// flag_or.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/command.h"

namespace zentor::inputs::read {

inline bool given(const Params& p, const char* key) {
  if (!p.is_object()) return false;
  auto it = p.find(key);
  return it != p.end() && !it->is_null();
}

// "Missing <key>" when the key is absent or not a string.
inline Result<std::string> required_string(const Params& p, const char* key) {
  auto v = params::get_string(p, key);
  if (!v) return Error(fmt::format("Missing {}", key));
  return *v;
}

inline Result<std::optional<std::string>> opt_string(const Params& p, const char* key, bool empty_is_none = false) {
  if (!given(p, key)) return std::optional<std::string>{};
  auto v = params::get_string(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a string", key));
  if (empty_is_none && v->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(*v);
}

inline Result<std::optional<std::uint64_t>> opt_u64(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<std::uint64_t>{};
  auto v = params::get_u64(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a non-negative integer", key));
  return std::optional<std::uint64_t>(*v);
}

inline Result<std::optional<std::uint32_t>> opt_u32(const Params& p, const char* key) {
  auto v = opt_u64(p, key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::uint32_t>{};
  if (**v > UINT32_MAX) return Error(fmt::format("Invalid {}: {} is too large", key, **v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

inline Result<std::optional<double>> opt_number(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<double>{};
  auto v = params::get_number(p, key);
  if (!v) return Error(fmt::format("Invalid {}: expected a number", key));
  return std::optional<double>(*v);
}

// A flag: the value of a JSON boolean; anything else (absent, null, "true",
// 1) is `dflt`. Flags of the live-input commands are never refused.
inline bool flag_or(const Params& p, const char* key, bool dflt) { return params::get_bool(p, key).value_or(dflt); }

// True only for the JSON value true.
inline bool flag(const Params& p, const char* key) { return flag_or(p, key, false); }

// A UDP or TCP port: absent is none; anything but an integer from 1 to
// 65535 is refused naming the key.
inline Result<std::optional<std::uint16_t>> opt_port(const Params& p, const char* key) {
  if (!given(p, key)) return std::optional<std::uint16_t>{};
  auto v = params::get_i64(p, key);
  if (!v || *v < 1 || *v > 65535) {
    return Error(fmt::format("Invalid {}: a port must be an integer from 1 to 65535", key));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v));
}

// The same, with "<missing_text>" when absent.
inline Result<std::uint16_t> required_port(const Params& p, const char* key, const std::string& missing_text) {
  auto v = opt_port(p, key);
  if (!v) return v.error();
  if (!*v) return Error(missing_text);
  return **v;
}
inline Result<std::uint16_t> required_port(const Params& p, const char* key) {
  return required_port(p, key, fmt::format("Missing {}", key));
}

}  // namespace zentor::inputs::read

#define ZT_TRY(var, expr)               \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r);
