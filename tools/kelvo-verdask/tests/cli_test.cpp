/*
 * Checks the kelvo-verdask command line at two levels. Most tests call the parser in process and
 * compare its option structs, messages and exit codes; the VerdaskBinary tests run the program and
 * look at its status, both output streams and the files it leaves. In these cases a line that
 * cannot be parsed exits with 2, one that parses but cannot be carried out with 1, and help with
 * 0.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "kelvo_verdask/cli.h"
#include "run_binary.h"

namespace cli = kelvo_verdask::cli;
namespace fs = std::filesystem;
using kelvo_verdask::testing::run_binary;

namespace {

cli::ParseOutcome parse(std::vector<std::string> args) { return cli::parse(args); }

// Parses and returns the options of subcommand T. A failed parse or another subcommand is recorded
// as a test failure and yields a default T, so the caller's later checks still run instead of
// std::get throwing.
template <typename T>
T parsed(std::vector<std::string> args) {
  const auto o = cli::parse(args);
  EXPECT_TRUE(o.cli.has_value()) << o.err;
  // The presence test must come first, since the command is read through the optional.
  if (!o.cli || !std::holds_alternative<T>(o.cli->command)) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return std::get<T>(o.cli->command);
}

}  // namespace

TEST(VerdaskCommandLine, DefaultsOfEverySubcommand) {
  const auto d = parsed<cli::DetectArgs>({"detect"});
  EXPECT_FALSE(d.filter);
  EXPECT_FALSE(d.verbose);
  // The struct is a temporary, but it lives until the end of the statement, so reading its filter
  // here is valid.
  EXPECT_EQ(*parsed<cli::DetectArgs>({"detect", "gpu", "-v"}).filter, "gpu");

  const auto b = parsed<cli::BenchArgs>({"bench", "encode", "sw_h264"});
  EXPECT_EQ(b.mode, cli::BenchMode::Encode);
  EXPECT_EQ(b.encoder, "sw_h264");
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(b.resolution, (cli::Resolution{1920, 1080}));
  EXPECT_EQ(b.fps, 25u);
  EXPECT_EQ(b.bitrate, 5000u);
  EXPECT_EQ(b.quality, "medium");
  EXPECT_EQ(b.max_sessions, 64u);
  EXPECT_EQ(b.stabilize, 10.0);
  // Exact comparison works because the expected value is the double nearest to the same decimal,
  // not the result of arithmetic.
  EXPECT_EQ(b.threshold, 0.9);
  // An unset optional counts as false, so this one check covers four options that have no default.
  EXPECT_FALSE(b.output || b.input_file || b.rate_control || b.qp);
  EXPECT_EQ(b.pattern, 0u);
  EXPECT_EQ(b.chroma, "420");
  EXPECT_EQ(b.bit_depth, 8u);
  EXPECT_EQ(b.cooldown_cpu_temp, 55.0f);
  EXPECT_EQ(b.cooldown_gpu_temp, 55.0f);
  EXPECT_EQ(b.cooldown_cpu_load, 15.0f);
  EXPECT_EQ(b.cooldown_timeout, 120u);
  EXPECT_FALSE(b.verbose || b.capture_frame || b.cooldown || b.no_drop_caches || b.cooldown_fans || b.ladder);

  const auto p = parsed<cli::ProfileArgs>({"profile"});
  EXPECT_FALSE(p.codec || p.include_chroma);
  // The default differs from bench, which uses medium.
  EXPECT_EQ(p.quality, "realtime");
  EXPECT_EQ(p.output_dir, "./profile");
  EXPECT_EQ(p.fps, 25u);
  EXPECT_EQ(p.bitrate, 5000u);
  EXPECT_EQ(p.cooldown_timeout, 120u);
  EXPECT_FALSE(p.dry_run || p.yes || p.skip_uhd || p.skip_ladder || p.skip_decode || p.include_sw || p.include_all);

  const auto g = parsed<cli::GenerateArgs>({"generate", "h264"});
  EXPECT_EQ(g.codec, "h264");
  EXPECT_EQ(g.resolution, (cli::Resolution{1920, 1080}));
  EXPECT_EQ(g.output_dir, ".");
  EXPECT_EQ(g.pattern, 0u);
  EXPECT_FALSE(g.audio);
}

TEST(VerdaskCommandLine, EveryOptionIsRead) {
  // Several values use less common spellings that must be accepted: a capital X in the resolution,
  // a plus sign before the frame rate and an exponent in the stabilize time, where 2.5e0 is 2.5.
  const auto b = parsed<cli::BenchArgs>(
      {"bench", "mixed", "all", "--resolution", "1280X720", "--fps", "+30", "--bitrate", "8000", "--quality", "high",
       "--max-sessions", "12", "--stabilize", "2.5e0", "--threshold", "0.75", "-o", "r.csv", "-v", "--pattern", "ball",
       "--input-file", "in.mkv", "--capture-frame", "--rate-control", "cbr", "--qp", "99", "--chroma", "422",
       "--bit-depth", "10", "--cooldown", "--cooldown-cpu-temp", "60.5", "--cooldown-gpu-temp", "61",
       "--cooldown-cpu-load", "20", "--cooldown-timeout", "18446744073709551615", "--no-drop-caches",
       "--cooldown-fans", "--ladder"});
  EXPECT_EQ(b.mode, cli::BenchMode::Mixed);
  EXPECT_EQ(b.resolution, (cli::Resolution{1280, 720}));
  EXPECT_EQ(b.fps, 30u);
  EXPECT_EQ(b.bitrate, 8000u);
  EXPECT_EQ(b.quality, "high");
  EXPECT_EQ(b.max_sessions, 12u);
  EXPECT_EQ(b.stabilize, 2.5);
  EXPECT_EQ(b.threshold, 0.75);
  EXPECT_EQ(*b.output, "r.csv");
  // One switch left unread makes the whole expression false, so a failure here does not tell which
  // one it was.
  EXPECT_TRUE(b.verbose && b.capture_frame && b.cooldown && b.no_drop_caches && b.cooldown_fans && b.ladder);
  // "ball" is translated during parsing, so the struct holds the pattern number, not the word.
  EXPECT_EQ(b.pattern, 18u);
  EXPECT_EQ(*b.input_file, "in.mkv");
  EXPECT_EQ(*b.rate_control, "cbr");
  EXPECT_EQ(*b.qp, 99u);  // no 0-51 test here
  EXPECT_EQ(b.chroma, "422");
  EXPECT_EQ(b.bit_depth, 10u);
  EXPECT_EQ(b.cooldown_cpu_temp, 60.5f);
  EXPECT_EQ(b.cooldown_gpu_temp, 61.0f);
  EXPECT_EQ(b.cooldown_cpu_load, 20.0f);
  // This is the largest 64-bit value, so a timeout kept or parsed in a narrower type would fail.
  EXPECT_EQ(b.cooldown_timeout, 18446744073709551615ull);

  // Lists can be given in two ways, and both keep their order: one comma-separated value for
  // --codec, a repeated option for --include-chroma.
  const auto p = parsed<cli::ProfileArgs>({"profile", "--codec", "h264,av1", "--include-chroma", "422",
                                           "--include-chroma", "444", "-y", "--dry-run", "--include-all",
                                           "--output-dir", "out", "--quality", "low"});
  EXPECT_EQ(*p.codec, (std::vector<std::string>{"h264", "av1"}));
  EXPECT_EQ(*p.include_chroma, (std::vector<std::string>{"422", "444"}));
  EXPECT_TRUE(p.yes && p.dry_run && p.include_all);
  EXPECT_EQ(p.output_dir, "out");

  const auto g = parsed<cli::GenerateArgs>(
      {"generate", "all", "--resolution", "0x0", "--pattern", "19", "--audio", "--output-dir", "media"});
  // The parser accepts zero sizes; it checks the form and range of the numbers, not whether they
  // make sense as a frame.
  EXPECT_EQ(g.resolution, (cli::Resolution{0, 0}));
  EXPECT_EQ(g.pattern, 19u);
  EXPECT_TRUE(g.audio);
}

TEST(VerdaskCommandLine, ResolutionParser) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The number of parts is judged before the numbers. "1920x1080x1" has three parts and
  // "1920*1080" one, so both get the WxH message, while "1920x" has two and fails on its empty
  // height.
  const Case cases[] = {
      {"1920x1080x1", "Invalid resolution: 1920x1080x1 (expected WxH)"},
      {"1920*1080", "Invalid resolution: 1920*1080 (expected WxH)"},
      {"1920x", "cannot parse integer from empty string"},
      {"-1x5", "invalid digit found in string"},
      {"+x5", "invalid digit found in string"},
      {" 1x5", "invalid digit found in string"},
      {"4294967296x1", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(cli::parse_resolution(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Covers the upper limit, and a plus sign that is allowed before either number.
  EXPECT_EQ(cli::parse_resolution("4294967295x+1"), (cli::Resolution{4294967295u, 1}));
}

TEST(VerdaskCommandLine, BadCommandLinesExitTwoWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* needle;
  };
  // Each entry pairs a command line with a fragment its error text must contain. Whole messages
  // appear where the tool words them itself; otherwise the offending word is enough.
  const Case cases[] = {
      {{"bench", "Encode", "sw_h264"}, "encode"},  // possible values listed
      {{"bench", "encode"}, "ENCODER"},
      {{"generate"}, "CODEC"},
      {{"nope"}, "nope"},
      {{"bench", "encode", "sw_h264", "--bogus"}, "--bogus"},
      {{"bench", "encode", "sw_h264", "--fps"}, "--fps"},
      {{"bench", "encode", "sw_h264", "--resolution", "1920x1080x1"},
       "Invalid resolution: 1920x1080x1 (expected WxH)"},
      {{"bench", "encode", "sw_h264", "--resolution", "1920x"}, "cannot parse integer from empty string"},
      {{"bench", "encode", "sw_h264", "--fps", "-1"}, "invalid digit found in string"},
      {{"bench", "encode", "sw_h264", "--fps", "4294967296"}, "number too large to fit in target type"},
      {{"bench", "encode", "sw_h264", "--threshold", "abc"}, "abc"},
      {{"bench", "encode", "sw_h264", "--pattern", "SMPTE"},
       "Unknown pattern 'SMPTE'. Use: smpte, snow, black, white, smpte100, ball, or an integer"},
      {{"generate", "h264", "--pattern", "4294967296"}, "Unknown pattern '4294967296'"},
      {{"profile", "--cooldown"}, "--cooldown"},  // profile has no such switch
      {{"detect", "\xff"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c.args);
    EXPECT_FALSE(o.cli) << c.args[0];
    EXPECT_EQ(o.exit_code, 2) << c.needle;
    EXPECT_NE(o.err.find(c.needle), std::string::npos) << o.err;
    // The usage text has to accompany the reason in each of these cases.
    EXPECT_NE(o.err.find("Usage: kelvo-verdask"), std::string::npos) << o.err;
  }
  // An empty command line is an error too: the tool description goes to the error text and the
  // code is 2, unlike an explicit help request.
  const auto none = parse({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("GStreamer encoding/decoding stress test tool"), std::string::npos);
}

TEST(VerdaskCommandLine, HelpExitsZeroOnStandardOutput) {
  // Covers the long and short switches and the help word, each alone and with a subcommand.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"bench", "--help"}, {"help"}, {"help", "profile"}, {"profile", "-h"}}) {
    const auto o = parse(args);
    EXPECT_EQ(o.exit_code, 0);
    // A help request yields no command even though the code is 0, so callers must look at the
    // command and not only at the exit code.
    EXPECT_FALSE(o.cli);
    EXPECT_TRUE(o.err.empty());
    EXPECT_FALSE(o.out.empty());
  }
  EXPECT_NE(parse({"--help"}).out.find("Profile hardware capabilities \u2014 automated stress test matrix"),
            std::string::npos);
  const std::string bench = parse({"bench", "--help"}).out;
  // The trailing space pins the number's form: neither 10.0 nor 100 would match.
  EXPECT_NE(bench.find("STABILIZE=10 "), std::string::npos);
  EXPECT_NE(bench.find("THRESHOLD=0.9"), std::string::npos);
  EXPECT_NE(bench.find("WebRTC ladder mode"), std::string::npos);
  EXPECT_NE(parse({"help", "profile"}).out.find("Push all fans to 100% during cooldown\n"), std::string::npos);
}

// The report name is checked during parsing, yet it gives 1 rather than 2, and the message stands
// alone without the usage text.
TEST(VerdaskCommandLine, UnknownReportExtensionIsRefusedBeforeAnyRun) {
  const auto o = parse({"bench", "decode", "sw_h264", "-o", "results.txt"});
  EXPECT_FALSE(o.cli);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "Error: Unknown output format for 'results.txt'. Use .json or .csv\n");
  EXPECT_TRUE(parse({"bench", "decode", "sw_h264", "-o", "r.json"}).cli);
  // The extension is compared with regard to case, so .JSON is refused although .json is accepted.
  EXPECT_FALSE(parse({"bench", "decode", "sw_h264", "-o", "r.JSON"}).cli);
}

// Runs the program in dir_, where files it leaves behind can be found.
class VerdaskBinary : public kelvo_verdask::testing::TempDirTest {};

TEST_F(VerdaskBinary, ExitStatusesAndStreams) {
  const auto help = run_binary("--help", dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kelvo-verdask"), std::string::npos);

  // With no arguments the help goes to the error stream alone, which keeps standard output empty
  // for a script that reads it.
  const auto none = run_binary("", dir_);
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Subcommands:"), std::string::npos);

  const auto bad = run_binary("bench encode sw_h264 --resolution 1920x", dir_);
  EXPECT_EQ(bad.status, 2);
  // The message must name the cause, the rejected value and the option, so that a user can tell
  // which argument to correct.
  EXPECT_NE(bad.err.find("cannot parse integer from empty string"), std::string::npos);
  EXPECT_NE(bad.err.find("'1920x'"), std::string::npos);
  EXPECT_NE(bad.err.find("--resolution"), std::string::npos);
}

TEST_F(VerdaskBinary, ReportExtensionCheckedBeforeTestFilesOrRuns) {
  // A decode bench would first generate a test file in the working
  // directory; the bad report path stops it before that.
  const auto r = run_binary("bench decode sw_h264 --resolution 160x120 -o results.txt", dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Unknown output format for 'results.txt'. Use .json or .csv\n");
  EXPECT_TRUE(r.out.empty());
  // An empty folder shows that neither a clip nor a report was started.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(VerdaskBinary, MissingInputFileIsReported) {
  // Since the clip is named explicitly, the command must not generate one in its place.
  const auto r = run_binary("bench decode sw_h264 --input-file missing.mkv", dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Input file not found: missing.mkv\n");
}

TEST_F(VerdaskBinary, DetectListsWhatTheFilterSelects) {
  // For encoders this is an exact id, which selects that entry alone.
  const auto r = run_binary("detect sw_h264", dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Detecting available encoders...\nDetecting available decoders...\nFilter: sw_h264\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("  [CPU Software]\n"), std::string::npos);
  EXPECT_NE(r.out.find("  sw_h264          x264enc "), std::string::npos);
  // The trailing space confines this check to the encoder id; the decoder's longer id is looked
  // for separately below.
  EXPECT_EQ(r.out.find("sw_h265 "), std::string::npos);
  // The decoder list goes by the same rule: "sw_h264" is a prefix of its id.
  EXPECT_NE(r.out.find("  sw_h264_dec        avdec_h264 "), std::string::npos);
  EXPECT_EQ(r.out.find("sw_h265_dec"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;  // inspector lines stay below the default filter

  // A filter that selects nothing is an error for bench, with its own message and status 1.
  const auto none = run_binary("bench encode no_such_encoder", dir_);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No available encoders match 'no_such_encoder'.\n");
}
