/*
 * Checks the ways a report leaves the program: CSV and JSON files, the console table, the GPU text
 * and the codec listing. File tests write through save_reports() into a temporary directory, read
 * the bytes back with slurp() and parse them independently of the writer, while messages are
 * caught in string streams. Console tests print into a stream and look for exact fragments, so
 * column widths and spacing count as part of the expected result.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "kelvo_verdask/report.h"

namespace kv = kelvo_verdask::config;
namespace rp = kelvo_verdask::report;
namespace fs = std::filesystem;
using kelvo_verdask::testing::report;

namespace {

// An RFC 4180 reader, independent of the writer: quoted fields may hold
// commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the extra ++i skips its partner. In "say
      // ""hi""" the first pair opens the word, the next closes it, and the last single quote ends
      // the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      // A carriage return outside quotes lands here too and stays in the field, so CRLF line ends
      // would show up in the last column.
      field += c;
    }
  }
  // A row is stored only at its newline, so leftovers mean the text lacks the final one. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  EXPECT_TRUE(field.empty() && row.empty()) << "last record not terminated";
  return rows;
}

// Binary mode keeps line ends as written, which the CSV and JSON checks rely on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GoogleTest builds a new fixture object for each test, so both streams start empty.
class VerdaskReportFiles : public kelvo_verdask::testing::TempDirTest {
 protected:
  std::ostringstream out_, err_;
};

}  // namespace

TEST(VerdaskCsvRecord, QuotesOnlyWhatNeedsIt) {
  // Empty fields and inner spaces need no quotes.
  EXPECT_EQ(rp::csv_record({"plain", "", "a b"}), "plain,,a b\n");
  EXPECT_EQ(rp::csv_record({"a,b", "say \"hi\"", "two\nlines", "cr\r"}),
            "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\"\n");
}

TEST_F(VerdaskReportFiles, CsvRoundTripsWithTheSpecifiedColumns) {
  const fs::path path = dir_ / "results.csv";
  auto r = report();
  // Only the first report gets a frame path, with a comma to force quoting; row 4, the first step
  // of the second report, must then end in an empty cell.
  r.frame_path = "/tmp/with,comma.png";
  ASSERT_TRUE(rp::save_reports({r, report()}, path.string(), out_, err_));
  EXPECT_EQ(out_.str(), "\nResults saved to " + path.string() + "\n");

  const auto rows = read_csv(slurp(path));
  ASSERT_EQ(rows.size(), 7u);  // header and three steps of each report
  EXPECT_EQ(rows[0], rp::csv_header());
  // ASSERT stops the test here, as the indexing below reaches cell 25 and would run past a shorter
  // row.
  ASSERT_EQ(rows[0].size(), 26u);
  EXPECT_EQ(rows[0][11], "avg_fps");
  EXPECT_EQ(rows[0][25], "frame_path");
  for (const auto& row : rows) ASSERT_EQ(row.size(), 26u);

  // A step without GPU stats: six empty GPU cells.
  const auto& first = rows[1];
  EXPECT_EQ(first[0], "sw_h264");
  EXPECT_EQ(first[6], "encode");
  EXPECT_EQ(first[7], "1920x1080");
  EXPECT_EQ(first[11], "25.0");
  EXPECT_EQ(first[13], "45.5");
  EXPECT_EQ(first[14], "");  // no CPU temperature
  for (int i = 15; i <= 20; ++i) EXPECT_EQ(first[i], "") << i;
  EXPECT_EQ(first[25], "/tmp/with,comma.png");

  // With GPU stats only the absent figures are empty.
  const auto& second = rows[2];
  EXPECT_EQ(second[15], "");
  EXPECT_EQ(second[16], "40.0");
  // Memory is written in whole megabytes, so 1234.4 becomes 1234.
  EXPECT_EQ(second[17], "1234");
  EXPECT_EQ(second[19], "");
  // 55.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, 55.2.
  EXPECT_EQ(second[20], "55.2");

  // Details and warnings survive whole, quoting and all.
  const auto& third = rows[3];
  EXPECT_EQ(third[21], "RED");
  // Several warnings share one cell, joined by "; ".
  EXPECT_EQ(third[22], "cpu_utilization at 99.0% \u2014 EMERGENCY (99%); ram high");
  EXPECT_EQ(third[23], "error");
  EXPECT_EQ(third[24], *report().steps[2].error_detail);
  EXPECT_EQ(rows[4][25], "");
}

TEST_F(VerdaskReportFiles, JsonRoundTripsSortedAndWidened) {
  const fs::path path = dir_ / "results.json";
  ASSERT_TRUE(rp::save_reports({report()}, path.string(), out_, err_));
  const std::string text = slurp(path);
  EXPECT_NE(text.find("\n  \"results\": ["), std::string::npos);  // two-space indentation
  // ordered_json is needed for the sort check below, since plain json would sort the keys itself.
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 1u);
  const auto& r = doc["results"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "accel");
  EXPECT_EQ(r["baseline"], nullptr);
  // 55.25 and 12.5 are exact as floats, so widening to double leaves their text unchanged.
  EXPECT_EQ(r["steps"][1]["system"]["gpu"]["power_w"], 55.25);
  EXPECT_NE(text.find("\"ram_percent\": 12.5"), std::string::npos);
  EXPECT_EQ(r["steps"][2]["error_detail"], *report().steps[2].error_detail);
}

TEST_F(VerdaskReportFiles, EmptyListsAndUnknownExtensions) {
  ASSERT_TRUE(rp::save_reports({}, (dir_ / "e.json").string(), out_, err_));
  EXPECT_EQ(nlohmann::json::parse(slurp(dir_ / "e.json")), nlohmann::json::parse(R"({"results": []})"));
  ASSERT_TRUE(rp::save_reports({}, (dir_ / "e.csv").string(), out_, err_));
  // No reports still give a valid file that holds just the header row.
  EXPECT_EQ(read_csv(slurp(dir_ / "e.csv")), std::vector<std::vector<std::string>>{rp::csv_header()});

  // The match is case-sensitive and needs the dot. An unknown extension still returns success: the
  // only signs are the message and the missing file.
  for (const char* name : {"r.JSON", "r.txt", "json"}) {
    // The stream is shared by the loop, so it is emptied to let the comparison see one message.
    err_.str("");
    ASSERT_TRUE(rp::save_reports({report()}, (dir_ / name).string(), out_, err_));
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(err_.str(), "Unknown output format for '" + (dir_ / name).string() + "'. Use .json or .csv\n");
  }
  // A bare ".csv" counts as CSV, although std::filesystem would see it as a name without an
  // extension.
  EXPECT_EQ(rp::report_format(".csv"), rp::ReportFormat::Csv);
  EXPECT_FALSE(rp::report_format("results.txt"));
}

TEST_F(VerdaskReportFiles, UnwritablePathIsAnError) {
  // The parent directory does not exist and is not created by the writer. The error prefix depends
  // on the format, I/O for JSON and CSV for CSV.
  const auto json = rp::save_reports({}, (dir_ / "missing" / "r.json").string(), out_, err_);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().display().rfind("I/O error: ", 0), 0u);
  const auto csv = rp::save_reports({}, (dir_ / "missing" / "r.csv").string(), out_, err_);
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().display().rfind("CSV error: ", 0), 0u);
}

TEST(VerdaskGpuStatsText, PartsPassTheirTests) {
  kv::Snapshot s;
  EXPECT_EQ(rp::format_gpu_stats(s, " "), "");
  s.gpu = kv::GpuStats{};
  // Half a megabyte counts as nothing to show, so the text stays empty even with GPU stats
  // present.
  s.gpu->memory_used_mb = 0.5;
  EXPECT_EQ(rp::format_gpu_stats(s, " "), "");
  s.gpu->memory_used_mb = 1234.4;
  EXPECT_EQ(rp::format_gpu_stats(s, " "), "Mem:1234MB");
  s.gpu->encoder_util = 40.4f;
  s.gpu->gpu_util = 0.0f;
  s.gpu->temperature_c = 65.0f;
  s.gpu->power_w = 30.6f;
  // Figures round to whole numbers, 40.4 to 40 and 30.6 to 31; a gpu_util of 0 adds no part and no
  // stray separator.
  EXPECT_EQ(rp::format_gpu_stats(s, " | "), "Enc:40% | Mem:1234MB | 65\u00b0C | 31W");
}

TEST(VerdaskConsoleReport, TableShowsFailuresAndCutsLongDetails) {
  auto r = report();
  // The two-byte letter fills bytes 30 and 31, so a cut at 30 bytes would split it and leave
  // invalid UTF-8.
  r.steps[2].error_detail = std::string(29, 'x') + "\u00e9tail beyond thirty bytes";
  std::ostringstream out;
  rp::print_report(r, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("Encoder: x264enc (software H264)\n"), std::string::npos);
  EXPECT_NE(text.find("Mode: encode | Resolution: 1920x1080 @ 25fps | Bitrate: 5000 kbps | 420:8-bit\n"),
            std::string::npos);
  EXPECT_NE(text.find("         1 |     25.0 |     24.0 |  45.5% | "), std::string::npos);
  // A failed step shows FAIL in both rate columns but keeps its CPU figure.
  EXPECT_NE(text.find("         3 |     FAIL |     FAIL |  99.0% | "), std::string::npos);
  // 29 bytes and no half of the two-byte letter.
  EXPECT_NE(text.find("|    RED | " + std::string(29, 'x') + "\n"), std::string::npos);
  EXPECT_NE(text.find("Mem:1234MB"), std::string::npos);
  EXPECT_NE(text.find("\nMaximum concurrent sessions: 2\n"), std::string::npos);

  r.ladder = true;
  r.frame_path = "/tmp/f.png";
  std::ostringstream ladder;
  rp::print_report(r, ladder);
  EXPECT_NE(ladder.str().find("Ladder: 1080p + 720p + 540p + 360p\n"), std::string::npos);
  EXPECT_NE(ladder.str().find(" Publish | "), std::string::npos);
  // The stable count of 2 now means publishers, and 2 times 4 rungs gives 8 sessions.
  EXPECT_NE(ladder.str().find("Maximum concurrent publishers: 2 (8 encode sessions)\nFrame captured: /tmp/f.png\n"),
            std::string::npos);
}

TEST(VerdaskDetectListing, GroupsInOrder) {
  using kelvo::inspector::AccelKind;
  // The software encoder comes first here, so the hardware group printed first proves that the
  // listing orders by group and not by input.
  const std::vector<kelvo::inspector::CodecCapability> enc = {
      {"sw_h264", "x264enc", "h264", "software", true, AccelKind::CpuSoftware},
      {"vt_h264", "vtenc_h264_hw", "h264", "apple", true, AccelKind::GpuHardware}};
  std::ostringstream out;
  // The listing takes pointers, so enc must outlive the call.
  rp::print_detect_results({&enc[0], &enc[1]}, {}, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("\n=== Available Encoders ===\n\n  [GPU Hardware]\n", 0), 0u);
  EXPECT_LT(text.find("vt_h264"), text.find("[CPU Software]"));
  // Columns are padded to fixed widths, so the spaces are part of the check.
  EXPECT_NE(text.find("  sw_h264          x264enc              h264   software  \n"), std::string::npos);
  EXPECT_NE(text.find("\n=== Available Decoders ===\n\n  No decoders found.\n\n"), std::string::npos);
}
