// Rooms and their links through the real router program with the room
// client stand-in: two routers exchanging audio through two rooms, the
// link's faults and statistics, participants and tracks that come and go,
// and "apply" reconciling everything in its order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audio_checks.h"
#include "router_rig.h"
#include "standin_room_client.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;

const double kTone = sine_db(0.3);  // the router's test tones: amplitude 0.3
const std::string kServer = "wss://rooms.example/rtc";

std::string token(const std::string& identity, const std::string& room, const std::string& id) {
  return standin::make_token(identity, room, id);
}
Json room(std::uint64_t n, const std::string& tok) { return {{"roomId", n}, {"wsUrl", kServer}, {"token", tok}}; }
Json mixer(const std::string& id, bool stereo = false) {
  return {{"id", id}, {"stereo", stereo}, {"gainDb", 0.0}, {"muted", false}};
}
Json xp(const std::string& from, const std::string& to) {
  return {{"from", from}, {"to", to}, {"gainDb", 0.0}, {"muted", false}};
}
Json apply(std::uint64_t id, std::uint64_t revision, Json rooms, Json mixers = Json::array(),
           Json crosspoints = Json::array()) {
  return {{"type", "apply"},  {"commandId", id},  {"revision", revision},      {"bridgeName", "desk"},
          {"rooms", rooms},   {"mixers", mixers}, {"crosspoints", crosspoints}};
}
Json command(const std::string& type, std::uint64_t id, Json fields) {
  fields["type"] = type;
  fields["commandId"] = id;
  return fields;
}
bool ok(const Json& reply) { return reply.value("ok", false); }
bool near(const Json& levels, const std::string& port, double db, double tol = 1.0) {
  return levels.contains(port) && std::abs(levels[port].get<double>() - db) < tol;
}
bool silent(const Json& levels, const std::string& port) { return levels.contains(port) && levels[port] < -90; }
auto state_is(const std::string& state, const Json& reason = nullptr) {
  return [state, reason](const Json& j) { return j["state"] == state && (reason.is_null() || j["reason"] == reason); };
}

TEST(RoomLink, TwoRoutersHearEachOtherThroughTwoRooms) {
  const auto rooms = RouterRig::shared_rooms("two");
  RouterRig a("two-a", true, {}, rooms);
  RouterRig b("two-b", true, {}, rooms);
  std::vector<std::string> tokens{token("desk-a", "studio", "a1"), token("desk-a", "green", "a2"),
                                  token("desk-b", "studio", "b1"), token("desk-b", "green", "b2")};

  // A plays a 1 kHz tone into "studio"; B passes what it hears there on
  // into "green", where A hears it again.
  a.send(apply(1, 1, Json::array({room(1, tokens[0]), room(2, tokens[1])}), Json::array({mixer("tone")}),
               Json::array({xp("mix:tone:out:0", "room:1:return")})));
  ASSERT_TRUE(ok(a.reply(1)));
  a.send(command("debug-mix-tone", 2, {{"mixerId", "tone"}, {"hz", 1000}, {"seconds", 60}}));
  ASSERT_TRUE(ok(a.reply(2)));
  b.send(apply(1, 1, Json::array({room(1, tokens[2]), room(2, tokens[3])}), Json::array(),
               Json::array({xp("room:1:mix", "room:2:return")})));
  ASSERT_TRUE(ok(b.reply(1)));

  for (auto* r : {&a, &b}) {
    const std::string other = r == &a ? "desk-b" : "desk-a";
    for (std::uint64_t n : {1u, 2u}) {
      ASSERT_TRUE(r->room_now(n, [&](const Json& j) {
        return j["state"] == "live" && j["participants"] == Json::array({other});
      })) << r->log();
    }
  }
  // In B, studio's mix carries A's tone; in A, green's mix carries it back.
  ASSERT_TRUE(b.levels_where([](const Json& l) { return near(l, "room:1:mix", kTone) && near(l, "room:2:return", kTone); }))
      << b.log();
  ASSERT_TRUE(a.levels_where([](const Json& l) { return near(l, "room:2:mix", kTone) && silent(l, "room:1:mix"); }))
      << a.log();
  // What B sent into green, read back by ffmpeg: A's tone, one crossing old.
  auto sent = b.record_tone("green@desk-b");
  ASSERT_GT(sent.size(), 20'000u);
  EXPECT_NEAR(ffmpeg_tone_db(sent, b.dir()), kTone, 1.0);
  EXPECT_NEAR(frequency(sent), 1000, 3);

  // Each router joined each room once with its own token.
  EXPECT_EQ(a.joins("studio"), (std::vector<std::string>{"desk-a a1", "desk-b b1"}));
  EXPECT_EQ(b.shutdown(), 0);
  ASSERT_TRUE(a.room_now(1, [](const Json& j) { return j["participants"] == Json::array(); }))
      << "B left: A lists nobody in studio";
  EXPECT_EQ(a.shutdown(), 0);
  for (auto* r : {&a, &b}) {
    const auto written = r->everything_written();
    for (const auto& t : tokens) EXPECT_EQ(written.find(t), std::string::npos) << "a token was written";
  }
  std::filesystem::remove_all(rooms);
}

TEST(RoomLink, FaultsStatisticsAndTokens) {
  RouterRig r("faults", true, {{"ZENTOR_LK_ICE_TCP", "1"}});
  r.control("lab publish guest G1 sine:440:0.4");
  const std::string t1 = token("desk", "lab", "lab-1"), t2 = token("desk", "lab", "lab-2"),
                    t3 = token("desk", "lab", "lab-3");
  std::uint64_t id = 0;
  auto ask = [&](const std::string& type, Json fields) {
    r.send(command(type, ++id, std::move(fields)));
    return r.reply(id);
  };
  auto stats = [&] {
    auto reply = ask("debug-stats", {{"roomId", 1}});
    EXPECT_TRUE(ok(reply)) << reply.dump();
    return reply.value("stats", Json());
  };
  auto relive = [&](const char* why) {
    SCOPED_TRACE(why);
    EXPECT_TRUE(r.room_state(1, state_is("connecting", "reconnecting")));
    EXPECT_TRUE(r.room_state(1, state_is("live")));
  };

  r.send(apply(++id, 1, Json::array({room(1, t1)})));
  ASSERT_TRUE(ok(r.reply(id)));
  auto live = r.room_state(1, state_is("live"));
  ASSERT_TRUE(live) << r.log();
  EXPECT_EQ((*live)["participants"], Json::array({"guest"}));
  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "room:1:mix", sine_db(0.4)); }));

  auto s = stats();
  EXPECT_EQ(s["pc"], "single");
  EXPECT_EQ(s["path"], R"({"local":{"protocol":"udp","type":"host"},"remote":{"address":"127.0.0.1","protocol":"udp","type":"host"}})"_json);
  EXPECT_EQ(s["turn"], Json::array({"tcp", "udp"})) << "TCP candidates with ZENTOR_LK_ICE_TCP=1";
  EXPECT_EQ(s["reconnect"], nullptr);
  EXPECT_GT(s["bytesOut"], 0);
  EXPECT_GT(s["totalSamplesReceived"], 0);

  // Faults the client simulates; the link comes back and counts them.
  EXPECT_TRUE(ok(ask("debug-drop-room", {{"roomId", 1}, {"mode", "signal"}})));
  relive("signal");
  EXPECT_EQ(stats()["reconnect"], "resume");
  EXPECT_TRUE(ok(ask("debug-drop-room", {{"roomId", 1}, {"mode", "full"}})));
  relive("full");
  s = stats();
  EXPECT_EQ(s["reconnect"], "restart");
  EXPECT_EQ(s["reconnects"], 2);
  // The guest is heard again after the restart.
  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "room:1:mix", sine_db(0.4)); }));

  // The server refreshes the token and then leaves: the link fails, and the
  // same apply again links with the refreshed token.
  r.control("lab refresh-token " + t2);
  EXPECT_TRUE(ok(ask("debug-drop-room", {{"roomId", 1}, {"mode", "server-leave"}})));
  EXPECT_TRUE(r.room_state(1, state_is("failed", "disconnected: SERVER_SHUTDOWN")));
  EXPECT_EQ(ask("debug-drop-room", {{"roomId", 1}}).value("error", ""), "busy");
  EXPECT_EQ(ask("debug-stats", {{"roomId", 1}}).value("error", ""), "not connected");
  r.send(apply(++id, 2, Json::array({room(1, t1)})));
  ASSERT_TRUE(ok(r.reply(id)));
  ASSERT_TRUE(r.room_state(1, state_is("live")));
  EXPECT_EQ(r.joins("lab").back(), "desk lab-2");

  // A failed link and a new token from the host: the host's token wins.
  EXPECT_TRUE(ok(ask("debug-drop-room", {{"roomId", 1}, {"mode", "fail"}})));
  EXPECT_TRUE(r.room_state(1, state_is("failed", "debug-drop-room")));
  r.send(apply(++id, 3, Json::array({room(1, t3)})));
  ASSERT_TRUE(ok(r.reply(id)));
  ASSERT_TRUE(r.room_state(1, state_is("live")));
  EXPECT_EQ(r.joins("lab"), (std::vector<std::string>{"desk lab-1", "desk lab-2", "desk lab-3"}));

  // A refusal that quotes the token shows it masked.
  r.control("vault refuse 401 for {url}?access_token={token}");
  const std::string t4 = token("desk", "vault", "v-1");
  r.send(apply(++id, 4, Json::array({room(1, t3), room(2, t4)})));
  ASSERT_TRUE(ok(r.reply(id)));
  auto refused = r.room_state(2, state_is("failed"));
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["reason"], "join: 401 for " + kServer + "?access_token=[redacted]");
  EXPECT_EQ(r.shutdown(), 0);
  const auto written = r.everything_written();
  for (const auto& t : {t1, t2, t3, t4}) EXPECT_EQ(written.find(t), std::string::npos) << "a token was written";
  EXPECT_NE(written.find("room 2: link failed: join: 401 for " + kServer + "?access_token=[redacted]"), std::string::npos)
      << written;
}

TEST(RoomLink, TokensOfAnyShapeAreMaskedInEveryText) {
  RouterRig r("opaque");
  // Tokens that are not web tokens join the room the address names; its
  // server refuses them quoting the token.
  r.control("rtc refuse join refused: token={token}");
  const std::vector<std::string> tokens = {"opaque-Secret-7781", "quote\"and\\slash-7781", "ключ-7781"};
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t n = i + 1;
    ++id;
    r.send(apply(id, id, Json::array({room(n, tokens[i])})));
    ASSERT_TRUE(ok(r.reply(id)));
    auto failed = r.room_state(n, state_is("failed"));
    ASSERT_TRUE(failed) << r.log();
    EXPECT_EQ((*failed)["reason"], "join: join refused: token=[redacted]");
  }
  // A token of the wrong type is refused without repeating it.
  ++id;
  Json wrong = apply(id, id, Json::array({{{"roomId", 7}, {"wsUrl", kServer}, {"token", 7781778177817781}}}));
  r.send(wrong);
  const auto refused = r.reply(id);
  EXPECT_FALSE(ok(refused));
  EXPECT_NE(refused.value("error", "").find("invalid type: integer `***`, expected a string"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(r.shutdown(), 0);
  const auto written = r.everything_written();
  EXPECT_NE(written.find("link failed: join: join refused: token=[redacted]"), std::string::npos) << written;
  for (const std::string t : {"opaque-Secret-7781", "quote", "ключ-7781", "7781778177817781"}) {
    EXPECT_EQ(written.find(t), std::string::npos) << "a token was written: " << t;
  }
}

TEST(RoomLink, ASilentMediaPathIsKickedBackToLife) {
  RouterRig r("kick");
  r.send(apply(1, 1, Json::array({room(1, token("desk", "quiet", "q1"))})));
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(r.room_state(1, state_is("live")));
  // The room keeps sending frames, but no bytes move: after five seconds
  // live and three without progress the link kicks its client.
  r.control("quiet stall on");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.room_state(1, state_is("connecting", "no media"), 12s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(r.room_state(1, state_is("live"), 5s));
  r.send(command("debug-stats", 2, {{"roomId", 1}}));
  auto reply = r.reply(2);
  EXPECT_EQ(reply["stats"]["reconnects"], 1) << reply.dump();

  // A client that no longer answers: a simulated fault is given up after
  // 3 s, and a kick after 2 s fails the link.
  r.control("quiet kick-hang on");
  r.send(command("debug-drop-room", 3, {{"roomId", 1}, {"mode", "signal"}}));
  EXPECT_TRUE(ok(r.reply(3)));
  r.control("quiet stall on");
  ASSERT_TRUE(r.room_state(1, state_is("connecting", "no media"), 12s));
  ASSERT_TRUE(r.room_state(1, state_is("failed", "no media"), 5s));
  EXPECT_EQ(r.shutdown(), 0);
  EXPECT_NE(r.log().find("room 1: simulate Signal timed out"), std::string::npos) << r.log();
}

TEST(RoomLink, ParticipantsAndTracksComeAndGo) {
  RouterRig r("roster");
  r.control("hall dual on");
  r.send(apply(1, 1, Json::array({room(1, token("desk", "hall", "h1"))})));
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(r.room_state(1, state_is("live")));
  struct Step {
    std::string control;
    Json participants;  // null: unchanged
    double mix_db;      // below -90: silence
  } steps[] = {
      {"hall join alice", Json::array({"alice"}), -100},
      {"hall publish alice A1 sine:600:0.4", nullptr, sine_db(0.4)},
      {"hall publish alice V1 video", nullptr, sine_db(0.4)},
      {"hall publish studio-bridge-7 B1 sine:300:0.4", nullptr, sine_db(0.4)},
      {"hall unpublish alice A1", nullptr, -100},
      {"hall publish bob B2 sine:600:0.2", Json::array({"alice", "bob"}), sine_db(0.2)},
      {"hall leave bob", Json::array({"alice"}), -100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.control);
    r.control(s.control);
    if (!s.participants.is_null()) {
      ASSERT_TRUE(r.room_state(1, [&](const Json& j) { return j["participants"] == s.participants; }));
    }
    ASSERT_TRUE(r.levels_where([&](const Json& l) {
      return s.mix_db < -90 ? silent(l, "room:1:mix") : near(l, "room:1:mix", s.mix_db);
    })) << r.log();
  }
  r.send(command("debug-stats", 2, {{"roomId", 1}}));
  auto reply = r.reply(2);
  EXPECT_EQ(reply["stats"]["pc"], "dual") << reply.dump();
  EXPECT_EQ(reply["stats"]["turn"], Json::array({"udp"})) << "no TCP candidates by default";
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(RoomLink, ApplyReconcilesInOrder) {
  RouterRig r("order");
  auto first = apply(1, 1, Json::array({room(1, token("desk", "one", "o1"))}), Json::array({mixer("m")}));
  first["muteAll"] = true;
  r.send(first);
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(r.room_state(1, state_is("live")));
  r.send(command("debug-mix-tone", 2, {{"mixerId", "m"}, {"hz", 1000}, {"seconds", 60}}));
  ASSERT_TRUE(ok(r.reply(2)));

  // One apply lifts the mute, swaps room 1 for room 2, rebuilds the mixer as
  // stereo and routes it into the new room: its events come in that order,
  // and the route works at once because rooms and mixers stand before it.
  const std::size_t before = r.seen().size();
  r.send(apply(3, 2, Json::array({room(2, token("desk", "two", "t1"))}), Json::array({mixer("m", true)}),
               Json::array({xp("mix:m:out:0", "room:2:return")})));
  ASSERT_TRUE(ok(r.reply(3)));
  std::vector<std::string> order;  // each kind once, in the order it first came
  for (std::size_t i = before; i < r.seen().size(); ++i) {
    const auto& j = r.seen()[i];
    const std::string type = j.value("type", "");
    if (type == "mute-all" || type == "mixer-state" || (type == "room-state" && j["revision"] == 2)) {
      auto what = type == "room-state" ? fmt::format("room {}", j["room"].get<int>()) : type;
      if (std::find(order.begin(), order.end(), what) == order.end()) order.push_back(what);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"mute-all", "room 2", "mixer-state"}));
  ASSERT_TRUE(r.room_state(2, state_is("live")));
  auto sent = r.record_tone("two@desk");
  EXPECT_NEAR(ffmpeg_tone_db(sent, r.dir()), kTone, 1.0);
  EXPECT_NEAR(frequency(sent), 1000, 3);
  EXPECT_TRUE(r.joins("one").size() == 1 && r.joins("two").size() == 1);

  // A refused routing part: rooms are still reconciled (room 3 joins), the
  // mixer stays as it is, every route goes, and the refusal is reported.
  r.send(apply(4, 3, Json::array({room(2, token("desk", "two", "t1")), room(3, token("desk", "three", "h1"))}),
               Json::array({mixer("m")}),
               Json::array({xp("mix:m:out:0", "room:2:return"), xp("room:2:mix", "room:2:return")})));
  auto error = r.wait_for([](const Json& j) { return j.value("type", "") == "error"; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->dump(), R"({"kind":"routing-rejected","message":"crosspoint 1: mix-minus","type":"error"})");
  EXPECT_EQ(r.reply(4).dump(), R"({"commandId":4,"error":"routing rejected: crosspoint 1: mix-minus","ok":false,"type":"response"})");
  ASSERT_TRUE(r.room_state(3, state_is("live")));
  ASSERT_TRUE(r.levels_where([](const Json& l) {
    return near(l, "mix:m:out:0", kTone) && near(l, "mix:m:out:1", kTone) && silent(l, "room:2:return");
  })) << "the stereo mixer still plays; nothing reaches room 2";
  for (const auto& j : r.seen()) EXPECT_FALSE(j.value("type", "") == "mixer-state" && j["revision"] == 3) << j.dump();
  EXPECT_EQ(r.shutdown(), 0);
}

}  // namespace
}  // namespace zentor_audio_router::testing
