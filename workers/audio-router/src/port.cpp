// The routing endpoint: its text grammar, text form, order and hash.
#include <charconv>

#include <fmt/format.h>

#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::protocol {

namespace {

// Empty text counts as no digits, which lets callers look at the first character after this check
// without a length test of their own.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Room numbers: digits, no sign, no leading zero, not zero, fits 64 bits.
std::optional<std::uint64_t> room_number(std::string_view s) {
  if (!all_digits(s) || s[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number that overflows is refused, not wrapped: 18446744073709551615 passes and
  // 18446744073709551616 gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Colons are outside the allowed set, so an id cannot be confused with the separators of the port
// text.
bool valid_mixer_id(std::string_view id) {
  if (id.empty() || id.size() > 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// Accepts one spelling per channel number, so parsing and printing give the same text: "0" and
// "12" pass, "007" does not. The five-digit cap keeps the value within `unsigned` (at most 99999)
// before the 16-bit range check.
std::optional<std::uint16_t> canonical(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<Port> parse_port(std::string_view t) {
  if (t.size() < 4) return std::nullopt;
  if (t.starts_with("dev:")) {
    auto rest = t.substr(4);
    // A device id may itself contain colons, so the text is split from the right: "dev:a:b:in:3"
    // gives id "a:b", direction "in" and channel 3.
    auto last = rest.rfind(':');
    // Refusing position 0 also keeps `last - 1` below from wrapping around.
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    auto second = rest.rfind(':', last - 1);
    if (second == std::string_view::npos || second == 0) return std::nullopt;
    auto id = rest.substr(0, second);
    auto dir = rest.substr(second + 1, last - second - 1);
    auto ch = canonical(rest.substr(last + 1));
    if (!ch) return std::nullopt;
    if (dir == "in") return Port::dev_in(std::string(id), *ch);
    if (dir == "out") return Port::dev_out(std::string(id), *ch);
    return std::nullopt;
  }
  if (t.starts_with("mix:")) {
    auto rest = t.substr(4);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto id = rest.substr(0, colon);
    auto tail = rest.substr(colon + 1);
    if (!valid_mixer_id(id)) return std::nullopt;
    if (tail == "in") return Port::mix_in(std::string(id));
    if (tail.starts_with("out:")) {
      if (auto ch = canonical(tail.substr(4))) return Port::mix_out(std::string(id), *ch);
    }
    return std::nullopt;
  }
  if (t.starts_with("room:")) {
    auto rest = t.substr(5);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto n = room_number(rest.substr(0, colon));
    if (!n) return std::nullopt;
    auto tail = rest.substr(colon + 1);
    if (tail == "mix") return Port::room_mix(*n);
    if (tail == "return") return Port::room_return(*n);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string Port::text() const {
  switch (kind) {
    case Kind::DevIn: return fmt::format("dev:{}:in:{}", id, channel);
    case Kind::DevOut: return fmt::format("dev:{}:out:{}", id, channel);
    case Kind::RoomMix: return fmt::format("room:{}:mix", room);
    case Kind::RoomReturn: return fmt::format("room:{}:return", room);
    case Kind::MixIn: return fmt::format("mix:{}:in", id);
    case Kind::MixOut: return fmt::format("mix:{}:out:{}", id, channel);
  }
  return {};
}

// Ports order by kind first, then by the members that kind uses; the others are ignored. The hash
// below uses the same choice of members, so a new kind has to be handled in both.
std::strong_ordering Port::operator<=>(const Port& o) const {
  if (auto c = kind <=> o.kind; c != 0) return c;
  switch (kind) {
    case Kind::RoomMix:
    case Kind::RoomReturn: return room <=> o.room;
    case Kind::MixIn: return id <=> o.id;
    // Covers both device kinds and mixer outputs, which are told apart by id and then channel.
    default:
      if (auto c = id <=> o.id; c != 0) return c;
      return channel <=> o.channel;
  }
}

// Room and mixer ports pass without a lookup. For a device port the first entry with its id
// decides, and an unknown device is not exposed.
bool exposed(const Port& p, const std::vector<DeviceSpec>& devices) {
  if (p.kind != Port::Kind::DevIn && p.kind != Port::Kind::DevOut) return true;
  for (const auto& d : devices) {
    if (d.unique_id != p.id) continue;
    // Channels count from zero: with a count of 2, channels 0 and 1 are exposed and 2 is not.
    return (p.kind == Port::Kind::DevIn ? d.in_count : d.out_count) > p.channel;
  }
  return false;
}

}  // namespace zentor_audio_router::protocol

// Leaves out the members that the ordering ignores for a kind, so ports that order as equal also
// hash alike.
std::size_t std::hash<zentor_audio_router::protocol::Port>::operator()(
    const zentor_audio_router::protocol::Port& p) const noexcept {
  using K = zentor_audio_router::protocol::Port::Kind;
  std::size_t h = std::hash<int>{}(static_cast<int>(p.kind));
  // The running hash is shifted into each step, so the result depends on the order in which values
  // are mixed.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  if (p.kind == K::RoomMix || p.kind == K::RoomReturn) {
    mix(std::hash<std::uint64_t>{}(p.room));
  } else {
    mix(std::hash<std::string>{}(p.id));
    if (p.kind != K::MixIn) mix(std::hash<std::uint16_t>{}(p.channel));
  }
  return h;
}
