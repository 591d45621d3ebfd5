// The real kelvo-verdask bench ramp on this machine: short steps of small
// x264 sessions under a session cap. Capacity figures depend on the
// machine and its load, so only the shape of the results is checked.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_binary.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using kelvo_verdask::testing::read_all;
using kelvo_verdask::testing::run_binary;

namespace {

// The binary runs inside dir_, or a folder below it, so relative report and clip paths can be
// checked there.
class VerdaskBenchBinary : public kelvo_verdask::testing::TempDirTest {};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits at every separator, with no regard for quotes. getline yields no empty item after a final
// separator, so the newline that ends a CSV file adds no row, and an empty last cell is dropped
// from the count.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// The ramp stops at its first bad step and reports the last good one.
void expect_consistent_ramp(const std::vector<std::string>& statuses, unsigned max_stable, unsigned cap) {
  // The code below needs at least one entry: back() requires it and size() - 1 would wrap. A fatal
  // assertion leaves only this helper, so the calling test carries on.
  ASSERT_FALSE(statuses.empty());
  ASSERT_LE(statuses.size(), cap);
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], "ok") << i;
  const bool last_ok = statuses.back() == "ok";
  // The last good step is the last entry or the one before it: ok, ok gives 2; ok followed by a
  // bad step gives 1; a bad first step gives 0.
  EXPECT_EQ(max_stable, last_ok ? statuses.size() : statuses.size() - 1);
  if (last_ok) {
    EXPECT_EQ(statuses.size(), cap);  // only the cap ends a healthy ramp
  }
}

}  // namespace

TEST_F(VerdaskBenchBinary, EncodeRampPrintsStepsAndWritesJsonAndCsv) {
  const auto r = run_binary(
      "bench encode sw_h264 --resolution 160x120 --fps 25 --max-sessions 2 --stabilize 1 --capture-frame "
      "-o out/ramp.json",
      dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // rfind from position 0 returns 0 only when the text begins with the pattern, so this also
  // proves that nothing is printed earlier.
  EXPECT_EQ(r.out.rfind("Collecting baseline metrics (5s)...\nCapturing reference frame... saved to out/frames/"
                        "sw_h264_160x120.png\n\nLaunching session #1... [encode/x264enc]\n  Stabilizing (1s)... done\n",
                        0),
            0u)
      << r.out;
  // Load decides the figures, so only their form is fixed: one decimal each, then a column exactly
  // 30 characters wide between the bars.
  const std::regex row(R"(\n  #  1 \| Avg FPS: +[0-9]+\.[0-9] \| Min FPS: +[0-9]+\.[0-9] \| CPU: +[0-9]+\.[0-9]% \| .{30} \| .+\n)");
  EXPECT_TRUE(std::regex_search(r.out, row)) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\nMaximum stable concurrent sessions: ([0-9]+)\n)"))) << r.out;
  // Taken out of the match now because m is filled again from the second run's output.
  const unsigned printed_max = static_cast<unsigned>(std::stoul(m[1]));
  EXPECT_TRUE(contains(r.out, "Encoder: x264enc (software H264)\nAccel: CPU Software | Quality: medium\n"
                              "Mode: encode | Resolution: 160x120 @ 25fps | Bitrate: 5000 kbps | 420:8-bit\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "\nResults saved to out/ramp.json\n")) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "frames" / "sw_h264_160x120.png"));

  const auto doc = nlohmann::json::parse(read_all(dir_ / "out" / "ramp.json"));
  // Fatal on purpose: indexing a const JSON array past its end is undefined, and the next line
  // reads element 0.
  ASSERT_EQ(doc["results"].size(), 1u);
  const auto& report = doc["results"][0];
  EXPECT_EQ(report["encoder_id"], "sw_h264");
  EXPECT_EQ(report["mode"], "encode");
  EXPECT_EQ(report["resolution"], nlohmann::json::array({160, 120}));
  // The console line and the report must agree within one run, whatever maximum the machine
  // reached.
  EXPECT_EQ(report["max_stable_sessions"], printed_max);
  EXPECT_EQ(report["frame_path"], "out/frames/sw_h264_160x120.png");
  EXPECT_TRUE(report["baseline"].is_object());
  EXPECT_EQ(report["summary"]["test_type"], "hd_single");
  std::vector<std::string> statuses;
  for (const auto& step : report["steps"]) {
    statuses.push_back(step["status"]);
    // The status was pushed just before, so the list size is the one-based number of this step.
    EXPECT_EQ(step["session_count"], statuses.size());
    EXPECT_TRUE(step["system"]["cpu_percent"].is_number());
  }
  expect_consistent_ramp(statuses, printed_max, 2);

  // The same ramp into a CSV file: a header and one row per step.
  const auto c = run_binary("bench encode sw_h264 --resolution 160x120 --max-sessions 2 --stabilize 1 -o ramp.csv",
                            dir_);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  const auto lines = split(read_all(dir_ / "ramp.csv"), '\n');
  // At least the header and one step are needed before the rows are read.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "encoder_id,element,vendor,codec,accel,quality,mode,resolution,fps,bitrate,session_count,avg_fps,min_fps,"
            "cpu_percent,cpu_temp_c,gpu_util,gpu_encoder_util,gpu_memory_used_mb,gpu_memory_total_mb,gpu_temp_c,"
            "gpu_power_w,health_level,health_warnings,status,error_detail,frame_path");
  std::vector<std::string> csv_statuses;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto cells = split(lines[i], ',');
    // The status is cell 23, so 24 cells are enough. The header has 26 columns, but the trailing
    // error and frame path cells can be empty, and split drops an empty last one.
    ASSERT_GE(cells.size(), 24u) << lines[i];
    EXPECT_EQ(cells[0], "sw_h264");
    EXPECT_EQ(cells[7], "160x120");
    // The header takes index 0, so the row index equals the session count: row 1 ran one session,
    // row 2 ran two.
    EXPECT_EQ(cells[10], std::to_string(i));
    csv_statuses.push_back(cells[23]);
  }
  // This run is measured afresh and may stop at another step than the first, so its rows are
  // compared with its own printed maximum.
  ASSERT_TRUE(std::regex_search(c.out, m, std::regex(R"(\nMaximum stable concurrent sessions: ([0-9]+)\n)")));
  expect_consistent_ramp(csv_statuses, static_cast<unsigned>(std::stoul(m[1])), 2);
}

TEST_F(VerdaskBenchBinary, DecodeRampMakesItsTestFileFirst) {
  // No input file is given, so the command has to generate a clip before it can decode. The small
  // frame and single session keep that short.
  const auto r = run_binary("bench decode sw_h264 --resolution 64x48 --max-sessions 1 --stabilize 1", dir_);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Ensuring test file for h264...\n", 0), 0u) << r.out;
  // The name follows test_file_path: codec and size, in the working directory.
  EXPECT_TRUE(fs::exists(dir_ / "test_h264_64x48.mkv"));
  EXPECT_TRUE(contains(r.out, "Decode benchmark uses real-time pacing (sink sync=true)")) << r.out;
  EXPECT_TRUE(contains(r.out, "Launching session #1... [decode/avdec_h264]\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Mode: decode | Resolution: 64x48 @ 25fps")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n  #  1 \| Avg FPS: +[0-9]+\.[0-9] \|)"))) << r.out;
}

TEST_F(VerdaskBenchBinary, FailedRunsAreReportedAndTheFlowCompletes) {
  // Every run fails before its ramp (the settling time is refused): the
  // flow still ends with status 0 and writes an empty report.
  const auto r = run_binary("bench encode vt_h264 --stabilize nan -o none.json", dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  // The session limit is not given, so its default of 64 applies and exceeds the cap of 40.
  EXPECT_EQ(r.err.rfind("Warning: capping max_sessions to 40 for vt_h264 (VideoToolbox AVE hardware limit)\n"
                        "Error testing vt_h264: Pipeline failed: stabilization time",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(contains(r.out, "Results saved to none.json")) << r.out;
  EXPECT_EQ(nlohmann::json::parse(read_all(dir_ / "none.json")), nlohmann::json::parse(R"({"results": []})"));

  // Exactly 40 sessions is within the cap, so the warning must not appear.
  const auto capped = run_binary("bench encode vt_h264 --max-sessions 40 --stabilize -1", dir_);
  EXPECT_EQ(capped.status, 0);
  EXPECT_FALSE(contains(capped.err, "capping")) << capped.err;

  const auto all = run_binary("bench encode sw --stabilize nan", dir_);
  EXPECT_EQ(all.status, 0);
  // "sw" is matched as an id prefix and so selects the software encoders together. The expected
  // list presumes that all three are installed.
  EXPECT_TRUE(contains(all.out, "Detecting available encoders...\nWill test 3 encoders (sw): sw_h264, sw_h265, "
                                "sw_av1_aom\n\n"))
      << all.out;
}

TEST_F(VerdaskBenchBinary, RateControlChoicesRunAndLeaveNoFilesBehind) {
  struct Case {
    const char* id;
    const char* rate_control;
  } cases[] = {{"sw_h265", "cbr"}, {"sw_h265", "vbr"}, {"sw_h264", "vbr"}};
  const fs::path tmp = dir_ / "tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.rate_control);
    fs::create_directories(dir_ / "work");
    fs::create_directories(tmp);
    // The report goes one level up and TMPDIR points to a folder of its own, so both the working
    // and the temporary folder should be empty afterwards.
    const auto r = run_binary(std::string("bench encode ") + c.id + " --resolution 160x120 --max-sessions 1 "
                                  "--stabilize 1 --rate-control " + c.rate_control + " -o ../r.json",
                              dir_ / "work", "TMPDIR='" + tmp.string() + "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "Error testing")) << r.err;
    const auto doc = nlohmann::json::parse(read_all(dir_ / "r.json"));
    ASSERT_EQ(doc["results"].size(), 1u);
    // Checked before the first step is indexed, for the same reason as the results above.
    ASSERT_FALSE(doc["results"][0]["steps"].empty());
    // The session ran (a loaded machine may still grade the step down).
    EXPECT_NE(doc["results"][0]["steps"][0]["status"], "error") << doc.dump();
    // Encoder side files neither in the working directory nor left in the
    // temporary folder.
    EXPECT_TRUE(fs::is_empty(dir_ / "work"));
    EXPECT_TRUE(fs::is_empty(tmp));
    fs::remove_all(dir_ / "work");
  }
}

TEST_F(VerdaskBenchBinary, ProfileDryRunPlansWithoutWriting) {
  // Software codecs enter the plan only when asked for, hence --include-sw.
  const auto r = run_binary("profile --include-sw --codec h264 --skip-uhd --dry-run --output-dir prof", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n=== Profiling Plan ===\n\nMachine: ")) << r.out;
  // Encoders and decoders count everything detected, not just h264. The four tests are the three
  // sw_h264 entries plus the single h264 decode entry.
  EXPECT_TRUE(contains(r.out, "\nEncoders: 3 | Decoders: 3\nTests: 4 | ETA: 24m 30s\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "sw_h264              | hd_ladder, hd_single, hd_single_10bit\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Decode (by codec):\n  h264: hd_decode\n")) << r.out;
  // A dry run must not even create the output folder.
  EXPECT_FALSE(fs::exists(dir_ / "prof"));

  // Without --include-sw only hardware codecs could fill the plan, so the expected failure
  // presumes a machine that offers none.
  const auto empty = run_binary("profile --dry-run", dir_);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "No tests in matrix. Adjust filters (--codec, --include-sw) or check encoder/decoder detection.\n"
            "Error: Pipeline failed: Empty matrix\n");
}

TEST_F(VerdaskBenchBinary, DetectListsTheCodecsThatWorkHere) {
  const auto r = run_binary("detect", dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Cutting the output at the decoder heading lets each expected line be looked for in its own
  // section, so a codec listed under the wrong heading fails.
  const auto split_at = r.out.find("=== Available Decoders ===");
  ASSERT_NE(split_at, std::string::npos) << r.out;
  const auto encoders = r.out.substr(0, split_at);
  const auto decoders = r.out.substr(split_at);
  const auto factory = [](const char* name) {
    // A lookup that finds the factory returns a reference the caller must release; null means this
    // process has no such element.
    GstElementFactory* f = gst_element_factory_find(name);
    if (f) gst_object_unref(f);
    return f != nullptr;
  };
  // The software codecs this platform ships are listed...
  struct Expected {
    const std::string* section;
    const char* element;
    const char* line;
  };
  // Each line includes the column padding and trailing spaces, so a changed table layout fails
  // here too.
  const Expected expected[] = {
      {&encoders, "x264enc", "  sw_h264          x264enc              h264   software  \n"},
      {&encoders, "x265enc", "  sw_h265          x265enc              h265   software  \n"},
      {&encoders, "av1enc", "  sw_av1_aom       av1enc               av1    software  \n"},
      {&decoders, "avdec_h264", "  sw_h264_dec        avdec_h264           h264   software  \n"},
      {&decoders, "avdec_h265", "  sw_h265_dec        avdec_h265           h265   software  \n"},
      {&decoders, "av1dec", "  sw_av1_dec         av1dec               av1    software  \n"}};
  for (const auto& e : expected) {
    // Elements missing on this machine are skipped, which keeps the test usable where a plugin is
    // not installed.
    if (factory(e.element)) {
      EXPECT_TRUE(contains(*e.section, e.line)) << e.line << r.out;
    }
  }
  // ...and nothing whose element this machine lacks.
  const std::regex row(R"(\n  ([a-z0-9_]+) +([a-z0-9_]+) +(h264|h265|av1) )");
  int rows = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it, ++rows)
    EXPECT_TRUE(factory((*it)[2].str().c_str())) << (*it)[0];
  // Without this, a pattern that matched nothing would let the loop above pass with no check made.
  EXPECT_GT(rows, 0) << r.out;
}
