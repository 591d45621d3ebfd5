/*
 * Reads optional typed values from JSON parameters, giving nullopt when the parameters are not an
 * object, the key is absent or the value's JSON type does not fit.
 */
#include <cmath>

#include "zentor/core/command.h"

namespace zentor::params {

namespace {
const Json* find(const Params& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> get_string(const Params& p, const char* key) {
  const Json* v = find(p, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Params& p, const char* key) {
  const Json* v = find(p, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Integers are accepted too; beyond 2^53 the conversion to double can round them.
std::optional<double> get_number(const Params& p, const char* key) {
  const Json* v = find(p, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> get_i64(const Params& p, const char* key) {
  const Json* v = find(p, key);
  if (!v) return std::nullopt;
  // The JSON library counts unsigned values as integers too, so they are excluded here and
  // range-checked below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // A larger value gives nullopt instead of wrapping to a negative number.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Params& p, const char* key) {
  const Json* v = find(p, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    // -1 gives nullopt instead of turning into 2^64 - 1.
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace zentor::params
