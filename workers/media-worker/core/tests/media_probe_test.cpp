// The probe's rules one by one (frame-rate choice, pixel-format names, colour
// names, codec names), its watchdog with short time limits, and the one-frame
// preview compared with ffmpeg's decode of the same file.
#include <gst/gst.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "zentor/core/media_probe.h"

namespace {

namespace mp = zentor::media_probe;
namespace zt = zentor::testing;
using zentor::fps_state::FrameRateSource;
using namespace std::chrono_literals;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

TEST(MediaProbeRules, FrameRateChoice) {
  struct Case {
    std::int32_t num, den;
    std::optional<double> scanned;
    std::int32_t want_num, want_den;
    FrameRateSource source;
    double fps;
  };
  // A scanned rate near the container's may refine it: 30/1 scanned as 29.97 becomes 30000/1001.
  // With 25.001 the fraction stays 25/1 and its source stays Caps, yet the reported fps is the
  // scanned 25.001. A container rate of 0/1 counts as unknown, so the scan decides, or 24/1 when
  // there is no scan either.
  const Case cases[] = {
      {30, 1, 29.97, 30000, 1001, FrameRateSource::Scan, 29.97},
      {25, 1, 25.001, 25, 1, FrameRateSource::Caps, 25.001},
      {0, 1, std::nullopt, 24, 1, FrameRateSource::Fallback, 24.0},
      {0, 1, 12.5, 25, 2, FrameRateSource::Scan, 12.5},
      {30000, 1001, std::nullopt, 30000, 1001, FrameRateSource::Caps, 30000.0 / 1001},
      {25, 1, 50.0, 25, 1, FrameRateSource::Caps, 25.0},  // far off: the container wins
  };
  for (const auto& c : cases) {
    const auto r = mp::choose_frame_rate(c.num, c.den, c.scanned);
    EXPECT_EQ(r.info.num, c.want_num) << c.num << "/" << c.den;
    EXPECT_EQ(r.info.den, c.want_den) << c.num << "/" << c.den;
    EXPECT_EQ(r.info.source, c.source) << c.num << "/" << c.den;
    EXPECT_NEAR(r.fps, c.fps, 1e-9);
  }
  struct Fraction {
    double fps;
    std::uint32_t num, den;
  };
  // 29.97 must give 30000/1001, not the literal 2997/100, and 12.5 must come out reduced as 25/2.
  for (const auto& f : {Fraction{29.97, 30000, 1001}, Fraction{25.0, 25, 1}, Fraction{12.5, 25, 2},
                        Fraction{59.94, 60000, 1001}, Fraction{23.976, 24000, 1001}}) {
    EXPECT_EQ(mp::fps_to_fraction(f.fps), (zentor::fps_state::Rational{f.num, f.den})) << f.fps;
  }
}

TEST(MediaProbeRules, PixelFormatNames) {
  auto colour = [](std::optional<std::string> space, std::optional<std::uint32_t> code, std::optional<std::string> range) {
    mp::MediaProbeInfo i;
    i.color_space = std::move(space);
    i.color_space_code = code;
    i.color_range = std::move(range);
    return i;
  };
  struct Case {
    std::optional<std::uint8_t> depth;
    std::optional<std::string> chroma;
    mp::MediaProbeInfo colour;
    std::optional<std::string> want;
  };
  // Full range changes the name only by the j in yuvj420p. RGB is recognised by the name "gbr" or
  // by code 0 alone, and only with 4:4:4, so gbr with 4:2:2 has no name. A missing or unlisted
  // depth or chroma gives nullopt, not a nearby format.
  const Case cases[] = {
      {8, "4:2:0", colour("bt709", 1, "limited"), "yuv420p"},
      {8, "4:2:0", colour("bt709", 1, "full"), "yuvj420p"},
      {10, "4:2:2", colour("bt709", 1, "limited"), "yuv422p10le"},
      {12, "4:4:4", colour("gbr", 0, std::nullopt), "gbrp12le"},
      {8, "4:4:4", colour(std::nullopt, 0, std::nullopt), "gbrp"},
      {8, "4:2:2", colour("gbr", 0, std::nullopt), std::nullopt},
      {9, "4:2:0", colour(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {std::nullopt, "4:2:0", colour(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {10, "4:1:1", colour(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    // The depth is cast to int because a uint8_t would be printed as a character; -1 stands for no
    // depth.
    EXPECT_EQ(mp::pix_fmt_name(c.depth, c.chroma, c.colour), c.want)
        << (c.depth ? int(*c.depth) : -1) << " " << c.chroma.value_or("-");
  }
}

TEST(MediaProbeRules, CodecAndColourNames) {
  struct Case {
    const char* caps;
    const char* codec;
  };
  // The MPEG caps share one media type for several codecs, so the mpegversion field has to decide:
  // for audio, 1 gives mp3 and 4 gives aac.
  const Case cases[] = {
      {"video/x-h264", "h264"},         {"video/x-h265", "hevc"},        {"video/mpeg, mpegversion=2", "mpeg2video"},
      {"video/mpeg, mpegversion=4", "mpeg4"}, {"audio/mpeg, mpegversion=1", "mp3"}, {"audio/mpeg, mpegversion=4", "aac"},
      {"image/jpeg", "mjpeg"},          {"audio/x-raw", "pcm"},           {"video/x-theora", "theora"},
      {"audio/x-flac", "flac"},         {"video/x-prores", "prores"},
  };
  for (const auto& c : cases) {
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr);
    // The structure belongs to the caps, so it is used before they are unreferenced.
    EXPECT_EQ(mp::codec_short_name(gst_caps_get_structure(caps, 0)), c.codec);
    gst_caps_unref(caps);
  }
  EXPECT_EQ(mp::transfer_name(GST_VIDEO_TRANSFER_ARIB_STD_B67).name, "arib-std-b67");
  EXPECT_EQ(mp::transfer_name(GST_VIDEO_TRANSFER_ARIB_STD_B67).code, 18u);
  EXPECT_FALSE(mp::transfer_name(GST_VIDEO_TRANSFER_GAMMA18).name.has_value());
  EXPECT_EQ(mp::primaries_name(GST_VIDEO_COLOR_PRIMARIES_EBU3213).name, "jedec-p22");
  // Name and code are optional separately: these primaries have a name but no code, while the
  // gamma 1.8 transfer above has no name.
  EXPECT_FALSE(mp::primaries_name(GST_VIDEO_COLOR_PRIMARIES_EBU3213).code.has_value());
  EXPECT_EQ(mp::matrix_name(GST_VIDEO_COLOR_MATRIX_BT2020).name, "bt2020nc");
  EXPECT_EQ(mp::range_name(GST_VIDEO_COLOR_RANGE_UNKNOWN).name, std::nullopt);
}

// A job the test holds until it lets it go.
class Gate {
 public:
  // The flag is set under the mutex so that a waiter cannot miss the wake-up between its check and
  // its sleep. A gate stays open, so opening it twice or waiting on it late does no harm.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(MediaProbeWatchdog, StuckJobsAreCountedUntilTheyEnd) {
  using R = zentor::Result<int>;
  // The count is shared by the whole process and the checks below use absolute numbers, so the
  // test must start from zero.
  ASSERT_EQ(mp::stuck_jobs(), 0u);
  EXPECT_EQ(mp::run_with_watchdog<int>("Probe", 1s, [] { return R(7); }).value(), 7);
  EXPECT_EQ(mp::run_with_watchdog<int>("Probe", 1s, [] { return R(zentor::Error("bad file")); }).error().message,
            "bad file");
  // An exception in the job comes back as an error made from the label, without the exception's
  // own text.
  EXPECT_EQ(mp::run_with_watchdog<int>("Preview", 1s, []() -> R { throw std::runtime_error("x"); }).error().message,
            "Preview failed");

  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_unique<Gate>());
    // The job outlives this loop turn, so it captures the pointer by value. The gate is held by
    // unique_ptr, so its address stays the same when the vector grows.
    Gate* g = gates.back().get();
    auto r = mp::run_with_watchdog<int>("Probe", 50ms, [g] {
      g->wait();
      return R(1);
    });
    // The message gives the limit in whole seconds, so 50 ms reads as 0 s.
    EXPECT_EQ(r.error().message, "Probe timed out after 0 s");
  }
  EXPECT_EQ(mp::stuck_jobs(), 4u);
  std::atomic<bool> ran{false};
  // With four jobs stuck the next is refused without being started. The label differs from that of
  // the stuck jobs, which shows that probes and previews share one count.
  auto refused = mp::run_with_watchdog<int>("Preview", 1s, [&] {
    ran = true;
    return R(1);
  });
  EXPECT_EQ(refused.error().message, "Preview unavailable: earlier probes are stuck, restart Zentor");
  EXPECT_FALSE(ran);

  gates[0]->open();
  // The count drops when the job itself ends, a little after its gate opens, so it is polled for
  // up to 2 s.
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       mp::stuck_jobs() != 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mp::stuck_jobs(), 3u);
  // Three stuck jobs still leave room for a new one, so a single job ending is enough to lift the
  // refusal.
  EXPECT_EQ(mp::run_with_watchdog<int>("Probe", 1s, [] { return R(2); }).value(), 2);
  for (auto& g : gates) g->open();
  // This wait also protects the gates: a job must be done with its gate before the vector is
  // destroyed at the end of the test.
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       mp::stuck_jobs() != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mp::stuck_jobs(), 0u);

  // Jobs finishing right at their limit never leave the count raised.
  for (int i = 0; i < 200; ++i) {
    (void)mp::run_with_watchdog<int>("Probe", 1ms, [] {
      // The job lasts about as long as its limit, so either side may win the race from one run to
      // the next. Both outcomes are fine and the result is dropped; only the count afterwards
      // matters.
      std::this_thread::sleep_for(1ms);
      return R(1);
    });
  }
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       mp::stuck_jobs() != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(mp::stuck_jobs(), 0u);
}

// The one-frame preview: a JPEG of the requested size that ffmpeg decodes to
// the picture ffmpeg itself decodes from the file, whatever the position.
TEST(MediaProbePreview, FrameAtAPositionAsJpeg) {
  // Every frame of this clip is the same picture, so ffmpeg's first frame is the right reference
  // for any position.
  const auto file = zt::fixture("still_854x480.mp4");
  struct Case {
    std::int32_t w, h;
    double position;
  };
  // The cases cover the full size, a half size with an odd width, and a negative position, which
  // must still give a picture.
  for (const auto& c : {Case{854, 480, 0.0}, Case{427, 240, 1.2}, Case{320, 180, -3.0}}) {
    auto jpeg = mp::run_preview_with_watchdog(file.string(), c.w, c.h, c.position);
    ASSERT_TRUE(jpeg) << jpeg.error().full_text();
    const auto got = zt::decode_jpeg(jpeg.value());
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
    // The margin of 8 levels out of 255 leaves room for JPEG loss and for different scalers. A
    // failed decode or a wrong size gives 1e9 and so cannot pass.
    EXPECT_LT(zt::mean_abs_error(got.rgb, zt::ffmpeg_rgb_frame(file, c.w, c.h)), 8.0) << c.w << "x" << c.h;
  }
  auto missing = mp::run_preview_with_watchdog("/nonexistent/clip.mp4", 320, 180, 0.0);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix only; the rest of the message may vary.
  EXPECT_EQ(missing.error().message.rfind("Preview decode failed: ", 0), 0u) << missing.error().message;
  EXPECT_EQ(mp::path_to_file_uri("relative/clip.mp4").error().message, "Invalid file path");
  // The space becomes %20 and the percent sign %25, while the slashes stay as separators.
  EXPECT_EQ(mp::path_to_file_uri("/a b/c%.mp4").value(), "file:///a%20b/c%25.mp4");
}

}  // namespace
