// Small text helpers shared by the encoding sources.
#pragma once

#include <string_view>

namespace zentor::encoding::text {

inline std::string_view trim(std::string_view s) {
  constexpr const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace zentor::encoding::text
