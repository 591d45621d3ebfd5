// The timing an output keeps of what flows through it: the picture-rate
// meter behind the statistics and the sound lateness its pictures wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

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

TEST(SoundLateness, HoldsPicturesForTheSoundThatComesLateEverySecond) {
  oc::SoundLateness s;
  EXPECT_EQ(s.hold(), std::nullopt) << "no sound yet";
  // A packet of sound 300 ms late at its end.
  s.observe(ms(1000), ms(1100));
  s.observe(ms(1400), ms(1100));
  EXPECT_EQ(s.hold(), ms(300) + kMargin);
  // The seconds after it are 50 ms late: the late second holds the pictures
  // only while it is the only second that has ended, not once most seconds
  // were less late.
  s.observe(ms(2010), ms(1960));
  EXPECT_EQ(s.hold(), ms(300) + kMargin) << "the second that ended counts, not the one just begun";
  s.observe(ms(3010), ms(2960));
  EXPECT_EQ(s.hold(), ms(50) + kMargin);
  // Never more than the longest hold.
  for (int second = 6; second <= 14; ++second) s.observe(ms(second * 1000), ms(second * 1000 - 3000));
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

// A pause in the sound longer than the seconds remembered forgets the lateness from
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

// ---- Pictures held for their sound ----

// Pictures at 25 fps leave the hold for the multiplexer each at its running
// time plus the hold of the moment (and never before the one ahead of it),
// beside sound in 20 ms pieces, played out on running times. A stretch of
// sound that came late once (the first sound, held until the first picture,
// arriving at once; the machine stalling for most of a second) must neither
// hold every picture after it nor let them go together when it is
// forgotten; sound that comes late every time (a sender that packs it into
// long packets) still holds each picture until its sound is there.
struct LateSound {
  const char* name;
  int late_ms;          // how late each piece of sound arrives, after its end
  int packet_ms;        // the sender flushes the sound this often (0: each piece)
  int stall_from_ms;    // a stall: everything due in [from, to) arrives at `to`
  int stall_to_ms;      //   (none when equal)
};
void PrintTo(const LateSound& c, std::ostream* os) { *os << c.name; }

const LateSound kLateSound[] = {
    {"SteadySoundAfterTheFirstPicture", 30, 0, 0, 0},
    {"AStallOfTheWholeOutput", 30, 0, 6000, 6900},
    {"AStallLateInTheRun", 30, 0, 12000, 12800},
    {"ASenderWithLongSoundPackets", 10, 350, 0, 0},
};

class PicturesHeldForSound : public ::testing::TestWithParam<LateSound> {};

TEST_P(PicturesHeldForSound, LeaveEvenlyAndNoLaterThanTheirSound) {
  const LateSound& c = GetParam();
  constexpr int kFirstPicture = 1000, kEnd = 20000, kPiece = 20, kPeriod = 40, kPictureLate = 20;
  auto stalled = [&](int at) { return at >= c.stall_from_ms && at < c.stall_to_ms ? c.stall_to_ms : at; };
  // When the sound that ends at `end` arrives: all sound before the first
  // picture together with it, as the input holds it until then.
  auto sound_arrives = [&](int end) {
    int at = c.packet_ms > 0 ? (end + c.packet_ms - 1) / c.packet_ms * c.packet_ms : end;
    return stalled(std::max(at + c.late_ms, kFirstPicture + kPictureLate - 1));
  };
  oc::SoundLateness s;
  int next_end = kPiece;  // the next piece of sound not yet arrived
  auto sound_until = [&](int now) {
    for (; sound_arrives(next_end) <= now; next_end += kPiece) s.observe(ms(sound_arrives(next_end)), ms(next_end));
  };
  std::vector<int> leave, rts;
  std::vector<std::string> ahead;  // pictures that left before their sound
  int previous = 0;
  for (int rt = kFirstPicture; rt < kEnd; rt += kPeriod) {
    const int ready = std::max(stalled(rt + kPictureLate), previous);
    sound_until(ready);
    if (rt == kFirstPicture) s.pictures_begin();
    const auto hold = s.hold();
    const int out = hold ? std::max<int>(ready, rt + static_cast<int>(*hold / GST_MSECOND)) : ready;
    leave.push_back(out);
    rts.push_back(rt);
    previous = out;
    // From the second second on, each picture leaves only once the sound
    // up to its instant is there.
    if (rt >= kFirstPicture + 2000 && out < sound_arrives(rt / kPiece * kPiece)) {
      ahead.push_back(std::to_string(rt) + " ms");
    }
  }
  EXPECT_TRUE(ahead.empty()) << ahead.size() << " pictures left ahead of their sound, the first at " << ahead.front();
  // Evenly: after the first second no second of the run lets more than one
  // picture more go than its 25, outside a stall and the second after it.
  auto near_stall = [&](int from, int to) {
    return c.stall_to_ms > c.stall_from_ms && from < c.stall_to_ms + 1000 && to > c.stall_from_ms - 1000;
  };
  std::pair<long, int> busiest{0, 0};  // pictures, from
  for (int from = kFirstPicture + 1000; from + 1000 <= kEnd; from += 100) {
    if (near_stall(from, from + 1000)) continue;
    const long n = std::count_if(leave.begin(), leave.end(), [&](int t) { return t >= from && t < from + 1000; });
    busiest = std::max(busiest, std::pair{n, from});
  }
  EXPECT_LE(busiest.first, 26) << busiest.first << " pictures left in the second from " << busiest.second << " ms";
  // And no later than their sound needs: away from a stall, a picture
  // leaves at most one piece of sound and the margin after its sound.
  const int most = kPiece + c.packet_ms + c.late_ms + static_cast<int>(kMargin / GST_MSECOND);
  std::pair<int, int> longest{0, 0};  // held, picture
  for (std::size_t i = 0; i < leave.size(); ++i) {
    if (rts[i] < kFirstPicture + 1000 || near_stall(rts[i], rts[i])) continue;
    longest = std::max(longest, std::pair{leave[i] - rts[i], rts[i]});
  }
  EXPECT_LE(longest.first, most) << "the picture at " << longest.second << " ms was held " << longest.first << " ms";
}
INSTANTIATE_TEST_SUITE_P(Cases, PicturesHeldForSound, ::testing::ValuesIn(kLateSound),
                         [](const auto& info) { return std::string(info.param.name); });

// The same in a playing pipeline: the input holds its first second of sound
// until its first picture and then lets it go at once (as it does while
// the decoder waits for a key frame), after which sound and pictures come
// in time. Each picture reaches the multiplexer's side (here a sink) soon
// after its running time, not a second late for the seconds after the
// start. Judged on the pipeline clock's running time against each picture's.
TEST(PicturesHeldForSoundInAPipeline, AFirstSecondOfSoundLetGoAtOnceHoldsNoPictureAfterIt) {
  gst_init(nullptr, nullptr);
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=pictures is-live=true format=time caps=application/x-pictures ! queue name=hold ! "
      "fakesink name=mux_pictures sync=false async=false "
      "appsrc name=sound is-live=true format=time caps=application/x-sound ! "
      "fakesink name=mux_sound sync=false async=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  auto pad_of = [&](const char* element, const char* pad) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_object_unref(e);
    return p;
  };
  GstPad* held = pad_of("hold", "src");
  GstPad* sound_in = pad_of("mux_sound", "sink");
  oc::release_pictures_after_sound(held, sound_in);
  // How long after its running time each picture reached the sink.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<GstClockTime, GstClockTimeDiff>> late;  // picture running time, lateness
  } seen;
  GstPad* arrived = pad_of("mux_pictures", "sink");
  gst_pad_add_probe(
      arrived, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        GstElement* sink = GST_ELEMENT(GST_OBJECT_PARENT(pad));
        GstClock* clock = gst_element_get_clock(sink);
        if (buf && clock) {
          const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
          auto* s = static_cast<Seen*>(d);
          std::lock_guard lock(s->mu);
          s->late.emplace_back(GST_BUFFER_PTS(buf), GST_CLOCK_DIFF(GST_BUFFER_PTS(buf), now));
        }
        if (clock) gst_object_unref(clock);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  // The sound that reached the multiplexer's side.
  std::atomic<int> sound_pieces{0};
  gst_pad_add_probe(
      sound_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        static_cast<std::atomic<int>*>(d)->fetch_add(1);
        return GST_PAD_PROBE_OK;
      },
      &sound_pieces, nullptr);
  GstElement* pictures = gst_bin_get_by_name(GST_BIN(pipeline), "pictures");
  GstElement* sound = gst_bin_get_by_name(GST_BIN(pipeline), "sound");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  GstClock* clock = gst_element_get_clock(pipeline);
  ASSERT_NE(clock, nullptr);
  const GstClockTime base = gst_element_get_base_time(pipeline);
  auto push = [](GstElement* src, GstClockTime pts, GstClockTime length) {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = length;
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(src, "push-buffer", buf, &ret);
    gst_buffer_unref(buf);
  };
  constexpr GstClockTime kPiece = 20 * GST_MSECOND, kPeriod = 40 * GST_MSECOND, kFirst = GST_SECOND;
  GstClockTime sound_sent = 0;  // running time the sound so far covers
  for (GstClockTime t = kPiece; t <= 4 * GST_SECOND; t += kPiece) {
    GstClockID id = gst_clock_new_single_shot_id(clock, base + t);
    gst_clock_id_wait(id, nullptr);
    gst_clock_id_unref(id);
    if (t < kFirst) continue;  // the input holds the sound until the first picture
    for (; sound_sent + kPiece <= t; sound_sent += kPiece) push(sound, sound_sent, kPiece);
    if (t == kFirst) {
      // The held sound reaches the multiplexer ahead of the first picture,
      // which still has its encoder to pass.
      const int pieces = static_cast<int>(kFirst / kPiece);
      for (int i = 0; i < 200 && sound_pieces.load() < pieces; ++i) g_usleep(10000);
      ASSERT_GE(sound_pieces.load(), pieces);
    }
    if (t % kPeriod == 0) push(pictures, t, kPeriod);
  }
  // The last pictures on their way through the hold, however long it is.
  GstClockID id =
      gst_clock_new_single_shot_id(clock, base + 4 * GST_SECOND + oc::SoundLateness::kMostHold + GST_SECOND / 2);
  gst_clock_id_wait(id, nullptr);
  gst_clock_id_unref(id);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  std::vector<GstClockTimeDiff> after_first_second;
  {
    std::lock_guard lock(seen.mu);
    for (auto [pts, late] : seen.late) {
      if (pts >= kFirst + GST_SECOND) after_first_second.push_back(late);
    }
  }
  ASSERT_GE(after_first_second.size(), 50u) << "pictures of the seconds after the first";
  std::sort(after_first_second.begin(), after_first_second.end());
  // The sound comes in time: nine pictures in ten wait no more than the
  // margin and the scheduler, far from the second the first sound was late.
  const auto most = after_first_second[after_first_second.size() * 9 / 10];
  EXPECT_LT(most, 300 * GST_MSECOND) << "one picture in ten reached the multiplexer " << most / GST_MSECOND
                                     << " ms or more after its running time";
  gst_object_unref(clock);
  gst_object_unref(pictures);
  gst_object_unref(sound);
  gst_object_unref(arrived);
  gst_object_unref(held);
  gst_object_unref(sound_in);
  gst_object_unref(pipeline);
}

}  // namespace
