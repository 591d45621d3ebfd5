// The timing an output keeps of what flows through it: the picture-rate
// meter behind the statistics and the sound lateness its pictures wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../src/even_release.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
using namespace std::chrono_literals;
using Clock = oc::FrameMeter::Clock;

namespace {

// ---- Picture rate ----

struct RateCase {
  const char* name;
  std::chrono::microseconds period;  // between pictures
  int pictures;
  std::chrono::milliseconds look;  // after the last picture
  double rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

const RateCase kRates[] = {
    {"Steady25", 40ms, 100, 20ms, 25.0},
    {"Steady5994", 16683us, 200, 5ms, 59.94},
    // Pictures further apart than the window still read their own rate,
    // right after a picture and right before the next.
    {"EveryTwoAndAHalfSecondsJustAfter", 2500ms, 5, 10ms, 0.4},
    {"EveryTwoAndAHalfSecondsJustBefore", 2500ms, 5, 2490ms, 0.4},
    // Sometimes one and sometimes two in the window: no jumps.
    {"EveryFiveThirdsOfASecond", 1667ms, 8, 1200ms, 0.6},
    // Overdue: the wait counts.
    {"StoppedFiveSecondsAgo", 40ms, 100, 5000ms, 0.2},
    {"OnePictureOnly", 40ms, 1, 10ms, 0.0},
};

class FrameMeterRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameMeterRate, ReadsTheRateThePicturesCameAt) {
  const RateCase& c = GetParam();
  oc::FrameMeter m;
  const auto t0 = Clock::now();
  auto at = t0;
  for (int i = 0; i < c.pictures; ++i) {
    at = t0 + std::chrono::duration_cast<Clock::duration>(c.period * i);
    m.add(1, at);
  }
  EXPECT_NEAR(m.rate(at + c.look), c.rate, c.rate * 0.01 + 1e-9);
  EXPECT_EQ(m.total(), static_cast<std::uint64_t>(c.pictures));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameMeterRate, ::testing::ValuesIn(kRates),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that stops reads less and less, never 0 in one step; one that
// slows down reads its new rate once the window holds only that.
TEST(FrameMeter, FollowsAStopAndASlowDownWithoutJumpingToZero) {
  oc::FrameMeter m;
  const auto t0 = Clock::now();
  auto at = t0;
  for (int i = 0; i < 75; ++i) m.add(1, at = t0 + i * 40ms);
  double before = m.rate(at);
  EXPECT_NEAR(before, 25.0, 0.1);
  for (auto idle = 100ms; idle <= 20s; idle += 100ms) {
    const double r = m.rate(at + idle);
    EXPECT_GT(r, 0.0) << "after " << idle.count() << " ms";
    EXPECT_LE(r, before + 1e-9) << "after " << idle.count() << " ms";
    before = r;
  }

  // 25 a second, then one every 100 ms.
  oc::FrameMeter slower;
  for (int i = 0; i < 50; ++i) slower.add(1, at = t0 + i * 40ms);
  for (int i = 1; i <= 30; ++i) slower.add(1, at + i * 100ms);
  EXPECT_NEAR(slower.rate(at + 3s + 10ms), 10.0, 0.1);
}

// Several pictures at one instant count as pictures, not as a rate of their
// own.
TEST(FrameMeter, CountsPicturesThatArriveTogether) {
  oc::FrameMeter m;
  const auto t0 = Clock::now();
  m.add(3, t0);
  EXPECT_EQ(m.rate(t0), 0.0);
  m.add(2, t0 + 1s);
  EXPECT_EQ(m.total(), 5u);
  EXPECT_NEAR(m.rate(t0 + 1s), 2.0, 1e-9);
}

// ---- Sound lateness ----

constexpr GstClockTimeDiff ms(std::int64_t v) { return v * GST_MSECOND; }
constexpr GstClockTimeDiff kMargin = oc::SoundLateness::kMargin;

TEST(SoundLateness, HoldsPicturesForTheLatestSoundOfTheLastWindows) {
  oc::SoundLateness s;
  EXPECT_EQ(s.hold(), std::nullopt) << "no sound yet";
  // A packet of sound 300 ms late at its end.
  s.observe(ms(1000), ms(1100));
  s.observe(ms(1400), ms(1100));
  EXPECT_EQ(s.hold(), ms(300) + kMargin);
  // Less late sound does not lower the hold while that one is remembered.
  s.observe(ms(5000), ms(4950));
  s.observe(ms(7000), ms(6950));
  EXPECT_EQ(s.hold(), ms(300) + kMargin);
  // Two windows later only the 50 ms are left.
  s.observe(ms(12000), ms(11950));
  EXPECT_EQ(s.hold(), ms(50) + kMargin);
  // Never more than the longest hold.
  s.observe(ms(15000), ms(11000));
  EXPECT_EQ(s.hold(), static_cast<GstClockTimeDiff>(oc::SoundLateness::kMostHold));
  // A clock that starts over (a new running time) starts the lateness over.
  s.observe(ms(100), ms(90));
  EXPECT_EQ(s.hold(), ms(10) + kMargin);
}

// Timestamps that run ahead of the clock: every piece of sound arrives
// before its running time, but ffmpeg's third-of-a-second packets still
// trail the pictures. The pictures leave no sooner than the sound that came
// latest lets them (here about 50 ms before their own running time), not at
// once.
TEST(SoundLateness, SoundAheadOfTheClockStillHoldsThePicturesForIt) {
  oc::SoundLateness s;
  // Each packet covers 350 ms and arrives as its first part is due 40 ms
  // from now: its end is 390 ms ahead of the clock.
  for (int i = 0; i < 20; ++i) {
    const GstClockTimeDiff now = ms(1000) + i * ms(350);
    for (int piece = 0; piece < 16; ++piece) s.observe(now, now + ms(40) + (piece + 1) * ms(350) / 16);
  }
  auto hold = s.hold();
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold, -ms(40) - ms(350) / 16 + kMargin);
}

// A pause in the sound longer than two windows forgets the lateness from
// before it.
TEST(SoundLateness, ForgetsLatenessFromBeforeALongPause) {
  oc::SoundLateness s;
  s.observe(ms(1000), ms(600));
  EXPECT_EQ(s.hold(), ms(400) + kMargin);
  s.observe(ms(20000), ms(20000));
  EXPECT_EQ(s.hold(), kMargin);
  s.observe(ms(40000), ms(40000) + ms(100));
  EXPECT_EQ(s.hold(), -ms(100) + kMargin) << "only the sound after the pause counts";
}

}  // namespace
