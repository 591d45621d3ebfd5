// The timing an output keeps of what flows through it: the sound lateness its
// pictures wait for.
#include <gtest/gtest.h>

#include "../src/even_release.h"

namespace oc = zentor::output_consumer;

namespace {

// ---- Sound lateness ----

constexpr GstClockTime ms(std::uint64_t v) { return v * GST_MSECOND; }

TEST(SoundLateness, HoldsPicturesForTheLatestSoundOfTheLastWindows) {
  oc::SoundLateness s;
  EXPECT_EQ(s.hold(), 0u) << "no sound yet";
  // Sound that arrives before its time asks for nothing.
  s.observe(ms(1000), ms(1100));
  EXPECT_EQ(s.hold(), 0u);
  // A packet of sound 300 ms late at its end.
  s.observe(ms(1400), ms(1100));
  EXPECT_EQ(s.hold(), ms(300) + oc::SoundLateness::kMargin);
  // Less late sound does not lower the hold while that one is remembered.
  s.observe(ms(5000), ms(4950));
  s.observe(ms(7000), ms(6950));
  EXPECT_EQ(s.hold(), ms(300) + oc::SoundLateness::kMargin);
  // Two windows later only the 50 ms are left.
  s.observe(ms(12000), ms(11950));
  EXPECT_EQ(s.hold(), ms(50) + oc::SoundLateness::kMargin);
  // Never more than the longest hold.
  s.observe(ms(15000), ms(11000));
  EXPECT_EQ(s.hold(), oc::SoundLateness::kMostHold);
  // A clock that starts over (a new running time) starts the lateness over.
  s.observe(ms(100), ms(90));
  EXPECT_EQ(s.hold(), ms(10) + oc::SoundLateness::kMargin);
}

// A pause in the sound longer than two windows forgets the lateness from
// before it.
TEST(SoundLateness, ForgetsLatenessFromBeforeALongPause) {
  oc::SoundLateness s;
  s.observe(ms(1000), ms(600));
  EXPECT_EQ(s.hold(), ms(400) + oc::SoundLateness::kMargin);
  s.observe(ms(20000), ms(20000));
  EXPECT_EQ(s.hold(), 0u);
}

}  // namespace
