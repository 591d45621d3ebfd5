// The host-facing play clock of a file, and the arithmetic of the file
// source and its freeze bridges that needs no pipeline.
#include <gtest/gtest.h>

#include <cmath>

#include "../src/file_source_internal.h"
#include "zentor/files/file_freeze_bridge.h"
#include "zentor/files/file_transport.h"

using namespace zentor;
using namespace std::chrono_literals;
using file_transport::Clock;
using file_transport::FileTransport;
using file_transport::LoadedFile;

namespace {

// A transport whose clock the test moves.
struct Clocked {
  // Starts at 1000 s rather than at the clock's epoch, so a reading of it differs from a
  // default-constructed time point. It moves only when advance() is called, so the code between
  // two calls takes no time at all.
  Clock::time_point now = Clock::time_point{} + 1000s;
  // The callback keeps a pointer to this object and reads `now` through it. A Clocked must
  // therefore stay where it was built: a copy or a move would go on reading the first object's
  // time. `now` is declared before `t` so that it has its value before the transport can ask for
  // it.
  FileTransport t{[this] { return now; }};

  // The loader hands back a ready LoadedFile and opens nothing, so the path need not exist. The
  // check is an EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit Clocked(double duration, double fps = 24.0) {
    LoadedFile f;
    f.codec = "h264";
    f.duration = duration;
    f.frame_rate = fps;
    f.width = 320;
    f.height = 240;
    EXPECT_TRUE(t.load_file("/media/clip.mp4", [&](const std::string&) -> Result<LoadedFile> { return f; }));
  }
  // The cast drops any part below one tick of the clock, so positions reached through fractional
  // seconds are better compared with a tolerance.
  void advance(double seconds) { now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)); }
};

TEST(PlayClock, NewTransportDefaults) {
  FileTransport t;
  auto s = t.get_state();
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.speed, 1.0);
  EXPECT_EQ(s.frame_rate, 24.0);
  EXPECT_TRUE(s.keep_pitch);
  EXPECT_FALSE(s.loop_enabled);
  EXPECT_FALSE(s.in_point || s.out_point);
  EXPECT_EQ(s.file_path, "");
  // Compared as text, so the order of the keys, `0.0` for a whole double and `null` for a point
  // that is not set are all part of what is checked.
  EXPECT_EQ(file_transport::to_json(s).dump(),
            R"({"codec":"","duration":0.0,"filePath":"","frameRate":24.0,"height":0,"inPoint":null,"keepPitch":true,)"
            R"("loopEnabled":false,"outPoint":null,"playing":false,"position":0.0,"speed":1.0,"width":0})");
}

// From 10, 3 s at double speed reach 10 + 3 x 2 = 16.
TEST(PlayClock, AdvancesWithWallTimeAtItsSpeed) {
  Clocked c(60);
  c.t.seek(10);
  c.t.set_speed(2.0);
  c.t.play();
  c.advance(3);
  EXPECT_DOUBLE_EQ(c.t.get_state().position, 16.0);
  // A speed change while playing keeps the position it reached.
  c.t.set_speed(0.5);
  // Only the time after the change runs at the new speed: 16 + 2 x 0.5 = 17. Applying 0.5 to all 5
  // s since play would give 12.5.
  c.advance(2);
  EXPECT_DOUBLE_EQ(c.t.get_state().position, 17.0);
  c.t.pause();
  c.advance(5);
  EXPECT_DOUBLE_EQ(c.t.get_state().position, 17.0);
  // A paused clock holds no anchor, which is why the 5 s that passed left the position at 17.
  EXPECT_FALSE(c.t.has_anchor());
}

TEST(PlayClock, EndOfRangeLoopsOrStops) {
  struct Case {
    bool loop;
    double in, out, play_from, after;
    double position;
    bool playing;
  } cases[] = {
      {true, 5, 10, 5, 7, 7, true},    // computes 12: wraps to 7
      {false, 5, 10, 5, 7, 10, false},  // stops at the out point
      {true, 6, 6, 6, 1, 6, true},     // equal points: back to the in point every time
      {true, 0, 10, 9, 13.5, 2.5, true},
  };
  // The last row passes the end more than once: 9 + 13.5 = 22.5 in a range of 10 leaves 2.5 after
  // two laps. The row with equal points has a range of length zero, where a remainder by the
  // length would have no meaning.
  for (const auto& k : cases) {
    Clocked c(60);
    c.t.set_in_point(k.in);
    c.t.set_out_point(k.out);
    c.t.set_loop(k.loop);
    c.t.seek(k.play_from);
    c.t.play();
    c.advance(k.after);
    auto s = c.t.get_state();
    EXPECT_NEAR(s.position, k.position, 1e-9) << k.play_from << "+" << k.after;
    EXPECT_EQ(s.playing, k.playing);
    // Looked at after get_state has met the end: a looping clock still has an anchor to run from,
    // a stopped one has none.
    EXPECT_EQ(c.t.has_anchor(), k.playing);
  }
}

// With no out point the duration is the end, and looping is off by default, so 10 s of play in a 3
// s file stops at exactly 3.
TEST(PlayClock, PlainEndWithoutOutPoint) {
  Clocked c(3);
  c.t.play();
  c.advance(10);
  auto s = c.t.get_state();
  EXPECT_EQ(s.position, 3.0);
  EXPECT_FALSE(s.playing);
}

// The end is taken as 0.1 s before the last position, here 60 - 0.1 = 59.9, while a seek may go to
// the full 60. A seek to NaN lands on 0.
TEST(PlayClock, ClampsAndSteps) {
  Clocked c(60);
  c.t.go_to_end();
  EXPECT_NEAR(c.t.get_state().position, 59.9, 1e-9);
  c.t.seek(1e9);
  EXPECT_EQ(c.t.get_state().position, 60.0);
  c.t.seek(std::nan(""));
  EXPECT_EQ(c.t.get_state().position, 0.0);
  c.t.seek(-3);
  EXPECT_EQ(c.t.get_state().position, 0.0);
  c.t.set_position(-3);  // no clamp
  EXPECT_EQ(c.t.get_state().position, -3.0);

  // Speeds are held between 0.1 and 4, and NaN becomes the lowest speed rather than being stored,
  // since it would spoil each position computed from it.
  for (auto [asked, stored] : {std::pair{0.05, 0.1}, {8.0, 4.0}, {std::nan(""), 0.1}, {1.5, 1.5}}) {
    c.t.set_speed(asked);
    EXPECT_EQ(c.t.get_state().speed, stored) << asked;
  }

  // One step is one frame, 1/24 s or about 0.042 s here. From 59.99 and from 0.01 that would leave
  // the file, so those two steps stop at 60 and 0.
  c.t.seek(1.0);
  c.t.step_forward();
  EXPECT_NEAR(c.t.get_state().position, 1.0 + 1.0 / 24, 1e-9);
  c.t.seek(59.99);
  c.t.step_forward();
  EXPECT_EQ(c.t.get_state().position, 60.0);
  c.t.seek(0.01);
  c.t.step_backward();
  EXPECT_EQ(c.t.get_state().position, 0.0);

  // With a frame rate of 0 a step acts as if it were endlessly long: forward goes to the end of
  // the file, backward to its start, and the position stays finite.
  Clocked zero_rate(5, 0.0);
  zero_rate.t.step_forward();
  EXPECT_EQ(zero_rate.t.get_state().position, 5.0);
  zero_rate.t.step_backward();
  EXPECT_EQ(zero_rate.t.get_state().position, 0.0);
}

TEST(PlayClock, PointsStopAndStart) {
  Clocked c(60);
  c.t.seek(12);
  c.t.set_in_point(std::nullopt);  // the position
  c.t.set_out_point(30);
  auto s = c.t.get_state();
  EXPECT_EQ(s.in_point, 12.0);
  EXPECT_EQ(s.out_point, 30.0);
  c.t.seek(20);
  c.t.go_to_start();
  EXPECT_EQ(c.t.get_state().position, 12.0);
  // The out point takes the place of the duration here: 30 - 0.1 = 29.9.
  c.t.go_to_end();
  EXPECT_NEAR(c.t.get_state().position, 29.9, 1e-9);
  c.t.play();
  // Unlike pause, stop also moves the position, back to the in point at 12.
  c.t.stop();
  s = c.t.get_state();
  EXPECT_EQ(s.position, 12.0);
  EXPECT_FALSE(s.playing);
  c.t.clear_in_out_points();
  s = c.t.get_state();
  EXPECT_FALSE(s.in_point || s.out_point);
}

TEST(PlayClock, SnapshotLeavesTheClockAlone) {
  Clocked c(60);
  c.t.set_loop(true);
  c.t.set_out_point(2);
  c.t.play();
  c.advance(2.5);
  auto snap = c.t.snapshot();  // would wrap and re-anchor
  EXPECT_NEAR(snap.position, 0.5, 1e-9);
  c.advance(0.25);
  EXPECT_NEAR(c.t.get_state().position, 0.75, 1e-9);
}

TEST(PlayClock, LoadKeepsSettingsAndFailureChangesNothing) {
  Clocked c(60);
  c.t.set_speed(2);
  c.t.set_loop(true);
  c.t.set_keep_pitch(false);
  c.t.set_in_point(3);
  c.t.seek(9);
  c.t.play();
  // The loader's error comes back with its message unchanged, and the old file goes on playing as
  // if nothing had been asked.
  auto refused = c.t.load_file("/media/other.mov", [](const std::string&) -> Result<LoadedFile> {
    return Error("Probe unavailable: earlier probes are stuck, restart Zentor");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Probe unavailable: earlier probes are stuck, restart Zentor");
  EXPECT_EQ(c.t.get_state().file_path, "/media/clip.mp4");
  EXPECT_TRUE(c.t.get_state().playing);

  LoadedFile f;
  f.codec = "prores";
  f.duration = 5;
  f.frame_rate = 25;
  ASSERT_TRUE(c.t.load_file("/media/other.mov", [&](const std::string&) -> Result<LoadedFile> { return f; }));
  auto s = c.t.get_state();
  EXPECT_EQ(s.file_path, "/media/other.mov");
  EXPECT_EQ(s.codec, "prores");
  EXPECT_EQ(s.position, 0.0);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.speed, 2.0);
  EXPECT_TRUE(s.loop_enabled);
  EXPECT_FALSE(s.keep_pitch);
  // The in point outlives the load although the position goes to 0, so a new file begins ahead of
  // it.
  EXPECT_EQ(s.in_point, 3.0);
}

// ---- The file source's own arithmetic ----

TEST(SourcePoints, StoredAsNanosecondsOrNotSet) {
  using file_source::kUnset;
  // A missing, negative, NaN or infinite time all become the one "not set" value. Zero must stay
  // apart from it, because 0.0 is a real point at the start of the file.
  EXPECT_EQ(file_source::seconds_to_point(std::nullopt), kUnset);
  EXPECT_EQ(file_source::seconds_to_point(-0.5), kUnset);
  EXPECT_EQ(file_source::seconds_to_point(std::nan("")), kUnset);
  EXPECT_EQ(file_source::seconds_to_point(INFINITY), kUnset);
  EXPECT_EQ(file_source::seconds_to_point(1.5), 1'500'000'000u);
  EXPECT_EQ(file_source::seconds_to_point(0.0), 0u);
  EXPECT_EQ(file_source::point_to_seconds(kUnset), std::nullopt);
  EXPECT_EQ(file_source::point_to_seconds(2'250'000'000u), 2.25);
}

// The thresholds in the rows fit half the wall time of one pass, at most 5 s. From 10 s to 12 s at
// double speed a pass takes 1 s, giving 500 ms; a 400 ms file gives 200 ms. Up to 250 ms after the
// last restart the 12 s rows count another end as a duplicate.
TEST(LoopGuard, FirstRestartsDuplicatesAreIgnoredEarlyEndsHold) {
  using file_source::LoopDecision;
  auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t s = 1'000'000'000;
  struct Case {
    bool has_last;
    int since_ms;
    std::uint64_t duration, in_point;
    double speed;
    LoopDecision d;
  } cases[] = {
      {false, 0, 12 * s, file_source::kUnset, 1.0, LoopDecision::Restart},
      {true, 100, 12 * s, file_source::kUnset, 1.0, LoopDecision::Duplicate},
      {true, 250, 12 * s, file_source::kUnset, 1.0, LoopDecision::Duplicate},
      {true, 251, 12 * s, file_source::kUnset, 1.0, LoopDecision::NoProgress},
      {true, 5000, 12 * s, file_source::kUnset, 1.0, LoopDecision::Restart},  // capped at 5 s
      {true, 499, 12 * s, 10 * s, 2.0, LoopDecision::NoProgress},             // threshold 500 ms
      {true, 500, 12 * s, 10 * s, 2.0, LoopDecision::Restart},
      {true, 300, 400'000'000, file_source::kUnset, 1.0, LoopDecision::Restart},  // threshold 200 ms
  };
  for (const auto& k : cases) {
    // Both times are made from t0, so the limits are met to the millisecond without sleeping.
    auto last = k.has_last ? std::optional(t0) : std::nullopt;
    EXPECT_EQ(file_source::decide_loop_restart(last, t0 + std::chrono::milliseconds(k.since_ms), k.duration,
                                               k.in_point, k.speed),
              k.d)
        << k.since_ms << " ms";
  }
}

TEST(DecoderChoice, KeepsHighDepthAndFullRangeAwayFromALossyDecoder) {
  using file_source::DecoderAnswer;
  using C = file_source::DecoderCandidate;
  // The candidate's flags are filled in by position and are all of one type, so reordering its
  // fields would still compile and quietly change what the rows mean.
  struct Case {
    C c;
    DecoderAnswer a;
  } cases[] = {
      {{false, true, true, false, true, true}, DecoderAnswer::Try},  // not a video decoder
      {{true, false, false, false, true, true}, DecoderAnswer::Try},  // 8-bit limited: anything goes
      {{true, true, false, true, false, false}, DecoderAnswer::TrySystemMemory},
      {{true, true, false, true, true, true}, DecoderAnswer::TrySystemMemory},  // lists P010
      {{true, true, false, false, true, true}, DecoderAnswer::Skip},
      {{true, false, true, true, true, true}, DecoderAnswer::Skip},  // full range
      {{true, false, true, false, true, false}, DecoderAnswer::Try},  // no software decoder to take over
      {{true, true, false, false, true, false}, DecoderAnswer::TrySystemMemory},
      {{true, false, true, false, false, true}, DecoderAnswer::Try},
      {{true, true, true, false, false, true}, DecoderAnswer::TrySystemMemory},
  };
  // The number in a failure message counts from 0. Cases 4 and 7 differ only in the last flag:
  // without a software decoder to take over, Skip turns into TrySystemMemory.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(file_source::decide_decoder(cases[i].c), cases[i].a) << "case " << i;
  }
}

// ---- Freeze bridge arithmetic ----

TEST(FreezeBridge, FrameDurations) {
  using file_freeze_bridge::frame_duration_ns;
  EXPECT_EQ(frame_duration_ns(25, 1), 40'000'000u);
  // 1001/30000 s is 33,366,666.67 ns, and the fraction is dropped.
  EXPECT_EQ(frame_duration_ns(30000, 1001), 33'366'666u);
  // A zero in either part counts as 1, so there is no division by zero: 0/1 gives one second and
  // 60/0 the same as 60/1.
  EXPECT_EQ(frame_duration_ns(0, 1), 1'000'000'000u);
  EXPECT_EQ(frame_duration_ns(60, 0), 16'666'666u);
}

TEST(FreezeBridge, SilenceChunks) {
  using file_freeze_bridge::silence_chunk;
  // A chunk keeps about the length of 1024 samples at 48 kHz. At 44.1 kHz that is 940.8 samples,
  // made 941, and the duration is then worked out from the whole samples. Rate and sample size of
  // zero still give one sample and one byte, so a chunk is never empty.
  auto a = silence_chunk(48000, 8);
  EXPECT_EQ(a.samples, 1024u);
  EXPECT_EQ(a.bytes, 8192u);
  EXPECT_EQ(a.duration_ns, 21'333'333u);
  auto b = silence_chunk(44100, 8);
  EXPECT_EQ(b.samples, 941u);
  EXPECT_EQ(b.duration_ns, 21'337'868u);
  auto c = silence_chunk(96000, 8);  // twice the rate of a 2x plain branch
  EXPECT_EQ(c.samples, 2048u);
  EXPECT_EQ(c.duration_ns, a.duration_ns);
  auto d = silence_chunk(0, 0);
  EXPECT_EQ(d.samples, 1u);
  EXPECT_EQ(d.bytes, 1u);
}

// The first argument is the cursor, up to which audio has already gone out; then come the buffer's
// start, length, rate, bytes per sample and size. 960 samples at 48 kHz are 20 ms. A cut moves the
// start to the cursor and shortens the duration by as much, so the end stays put. Rounding the cut
// down instead would leave part of a sample overlapping.
TEST(FreezeBridge, AudioIsCutToTheCursorByWholeSamples) {
  using file_freeze_bridge::place_audio;
  const std::uint64_t ms = 1'000'000;
  // No overlap: as it is.
  auto a = place_audio(100 * ms, 100 * ms, 20 * ms, 48000, 8, 960 * 8);
  EXPECT_FALSE(a.drop);
  EXPECT_EQ(a.cut_bytes, 0u);
  EXPECT_EQ(a.pts, 100 * ms);
  EXPECT_EQ(a.duration, 20 * ms);
  EXPECT_EQ(a.new_cursor, 120 * ms);
  // 5 ms overlap: 240 samples cut from the front.
  auto b = place_audio(105 * ms, 100 * ms, 20 * ms, 48000, 8, 960 * 8);
  EXPECT_FALSE(b.drop);
  EXPECT_EQ(b.cut_bytes, 240u * 8);
  EXPECT_EQ(b.pts, 105 * ms);
  EXPECT_EQ(b.duration, 15 * ms);
  // A part of a sample counts as a whole one.
  auto c = place_audio(100 * ms + 1, 100 * ms, 20 * ms, 48000, 8, 960 * 8);
  EXPECT_EQ(c.cut_bytes, 8u);
  // Covered completely: dropped.
  EXPECT_TRUE(place_audio(130 * ms, 100 * ms, 20 * ms, 48000, 8, 960 * 8).drop);
  // A cursor exactly at the buffer's end, 100 + 20 = 120 ms, already covers it, so no empty buffer
  // is left over.
  EXPECT_TRUE(place_audio(120 * ms, 100 * ms, 20 * ms, 48000, 8, 960 * 8).drop);
}

TEST(FreezeBridge, DownstreamErrorsNeverShowThePassphrase) {
  using file_freeze_bridge::redact_bus_text;
  struct Case {
    std::string in;
    std::optional<std::string> pass;
    std::string out;
  } cases[] = {
      {"uri srt://h:1?passphrase=s3cret&latency=120 failed", std::nullopt,
       "uri srt://h:1?passphrase=***&latency=120 failed"},
      {"property passphrase=\"two words\" (x)", std::nullopt, "property passphrase=\"***\" (x)"},
      {"passphrase='q' and passphrase=z)", std::nullopt, "passphrase='***' and passphrase=***)"},
      {"unclosed passphrase=\"abc def", std::nullopt, "unclosed passphrase=\"***"},
      {"key longsecret01 rejected", std::string("longsecret01"), "key *** rejected"},
      {"a longsecret01 b passphrase=longsecret01&mode=caller", std::string("longsecret01"),
       "a *** b passphrase=***&mode=caller"},
      {"nothing secret", std::string("pw"), "nothing secret"},
  };
  // A bare value ends at `&` or `)`, a quoted one at its closing quote, and an unclosed quote
  // hides the rest of the text. A passphrase given as the second argument is also replaced where
  // no key stands before it.
  for (const auto& k : cases) EXPECT_EQ(redact_bus_text(k.in, k.pass), k.out) << k.in;
}

}  // namespace
