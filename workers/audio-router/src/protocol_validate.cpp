// From a line to a validated command: the size limit, the JSON parse, the
// mute-all fast path, and every limit and routing rule of the commands.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "utf8.h"
#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::protocol {

using zentor::Error;
using zentor::Result;

namespace {

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error
// at line 1, column 2: syntax error while parsing value - invalid literal;
// last read: '...'". Keep what names the problem and where; the echo of
// the input is dropped (it can be as long as the line).
std::string reader_message(const std::string& what) {
  std::string msg = what;
  // The second argument 0 makes rfind test the start of the text only, so a bracketed name further
  // inside the message is left alone.
  if (auto close = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
    msg.erase(0, close + 2);
  }
  std::string where;
  if (msg.rfind("parse error ", 0) == 0) {
    auto colon = msg.find(": ");
    if (colon != std::string::npos) {
      where = msg.substr(12, colon - 12);  // "at line 1, column 2"
      msg.erase(0, colon + 2);
    }
  }
  // The search for the closing quote starts 14 characters on, past the marker itself. If ";
  // expected ..." follows the echo, that part stays; with no such tail, everything from the marker
  // on goes.
  if (auto last = msg.find("; last read: '"); last != std::string::npos) {
    auto end = msg.find("'; ", last + 14);
    msg.erase(last, end == std::string::npos ? std::string::npos : end + 1 - last);
  }
  return where.empty() ? msg : msg + " " + where;
}

bool finite_within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Like the other validate_ functions here, returns the refusal text, or nullopt when the value is
// accepted. A tone of 0 Hz passes whatever seconds holds; above 0, a duration of 1 to 60 is
// required.
std::optional<std::string> validate_tone(double hz, std::optional<std::uint32_t> seconds) {
  if (!finite_within(hz, 0, 20'000)) return "bad hz";
  if (hz > 0 && (!seconds || *seconds < 1 || *seconds > 60)) return "bad seconds";
  return std::nullopt;
}

std::optional<std::string> validate_rooms(const Apply& a) {
  if (utf8::scalar_count(a.bridge_name) > 64) return "bad bridgeName";
  if (a.rooms.size() > 32) return "too many rooms";
  // Sorting a copy of the ids brings equal ones together and leaves the order of a.rooms alone.
  // This runs before the checks of single rooms, so two rooms with id 0 are reported as "duplicate
  // roomId".
  std::vector<std::uint64_t> ids;
  ids.reserve(a.rooms.size());
  for (const auto& r : a.rooms) ids.push_back(r.room_id);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return "duplicate roomId";
  for (const auto& r : a.rooms) {
    if (r.room_id == 0) return "room 0: bad roomId";
    if (!r.ws_url.starts_with("wss://")) return fmt::format("room {}: bad wsUrl", r.room_id);
    if (r.token.empty()) return fmt::format("room {}: missing token", r.room_id);
  }
  return std::nullopt;
}

// Treats an explicit null like an absent member, so "clock": null leaves the default in Routing
// instead of failing the decode.
const Json* member(const Json& obj, const char* key) {
  const Json* m = find_member(obj, key);
  return m && !m->is_null() ? m : nullptr;
}

// Marks a binary value as the digits of a wide integer literal.
constexpr std::uint64_t kWideIntegerSubtype = 0x57;

// Builds the value of one line. Members are appended in input order without
// a search for an earlier one of the same name (that would make a line of
// many members quadratic); readers take the last occurrence.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t& literal) override {
    // The parser also reports integers that fit no 64-bit type here, already rounded to a double.
    // 18446744073709551616 is all digits, so its literal is kept for wide_integer(); 1.5 and 1e3
    // contain other characters and stay doubles.
    const bool integer = !literal.empty() &&
                         literal.find_first_not_of("0123456789", literal[0] == '-' ? 1 : 0) == string_t::npos;
    if (!integer) return put(v);
    return put(Json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()), kWideIntegerSubtype));
  }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(std::move(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // The name waits in key_ until place() moves it out together with its value. A container is
  // placed when it opens, so the keys inside it can reuse the field.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = reader_message(e.what());
    return false;
  }

 private:
  // Stores v in the innermost open container, or as the root, and returns its final address. The
  // addresses in stack_ stay valid because only the innermost container grows: an append can move
  // closed siblings, but never an open ancestor.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  // The empty container is put in its final place first and then filled there, so close() has
  // nothing to copy and only pops the stack.
  bool open(Json&& container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  string_t key_;
};

// One element that fails to decode rejects the whole list, as does a value that is not an array;
// no partial list is returned.
template <typename T>
std::optional<std::vector<T>> decode_list(const Json& v, Result<T> (*decode)(const Json&)) {
  if (!v.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = decode(e);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads the routing members with their record shapes.
std::variant<Routing, std::string> parse_routing(const Json& v) {
  // Stops at the first member that fails and returns its text in place of the Routing. Members
  // that are absent keep their defaults. Limits and references between members are left to
  // validate_routing().
  Routing r;
  if (const Json* c = member(v, "clock")) {
    auto clock = decode_clock(*c);
    if (!clock) return std::string("bad clock");
    r.clock = std::move(*clock);
  }
  if (const Json* d = member(v, "devices")) {
    auto list = decode_list<DeviceSpec>(*d, &decode_device);
    if (!list) return std::string("bad device");
    r.devices = std::move(*list);
  }
  if (const Json* m = member(v, "mixers")) {
    auto list = decode_list<MixSpec>(*m, &decode_mixer);
    if (!list) return std::string("bad mixers");
    r.mixers = std::move(*list);
  }
  if (const Json* m = member(v, "monitor")) {
    auto mon = decode_monitor(*m);
    if (!mon) return std::string("bad monitor");
    r.monitor = std::move(*mon);
  }
  if (const Json* x = member(v, "crosspoints")) {
    if (!x->is_array()) return std::string("bad crosspoints");
    // Checked before the reserve and the decoding, so an oversized list costs no further work.
    // Exactly 1024 entries are accepted.
    if (x->size() > 1024) return std::string("too many crosspoints");
    r.crosspoints.reserve(x->size());
    for (std::size_t i = 0; i < x->size(); ++i) {
      auto xp = decode_crosspoint((*x)[i]);
      if (!xp) return fmt::format("crosspoint {}: bad crosspoint", i);
      r.crosspoints.push_back(std::move(*xp));
    }
  }
  return r;
}

// The two prefixes differ at their fourth character, so no id can match both and the order of the
// tests does not matter.
constexpr std::string_view kNdiIn = "ndi:";
constexpr std::string_view kNdiOut = "ndi-out:";
constexpr std::string_view kLoopMark = "(Zentor - ";

// The output name that an NDI input name points back at, if it is one of
// ours: "HOST (Zentor - Desk)" names the output "Desk".
std::optional<std::string_view> looped_output(std::string_view name) {
  if (!name.ends_with(')')) return std::nullopt;
  auto at = name.rfind(kLoopMark);
  if (at == std::string_view::npos) return std::nullopt;
  // For "HOST (Zentor - Desk)" the mark is found at 5 and is 10 long, so the name starts at 15 and
  // runs for 20 - 1 - 15 = 4 characters: "Desk".
  auto inner = name.substr(at + kLoopMark.size(), name.size() - 1 - (at + kLoopMark.size()));
  if (inner.empty() || inner.find_first_of("()") != std::string_view::npos) return std::nullopt;
  return inner;
}

std::optional<std::string> validate_ndi(const std::vector<DeviceSpec>& devices) {
  // All outputs are collected first, so a loop is found even when the input is listed before its
  // output. The views point into devices, which must not change while the sets are in use.
  std::unordered_set<std::string_view> outputs;
  for (const auto& d : devices) {
    if (std::string_view(d.unique_id).starts_with(kNdiOut)) outputs.insert(std::string_view(d.unique_id).substr(kNdiOut.size()));
  }
  std::unordered_set<std::string_view> seen_outputs;
  for (const auto& d : devices) {
    std::string_view id = d.unique_id;
    if (id.starts_with(kNdiOut)) {
      auto name = id.substr(kNdiOut.size());
      if (d.in_count != 0 || d.out_count < 1 || d.out_count > 16) return "bad ndi device";
      // The length limit is in bytes. Parentheses have to stay out of output names because
      // looped_output() gives up on a name that contains them.
      if (name.empty() || name.size() > 20 || name.find_first_of("()/:") != std::string_view::npos) return "bad ndi name";
      if (!seen_outputs.insert(name).second) return "duplicate ndi output";
    } else if (id.starts_with(kNdiIn)) {
      auto name = id.substr(kNdiIn.size());
      if (d.out_count != 0 || d.in_count < 1 || d.in_count > 16) return "bad ndi device";
      if (name.empty() || utf8::has_control(name)) return "bad ndi name";
      // With "ndi-out:Desk" in the list, "ndi:HOST (Zentor - Desk)" is refused. The host part is
      // not compared, so the same output name on any host counts as a loop.
      if (auto out = looped_output(name); out && outputs.contains(*out)) return "ndi loop";
    }
  }
  return std::nullopt;
}

// Checks one crosspoint against the devices and mixers of the same routing. pairs is shared by all
// calls for one routing and collects the routes seen so far, which is how a repeat is noticed.
std::optional<std::string> validate_crosspoint(const XpSpec& x, const Routing& r,
                                               std::unordered_set<std::string>& pairs) {
  auto from = parse_port(x.from);
  auto to = parse_port(x.to);
  if (!from || !to) return "bad port";
  if (!from->is_source()) return "not a source";
  if (!to->is_sink()) return "not a sink";
  using K = Port::Kind;
  // A room's mix may go to the return of another room, but not back to its own.
  if (from->kind == K::RoomMix && to->kind == K::RoomReturn && from->room == to->room) return "mix-minus";
  if (from->kind == K::MixOut && to->kind == K::MixIn && from->id == to->id) return "mixer feeds itself";
  if (!finite_within(x.gain_db, -96, 12)) return "bad gain";
  if (x.pan) {
    bool stereo_mixer = to->kind == K::MixIn && std::any_of(r.mixers.begin(), r.mixers.end(), [&](const MixSpec& m) {
                          return m.id == to->id && m.stereo;
                        });
    // Pan is accepted only into a mixer that this routing declares as stereo. The negated
    // comparison also refuses NaN, which fabs(pan) > 1 would let through.
    if (!stereo_mixer || !(std::fabs(*x.pan) <= 1)) return "bad pan";
  }
  // The texts are port texts, so a NUL separator cannot collide.
  if (!pairs.insert(x.from + '\0' + x.to).second) return "duplicate";
  if (!exposed(*from, r.devices) || !exposed(*to, r.devices)) return "port not exposed";
  return std::nullopt;
}

std::optional<std::string> validate_routing(const Routing& r) {
  if (r.clock.device &&
      (std::string_view(*r.clock.device).starts_with(kNdiIn) || std::string_view(*r.clock.device).starts_with(kNdiOut))) {
    return "ndi device as clock";
  }
  // Every device costs pipelines, threads and descriptors: one apply may
  // not ask for more than the process can hold.
  if (r.devices.size() > kMaxDevices) return "too many devices";
  // Runs before the general device checks, so NDI devices meet their tighter limit of 16 channels
  // first, and a repeated output is reported as "duplicate ndi output" rather than "duplicate
  // device".
  if (auto e = validate_ndi(r.devices)) return e;
  std::unordered_set<std::string_view> device_ids;
  for (const auto& d : r.devices) {
    if (d.unique_id.empty() || d.in_count > 64 || d.out_count > 64) return "bad device";
    if (!device_ids.insert(d.unique_id).second) return "duplicate device";
  }
  if (r.mixers.size() > 24) return "too many mixers";
  std::unordered_set<std::string_view> mixer_ids;
  for (const auto& m : r.mixers) {
    if (!valid_mixer_id(m.id) || !finite_within(m.gain_db, -96, 12)) return "bad mixers";
    if (!mixer_ids.insert(m.id).second) return "duplicate mixer";
  }
  std::unordered_set<std::string> pairs;
  for (std::size_t i = 0; i < r.crosspoints.size(); ++i) {
    // Crosspoints come after devices and mixers because they are looked up in both lists. The
    // index counts from 0, as in parse_routing(), so a refusal reads like "crosspoint 3: bad
    // gain".
    if (auto e = validate_crosspoint(r.crosspoints[i], r, pairs)) return fmt::format("crosspoint {}: {}", i, *e);
  }
  if (r.monitor && (r.monitor->unique_id.empty() || r.monitor->room_id == 0)) return "bad monitor";
  return std::nullopt;
}

}  // namespace

std::string too_long_text(std::size_t len) { return fmt::format("line too long ({} bytes)", len); }

std::string invalid_utf8_text(std::size_t bad_offset, std::size_t len) {
  return fmt::format("parse error: invalid UTF-8 at byte {} (len {})", bad_offset, len);
}

// Returns a pointer into obj, or null when obj is no object or lacks the key. The loop must run to
// the end: Builder keeps repeated names, and the last one counts.
const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (k == key) found = &v;
  }
  return found;
}

// Returns the digits, with any leading minus, of an integer that Builder could not store as a
// number. The view points into v and is valid only as long as v is.
std::optional<std::string_view> wide_integer(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWideIntegerSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<Json> parse_value(std::string_view line) {
  if (line.size() > kMaxLine) return Error(too_long_text(line.size()));
  Builder b;
  if (!Json::sax_parse(line.begin(), line.end(), &b)) {  // parse errors, and numbers beyond a double
    return Error(fmt::format("parse error: {} (len {})", b.error, line.size()));
  }
  // b.root is a member, not a local variable, so without the explicit move the whole tree would be
  // copied.
  return std::move(b.root);
}

// Works on the parsed value without decode_command(), so a mute-all is recognised even if other
// members of the apply are malformed. nullopt means this is no mute-all; 0 also stands for a
// revision that is missing or not an unsigned integer.
std::optional<std::uint64_t> mute_all_revision(const Json& v) {
  const Json* type = find_member(v, "type");
  const Json* mute = find_member(v, "muteAll");
  // Values of different JSON types compare unequal, so "muteAll": 1 or "true" does not count as
  // true.
  if (!type || !mute || *type != "apply" || *mute != true) return std::nullopt;
  const Json* rev = find_member(v, "revision");
  if (rev && rev->is_number_unsigned()) return rev->get<std::uint64_t>();
  return 0;
}

std::variant<Command, CommandFailure> command(const Json& v, std::size_t line_len) {
  std::optional<std::uint64_t> id;
  // Read from the raw value before decoding, so that a failure can still carry the id of a command
  // that does not decode.
  if (const Json* c = find_member(v, "commandId"); c && c->is_number_unsigned()) id = c->get<std::uint64_t>();
  auto decoded = decode_command(v);
  if (!decoded) {
    return CommandFailure{id, fmt::format("bad command: {} (len {})", decoded.error().message, line_len)};
  }
  Command cmd = std::move(*decoded);
  std::optional<std::string> refused;
  if (auto* t = std::get_if<DebugTone>(&cmd)) {
    refused = validate_tone(t->hz, t->seconds);
  } else if (auto* m = std::get_if<DebugMixTone>(&cmd)) {
    refused = validate_tone(m->hz, m->seconds);
  } else if (auto* a = std::get_if<Apply>(&cmd)) {
    refused = validate_rooms(*a);
    if (!refused) {
      // A routing error does not refuse the command. Its text replaces the Routing inside the
      // Apply, which is still returned with its valid rooms; only errors in the rooms themselves
      // produce a CommandFailure.
      a->routing = parse_routing(v);
      if (auto* r = std::get_if<Routing>(&a->routing)) {
        // The assignment destroys the Routing that r points to, so r must not be used after it.
        if (auto e = validate_routing(*r)) a->routing = std::move(*e);
      }
    }
  }
  if (refused) return CommandFailure{id, std::move(*refused)};
  return cmd;
}

}  // namespace zentor_audio_router::protocol
