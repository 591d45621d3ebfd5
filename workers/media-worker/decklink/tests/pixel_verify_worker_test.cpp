// The verification modes through the real worker binary: DeckLink runs play
// to the stand-in card (which records the frames it received), SRT runs send
// to ffmpeg listening as an independent receiver, whose recording ffmpeg
// decodes to raw pictures. Every frame is compared with the chart's code
// values computed here.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "live_peers.h"
#include "v210_reader.h"
#include "worker_process.h"
#include "zentor/standins/decklink_records.h"

using zentor::standins::decklink::Records;
using zentor::testing::WorkerProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace live = zentor::testing::live;

namespace {

// The build passes both paths in as macros, so the worker binary and the transform plug-in under
// test are fixed when the tests are compiled.
const std::string kWorker = ZENTOR_WORKER_BIN;
const std::string kTessik = ZENTOR_TESSIK_PLUGIN_FILE;

// What one worker run left behind: its exit status, its standard output parsed line by line, and
// its whole standard error. The status is optional, and an empty optional is unequal to any
// number, so a run without a status fails a comparison with 0 or 1.
struct Outcome {
  std::optional<int> status;
  std::vector<Json> records;
  std::string err;
  // Gives the first record of that type, or null when there is none. The pointer leads into
  // records, so it must not outlive this Outcome or a change to the vector.
  const Json* of(const std::string& type) const {
    for (const auto& r : records) {
      if (r.value("type", "") == type) return &r;
    }
    return nullptr;
  }
};

// Each test gets its own directory, which holds its case files and, under records/, what the card
// received. Tests write a case, launch the worker through start() or run(), collect the result
// with finish(), and then read the card's side back by case id.
class PixelVerify : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so test processes running at the
  // same time do not share files. Anything left by an earlier process with the same id is removed
  // first, because stale recordings would be taken for this run's.
  void SetUp() override {
    dir_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
           ("pv-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "records");
  }

  // The file is named after the case id, so two cases with one id in the same test overwrite each
  // other. A case copied from another therefore needs a new caseId before both are written.
  fs::path write_case(const Json& c) {
    const fs::path p = dir_ / (c.value("caseId", "case") + ".json");
    // The stream is a temporary that closes at the end of this statement, so the JSON is complete
    // on disk before the path is handed to a worker.
    std::ofstream(p) << c.dump();
    return p;
  }

  // Starts the worker in a verification mode; the stand-in card records into
  // records/ and keeps the first frames whole.
  std::unique_ptr<WorkerProcess> start(std::vector<std::string> args) {
    WorkerProcess::Options o;
    o.args = std::move(args);
    // GST_PLUGIN_PATH lets the worker find the plug-in that plays the card. The frame limit of 3
    // must stay at least that high, because the chart test reads the frame with index 2. TMPDIR
    // keeps the worker's temporary files inside the test's directory.
    o.env = {{"GST_PLUGIN_PATH", zentor::standins::decklink::plugin_dir()},
             {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", (dir_ / "records").string()},
             {"ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES", "3"},
             {"TMPDIR", dir_.string()},
             {"GST_GL_API", "opengl3"}};
    return std::make_unique<WorkerProcess>(kWorker, o);
  }

  // Output is read only after the wait for the exit, so that the records include the last ones
  // written. Parsing runs without exceptions: a line that is not JSON becomes a discarded value
  // and a test failure, which enforces that standard output carries records and nothing else.
  Outcome finish(WorkerProcess& w, std::chrono::seconds limit = 60s) {
    Outcome r;
    r.status = w.wait_exit(limit);
    for (const auto& l : w.stdout_lines()) {
      Json j = Json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not a JSON record: " << l;
      r.records.push_back(j);
    }
    r.err = w.stderr_text();
    // The condition also holds for an expected refusal, which exits 1, so stderr text in the log
    // of a passing test is normal. Only the last 4000 bytes are shown: with 5000 bytes the cut
    // starts at 1000, and a shorter text is printed whole.
    if (::testing::Test::HasFailure() || r.status != 0) {
      std::cerr << "worker stderr (end):\n" << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
    }
    return r;
  }

  // For runs whose case comes from a file or whose arguments are refused. Standard input is closed
  // at once, so a worker that did read it would meet its end instead of waiting. Tests that write
  // to standard input or send a signal use start() and finish() themselves.
  Outcome run(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    auto w = start(std::move(args));
    w->close_stdin();
    return finish(*w, limit);
  }

  // Recordings are looked up by a fixed prefix and the case id, so the id in the JSON is what
  // links a run to its files. card_frame() below builds the same name, and the two must change
  // together.
  Records card(const std::string& case_id) {
    return Records::read((dir_ / "records").string(), "decklinkvideosink_verify_" + case_id);
  }
  std::vector<std::uint8_t> card_frame(const std::string& case_id, unsigned n) {
    return zentor::standins::decklink::read_frame((dir_ / "records").string(), "decklinkvideosink_verify_" + case_id,
                                                  n);
  }

  fs::path dir_;
};

// A case: five patches, in range and beyond it, with 10-bit codes.
Json base_case(const std::string& id, const std::string& encoding, int depth, int width, int height,
               const std::string& rate) {
  // The mode is fixed at 720p50, so a DeckLink case needs 1280x720 to pass the raster check, while
  // SRT cases may use other sizes. Each patch carries both descriptions: the y, cb and cr codes
  // serve the packed v210 chart, and r, g and b serve the RGB chart. The patch "over" leaves the 0
  // to 1 range on both sides.
  return Json{{"caseId", id},
              {"deviceNumber", 3},
              {"mode", "720p50"},
              {"pixelEncoding", encoding},
              {"bitDepth", depth},
              {"width", width},
              {"height", height},
              {"framerate", rate},
              {"input", {{"matrix", "bt709"}, {"range", "full"}}},
              {"output", {{"matrix", "bt709"}, {"range", "limited"}, {"transfer", "bt709"}, {"primaries", "bt709"}}},
              {"patches", Json::parse(R"([
                 {"id": "black", "y": 64, "cb": 512, "cr": 512, "r": 0, "g": 0, "b": 0},
                 {"id": "white", "y": 940, "cb": 512, "cr": 512, "r": 1, "g": 1, "b": 1},
                 {"id": "red", "y": 250, "cb": 409, "cr": 960, "r": 1, "g": 0, "b": 0},
                 {"id": "over", "y": 600, "cb": 300, "cr": 700, "r": 1.2, "g": 0.5, "b": -0.1},
                 {"id": "blue", "y": 127, "cb": 960, "cr": 471, "r": 0.1, "g": 0.2, "b": 0.9}])")}};
}

// Works on a copy, so the caller's case stays an RGB chart. The whole input object is replaced
// because the patches' y, cb and cr codes are limited-range values, while base_case() describes a
// full-range input.
Json packed(Json c) {
  c["chartFormat"] = "v210";
  c["input"] = {{"matrix", "bt709"}, {"range", "limited"}};
  return c;
}

// The test's own chart: the patch a pixel belongs to, quantised RGB, and
// BT.709 limited-range Y'CbCr of that RGB.
std::size_t patch_at(int x, int width, std::size_t n) {
  // Columns have an even width, so the two pixels that share a chroma sample belong to the same
  // patch, and the last column takes the remainder. With width 324 and 5 patches the base is 64:
  // pixel 323 gives 323 / 64 = 5, which the limit brings back to patch 4, making that column 68
  // pixels wide. The minimum of 2 also prevents a division by zero.
  const int base = std::max((width / static_cast<int>(n)) & ~1, 2);
  return std::min<std::size_t>(static_cast<std::size_t>(x / base), n - 1);
}
// Clamping comes before scaling, so 1.2 becomes 255 and -0.1 becomes 0 at 8 bits. Halves round
// away from zero: 0.5 gives 127.5 and then 128.
int quant(double v, double max) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * max)); }
std::array<int, 3> rgb_of(const Json& p, double max) {
  return {quant(p["r"].get<double>(), max), quant(p["g"].get<double>(), max), quant(p["b"].get<double>(), max)};
}
// 8-bit (depth 8) or 10-bit Y'CbCr of an 8-bit-quantised RGB patch.
std::array<int, 3> ycbcr709(const Json& p, int depth) {
  // The RGB values are rounded to 8 bits first, because that is the precision the RGB chart
  // carries into the conversion. Starting from the unrounded patch values could give a code that
  // differs by one.
  const auto rgb = rgb_of(p, 255);
  const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double scale = depth == 8 ? 1.0 : 4.0;
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring the colour differences to
  // the range -0.5 to 0.5. Pure red has y = 0.2126, so its 8-bit codes are 62.56, 102.34 and 240,
  // rounded to 63, 102 and 240. Scaling by 4 happens before rounding, so at 10 bits red gives 250,
  // 409 and 960, the codes its patch lists in base_case().
  return {static_cast<int>(std::lround((16 + 219 * y) * scale)),
          static_cast<int>(std::lround((128 + 224 * (b - y) / 1.8556) * scale)),
          static_cast<int>(std::lround((128 + 224 * (r - y) / 1.5748) * scale))};
}

// ---- Argument modes ---------------------------------------------------------

TEST_F(PixelVerify, RefusalsExitOneWithOneRunRecord) {
  Json crowded = base_case("crowded", "ycbcr422", 10, 6, 2, "25/1");  // 5 patches, room for 3
  Json listener = base_case("listener", "ycbcr422", 8, 320, 240, "25/1");
  listener["srt"] = {{"url", "srt://127.0.0.1:9?mode=listener"}, {"codec", "h264"}, {"profile", "low-latency-live"},
                     {"bitrateBps", 1000000}};
  // Copied from the listener case, then given its own id so that both files exist, and a caller
  // URL so that the mode check passes and the codec is the thing refused.
  Json av1 = listener;
  av1["caseId"] = "av1";
  av1["srt"]["url"] = "srt://127.0.0.1:9?mode=caller";
  av1["srt"]["codec"] = "av1";
  Json no_srt = base_case("nosrt", "ycbcr422", 8, 320, 240, "25/1");
  // Packed v210 into a transform needs v210 in GL memory (GStreamer 1.26).
  Json fused{{"format", "v210"}, {"range", "limited"}, {"matrix", "bt709"}, {"bitDepth", 10}};
  Json packed_transform = packed(base_case("packedocio", "ycbcr422", 10, 1280, 720, "50/1"));
  packed_transform["ocioTransform"] = {
      {"pluginPath", kTessik}, {"identity", true}, {"fusedIngress", fused}, {"fusedEgress", fused}};
  Json reference_v210 = base_case("refv210", "ycbcr422", 10, 1280, 720, "50/1");
  // 10- and 12-bit RGB charts: the installed card output has no such video
  // format.
  Json rgb10 = base_case("rgb10", "rgb444", 10, 1280, 720, "50/1");
  // Replacing the whole object also drops the transfer and primaries that base_case() sets, which
  // leaves a plain full-range RGB output description.
  rgb10["output"] = {{"matrix", "bt709"}, {"range", "full"}};
  Json rgba16 = base_case("rgba16", "rgb444", 12, 1280, 720, "50/1");
  rgba16["output"] = {{"matrix", "bt709"}, {"range", "full"}};
  // The rate fits the mode 720p50 and only the picture size differs, so the refusal can come from
  // nothing but the raster comparison.
  Json small_raster = base_case("raster", "ycbcr422", 8, 320, 180, "50/1");

  struct Row {
    std::vector<std::string> args;
    std::string mode;
    std::string message;
  };
  // The case files are written while this table is built, so they all exist before the first
  // worker starts. Each row must reach exactly one refusal: a case with two faults would report
  // whichever the worker checks first.
  const std::vector<Row> rows = {
      {{"decklink-pixel-verify", "--duration-secs"}, "decklink-pixel-verify", "--duration-secs needs a value"},
      {{"decklink-pixel-verify", "--duration-secs", "soon"}, "decklink-pixel-verify",
       "invalid --duration-secs \"soon\""},
      {{"decklink-pixel-verify", "--bogus"}, "decklink-pixel-verify", "unknown flag \"--bogus\""},
      {{"decklink-pixel-verify", (dir_ / "absent.json").string()}, "decklink-pixel-verify",
       "reading case JSON from " + (dir_ / "absent.json").string() + ": No such file or directory (os error 2)"},
      // Both words: the SRT run, whose read error is the bare one.
      {{"x", "decklink-pixel-verify", "srt-pixel-verify", (dir_ / "absent.json").string()}, "srt-pixel-verify",
       "No such file or directory (os error 2)"},
      {{"decklink-pixel-verify", write_case(crowded).string()}, "decklink-pixel-verify",
       "case \"crowded\" has 5 patches but width 6 holds at most 3 (every patch column is at least 2 pixels wide)"},
      {{"srt-pixel-verify", write_case(listener).string()}, "srt-pixel-verify",
       "srt.url must explicitly use mode=caller; the independent receiver owns listener mode"},
      {{"srt-pixel-verify", write_case(av1).string()}, "srt-pixel-verify", "srt.codec must be h264|h265"},
      {{"srt-pixel-verify", write_case(no_srt).string()}, "srt-pixel-verify", "case is missing \"srt\" object"},
      {{"decklink-pixel-verify", "--dry-run", write_case(packed_transform).string()}, "decklink-pixel-verify",
       "packed v210 ingress through the colour transform is unsupported on GStreamer 1.22.0: its GL memory carries "
       "v210 from 1.26"},
      // The inexact path: an RGB chart (a reference signal) at 10 bits would
      // leave the CPU pack codes off; it is refused instead.
      {{"decklink-pixel-verify", "--dry-run", write_case(reference_v210).string()}, "decklink-pixel-verify",
       "build_decklink_sink_bin failed: Full-range RGB reference signal requires the GPU DeckLink packer for exact "
       "YCbCr output: GStreamer 1.22.0 GL memory has no v210 (needs 1.26)"},
      {{"decklink-pixel-verify", write_case(rgb10).string()}, "decklink-pixel-verify",
       "build_decklink_sink_bin failed: The installed DeckLink output does not support video format \"10bit-rgb\""},
      {{"decklink-pixel-verify", write_case(rgba16).string()}, "decklink-pixel-verify",
       "build_decklink_sink_bin failed: The installed DeckLink output does not support video format "
       "\"12bit-rgble\""},
      // A raster the card's mode does not carry.
      {{"decklink-pixel-verify", "--dry-run", write_case(small_raster).string()}, "decklink-pixel-verify",
       "width/height 320x180 do not match mode 720p50, whose picture is 1280x720"},
  };
  for (const auto& row : rows) {
    Outcome r = run(row.args);
    EXPECT_EQ(r.status, 1) << row.message;
    ASSERT_EQ(r.records.size(), 1u) << row.message;
    // The whole object is compared, so an additional key in the record fails the test as well as a
    // changed message. The same message must also appear twice on standard error, once after the
    // mode in brackets and once after "Error: ".
    EXPECT_EQ(r.records[0], (Json{{"message", row.message}, {"stage", "run"}, {"type", "error"}}));
    EXPECT_NE(r.err.find("[" + row.mode + "] " + row.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: " + row.message), std::string::npos);
  }
  // Nothing was ever opened.
  EXPECT_TRUE(fs::is_empty(dir_ / "records"));

  // Text that is not JSON, from standard input.
  auto w = start({"decklink-pixel-verify", "-"});
  // start() is used here because run() closes standard input before anything could be written to
  // it.
  w->write_raw("{not json");
  w->close_stdin();
  Outcome bad = finish(*w);
  EXPECT_EQ(bad.status, 1);
  ASSERT_EQ(bad.records.size(), 1u);
  // A search that may only match at position 0 is a test for the prefix. The rest of the message
  // is left open, as it describes the parse error itself.
  EXPECT_EQ(bad.records[0]["message"].get<std::string>().rfind("case JSON is not valid JSON: ", 0), 0u)
      << bad.records[0];
}

TEST_F(PixelVerify, DryRunsReportTheProductionBinAndOpenNothing) {
  Json c = packed(base_case("dry card", "ycbcr422", 10, 1280, 720, "50/1"));
  // The card is chosen by its persistent id alone. The record is still expected to hold a
  // deviceNumber, which is 0 when the case gives none.
  c.erase("deviceNumber");
  c["persistentId"] = 987654321;
  // The case comes from standard input.
  auto w = start({"decklink-pixel-verify", "--dry-run"});
  // Without a path argument the worker reads the case from standard input, and closing it
  // afterwards marks the end of the JSON.
  w->write_raw(c.dump());
  w->close_stdin();
  Outcome r = finish(*w);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.records.size(), 1u);
  const Json& d = r.records[0];
  EXPECT_EQ(d["type"], "dry-run");
  EXPECT_EQ(d["hardwareOpened"], false);
  EXPECT_EQ(d["message"], "built production sink bin; card not opened, no play-out proven");
  EXPECT_EQ(d["persistentId"], 987654321);
  EXPECT_EQ(d["deviceNumber"], 0);
  EXPECT_EQ(d["chartFormat"], "v210");
  EXPECT_EQ(d["chartMaxCode"], 1023);
  EXPECT_EQ(d["plannedCardFormat"], "v210");
  EXPECT_EQ(d["framerate"], "50/1");
  // The list is expected although this chart is packed v210: it follows the r, g and b values of a
  // patch (1.2 and -0.1 here), not its 10-bit codes.
  EXPECT_EQ(d["clampedExcursionPatches"], Json::array({"over"}));
  EXPECT_EQ(d["patchCount"], 5);
  EXPECT_EQ(d["inputRange"], "limited");
  EXPECT_EQ(d["outputRange"], "limited");
  EXPECT_EQ(d["transform"], false);
  // The names are searched together with their JSON quotes, so only a complete string matches and
  // not a longer name that merely contains it.
  const auto elements = d["binElements"].dump();
  EXPECT_NE(elements.find("\"decklinkvideosink\""), std::string::npos) << elements;
  EXPECT_EQ(elements.find("\"tessikconvert\""), std::string::npos) << elements;

  // (A 10-bit RGB chart needs the GPU packer's v210, which GL memory of
  // GStreamer 1.22 cannot carry: that case is refused, see the refusals.)

  // The SRT dry run names the encoder the production bin chose; "hevc" is
  // H.265.
  Json s = base_case("dry srt", "ycbcr422", 10, 320, 240, "25/1");
  s["srt"] = {{"url", "srt://127.0.0.1:9?mode=caller"}, {"codec", "hevc"}, {"profile", "low-latency-live"},
              {"bitrateBps", 2000000}};
  Outcome sr = run({"srt-pixel-verify", "--dry-run", write_case(s).string()});
  EXPECT_EQ(sr.status, 0);
  ASSERT_EQ(sr.records.size(), 1u);
  const Json& sd = sr.records[0];
  EXPECT_EQ(sd["type"], "dry-run");
  EXPECT_EQ(sd["destination"], "srt");
  EXPECT_EQ(sd["encoder"], "x265enc");
  EXPECT_EQ(sd["plugin"]["name"], "x265");
  EXPECT_TRUE(sd["keyIntMax"].is_number_integer());
  EXPECT_EQ(sd["usesPackedEgress"], false);
  EXPECT_EQ(sd["transformBoundary"], "rgb-or-packed-source->tessikconvert->v210->I420_10LE->x265");
  EXPECT_NE(sd["elements"].dump().find("\"srtsink\""), std::string::npos);
}

// ---- DeckLink runs ----------------------------------------------------------

TEST_F(PixelVerify, CardReceivesTheChartCodeForCode) {
  // 1280 pixels are 213 full groups of six and 2 more, so the last group has four positions after
  // the picture. They are checked too.
  constexpr int kW = 1280, kH = 720;  // the card mode 720p50; 1280 ends in a part group of v210
  struct Row {
    Json c;
    const char* card_format;
    bool through_tessik;
  };
  // (10- and 12-bit RGB charts are refused: the card output has no such
  // format; see the refusals.)
  std::vector<Row> rows = {
      {packed(base_case("v210", "ycbcr422", 10, kW, kH, "50/1")), "v210", false},
      // An RGB chart is a full-range reference signal: the GPU packer.
      {base_case("rgba8", "ycbcr422", 8, kW, kH, "50/1"), "UYVY", true},
  };
  for (auto& row : rows) {
    const std::string id = row.c["caseId"];
    // With 6 frames pushed and at least 4 kept by the source's queue, the third frame read below
    // exists even when the oldest ones were dropped.
    row.c["frames"] = 6;
    Outcome r = run({"decklink-pixel-verify", write_case(row.c).string()});
    ASSERT_EQ(r.status, 0) << id;
    // Three caps records, ready, done.
    ASSERT_EQ(r.records.size(), 5u) << id;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.records[i]["type"], "caps") << id;
    EXPECT_EQ(r.records[2]["boundary"], "decklink-sink");
    // The first two records describe the pads around tessikconvert. A path without that element
    // must still report both, marked as not present and with a reason, so the number of records is
    // the same for either path.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.records[i]["present"], row.through_tessik) << id;
      EXPECT_EQ(r.records[i]["reason"],
                row.through_tessik ? Json(nullptr) : Json("no tessikconvert in the sink bin \u2014 pad absent"))
          << id;
    }
    const Json& ready = r.records[3];
    EXPECT_EQ(ready["type"], "ready");
    EXPECT_EQ(ready["hardwareOpened"], true);
    EXPECT_EQ(ready["tessikconvertInBin"], row.through_tessik);
    EXPECT_EQ(ready["capsBoundariesObserved"].size(), row.through_tessik ? 3u : 1u);
    // The live source drops its oldest frame when its streaming thread is
    // held for four frame times, which a loaded machine does now and then;
    // its queue keeps the newest four however long that lasts: the card got
    // exactly what the run counts at its sink, at least four of the six
    // frames, and the third picture, whose codes are checked.
    Records rec = card(id);
    // A copy, because the count at the sink varies from run to run. It is checked against the card
    // and its limits, then erased so that the remaining fields can be compared as one exact
    // object.
    Json done = r.records[4];
    const auto at_sink = done["buffersAtSink"].get<std::uint64_t>();
    EXPECT_EQ(at_sink, rec.frames()) << id;
    EXPECT_GE(at_sink, 4u) << id;
    EXPECT_LE(at_sink, 6u) << id;
    done.erase("buffersAtSink");
    EXPECT_EQ(done, (Json{{"type", "done"}, {"caseId", id}, {"framesPushed", 6}, {"interrupted", false},
                          {"renegotiated", false}}));
    ASSERT_TRUE(rec.last("caps")) << id;
    EXPECT_EQ(rec.last("caps")->value("format", ""), row.card_format);
    ASSERT_TRUE(rec.last("stop")) << id << ": the card was not closed";

    const auto& patches = row.c["patches"];
    const auto n = patches.size();
    const auto frame = card_frame(id, 2);
    ASSERT_FALSE(frame.empty()) << id;
    const std::string fmt = row.card_format;
    // v210 lines are padded to a multiple of 48 pixels at 128 bytes: 1280 gives 27 * 128 = 3456
    // bytes, of which the 214 groups fill 3424. UYVY takes 2 bytes per pixel, so 2560.
    const std::size_t stride = fmt == "v210" ? (kW + 47) / 48 * 128 : kW * 2;
    ASSERT_EQ(frame.size(), stride * kH) << id;
    int mismatches = 0;
    // Each chart line should be the same, so the first, middle and last lines stand for the
    // picture. A wrong stride would shift the later two.
    for (int y : {0, kH / 2, kH - 1}) {
      const std::uint8_t* line = frame.data() + y * stride;
      if (fmt == "v210") {
        // Positions past the last pixel repeat it.
        const auto px = zentor::testing::read_v210_line(line, kW);
        for (std::size_t x = 0; x < px.size(); ++x) {
          const auto& p = patches[patch_at(static_cast<int>(std::min<std::size_t>(x, kW - 1)), kW, n)];
          const std::array<std::uint16_t, 3> want{p["y"].get<std::uint16_t>(), p["cb"].get<std::uint16_t>(),
                                                  p["cr"].get<std::uint16_t>()};
          // The counter moves only when a pixel differs, and it keeps counting after the fifth
          // message. The log stays short while the check after the loops still sees the full
          // number.
          if (px[x] != want && mismatches++ < 5) ADD_FAILURE() << id << " x=" << x << " y=" << y;
        }
      } else {
        // UYVY stores two pixels in four bytes, in the order Cb, Y, Cr, Y. The pair at x = 256
        // therefore lies at bytes 512 to 515. Chroma is expected from the even pixel's patch, and
        // the codes must match exactly because no lossy encoder is involved.
        for (int x = 0; x < kW; x += 2) {
          const auto want = ycbcr709(patches[patch_at(x, kW, n)], 8);
          const std::array<int, 4> got{line[x * 2], line[x * 2 + 1], line[x * 2 + 2], line[x * 2 + 3]};
          const std::array<int, 4> exp{want[1], want[0], want[2], ycbcr709(patches[patch_at(x + 1, kW, n)], 8)[0]};
          if (got != exp && mismatches++ < 5) {
            ADD_FAILURE() << id << " x=" << x << " y=" << y << " got " << got[0] << "," << got[1] << "," << got[2]
                          << "," << got[3] << " want " << exp[0] << "," << exp[1] << "," << exp[2] << "," << exp[3];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << id;
  }
}

TEST_F(PixelVerify, ReadinessFailurePrintsItsStageRecordFirst) {
  // A transform whose LUT does not exist: caps pass every boundary, no frame
  // reaches the card. The wait ends at its deadline, or at once on SIGTERM.
  struct Row {
    const char* id;
    const char* timeout;
    bool interrupt;
    std::string message;
  };
  // The 60 second limit of the second row is longer than the 20 seconds allowed below, so that run
  // can only pass if the signal ends it. The first row has no signal and must end by its own 1
  // second deadline.
  const Row rows[] = {
      {"nolut", "1", false, "readiness evidence incomplete before deadline: missing caps at [], buffers at sink = 0"},
      {"nolutsig", "60", true, "interrupted before readiness evidence arrived"},
  };
  for (const Row& row : rows) {
    Json c = base_case(row.id, "ycbcr422", 8, 1280, 720, "50/1");
    c["ocioTransform"] = {{"pluginPath", kTessik}, {"lutFilePath", (dir_ / "absent.cube").string()}};
    auto w = start({"decklink-pixel-verify", "--caps-timeout-secs", row.timeout, write_case(c).string()});
    w->close_stdin();
    const auto began = std::chrono::steady_clock::now();
    if (row.interrupt) {
      // The signal waits for the transform's complaint, so it arrives while the worker is waiting
      // for readiness and not during its start-up.
      ASSERT_TRUE(w->wait_stderr("LUT file not found", 30s)) << w->stderr_text();
      w->signal(SIGTERM);
    }
    Outcome r = finish(*w);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << row.id;
    EXPECT_EQ(r.status, 1) << row.id;
    ASSERT_EQ(r.records.size(), 5u) << row.id;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.records[i]["type"], "caps");
    // The same message is reported twice, first for the readiness stage with the case id and then
    // for the run without it. A consumer may rely on that order.
    EXPECT_EQ(r.records[3],
              (Json{{"type", "error"}, {"caseId", row.id}, {"stage", "readiness"}, {"message", row.message}}));
    EXPECT_EQ(r.records[4], (Json{{"message", row.message}, {"stage", "run"}, {"type", "error"}}));
    ASSERT_TRUE(card(row.id).last("stop")) << row.id << ": the card was not given back";
  }
}

TEST_F(PixelVerify, InterruptEndsPlayoutAndStillClosesTheCard) {
  Json c = packed(base_case("long", "ycbcr422", 10, 1280, 720, "50/1"));
  auto w = start({"decklink-pixel-verify", "--duration-secs", "60", write_case(c).string()});
  w->close_stdin();
  // The signal must come after readiness. Before that point an interrupt counts as a failure with
  // exit status 1, as the previous test shows, while here play-out has begun and the run ends with
  // 0.
  ASSERT_TRUE(w->wait_event([](const Json& j) { return j.value("type", "") == "ready"; }, 30s));
  const auto sent = std::chrono::steady_clock::now();
  w->signal(SIGTERM);
  Outcome r = finish(*w, 30s);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  ASSERT_FALSE(r.records.empty());
  const Json& done = r.records.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["interrupted"], true);
  // 60 seconds at 50 frames per second are 3000 frames, and this field keeps the planned number
  // even when the run is cut short. The next check uses the count at the sink to show that
  // play-out really stopped early.
  EXPECT_EQ(done["framesPushed"], 3000);
  EXPECT_LT(done["buffersAtSink"].get<int>(), 3000);
  EXPECT_TRUE(card("long").last("stop"));
}

// ---- SRT runs ---------------------------------------------------------------

// Waits until something binds UDP `port` on this machine.
bool udp_bound(int port, std::chrono::milliseconds limit) {
  char hex[8];
  // The kernel's table prints ports as four upper-case hex digits after a colon, so port 9000 is
  // searched as ":2328 ". The colon and the space keep the digits from matching inside another
  // field. The longest text is six characters and its terminator, which fits the buffer.
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The file is opened again on each pass, because a stream that has been read to its end would
    // not show sockets bound later.
    std::ifstream in("/proc/net/udp");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(hex) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(PixelVerify, SrtListenerDecodesTheChart) {
  constexpr int kW = 324, kH = 240;
  struct Row {
    Json c;
    const char* codec;
    int depth;      // of the decoded samples
    // Counted in codes of the decoded depth: 8 codes at 10 bits are as large a step as 2 codes at
    // 8 bits.
    int tolerance;  // codes, after the encoder
  };
  Json rgb = base_case("srt-rgb", "ycbcr422", 8, kW, kH, "25/1");
  Json v210 = packed(base_case("srt-v210", "ycbcr422", 10, kW, kH, "25/1"));
  Json ocio = base_case("srt-ocio", "ycbcr422", 8, kW, kH, "25/1");
  ocio["ocioTransform"] = {{"pluginPath", kTessik}, {"identity", true}};
  // The rows cover an RGB chart, a packed chart and an RGB chart through the transform. That
  // transform is the identity, so the third row expects the same colours as the first.
  std::vector<Row> rows = {{rgb, "h264", 8, 3}, {v210, "h265", 10, 8}, {ocio, "h264", 8, 3}};

  for (auto& row : rows) {
    const std::string id = row.c["caseId"];
    const int port = live::free_port();
    row.c["frames"] = 25;
    row.c["srt"] = {{"url", "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller"},
                    {"codec", row.codec},
                    {"profile", "low-latency-live"},
                    {"bitrateBps", 3000000}};
    const fs::path ts = dir_ / (id + ".ts");
    live::SrtRecorder listener(port, ts, 20);
    // The worker is the calling side, so the receiver must have bound its port before the worker
    // starts.
    ASSERT_TRUE(udp_bound(port, 10s)) << "ffmpeg never listened";
    Outcome r = run({"srt-pixel-verify", write_case(row.c).string()});
    ASSERT_EQ(r.status, 0) << id;
    ASSERT_EQ(r.records.size(), 2u) << id;
    const Json& ready = r.records[0];
    EXPECT_EQ(ready["type"], "ready");
    EXPECT_EQ(ready["encoder"], std::string(row.codec) == "h264" ? "x264enc" : "x265enc");
    const bool ocio_row = row.c.contains("ocioTransform");
    EXPECT_EQ(ready["preOcioCaps"].is_string(), ocio_row) << ready;
    EXPECT_EQ(ready["postOcioCaps"].is_string(), ocio_row) << ready;
    EXPECT_TRUE(ready["encoderSinkCaps"].is_string());
    EXPECT_EQ(ready["hardwareOpened"], true);
    EXPECT_TRUE(ready["bytesSentTotal"].is_number_unsigned()) << ready;
    EXPECT_TRUE(ready["keyIntMax"].is_number_integer()) << ready;
    // All four boundaries are listed for each row, also where no transform is present. Only the
    // preOcioCaps and postOcioCaps fields tell the two apart.
    EXPECT_EQ(ready["capsBoundariesObserved"],
              Json::array({"pre-tessikconvert", "post-tessikconvert", "encoder-sink", "srt-sink"}));
    const Json& done = r.records[1];
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["framesPushed"], 25);
    EXPECT_GT(done["buffersAtSink"].get<int>(), 0);
    // The recording is probed and decoded only after the receiver has finished, so that the file
    // is complete.
    ASSERT_TRUE(listener.finished(30s)) << listener.log();

    // ffprobe: the codec and the colour the stream declares.
    const Json probe = live::probe(ts);
    ASSERT_FALSE(probe.value("streams", Json::array()).empty()) << id << " " << listener.log();
    const Json& vs = probe["streams"][0];
    EXPECT_EQ(vs["codec_name"], std::string(row.codec) == "h264" ? "h264" : "hevc");
    EXPECT_EQ(vs["color_space"], "bt709");
    EXPECT_EQ(vs["color_range"], "tv");
    EXPECT_EQ(live::decode_errors(ts), "") << id;

    // ffmpeg decodes the last picture; its patch centres carry the chart.
    const fs::path raw = dir_ / (id + ".yuv");
    const std::string pix = row.depth == 8 ? "yuv420p" : "yuv420p10le";
    live::run("ffmpeg -nostdin -v error -y -i " + live::quoted(ts.string()) + " -f rawvideo -pix_fmt " + pix + " " +
              live::quoted(raw.string()));
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t bps = row.depth == 8 ? 1 : 2;
    // In 4:2:0 the two chroma planes together add half the luma size: 324 * 240 * 3 / 2 = 116640
    // bytes at 8 bits and twice that at 10.
    const std::size_t frame_size = kW * kH * 3 / 2 * bps;
    ASSERT_GE(bytes.size(), frame_size) << id;
    // Points to the last whole picture. The size check above is needed, since with less than one
    // picture the subtraction would wrap around.
    const std::uint8_t* f = bytes.data() + (bytes.size() / frame_size - 1) * frame_size;
    auto sample = [&](std::size_t index) { return bps == 1 ? f[index] : f[2 * index] | f[2 * index + 1] << 8; };
    const auto& patches = row.c["patches"];
    const auto n = patches.size();
    for (std::size_t i = 0; i < n; ++i) {
      const int base = (kW / static_cast<int>(n)) & ~1;
      // Samples are taken in the middle of each column, at x = 32, 96, 160, 224 and 288, away from
      // the edges where chroma subsampling and compression mix neighbouring patches. The base must
      // follow the same rule as patch_at().
      const int x = static_cast<int>(i) * base + base / 2, y = kH / 2;
      std::array<int, 3> want;
      if (row.depth == 10) {
        want = {patches[i]["y"].get<int>(), patches[i]["cb"].get<int>(), patches[i]["cr"].get<int>()};
      } else {
        want = ycbcr709(patches[i], 8);
      }
      // Offsets count samples, not bytes, and sample() turns them into one byte or a little-endian
      // pair. For the second patch, x = 96 and y = 120 give luma index 38976 and Cb index 77760 +
      // 60 * 162 + 48 = 87528, with Cr one chroma plane further.
      const std::size_t luma = kW * kH, chroma = luma / 4;
      const std::array<int, 3> got{sample(y * kW + x), sample(luma + (y / 2) * (kW / 2) + x / 2),
                                   sample(luma + chroma + (y / 2) * (kW / 2) + x / 2)};
      for (int k = 0; k < 3; ++k) {
        EXPECT_LE(std::abs(got[k] - want[k]), row.tolerance)
            << id << " patch " << patches[i]["id"] << " component " << k << " got " << got[k] << " want " << want[k];
      }
    }
  }
}

TEST_F(PixelVerify, SrtRunsThatCannotProveAnythingExitOne) {
  const Json fused{{"format", "v210"}, {"range", "limited"}, {"matrix", "bt709"}, {"bitDepth", 10}};
  // Depth 12 selects RGB and other depths select 4:2:2. The port is a free one on which this test
  // starts no receiver, which is what the last run below depends on.
  auto srt_case = [&](const std::string& id, int depth, const char* codec) {
    Json c = base_case(id, depth == 12 ? "rgb444" : "ycbcr422", depth, 320, 240, "25/1");
    c["frames"] = 10;
    c["srt"] = {{"url", "srt://127.0.0.1:" + std::to_string(live::free_port()) + "?mode=caller"},
                {"codec", codec},
                {"profile", "low-latency-live"},
                {"bitrateBps", 1000000}};
    return c;
  };
  Json main10 = srt_case("main10", 10, "h265");
  main10["ocioTransform"] = {{"pluginPath", kTessik}, {"identity", true}};
  // Adding the fused egress satisfies the demand that stops main10, so this case gets further and
  // meets the GStreamer version limit instead.
  Json egress = main10;
  egress["caseId"] = "egress";
  egress["ocioTransform"]["fusedEgress"] = fused;
  Json deep = srt_case("deep", 12, "h265");
  deep["ocioTransform"] = {{"pluginPath", kTessik}, {"identity", true}};
  Json h264 = srt_case("h264deep", 10, "h264");
  h264["ocioTransform"] = {{"pluginPath", kTessik}, {"identity", true}};
  struct Row {
    Json c;
    std::string message;
  };
  const std::vector<Row> rows = {
      {main10,
       "SRT transformed Main10 requires product-provided fusedEgress FusedIngress { format: V210, range: Limited, "
       "matrix: Bt709, bit_depth: 10 }"},
      {egress,
       "packed v210 egress through the colour transform is unsupported on GStreamer 1.22.0: its GL memory carries "
       "v210 from 1.26"},
      {deep,
       "a 16-bit (RGBA64_LE) colour-transform working format is unsupported on GStreamer 1.22.0: its GL memory "
       "carries RGBA64_LE from 1.24"},
      {h264, "SRT H.264 transform cannot preserve 10-bit output"},
  };
  for (const auto& row : rows) {
    // With --dry-run the refusal must come from checking and building the output, so none of these
    // rows needs a receiver.
    Outcome r = run({"srt-pixel-verify", "--dry-run", write_case(row.c).string()});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.records.size(), 1u) << row.message;
    EXPECT_EQ(r.records[0]["message"], row.message);
  }

  // Nobody listens: the run must not end "done".
  Outcome lonely = run({"srt-pixel-verify", write_case(srt_case("lonely", 8, "h264")).string()});
  EXPECT_EQ(lonely.status, 1);
  EXPECT_EQ(lonely.of("done"), nullptr);
  // A calling output holds its data until a receiver answers, so the run
  // normally fails at readiness; if buffers did reach the sink, readiness
  // never counts sent bytes the receiver did not take.
  if (const Json* ready = lonely.of("ready")) {
    EXPECT_EQ((*ready)["bytesSentTotal"], 0);
    EXPECT_GT((*ready)["buffersAtSink"].get<int>(), 0);
  }
  ASSERT_FALSE(lonely.records.empty());
  const Json& last = lonely.records.back();
  EXPECT_EQ(last["stage"], "run");
  const std::string message = last["message"];
  // How the run fails depends on timing: the output may report an error, buffers may reach the
  // sink without being taken, or none may arrive before the deadline. Each is accepted by its
  // prefix.
  EXPECT_TRUE(message.rfind("production SRT output error: ", 0) == 0 ||
              message.rfind("no bytes reached an SRT receiver", 0) == 0 ||
              message.rfind("no MPEG-TS buffers reached production srtsink before readiness deadline", 0) == 0)
      << message;
}

}  // namespace
