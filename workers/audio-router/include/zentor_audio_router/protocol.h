// The router's wire protocol: one JSON command per standard-input line,
// decoded into typed records and checked against every limit before the
// main loop sees it. Also the routing endpoint `Port`.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"

namespace zentor_audio_router::protocol {

// A parsed line. Objects keep their members in input order, so that the
// decoder reports the first bad member as the host wrote it; an integer
// literal beyond the 64-bit range keeps its digits (`wide_integer`).
using Json = nlohmann::ordered_json;

// The member `key` of an object, null or not: its last occurrence (the one
// that counts), or none.
const Json* find_member(const Json& obj, std::string_view key);
// The digits of an integer literal too wide for 64 bits, when `v` holds one.
std::optional<std::string_view> wide_integer(const Json& v);

inline constexpr int kProtocolVersion = 5;
// Longest accepted command line in bytes (the line ending not counted).
inline constexpr std::size_t kMaxLine = 1'048'576;
// Most devices one "apply" may list ("too many devices").
inline constexpr std::size_t kMaxDevices = 128;

enum class DropMode { Fail, Signal, Full, NodeFailure, ServerLeave };
// "Fail", "Signal", ... as the logs show a mode.
std::string_view debug_name(DropMode m);
// "fail", "signal", ... as the host writes it.
std::string_view wire_name(DropMode m);

struct RoomSpec {
  std::uint64_t room_id = 0;
  std::string ws_url;
  std::string token;
};

struct DeviceSpec {
  std::string unique_id;
  std::uint16_t in_count = 0;
  std::uint16_t out_count = 0;
};

struct MixSpec {
  std::string id;
  bool stereo = false;
  double gain_db = 0;
  bool muted = false;
};

struct XpSpec {
  std::string from;
  std::string to;
  double gain_db = 0;
  bool muted = false;
  std::optional<double> pan;
};

struct MonitorSpec {
  std::uint64_t room_id = 0;
  std::string unique_id;
};

struct ClockSpec {
  // Empty for the system clock, else the device's unique id.
  std::optional<std::string> device;
  bool operator==(const ClockSpec&) const = default;
};

// The routing half of an "apply", read beside the typed decode.
struct Routing {
  ClockSpec clock;
  std::vector<DeviceSpec> devices;
  std::vector<MixSpec> mixers;
  std::optional<MonitorSpec> monitor;
  std::vector<XpSpec> crosspoints;
};

struct ListDevices {
  std::uint64_t command_id = 0;
  bool refresh = false;
};
struct Apply {
  std::uint64_t command_id = 0;
  std::uint64_t revision = 0;
  std::string bridge_name;
  std::vector<RoomSpec> rooms;
  bool mute_all = false;
  // Filled by validation: the routing, or why it was refused.
  std::variant<Routing, std::string> routing;
};
struct DebugTone {
  std::uint64_t command_id = 0;
  std::uint64_t room_id = 0;
  double hz = 0;
  std::optional<std::uint32_t> seconds;
};
struct DebugMixTone {
  std::uint64_t command_id = 0;
  std::string mixer_id;
  std::uint32_t hz = 0;
  std::uint32_t seconds = 0;
};
struct DebugDropRoom {
  std::uint64_t command_id = 0;
  std::uint64_t room_id = 0;
  DropMode mode = DropMode::Fail;
};
struct DebugListen {
  std::uint64_t command_id = 0;
  std::uint64_t room_id = 0;
  bool on = false;
};
struct DebugStats {
  std::uint64_t command_id = 0;
  std::uint64_t room_id = 0;
};
struct Shutdown {
  std::uint64_t command_id = 0;
};

using Command =
    std::variant<ListDevices, Apply, DebugTone, DebugMixTone, DebugDropRoom, DebugListen, DebugStats, Shutdown>;

std::uint64_t command_id(const Command& c);
// The "type" name of the command.
std::string_view type_name(const Command& c);

// --- decoding (record shapes only) ---------------------------------------
// Each returns the decoded record or the decoder's error text.
zentor::Result<Command> decode_command(const Json& v);
zentor::Result<RoomSpec> decode_room(const Json& v);
zentor::Result<DeviceSpec> decode_device(const Json& v);
zentor::Result<MixSpec> decode_mixer(const Json& v);
zentor::Result<XpSpec> decode_crosspoint(const Json& v);
zentor::Result<MonitorSpec> decode_monitor(const Json& v);
zentor::Result<ClockSpec> decode_clock(const Json& v);
zentor::Result<DropMode> decode_drop_mode(const Json& v);

// --- line handling and validation -----------------------------------------
// One line (without its ending) into a JSON value, or the error text.
zentor::Result<Json> parse_value(std::string_view line);
// "line too long ({} bytes)".
std::string too_long_text(std::size_t len);
// The error of a line that is not UTF-8, reported like one that does not parse.
std::string invalid_utf8_text(std::size_t bad_offset, std::size_t len);

// The revision of the mute-all fast path, when the value asks for it.
std::optional<std::uint64_t> mute_all_revision(const Json& v);

struct CommandFailure {
  std::optional<std::uint64_t> command_id;
  std::string message;
};
// Decodes and validates one command. A refused routing part of an "apply"
// does not fail: it travels in Apply::routing.
std::variant<Command, CommandFailure> command(const Json& v, std::size_t line_len);

// --- ports --------------------------------------------------------------
struct Port {
  // In ordering rank.
  enum class Kind : std::uint8_t { DevIn, DevOut, RoomMix, RoomReturn, MixIn, MixOut };

  Kind kind = Kind::RoomMix;
  std::string id;            // device or mixer id
  std::uint16_t channel = 0; // DevIn, DevOut, MixOut
  std::uint64_t room = 0;    // RoomMix, RoomReturn

  static Port dev_in(std::string id, std::uint16_t ch) { return {Kind::DevIn, std::move(id), ch, 0}; }
  static Port dev_out(std::string id, std::uint16_t ch) { return {Kind::DevOut, std::move(id), ch, 0}; }
  static Port room_mix(std::uint64_t n) { return {Kind::RoomMix, {}, 0, n}; }
  static Port room_return(std::uint64_t n) { return {Kind::RoomReturn, {}, 0, n}; }
  static Port mix_in(std::string id) { return {Kind::MixIn, std::move(id), 0, 0}; }
  static Port mix_out(std::string id, std::uint16_t ch) { return {Kind::MixOut, std::move(id), ch, 0}; }

  bool is_source() const { return kind == Kind::DevIn || kind == Kind::RoomMix || kind == Kind::MixOut; }
  bool is_sink() const { return !is_source(); }

  std::string text() const;
  std::strong_ordering operator<=>(const Port& o) const;
  bool operator==(const Port& o) const { return (*this <=> o) == 0; }
};

std::optional<Port> parse_port(std::string_view text);
// A channel number written canonically: digits, no leading zero, <= 65535.
std::optional<std::uint16_t> canonical(std::string_view text);
// Whether a port is served by the devices of an apply (rooms and mixers
// always are).
bool exposed(const Port& p, const std::vector<DeviceSpec>& devices);

// Mixer ids: 1 to 16 of [0-9a-z-].
bool valid_mixer_id(std::string_view id);

}  // namespace zentor_audio_router::protocol

template <>
struct std::hash<zentor_audio_router::protocol::Port> {
  std::size_t operator()(const zentor_audio_router::protocol::Port& p) const noexcept;
};
