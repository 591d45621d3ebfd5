/*
 * Reads small text files in layers: read_file loads the bytes, read_trimmed strips the white
 * space, and read_u64 accepts what is left only as a whole decimal number. A failure in a lower
 * layer passes up as nullopt.
 */
#include "text_files.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace kelvo::inspector {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not the bad bit on in, so it still yields an empty
  // string.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& p) {
  auto s = read_file(p);
  if (!s) return std::nullopt;
  return trim(std::move(*s));
}

std::optional<std::uint64_t> read_u64(const std::filesystem::path& p) {
  auto s = read_trimmed(p);
  if (!s || s->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  // Parsing must reach the end of the text: "12 kB" stops at the blank and is refused, as is a
  // number beyond 64 bits.
  if (ec != std::errc() || ptr != s->data() + s->size()) return std::nullopt;
  return v;
}

}  // namespace kelvo::inspector
