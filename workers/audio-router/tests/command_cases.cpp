/*
 * Builds a table of command lines for the router, each with the answer expected for it, and turns
 * that answer into output lines. The JSON is written by hand, so a case can hold lines that are
 * malformed on purpose. A small helper sets the line, the kind of answer, the command id and a
 * text; `expected_text` then puts the line length into the text, and `expected_output` wraps it as
 * one or two JSON lines. The helpers do not read the id out of the line, so the two must be kept
 * equal by hand.
 */
#include "command_cases.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zentor_audio_router::testing {

namespace {

using A = Case::Answer;

// An accepted case has no id and no text. `expected_output` has no branch for it and would give an
// error event with an empty message, so a caller has to look at `answer` first.
Case ok(std::string line) { return {std::move(line), A::Accepted, std::nullopt, {}}; }
// For lines refused without a command id to answer to: those that do not parse, those without a
// type or a usable `commandId`, and faulty array forms, even where the id can be read, as in
// `["shutdown",7,8]`. The text is the whole message, so unlike with `bad` the prefix and the
// length are written out in the case.
Case event(std::string line, std::string text) { return {std::move(line), A::Refused, std::nullopt, std::move(text)}; }
// A refusal tied to a command id, with the text taken as it stands. Used directly it suits values
// that have the right type but lie outside the limits, such as "bad seconds", whose message has no
// prefix and no length.
Case reply(std::uint64_t id, std::string line, std::string text) {
  return {std::move(line), A::Refused, id, std::move(text)};
}
// For members that are missing or have the wrong type. The braces around `len` are plain text
// here, not a format field, and stay until `expected_text` fills them in. An apply without a
// revision, `{"type":"apply","commandId":2}`, is 30 bytes long, so its full message is "bad
// command: missing field `revision` (len 30)".
Case bad(std::uint64_t id, std::string line, std::string text) {
  return reply(id, std::move(line), "bad command: " + std::move(text) + " (len {len})");
}

// An apply with command id 2 and revision 1 plus `extra` members.
std::string apply(const std::string& extra) {
  // `extra` is one or more complete JSON members without a leading comma, since the comma is added
  // here. With an empty `extra` no comma may follow the revision, or the line would not parse.
  return R"({"type":"apply","commandId":2,"revision":1)" + (extra.empty() ? "" : "," + extra) + "}";
}
// The members may be left out altogether: an apply with just an id and a revision is a valid
// command.
Case apply_ok(const std::string& extra) { return ok(apply(extra)); }
// For limits of the command itself, such as the number of rooms. The 2 repeats the command id that
// `apply` writes and has to change together with it.
Case apply_refused(const std::string& extra, std::string text) { return reply(2, apply(extra), std::move(text)); }
// For faults in the routing members: clock, devices, mixers, monitor and crosspoints. These are
// answered twice, as an event and as a response, so the text here is the bare reason, and
// `expected_output` puts "routing rejected: " before it in the response alone. The id is again the
// one `apply` writes.
Case routing(const std::string& extra, std::string text) { return {apply(extra), A::Rejected, 2, std::move(text)}; }

// A crosspoint at 0 dB and not muted, so that a case differs from a valid one just in its ports or
// in `more`. That argument is a complete member without a comma, used for the pan: `"pan":0.5`
// ends the object as `"muted":false,"pan":0.5}`. Doubled braces are how fmt writes a single
// literal brace.
std::string xp(const std::string& from, const std::string& to, const std::string& more = "") {
  return fmt::format(R"({{"from":"{}","to":"{}","gainDb":0,"muted":false{}}})", from, to,
                     more.empty() ? "" : "," + more);
}
std::string dev(const std::string& id, int in, int out) {
  return fmt::format(R"({{"uniqueId":"{}","inCount":{},"outCount":{}}})", id, in, out);
}
// Mono at 0 dB unless told otherwise. The id goes in unescaped and unchecked, so the same helper
// writes the refused ids too: upper case, an underscore, an empty id and one of 17 characters.
std::string mixer(const std::string& id, bool stereo = false, double gain = 0) {
  return fmt::format(R"({{"id":"{}","stereo":{},"gainDb":{},"muted":false}})", id, stereo, gain);
}
// The defaults form a room that is accepted, and a case overrides just the value under test. An
// empty token is written as an empty string, not left out, so it meets the "missing token" check
// and not the missing field error.
std::string room(std::uint64_t id, const std::string& url = "wss://lk", const std::string& token = "t") {
  return fmt::format(R"({{"roomId":{},"wsUrl":"{}","token":"{}"}})", id, url, token);
}
// Writes a JSON array of `n` items, calling `item` with 0 to n-1; the limit cases use it. For 0
// items the result is "[]". Most callers build the id from the index, because repeated ids could
// be refused as duplicates before or instead of the limit being tested.
template <typename F>
std::string list_of(int n, F item) {
  std::string s = "[";
  // `item` has to return a std::string: the separator is a character pointer, and adding two of
  // those does not compile. This is why the crosspoint case wraps its "1" in a string.
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item(i);
  return s + "]";
}

// The tail of the message for an unknown command type. It is compared as text, so the names, their
// order and the backticks must be the same as in the router's message. A new command has to be
// added here as well.
const char* kCommands =
    "one of `list-devices`, `apply`, `debug-tone`, `debug-mix-tone`, `debug-drop-room`, `debug-listen`, "
    "`debug-stats`, `shutdown`";
// The same for the drop mode. Names are matched by case, so `node-failure` is accepted while
// `NODE-FAILURE` is answered with this list.
const char* kModes = "one of `fail`, `signal`, `full`, `node-failure`, `server-leave`";

}  // namespace

// Gives the text with the first "{len}" replaced by the size of the line in bytes, not characters.
// The 5 is the length of the placeholder. `{"type":"shutdown"}` has 19 bytes, so its message ends
// in "(len 19)". A text without the placeholder, such as one that already says "(len 2)", comes
// back unchanged.
std::string Case::expected_text() const {
  std::string t = text;
  if (auto at = t.find("{len}"); at != std::string::npos) t.replace(at, 5, std::to_string(line.size()));
  return t;
}

// Gives the output lines in the order they are expected, without newlines. nlohmann::json keeps
// object keys sorted, so `dump` writes `message` before `type` however the initializer lists them;
// a comparison as text depends on the output having that same order.
std::vector<std::string> Case::expected_output() const {
  using Json = nlohmann::json;
  // A rejected routing gives two lines, first the event with its kind and then the failed
  // response. The id is read without a check, so a rejected case must carry one, as those made by
  // `routing` do.
  if (answer == A::Rejected) {
    return {Json{{"type", "error"}, {"kind", "routing-rejected"}, {"message", expected_text()}}.dump(),
            Json{{"type", "response"}, {"commandId", *id}, {"ok", false}, {"error", "routing rejected: " + expected_text()}}
                .dump()};
  }
  // With an id the refusal is just the response, and no event goes with it.
  if (id) return {Json{{"type", "response"}, {"commandId", *id}, {"ok", false}, {"error", expected_text()}}.dump()};
  // Without an id there is no command to answer, so the message goes out as an event that names no
  // command.
  return {Json{{"type", "error"}, {"message", expected_text()}}.dump()};
}

// Builds the table anew on each call. Its groups go from lines that do not parse, through the tag,
// the id and the single commands, to the parts of an apply. Limits are mostly given as pairs
// around the edge: 60 seconds is accepted and 61 refused, 32 rooms and 33, 24 mixers and 25, 128
// devices and 129. When a limit moves, both halves of its pair have to move with it.
std::vector<Case> command_cases() {
  // 64 characters of a two-byte script: 128 bytes, still within the limit.
  std::string wide;
  // One more character makes 65, and that name is refused, as is a name of 65 one-byte letters.
  // Together they pin the limit to characters: a limit of 64 bytes would refuse this name, and one
  // of 128 bytes would let the 65 letters through.
  for (int i = 0; i < 64; ++i) wide += "\xd0\x96";
  // Several cases also fix which fault is reported first. Two rooms with id 1, the first without a
  // token, give "duplicate roomId" and not the missing token. A list of 1025 crosspoints is too
  // many although none of its entries is a valid crosspoint, so the count comes before the
  // entries. A repeated `commandId` takes the last value. A tone with `hz` 0 needs no seconds,
  // while 440 without them is refused. The NDI loop is found whichever of the two devices is
  // listed first.
  std::vector<Case> c = {
      // Lines that are not commands at all.
      event("[1", "parse error: syntax error while parsing array - unexpected end of input; expected ']' at line 1, column 3 (len 2)"),
      event(R"({"type":"shutdown","commandId":1} x)",
            "parse error: syntax error while parsing value - invalid literal; expected end of input at line 1, column 35 (len {len})"),
      event("{}", "bad command: missing field `type` (len 2)"),
      event(R"("shutdown")", "bad command: invalid type: string \"shutdown\", expected internally tagged enum Command (len {len})"),
      event("[]", "bad command: missing field `type` (len 2)"),

      // The tag and the command id.
      event(R"({"type":"shutdown"})", "bad command: missing field `commandId` (len {len})"),
      event(R"({"type":"shutdown","commandId":-1})", "bad command: invalid value: integer `-1`, expected u64 (len {len})"),
      event(R"({"type":"shutdown","commandId":1.0})",
            "bad command: invalid type: floating point `1.0`, expected u64 (len {len})"),
      event(R"({"type":"shutdown","commandId":"7"})",
            "bad command: invalid type: string \"7\", expected u64 (len {len})"),
      ok(R"({"type":"shutdown","commandId":7,"extra":[1,{"a":null}]})"),
      ok(R"({"type":"shutdown","commandId":18446744073709551615})"),
      ok(R"({"type":"shutdown","commandId":"x","commandId":5})"),
      bad(1, R"({"type":"Shutdown","commandId":1})", fmt::format("unknown variant `Shutdown`, expected {}", kCommands)),
      bad(1, R"({"type":5,"commandId":1})", "invalid type: integer `5`, expected variant identifier"),

      // list-devices
      ok(R"({"type":"list-devices","commandId":3})"),
      bad(3, R"({"type":"list-devices","commandId":3,"refresh":null})", "invalid type: null, expected a boolean"),
      bad(3, R"({"type":"list-devices","commandId":3,"refresh":"yes"})",
          "invalid type: string \"yes\", expected a boolean"),

      // debug-tone
      ok(R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":440.5,"seconds":2})"),
      ok(R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":0,"seconds":null})"),
      ok(R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":0})"),
      reply(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":440})", "bad seconds"),
      reply(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":440,"seconds":61})", "bad seconds"),
      reply(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":440,"seconds":0})", "bad seconds"),
      reply(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":20000.5,"seconds":1})", "bad hz"),
      reply(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":-1,"seconds":1})", "bad hz"),
      event(R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":1e999,"seconds":1})",
            "parse error: number overflow parsing '1e999' (len {len})"),
      ok(R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":20000,"seconds":60})"),
      bad(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":"440"})", "invalid type: string \"440\", expected f64"),
      bad(4, R"({"type":"debug-tone","commandId":4,"roomId":1,"hz":440,"seconds":4294967296})",
          "invalid value: integer `4294967296`, expected u32"),
      bad(4, R"({"type":"debug-tone","commandId":4,"hz":440})", "missing field `roomId`"),

      // debug-mix-tone
      bad(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440.5,"seconds":1})",
          "invalid type: floating point `440.5`, expected u32"),
      bad(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440,"seconds":null})",
          "invalid type: null, expected u32"),
      bad(5, R"({"type":"debug-mix-tone","commandId":5,"hz":440,"seconds":1})", "missing field `mixerId`"),
      reply(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440})", "bad seconds"),
      ok(R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":0})"),
      ok(R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440,"seconds":60})"),
      reply(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440,"seconds":61})", "bad seconds"),
      reply(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":440,"seconds":0})", "bad seconds"),
      reply(5, R"({"type":"debug-mix-tone","commandId":5,"mixerId":"m","hz":20001,"seconds":1})", "bad hz"),

      // debug-drop-room and its mode
      ok(R"({"type":"debug-drop-room","commandId":6,"roomId":1})"),
      ok(R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":"node-failure"})"),
      ok(R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":{"full":null}})"),
      bad(6, R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":"NODE-FAILURE"})",
          fmt::format("unknown variant `NODE-FAILURE`, expected {}", kModes)),
      bad(6, R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":3})",
          "invalid type: integer `3`, expected string or map"),
      bad(6, R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":null})",
          "invalid type: null, expected string or map"),
      bad(6, R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":{}})",
          "invalid value: map, expected map with a single key"),
      bad(6, R"({"type":"debug-drop-room","commandId":6,"roomId":1,"mode":{"full":1}})",
          "invalid type: integer `1`, expected unit variant"),

      // debug-listen, debug-stats
      bad(7, R"({"type":"debug-listen","commandId":7,"roomId":1})", "missing field `on`"),
      ok(R"({"type":"debug-listen","commandId":7,"roomId":1,"on":false})"),
      bad(8, R"({"type":"debug-stats","commandId":8,"roomId":"1"})", "invalid type: string \"1\", expected u64"),
      bad(8, R"({"type":"debug-stats","commandId":8,"roomId":18446744073709551616})",
          "invalid value: integer `18446744073709551616`, expected u64"),
      bad(8, R"({"type":"debug-stats","commandId":8,"roomId":-9223372036854775809})",
          "invalid value: integer `-9223372036854775809`, expected u64"),
      bad(8, R"({"type":"debug-stats","commandId":8,"roomId":1e3})", "invalid type: floating point `1000.0`, expected u64"),
      event(R"({"type":"shutdown","commandId":18446744073709551616})",
            "bad command: invalid value: integer `18446744073709551616`, expected u64 (len {len})"),
      // With two bad members the first as written is reported.
      bad(7, R"({"type":"debug-listen","commandId":7,"roomId":-1,"on":"yes"})",
          "invalid value: integer `-1`, expected u64"),
      bad(7, R"({"type":"debug-listen","commandId":7,"on":"yes","roomId":-1})",
          "invalid type: string \"yes\", expected a boolean"),
      reply(3, R"({"type":"debug-tone","commandId":3,"roomId":1,"hz":100000000000000000000})", "bad hz"),

      // The array form: the type name, then the fields in declaration order.
      ok(R"(["shutdown",7])"),
      event(R"(["shutdown"])",
            "bad command: invalid length 0, expected struct variant Command::Shutdown with 1 element (len {len})"),
      event(R"(["shutdown",7,8])", "bad command: invalid length 2, expected fewer elements in array (len {len})"),
      ok(R"(["apply",1,2,"desk",[[1,"wss://lk","t"]],false])"),
      ok(R"(["apply",1,2])"),
      event(R"(["apply",1])",
            "bad command: invalid length 1, expected struct variant Command::Apply with 5 elements (len {len})"),
      ok(R"(["debug-drop-room",6,1,"full"])"),

      // apply: the typed part
      bad(2, R"({"type":"apply","commandId":2})", "missing field `revision`"),
      apply_ok(""),
      bad(2, apply(R"("rooms":null)"), "invalid type: null, expected a sequence"),
      bad(2, apply(R"("rooms":{})"), "invalid type: map, expected a sequence"),
      bad(2, apply(R"("muteAll":null)"), "invalid type: null, expected a boolean"),
      bad(2, apply(R"("bridgeName":7)"), "invalid type: integer `7`, expected a string"),
      bad(2, apply(R"("rooms":[{"roomId":1,"wsUrl":"wss://lk"}])"), "missing field `token`"),
      bad(2, apply(R"("rooms":[5])"), "invalid type: integer `5`, expected struct RoomSpec"),
      bad(2, apply(R"("rooms":[[1,"wss://lk"]])"), "invalid length 2, expected struct RoomSpec with 3 elements"),
      bad(2, apply(R"("rooms":[[1,"wss://lk","t",4]])"), "invalid length 4, expected fewer elements in array"),
      apply_ok(R"("rooms":[[1,"wss://lk","t"]])"),

      // apply: limits of the command itself
      apply_ok(R"("bridgeName":")" + wide + "\""),
      apply_refused(R"("bridgeName":")" + wide + "\xd0\x96\"", "bad bridgeName"),
      apply_refused(R"("bridgeName":")" + std::string(65, 'b') + "\"", "bad bridgeName"),
      apply_ok(R"("bridgeName":"")"),
      apply_refused(R"("rooms":)" + list_of(33, [](int i) { return room(static_cast<std::uint64_t>(i + 1)); }),
                    "too many rooms"),
      apply_ok(R"("rooms":)" + list_of(32, [](int i) { return room(static_cast<std::uint64_t>(i + 1)); })),
      apply_refused(R"("rooms":[)" + room(1, "wss://lk", "") + "," + room(1) + "]", "duplicate roomId"),
      apply_refused(R"("rooms":[)" + room(0) + "]", "room 0: bad roomId"),
      apply_refused(R"("rooms":[)" + room(9, "ws://lk") + "]", "room 9: bad wsUrl"),
      apply_refused(R"("rooms":[)" + room(9, "WSS://lk") + "]", "room 9: bad wsUrl"),
      apply_ok(R"("rooms":[)" + room(9, "wss://") + "]"),
      apply_refused(R"("rooms":[)" + room(9, "wss://lk", "") + "]", "room 9: missing token"),

      // Routing: clock
      apply_ok(R"("clock":null)"),
      apply_ok(R"("clock":{"kind":"system","other":1})"),
      apply_ok(R"("clock":{"kind":"device","uniqueId":"mic"})"),
      routing(R"("clock":{"kind":"device"})", "bad clock"),
      routing(R"("clock":{"kind":"gps"})", "bad clock"),
      routing(R"("clock":{})", "bad clock"),
      routing(R"("clock":"system")", "bad clock"),
      routing(R"("clock":{"kind":"device","uniqueId":"ndi:Cam"})", "ndi device as clock"),
      routing(R"("clock":{"kind":"device","uniqueId":"ndi-out:Desk"})", "ndi device as clock"),

      // Routing: devices
      routing(R"("devices":{})", "bad device"),
      routing(R"("devices":[{"uniqueId":"a","inCount":65536,"outCount":0}])", "bad device"),
      routing(R"("devices":[{"uniqueId":"a","inCount":2}])", "bad device"),
      routing(R"("devices":[)" + dev("a", 65, 0) + "]", "bad device"),
      routing(R"("devices":[)" + dev("a", 0, 65) + "]", "bad device"),
      routing(R"("devices":[)" + dev("", 1, 0) + "]", "bad device"),
      routing(R"("devices":[)" + dev("a", 1, 0) + "," + dev("a", 0, 2) + "]", "duplicate device"),
      apply_ok(R"("devices":[)" + dev("a", 64, 64) + "," + dev("b", 0, 0) + "]"),
      apply_ok(R"("devices":[["a",1,1]])"),
      apply_ok(R"("devices":)" + list_of(128, [](int i) { return dev("d" + std::to_string(i), 1, 1); })),
      routing(R"("devices":)" + list_of(129, [](int i) { return dev("d" + std::to_string(i), 1, 1); }),
              "too many devices"),

      // Routing: NDI devices
      routing(R"("devices":[)" + dev("ndi-out:De/sk", 0, 2) + "]", "bad ndi name"),
      routing(R"("devices":[)" + dev("ndi-out:", 0, 2) + "]", "bad ndi name"),
      routing(R"("devices":[)" + dev("ndi-out:" + std::string(21, 'n'), 0, 2) + "]", "bad ndi name"),
      apply_ok(R"("devices":[)" + dev("ndi-out:" + std::string(20, 'n'), 0, 16) + "]"),
      routing(R"("devices":[)" + dev("ndi-out:Desk", 1, 2) + "]", "bad ndi device"),
      routing(R"("devices":[)" + dev("ndi-out:Desk", 0, 17) + "]", "bad ndi device"),
      routing(R"("devices":[)" + dev("ndi-out:Desk", 0, 0) + "]", "bad ndi device"),
      routing(R"("devices":[)" + dev("ndi-out:Desk", 0, 2) + "," + dev("ndi-out:Desk", 0, 1) + "]",
              "duplicate ndi output"),
      routing(R"("devices":[)" + dev("ndi:", 1, 0) + "]", "bad ndi name"),
      routing(R"("devices":[)" + dev("ndi:Cam\\u0001", 1, 0) + "]", "bad ndi name"),
      routing(R"("devices":[)" + dev("ndi:Cam\\u0085", 1, 0) + "]", "bad ndi name"),
      routing(R"("devices":[)" + dev("ndi:Cam", 1, 1) + "]", "bad ndi device"),
      routing(R"("devices":[)" + dev("ndi:Cam", 17, 0) + "]", "bad ndi device"),
      apply_ok(R"("devices":[)" + dev("ndi:HOST (Cam 1)", 2, 0) + "]"),
      routing(R"("devices":[)" + dev("ndi:HOST (Zentor - Desk)", 1, 0) + "," + dev("ndi-out:Desk", 0, 2) + "]",
              "ndi loop"),
      routing(R"("devices":[)" + dev("ndi-out:Desk", 0, 2) + "," + dev("ndi:HOST (Zentor - Desk)", 1, 0) + "]",
              "ndi loop"),
      apply_ok(R"("devices":[)" + dev("ndi:HOST (Zentor - Desk)", 1, 0) + "]"),
      apply_ok(R"("devices":[)" + dev("ndi:HOST (Zentor - Desk (2))", 1, 0) + "," + dev("ndi-out:Desk", 0, 2) + "]"),

      // Routing: mixers
      routing(R"("mixers":{})", "bad mixers"),
      routing(R"("mixers":[{"id":"a","gainDb":0,"muted":false}])", "bad mixers"),
      routing(R"("mixers":)" + list_of(25, [](int i) { return mixer(fmt::format("m{}", i)); }), "too many mixers"),
      apply_ok(R"("mixers":)" + list_of(24, [](int i) { return mixer(fmt::format("m{}", i)); })),
      apply_ok(R"("mixers":[)" + mixer("a-1") + "," + mixer("0") + "," + mixer(std::string(16, 'z')) + "]"),
      routing(R"("mixers":[)" + mixer("A") + "]", "bad mixers"),
      routing(R"("mixers":[)" + mixer("a_b") + "]", "bad mixers"),
      routing(R"("mixers":[)" + mixer("") + "]", "bad mixers"),
      routing(R"("mixers":[)" + mixer(std::string(17, 'z')) + "]", "bad mixers"),
      routing(R"("mixers":[)" + mixer("a", false, 12.5) + "]", "bad mixers"),
      routing(R"("mixers":[)" + mixer("a", false, -96.5) + "]", "bad mixers"),
      apply_ok(R"("mixers":[)" + mixer("a", false, -96) + "," + mixer("b", true, 12) + "]"),
      routing(R"("mixers":[)" + mixer("a") + "," + mixer("a", true) + "]", "duplicate mixer"),

      // Routing: monitor
      apply_ok(R"("monitor":null)"),
      apply_ok(R"("monitor":{"roomId":1,"uniqueId":"spk"})"),
      routing(R"("monitor":"spk")", "bad monitor"),
      routing(R"("monitor":{"roomId":1})", "bad monitor"),
      routing(R"("monitor":{"roomId":0,"uniqueId":"spk"})", "bad monitor"),
      routing(R"("monitor":{"roomId":1,"uniqueId":""})", "bad monitor"),

      // Routing: crosspoints
      apply_ok(R"("crosspoints":null)"),
      routing(R"("crosspoints":{})", "bad crosspoints"),
      routing(R"("crosspoints":)" + list_of(1025, [](int) { return std::string("1"); }), "too many crosspoints"),
      routing(R"("crosspoints":[1])", "crosspoint 0: bad crosspoint"),
      routing(R"("crosspoints":[)" + xp("room:1:mix", "room:2:return") + R"(,{"from":"room:1:mix","to":"room:3:return","gainDb":0}])",
              "crosspoint 1: bad crosspoint"),
      apply_ok(R"("crosspoints":[)" + xp("room:1:mix", "room:2:return", R"("pan":null)") + "]"),
      apply_ok(R"("crosspoints":[["room:1:mix","room:2:return",0,false,null]])"),
      routing(R"("crosspoints":[)" + xp("dev:x:in:03", "room:1:return") + "]", "crosspoint 0: bad port"),
      routing(R"("crosspoints":[)" + xp("room:1:mix", "mix:M:in") + "]", "crosspoint 0: bad port"),
      routing(R"("crosspoints":[)" + xp("room:1:return", "room:2:return") + "]", "crosspoint 0: not a source"),
      routing(R"("crosspoints":[)" + xp("room:1:mix", "room:2:mix") + "]", "crosspoint 0: not a sink"),
      routing(R"("crosspoints":[)" + xp("room:3:mix", "room:3:return") + "]", "crosspoint 0: mix-minus"),
      apply_ok(R"("crosspoints":[)" + xp("room:3:mix", "room:4:return") + "]"),
      routing(R"("mixers":[)" + mixer("m") + R"(],"crosspoints":[)" + xp("mix:m:out:0", "mix:m:in") + "]",
              "crosspoint 0: mixer feeds itself"),
      routing(R"("crosspoints":[{"from":"room:1:mix","to":"room:2:return","gainDb":12.5,"muted":false}])",
              "crosspoint 0: bad gain"),
      apply_ok(R"("mixers":[)" + mixer("m", true) + R"(],"crosspoints":[)" +
               xp("room:1:mix", "mix:m:in", R"("pan":0.5)") + "]"),
      routing(R"("mixers":[)" + mixer("m") + R"(],"crosspoints":[)" + xp("room:1:mix", "mix:m:in", R"("pan":0.5)") +
                  "]",
              "crosspoint 0: bad pan"),
      routing(R"("mixers":[)" + mixer("m", true) + R"(],"crosspoints":[)" +
                  xp("room:1:mix", "mix:m:in", R"("pan":-1.5)") + "]",
              "crosspoint 0: bad pan"),
      routing(R"("devices":[)" + dev("spk", 0, 2) + R"(],"crosspoints":[)" +
                  xp("room:1:mix", "dev:spk:out:0", R"("pan":0)") + "]",
              "crosspoint 0: bad pan"),
      routing(R"("crosspoints":[)" + xp("room:1:mix", "room:2:return") + "," + xp("room:1:mix", "room:2:return") + "]",
              "crosspoint 1: duplicate"),
      routing(R"("crosspoints":[)" + xp("dev:x:in:0", "dev:x:out:0") + "]", "crosspoint 0: port not exposed"),
      routing(R"("devices":[)" + dev("x", 1, 0) + R"(],"crosspoints":[)" + xp("dev:x:in:0", "dev:x:out:0") + "]",
              "crosspoint 0: port not exposed"),
      routing(R"("devices":[)" + dev("x", 1, 1) + R"(],"crosspoints":[)" + xp("dev:x:in:1", "dev:x:out:0") + "]",
              "crosspoint 0: port not exposed"),
      apply_ok(R"("devices":[)" + dev("a:b", 2, 2) + R"(],"crosspoints":[)" + xp("dev:a:b:in:1", "dev:a:b:out:1") + "]"),
  };
  // The last cases tie crosspoints to the listed devices. Channels and crosspoints both count from
  // 0, so a device with one input exposes `in:0` but not `in:1`, and "crosspoint 1" is the second
  // entry. A device id may hold a colon itself: `dev:a:b:in:1` is channel 1 of the device `a:b`,
  // so a port name cannot simply be split at its first colons.
  return c;
}

}  // namespace zentor_audio_router::testing
