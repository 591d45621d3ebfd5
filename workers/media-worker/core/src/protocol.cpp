/*
 * Turns one line of text into a command and a handler's result back into one line of JSON. A line
 * must pass the UTF-8 check and the nesting check before it reaches the JSON parser, and the
 * parsed object is then split into id, command name and remaining parameters. Failures on the way
 * in come back as error values. The functions share no state.
 */
#include "zentor/core/protocol.h"

#include <fmt/format.h>

#include "build_info.h"

namespace zentor::main {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length and the first payload bits, and each following byte adds six.
    // For E2 82 AC, cp goes 2, then 130, then 8364, which is U+20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end of the input
    // is rejected without reading past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

// Deepest nesting of arrays and objects, strings skipped. Counted before the
// parse so that a hostile line never builds a deep document.
int nesting_depth(std::string_view s) {
  // Brackets inside strings do not count: [{"a":"[["}] gives 2. Closers are not matched to their
  // openers, as the parser rejects such text itself.
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) max_depth = depth;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return max_depth;
}

}  // namespace

Result<IncomingCommand> parse_command_line(const std::string& line) {
  if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  if (nesting_depth(line) > kMaxJsonDepth) return Error("recursion limit exceeded");

  int id_keys = 0, command_keys = 0;
  Json doc;
  try {
    // The parsed object keeps one value per key, so repeats have to be counted while parsing.
    // Depth 1 limits the count to keys of the outermost object; a "command" key nested in a
    // parameter is left alone.
    doc = Json::parse(line, [&](int depth, Json::parse_event_t ev, Json& parsed) {
      if (ev == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& k = parsed.get_ref<const std::string&>();
        if (k == "commandId") ++id_keys;
        if (k == "command") ++command_keys;
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!doc.is_object()) return Error(fmt::format("invalid type: {}, expected a command object", doc.type_name()));
  if (id_keys > 1) return Error("duplicate field `commandId`");
  if (command_keys > 1) return Error("duplicate field `command`");

  IncomingCommand cmd;
  if (auto it = doc.find("commandId"); it != doc.end()) {
    if (!it->is_null()) {
      // A null id is treated like an absent one, while a value that does not read as an i64 fails
      // the whole line.
      cmd.command_id = params::get_i64(doc, "commandId");
      if (!cmd.command_id) return Error(fmt::format("invalid type for `commandId`: {}, expected i64", it->dump()));
    }
    doc.erase(it);
  }
  if (auto it = doc.find("command"); it != doc.end()) {
    if (it->is_string()) {
      cmd.command = it->get<std::string>();
    } else if (!it->is_null()) {
      return Error(fmt::format("invalid type for `command`: {}, expected a string", it->dump()));
    }
    doc.erase(it);
  }
  // Both known keys have been erased by now, so the handler's parameters hold just the other
  // fields.
  cmd.params = std::move(doc);
  return cmd;
}

std::string serialize_response(std::int64_t command_id, const HandlerResult& result) {
  if (result.ok()) {
    // dump() throws on a string that is not valid UTF-8. The caller then still gets a response for
    // its id, carrying an error in place of the data.
    try {
      return fmt::format(R"({{"type":"response","commandId":{},"data":{}}})", command_id, result.value().dump());
    } catch (const std::exception& e) {
      return fmt::format(R"({{"type":"response","commandId":{},"error":{}}})", command_id,
                         Json(std::string("serialize: ") + e.what()).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  try {
    // The replace handler swaps invalid bytes for a replacement character, so a badly encoded
    // message can still be sent.
    return fmt::format(R"({{"type":"response","commandId":{},"error":{}}})", command_id,
                       Json(result.error().message).dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return "{}";
  }
}

// Doubled braces are literal braces to fmt. The three values are inserted without JSON escaping,
// so they must contain no quotes or backslashes.
std::string ready_event_line() {
  return fmt::format(
      R"({{"type":"ready","worker":"native","version":"{}","gitSha":"{}","buildEpoch":"{}",)"
      R"("capabilities":{{"filePlayer":true,"ndi":true,"srt":true,"decklink":true,"scrubbing":true,)"
      R"("frameStep":true,"inOutPoints":true,"localPreview":true,"frameStreaming":true}}}})",
      kWorkerVersion, build_info::kGitSha, build_info::kBuildEpoch);
}

}  // namespace zentor::main
