/*
 * Tests the profiler first as planning functions and then as whole runs. The planning tests build
 * matrices from hand-made capabilities and pin the order, the time estimate, the per-test settings
 * and the printed tables. The run tests call run_profile with a Scripted environment that supplies
 * encoders, decoders, typed input, output streams and sessions, so frame rates come from a script.
 * Such a run plans, asks for consent unless yes is set, works through the entries with cool-downs
 * and readiness probes, and exports hardware.json, report.json and profile.json in that order.
 * Whatever a test scripts has to be set before run_profile is called.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan_fixture.h"
#include "fixtures.h"
#include "kelvo_verdask/profiler.h"
#include "scripted.h"
#include "temp_dir.h"

namespace kv = kelvo_verdask::config;
namespace prof = kelvo_verdask::profiler;
namespace fs = std::filesystem;
using kelvo::inspector::AccelKind;
using kelvo_verdask::testing::capability;
using kelvo_verdask::testing::read_file;
using kelvo_verdask::testing::Scripted;
using kelvo_verdask::testing::SessionScript;

namespace {

// Arguments are id, element, codec, vendor and kind. In the tests below the CpuHardware encoder is
// planned by default just as the GpuHardware one is, while the CpuSoftware ones need include_sw.
const auto kNvH264 = capability("nvenc_h264", "nvh264enc", "h264", "nvidia", AccelKind::GpuHardware);
const auto kQsvH265 = capability("qsv_h265", "qsvh265enc", "h265", "intel", AccelKind::CpuHardware);
const auto kSwH264 = capability("sw_h264", "x264enc", "h264", "software", AccelKind::CpuSoftware);
const auto kNvDec = capability("nvdec_h264", "nvh264dec", "h264", "nvidia", AccelKind::GpuHardware);
const auto kSwDec = capability("sw_h264_dec", "avdec_h264", "h264", "software", AccelKind::CpuSoftware);
const auto kAv1Dec = capability("sw_av1_dec", "av1dec", "av1", "software", AccelKind::CpuSoftware);

std::vector<std::string> types(const std::vector<kv::MatrixEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.encoder_id + ":" + e.test_type);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(VerdaskProfileMatrix, PlannedTestsAndTheirOrder) {
  kv::ProfileConfig p;
  // Order is by test type and then by encoder: both encoders finish uhd_single before
  // uhd_single_10bit starts. Encodes put UHD before HD, decodes come last with HD first, and since
  // the only decoder is h264 there is no decode entry for h265.
  EXPECT_EQ(types(prof::build_matrix({kNvH264, kQsvH265}, {kNvDec}, p)),
            (std::vector<std::string>{
                "nvenc_h264:uhd_single", "qsv_h265:uhd_single", "nvenc_h264:uhd_single_10bit",
                "qsv_h265:uhd_single_10bit", "nvenc_h264:uhd_ladder", "qsv_h265:uhd_ladder", "nvenc_h264:hd_ladder",
                "qsv_h265:hd_ladder", "nvenc_h264:hd_single", "qsv_h265:hd_single", "nvenc_h264:hd_single_10bit",
                "qsv_h265:hd_single_10bit", "nvenc_h264:hd_decode", "nvenc_h264:uhd_decode"}));

  EXPECT_TRUE(prof::build_matrix({kSwH264}, {kSwDec}, p).empty());  // software only, not included

  kv::ProfileConfig skip;
  skip.skip_uhd = true;
  for (const auto& e : prof::build_matrix({kNvH264}, {kNvDec}, skip)) EXPECT_EQ(e.height, 1080u) << e.test_type;
  EXPECT_EQ(prof::build_matrix({kNvH264}, {kNvDec}, skip).size(), 4u);  // hd_ladder, hd_single, _10bit, hd_decode

  kv::ProfileConfig chroma;
  chroma.skip_uhd = chroma.skip_ladder = chroma.skip_decode = true;
  // 420 adds nothing beyond the basic pair and 411 is ignored, which leaves 422 and 444, each at 8
  // bits only.
  chroma.include_chroma = {"420", "422", "444", "411"};
  const auto with_chroma = prof::build_matrix({kNvH264}, {}, chroma);
  EXPECT_EQ(types(with_chroma), (std::vector<std::string>{"nvenc_h264:hd_single", "nvenc_h264:hd_single_10bit",
                                                          "nvenc_h264:hd_single_422", "nvenc_h264:hd_single_444"}));
  EXPECT_EQ(with_chroma[2].chroma, "422");
  EXPECT_EQ(with_chroma[2].bit_depth, 8u);

  kv::ProfileConfig all;
  // The expected list contains hd_single_422 and hd_single_444 twice: the short chroma tests and
  // the full set of chroma and depth pairs are both planned, and nothing merges them. Only the UHD
  // names carry an 8bit suffix.
  all.include_all = true;
  all.skip_ladder = all.skip_decode = true;
  EXPECT_EQ(types(prof::build_matrix({kNvH264}, {}, all)),
            (std::vector<std::string>{"nvenc_h264:uhd_single", "nvenc_h264:uhd_single_10bit", "nvenc_h264:hd_single",
                                      "nvenc_h264:hd_single_10bit", "nvenc_h264:hd_single_422",
                                      "nvenc_h264:hd_single_444", "nvenc_h264:hd_single_422",
                                      "nvenc_h264:hd_single_422_10bit", "nvenc_h264:hd_single_444",
                                      "nvenc_h264:hd_single_444_10bit", "nvenc_h264:uhd_single_422_8bit",
                                      "nvenc_h264:uhd_single_422_10bit", "nvenc_h264:uhd_single_444_8bit",
                                      "nvenc_h264:uhd_single_444_10bit"}));

  // One decode pair per codec, for the first decoder that qualifies, under
  // the first probed encoder of that codec even when it is not tested; a
  // codec without an encoder keeps the decoder's own id.
  kv::ProfileConfig sw;
  sw.include_sw = true;
  sw.skip_uhd = true;
  sw.codec = std::vector<std::string>{"H264", "av1"};
  const auto decode = prof::build_matrix({kSwH264, kNvH264}, {kSwDec, kNvDec, kAv1Dec}, sw);
  std::vector<kv::MatrixEntry> decodes;
  for (const auto& e : decode)
    if (e.mode == kv::TestMode::Decode) decodes.push_back(e);
  // kSwDec comes before kNvDec, so avdec_h264 stands for h264, under kSwH264 as the first encoder
  // of that codec. With UHD skipped each codec has one entry, hence two.
  ASSERT_EQ(decodes.size(), 2u);
  EXPECT_EQ(decodes[0].encoder_id, "sw_h264");
  EXPECT_EQ(decodes[0].element, "avdec_h264");
  EXPECT_EQ(decodes[1].encoder_id, "sw_av1_dec");

  kv::ProfileConfig hw_only;
  hw_only.skip_uhd = true;
  const auto first_h264 = prof::build_matrix({kSwH264, kNvH264}, {kNvDec}, hw_only);
  // Decodes close the plan, so back() is the decode entry. The only decoder given is nvh264dec,
  // yet the entry is filed under sw_h264.
  EXPECT_EQ(first_h264.back().encoder_id, "sw_h264");  // the software encoder itself is not planned
  EXPECT_EQ(first_h264.front().encoder_id, "nvenc_h264");

  kv::ProfileConfig hevc;
  // HEVC is not taken as another name for h265. An empty list matches nothing, while having no
  // list at all sets no limit.
  hevc.codec = std::vector<std::string>{"HEVC"};
  EXPECT_TRUE(prof::build_matrix({kQsvH265}, {}, hevc).empty());
  EXPECT_TRUE(prof::codec_matches_filter("h265", std::vector<std::string>{"H265"}));
  EXPECT_FALSE(prof::codec_matches_filter("h265", std::vector<std::string>{}));
  EXPECT_TRUE(prof::codec_matches_filter("h265", std::nullopt));
}

TEST(VerdaskProfileMatrix, EstimateAndTestConfiguration) {
  kv::ProfileConfig p;
  const auto m = prof::build_matrix({kNvH264}, {kNvDec}, p);  // 6 singles, 2 ladders, 2 decodes
  // Four encodes at 240 s, two ladders at 600 s and two decodes at 30 s give 2220 s. Counting
  // cool-downs adds 90 s for each of the eight entries: 2940 s.
  EXPECT_EQ(prof::estimate_seconds(m, false), 4u * 240 + 2 * 600 + 2 * 30);
  EXPECT_EQ(prof::estimate_seconds(m, true), 4u * 240 + 2 * 600 + 2 * 30 + 8 * 90);

  p.quality = "high";
  p.fps = 50;
  p.bitrate = 1234;
  p.cooldown.enabled = true;
  kv::MatrixEntry uhd{"sw_av1_aom", "AV1", "av1enc", "uhd_single_10bit", "420", 3840, 2160, 10, false,
                      kv::TestMode::Encode};
  // Quality and fps pass from the profile into the test, but its bitrate of 1234 does not: the
  // entry gets 15000. Cool-down stays off in the test's config even though the profile turns it
  // on.
  const auto c = prof::matrix_to_test_config(uhd, p, std::nullopt);
  EXPECT_EQ(c.threshold, 0.5);
  EXPECT_EQ(c.bitrate, 15000u);
  EXPECT_EQ(c.max_sessions, 64u);
  EXPECT_EQ(c.stabilize, 8.0);
  EXPECT_EQ(c.fps, 50u);
  EXPECT_EQ(c.quality, "high");
  EXPECT_EQ(c.bit_depth, 10u);
  EXPECT_EQ(c.resolution, (std::pair<std::uint32_t, std::uint32_t>{3840, 2160}));
  EXPECT_FALSE(c.cooldown.enabled);
  kv::MatrixEntry vt{"vt_h264", "h264", "vtenc_h264_hw", "hd_decode", "420", 1920, 1080, 8, false,
                     kv::TestMode::Decode};
  const auto d = prof::matrix_to_test_config(vt, p, std::string("in.mkv"));
  EXPECT_EQ(d.threshold, 0.9);
  EXPECT_EQ(d.bitrate, 5000u);
  EXPECT_EQ(d.max_sessions, 40u);
  EXPECT_EQ(d.input_file.value_or(""), "in.mkv");
  EXPECT_EQ(d.mode, kv::TestMode::Decode);
}

TEST(VerdaskProfileMatrix, PlanListsMachineEncodersAndDecodeCodecs) {
  kv::MachineInfo machine{"studio", "Test CPU", 4, 8, 16, {{"GPU A", "Nvidia", 8192}, {"GPU B", "Intel", {}}}};
  kv::ProfileConfig p;
  p.skip_uhd = p.skip_ladder = true;
  const auto m = prof::build_matrix({kNvH264}, {kNvDec}, p);
  std::ostringstream out;
  // The counts 3 and 2 and the 754 seconds are printed as passed in, not derived from the matrix:
  // 754 is 12 times 60 plus 34. Decode entries are left out of the encoder table and listed by
  // codec.
  prof::print_plan(machine, 3, 2, m, 754, out);
  EXPECT_EQ(out.str(),
            "\n=== Profiling Plan ===\n\n"
            "Machine: studio | Test CPU (4c/8t) | 16 GB RAM\n"
            "GPUs: GPU A (Nvidia), GPU B (Intel)\n"
            "\nEncoders: 3 | Decoders: 2\n"
            "Tests: 3 | ETA: 12m 34s\n\n"
            "Encoder              | Test types\n"
            "---------------------+---------------------------------------------------\n"
            "nvenc_h264           | hd_single, hd_single_10bit\n"
            "\nDecode (by codec):\n"
            "  h264: hd_decode\n\n");
}

TEST(VerdaskProfileMatrix, SummaryKeepsDecodeResultsInTheirOwnColumns) {
  using kelvo_verdask::testing::report;
  auto encode = report();  // sw_h264, 1920x1080, 2 stable
  auto decode = report();
  decode.mode = kv::TestMode::Decode;
  decode.max_stable_sessions = 7;
  auto ladder = report();
  ladder.ladder = true;
  ladder.max_stable_sessions = 3;
  auto chroma = report();
  // 422 has no column of its own, so its 9 must not show up anywhere, least of all under HD-1x.
  chroma.chroma = "422";
  chroma.max_stable_sessions = 9;
  auto other = report();
  other.encoder_id = "nvenc_h264";
  other.resolution = {3840, 2160};
  other.max_stable_sessions = 5;
  // Second result for the same cell as encode: the table shows 4 instead of 2.
  auto later = encode;
  later.max_stable_sessions = 4;

  // The report's own summary names a decode hd_single, which would match the encode column;
  // profile_entry_of gives the decode name that fits HD-dec.
  EXPECT_EQ(prof::profile_entry_of(decode).test_type, "hd_decode");
  EXPECT_EQ(decode.summarize().test_type, "hd_single");  // the report's own summary is unchanged

  std::ostringstream out;
  prof::print_summary_table({encode, decode, ladder, chroma, other, later}, out);
  EXPECT_EQ(out.str(),
            "\n=== Summary ===\n"
            "Encoder              |    HD-1x    HD-10   UHD-1x   UHD-10   HD-lad  UHD-lad   HD-dec  UHD-dec\n"
            "---------------------+------------------------------------------------------------------------\n"
            "nvenc_h264           |        -        -        5        -        -        -        -        -\n"
            "sw_h264              |        4        -        -        -        3        -        7        -\n");
}

// Sets up a plan of three entries on one software encoder and decoder: hd_single, hd_single_10bit
// and hd_decode. A test overrides single fields before it calls run_profile.
class VerdaskProfileRun : public kelvo_verdask::testing::TempDirTest {
 protected:
  // sw_h264 and its decoder, with the sessions of a run healthy up to
  // two encodes or one decode at a time.
  void SetUp() override {
    // Must come first: the base class prepares dir_, which output_dir is built from below.
    TempDirTest::SetUp();
    s_.encoders = {kSwH264};
    s_.decoders = {kSwDec};
    s_.log_sleeps = false;
    // Gets the launch number, the number of sessions running and the description. A decode is
    // recognised by filesrc, since encodes start from videotestsrc. At 5 fps a step counts as
    // overloaded, so the ramp stops at the third encode with 2 stable, and at the second decode
    // with 1.
    s_.sessions->script = [](std::uint32_t, std::uint32_t running, const std::string& description) {
      SessionScript r;
      const std::uint32_t limit = description.find("filesrc") != std::string::npos ? 1 : 2;
      r.avg_fps = running <= limit ? 25.0 : 5.0;
      return r;
    };
    profile_.include_sw = true;
    profile_.skip_uhd = true;
    profile_.skip_ladder = true;
    profile_.output_dir = (dir_ / "profile").string();
    profile_.cooldown.enabled = true;
    profile_.cooldown.settle_secs = 3;
    profile_.cooldown.timeout_secs = 30;
  }
  Scripted s_;
  kv::ProfileConfig profile_;
};

TEST_F(VerdaskProfileRun, DryRunAndRefusedConfirmationCreateNothing) {
  profile_.dry_run = true;
  ASSERT_TRUE(prof::run_profile(profile_, s_.env()));
  // Two encodes at 240 s, one decode at 30 s and three cool-downs at 90 s make 780 s, printed as
  // 13m 0s.
  EXPECT_TRUE(contains(s_.out.str(), "Tests: 3 | ETA: 13m 0s\n")) << s_.out.str();
  EXPECT_TRUE(contains(s_.out.str(), "sw_h264              | hd_single, hd_single_10bit\n"));
  EXPECT_FALSE(fs::exists(profile_.output_dir));

  // The word yes is refused like n: nothing is run and no directory is created. A new Scripted per
  // answer keeps input and output apart.
  for (const char* answer : {"yes\n", "n\n", "N\n"}) {
    Scripted s;
    s.encoders = {kSwH264};
    s.in.str(answer);
    profile_.dry_run = false;
    ASSERT_TRUE(prof::run_profile(profile_, s.env()));
    EXPECT_TRUE(contains(s.out.str(), "\nProceed? [Y/n] ")) << s.out.str();
    EXPECT_FALSE(contains(s.out.str(), "[1/")) << answer;
    EXPECT_FALSE(fs::exists(profile_.output_dir)) << answer;
  }

  Scripted empty;
  empty.encoders = {kSwH264};
  // With software excluded the only encoder drops out. An empty plan is an error, not a run with
  // nothing to do, and the hint goes to the error stream.
  profile_.include_sw = false;
  auto refused = prof::run_profile(profile_, empty.env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Pipeline failed: Empty matrix");
  EXPECT_EQ(empty.err.str(),
            "No tests in matrix. Adjust filters (--codec, --include-sw) or check encoder/decoder detection.\n");
}

TEST_F(VerdaskProfileRun, TinyMatrixWritesReportProfileAndHardwareFiles) {
  // The decode test file exists already (reused as it is).
  fs::create_directories(profile_.output_dir);
  // The name is made of codec and size and has to match the one the profiler looks for; one byte
  // of content is enough.
  std::ofstream(fs::path(profile_.output_dir) / "test_h264_1920x1080.mkv").put('x');
  s_.in.str("\n");  // an empty answer proceeds

  ASSERT_TRUE(prof::run_profile(profile_, s_.env())) << s_.err.str();
  const std::string out = s_.out.str();
  EXPECT_TRUE(contains(out, "\n[1/3] sw_h264 \u00b7 hd_single \u00b7 420:8-bit\n")) << out;
  EXPECT_TRUE(contains(out, "  2 stable sessions (encoder 0%, mem 0MB)  \u2713  ")) << out;
  // x264enc takes no P010 input: the 10-bit test is skipped, without a
  // cool-down and without counting as failed.
  EXPECT_TRUE(contains(out, "\n[2/3] sw_h264 \u00b7 hd_single_10bit \u00b7 420:10-bit\n"
                            "  Skipped (10-bit not supported by element)\n\n[3/3]"))
      << out;
  EXPECT_TRUE(contains(out, "  Encoder readiness probe... OK\n")) << out;
  EXPECT_TRUE(contains(out, "  1 stable sessions")) << out;
  const std::string dir = profile_.output_dir;
  EXPECT_TRUE(contains(out, "Exported " + dir + "/hardware.json\nExported " + dir + "/report.json\nExported " + dir +
                                "/profile.json\n"))
      << out;
  EXPECT_TRUE(contains(out, "sw_h264              |        2        -        -        -        -        -        1"))
      << out;
  EXPECT_TRUE(contains(out, "Output: " + dir + "/\n")) << out;
  EXPECT_FALSE(contains(out, "Failed:")) << out;

  const auto hardware = nlohmann::json::parse(read_file(dir + "/hardware.json"));
  EXPECT_EQ(hardware["cpu"], "Scripted CPU");
  EXPECT_EQ(hardware["threads"], 8);
  const auto reports = nlohmann::json::parse(read_file(dir + "/report.json"));
  // Three tests were planned, but the skipped 10-bit one leaves no report.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["mode"], "decode");
  EXPECT_EQ(reports[1]["summary"]["test_type"], "hd_single");  // kept as the orchestrator made it
  const auto profile = nlohmann::json::parse(read_file(dir + "/profile.json"));
  EXPECT_EQ(profile["version"], "0.1.0");
  EXPECT_TRUE(profile["generated_at"].is_string());
  const auto& caps = profile["encoders"]["sw_h264"]["capabilities"];
  EXPECT_EQ(caps["hd_single"]["max_sessions"], 2);
  // In profile.json the decode result is filed as hd_decode under the encoder's id, with no
  // separate decoders section.
  EXPECT_EQ(caps["hd_decode"]["max_sessions"], 1);
  EXPECT_EQ(caps["hd_decode"]["test_type"], "hd_decode");
  EXPECT_FALSE(profile.contains("decoders"));
}

TEST_F(VerdaskProfileRun, FailuresAreCountedAndExportErrorsEndTheRun) {
  profile_.yes = true;
  profile_.skip_decode = false;
  // No test file and a codec GStreamer cannot make one for: the decode
  // entry fails before its test, without a cool-down.
  s_.decoders = {capability("x_vp9_dec", "vp9dec", "vp9", "software", AccelKind::CpuSoftware)};
  s_.encoders = {kSwH264};
  // report.json cannot be replaced: a directory stands in its place.
  fs::create_directories(fs::path(profile_.output_dir) / "report.json" / "x");
  auto r = prof::run_profile(profile_, s_.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kelvo_verdask::VerdaskError::Kind::Io);
  // Exports stop at the first failure: hardware.json is already written, report.json fails, and
  // profile.json and the summary are never reached.
  EXPECT_TRUE(fs::exists(fs::path(profile_.output_dir) / "hardware.json"));
  EXPECT_FALSE(fs::exists(fs::path(profile_.output_dir) / "profile.json"));
  EXPECT_TRUE(contains(s_.err.str(), "  Error: cannot ensure test file: Test file generation failed: Unsupported codec: "
                                     "vp9\n"))
      << s_.err.str();
  EXPECT_FALSE(contains(s_.out.str(), "=== Summary ===")) << s_.out.str();
}

TEST_F(VerdaskProfileRun, EncoderThatNeverGetsReadyIsRetriedFiveTimes) {
  profile_.yes = true;
  profile_.skip_decode = true;
  // Makes the environment record each sleep as an event, which the wait list below is read from.
  s_.log_sleeps = true;
  // The ramp's three sessions run; every later session (the readiness
  // probes) never delivers a frame.
  s_.sessions->script = [](std::uint32_t launch, std::uint32_t running, const std::string&) {
    SessionScript r;
    // Launches 1 to 3 are the ramp, where the third session pushes the rate down to 5 fps; from
    // launch 4 on no frames arrive, so each readiness probe fails.
    r.avg_fps = launch > 3 ? 0.0 : running <= 2 ? 25.0 : 5.0;
    return r;
  };
  ASSERT_TRUE(prof::run_profile(profile_, s_.env()));
  const std::string out = s_.out.str();
  for (int a = 1; a <= 5; ++a) {
    // The waits double from 5 s and are capped at 30 s.
    static const char* kWaits[] = {"5", "10", "20", "30", "30"};
    EXPECT_TRUE(contains(out, "  Encoder readiness probe... not ready (attempt " + std::to_string(a) +
                                  "/5), waiting " + kWaits[a - 1] + "s...\n"))
        << out;
  }
  EXPECT_TRUE(contains(out, "  Warning: encoder still not ready after 5 retries, proceeding anyway\n")) << out;
  // Each attempt: 10 s of polling, its wait, then a cool-down.
  std::vector<std::string> waits;
  for (const auto& e : s_.sessions->events)
    if (e == "sleep 5000ms" || e == "sleep 10000ms" || e == "sleep 20000ms" || e == "sleep 30000ms") waits.push_back(e);
  EXPECT_EQ(waits, (std::vector<std::string>{"sleep 5000ms", "sleep 5000ms", "sleep 10000ms", "sleep 20000ms",
                                             "sleep 30000ms", "sleep 30000ms"}));  // the first is the baseline
  // Three ramp sessions plus five probes. None may remain running, so a failed probe has to stop
  // its session as well.
  EXPECT_EQ(s_.sessions->launched, 8u);
  EXPECT_EQ(s_.sessions->running, 0u);
  // Six cool-downs: after the test and after each failed attempt.
  std::size_t cooldowns = 0;
  for (auto at = out.find("--- Post-session cooldown ---"); at != std::string::npos;
       at = out.find("--- Post-session cooldown ---", at + 1))
    ++cooldowns;
  EXPECT_EQ(cooldowns, 6u);
}
