// DeckLink capture sources through the real worker with the stand-in card:
// the placeholder and live capture following the signal, colour reports,
// stalls and re-attaches, attach threads blocked in the driver, the end of
// the worker when a card that worked cannot be reopened, stuck stops and the
// device fence, wall-clock steps, and the command keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "capture_fixture.h"

namespace {

using namespace zentor::testing::decklink_capture;
using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST_F(CaptureWorker, PlaceholderAndLiveCaptureFollowTheSignalWithOneColourReportPerCapsAndGeneration) {
  start();
  EXPECT_EQ(status(), (Json{{"observationFence", 0}, {"sourceCreationFence", 0}, {"sources", Json::array()},
                            {"wedgedDevices", Json::array()}}));
  CaptureControl card = small_card();
  control(0, card);
  Json prepared = ok(prepare(0));
  EXPECT_EQ(prepared["deviceNumber"], 0);
  ASSERT_TRUE(wait_source(0, [](const Json& s) { return s["signalPresent"] == true; }));
  Json s = source(0);
  EXPECT_EQ(s["captureMode"], "direct");
  EXPECT_EQ(s["sourceKey"], "decklink:0:1");
  EXPECT_EQ(s["captureAttached"], true);
  EXPECT_EQ(s["hadSuccessfulAttach"], true);
  EXPECT_EQ(s["generation"], 1);
  EXPECT_EQ(s["consumers"], 0);
  EXPECT_LT(s["lastBufferAgeMs"].get<int>(), 2000);

  // The lock reports the card's caps once.
  ASSERT_TRUE(wait_until([&] { return colour_events(0).size() == 1; }, 5s));
  Json locked = colour_events(0)[0];
  EXPECT_EQ(locked["hasSignal"], true);
  EXPECT_EQ(locked["generation"], 1);
  EXPECT_EQ(locked["sourceKey"], "decklink:0:1");
  EXPECT_EQ(locked["connection"], "auto");
  EXPECT_EQ(locked["mode"], "auto");
  EXPECT_EQ(locked["provenance"], "gst-caps");
  EXPECT_EQ(locked["gst"]["colorimetry"], "bt709");
  EXPECT_NE(locked["gst"]["caps"].get<std::string>().find("width=(int)320"), std::string::npos);
  EXPECT_GT(locked["detectedAt"].get<std::uint64_t>(), 1700000000000ULL);
  EXPECT_EQ(s["colourMetadata"], locked);

  // The driver repeats its caps: nothing new. Then the caps change: a new
  // report of the same generation, the very next in the sequence.
  card.recaps = 1;
  control(0, card);
  std::this_thread::sleep_for(300ms);
  card.colorimetry = "bt2020";
  card.extra_caps = ",hdr-format=(string)hdr10";
  control(0, card);
  auto changed = w_->wait_event(
      [](const Json& e) { return e.value("type", "") == "decklink-colour-metadata" && e.contains("gst") &&
                                 e["gst"].value("colorimetry", "") == "bt2020"; },
      10s);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["observationSequence"], locked["observationSequence"].get<int>() + 1);
  EXPECT_EQ((*changed)["generation"], 1);
  EXPECT_EQ((*changed)["gst"]["otherColourFields"], (Json{{"hdr-format", "hdr10"}}));

  // Signal gone: the placeholder goes up with a report of the next generation.
  card.signal = false;
  control(0, card);
  auto placeholder = w_->wait_event(
      [](const Json& e) { return e.value("type", "") == "decklink-colour-metadata" && e["hasSignal"] == false; }, 10s);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ((*placeholder)["generation"], 2);
  EXPECT_FALSE(placeholder->contains("gst"));
  EXPECT_TRUE(w_->wait_stderr("device 0 signal stalled \u2014 placeholder up (capture stays attached)", 5s));
  s = source(0);
  EXPECT_EQ(s["signalPresent"], false);
  EXPECT_EQ(s["captureAttached"], true);

  // Signal back: live again, the same caps reported anew for generation 2.
  card.signal = true;
  control(0, card);
  auto relocked = w_->wait_event(
      [](const Json& e) {
        return e.value("type", "") == "decklink-colour-metadata" && e["hasSignal"] == true && e["generation"] == 2;
      },
      10s);
  ASSERT_TRUE(relocked);
  EXPECT_EQ((*relocked)["gst"]["caps"], (*changed)["gst"]["caps"]);
  ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["signalPresent"] == true; }));
  EXPECT_EQ(stderr_count("capture bin attached"), 1u);

  // One report per (caps, generation); the fence counts every report sent.
  const auto events = colour_events(0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["observationSequence"], i + 1);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(events[i].value("gst", Json()) == events[j].value("gst", Json()) &&
                   events[i]["generation"] == events[j]["generation"])
          << events[i].dump();
    }
  }
  EXPECT_EQ(status()["observationFence"], events.size());
}

TEST_F(CaptureWorker, AStalledCaptureIsReattachedAndLocksAgain) {
  start();
  CaptureControl card = small_card();
  ASSERT_TRUE(prepare_live(0, card));

  card.stall = true;
  control(0, card);
  ASSERT_TRUE(w_->wait_stderr("device 0 signal stalled", 5s));
  ASSERT_TRUE(w_->wait_stderr("device 0 stalled 1s with capture attached \u2014 surgical re-attach (silent-stall count: 0)",
                              10s));
  card.stall = false;
  control(0, card);
  ASSERT_TRUE(wait_stderr_count("device 0 capture bin attached", 2));
  ASSERT_TRUE(wait_stderr_count("device 0 signal locked", 2));
  ASSERT_TRUE(wait_source(0, [](const Json& s) { return s["signalPresent"] == true; }));
  // Two captures were opened, the first one closed again.
  EXPECT_TRUE(wait_until([&] { return capture_starts("videosrc").size() == 2; }, 5s));
  EXPECT_TRUE(wait_until(
      [&] {
        return zentor::standins::decklink::Records::read(dir("records").string(), "dl-capture-videosrc-0-0")
                   .last("stop")
                   .has_value();
      },
      5s));
  EXPECT_EQ(source(0)["sourceKey"], "decklink:0:1");
}

// Steps of the wall clock (a time-server correction, an operator setting
// the time) neither make a live capture look stalled nor a stalled one look
// live; reported times follow the wall clock. The worker's wall clock is
// stepped through libfaketime, its monotonic clock left alone; frames count
// as fresh for 2 s here, so a short gap in the frames is not a stall.
TEST_F(CaptureWorker, WallClockStepsNeitherStallALiveCaptureNorReviveAStalledOne) {
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  ASSERT_TRUE(fs::exists(faketime)) << "libfaketime is installed by scripts/setup.sh";
  const fs::path offset =
      fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / ("wall-offset-" + std::to_string(getpid()));
  auto step_to = [&](const std::string& text) {
    std::ofstream(offset.string() + ".new") << text << "\n";
    fs::rename(offset.string() + ".new", offset);
  };
  step_to("+0");
  std::string timings = kTestTimings;
  for (auto [from, to] : {std::pair{"signal_fresh=600", "signal_fresh=2000"},
                          std::pair{"silent_reattach=1500", "silent_reattach=3000"}}) {
    timings.replace(timings.find(from), std::string(from).size(), to);
  }
  start({{"LD_PRELOAD", faketime.string()},
         {"FAKETIME_TIMESTAMP_FILE", offset.string()},
         {"FAKETIME_NO_CACHE", "1"},
         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}},
        timings);
  CaptureControl card = small_card();
  ASSERT_TRUE(prepare_live(0, card));

  // An hour ahead during a short gap in the frames: still live.
  card.stall = true;
  control(0, card);
  std::this_thread::sleep_for(200ms);
  step_to("+3600");
  std::this_thread::sleep_for(500ms);
  card.stall = false;
  control(0, card);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(source(0)["signalPresent"], true);
  EXPECT_EQ(stderr_count("device 0 signal stalled"), 0u);

  // Two hours back as the card stops delivering: the stall is seen all the
  // same.
  card.stall = true;
  control(0, card);
  step_to("-3600");
  EXPECT_TRUE(w_->wait_stderr("device 0 signal stalled", 8s));
  EXPECT_TRUE(wait_source(0, [](const Json& s) { return s["signalPresent"] == false; }));

  // It locks again; the report carries the stepped wall-clock time.
  card.stall = false;
  control(0, card);
  ASSERT_TRUE(wait_stderr_count("device 0 signal locked", 2));
  ASSERT_TRUE(wait_until([&] { return colour_events(0).size() >= 2; }, 10s));
  const auto real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto detected = colour_events(0).back()["detectedAt"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(real_ms - detected), 3600e3, 60e3);
}

TEST_F(CaptureWorker, AttachThreadsBlockedInTheDriverAreAbandonedAndHoldFurtherAttachesUntilTheyReturn) {
  start();
  // A card without input: it opens, but no frame ever arrives.
  CaptureControl card = small_card();
  card.signal = false;
  control(0, card);
  ok(prepare(0));
  Json s = source(0);
  EXPECT_EQ(s["captureAttached"], true);
  EXPECT_EQ(s["signalPresent"], false);
  EXPECT_EQ(s["hadSuccessfulAttach"], false);
  EXPECT_TRUE(s["lastBufferAgeMs"].is_null());

  card.open = "hang";
  control(0, card);
  ASSERT_TRUE(w_->wait_stderr("attach timed out after 0s (driver-blocked open) \u2014 thread abandoned (1 still blocked)",
                              15s));
  ASSERT_TRUE(w_->wait_stderr("device 0 attach SKIPPED \u2014 3 abandoned attach thread(s) still blocked in the driver",
                              20s));
  s = source(0);
  EXPECT_EQ(s["abandonedAttachThreads"], 3);
  EXPECT_GE(s["attachFailures"].get<int>(), 3);
  EXPECT_EQ(s["captureAttached"], false);

  // The driver lets go: the late threads free their slots, the card locks.
  card.open = "ok";
  card.signal = true;
  control(0, card);
  ASSERT_TRUE(wait_stderr_count("abandoned attach thread completed late \u2014 slot freed", 3));
  ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["signalPresent"] == true; }, 20s));
  s = source(0);
  EXPECT_EQ(s["abandonedAttachThreads"], 0);
  EXPECT_EQ(s["attachFailures"], 0);
  // A card that never worked is never given up on.
  EXPECT_EQ(stderr_count("unrecoverable"), 0u);
}

struct Unrecoverable {
  const char* name;
  std::function<void(CaptureControl&)> break_card;
  const char* line;
};

void PrintTo(const Unrecoverable& u, std::ostream* os) { *os << u.name; }

class UnrecoverableCard : public CaptureWorker, public ::testing::WithParamInterface<Unrecoverable> {};

TEST_P(UnrecoverableCard, ClosesThePlayoutCardsAndEndsTheWorkerWithStatus70) {
  start();
  CaptureControl card = small_card();
  ASSERT_TRUE(prepare_live(0, card));
  // The capture plays out to card 1 meanwhile.
  ok({{"command", "decklink-add-decklink-sink-consumer"},
      {"consumerId", "out"},
      {"deviceNumber", 0},
      {"output", {{"deviceNumber", 1}, {"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}}}});
  GetParam().break_card(card);
  control(0, card);
  expect_clean_exit_ = false;
  EXPECT_EQ(w_->wait_exit(30s), 70);
  const std::string err = w_->stderr_text();
  const auto line = err.find(GetParam().line);
  const auto closed = err.find("Shutdown: closing DeckLink output device 1 (priority card-output close)");
  EXPECT_NE(line, std::string::npos);
  EXPECT_NE(closed, std::string::npos);
  EXPECT_LT(line, closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrecoverableCard,
    ::testing::Values(
        Unrecoverable{"Unplugged",
                      [](CaptureControl& c) {
                        c.error = true;
                        c.open = "busy";
                      },
                      "device 0 unrecoverable in-process (2 failed re-attaches after a working session)"},
        Unrecoverable{"SilentAfterReplug", [](CaptureControl& c) { c.stall = true; },
                      "device 0 unrecoverable in-process (2 silent zero-frame attaches"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureWorker, AStopStuckInTheDriverFencesTheDeviceUntilItLetsGo) {
  start();
  CaptureControl card = small_card();
  ASSERT_TRUE(prepare_live(0, card));

  // Closing the card blocks: the release answers within its bound.
  card.close = "hang";
  control(0, card);
  auto t0 = Clock::now();
  EXPECT_EQ(ok({{"command", "decklink-release-device"}, {"deviceNumber", 0}}),
            (Json{{"deviceNumber", 0}, {"released", true}, {"success", true}}));
  EXPECT_LT(ms_since(t0), 2500);
  EXPECT_TRUE(w_->wait_stderr("Source stop for device 0 exceeded 500ms; stop thread abandoned (device flagged wedged "
                              "after 2500ms)",
                              5s));
  // Within the wedge time a new source waits for the old stop, then gives up.
  t0 = Clock::now();
  EXPECT_EQ(error(prepare(0)), "DeckLink source for device 0 did not release within 800ms");
  EXPECT_GE(ms_since(t0), 700);
  EXPECT_LT(ms_since(t0), 3000);

  // Past it the device is wedged: refused at once, listed by the status.
  ASSERT_TRUE(wait_until([&] { return !status()["wedgedDevices"].empty(); }, 10s));
  Json wedged = status()["wedgedDevices"][0];
  EXPECT_EQ(wedged["deviceNumber"], 0);
  EXPECT_GE(wedged["stopStuckMs"].get<int>(), 2500);
  EXPECT_EQ(wedged["error"].get<std::string>().rfind("source stop stuck in the DeckLink driver for ", 0), 0u);
  t0 = Clock::now();
  const std::string refused = error(prepare(0));
  EXPECT_EQ(refused.rfind("DeckLink device 0 is wedged: a previous source stop has been stuck in the driver for ", 0),
            0u)
      << refused;
  EXPECT_NE(refused.find("s and the device cannot be reopened until the worker restarts"), std::string::npos);
  EXPECT_LT(ms_since(t0), 500);
  EXPECT_TRUE(status()["sources"].empty());

  // The driver returns: the device is free again and opens a new source.
  card.close = "ok";
  control(0, card);
  ASSERT_TRUE(wait_until([&] { return status()["wedgedDevices"].empty(); }, 10s));
  ok(prepare(0));
  EXPECT_EQ(source(0)["sourceKey"], "decklink:0:2");
  EXPECT_EQ(status()["sourceCreationFence"], 2);
}

TEST_F(CaptureWorker, CommandKeysAttemptsAndBusyCards) {
  start();
  EXPECT_EQ(ok({{"command", "decklink-release-device"}, {"deviceNumber", 9}}),
            (Json{{"deviceNumber", 9}, {"released", false}, {"success", true}}));
  EXPECT_TRUE(w_->wait_stderr("release-device 9: no retained source (already free)", 5s));

  struct Bad {
    Json extra;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {{{"deviceNumber", nullptr}}, "Missing deviceNumber"},
           {{{"deviceNumber", "0"}}, "Missing deviceNumber"},
           {{{"deviceNumber", -1}}, "Missing deviceNumber"},
           {{{"deviceNumber", 4294967296LL}}, "Invalid deviceNumber: 4294967296 is beyond the device numbers a card can have"},
           {{{"videoMode", "1080p99"}}, "Invalid videoMode: decklinkvideosrc does not know the mode \"1080p99\""},
           {{{"videoConnection", "usb"}}, "Invalid videoConnection: decklinkvideosrc does not know the connection \"usb\""},
           {{{"audioChannels", "two"}}, "Invalid audioChannels: expected a non-negative integer"},
           {{{"tapVideoPort", 70000}, {"tapAudioPort", 5000}}, "Invalid tapVideoPort: a port must be an integer from 1 to 65535"},
           {{{"attemptId", -3}, {"consumerId", "c"}}, "Invalid attemptId: expected a non-negative integer"},
       }) {
    Json c = prepare(0, b.extra);
    if (b.extra.contains("deviceNumber") && b.extra["deviceNumber"].is_null()) c.erase("deviceNumber");
    EXPECT_EQ(error(c), b.error) << c.dump();
  }
  EXPECT_TRUE(status()["sources"].empty());

  // Another application holds card 1.
  CaptureControl held = small_card();
  held.open = "busy";
  control(1, held);
  EXPECT_EQ(error(prepare(1)), "DeckLink input device 1 is busy or unavailable; another application may be using it");
  EXPECT_TRUE(source(1).is_null());

  // Start attempts: an older attempt of the same consumer id is refused;
  // absent and 0 are the same attempt.
  control(0, small_card());
  ok(prepare(0, {{"consumerId", "c1"}, {"attemptId", 3}}));
  EXPECT_EQ(error(prepare(0, {{"consumerId", "c1"}, {"attemptId", 2}})),
            "DeckLink start for c1 attempt 2 was superseded by attempt 3");
  ok(prepare(0, {{"consumerId", "c2"}}));
  ok(prepare(0, {{"consumerId", "c2"}, {"attemptId", 0}}));
  EXPECT_EQ(source(0)["sourceKey"], "decklink:0:2");  // busy card 1 took decklink:1:1
}

TEST_F(CaptureWorker, AudioChannelCountsReachTheCardAndMaxLeavesTheCountToIt) {
  start();
  struct Case {
    int device;
    int channels;
    const char* card_value;
  };
  const std::vector<Case> cases{{0, 8, "8"}, {1, 16, "16"}, {2, 0, "max"}, {3, 6, "2"}};
  for (const Case& c : cases) {
    control(c.device, small_card());
    ok(prepare(c.device, {{"audioChannels", c.channels}}));
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(wait_source(c.device, [](const Json& s) { return s["signalPresent"] == true; })) << c.device;
  }
  EXPECT_TRUE(w_->wait_stderr("Warning: Unsupported audio channel count 6, using default (2)", 5s));
  const auto starts = capture_starts("audiosrc");
  ASSERT_EQ(starts.size(), cases.size());
  for (const Case& c : cases) {
    bool found = false;
    for (const auto& s : starts) {
      if (s["device-number"] == c.device) {
        EXPECT_EQ(s["channels"], c.card_value) << c.device;
        EXPECT_EQ(s["buffer-size"], 8);
        EXPECT_EQ(s["do-timestamp"], true);
        EXPECT_EQ(s["connection"], "embedded");
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.device;
  }
  for (const auto& v : capture_starts("videosrc")) {
    EXPECT_EQ(v["drop-no-signal-frames"], true);
    EXPECT_EQ(v["mode"], "auto");
    EXPECT_EQ(v["connection"], "auto");
  }
  // Audio negotiated on every card (a capture whose audio cannot negotiate
  // errors out and is re-attached).
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(stderr_count("capture error"), 0u);
  EXPECT_EQ(stderr_count("capture bin attached"), cases.size());
}

}  // namespace

namespace {

Json playout(const std::string& id, int capture_device, Json output) {
  Json o{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}};
  o.update(output);
  return Json{{"command", "decklink-add-decklink-sink-consumer"},
              {"consumerId", id},
              {"deviceNumber", capture_device},
              {"output", o}};
}

}  // namespace

// A pulled cable is not a broken card: the card goes on saying it has no
// input, the watchdog re-attaches behind the No Signal picture for as long
// as it takes, every other source and output of the worker runs on, and the
// capture locks again as soon as the cable is back.
TEST_F(CaptureWorker, APulledCableKeepsTheWorkerRunningAndLocksAgainWhenItReturns) {
  start();
  CaptureControl card = small_card();
  ASSERT_TRUE(prepare_live(0, card));
  ASSERT_TRUE(prepare_live(1, small_card()));
  ok(playout("other", 1, {{"deviceNumber", 2}}));
  auto other_frames = [&] {
    return zentor::standins::decklink::Records::read(dir("records").string(), "decklinkvideosink_other").frames();
  };

  card.signal = false;
  control(0, card);
  // Far more silent re-attaches than the two that used to end the worker.
  const std::string reattach = "device 0 stalled 1s with capture attached \u2014 surgical re-attach";
  ASSERT_TRUE(wait_stderr_count(reattach, 5, 90s));
  EXPECT_TRUE(w_->wait_stderr("Warning from device 0: Signal lost", 1s));
  EXPECT_EQ(stderr_count("unrecoverable"), 0u);
  Json s = source(0);
  EXPECT_EQ(s["signalPresent"], false);
  EXPECT_EQ(s["hadSuccessfulAttach"], true);
  // The unrelated output kept playing all along.
  const std::size_t before = other_frames();
  EXPECT_TRUE(wait_until([&] { return other_frames() > before + 10; }, 30s));

  // The cable is back: the attached capture locks, at most one re-attach
  // later.
  const std::size_t attaches = stderr_count("device 0 capture bin attached");
  card.signal = true;
  control(0, card);
  ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["signalPresent"] == true; }, 30s));
  EXPECT_LE(stderr_count("device 0 capture bin attached"), attaches + 1);
  EXPECT_EQ(stderr_count("unrecoverable"), 0u);
}

// An attach blocked in the card driver's open holds only its own thread:
// commands about anything else answer meanwhile, the failed start says what
// happened, and when the driver returns after the source is gone the late
// thread closes only its own bin (the source's stop never races it). The
// last round leaves the driver blocked at shutdown, which still ends the
// worker cleanly (checked on tear-down).
TEST_F(CaptureWorker, ADriverBlockedInItsOpenDelaysNothingElseAndItsLateReturnClosesOnlyItsOwnBin) {
  start({}, std::string(kTestTimings) + ",attach_wait=1500,capture_up_wait=3000");
  ASSERT_TRUE(prepare_live(1, small_card()));
  constexpr int kRounds = 10;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    CaptureControl card = small_card();
    card.open = "hang";
    control(0, card);
    const std::int64_t pending = w_->send(prepare(0));
    // The source of card 0 is listed while its open hangs: the status did
    // not wait for it, and neither do the other lookups.
    ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["captureAttached"] == false; }, 10s));
    EXPECT_EQ(reply({{"command", "decklink-list-consumers"}}).value("data", Json()), (Json{{"consumers", Json::array()}}));
    EXPECT_TRUE(reply({{"command", "srt-consumer-stats"}, {"consumerId", "nobody"}}).is_object());
    if (round == kRounds) break;
    auto r = w_->wait_reply(pending, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("error", ""), "DeckLink input device 0 did not open: the card's driver has not returned from "
                                     "opening it");
    // The driver returns after the source was stopped.
    ASSERT_TRUE(wait_until([&] { return source(0).is_null(); }, 10s));
    card.open = "ok";
    control(0, card);
    ASSERT_TRUE(wait_stderr_count("abandoned attach thread completed late \u2014 slot freed",
                                  static_cast<std::size_t>(round) + 1, 30s));
  }
  EXPECT_EQ(stderr_count("CRITICAL"), 0u);
  EXPECT_EQ(stderr_count("Trying to dispose"), 0u);
  EXPECT_TRUE(source(1)["signalPresent"] == true) << "the other card kept its capture";
}

// A second prepare of a card whose first capture is still coming up waits
// for that outcome and then uses the same source: it is neither answered
// early nor does it open the card a second time.
TEST_F(CaptureWorker, APrepareOfACardStillComingUpWaitsForItAndSharesItsSource) {
  start({}, std::string(kTestTimings) + ",attach_wait=6000,capture_up_wait=8000,prepare_colour_wait=100");
  CaptureControl card = small_card();
  card.open = "hang";
  control(0, card);
  const std::int64_t first = w_->send(prepare(0));
  ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["captureAttached"] == false; }, 10s));
  const std::string key = source(0).value("sourceKey", "");
  const std::int64_t second = w_->send(prepare(0));
  // Other commands are answered meanwhile; the second prepare is not.
  EXPECT_TRUE(source(0).is_object());
  EXPECT_FALSE(w_->wait_reply(second, 500ms)) << "answered before the capture it waits for came up";
  card.open = "ok";
  control(0, card);
  auto a = w_->wait_reply(first, 30s);
  auto b = w_->wait_reply(second, 30s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["data"].value("deviceNumber", -1), 0) << a->dump();
  EXPECT_EQ((*b)["data"].value("deviceNumber", -1), 0) << b->dump();
  EXPECT_EQ(source(0).value("sourceKey", ""), key);
  EXPECT_EQ(stderr_count("Creating DeckLink Source pipeline for device 0"), 1u);
}

// Entries of a /proc directory of the worker (its descriptors or threads).
std::size_t proc_entries(pid_t pid, const char* what) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / what, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Output adds of every kind on card 0's capture racing the release of card
// 0, round after round: each add either plays out or is refused as
// overtaken; never a crash or a critical warning, the playout card is free
// again every time, and the worker's descriptors and threads stay where
// they were once the churn is over.
TEST_F(CaptureWorker, ReleasesRacingOutputAddsNeitherCrashNorLeaveTheCardLocked) {
  // Prepared sources are kept only briefly, so the threads that hold them
  // for a while are gone again by the end.
  start({}, std::string(kTestTimings) + ",prepare_lease=1000");
  control(0, small_card());
  const int rtp_port = free_port(SOCK_DGRAM);
  auto add_of = [&](int round) {
    Json cmd;
    switch (round % 3) {
      case 0:
        cmd = playout("race", 0, {{"deviceNumber", 1}});
        break;
      case 1:
        cmd = {{"command", "decklink-add-ndi-consumer"}, {"consumerId", "race"}, {"deviceNumber", 0},
               {"ndiOutputName", "race out"}};
        break;
      default:
        cmd = {{"command", "decklink-add-consumer"}, {"consumerId", "race"}, {"deviceNumber", 0},
               {"targetPort", rtp_port}, {"needsAudio", false}};
        break;
    }
    // The host numbers its attempts: a removal supersedes the attempts up
    // to its own.
    cmd["attemptId"] = round;
    return cmd;
  };
  // Descriptors and threads of the worker with no source and no output,
  // once what the last round left behind has gone.
  auto settled = [&](std::size_t& fds, std::size_t& threads) {
    std::size_t last_fds = 0, last_threads = 0;
    int calm = 0;
    wait_until(
        [&] {
          fds = proc_entries(w_->pid(), "fd");
          threads = proc_entries(w_->pid(), "task");
          calm = fds == last_fds && threads == last_threads ? calm + 1 : 0;
          last_fds = fds;
          last_threads = threads;
          return calm >= 10;
        },
        30s);
  };
  std::size_t base_fds = 0, base_threads = 0;
  constexpr int kWarmRounds = 9, kRounds = 120;
  std::vector<std::string> unexpected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Every other round the capture is up before the add, so the release
    // lands while the add builds and starts its bin, at a point that moves
    // from round to round; the other rounds race the capture's own start.
    if (round % 2 == 0) ok({{"command", "decklink-prepare-source"}, {"deviceNumber", 0}});
    const std::int64_t add = w_->send(add_of(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? (round * 7) % 60 : 0));
    const std::int64_t release = w_->send({{"command", "decklink-release-device"}, {"deviceNumber", 0}});
    auto a = w_->wait_reply(add, 60s);
    auto r = w_->wait_reply(release, 60s);
    ASSERT_TRUE(a && r);
    ASSERT_TRUE(r->contains("data")) << r->dump();
    if (a->contains("error")) {
      const std::string e = (*a)["error"];
      if (e.find("changed during sink start") == std::string::npos &&
          e.find("changed during NDI consumer start") == std::string::npos &&
          e.find("changed during Vexor consumer start") == std::string::npos &&
          e.find("went away before consumer race") == std::string::npos &&
          e.find("was released while its capture was starting") == std::string::npos &&
          e.find("DeckLink source missing after ensure") == std::string::npos) {
        unexpected.push_back(e);
      }
    }
    ok({{"command", "decklink-remove-consumer"}, {"consumerId", "race"}, {"attemptId", round}});
    ok({{"command", "decklink-release-device"}, {"deviceNumber", 0}});
    if (round == kWarmRounds - 1) settled(base_fds, base_threads);
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " adds failed otherwise, first: " << unexpected.front();
  // Card 1 is free again: an output takes it.
  EXPECT_TRUE(wait_until(
      [&] {
        Json r = reply(playout("after", 0, {{"deviceNumber", 1}}));
        return r.contains("data");
      },
      30s));
  ok({{"command", "decklink-remove-consumer"}, {"consumerId", "after"}});
  ok({{"command", "decklink-release-device"}, {"deviceNumber", 0}});
  std::size_t fds = 0, threads = 0;
  settled(fds, threads);
  // A few pooled threads and descriptors come and go; one left behind per
  // round would be a hundred.
  EXPECT_LE(fds, base_fds + 16) << "descriptors after the churn, against " << base_fds << " after the warm-up";
  EXPECT_LE(threads, base_threads + 8) << "threads after the churn, against " << base_threads << " after the warm-up";
  EXPECT_EQ(stderr_count("CRITICAL"), 0u);
  EXPECT_EQ(stderr_count("Trying to dispose"), 0u);
}

// Removing a playout output and adding the same id back at once always
// finds its card free.
TEST_F(CaptureWorker, APlayoutRemovedAndAddedBackAtOnceFindsItsCardFree) {
  start();
  ASSERT_TRUE(prepare_live(0, small_card()));
  std::vector<std::string> refused;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Json add = playout("again", 0, {{"deviceNumber", 1}});
    add["attemptId"] = round;
    Json added = reply(add);
    if (!added.contains("data")) refused.push_back(std::to_string(round) + ": " + added.dump());
    ok({{"command", "decklink-remove-consumer"}, {"consumerId", "again"}, {"attemptId", round}});
  }
  EXPECT_TRUE(refused.empty()) << refused.size() << " of 200 re-adds refused, first " << refused.front();
}
