/*
 * Runs metadata taps, which save JPEG stills from a branch hung on a tee, against a live test
 * pipeline and a temporary directory. A tap is started first, and the record that returns is then
 * registered under a tap id and a source id; later calls find it by either one. Stopping by source
 * has to take down each tap of that source, give its tee pad back and forget its id. The remaining
 * tests check the rate and file name conversions, and that a failed start leaves the pipeline as
 * it was.
 */
#include "zentor/outputs/metadata_tap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loopback.h"
#include "test_media.h"
#include "log_capture.h"

namespace mt = zentor::metadata_tap;
namespace fs = std::filesystem;
using zentor::testing::eventually;

namespace {

// A directory that is missing or cannot be opened counts as 0, because the error code turns the
// failure into an empty walk.
std::size_t jpeg_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jpg") ++n;
  }
  return n;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/zentor-metatap-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(MetadataTap, RatesAndLocations) {
  struct Case {
    double rate;
    mt::Fraction expect;
  };
  // 29.97 is expected as 2997/100, exact hundredths rather than the broadcast 30000/1001, and
  // 0.001 is too small to survive and becomes 0/1.
  for (const auto& c : {Case{2, {2, 1}}, Case{0.5, {1, 2}}, Case{29.97, {2997, 100}}, Case{25, {25, 1}},
                        Case{0.001, {0, 1}}}) {
    EXPECT_EQ(mt::tap_framerate(c.rate), c.expect) << c.rate;
  }
  EXPECT_EQ(mt::tap_location("/a/b/"), "/a/b/frame_%05d.jpg");
  EXPECT_EQ(mt::tap_location("/a/b"), "/a/b/frame_%05d.jpg");
  // The result is a printf-style pattern, so percent signs from the directory are doubled and
  // frame_%05d stays the one live conversion.
  EXPECT_EQ(mt::tap_location("/a/100%/%d"), "/a/100%%/%%d/frame_%05d.jpg");
}

TEST(MetadataTap, StillsLandInADirectoryWithPercentSignsAndOnlyTheNewestFourStay) {
  zentor::testing::ensure_gst();
  TempDir tmp;
  // If these percent signs were not escaped, they would be read as conversions and the stills
  // would go elsewhere or nowhere.
  const fs::path dir = tmp.path / "100% sure" / "%s%n%d";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! tee name=vt allow-not-linked=true "
      "vt. ! queue ! fakesink sync=false",
      &err);
  ASSERT_TRUE(pipe) << (err ? err->message : "");
  GstElement* tee = gst_bin_get_by_name(GST_BIN(pipe), "vt");
  gst_element_set_state(pipe, GST_STATE_PLAYING);

  auto rec = mt::start_tap(pipe, tee, "tap1", dir.string() + "/", 10.0);
  ASSERT_TRUE(rec.ok()) << rec.error().full_text();
  mt::register_tap("tap1", "srcA", std::move(rec.value()));
  EXPECT_EQ(mt::tap_source_id("tap1"), "srcA");
  // With four stills kept at 10 per second, the first one lasts about 0.4 seconds, long enough for
  // the 10 ms polling to see it.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "frame_00000.jpg"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "frame_00008.jpg"); }, std::chrono::seconds(30)));
  // frame_00008 is the ninth still, so at least five older ones must be gone by now.
  EXPECT_LE(jpeg_count(dir), 4u);
  EXPECT_EQ(jpeg_count(tmp.path / "100% sure"), 0u);  // nothing beside the directory

  // A second tap of the same source; retiring the source stops both.
  auto rec2 = mt::start_tap(pipe, tee, "tap2", (tmp.path / "two").string(), 0.5);
  ASSERT_TRUE(rec2.ok()) << rec2.error().full_text();
  mt::register_tap("tap2", "srcA", std::move(rec2.value()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(mt::stop_taps_for_source("srcA"), 2u);
  std::string log = captured_log();
  EXPECT_NE(log.find("[native-worker] [SRT-SRC] stopped 2 metadata tap(s) for retiring source srcA"),
            std::string::npos);
  EXPECT_FALSE(mt::tap_source_id("tap1"));
  EXPECT_FALSE(mt::stop_tap("tap1"));
  GstElement* gone = gst_bin_get_by_name(GST_BIN(pipe), "metatap-tap1");
  EXPECT_EQ(gone, nullptr);
  if (gone) gst_object_unref(gone);
  // Counts the tee's source pads: both taps must have released theirs, not just stopped sending.
  EXPECT_EQ(GST_ELEMENT(tee)->numsrcpads, 1u);  // the fakesink branch only

  testing::internal::CaptureStderr();
  EXPECT_EQ(mt::stop_taps_for_source("srcA"), 0u);
  log = captured_log();
  EXPECT_EQ(log.find("metadata tap(s)"), std::string::npos);

  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(tee);
  gst_object_unref(pipe);
}

TEST(MetadataTap, FailuresNameTheirStep) {
  zentor::testing::ensure_gst();
  TempDir tmp;
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  gst_bin_add(GST_BIN(pipe), tee);
  // A plain file as the parent makes creating the directory fail whatever rights the test runs
  // with.
  const fs::path file = tmp.path / "plain-file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  auto r = mt::start_tap(pipe, tee, "bad", (file / "sub").string(), 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "create tap out_dir " + (file / "sub").string());
  auto zero = mt::start_tap(pipe, tee, "bad", tmp.path.string(), 0.0);
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().full_text().find("fps"), std::string::npos);
  // Just the tee is left in the bin, so neither failed start left elements behind.
  EXPECT_EQ(GST_BIN(pipe)->numchildren, 1);
  gst_object_unref(pipe);
}

}  // namespace
