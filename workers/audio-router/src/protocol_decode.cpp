// Record decoding of commands: shapes, JSON types, defaults and the
// decoder's error texts. Limits and routing rules are checked afterwards
// (protocol_validate.cpp).
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::protocol {

using zentor::Error;
using zentor::Result;

namespace {

// A string the way the decoder quotes it: double quotes, escapes for
// quotes, backslashes and control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those of 0x80 and above out of the control range, so
  // multi-byte UTF-8 text is copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A float always shows that it is one: 1 prints as 1.0.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A point, an exponent, or the letters of "inf" and "nan" already mark the text as a float, so
  // nothing is added to them.
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary:
      // An integer too wide for 64 bits travels as a binary value; its digits are shown so that
      // the message still calls it an integer.
      if (auto digits = wide_integer(v)) return fmt::format("integer `{}`", *digits);
      return "bytes";
    default: return "map";
  }
}

// What a secret member held, without its value.
std::string unexpected_secret(const Json& v) {
  // Follows `unexpected` type by type, so a message about a secret names the same JSON type. A
  // type handled differently there needs the same change here.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `***`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `***`";
    case Json::value_t::number_float: return "floating point `***`";
    case Json::value_t::string: return "string \"***\"";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return wide_integer(v) ? "integer `***`" : "bytes";
    default: return "map";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}
Error invalid_value(std::string_view what, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", what, expected));
}
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}
Error unknown_variant(std::string_view name, std::string_view expected) {
  return Error(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Reads an unsigned integer of width T. Integers that do not fit, negative ones included, are an
// invalid value, while other JSON types are an invalid type. For 16 bits, 70000 gives "invalid
// value: integer `70000`, expected u16".
template <typename T>
Result<T> read_uint(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return invalid_value(fmt::format("integer `{}`", n), name);
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {  // only negative integers land here
    return invalid_value(fmt::format("integer `{}`", v.get<std::int64_t>()), name);
  }
  // An integer beyond 64 bits is out of range, not of another type.
  if (auto digits = wide_integer(v)) return invalid_value(fmt::format("integer `{}`", *digits), name);
  return invalid_type(v, name);
}

// Integers are accepted as well, so 3 reads as 3.0.
Result<double> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  // Digits beyond 64 bits are converted with rounding to a double. The copy into a string supplies
  // the terminating zero that `strtod` needs.
  if (auto digits = wide_integer(v)) return std::strtod(std::string(*digits).c_str(), nullptr);
  return invalid_type(v, "f64");
}
Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}
Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

// Stops at the first element that fails and passes on its error as it is, without the element's
// position. Nothing of the partly built list is returned.
template <typename T>
Result<std::vector<T>> read_seq(const Json& v, Result<T> (*element)(const Json&)) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// Stores a successful read into `slot`.
template <typename T>
Result<void> into(Result<T> r, T& slot) {
  // On failure the slot keeps what it held, so the error path never writes to the record.
  if (!r) return r.error();
  slot = std::move(*r);
  return {};
}

// What an absent field does.
enum class Absent { Missing, Default };

// Ties a key to a reader that stores the decoded value. The readers made below capture their slot
// by reference, so a field must not be used after the record it writes into is gone.
struct Field {
  std::string_view key;
  Absent absent;
  std::function<Result<void>(const Json&)> read;
};

Field required(std::string_view key, std::function<Result<void>(const Json&)> read) {
  return {key, Absent::Missing, std::move(read)};
}
// An absent field leaves the slot at the value the record was created with. A member that is
// present still goes through the reader, so null is not taken as absence unless the reader accepts
// it.
Field defaulted(std::string_view key, std::function<Result<void>(const Json&)> read) {
  return {key, Absent::Default, std::move(read)};
}

Field u64_field(std::string_view key, std::uint64_t& slot) {
  return required(key, [&slot](const Json& j) { return into(read_uint<std::uint64_t>(j, "u64"), slot); });
}
Field f64_field(std::string_view key, double& slot) {
  return required(key, [&slot](const Json& j) { return into(read_f64(j), slot); });
}
Field bool_field(std::string_view key, bool& slot, Absent absent = Absent::Missing) {
  return {key, absent, [&slot](const Json& j) { return into(read_bool(j), slot); }};
}
Field string_field(std::string_view key, std::string& slot, Absent absent = Absent::Missing) {
  return {key, absent, [&slot](const Json& j) { return into(read_string(j), slot); }};
}
// A string that is a secret: a wrong type is reported without the value.
Field secret_field(std::string_view key, std::string& slot) {
  return required(key, [&slot](const Json& j) -> Result<void> {
    if (!j.is_string()) return Error(fmt::format("invalid type: {}, expected a string", unexpected_secret(j)));
    slot = j.get<std::string>();
    return {};
  });
}

// Builds the expectation for a short array, for example "struct RoomSpec with 3 elements".
std::string struct_with(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

// Decodes the fields of one record from an object (members in input order,
// the last occurrence of a repeated one counting; then absent ones in
// declaration order) or from an array of values in declaration order
// starting at `first`.
Result<void> decode_fields(const Json& v, std::string_view what, const std::vector<Field>& fields,
                           std::size_t first = 0) {
  if (v.is_object()) {
    const auto& object = v.get_ref<const Json::object_t&>();
    const auto* members = object.data();
    const std::size_t count = object.size();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // For each field, the position of its last occurrence. The members are scanned once up front
    // because the object can hold the same key more than once.
    std::vector<std::size_t> last(fields.size(), kNone);
    for (std::size_t m = 0; m < count; ++m) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == members[m].first) last[i] = m;
      }
    }
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < count; ++m) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // Earlier duplicates and members that match no field are skipped without being read: in
        // {"on": 1, "on": true} the wrong type of the first "on" raises no error.
        if (last[i] != m) continue;
        if (auto r = fields[i].read(members[m].second); !r) return r;
        seen[i] = true;
        break;
      }
    }
    // Runs after the members were read, so a wrong type in a present member is reported before a
    // missing one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].absent == Absent::Missing) return missing_field(fields[i].key);
    }
    return {};
  }
  if (v.is_array()) {
    // `first` must not exceed the array's size, or this subtraction wraps. A caller passing 1 has
    // already had `read_tag` reject an empty array.
    const std::size_t n = v.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The array ended early. Fields with a default are passed over, but the loop goes on, since
      // a required one may follow. The Apply command as ["apply", 7] has n = 1 and stops at the
      // second field with "invalid length 1, expected struct variant Command::Apply with 5
      // elements".
      if (i >= n) {
        if (fields[i].absent == Absent::Default) continue;
        return invalid_length(i, struct_with(what, fields.size()));
      }
      if (auto r = fields[i].read(v[first + i]); !r) return r;
    }
    // Surplus values are checked last, so a bad value among the declared fields is reported first.
    if (n > fields.size()) return invalid_length(n, "fewer elements in array");
    return {};
  }
  return invalid_type(v, what);
}

// An optional value where null and absence both mean none.
template <typename T>
Field optional_field(std::string_view key, std::optional<T>& slot, std::function<Result<T>(const Json&)> read) {
  // Absent: none. In the array form a value (maybe null) must be given.
  return {key, Absent::Default, [&slot, read = std::move(read)](const Json& j) -> Result<void> {
            // Null is handled before `read`, so the reader for the inner type never has to accept
            // it.
            if (j.is_null()) {
              slot.reset();
              return {};
            }
            auto r = read(j);
            if (!r) return r.error();
            slot = std::move(*r);
            return {};
          }};
}

// The position in this list is the command's number: it selects the entry in `kVariantNames`, the
// case in `decode_command` and, through the variant's index, the name returned by `type_name`. A
// command added or moved in one place has to change in all of them.
constexpr std::array<std::string_view, 8> kCommandNames = {
    "list-devices", "apply", "debug-tone", "debug-mix-tone", "debug-drop-room", "debug-listen", "debug-stats", "shutdown"};
constexpr std::array<std::string_view, 8> kVariantNames = {
    "ListDevices", "Apply", "DebugTone", "DebugMixTone", "DebugDropRoom", "DebugListen", "DebugStats", "Shutdown"};
// Indexed by the numeric value of `DropMode`, in both directions: `wire_name` looks a name up and
// `decode_drop_mode` casts the position back. `debug_name` has a parallel list.
constexpr std::array<std::string_view, 5> kDropNames = {"fail", "signal", "full", "node-failure", "server-leave"};

// Joins the names for an error text, as in "one of `fail`, `signal`".
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Finds the tag of an internally tagged value: its index among `names`.
template <std::size_t N>
Result<std::size_t> read_tag(const Json& v, std::string_view tag_key, std::string_view enum_desc,
                             const std::array<std::string_view, N>& names, const std::string& expected_names) {
  const Json* tag = nullptr;
  // The tag is a named member in an object and the first element in an array. In the array form
  // the record's own fields therefore start at index 1, which callers pass on as `first`.
  if (v.is_object()) {
    tag = find_member(v, tag_key);
    if (!tag) return missing_field(tag_key);
  } else if (v.is_array()) {
    if (v.empty()) return missing_field(tag_key);
    tag = &v[0];
  } else {
    return invalid_type(v, enum_desc);
  }
  // The tag's type is checked before its text, so a number as tag gives an invalid type and not an
  // unknown variant.
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return unknown_variant(name, expected_names);
}

// Decodes `fields` (which write into `record`) and hands the record back.
template <typename T>
Result<T> decode_into(T& record, const Json& v, std::string_view what, const std::vector<Field>& fields,
                      std::size_t first = 0) {
  // The temporary field list and the caller's local record both live until this call returns,
  // which keeps the captured references valid.
  auto r = decode_fields(v, what, fields, first);
  if (!r) return r.error();
  // `record` is a reference, so without the explicit move the result would be a copy. The caller's
  // object is moved from afterwards and must not be read again.
  return std::move(record);
}

// Wraps a decoded record in the command variant and passes an error through unchanged, so each
// case in `decode_command` can be a single return.
template <typename C>
Result<Command> as_command(Result<C> r) {
  if (!r) return r.error();
  return Command(std::move(*r));
}

// Without "rooms" the list stays as the record created it; one bad room fails the whole list and
// leaves the slot untouched.
Field room_list_field(std::vector<RoomSpec>& slot) {
  return defaulted("rooms", [&slot](const Json& j) { return into(read_seq<RoomSpec>(j, &decode_room), slot); });
}

Field drop_mode_field(DropMode& slot) {
  return defaulted("mode", [&slot](const Json& j) { return into(decode_drop_mode(j), slot); });
}

}  // namespace

std::string_view debug_name(DropMode m) {
  static constexpr std::array<std::string_view, 5> names = {"Fail", "Signal", "Full", "NodeFailure", "ServerLeave"};
  return names[static_cast<std::size_t>(m)];
}

std::string_view wire_name(DropMode m) { return kDropNames[static_cast<std::size_t>(m)]; }

// The order of the fields is also the order of values in the array form, here and in the decoders
// below, so reordering them changes the accepted input. The token goes through the masking reader,
// so a wrong type there is reported without its value.
Result<RoomSpec> decode_room(const Json& v) {
  RoomSpec s;
  return decode_into(s, v, "struct RoomSpec",
                              {u64_field("roomId", s.room_id), string_field("wsUrl", s.ws_url),
                               secret_field("token", s.token)});
}

Result<DeviceSpec> decode_device(const Json& v) {
  DeviceSpec s;
  // Counts are limited to 16 bits while decoding: 65535 passes and 65536 is an invalid value.
  auto u16 = [](std::string_view key, std::uint16_t& slot) {
    return required(key, [&slot](const Json& j) { return into(read_uint<std::uint16_t>(j, "u16"), slot); });
  };
  return decode_into(s, v, "struct DeviceSpec",
                              {string_field("uniqueId", s.unique_id), u16("inCount", s.in_count),
                               u16("outCount", s.out_count)});
}

Result<MixSpec> decode_mixer(const Json& v) {
  MixSpec s;
  return decode_into(s, v, "struct MixSpec",
                              {string_field("id", s.id), bool_field("stereo", s.stereo), f64_field("gainDb", s.gain_db),
                               bool_field("muted", s.muted)});
}

// Both ends stay plain text at this stage; their port grammar is not looked at here. An absent pan
// stays none, and so does null.
Result<XpSpec> decode_crosspoint(const Json& v) {
  XpSpec s;
  return decode_into(s, v, "struct XpSpec",
                              {string_field("from", s.from), string_field("to", s.to), f64_field("gainDb", s.gain_db),
                               bool_field("muted", s.muted), optional_field<double>("pan", s.pan, &read_f64)});
}

Result<MonitorSpec> decode_monitor(const Json& v) {
  MonitorSpec s;
  return decode_into(s, v, "struct MonitorSpec", {u64_field("roomId", s.room_id), string_field("uniqueId", s.unique_id)});
}

Result<ClockSpec> decode_clock(const Json& v) {
  static constexpr std::array<std::string_view, 2> names = {"system", "device"};
  auto tag = read_tag(v, "kind", "internally tagged enum ClockSpec", names, "`system` or `device`");
  if (!tag) return tag.error();
  // The system clock has no fields, so further members or array values are ignored here and not
  // reported.
  if (*tag == 0) return ClockSpec{};
  std::string id;
  // In the array form element 0 is the tag, so ["device", "x"] takes the id "x" from index 1.
  auto r = decode_fields(v, "struct variant ClockSpec::Device", {string_field("uniqueId", id)}, v.is_array() ? 1 : 0);
  if (!r) return r.error();
  return ClockSpec{std::move(id)};
}

// Takes a mode either as its name or as a map with that name as the single key and null as value:
// "full" and {"full": null} give the same mode.
Result<DropMode> decode_drop_mode(const Json& v) {
  static const std::string expected = one_of(kDropNames);
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // The size test comes first because taking the key of an empty object would read past its end.
    if (v.size() != 1) return invalid_value("map", "map with a single key");
    name = &v.begin().key();
  } else {
    return invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < kDropNames.size(); ++i) {
    if (kDropNames[i] != *name) continue;
    // The payload is looked at after the name matched, so an unknown name is reported as such
    // whatever value comes with it.
    if (v.is_object() && !v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
    return static_cast<DropMode>(i);
  }
  return unknown_variant(*name, expected);
}

// The tag picks the record, then the same value is decoded again for its fields. The "type" member
// matches no field key and is skipped in an object; in an array `first` steps over it.
Result<Command> decode_command(const Json& v) {
  static const std::string expected = one_of(kCommandNames);
  auto tag = read_tag(v, "type", "internally tagged enum Command", kCommandNames, expected);
  if (!tag) return tag.error();
  const std::size_t first = v.is_array() ? 1 : 0;
  const std::string what = fmt::format("struct variant Command::{}", kVariantNames[*tag]);
  // Each case builds its record and the fields that write into it.
  switch (*tag) {
    case 0: {
      ListDevices c;
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), bool_field("refresh", c.refresh, Absent::Default)}, first));
    }
    case 1: {
      Apply c;
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), u64_field("revision", c.revision),
                           string_field("bridgeName", c.bridge_name, Absent::Default), room_list_field(c.rooms),
                           bool_field("muteAll", c.mute_all, Absent::Default)}, first));
    }
    case 2: {
      DebugTone c;
      // The frequency is a double here but a 32-bit integer in the mixer tone below, so 440.5 is
      // accepted by this command alone. A missing duration stays none, whereas the mixer tone
      // keeps its record's initial value.
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), u64_field("roomId", c.room_id), f64_field("hz", c.hz),
                           optional_field<std::uint32_t>("seconds", c.seconds,
                                                         [](const Json& j) { return read_uint<std::uint32_t>(j, "u32"); })}, first));
    }
    case 3: {
      DebugMixTone c;
      auto u32 = [](std::string_view key, std::uint32_t& slot, Absent absent) {
        return Field{key, absent, [&slot](const Json& j) { return into(read_uint<std::uint32_t>(j, "u32"), slot); }};
      };
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), string_field("mixerId", c.mixer_id),
                           u32("hz", c.hz, Absent::Missing), u32("seconds", c.seconds, Absent::Default)}, first));
    }
    case 4: {
      DebugDropRoom c;
      // A missing mode keeps the record's initial one.
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), u64_field("roomId", c.room_id), drop_mode_field(c.mode)}, first));
    }
    case 5: {
      DebugListen c;
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), u64_field("roomId", c.room_id),
                           bool_field("on", c.on)}, first));
    }
    case 6: {
      DebugStats c;
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id), u64_field("roomId", c.room_id)}, first));
    }
    // Index 7, the last name in the list: `read_tag` returns no index beyond it, so no other value
    // reaches this branch.
    default: {
      Shutdown c;
      return as_command(decode_into(c, v, what, {u64_field("commandId", c.command_id)}, first));
    }
  }
}

// Needs a `command_id` member in each alternative of the variant; a command without one does not
// compile.
std::uint64_t command_id(const Command& c) {
  return std::visit([](const auto& x) { return x.command_id; }, c);
}

// Uses the variant's index directly, so the alternatives must be declared in the order of the
// names.
std::string_view type_name(const Command& c) { return kCommandNames[c.index()]; }

}  // namespace zentor_audio_router::protocol
