// The audio graph through the real router program: tones and remote audio
// routed through crosspoints into mixers and rooms, measured on what each
// room sent (by level and by channel), mute-all, loops of mixers and the
// test tones' timers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "audio_checks.h"
#include "router_rig.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;

const double kTone = sine_db(0.3);  // the router's test tones: amplitude 0.3

Json room(std::uint64_t n, const std::string& name, const std::string& token = "token-1") {
  return {{"roomId", n}, {"wsUrl", RouterRig::url(name)}, {"token", token}};
}
Json mixer(const std::string& id, bool stereo) {
  return {{"id", id}, {"stereo", stereo}, {"gainDb", 0.0}, {"muted", false}};
}
Json xp(const std::string& from, const std::string& to, double gain = 0, bool muted = false,
        std::optional<double> pan = std::nullopt) {
  Json j = {{"from", from}, {"to", to}, {"gainDb", gain}, {"muted", muted}};
  if (pan) j["pan"] = *pan;
  return j;
}
Json apply(std::uint64_t id, std::uint64_t revision, Json rooms, Json mixers, Json crosspoints) {
  return {{"type", "apply"},     {"commandId", id}, {"revision", revision}, {"bridgeName", "desk-bridge"},
          {"rooms", rooms},      {"mixers", mixers}, {"crosspoints", crosspoints}};
}
bool ok(const Json& reply) { return reply.value("ok", false); }
auto type_is(const std::string& t) {
  return [t](const Json& j) { return j.value("type", "") == t; };
}
bool silent(const Json& levels, const std::string& port) { return levels.contains(port) && levels[port] < -90; }
bool near(const Json& levels, const std::string& port, double db, double tol = 1.0) {
  return levels.contains(port) && std::abs(levels[port].get<double>() - db) < tol;
}

TEST(GraphProgram, TonesReachTheRoomsThroughGainPanAndMute) {
  RouterRig r("tones");
  auto rooms = Json::array({room(1, "left"), room(2, "right")});
  auto mixers = Json::array({mixer("src", false), mixer("st", true)});
  auto routes = [](double gain, bool muted, double pan) {
    return Json::array({xp("mix:src:out:0", "mix:st:in", gain, muted, pan), xp("mix:st:out:0", "room:1:return"),
                        xp("mix:st:out:1", "room:2:return")});
  };
  r.send(apply(1, 1, rooms, mixers, routes(-6, false, -1)));
  ASSERT_TRUE(ok(r.reply(1))) << r.log();
  r.send({{"type", "debug-mix-tone"}, {"commandId", 2}, {"mixerId", "src"}, {"hz", 1000}, {"seconds", 60}});
  ASSERT_TRUE(ok(r.reply(2)));

  struct Stage {
    const char* what;
    Json command;
    double left, right;  // dB each room receives; below -90: silence
  } stages[] = {
      {"-6 dB panned left", apply(3, 2, rooms, mixers, routes(-6, false, -1)), kTone - 6.02, -100},
      {"0 dB panned right", apply(4, 3, rooms, mixers, routes(0, false, 1)), -100, kTone},
      {"centre", apply(5, 4, rooms, mixers, routes(0, false, 0)), kTone - 3.01, kTone - 3.01},
      {"route muted", apply(6, 5, rooms, mixers, routes(0, true, 0)), -100, -100},
  };
  for (const auto& s : stages) {
    SCOPED_TRACE(s.what);
    r.send(s.command);
    ASSERT_TRUE(ok(r.reply(s.command["commandId"])));
    // The meters settle on the new levels: the tone, each stereo channel
    // and what each room sends.
    auto at = [](const Json& l, const char* port, double want) {
      return want < -90 ? silent(l, port) : near(l, port, want, 0.5);
    };
    auto levels = r.levels_where([&](const Json& l) {
      return at(l, "mix:src:out:0", kTone) && at(l, "mix:st:out:0", s.left) && at(l, "mix:st:out:1", s.right) &&
             at(l, "room:1:return", s.left) && at(l, "room:2:return", s.right);
    });
    ASSERT_TRUE(levels) << "meters never showed the expected levels";
    for (auto [name, want] : {std::pair{"left", s.left}, std::pair{"right", s.right}}) {
      if (want < -90) {
        const auto sent = r.record(name);
        ASSERT_GT(sent.size(), 20'000u) << name;
        EXPECT_LT(ffmpeg_rms_db(sent, r.dir()), -90) << name;
      } else {
        const auto sent = r.record_tone(name);
        EXPECT_NEAR(ffmpeg_tone_db(sent, r.dir()), want, 1.0) << name;
        EXPECT_NEAR(frequency(sent), 1000, 3) << name;
      }
    }
  }

  // Mute-all acts as the line is read, counting the pads it muted: three
  // route branches and the tone.
  auto all = apply(7, 6, rooms, mixers, routes(0, false, 1));
  all["muteAll"] = true;
  r.send(all);
  auto muted = r.wait_for(type_is("mute-all"));
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->dump(), R"({"on":true,"pads":4,"revision":6,"type":"mute-all"})");
  ASSERT_TRUE(ok(r.reply(7)));
  EXPECT_LT(ffmpeg_rms_db(r.record("right"), r.dir()), -90);

  // An older apply cannot lift it; a newer one does.
  r.send(apply(8, 5, rooms, mixers, routes(0, false, 1)));
  ASSERT_TRUE(ok(r.reply(8)));
  EXPECT_LT(ffmpeg_rms_db(r.record("right"), r.dir()), -90);
  for (const auto& j : r.seen()) EXPECT_FALSE(j.value("type", "") == "mute-all" && j["on"] == false) << j.dump();
  r.send(apply(9, 7, rooms, mixers, routes(0, false, 1)));
  auto lifted = r.wait_for(type_is("mute-all"));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->dump(), R"({"on":false,"pads":4,"revision":7,"type":"mute-all"})");
  ASSERT_TRUE(ok(r.reply(9)));
  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "room:2:return", kTone, 0.5); }));
  EXPECT_NEAR(ffmpeg_tone_db(r.record_tone("right"), r.dir()), kTone, 1.0);
  EXPECT_EQ(r.shutdown(), 0);
  EXPECT_NE(r.log().find("apply 7: routes 3 room:1:mix=1 room:1:return=2 room:2:mix=1 room:2:return=2"), std::string::npos)
      << r.log();
}

TEST(GraphProgram, RemoteAudioPlaysIntoTheRoomAndOnToAnother) {
  RouterRig r("remote");
  // A guest in room "alpha" sends 600 Hz at amplitude 0.4, made by ffmpeg.
  r.play_in("alpha", ffmpeg_samples("0.4*sin(2*PI*600*t)", 1.0, r.dir()));
  auto rooms = Json::array({room(1, "alpha"), room(2, "beta")});
  auto routes = Json::array({xp("room:1:mix", "room:2:return", -6)});
  // The stand-in stamps frames with the same steady clock.
  const auto started = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  r.send(apply(1, 1, rooms, Json::array(), routes));
  ASSERT_TRUE(ok(r.reply(1)));
  auto live = r.wait_for([](const Json& j) {
    return j.value("type", "") == "room-state" && j["room"] == 1 && j["state"] == "live";
  });
  ASSERT_TRUE(live) << r.log();
  EXPECT_EQ((*live)["participants"], Json::array({"guest-alpha"}));

  auto expect_audio = [&](const char* when) {
    SCOPED_TRACE(when);
    auto levels = r.levels_where([](const Json& l) {
      return near(l, "room:1:mix", sine_db(0.4), 0.5) && near(l, "room:2:return", sine_db(0.4) - 6.02, 0.5);
    });
    ASSERT_TRUE(levels);
    EXPECT_TRUE(silent(*levels, "room:2:mix")) << levels->dump();
    auto sent = r.record_tone("beta");
    EXPECT_NEAR(ffmpeg_tone_db(sent, r.dir()), sine_db(0.4) - 6.02, 1.0);
    EXPECT_NEAR(frequency(sent), 600, 2);
  };
  expect_audio("first link");

  // A new token replaces the link but not the pipeline; the guest's track
  // comes back through the new link.
  auto relinked = Json::array({room(1, "alpha", "token-2"), room(2, "beta")});
  r.send(apply(2, 2, relinked, Json::array(), routes));
  ASSERT_TRUE(ok(r.reply(2)));
  ASSERT_TRUE(r.wait_for([](const Json& j) {
    return j.value("type", "") == "room-state" && j["room"] == 1 && j["state"] == "live" && j["revision"] == 2;
  }));
  expect_audio("second link");

  // Whatever it carried, the room sent its audio as the clock produced it:
  // the frames recorded from its first publication on are at most one per
  // 10 ms since the room was started, never ahead (a real room would have to
  // drop what comes early). Frames are not expected at an even spacing: a
  // busy machine holds the room back and it then catches up in a burst.
  auto times = r.frame_times("beta");
  ASSERT_GT(times.size(), 200u);
  for (std::size_t k = 0; k < times.size(); ++k) {
    const long long earliest = started + static_cast<long long>(k) * 10'000 - 10'000;
    if (times[k] < earliest) {
      ADD_FAILURE() << "frame " << k << " came " << (earliest - times[k]) / 1000 << " ms ahead of the room's clock";
      break;
    }
  }
  EXPECT_EQ(r.shutdown(), 0);
  // Once the program has ended, every frame recorded is a whole 10 ms one,
  // and the room client refused none.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(r.dir() / "beta.sent.s16", ec), r.frame_times("beta").size() * 480 * 2);
  std::ifstream refused(r.dir() / "beta.sent.refused");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(refused), {}), "");
}

TEST(GraphProgram, LoopsOfMixersStayDormantUntilBroken) {
  RouterRig r("loops");
  auto mixers = Json::array({mixer("a", false), mixer("b", false), mixer("c", false)});
  r.send(apply(1, 1, Json::array(), mixers,
               Json::array({xp("mix:a:out:0", "mix:b:in"), xp("mix:b:out:0", "mix:a:in"), xp("mix:a:out:0", "mix:c:in")})));
  ASSERT_TRUE(ok(r.reply(1)));
  r.send({{"type", "debug-mix-tone"}, {"commandId", 2}, {"mixerId", "a"}, {"hz", 440}, {"seconds", 60}});
  ASSERT_TRUE(ok(r.reply(2)));
  auto levels = r.levels_where([](const Json& l) { return near(l, "mix:c:out:0", kTone); });
  ASSERT_TRUE(levels);
  EXPECT_TRUE(silent(*levels, "mix:b:out:0")) << levels->dump();

  r.send(apply(3, 2, Json::array(), mixers, Json::array({xp("mix:a:out:0", "mix:b:in"), xp("mix:a:out:0", "mix:c:in")})));
  ASSERT_TRUE(ok(r.reply(3)));
  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "mix:b:out:0", kTone); }));
  EXPECT_EQ(r.shutdown(), 0);
  const auto log = r.log();
  EXPECT_NE(log.find("route mix:a:out:0 -> mix:b:in: dormant, it closes a loop of mixers\n"
                     "[audio-router] route mix:b:out:0 -> mix:a:in: dormant, it closes a loop of mixers\n"
                     "[audio-router] apply 1: routes 1\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("apply 2: routes 2\n"), std::string::npos) << log;
}

TEST(GraphProgram, TestTonesSwitchThemselvesOff) {
  RouterRig r("tone-timers");
  auto rooms = Json::array({room(1, "solo")});
  r.send(apply(1, 1, rooms, Json::array({mixer("m", false)}), Json::array()));
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(r.wait_for([](const Json& j) { return j.value("type", "") == "room-state" && j["state"] == "live"; }));

  // The room's tone: on for one second, heard by the room, then off.
  r.send({{"type", "debug-tone"}, {"commandId", 2}, {"roomId", 1}, {"hz", 440}, {"seconds", 1}});
  auto on = r.wait_for(type_is("room-state"));
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)["tone"], 440.0);
  ASSERT_TRUE(ok(r.reply(2)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NEAR(frequency(r.record_tone("solo", 200ms, 100ms)), 440, 2);
  auto off = r.wait_for(type_is("room-state"), 3s);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["tone"], 0.0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_LT(ffmpeg_rms_db(r.record("solo"), r.dir()), -90);

  // The mixer's tone: off after one second, and forgotten: a rebuild of the
  // mixer does not bring it back.
  r.send({{"type", "debug-mix-tone"}, {"commandId", 3}, {"mixerId", "m"}, {"hz", 1000}, {"seconds", 1}});
  auto mix_on = r.wait_for(type_is("mixer-state"));
  ASSERT_TRUE(mix_on);
  EXPECT_EQ((*mix_on)["tone"], 1000);
  ASSERT_TRUE(ok(r.reply(3)));
  auto mix_off = r.wait_for(type_is("mixer-state"), 3s);
  ASSERT_TRUE(mix_off);
  EXPECT_EQ((*mix_off)["tone"], 0);
  r.send(apply(4, 2, rooms, Json::array({mixer("m", true)}), Json::array()));
  auto rebuilt = r.wait_for(type_is("mixer-state"));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)["tone"], 0);
  ASSERT_TRUE(ok(r.reply(4)));
  for (const auto& j : r.seen()) {
    EXPECT_FALSE(j.value("type", "") == "mixer-state" && j["revision"] == 2 && j["tone"] != 0) << j.dump();
  }

  // A tone still running is played again by the rebuilt mixer.
  r.send({{"type", "debug-mix-tone"}, {"commandId", 5}, {"mixerId", "m"}, {"hz", 700}, {"seconds", 60}});
  ASSERT_TRUE(ok(r.reply(5)));
  r.send(apply(6, 3, rooms, Json::array({mixer("m", false)}), Json::array()));
  auto opened = r.wait_for([](const Json& j) { return j.value("type", "") == "mixer-state" && j["revision"] == 3; });
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["tone"], 0);
  auto restored = r.wait_for(type_is("mixer-state"));
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["tone"], 700);
  ASSERT_TRUE(ok(r.reply(6)));

  // Stopped mixers: switching off answers "ok", starting is refused.
  r.send({{"type", "debug-mix-tone"}, {"commandId", 7}, {"mixerId", "gone"}, {"hz", 0}, {"seconds", 0}});
  EXPECT_EQ(r.reply(7).dump(), R"({"commandId":7,"ok":true,"type":"response"})");
  r.send({{"type", "debug-mix-tone"}, {"commandId", 8}, {"mixerId", "gone"}, {"hz", 500}, {"seconds", 5}});
  EXPECT_EQ(r.reply(8).dump(), R"({"commandId":8,"error":"mixer gone not running","ok":false,"type":"response"})");
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(GraphProgram, WithoutARoomClientRoomsFailClearly) {
  RouterRig r("no-client", false);
  r.send(apply(1, 1, Json::array({room(3, "x")}), Json::array(), Json::array()));
  auto first = r.wait_for(type_is("room-state"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["state"], "connecting");
  ASSERT_TRUE(ok(r.reply(1)));
  auto failed = r.wait_for(type_is("room-state"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->dump(),
            R"({"listen":false,"participants":[],"reason":"join: no room client in this build: the real-time room library (WebRTC client) is not linked","revision":1,"room":3,"state":"failed","type":"room-state","tone":0.0})"_json.dump());
  EXPECT_EQ(r.shutdown(), 0);
  EXPECT_NE(r.log().find("room 3: link failed: join: no room client in this build: the real-time room library (WebRTC client) is not linked"), std::string::npos) << r.log();
}

TEST(GraphProgram, ARoomThatCannotBeBuiltIsReportedAndTriedAgain) {
  // A plug-in set without "level": room pipelines cannot be built.
  const auto plugins = std::filesystem::temp_directory_path() / ("router-no-level-" + std::to_string(::getpid()));
  std::filesystem::create_directories(plugins);
  for (const char* lib : {"libgstcoreelements.so", "libgstaudiomixer.so", "libgstaudiotestsrc.so", "libgstaudioconvert.so",
                          "libgstapp.so"}) {
    std::filesystem::create_symlink(std::filesystem::path(GST_PLUGINS_DIR) / lib, plugins / lib);
  }
  const std::string registry = (plugins / "registry.bin").string();
  {
    RouterRig r("no-level", true,
                {{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string()},
                 {"GST_PLUGIN_SYSTEM_PATH", plugins.string()},
                 {"GST_PLUGIN_PATH_1_0", ""},
                 {"GST_PLUGIN_PATH", ""},
                 {"GST_REGISTRY_1_0", registry},
                 {"GST_REGISTRY", registry}});
    auto want = [](std::uint64_t rev) {
      return R"({"listen":false,"participants":[],"reason":"pipeline: level: no such element factory","revision":)" +
             std::to_string(rev) + R"(,"room":5,"state":"failed","tone":0.0,"type":"room-state"})";
    };
    for (std::uint64_t rev : {1u, 2u}) {
      r.send(apply(rev, rev, Json::array({room(5, "broken")}), Json::array(), Json::array()));
      auto failed = r.wait_for(type_is("room-state"));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->dump(), want(rev)) << "each apply tries again";
      ASSERT_TRUE(ok(r.reply(rev)));
    }
    r.send({{"type", "debug-tone"}, {"commandId", 3}, {"roomId", 5}, {"hz", 440}, {"seconds", 1}});
    EXPECT_EQ(r.reply(3).dump(), R"({"commandId":3,"error":"room 5 not joined","ok":false,"type":"response"})");
    EXPECT_EQ(r.shutdown(), 0);
  }
  std::filesystem::remove_all(plugins);
}

}  // namespace
}  // namespace zentor_audio_router::testing
