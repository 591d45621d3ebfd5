// Local audio devices through the real router program with the test back
// end (scripted devices, live test tones, capturing outputs, a device clock
// that can be stopped, waits a quarter of their length): the device list,
// device sides opening, failing, retrying, stalling and being reaped, the
// monitor output and the clock domain. What outputs receive is read back
// by ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "audio_checks.h"
#include "device_rig.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.25;  // every wait of the router, scaled

// A 440 Hz tone at 0.5 on channel 0 and 0.25 on channel 1.
const double kMic0 = sine_db(0.5);
const double kMic1 = sine_db(0.25);

Json script_of(Json devices) { return Json{{"devices", std::move(devices)}}; }

const Json kMic = {{"uniqueId", "mic"}, {"name", "Desk Mic"}, {"in", 2}, {"hz", 440}, {"gains", {0.5, 0.25}}};
const Json kSpeakers = {{"uniqueId", "spk"}, {"name", "Speakers"}, {"out", 2}, {"outMax", 8}, {"default", true}};
const Json kCombo = {{"uniqueId", "combo"}, {"name", "Combo In"}, {"outName", "Combo Out"},
                     {"in", 1},             {"out", 2},           {"transport", "usb"}};

Json dev(const std::string& id, int in, int out) { return {{"uniqueId", id}, {"inCount", in}, {"outCount", out}}; }
Json xp(const std::string& from, const std::string& to, double gain = 0) {
  return {{"from", from}, {"to", to}, {"gainDb", gain}, {"muted", false}};
}
Json apply(std::uint64_t id, std::uint64_t revision, Json devices, Json crosspoints = Json::array(),
           Json extra = Json::object()) {
  Json j = {{"type", "apply"},      {"commandId", id},    {"revision", revision},
            {"devices", devices},   {"crosspoints", crosspoints}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
Json list(std::uint64_t id, bool refresh) { return {{"type", "list-devices"}, {"commandId", id}, {"refresh", refresh}}; }
bool ok(const Json& reply) { return reply.value("ok", false); }
bool near(const Json& levels, const std::string& port, double db, double tol = 1.0) {
  return levels.contains(port) && std::abs(levels[port].get<double>() - db) < tol;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Waits until an output has received at least `span` more audio.
void let_play(const StandinAudio& a, const std::string& id, std::chrono::milliseconds span) {
  const auto deadline = Clock::now() + span + 5s;
  while (a.channels(id) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto from = a.received(id);
  const unsigned c = std::max(a.channels(id), 1u);
  while (a.received(id) < from + static_cast<std::uintmax_t>(span.count()) * 48 * c * 4 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

TEST(DeviceProgram, ListDevicesFromTheProviderWithItsCache) {
  RouterRig r("list", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  r.send(list(1, false));
  EXPECT_EQ(r.reply(1).dump(), R"({"commandId":1,"devices":[],"ok":true,"type":"response"})");

  // A device without a unique id is left out; capture and playback entries
  // of one device make one record named after the entry listed first.
  a.script(script_of({kMic, kSpeakers, kCombo, {{"name", "Nameless"}, {"in", 2}}}));
  const Json listed = Json::parse(R"([
    {"inChannels":1,"isDefaultOutput":false,"name":"Combo In","outChannels":2,"transport":"usb","uniqueId":"combo"},
    {"inChannels":2,"isDefaultOutput":false,"name":"Desk Mic","outChannels":0,"uniqueId":"mic"},
    {"inChannels":0,"isDefaultOutput":true,"name":"Speakers","outChannels":8,"uniqueId":"spk"}])");
  r.send(list(2, true));
  r.send(list(3, true));
  std::vector<Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto reply = r.wait_for([](const Json& j) { return j.value("type", "") == "response"; }, 20s);
    ASSERT_TRUE(reply);
    answers.push_back(*reply);
  }
  EXPECT_EQ(answers[0]["commandId"], 2) << "answered in arrival order";
  EXPECT_EQ(answers[1]["commandId"], 3);
  for (const auto& answer : answers) EXPECT_EQ(answer["devices"], listed) << answer.dump();
  r.send(list(4, false));
  EXPECT_EQ(r.reply(4)["devices"], listed);

  // Only a refresh probes again.
  a.script(script_of({kMic}));
  r.send(list(5, false));
  EXPECT_EQ(r.reply(5)["devices"], listed);
  r.send(list(6, true));
  EXPECT_EQ(r.reply(6)["devices"], Json::array({listed[1]}));
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(DeviceProgram, ListDevicesWithNoProviderFails) {
  // No plug-ins at all, so no device provider: the device monitor cannot
  // start.
  const auto empty = std::filesystem::temp_directory_path() / ("router-no-provider-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  const std::string registry = (empty / "registry.bin").string();
  RouterRig r("no-provider", false,
              {{"GST_PLUGIN_SYSTEM_PATH_1_0", empty.string()},
               {"GST_PLUGIN_SYSTEM_PATH", empty.string()},
               {"GST_PLUGIN_PATH_1_0", ""},
               {"GST_PLUGIN_PATH", ""},
               {"GST_REGISTRY_1_0", registry},
               {"GST_REGISTRY", registry}});
  r.send(list(1, true));
  r.send(list(2, true));
  EXPECT_EQ(r.reply(1).dump(),
            R"({"commandId":1,"error":"device monitor failed to start: Failed to start","ok":false,"type":"response"})");
  EXPECT_EQ(r.reply(2)["error"], "device monitor failed to start: Failed to start");
  r.send(list(3, false));
  EXPECT_EQ(r.reply(3)["devices"], Json::array());
  EXPECT_EQ(r.shutdown(), 0);
  std::filesystem::remove_all(empty);
}

TEST(DeviceProgram, SidesOpenCarryRoutesAndMetersAndAreReaped) {
  RouterRig r("sides", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic, kSpeakers}));
  auto route = Json::array({xp("dev:mic:in:0", "dev:spk:out:1", -6)});
  r.send(apply(1, 1, Json::array({dev("mic", 2, 0), dev("spk", 0, 2)}), route));
  ASSERT_TRUE(ok(r.reply(1)));
  auto opened = wait_each(r, {device_state("in", "mic", "open"), device_state("out", "spk", "open")});
  ASSERT_TRUE(opened) << r.log();
  EXPECT_EQ((*opened)[0].dump(),
            R"({"channels":2,"rate":48000,"revision":1,"side":"in","state":"open","type":"device-state","uniqueId":"mic"})");
  // The speakers accept up to 8 channels, and say so.
  EXPECT_EQ((*opened)[1].dump(),
            R"({"channels":8,"rate":48000,"revision":1,"side":"out","state":"open","type":"device-state","uniqueId":"spk"})");

  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "dev:mic:in:0", kMic0, 0.3) && near(l, "dev:mic:in:1", kMic1, 0.3); }));
  // The route lands on channel 1 of the speakers only, 6 dB down.
  let_play(a, "spk", 600ms);
  EXPECT_EQ(a.channels("spk"), 2u);
  auto heard = a.levels("spk", 500ms);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_LT(heard[0], -90);
  EXPECT_NEAR(heard[1], kMic0 - 6.02, 0.5);
  EXPECT_NEAR(a.frequency("spk", 1, 500ms), 440, 2);

  // Fewer input channels in use: metered at once, nothing reopens.
  r.send(apply(2, 2, Json::array({dev("mic", 1, 0), dev("spk", 0, 2)}), route));
  ASSERT_TRUE(ok(r.reply(2)));
  auto fewer = r.levels_where([](const Json& l) { return near(l, "dev:mic:in:0", kMic0, 0.3) && !l.contains("dev:mic:in:1"); });
  ASSERT_TRUE(fewer) << r.log();

  // A device the apply no longer lists is closed without an event; its
  // routes go with it, and the output plays silence.
  r.send(apply(3, 3, Json::array({dev("spk", 0, 2)})));
  ASSERT_TRUE(ok(r.reply(3)));
  std::this_thread::sleep_for(300ms);
  let_play(a, "spk", 400ms);
  heard = a.levels("spk", 300ms);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_LT(heard[1], -90);
  r.send(list(4, false));
  ASSERT_TRUE(r.reply(4).is_object());
  for (const auto& j : r.seen()) {
    EXPECT_FALSE(device_state("in", "mic", "opening")(j) && j["revision"] != 1) << "nothing reopened: " << j.dump();
  }
  EXPECT_EQ(r.shutdown(), 0);
  EXPECT_NE(r.log().find("apply 3: routes 0 dev:spk:out=1\n"), std::string::npos) << r.log();
}

TEST(DeviceProgram, FailedOpensRetryWithGrowingDelays) {
  RouterRig r("retries", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic}));
  a.set("mic", ".refuse", "device gone");
  r.send(apply(1, 1, Json::array({dev("mic", 2, 0)})));

  // Each failure waits twice as long as the one before: 2, 4, 8 s, here a
  // quarter of that; retries start on the 250 ms tick.
  std::optional<Arrival> last_error;
  for (double wait : {0.0, 0.5, 1.0, 2.0}) {
    auto opening = arrive(r, device_state("in", "mic", "opening"));
    ASSERT_TRUE(opening);
    if (last_error) {
      const double waited = seconds(opening->at - last_error->at);
      EXPECT_GE(waited, wait - 0.05) << "after a wait of " << wait;
      EXPECT_LT(waited, wait + 0.6) << "after a wait of " << wait;
    }
    last_error = arrive(r, device_state("in", "mic", "error"));
    ASSERT_TRUE(last_error);
    EXPECT_EQ(last_error->line["error"], "device gone");
  }
  EXPECT_TRUE(std::any_of(r.seen().begin(), r.seen().end(), [](const Json& j) { return j.value("commandId", 0) == 1 && ok(j); }));
  // The device comes back: the next retry opens it.
  a.clear("mic", ".refuse");
  ASSERT_TRUE(r.wait_for(device_state("in", "mic", "open"), 8s));

  // After a success the count starts again: an error while open is retried
  // after the first delay.
  a.set("mic", ".error", "mic unplugged");
  auto error = arrive(r, device_state("in", "mic", "error"));
  ASSERT_TRUE(error);
  a.clear("mic", ".error");
  EXPECT_EQ(error->line["error"], "mic unplugged");
  auto again = arrive(r, device_state("in", "mic", "opening"));
  ASSERT_TRUE(again);
  EXPECT_GE(seconds(again->at - error->at), 0.45);
  EXPECT_LT(seconds(again->at - error->at), 1.1);
  ASSERT_TRUE(r.wait_for(device_state("in", "mic", "open")));
  EXPECT_EQ(r.shutdown(), 0);
}

// Entries of a directory of /proc (a process's threads or descriptors).
long entries(const std::filesystem::path& dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(DeviceProgram, ManyFailingDevicesShareAFewThreads) {
  RouterRig r("many", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic}));
  r.send(apply(1, 1, Json::array({dev("mic", 2, 0)})));
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(r.wait_for(device_state("in", "mic", "open"))) << r.log();
  const auto proc = std::filesystem::path("/proc") / std::to_string(r.ready()["pid"].get<long>());
  const long threads_before = entries(proc / "task"), fds_before = entries(proc / "fd");

  // The longest list an apply may hold: the working device and devices that
  // take a while to fail, all at once.
  constexpr int kGone = 127;
  Json devices = Json::array({dev("mic", 2, 0)});
  for (int i = 0; i < kGone; ++i) {
    const std::string id = "gone-" + std::to_string(i);
    a.set(id, ".slow", "200");
    devices.push_back(dev(id, 1, 0));
  }
  std::atomic<bool> sampling{true};
  std::atomic<long> threads_peak{0}, fds_peak{0};
  std::thread sampler([&] {
    while (sampling) {
      threads_peak = std::max(threads_peak.load(), entries(proc / "task"));
      fds_peak = std::max(fds_peak.load(), entries(proc / "fd"));
      std::this_thread::sleep_for(5ms);
    }
  });
  r.send(apply(2, 2, devices));
  // Every one of them is tried and reported, however long the queue.
  std::set<std::string> failed;
  while (failed.size() < kGone) {
    auto error = r.wait_for([](const Json& j) {
      return j.value("type", "") == "device-state" && j.value("state", "") == "error" &&
             j.value("uniqueId", "").starts_with("gone-");
    });
    if (!error) break;
    failed.insert((*error)["uniqueId"].get<std::string>());
  }
  sampling = false;
  sampler.join();
  EXPECT_EQ(failed.size(), static_cast<std::size_t>(kGone)) << "sides never reported";
  // Opens and stops run on a few shared threads, not one per side.
  EXPECT_LE(threads_peak - threads_before, 40) << "threads before: " << threads_before;
  EXPECT_LE(fds_peak - fds_before, 120) << "descriptors before: " << fds_before;

  // One device more than an apply may list is refused with its reason, and
  // what runs stays as it is.
  devices.push_back(dev("one-too-many", 1, 0));
  r.send(apply(3, 3, devices));
  const auto refused = r.reply(3);
  EXPECT_EQ(refused.value("error", ""), "routing rejected: too many devices") << refused.dump();
  ASSERT_TRUE(r.levels_where([](const Json& l) { return near(l, "dev:mic:in:0", kMic0, 0.3); }));
  for (const auto& j : r.seen()) {
    EXPECT_FALSE(device_state("in", "mic", "opening")(j) && j["revision"] != 1) << "mic reopened: " << j.dump();
    EXPECT_FALSE(device_state("in", "one-too-many")(j)) << j.dump();
  }
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(DeviceProgram, StalledSidesAreLostAndOpenedAgain) {
  RouterRig r("stalls", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic, kSpeakers}));
  r.send(apply(1, 1, Json::array({dev("mic", 2, 0), dev("spk", 0, 2)}), Json::array({xp("dev:mic:in:0", "dev:spk:out:0")})));
  ASSERT_TRUE(ok(r.reply(1)));
  ASSERT_TRUE(wait_each(r, {device_state("in", "mic", "open"), device_state("out", "spk", "open")}));

  struct Case {
    const char* side;
    const char* id;
    const char* log;  // how the lost side is described
  } cases[] = {
      {"in", "mic", "in mic lost: floor 0, mixer 0, sink "},
      {"out", "spk", "out spk lost: floor "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    a.set(c.id, ".stall");
    ASSERT_TRUE(r.wait_for(device_state(c.side, c.id, "lost"), 5s));
    // Retried while it stays stalled, opened again once it moves.
    ASSERT_TRUE(r.wait_for(device_state(c.side, c.id, "opening"), 5s));
    a.clear(c.id, ".stall");
    ASSERT_TRUE(r.wait_for(device_state(c.side, c.id, "open"), 8s));
  }
  // The route is built again on the reopened sides.
  let_play(a, "spk", 600ms);
  auto heard = a.levels("spk", 400ms);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NEAR(heard[0], kMic0, 0.5);
  EXPECT_EQ(r.shutdown(), 0);
  const auto log = r.log();
  for (const auto& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << log;
  EXPECT_NE(log.find("; state Playing (pending VoidPending); clock GstSystemClock at "), std::string::npos) << log;
}

TEST(DeviceProgram, OpensThatCannotWork) {
  RouterRig r("refusals", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({{{"uniqueId", "narrow"}, {"name", "Narrow"}, {"out", 2}},
                      {{"uniqueId", "quad"}, {"name", "Quad"}, {"out", 4}, {"outMask", "0xf"}},
                      {{"uniqueId", "slow"}, {"name", "Slow"}, {"in", 1}}}));
  a.set("slow", ".slow", "4500");
  r.send(apply(1, 1, Json::array({dev("narrow", 0, 4), dev("quad", 0, 4), dev("slow", 1, 0)})));
  ASSERT_TRUE(ok(r.reply(1)));

  // Outputs that would move the routes' channels close for good.
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"narrow", "channel map: the device took 2 channels (mask 0x3) for 4"},
      {"quad", "channel map: the device took 4 channels (mask 0xf) for 4"},
  };
  auto errors = wait_each(r, {device_state("out", cases[0].id, "error"), device_state("out", cases[1].id, "error")});
  ASSERT_TRUE(errors) << r.log();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*errors)[i]["error"], cases[i].error);

  // An open with no outcome after 10 s (here 2.5) has timed out; its late
  // outcome is dropped, and the next attempt waits for its pipeline to stop.
  auto timed_out = arrive(r, device_state("in", "slow", "error"));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->line["error"], "open timed out");
  a.clear("slow", ".slow");
  auto retry = arrive(r, device_state("in", "slow", "opening"));
  ASSERT_TRUE(retry);
  EXPECT_GE(seconds(retry->at - timed_out->at), 1.2) << "not before the late outcome";
  ASSERT_TRUE(r.wait_for(device_state("in", "slow", "open")));

  std::this_thread::sleep_for(1500ms);
  r.send(list(2, false));
  ASSERT_TRUE(r.reply(2).is_object());
  int narrow_opens = 0;
  for (const auto& j : r.seen()) narrow_opens += device_state("out", "narrow", "opening")(j) ? 1 : 0;
  EXPECT_EQ(narrow_opens, 1) << "a channel map error is not retried";
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(DeviceProgram, WithoutNdiNdiSidesFailOnce) {
  // This build's own plug-ins only: no NDI.
  const auto registry = std::filesystem::temp_directory_path() / ("router-no-ndi-" + std::to_string(::getpid()) + ".bin");
  auto env = device_backend_env(kScale);
  env["GST_PLUGIN_PATH"] = AUDIO_DEVICES_PLUGIN_DIR;
  env["GST_REGISTRY"] = registry.string();
  RouterRig r("no-ndi", false, env);
  ASSERT_TRUE(r.ready().is_object()) << r.log();
  EXPECT_EQ(r.ready()["ndi"], false);
  r.send(apply(1, 1, Json::array({dev("ndi:Studio (Cam 1)", 2, 0), dev("ndi-out:Desk", 0, 2)})));
  ASSERT_TRUE(ok(r.reply(1)));
  std::map<std::string, Json> errors;
  while (errors.size() < 2) {
    auto error = r.wait_for([](const Json& j) { return j.value("state", "") == "error"; });
    ASSERT_TRUE(error) << r.log();
    errors[(*error)["side"]] = *error;
  }
  EXPECT_EQ(errors["in"]["uniqueId"], "ndi:Studio (Cam 1)");
  EXPECT_EQ(errors["out"]["uniqueId"], "ndi-out:Desk");
  for (auto& [side, e] : errors) EXPECT_EQ(e["error"], "NDI isn't available on this Mac");
  std::this_thread::sleep_for(1s);
  r.send(list(2, false));
  ASSERT_TRUE(r.reply(2).is_object());
  int opens = 0;
  for (const auto& j : r.seen()) opens += j.value("state", "") == "opening" ? 1 : 0;
  EXPECT_EQ(opens, 2) << "no retry";
  EXPECT_EQ(r.shutdown(), 0);
  std::filesystem::remove(registry);
}

// Waits until the router's log holds `text`.
bool logged(RouterRig& r, const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (r.log().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sends a command that must change nothing: its reply comes, and for a
// while after it no line that `unwanted` matches.
void expect_quiet(RouterRig& r, const Json& command, const std::function<bool(const Json&)>& unwanted) {
  const auto mark = r.seen().size();
  r.send(command);
  ASSERT_TRUE(ok(r.reply(command["commandId"])));
  std::this_thread::sleep_for(600ms);
  r.send(list(1000 + command["commandId"].get<std::uint64_t>(), false));
  ASSERT_TRUE(ok(r.reply(1000 + command["commandId"].get<std::uint64_t>())));
  for (std::size_t i = mark; i < r.seen().size(); ++i) EXPECT_FALSE(unwanted(r.seen()[i])) << r.seen()[i].dump();
}

Json room(std::uint64_t n, const std::string& name) {
  return {{"roomId", n}, {"wsUrl", RouterRig::url(name)}, {"token", "token-1"}};
}

TEST(DeviceProgram, MonitorPlaysARoomOnASuitableOutput) {
  RouterRig r("monitor", true, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({{{"uniqueId", "phones"}, {"name", "Headphones"}, {"out", 2}},
                      {{"uniqueId", "vout"}, {"name", "Virtual Out"}, {"out", 2}, {"transport", "virt"}},
                      {{"uniqueId", "agg"}, {"name", "Aggregate"}, {"out", 2}, {"transport", "grup"}},
                      {{"uniqueId", "bh"}, {"name", "BlackHole 2ch"}, {"out", 2}},
                      {{"uniqueId", "desk"}, {"name", "Desk"}, {"in", 1}, {"out", 2}}}));
  r.send(list(1, true));
  ASSERT_TRUE(ok(r.reply(1)));
  // A guest in the room plays 600 Hz at 0.4: the room's received mix.
  r.play_in("studio", ffmpeg_samples("0.4*sin(2*PI*600*t)", 1.0, r.dir()));
  const auto rooms = Json::array({room(1, "studio")});
  auto with_monitor = [&](std::uint64_t rev, const std::string& device) {
    Json extra = {{"rooms", rooms}};
    if (!device.empty()) extra["monitor"] = {{"uniqueId", device}, {"roomId", 1}};
    return apply(rev, rev, Json::array({dev("desk", 1, 2)}), Json::array(), extra);
  };

  // Outputs that must not play the monitor are refused before anything opens.
  struct Refusal {
    const char* device;
    const char* error;
  } refusals[] = {
      {"desk", "monitor output is a routed device"},
      {"vout", "monitor output is a virtual or aggregate device"},
      {"agg", "monitor output is a virtual or aggregate device"},
      {"bh", "monitor output is a loopback or network device"},
      {"My-LoopBack-2", "monitor output is a loopback or network device"},
      {"dante-7", "monitor output is a loopback or network device"},
  };
  std::uint64_t rev = 2;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.device);
    r.send(with_monitor(rev, c.device));
    auto shown = r.wait_for(device_state("monitor", c.device));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->dump(), Json({{"error", c.error}, {"revision", rev}, {"room", 1}, {"side", "monitor"},
                                   {"state", "error"}, {"type", "device-state"}, {"uniqueId", c.device}})
                                 .dump());
    ASSERT_TRUE(ok(r.reply(rev)));
    ++rev;
  }

  // A suitable output opens and plays what the room receives.
  r.send(with_monitor(rev, "phones"));
  ASSERT_TRUE(r.wait_for(device_state("monitor", "phones", "opening")));
  ASSERT_TRUE(r.wait_for(device_state("monitor", "phones", "open"))) << r.log();
  ++rev;
  let_play(a, "phones", 700ms);
  auto heard = a.levels("phones", 500ms);
  ASSERT_EQ(heard.size(), 2u);
  for (double db : heard) EXPECT_NEAR(db, sine_db(0.4), 1.0);
  EXPECT_NEAR(a.frequency("phones", 0, 500ms), 600, 2);

  // The same apply again: nothing new is shown or opened.
  expect_quiet(r, with_monitor(rev, "phones"), [](const Json& j) { return device_state("monitor", "phones")(j); });
  ++rev;

  // A stalled output is lost and opened again once it moves.
  a.set("phones", ".stall");
  ASSERT_TRUE(r.wait_for(device_state("monitor", "phones", "lost"), 5s));
  a.clear("phones", ".stall");
  ASSERT_TRUE(r.wait_for(device_state("monitor", "phones", "open"), 8s));

  // Without a monitor the bin leaves the room silently.
  r.send(with_monitor(rev, ""));
  ASSERT_TRUE(ok(r.reply(rev)));
  ++rev;
  std::this_thread::sleep_for(500ms);
  const auto stopped_at = a.received("phones");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.received("phones"), stopped_at);

  // An output that cannot open before it ever opened is not retried.
  r.send(with_monitor(rev, "nowhere"));
  auto missing = r.wait_for(device_state("monitor", "nowhere", "error"));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"], "monitor device missing");
  std::this_thread::sleep_for(1500ms);
  r.send(list(99, false));
  ASSERT_TRUE(ok(r.reply(99)));
  int opens = 0;
  for (const auto& j : r.seen()) opens += device_state("monitor", "nowhere", "opening")(j) ? 1 : 0;
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(r.shutdown(), 0);
  EXPECT_NE(r.log().find("monitor on nowhere: "), std::string::npos) << r.log();
}

TEST(DeviceProgram, ClockFollowsTheChosenDeviceFallsBackAndReturns) {
  RouterRig r("clock", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic, kSpeakers, {{"uniqueId", "late"}, {"name", "Late"}, {"in", 1}},
                      {{"uniqueId", "outonly"}, {"name", "Out Only"}, {"out", 2}}}));
  r.send(list(1, true));
  ASSERT_TRUE(ok(r.reply(1)));
  auto devices = Json::array({dev("mic", 2, 0), dev("spk", 0, 2)});
  auto route = Json::array({xp("dev:mic:in:0", "dev:spk:out:0")});
  auto choose = [&](std::uint64_t rev, Json devs, Json clock) {
    return apply(rev, rev, std::move(devs), route, {{"clock", std::move(clock)}});
  };
  auto device_clock = [](const std::string& id) { return Json{{"kind", "device"}, {"uniqueId", id}}; };

  // Nothing runs yet: the clock is undecided, only the clock device opens,
  // and the event waits until it does.
  r.send(choose(2, devices, device_clock("mic")));
  auto active = r.wait_for(is_clock);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->dump(), R"({"kind":"device","type":"clock","uniqueId":"mic"})");
  const auto& before = r.seen();
  auto at = [&](const std::function<bool(const Json&)>& pred) {
    return std::find_if(before.begin(), before.end(), pred) - before.begin();
  };
  EXPECT_LT(at(device_state("in", "mic", "open")), at(device_state("out", "spk", "opening")))
      << "spk waits for the clock";
  ASSERT_TRUE(r.wait_for(device_state("out", "spk", "open")));

  // The same choice again changes nothing.
  expect_quiet(r, choose(3, devices, device_clock("mic")), [](const Json& j) {
    return is_clock(j) || j.value("state", "") == "opening";
  });

  // The device clock stops: the other sides are held by it, the clock
  // device's own input is lost, and the clock falls back.
  a.freeze_clock(true);
  auto lost = r.wait_for(is_clock, 5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->dump(), R"({"kind":"system","reason":"clock device lost","type":"clock"})");
  ASSERT_TRUE(r.wait_for(device_state("out", "spk", "open"))) << "spk reopened on the system clock";
  for (const auto& j : r.seen()) EXPECT_FALSE(device_state("out", "spk", "lost")(j)) << "spk was held by the clock";

  // It moves again: once the device has run for 10 s (here 2.5) the clock
  // returns to it.
  a.freeze_clock(false);
  std::optional<Arrival> reopened;
  std::optional<Arrival> back;
  while (!back) {
    auto line = arrive(r, [](const Json& j) { return is_clock(j) || device_state("in", "mic", "open")(j); }, 15s);
    ASSERT_TRUE(line);
    if (is_clock(line->line)) {
      back = line;
    } else {
      reopened = line;
    }
  }
  EXPECT_EQ(back->line.dump(), R"({"kind":"device","reason":"returned","type":"clock","uniqueId":"mic"})");
  ASSERT_TRUE(reopened);
  EXPECT_GE(seconds(back->at - reopened->at), 2.2);
  ASSERT_TRUE(r.wait_for(device_state("out", "spk", "open")));
  let_play(a, "spk", 600ms);
  auto heard = a.levels("spk", 400ms);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NEAR(heard[0], kMic0, 0.5);

  // Choices that cannot work are answered by the clock event, not an error.
  struct Case {
    const char* what;
    Json devices;
    Json clock;
    const char* event;
  } cases[] = {
      {"no inputs", Json::array({dev("mic", 2, 0), dev("spk", 0, 2), dev("outonly", 0, 2)}), device_clock("outonly"),
       R"({"kind":"system","reason":"clock device has no inputs","type":"clock"})"},
      {"not listed", devices, device_clock("nowhere"),
       R"({"kind":"system","reason":"clock device not configured","type":"clock"})"},
  };
  std::uint64_t rev = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.send(choose(rev, c.devices, c.clock));
    auto event = r.wait_for(is_clock);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dump(), c.event);
    ASSERT_TRUE(ok(r.reply(rev)));
    ++rev;
  }

  // A device that does not open: the system clock goes on (without a reason
  // while waiting), the fallback follows after 10 s (here 2.5), and the
  // clock returns 10 s after the device finally opens.
  a.set("late", ".refuse", "not plugged in");
  auto with_late = Json::array({dev("mic", 2, 0), dev("spk", 0, 2), dev("late", 1, 0)});
  r.send(choose(rev, with_late, device_clock("late")));
  auto waiting = arrive(r, is_clock);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->line.dump(), R"({"kind":"system","type":"clock"})");
  auto gave_up = arrive(r, is_clock, 6s);
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->line.dump(), R"({"kind":"system","reason":"clock device did not open","type":"clock"})");
  EXPECT_GE(seconds(gave_up->at - waiting->at), 2.2);
  a.clear("late", ".refuse");
  auto late_open = arrive(r, device_state("in", "late", "open"), 10s);
  ASSERT_TRUE(late_open);
  auto returned = arrive(r, is_clock, 6s);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->line.dump(), R"({"kind":"device","reason":"returned","type":"clock","uniqueId":"late"})");
  EXPECT_GE(seconds(returned->at - late_open->at), 2.2);
  ++rev;

  // Back to the system clock.
  r.send(choose(rev, with_late, Json{{"kind", "system"}}));
  auto system = r.wait_for(is_clock);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->dump(), R"({"kind":"system","type":"clock"})");
  EXPECT_EQ(r.shutdown(), 0);
}

TEST(DeviceProgram, AClockDeviceWhoseClockIsStillReadIsLeftRunning) {
  RouterRig r("parking", false, device_backend_env(kScale));
  StandinAudio a(r.dir());
  a.script(script_of({kMic, kSpeakers}));
  auto devices = Json::array({dev("mic", 2, 0), dev("spk", 0, 2)});
  r.send(apply(1, 1, devices, Json::array(), {{"clock", {{"kind", "device"}, {"uniqueId", "mic"}}}}));
  ASSERT_TRUE(r.wait_for(is_clock));
  ASSERT_TRUE(r.wait_for(device_state("out", "spk", "open")));

  // The speakers run on the microphone's clock and cannot be stopped: the
  // microphone's pipeline keeps running for them, then is left in READY.
  a.set("spk", ".stuck");
  r.send(apply(2, 2, Json::array()));
  ASSERT_TRUE(logged(r, "[audio-router] out spk didn't stop\n"));
  const auto parked_at = Clock::now();
  ASSERT_TRUE(logged(r, "[audio-router] in mic left in READY: its clock is still read\n"));
  EXPECT_GE(seconds(Clock::now() - parked_at), 2.0);
  a.clear("spk", ".stuck");

  // The microphone may open again.
  r.send(apply(3, 3, Json::array({dev("mic", 2, 0)})));
  auto reopened = r.wait_for(device_state("in", "mic", "open"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)["revision"], 3);
  EXPECT_EQ(r.shutdown(), 0);
}

// A pipeline of the test process, stopped and released at scope exit.
struct TestPipeline {
  explicit TestPipeline(const std::string& launch) {
    GError* err = nullptr;
    pipeline = gst_parse_launch(launch.c_str(), &err);
    if (err) {
      ADD_FAILURE() << launch << ": " << err->message;
      g_error_free(err);
    }
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~TestPipeline() {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  GstElement* pipeline = nullptr;
};

// RMS in dB per channel of interleaved 32-bit float samples.
std::vector<double> rms_per_channel(const std::vector<float>& samples, unsigned channels) {
  std::vector<double> sums(channels, 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) sums[i % channels] += double{samples[i]} * samples[i];
  std::vector<double> out;
  for (double sum : sums) {
    const double ms = sum / static_cast<double>(samples.size() / channels);
    out.push_back(ms > 0 ? 10 * std::log10(ms) : -INFINITY);
  }
  return out;
}

TEST(DeviceProgram, NdiSourcesAndOutputs) {
  if (std::string(NDI_STANDIN_PLUGIN_DIR).empty()) GTEST_SKIP() << "the NDI stand-in plug-in is not built";
  gst_init(nullptr, nullptr);
  // NDI senders and receivers of this test find each other in a directory
  // of its own.
  const auto ndi_dir = std::filesystem::temp_directory_path() / ("router-ndi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(ndi_dir);
  ::setenv("ZENTOR_NDI_STANDIN_DIR", ndi_dir.c_str(), 1);
  auto env = device_backend_env(kScale);
  env["ZENTOR_NDI_STANDIN_DIR"] = ndi_dir.string();
  RouterRig router("ndi", false, env);
  StandinAudio a(router.dir());
  a.script(script_of({kMic, kSpeakers}));
  EXPECT_EQ(router.ready().value("ndi", false), true) << "the ready event says NDI is there";

  // A camera sends 1 kHz at 0.4 on both channels.
  TestPipeline camera(
      "audiotestsrc is-live=true freq=1000 volume=0.4 samplesperbuffer=480 ! "
      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! ndisink ndi-name=\"Studio Cam\"");
  router.send(apply(1, 1,
                    Json::array({dev("ndi:Studio Cam", 2, 0), dev("ndi:Nobody", 1, 0), dev("mic", 1, 0),
                                 dev("spk", 0, 2), dev("ndi-out:Desk", 0, 2)}),
                    Json::array({xp("dev:ndi:Studio Cam:in:0", "dev:spk:out:0"),
                                 xp("dev:mic:in:0", "dev:ndi-out:Desk:out:1")})));
  // NDI inputs run at 16 channels from the start, with or without a sender.
  auto opened = wait_each(router, {device_state("in", "ndi:Studio Cam", "open"), device_state("in", "ndi:Nobody", "open")});
  ASSERT_TRUE(opened) << router.log();
  for (const auto& open : *opened) {
    EXPECT_EQ(open["channels"], 16) << open.dump();
    EXPECT_EQ(open["rate"], 48000) << open.dump();
  }
  ASSERT_TRUE(router.levels_where([](const Json& l) {
    return near(l, "dev:ndi:Studio Cam:in:0", sine_db(0.4), 0.5) && near(l, "dev:ndi:Studio Cam:in:1", sine_db(0.4), 0.5) &&
           near(l, "dev:ndi:Nobody:in:0", -120, 0.1);
  })) << router.log();
  let_play(a, "spk", 600ms);
  auto heard = a.levels("spk", 400ms);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_NEAR(heard[0], sine_db(0.4), 0.5);
  EXPECT_LT(heard[1], -90);
  EXPECT_NEAR(a.frequency("spk", 0, 400ms), 1000, 3);

  // The router's NDI output carries the microphone on its channel 1; NDI
  // receivers find it as "Zentor - Desk".
  ASSERT_TRUE(seen_or_next(router, device_state("out", "ndi-out:Desk", "open")));
  TestPipeline desk(
      "ndisrc ndi-name=\"Zentor - Desk\" connect-timeout=0 ! ndisrcdemux name=d d.audio ! queue ! audioconvert ! "
      "audio/x-raw,format=F32LE,channels=2,layout=interleaved ! appsink name=out sync=false");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(desk.pipeline), "out");
  ASSERT_NE(sink, nullptr);
  // The route joins once both of its sides are open: judge the last quarter
  // of a second (without dropouts) until it carries the microphone.
  std::vector<float> received;
  std::vector<double> desk_levels;
  const auto tone_on_1 = [&] {
    return desk_levels.size() == 2 && desk_levels[0] < -90 && std::abs(desk_levels[1] - kMic0) < 0.5;
  };
  const auto deadline = Clock::now() + 10s;
  while (!tone_on_1() && Clock::now() < deadline) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (!sample) continue;
    GstMapInfo map;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      const auto* f = reinterpret_cast<const float*>(map.data);
      received.insert(received.end(), f, f + map.size / 4);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    constexpr std::size_t kQuarter = 12000 * 2;
    if (received.size() >= kQuarter) {
      const std::vector<float> last(received.end() - static_cast<std::ptrdiff_t>(kQuarter), received.end());
      desk_levels = rms_per_channel(without_dropouts(last, 2), 2);
    }
  }
  gst_object_unref(sink);
  ASSERT_EQ(desk_levels.size(), 2u) << "nothing received";
  EXPECT_LT(desk_levels[0], -90);
  EXPECT_NEAR(desk_levels[1], kMic0, 0.5);
  EXPECT_EQ(router.shutdown(), 0);
  std::filesystem::remove_all(ndi_dir);
}

}  // namespace
}  // namespace zentor_audio_router::testing
