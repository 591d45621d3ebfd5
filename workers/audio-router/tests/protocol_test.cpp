#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "command_cases.h"
#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::protocol {
namespace {

using testing::Case;

std::variant<Command, CommandFailure> run_line(const std::string& line) {
  auto v = parse_value(line);
  if (!v) return CommandFailure{std::nullopt, v.error().message};
  return command(*v, line.size());
}

TEST(CommandTable, EveryLineGetsItsAnswer) {
  for (const Case& c : testing::command_cases()) {
    SCOPED_TRACE(c.line.substr(0, 300));
    auto r = run_line(c.line);
    switch (c.answer) {
      case Case::Answer::Accepted: {
        ASSERT_TRUE(std::holds_alternative<Command>(r)) << std::get<CommandFailure>(r).message;
        if (auto* a = std::get_if<Apply>(&std::get<Command>(r))) {
          EXPECT_TRUE(std::holds_alternative<Routing>(a->routing)) << std::get<std::string>(a->routing);
        }
        break;
      }
      case Case::Answer::Refused: {
        ASSERT_TRUE(std::holds_alternative<CommandFailure>(r));
        const auto& f = std::get<CommandFailure>(r);
        EXPECT_EQ(f.message, c.expected_text());
        EXPECT_EQ(f.command_id, c.id);
        break;
      }
      case Case::Answer::Rejected: {
        ASSERT_TRUE(std::holds_alternative<Command>(r)) << std::get<CommandFailure>(r).message;
        const auto& a = std::get<Apply>(std::get<Command>(r));
        ASSERT_TRUE(std::holds_alternative<std::string>(a.routing));
        EXPECT_EQ(std::get<std::string>(a.routing), c.expected_text());
        break;
      }
    }
  }
}

template <typename T>
T decoded(const std::string& line) {
  auto r = run_line(line);
  if (auto* f = std::get_if<CommandFailure>(&r)) ADD_FAILURE() << f->message;
  return std::get<T>(std::get<Command>(r));
}

TEST(CommandDecoding, DefaultsAndValues) {
  auto a = decoded<Apply>(R"({"type":"apply","commandId":2,"revision":9})");
  EXPECT_EQ(a.command_id, 2u);
  EXPECT_EQ(a.revision, 9u);
  EXPECT_EQ(a.bridge_name, "");
  EXPECT_TRUE(a.rooms.empty());
  EXPECT_FALSE(a.mute_all);
  const auto& routing = std::get<Routing>(a.routing);
  EXPECT_FALSE(routing.clock.device);
  EXPECT_FALSE(routing.monitor);

  auto arr = decoded<Apply>(R"(["apply",1,2,"desk",[[5,"wss://lk","tok"]],true])");
  EXPECT_EQ(arr.bridge_name, "desk");
  ASSERT_EQ(arr.rooms.size(), 1u);
  EXPECT_EQ(arr.rooms[0].room_id, 5u);
  EXPECT_EQ(arr.rooms[0].token, "tok");
  EXPECT_TRUE(arr.mute_all);

  EXPECT_EQ(decoded<DebugDropRoom>(R"({"type":"debug-drop-room","commandId":1,"roomId":2})").mode, DropMode::Fail);
  EXPECT_EQ(decoded<DebugDropRoom>(R"({"type":"debug-drop-room","commandId":1,"roomId":2,"mode":"server-leave"})").mode,
            DropMode::ServerLeave);
  EXPECT_EQ(debug_name(DropMode::NodeFailure), "NodeFailure");

  auto tone = decoded<DebugTone>(R"({"type":"debug-tone","commandId":1,"roomId":2,"hz":0,"seconds":null})");
  EXPECT_FALSE(tone.seconds);
  EXPECT_EQ(decoded<DebugTone>(R"({"type":"debug-tone","commandId":1,"roomId":2,"hz":440.5,"seconds":3})").hz, 440.5);
  EXPECT_EQ(decoded<DebugMixTone>(R"({"type":"debug-mix-tone","commandId":1,"mixerId":"m","hz":0})").seconds, 0u);
  EXPECT_EQ(decoded<Shutdown>(R"({"type":"shutdown","commandId":"x","commandId":5})").command_id, 5u);
}

TEST(CommandDecoding, RoutingIsReadWithItsRecords) {
  auto a = decoded<Apply>(
      R"({"type":"apply","commandId":2,"revision":1,"clock":{"kind":"device","uniqueId":"mic"},)"
      R"("devices":[{"uniqueId":"mic","inCount":2,"outCount":0},{"uniqueId":"spk","inCount":0,"outCount":2}],)"
      R"("mixers":[{"id":"m","stereo":true,"gainDb":-6,"muted":false}],"monitor":{"roomId":1,"uniqueId":"spk"},)"
      R"("crosspoints":[{"from":"dev:mic:in:1","to":"mix:m:in","gainDb":-3.5,"muted":true,"pan":-0.25}]})");
  const auto& r = std::get<Routing>(a.routing);
  EXPECT_EQ(r.clock.device, "mic");
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[1].out_count, 2);
  ASSERT_EQ(r.mixers.size(), 1u);
  EXPECT_EQ(r.mixers[0].gain_db, -6);
  EXPECT_TRUE(r.mixers[0].stereo);
  ASSERT_TRUE(r.monitor);
  EXPECT_EQ(r.monitor->unique_id, "spk");
  ASSERT_EQ(r.crosspoints.size(), 1u);
  EXPECT_EQ(r.crosspoints[0].gain_db, -3.5);
  EXPECT_TRUE(r.crosspoints[0].muted);
  EXPECT_EQ(r.crosspoints[0].pan, -0.25);
}

TEST(LineLimit, ExactlyOneMebibyteIsParsed) {
  // {"type":"shutdown","commandId":1,"pad":"xxx..."} padded to the limit.
  std::string head = R"({"type":"shutdown","commandId":1,"pad":")";
  std::string line = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxLine);
  EXPECT_TRUE(parse_value(line).ok());
  line.insert(head.size(), "x");
  auto r = parse_value(line);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "line too long (1048577 bytes)");
}

TEST(MuteAllFastPath, RevisionOrZero) {
  struct Row {
    const char* json;
    std::optional<std::uint64_t> rev;
  } rows[] = {
      {R"({"type":"apply","muteAll":true,"revision":12})", 12},
      {R"({"type":"apply","muteAll":true})", 0},
      {R"({"type":"apply","muteAll":true,"revision":-3})", 0},
      {R"({"type":"apply","muteAll":true,"revision":1.5})", 0},
      {R"({"type":"apply","muteAll":true,"revision":"4"})", 0},
      {R"({"type":"apply","muteAll":false,"revision":4})", std::nullopt},
      {R"({"type":"apply","muteAll":1,"revision":4})", std::nullopt},
      {R"({"type":"shutdown","muteAll":true,"revision":4})", std::nullopt},
      {R"(["apply",1,2,"",[],true])", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(mute_all_revision(Json::parse(row.json)), row.rev);
  }
}

TEST(Ports, GrammarAndTextForm) {
  struct Row {
    const char* text;
    std::optional<Port> port;
  } rows[] = {
      {"dev:a:b:in:3", Port::dev_in("a:b", 3)},
      {"dev:x:out:65535", Port::dev_out("x", 65535)},
      {"dev:x:in:0", Port::dev_in("x", 0)},
      {"room:1:mix", Port::room_mix(1)},
      {"room:18446744073709551615:return", Port::room_return(18446744073709551615ULL)},
      {"mix:a-1:in", Port::mix_in("a-1")},
      {"mix:m:out:1", Port::mix_out("m", 1)},
      {"dev:x:in:03", std::nullopt},
      {"dev:x:in:", std::nullopt},
      {"dev:x:in:65536", std::nullopt},
      {"dev:x:side:1", std::nullopt},
      {"dev::in:1", std::nullopt},
      {"dev:in:1", std::nullopt},
      {"mix:M:in", std::nullopt},
      {"mix:m:out:", std::nullopt},
      {"mix:m:in:0", std::nullopt},
      {"mix::in", std::nullopt},
      {"mix:abcdefghijklmnopq:in", std::nullopt},
      {"room:0:mix", std::nullopt},
      {"room:01:mix", std::nullopt},
      {"room:1:mixx", std::nullopt},
      {"room:+1:mix", std::nullopt},
      {"room:18446744073709551616:mix", std::nullopt},
      {"roo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto p = parse_port(row.text);
    EXPECT_EQ(p, row.port);
    if (p) {
      EXPECT_EQ(p->text(), row.text);
    }
  }
}

TEST(Ports, CanonicalChannel) {
  EXPECT_EQ(canonical("0"), 0);
  EXPECT_EQ(canonical("7"), 7);
  EXPECT_EQ(canonical("65535"), 65535);
  for (const char* bad : {"", "07", "+1", "-1", " 1", "65536", "1x", "0000000000001"}) {
    EXPECT_EQ(canonical(bad), std::nullopt) << bad;
  }
}

TEST(Ports, TotalOrder) {
  // Ascending, as the route sets walk them.
  std::vector<Port> sorted = {
      Port::dev_in("a", 10), Port::dev_in("ab", 0),  Port::dev_in("b", 0),   Port::dev_out("a", 0),
      Port::dev_out("a", 1), Port::room_mix(2),      Port::room_mix(10),     Port::room_return(2),
      Port::mix_in("a"),     Port::mix_in("ab"),     Port::mix_out("a", 0),  Port::mix_out("a", 1),
  };
  auto shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[1], shuffled[7]);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, sorted);
  // Device ids compare as bytes: a byte above 0x7f sorts after ASCII.
  EXPECT_LT(Port::dev_in("z", 0), Port::dev_in("\xc3\xa9", 0));
  // Pairs: by the first port, then the second.
  using Pair = std::pair<Port, Port>;
  EXPECT_LT((Pair{Port::room_mix(1), Port::mix_in("z")}), (Pair{Port::room_mix(2), Port::mix_in("a")}));
  EXPECT_LT((Pair{Port::room_mix(1), Port::room_return(3)}), (Pair{Port::room_mix(1), Port::mix_in("a")}));
}

TEST(Ports, EqualityAndHashFollowContent) {
  std::unordered_set<Port> set;
  set.insert(*parse_port("mix:m:in"));
  set.insert(Port::mix_in("m"));
  set.insert(*parse_port("room:7:mix"));
  set.insert(Port::room_mix(7));
  set.insert(Port::room_return(7));
  set.insert(Port::dev_in("m", 0));
  EXPECT_EQ(set.size(), 4u);
}

TEST(Ports, Exposed) {
  std::vector<DeviceSpec> devs = {{"x", 1, 0}, {"y", 0, 2}};
  EXPECT_TRUE(exposed(Port::dev_in("x", 0), devs));
  EXPECT_FALSE(exposed(Port::dev_in("x", 1), devs));
  EXPECT_FALSE(exposed(Port::dev_out("x", 0), devs));
  EXPECT_TRUE(exposed(Port::dev_out("y", 1), devs));
  EXPECT_FALSE(exposed(Port::dev_in("z", 0), devs));
  EXPECT_TRUE(exposed(Port::room_mix(4), devs));
  EXPECT_TRUE(exposed(Port::mix_out("nowhere", 9), devs));
}

}  // namespace
}  // namespace zentor_audio_router::protocol
