/*
 * Checks the text protocol in-process, without a worker: command lines go through the parser, and
 * handler results through the serialiser that builds reply lines. A table of lines covers the
 * parser's limits on ids, duplicate keys, nesting and UTF-8. The serialiser's output is compared
 * as exact text where key order matters, and parsed again where only the content does. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "zentor/core/protocol.h"

using namespace zentor;
using namespace zentor::main;

namespace {

// The outer object counts as the first level, so `depth - 1` arrays are added: nested(3) ends in
// "deep":[[]]}. `depth` must be at least 2, or "deep" would have no value and the line would not
// be JSON.
std::string nested(int depth) {
  std::string s = R"({"commandId":1,"command":"x","deep":)";
  for (int i = 1; i < depth; ++i) s += "[";
  for (int i = 1; i < depth; ++i) s += "]";
  return s + "}";
}

// `id` and `command` are compared only when `ok` is true, so rows for refused lines leave them
// empty.
struct ParseCase {
  const char* name;
  std::string line;
  bool ok;
  std::optional<std::int64_t> id;
  std::optional<std::string> command;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ParseCase.
// Failures then show the row's name in place of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Line) {
  const auto& c = GetParam();
  auto r = parse_command_line(c.line);
  // Must stop the test on a mismatch, because the lines below read the parsed value, which a
  // refused line does not have.
  ASSERT_EQ(r.ok(), c.ok) << c.line << (r.ok() ? "" : " :: " + r.error().message);
  if (!c.ok) return;
  EXPECT_EQ(r->command_id, c.id);
  EXPECT_EQ(r->command, c.command);
  EXPECT_FALSE(r->params.contains("commandId"));
  EXPECT_FALSE(r->params.contains("command"));
}

// Neighbouring rows pin both sides of a limit: the largest 64-bit id passes and one more is
// refused, depth 128 passes and 129 is refused. Null counts as absent, while 5.0 is refused
// although it is whole. Repeated keys are refused only at the top level. Row names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(
        ParseCase{"plain", R"({"commandId":5,"command":"get-app-tc"})", true, 5, "get-app-tc"},
        ParseCase{"no_id", R"({"command":"get-app-tc"})", true, std::nullopt, "get-app-tc"},
        ParseCase{"null_id_and_name", R"({"commandId":null,"command":null})", true, std::nullopt, std::nullopt},
        ParseCase{"negative_id", R"({"commandId":-3,"command":"x"})", true, -3, "x"},
        ParseCase{"largest_id", R"({"commandId":9223372036854775807})", true, INT64_MAX, std::nullopt},
        ParseCase{"id_beyond_i64", R"({"commandId":9223372036854775808})", false, {}, {}},
        ParseCase{"string_id", R"({"commandId":"5","command":"x"})", false, {}, {}},
        ParseCase{"fractional_id", R"({"commandId":5.0,"command":"x"})", false, {}, {}},
        ParseCase{"bool_id", R"({"commandId":true})", false, {}, {}},
        ParseCase{"number_command", R"({"commandId":1,"command":7})", false, {}, {}},
        ParseCase{"array", "[1,2]", false, {}, {}},
        ParseCase{"string", "\"text\"", false, {}, {}},
        ParseCase{"trailing_text", R"({"commandId":1} x)", false, {}, {}},
        ParseCase{"trailing_space", "{\"commandId\":1}  \t", true, 1, std::nullopt},
        ParseCase{"duplicate_command", R"({"command":"a","command":"b"})", false, {}, {}},
        ParseCase{"duplicate_id", R"({"commandId":1,"commandId":2})", false, {}, {}},
        ParseCase{"nested_duplicate_is_fine", R"({"command":"a","p":{"command":"b","command":"c"}})", true,
                  std::nullopt, "a"},
        ParseCase{"depth_128", nested(128), true, 1, "x"},
        ParseCase{"depth_129", nested(129), false, {}, {}},
        ParseCase{"brackets_in_strings_do_not_count", R"({"commandId":2,"s":")" + std::string(300, '[') + R"("})",
                  true, 2, std::nullopt},
        ParseCase{"invalid_utf8", "{\"commandId\":1,\"x\":\"\xff\"}", false, {}, {}},
        ParseCase{"utf8_text", "{\"commandId\":1,\"x\":\"caf\xc3\xa9 \xe2\x9c\x85\"}", true, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Protocol, ParameterMapHoldsEveryOtherKey) {
  auto r = parse_command_line(R"({"commandId":1,"command":"seek","consumerId":"a","position":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->params, (Json{{"consumerId", "a"}, {"position", 3}}));
}

TEST(Protocol, ReplyEnvelopeKeepsItsKeyOrder) {
  // Compared as text because the envelope's order is fixed and not alphabetical: "type" comes
  // before "commandId". Inside "data" the keys are sorted, so "a" precedes "status" although it
  // was given second.
  EXPECT_EQ(serialize_response(7, HandlerResult(Json{{"status", "ok"}, {"a", 1}})),
            R"({"type":"response","commandId":7,"data":{"a":1,"status":"ok"}})");
  EXPECT_EQ(serialize_response(-1, HandlerResult(Error("Unknown command: "))),
            R"({"type":"response","commandId":-1,"error":"Unknown command: "})");
  // An error's causes are not part of the reply.
  EXPECT_EQ(serialize_response(3, HandlerResult(Error("outer", {"inner"}))),
            R"({"type":"response","commandId":3,"error":"outer"})");
}

TEST(Protocol, DataThatCannotBeSerialisedBecomesAnError) {
  // The byte FF never occurs in UTF-8, so the json library cannot write this string. The caller
  // must still get a valid line with its own id, or it would wait for a reply that never comes.
  std::string line = serialize_response(4, HandlerResult(Json{{"bad", std::string("\xff")}}));
  auto j = Json::parse(line);
  EXPECT_EQ(j["commandId"], 4);
  EXPECT_EQ(j["error"].get<std::string>().rfind("serialize: ", 0), 0u) << line;
}

// The refused sequences sit just outside the rules: C0 AF would be "/" in two bytes, ED A0 80 is
// U+D800, the first surrogate, and F4 90 80 80 is 0x110000, one past the last code point.
TEST(Protocol, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x8e\xac"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x9c"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
