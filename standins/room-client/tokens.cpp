/*
 * Builds and reads tokens of three dot-separated parts, each in unpadded URL-safe base64. The
 * reader looks only at the middle part, the JSON payload, and the builder writes the claims that
 * the reader picks out, so a token made here reads back to the same identity, room and id.
 */
#include <cstring>

#include <nlohmann/json.hpp>

#include "standin_room_client.h"

namespace zentor_audio_router::standin {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::string& bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      // The byte "a" (01100001) gives 24, "Y", and leaves the bits 01; the line after the loop
      // pads them to 010000, 16, "Q".
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero, so a zero character needs its own check. Padding
    // with "=" is refused too.
    if (!at || c == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "YQ", 24 * 64 + 16 = 1552; shifted right by 4 it is 97, "a". The four bits left over
      // are dropped.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::optional<Grant> read_token(const std::string& token) {
  const auto first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto payload = decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // next check.
  auto j = nlohmann::json::parse(*payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Grant g;
  g.identity = j.value("sub", "");
  g.id = j.value("jti", "");
  if (auto v = j.find("video"); v != j.end() && v->is_object()) g.room = v->value("room", "");
  return g;
}

std::string make_token(const std::string& identity, const std::string& room, const std::string& id) {
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::json payload = {{"sub", identity}, {"jti", id}, {"video", {{"room", room}, {"roomJoin", true}}}};
  return encode(header.dump()) + "." + encode(payload.dump()) + "." + encode("standin-signature-" + id);
}

}  // namespace zentor_audio_router::standin
