// marlox-query run as a program: its standard streams and exit status.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Runs the built program through the shell and checks its output streams and exit status. The
// fixture writes a small configuration and a 3D LUT into a fresh folder; run() adds an input file
// there, redirects both output streams to files and returns their content with the exit status as
// an Outcome. The evaluation test builds the transforms it expects with OpenColorIO in this
// process and compares numbers, while the others compare text, parsed JSON and status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class MarloxQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, so the template has to be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/marlox-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // A size of 2 means eight nodes, with red varying fastest: the second row is the output for
    // pure red, 0.9 0.05 0.
    lut_ = write("grade.cube",
                 "LUT_3D_SIZE 2\n0 0 0\n0.9 0.05 0\n0 0.8 0\n0.9 0.8 0.1\n0 0 0.7\n0.9 0 0.7\n0.1 0.8 0.7\n0.9 0.8 0.7\n");
    // The raw string keeps the backslashes, and the YAML parser turns them into a real newline,
    // control byte and quotes, which the listing test needs. linear also fills the scene_linear
    // role that the program falls back to, and srgb is the colour space of the Display view. Only
    // linear has categories and aliases, so srgb covers the empty case.
    config_ = write("config.ocio", R"(ocio_profile_version: 2.1
name: marlox-test
description: "Line one\nline two \u0001 with a control byte and a \"quote\""
roles:
  default: linear
  scene_linear: linear
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  sRGB:
    - !<View> {name: Display, colorspace: srgb}
    - !<View> {name: Raw, colorspace: linear}
active_displays: []
active_views: []
looks:
  - !<Look>
    name: warm
    process_space: linear
    description: Warmer
    transform: !<CDLTransform> {slope: [1.1, 1.0, 0.85]}
colorspaces:
  - !<ColorSpace>
    name: linear
    family: scene
    description: Scene-linear reference
    encoding: scene-linear
    categories: [file-io, working-space]
    aliases: [lin]
  - !<ColorSpace>
    name: srgb
    family: display
    description: sRGB-like
    encoding: sdr-video
    from_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}
)");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream closes with this statement, so the file is complete before a command
    // reads it.
    std::ofstream(p) << content;
    return p;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the program with `args` (each single-quoted) and `input` on its standard input.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    // Written even when input is empty, so the program meets end of file at once instead of
    // waiting on the terminal.
    const std::string in = write("stdin.txt", input);
    std::string cmd = std::string("'") + MARLOX_QUERY_BIN + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // The redirections truncate both output files, so an Outcome holds the text of its own run
    // only.
    cmd += " < '" + in + "' > '" + dir_ + "/stdout.txt' 2> '" + dir_ + "/stderr.txt'";
    Outcome r;
    const int raw = std::system(cmd.c_str());
    // std::system() returns a wait status, from which the exit code has to be extracted; an end
    // without a normal exit becomes -1, which no test expects.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ + "/stdout.txt");
    r.err = slurp(dir_ + "/stderr.txt");
    return r;
  }

  std::string dir_;
  std::string config_;
  std::string lut_;
};

TEST_F(MarloxQueryTest, ListsTheConfigAsJsonThatParses) {
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    std::vector<std::string> args = {config_};
    if (pretty) args.push_back("--pretty");
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);  // throws on invalid JSON
    EXPECT_EQ(doc["name"], "marlox-test");
    // The blank after \x01 ends the hexadecimal escape; a hex digit there would be read as part of
    // it.
    EXPECT_EQ(doc["description"], "Line one\nline two \x01 with a control byte and a \"quote\"");
    EXPECT_EQ(doc["ocioVersion"], OCIO::GetVersion());
    EXPECT_FALSE(doc["configCacheId"].get<std::string>().empty());
    ASSERT_EQ(doc["colorspaces"].size(), 2u);
    EXPECT_EQ(doc["colorspaces"][0]["name"], "linear");
    EXPECT_EQ(doc["colorspaces"][0]["categories"], nlohmann::json({"file-io", "working-space"}));
    EXPECT_EQ(doc["colorspaces"][0]["aliases"], nlohmann::json({"lin"}));
    // A colour space without categories or aliases has empty arrays, not missing keys.
    EXPECT_EQ(doc["colorspaces"][1]["categories"], nlohmann::json::array());
    EXPECT_EQ(doc["colorspaces"][1]["aliases"], nlohmann::json::array());
    EXPECT_EQ(doc["displays"][0]["name"], "sRGB");
    EXPECT_EQ(doc["displays"][0]["views"][0], nlohmann::json({{"name", "Display"}, {"colorspace", "srgb"}}));
    EXPECT_EQ(doc["looks"][0], nlohmann::json({{"name", "warm"}, {"processSpace", "linear"}, {"description", "Warmer"}}));
    EXPECT_EQ(r.out.find('\x01'), std::string::npos) << "a raw control byte in the JSON text";
    // Keys keep their declared order.
    EXPECT_LT(r.out.find("\"name\""), r.out.find("\"description\""));
    // nlohmann::json sorts its keys when parsing, so the order can only be seen in the raw text.
    EXPECT_LT(r.out.find("\"configCacheId\""), r.out.find("\"colorspaces\""));
    // Both forms end in a newline. In the compact form that is the only one, at index size - 1, so
    // the comparison is false; pretty output has its first one much earlier.
    EXPECT_EQ(pretty, r.out.find('\n') < r.out.size() - 1);
  }

  const Outcome only = run({config_, "--displays"});
  ASSERT_EQ(only.status, 0) << only.err;
  const auto doc = nlohmann::json::parse(only.out);
  EXPECT_TRUE(doc.contains("displays"));
  EXPECT_FALSE(doc.contains("colorspaces"));
  EXPECT_FALSE(doc.contains("looks"));
}

TEST_F(MarloxQueryTest, VersionHelpAndConfigErrors) {
  // The path would fail to load, so a status of 0 shows that --version ends the program before the
  // configuration is read.
  const Outcome v = run({"--version", "/no/such/config.ocio"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("{\"ocioVersion\":\"") + OCIO::GetVersion() + "\"}\n");

  const Outcome h = run({"-h"});
  EXPECT_EQ(h.status, 0);
  // rfind() with position 0 matches only at the start, so this tests a prefix.
  EXPECT_EQ(h.err.rfind("Usage: marlox-query <config> [options]\n\nConfig:\n", 0), 0u);
  EXPECT_NE(h.err.find("  --eval          Read \"r g b\" lines on stdin, write transformed\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const std::vector<Case> cases = {
      {{"/no/such/config.ocio"}, "OCIO Error: "},
      {{}, "built-in configs are unavailable in this build"},
      {{"ocio://"}, "studio-config-v4.0.0_aces-v2.0_ocio-v2.5"},
      {{"ocio://cg"}, "cg-config-v2.1.0_aces-v1.3_ocio-v2.3"},
      {{"ocio://cgx"}, "'cgx'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("OCIO Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

std::vector<std::array<float, 3>> parse_triplets(const std::string& text) {
  // Reading stops at the first text that is not a number, so the caller has to compare the count
  // to notice a short or broken output.
  std::vector<std::array<float, 3>> out;
  std::istringstream in(text);
  std::array<float, 3> t;
  while (in >> t[0] >> t[1] >> t[2]) out.push_back(t);
  return out;
}

TEST_F(MarloxQueryTest, EvalAgreesWithTheCpuProcessor) {
  auto config = OCIO::Config::CreateFromFile(config_.c_str());
  const std::vector<std::array<float, 3>> pixels = {{0.0f, 0.0f, 0.0f}, {0.18f, 0.18f, 0.18f},
                                                    {0.5f, 0.25f, 1.0f}, {1.0f, 0.9f, 0.01f}};
  std::string input;
  // std::to_string() prints six decimals, enough for these values: 0.18f is sent as 0.180000 and
  // reads back as the same float.
  for (const auto& p : pixels) input += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + "\n";
  input += "\n";  // empty lines are skipped

  auto dv = [&](const char* src, bool inverse, const char* look) {
    auto group = OCIO::GroupTransform::Create();
    if (look) {
      auto lt = OCIO::LookTransform::Create();
      lt->setSrc(src);
      lt->setDst(src);
      lt->setLooks(look);
      group->appendTransform(lt);
    }
    auto t = OCIO::DisplayViewTransform::Create();
    t->setSrc(src);
    t->setDisplay("sRGB");
    t->setView("Display");
    t->setDirection(inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
    group->appendTransform(t);
    return config->getProcessor(group);
  };
  auto lut = [&](bool inverse) {
    auto ft = OCIO::FileTransform::Create();
    ft->setSrc(lut_.c_str());
    ft->setInterpolation(OCIO::INTERP_TETRAHEDRAL);
    ft->setDirection(inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
    return config->getProcessor(ft);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    OCIO::ConstProcessorRcPtr reference;
  };
  // Each case pairs arguments with the processor they should amount to. Without --src the program
  // uses scene_linear, so the reference names that role. The source display case goes from the
  // Display view, whose colour space is srgb, to linear and back to srgb, so a plain srgb to srgb
  // processor is its reference.
  const std::vector<Case> cases = {
      {"colour spaces", {"--src", "linear", "--dst", "srgb"}, config->getProcessor("linear", "srgb")},
      {"display/view", {"--display", "sRGB", "--view", "Display"}, dv("scene_linear", false, nullptr)},
      {"display/view inverse with look", {"--src", "linear", "--display", "sRGB", "--view", "Display", "--look", "warm", "--inverse"},
       [&] {
         // The look comes first and forward and only the display step is inverted, the same order
         // that run_eval() uses.
         auto group = OCIO::GroupTransform::Create();
         auto lt = OCIO::LookTransform::Create();
         lt->setSrc("linear");
         lt->setDst("linear");
         lt->setLooks("warm");
         group->appendTransform(lt);
         auto t = OCIO::DisplayViewTransform::Create();
         t->setSrc("linear");
         t->setDisplay("sRGB");
         t->setView("Display");
         t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
         group->appendTransform(t);
         return config->getProcessor(group);
       }()},
      {"source display to colour space", {"--source-display", "sRGB", "--source-view", "Display", "--dst", "srgb"},
       config->getProcessor("srgb", "srgb")},
      {"LUT", {"--lut", lut_}, lut(false)},
      {"LUT inverse", {"--lut", lut_, "--inverse"}, lut(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {config_, "--eval"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args, input);
    ASSERT_EQ(r.status, 0) << r.err;
    // No mode is given, so this also checks that the default is no optimization; the reference
    // below uses the same flags so that the numbers can agree.
    EXPECT_EQ(r.err.rfind("marlox-query eval: optimization=OPTIMIZATION_NONE ocioVersion=", 0), 0u) << r.err;
    const auto got = parse_triplets(r.out);
    ASSERT_EQ(got.size(), pixels.size()) << r.out;
    auto cpu = c.reference->getOptimizedCPUProcessor(OCIO::OPTIMIZATION_NONE);
    for (size_t i = 0; i < pixels.size(); ++i) {
      // applyRGB() works in place, so the constant input pixel is copied first.
      float rgb[3] = {pixels[i][0], pixels[i][1], pixels[i][2]};
      cpu->applyRGB(rgb);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[i][k], rgb[k], 2e-6) << "pixel " << i;
    }
  }

  // Fixed notation with exactly ten decimals.
  const Outcome fmt = run({config_, "--eval", "--src", "linear", "--dst", "linear"}, "0.5 0.25 1\n");
  ASSERT_EQ(fmt.status, 0) << fmt.err;
  // The three inputs have exact binary forms and linear to linear leaves them alone, so the
  // decimals can be compared as text.
  EXPECT_EQ(fmt.out, "0.5000000000 0.2500000000 1.0000000000\n");
}

TEST_F(MarloxQueryTest, EvalRefusesUnusableRequests) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* err;
    const char* out;
  };
  // The last case has one good line before the short one: its triplet stays on standard output
  // although the run ends with 2.
  const std::vector<Case> cases = {
      {{"--eval"}, "", "eval: need --lut, source+destination display/view, --display/--view, or --src/--dst\n", ""},
      {{"--eval", "--src", "linear"}, "", "eval: need --lut", ""},
      {{"--eval", "--source-display", "sRGB", "--source-view", "Display"}, "",
       "eval: source display/view needs destination display/view or --dst\n", ""},
      {{"--eval", "--src", "linear", "--dst", "srgb", "--eval-optimization", "fast"}, "",
       "eval: unknown --eval-optimization fast\n", ""},
      {{"--eval", "--src", "linear", "--dst", "linear"}, "0.5 0.5 0.5\n0.1 0.2\n", "eval: malformed pixel line: 0.1 0.2\n",
       "0.5000000000 0.5000000000 0.5000000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {config_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = run(args, c.input);
    EXPECT_EQ(r.status, 2);
    // Searched anywhere in the text, because a malformed line is reported after the line with the
    // optimization and version.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // A colour space or look the config lacks is OpenColorIO's error, on
  // every road; "--src" as the last argument is given, but empty.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--src", "linear", "--dst", "nope"},
                                                                  {"--dst", "srgb", "--src"},
                                                                  {"--src", "linear", "--dst", "srgb", "--look", "nope"},
                                                                  {"--display", "sRGB", "--view", "Display", "--look", "nope"},
                                                                  {"--lut", lut_, "--look", "nope"}}) {
    // These requests pass the program's own checks, so they end with 1 and not 2, and they fail
    // before the pixel is read, which leaves standard output empty.
    std::vector<std::string> full = {config_, "--eval"};
    full.insert(full.end(), args.begin(), args.end());
    const Outcome missing = run(full, "0 0 0\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("OCIO Error: ", 0), 0u) << missing.err;
    EXPECT_EQ(missing.out, "");
  }
}

}  // namespace
