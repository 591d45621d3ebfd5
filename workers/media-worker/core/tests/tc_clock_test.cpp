#include "zentor/core/tc_clock.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst_run.h"

#include <cmath>
#include <ctime>
#include <regex>
#include <thread>

#include "sntp_responder.h"

namespace zentor::tc_clock {
namespace {

using namespace std::chrono_literals;

TEST(TimecodeRate, FromFps) {
  struct Case {
    double fps;
    TimecodeRate rate;
  };
  const Case cases[] = {
      {23.976, {24, true}}, {23.98, {24, true}},   {24.0, {24, false}},   {23.965, {24, true}},   {24.01, {24, false}},
      {25.0, {25, false}},  {29.97, {30, true}},   {30.0, {30, false}},   {47.952, {48, true}},
      {48.0, {48, false}},  {50.0, {50, false}},   {59.94, {60, true}},   {60.0, {60, false}},
      {119.88, {120, true}}, {120.0, {120, false}}, {27.3, {27, false}},   {0.4, {25, false}},
      {-30.0, {25, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    auto r = fps_to_timecode_rate(c.fps);
    EXPECT_EQ(r.timebase, c.rate.timebase);
    EXPECT_EQ(r.ntsc, c.rate.ntsc);
  }
}

AppTcClock freerun(const char* start, double fps) {
  AppTcClock c;
  auto r = c.seed_freerun(start, fps);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return c;
}

TEST(TimecodeText, CountsWrapsAndNtscRates) {
  struct Case {
    const char* start;
    double fps;
    double t;
    const char* text;
  };
  const Case cases[] = {
      {"00:00:00:00", 25, 0, "00:00:00:00"},
      {"00:00:00:00", 25, 1.0, "00:00:01:00"},
      {"00:00:00:00", 25, 86400, "00:00:00:00"},    // a day later: midnight again
      {"00:00:00:00", 25, -0.04, "23:59:59:24"},    // before the start wraps to the day's end
      {"23:59:59:24", 25, 0.04, "00:00:00:00"},
      {"01:00:00:00", 25, 10, "01:00:10:00"},
      {"00:00:00:00", 29.97, 100, "00:01:39:27"},   // 2997 frames counted at 30
      {"00:00:00:00", 59.94, 1, "00:00:00:59"},
      {"00:00:00:00", 23.976, 1000, "00:16:39:00"},  // 23976 frames
      {"10:00:00:00", 50, 0.5, "10:00:00:25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " @" << c.fps << " +" << c.t);
    EXPECT_EQ(freerun(c.start, c.fps).timecode_at_secs(c.t), c.text);
  }
  // The NTSC day is round(29.97 × 86400) frames long.
  auto ntsc = freerun("00:00:00:00", 29.97);
  EXPECT_EQ(ntsc.timecode_at_secs(2589408 / 29.97 + 1e-6), "00:00:00:00");
  EXPECT_EQ(ntsc.timecode_at_secs(-1 / 29.97 + 1e-6), "23:58:33:17");
}

TEST(TimecodeText, UnseededClock) {
  AppTcClock c;
  EXPECT_FALSE(c.initialised());
  EXPECT_EQ(c.timecode_now(), "00:00:00:00");
  auto comp = c.components_now(25);
  EXPECT_TRUE(comp.valid);
  EXPECT_EQ(std::make_tuple(comp.hours, comp.minutes, comp.seconds, comp.frames), std::make_tuple(0u, 0u, 0u, 0u));
}

TEST(TimecodeComponents, RescaleToTargetRate) {
  auto c = freerun("01:02:03:12", 24.0);
  struct Case {
    std::uint32_t target;
    double t;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {24, 0.0, 12},
      {48, 0.0, 24},             // frame 12 of 24 at the start of the frame
      {48, 0.5 / 24, 25},        // halfway through it
      {48, 11.99 / 24, 47},      // frame 23 late: never above 47
      {12, 0.0, 6},
      {0, 0.0, 0},               // a target of 0 counts as 1
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.target << " @" << k.t);
    auto comp = c.components_at_secs(k.target, k.t);
    EXPECT_TRUE(comp.valid);
    EXPECT_EQ(comp.hours, 1u);
    EXPECT_EQ(comp.minutes, 2u);
    EXPECT_EQ(comp.seconds, 3u);
    EXPECT_EQ(comp.frames, k.frames);
  }
  // At an instant: the seconds between the anchor and that instant.
  auto later = c.components_at(24, c.anchor + 1s);
  EXPECT_EQ(later.seconds, 4u);
  auto earlier = c.components_at(24, c.anchor - 1s);
  EXPECT_EQ(earlier.seconds, 2u);
}

TEST(TimecodeParse, RefusesWhatIsNotATimecode) {
  const TimecodeRate r25{25, false};
  EXPECT_EQ(parse_timecode("01:00:00:00", r25).value(), 90000);
  EXPECT_EQ(parse_timecode("00:00:01;05", r25).value(), 30);
  for (const char* bad : {"abc", "", "01:00:00", "01:00:00:00:00", "01:60:00:00", "00:00:60:00", "00:00:00:25",
                          "24:00:00:00", "1:2:3:x", "-1:00:00:00", "01:00:00:00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_timecode(bad, r25).ok());
  }
  AppTcClock c;
  auto r = c.seed_freerun("abc", 25);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Invalid timecode string 'abc': ", 0), 0u) << r.error().message;
  EXPECT_FALSE(c.initialised()) << "a refused start leaves the clock as it was";
}

std::int64_t local_frames_now(double fps) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int64_t>(fps * (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
}

// Frames between two counts of one day, either way round.
std::int64_t day_distance(std::int64_t a, std::int64_t b, double fps) {
  const auto day = static_cast<std::int64_t>(std::llround(fps * 86400));
  std::int64_t d = std::llabs(a - b) % day;
  return std::min(d, day - d);
}

TEST(ClockSeeding, MachineTimeIsTheLocalTimeOfDay) {
  AppTcClock c;
  ASSERT_TRUE(c.seed_from_machine_time(50).ok());
  EXPECT_EQ(c.rate, (TimecodeRate{50, false}));
  EXPECT_LE(day_distance(c.start, local_frames_now(50), 50), 100);

  // A given Unix time lands on its local time of day, the fraction in frames.
  const double T = 1798000000.5;
  ASSERT_TRUE(c.seed_from_unix_time(T, 25).ok());
  std::time_t tt = 1798000000;
  std::tm tm{};
  localtime_r(&tt, &tm);
  EXPECT_EQ(c.start, 25 * (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 12);
  EXPECT_DOUBLE_EQ(c.fps, 25.0);

  for (double bad : {0.0, 0.49, -25.0, 1e9, std::nan("")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(c.seed_from_machine_time(bad).ok());
    EXPECT_FALSE(c.seed_freerun("00:00:00:00", bad).ok());
  }
}

// ---------------------------------------------------------------- commands

Params P(const char* json) { return Json::parse(json); }

TEST(AppTcCommands, FreshClockIsNotInitialised) {
  auto r = handle_get_app_tc(P("{}"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().dump(), R"({"initialised":false,"tc":"00:00:00:00"})");
}

TEST(AppTcCommands, FreerunStartsAtTheGivenTimecode) {
  auto r = handle_set_app_tc(P(R"({"mode":"freerun","fps":25,"startTc":"01:00:00:00"})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["ok"], true);
  EXPECT_EQ(r.value()["source"], "freerun");
  EXPECT_EQ(r.value()["tc"].get<std::string>().substr(0, 9), "01:00:00:");
  EXPECT_TRUE(tick_task_running());
  EXPECT_FALSE(ntp_refresh_running());
  auto g = handle_get_app_tc(P("{}")).value();
  EXPECT_EQ(g["initialised"], true);
  EXPECT_EQ(g["tc"].get<std::string>().substr(0, 6), "01:00:");

  // Without "startTc" freerun carries on from the clock's own text.
  std::this_thread::sleep_for(100ms);
  auto again = handle_set_app_tc(P(R"({"mode":"freerun","fps":25})")).value();
  EXPECT_EQ(again["tc"].get<std::string>().substr(0, 9), "01:00:00:");
  EXPECT_GE(std::stoi(again["tc"].get<std::string>().substr(9)), 2);

  EXPECT_EQ(handle_stop_app_tc_tick(P("{}")).value().dump(), R"({"ok":true})");
  EXPECT_FALSE(tick_task_running());
  EXPECT_EQ(handle_start_app_tc_tick(P("{}")).value().dump(), R"({"ok":true})");
  EXPECT_TRUE(tick_task_running());
  stop_tick_task();
}

TEST(AppTcCommands, RefusedInputLeavesEverythingAsItWas) {
  auto r = handle_set_app_tc(P(R"({"mode":"freerun","startTc":"abc"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Invalid timecode string 'abc': ", 0), 0u);
  EXPECT_FALSE(tick_task_running()) << "a refused set-app-tc starts no tick task";
  EXPECT_EQ(handle_get_app_tc(P("{}")).value()["initialised"], false);

  for (const char* bad : {R"({"fps":0})", R"({"fps":-25})", R"({"fps":0.2,"mode":"freerun"})"}) {
    SCOPED_TRACE(bad);
    auto e = handle_set_app_tc(P(bad));
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().message.find("fps"), std::string::npos) << e.error().message;
  }
  EXPECT_FALSE(tick_task_running());
}

TEST(AppTcCommands, UnknownModesSeedFromMachineTime) {
  for (const char* mode : {R"({"mode":"NTP","fps":30})", R"({"fps":30})", R"({"mode":"gps","fps":30})"}) {
    SCOPED_TRACE(mode);
    auto r = handle_set_app_tc(P(mode));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["source"], "machine");
    auto clock = app_clock().lock();
    EXPECT_LE(day_distance(clock->start, local_frames_now(30), 30), 60);
  }
  EXPECT_FALSE(ntp_refresh_running());
  stop_tick_task();
}

TEST(TickTask, EmitsEvery40msUntilStopped) {
  std::mutex mu;
  std::vector<std::string> lines;
  {
    auto c = app_clock().lock();
    ASSERT_TRUE(c->seed_freerun("05:00:00:00", 25).ok());
  }
  start_tick_task([&](std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mu);
    if (lines.size() >= 10) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  stop_tick_task();
  std::size_t count;
  {
    std::lock_guard lock(mu);
    count = lines.size();
    ASSERT_GE(count, 10u);
    // Ten ticks take at least nine intervals.
    EXPECT_GE(elapsed, 9 * 40ms - 5ms);
    std::regex form(R"(\{"type":"app-tc-tick","tc":"05:00:0\d:\d\d"\})");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  }
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(lines.size(), count) << "no tick after stop";
}

// ---------------------------------------------------------------- NTP

TEST(SntpCodec, RequestAndReply) {
  const auto req = sntp_request(0x0102030405060708ULL);
  EXPECT_EQ(req[0], 0x23);  // version 4, client
  EXPECT_EQ(req[40], 0x01);
  EXPECT_EQ(req[47], 0x08);

  const std::uint64_t sent = unix_to_ntp(1700000000.25);
  auto reply = [&](std::uint8_t first, std::uint8_t stratum, std::uint64_t origin, std::uint64_t transmit) {
    std::vector<std::uint8_t> r(48, 0);
    r[0] = first;
    r[1] = stratum;
    for (int i = 7; i >= 0; --i, origin >>= 8) r[24 + i] = origin & 0xff;
    for (int i = 7; i >= 0; --i, transmit >>= 8) r[40 + i] = transmit & 0xff;
    return r;
  };
  const std::uint64_t good_ts = unix_to_ntp(1798000000.5);
  auto ok = sntp_decode_reply(reply(0x24, 2, sent, good_ts), sent);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_TRUE(ok.value().has_value());
  EXPECT_DOUBLE_EQ(*ok.value(), 1798000000.5);

  // Before 1970: no time, but no failure either.
  auto early = sntp_decode_reply(reply(0x24, 2, sent, 1000ULL << 32), sent);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early.value().has_value());

  struct Bad {
    const char* why;
    std::vector<std::uint8_t> bytes;
  };
  const Bad bad[] = {
      {"short", std::vector<std::uint8_t>(47, 0)},
      {"client mode", reply(0x23, 2, sent, good_ts)},
      {"kiss-o'-death", reply(0x24, 0, sent, good_ts)},
      {"not our request", reply(0x24, 2, sent + 1, good_ts)},
      {"unsynchronised", reply(0xE4, 2, sent, good_ts)},
      {"no transmit time", reply(0x24, 2, sent, 0)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(sntp_decode_reply(b.bytes, sent).ok());
  }
}

#define START_RESPONDER_OR_SKIP(r)                                                               \
  do {                                                                                           \
    const std::string why = (r).start();                                                         \
    if (!why.empty()) {                                                                          \
      GTEST_SKIP() << "cannot bind the SNTP responder: " << why;                                 \
    }                                                                                            \
  } while (0)

TEST(AppTcNtp, SeedsFromTheServerWithoutHoldingTheClock) {
  const double T = 1798000000.5;
  testing::SntpResponder responder(T, "127.0.0.3");
  // While the query waits for this reply the clock must stay readable.
  std::atomic<bool> read_during_query{false};
  responder.before_reply = [&] {
    (void)app_clock().lock()->timecode_now();
    read_during_query = true;
  };
  START_RESPONDER_OR_SKIP(responder);

  auto r = handle_set_app_tc(P(R"({"mode":"ntp","fps":25,"ntpServer":"127.0.0.3","ntpRefreshSeconds":0})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value()["source"], "ntp");
  EXPECT_TRUE(read_during_query);
  EXPECT_EQ(responder.requests(), 1);
  EXPECT_FALSE(ntp_refresh_running()) << "a refresh period of 0 queries once";

  std::time_t tt = 1798000000;
  std::tm tm{};
  localtime_r(&tt, &tm);
  EXPECT_EQ(app_clock().lock()->start, 25 * (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 12);
  stop_tick_task();
}

TEST(AppTcNtp, RefreshReseedsUntilAnotherModeStopsIt) {
  testing::SntpResponder responder(1798000000.0, "127.0.0.4");
  START_RESPONDER_OR_SKIP(responder);
  auto r = handle_set_app_tc(P(R"({"mode":"ntp","fps":25,"ntpServer":"127.0.0.4","ntpRefreshSeconds":1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["source"], "ntp");
  EXPECT_TRUE(ntp_refresh_running());
  for (int i = 0; i < 200 && responder.requests() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(responder.requests(), 3) << "the command's query and two refreshes";

  // The refresh moved the anchor: the clock shows the server's time again.
  {
    auto clock = app_clock().lock();
    EXPECT_LT(std::chrono::steady_clock::now() - clock->anchor, 2s);
  }

  ASSERT_TRUE(handle_set_app_tc(P(R"({"mode":"freerun","startTc":"02:00:00:00"})")).ok());
  EXPECT_FALSE(ntp_refresh_running());
  const int after_stop = responder.requests();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(responder.requests(), after_stop);
  EXPECT_EQ(app_clock().lock()->timecode_now().substr(0, 6), "02:00:") << "no NTP seed after the stop";
  stop_tick_task();
}

TEST(AppTcNtp, FailureFallsBackToMachineTimeAndSaysSo) {
  // Nothing answers on 127.0.0.2.
  auto r = handle_set_app_tc(P(R"({"mode":"ntp","fps":25,"ntpServer":"127.0.0.2","ntpRefreshSeconds":0})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["ok"], true);
  EXPECT_EQ(r.value()["source"], "machine");
  EXPECT_LE(day_distance(app_clock().lock()->start, local_frames_now(25), 25), 150);
  EXPECT_FALSE(sntp_query("no-such-host.invalid").has_value());
  stop_tick_task();
}

// ---------------------------------------------------------------- pts

TEST(PtsToInstant, FollowsTheRunningTime) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true num-buffers=5 ! video/x-raw,width=64,height=48,framerate=25/1 ! identity name=id ! fakesink sync=true",
      &err);
  ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
  GstElement* id = gst_bin_get_by_name(GST_BIN(pipeline), "id");
  GstPad* src = gst_element_get_static_pad(id, "src");
  struct Seen {
    AnchorCell cell;
    std::mutex mu;
    std::vector<std::optional<Instant>> instants;
  } seen;
  gst_pad_add_probe(
      src, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer user) {
        auto* s = static_cast<Seen*>(user);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        auto at = pts_to_instant(pad, GST_BUFFER_PTS(buf), s->cell);
        std::lock_guard lock(s->mu);
        s->instants.push_back(at);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  EXPECT_EQ(testing::run_to_eos(pipeline), "");

  ASSERT_EQ(seen.instants.size(), 5u);
  for (std::size_t i = 0; i < seen.instants.size(); ++i) {
    ASSERT_TRUE(seen.instants[i].has_value()) << i;
    // Buffers 40 ms apart in running time are 40 ms apart as instants.
    if (i > 0) {
      EXPECT_EQ(*seen.instants[i] - *seen.instants[i - 1], 40ms);
    }
  }
  EXPECT_FALSE(pts_to_instant(src, std::nullopt, seen.cell).has_value());
  EXPECT_FALSE(pts_to_instant(src, GST_CLOCK_TIME_NONE, seen.cell).has_value());

  // A pad that never saw a segment gives nothing.
  GstPad* lone = gst_pad_new("lone", GST_PAD_SRC);
  AnchorCell cell;
  EXPECT_FALSE(pts_to_instant(lone, 0, cell).has_value());
  EXPECT_TRUE(cell.empty());
  gst_object_unref(lone);
  gst_object_unref(src);
  gst_object_unref(id);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace zentor::tc_clock
