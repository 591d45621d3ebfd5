#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::redact {

namespace {

constexpr std::size_t kMinRun = 21;
constexpr std::size_t kMinDots = 2;

bool token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string redact(std::string_view s) {
  std::string out;
  const std::size_t n = s.size();
  std::size_t copied = 0;  // s[copied, p) is still to be copied
  std::size_t p = 0;
  while (p + 3 <= n) {
    // A candidate can only start at 'e'; jump there.
    std::size_t e = s.find("eyJ", p);
    if (e == std::string_view::npos) break;
    std::size_t end = e + 3;
    std::size_t dots = 0;
    while (end < n && token_char(static_cast<unsigned char>(s[end]))) {
      dots += s[end] == '.';
      ++end;
    }
    if (dots >= kMinDots && end - e >= kMinRun) {
      if (out.capacity() == 0) out.reserve(n);
      out.append(s.substr(copied, e - copied));
      out.append(kReplacement);
      copied = end;
      p = end;
    } else {
      // Not a token. A later "eyJ" inside this run starts a suffix of it,
      // with no more dots and fewer bytes: none of them qualifies either.
      p = end;
    }
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

}  // namespace zentor_audio_router::redact
