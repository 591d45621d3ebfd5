// Typed readers of command parameters for the live-input commands: the
// shared ones of zentor/core/param_reader.h and what only these commands
// read. A key that is absent or null is "not given"; a key of another type,
// or a number out of its range, is an error naming the key. Flags are the
// exception: see flag_or.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/core/param_reader.h"

namespace zentor::inputs::read {

// The readers every command family shares.
using params::given;
using params::opt_number;
using params::opt_string;
using params::opt_u64;
using params::required_string;

inline Result<std::optional<std::uint32_t>> opt_u32(const Params& p, const char* key) {
  auto v = opt_u64(p, key);
  if (!v) return v.error();
  if (!*v) return std::optional<std::uint32_t>{};
  if (**v > UINT32_MAX) return Error(fmt::format("Invalid {}: {} is too large", key, **v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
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
