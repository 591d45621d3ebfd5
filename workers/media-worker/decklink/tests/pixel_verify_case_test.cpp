// Verification options and cases: what is accepted, and the exact text of
// every refusal (the worker prints it as the run's error).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zentor/decklink/pixel_verify.h"

namespace pv = zentor::decklink_pixel_verify;
using Json = nlohmann::json;

namespace {

// A complete case that the parser accepts. Each refusal row damages one copy of it, so everything
// else has to stay valid or an earlier check would answer instead.
Json valid_case() {
  return Json::parse(R"({
    "caseId": "c1", "deviceNumber": 2, "mode": "1080p25", "pixelEncoding": "ycbcr422", "bitDepth": 10,
    "width": 1920, "height": 1080, "framerate": "25/1",
    "input": {"matrix": "bt709", "range": "full", "primaries": "bt709", "transfer": "srgb"},
    "output": {"matrix": "bt709", "range": "limited", "transfer": "bt709"},
    "patches": [{"id": "black", "r": 0, "g": 0, "b": 0}, {"id": "white", "r": 1, "g": 1, "b": 1}]
  })");
}

// The variant whose chart is already packed as v210. Its patches carry 10-bit limited-range codes,
// 64 for black and 940 for white with neutral chroma at 512, so the input descriptor has to say
// limited range. The r, g and b values stay, because they are required with or without codes.
Json packed_case() {
  Json c = valid_case();
  c["chartFormat"] = "v210";
  c["input"] = Json{{"matrix", "bt709"}, {"range", "limited"}};
  c["patches"] = Json::parse(R"([{"id": "black", "y": 64, "cb": 512, "cr": 512, "r": 0, "g": 0, "b": 0},
                                 {"id": "white", "y": 940, "cb": 512, "cr": 512, "r": 1, "g": 1, "b": 1}])");
  return c;
}

std::string refusal(const Json& c) {
  auto r = pv::parse_case(c);
  return r ? std::string("<accepted>") : r.error().full_text();
}

}  // namespace

// Every row starts from a fresh case, applies one edit and compares the whole refusal. A case can
// be wrong in several ways at once, so a changed order of checks in the parser can make a row
// report a different field.
TEST(PixelVerifyCase, RefusalsNameTheFieldInOrder) {
  using Edit = std::function<void(Json&)>;
  // Agrees with the input of packed_case in format, range, matrix and depth. The rows use it as
  // ingress, and as egress too, when they need to get past those checks and reach a later one. The
  // lambdas hold it by reference, so it has to outlive the loop.
  const Json fused{{"format", "v210"}, {"range", "limited"}, {"matrix", "bt709"}, {"bitDepth", 10}};
  struct Row {
    Edit edit;
    const char* want;
    // Rows about v210 packing set this to start from packed_case; the others leave it out and get
    // the plain case.
    bool packed = false;
  };
  // Near misses get different texts: a bitDepth of "10" is missing, 256 is out of range, and 12 is
  // a valid number that ycbcr422 does not offer. A blank matrix counts as missing, not as unknown.
  // Width 1921 fails because 4:2:2 shares one chroma pair between two neighbouring pixels, and
  // chroma code 1024 is one above the 10-bit maximum.
  const std::vector<Row> rows = {
      {[](Json& c) { c = Json::array(); }, "case must be a JSON object"},
      {[](Json& c) { c.erase("caseId"); }, "case is missing \"caseId\""},
      {[](Json& c) { c["deviceNumber"] = "2"; },
       "case \"c1\" must select a device via \"persistentId\" or \"deviceNumber\""},
      {[](Json& c) { c["deviceNumber"] = -1; }, "case \"c1\" has out-of-range \"deviceNumber\" -1"},
      {[](Json& c) { c["mode"] = 5; }, "case \"c1\" is missing \"mode\""},
      {[](Json& c) { c["pixelEncoding"] = ""; }, "case \"c1\" is missing \"pixelEncoding\""},
      {[](Json& c) { c["bitDepth"] = "10"; }, "case \"c1\" is missing \"bitDepth\""},
      {[](Json& c) { c["bitDepth"] = 256; }, "case \"c1\" has out-of-range \"bitDepth\""},
      {[](Json& c) { c["bitDepth"] = 12; },
       "case \"c1\" output tuple: unsupported DeckLink output tuple pixelEncoding=\"ycbcr422\" bitDepth=12"},
      {[](Json& c) { c["width"] = 0; }, "case \"c1\" is missing positive \"width\""},
      {[](Json& c) { c["height"] = -5; }, "case \"c1\" is missing positive \"height\""},
      {[](Json& c) { c["width"] = 1921; }, "case \"c1\" width 1921 must be even for 4:2:2 patch alignment"},
      {[](Json& c) { c["framerate"] = 25; }, "case \"c1\" is missing \"framerate\""},
      {[](Json& c) { c["framerate"] = "abc"; }, "case \"c1\" framerate: invalid framerate numerator in \"abc\""},
      {[](Json& c) { c["framerate"] = "25/x"; }, "case \"c1\" framerate: invalid framerate denominator in \"25/x\""},
      {[](Json& c) { c["framerate"] = "25/0"; }, "case \"c1\" framerate: framerate \"25/0\" must be non-zero"},
      {[](Json& c) { c.erase("input"); }, "case \"c1\" is missing \"input\" descriptor"},
      {[](Json& c) { c["output"] = "bt709"; }, "output descriptor must be an object"},
      {[](Json& c) { c["input"].erase("range"); }, "input descriptor is missing \"range\""},
      {[](Json& c) { c["input"]["range"] = "studio"; },
       "input descriptor range: unknown colour range \"studio\" (expected \"limited\" or \"full\")"},
      {[](Json& c) { c["output"]["matrix"] = " "; }, "output descriptor is missing \"matrix\""},
      {[](Json& c) { c["output"]["matrix"] = "bt601"; },
       "output descriptor has unknown matrix \"bt601\" (known: bt709, bt2020nc, bt2020c, bt470bg, smpte170m, fcc)"},
      {[](Json& c) { c["input"]["primaries"] = 1; }, "input descriptor \"primaries\" must be a string"},
      {[](Json& c) { c["output"]["transfer"] = "pq"; },
       "output descriptor has unknown transfer \"pq\" (known: bt709, srgb, smpte2084, arib-std-b67, bt2020-10, "
       "bt2020-12, gamma22, gamma28, smpte170m, linear, smpte428)"},
      {[](Json& c) { c["patches"] = Json::array(); }, "case \"c1\" needs a non-empty \"patches\" array"},
      {[](Json& c) { c["patches"][0] = 3; }, "patch[0] must be an object"},
      {[](Json& c) { c["patches"][1].erase("id"); }, "patch[1] is missing \"id\""},
      {[](Json& c) { c["patches"][0]["y"] = 64; }, "patch \"black\" must specify all of \"y\",\"cb\",\"cr\" or none"},
      {[](Json& c) { c["patches"][0].update({{"y", -1}, {"cb", 512}, {"cr", 512}}); },
       "patch \"black\" \"y\" must be a non-negative integer code"},
      {[](Json& c) { c["patches"][0].update({{"y", 64}, {"cb", 1024}, {"cr", 512}}); },
       "patch \"black\" \"cb\" code 1024 exceeds 10-bit max 1023"},
      {[](Json& c) { c["patches"][0]["g"] = "0"; }, "patch \"black\" is missing numeric \"g\""},
      // Every column is at least two pixels wide: more patches than width / 2
      // would lie outside the frame.
      {[](Json& c) {
         c["width"] = 4;
         c["patches"].push_back({{"id", "third"}, {"r", 0.5}, {"g", 0.5}, {"b", 0.5}});
       },
       "case \"c1\" has 3 patches but width 4 holds at most 2 (every patch column is at least 2 pixels wide)"},
      {[](Json& c) { c["ocioTransform"] = 5; }, "case \"c1\" ocioTransform: ocioTransform must be an object"},
      {[](Json& c) { c["frames"] = "ten"; }, "case \"c1\" \"frames\" must be a non-negative integer"},
      {[](Json& c) { c["chartFormat"] = "uyvy"; },
       "case \"c1\" has unknown chartFormat \"uyvy\" (expected \"v210\" or omit)"},
      {[](Json& c) { c["bitDepth"] = 8; }, "case \"c1\" chartFormat \"v210\" requires bitDepth 10", true},
      {[](Json& c) { c["patches"][1].erase("y"), c["patches"][1].erase("cb"), c["patches"][1].erase("cr"); },
       "case \"c1\" chartFormat \"v210\" needs y/cb/cr codes on patch \"white\"", true},
      {[](Json& c) { c["ocioTransform"] = {{"pluginPath", "/x.so"}, {"identity", true}}; },
       "case \"c1\" packed v210 transform requires product-provided fusedIngress", true},
      {[&](Json& c) {
         c["ocioTransform"] = {{"pluginPath", "/x.so"}, {"identity", true}, {"fusedIngress", fused}};
         // Changed on the case's own copy, so the shared value stays limited for the rows after
         // it. Ingress now says full while the raw chart is limited, and decoding it that way
         // would give wrong colours from correct codes.
         c["ocioTransform"]["fusedIngress"]["range"] = "full";
       },
       "case \"c1\" provided fusedIngress FusedIngress { format: V210, range: Full, matrix: Bt709, bit_depth: 10 } "
       "contradicts raw v210 input descriptor (expected FusedIngress { format: V210, range: Limited, matrix: Bt709, "
       "bit_depth: 10 })",
       true},
      {[&](Json& c) { c["ocioTransform"] = {{"pluginPath", "/x.so"}, {"identity", true}, {"fusedIngress", fused}}; },
       "case \"c1\" packed v210 transform requires product-provided fusedEgress", true},
      {[&](Json& c) {
         c["ocioTransform"] = {{"pluginPath", "/x.so"}, {"identity", true}, {"fusedIngress", fused}, {"fusedEgress", fused}};
         // "fcc" is a known matrix for a descriptor, so the descriptor check lets it through. The
         // refusal comes from the later step that has to turn the output into a fused egress,
         // which handles fewer matrices.
         c["output"]["matrix"] = "fcc";
       },
       "case \"c1\" fused v210 egress matrix: unsupported fused ingress matrix \"fcc\" (fused decode implements "
       "bt709 and bt2020 only)",
       true},
  };
  for (const auto& row : rows) {
    Json c = row.packed ? packed_case() : valid_case();
    row.edit(c);
    EXPECT_EQ(refusal(c), row.want) << c.dump();
  }
}

TEST(PixelVerifyCase, AcceptedCasesReadAsWritten) {
  // Only a persistent id: device 0. Blanks around the rate's parts.
  Json c = valid_case();
  c.erase("deviceNumber");
  // Larger than 32 bits can hold, so a narrower type anywhere on the way would change the id. With
  // deviceNumber erased this id alone selects the card, and the device number falls back to 0.
  c["persistentId"] = 1234567890123;
  c["framerate"] = " 50 / 1 ";
  c["patches"][0]["r"] = 1.2;
  auto r = pv::parse_case(c);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->device_number, 0);
  EXPECT_EQ(r->persistent_id, 1234567890123);
  EXPECT_EQ(r->fps_num, 50u);
  EXPECT_EQ(r->fps_den, 1u);
  EXPECT_EQ(r->input.range, pv::Range::Full);
  EXPECT_EQ(r->input.transfer, std::optional<std::string>("srgb"));
  EXPECT_DOUBLE_EQ(r->patches[0].r, 1.2);  // kept; the chart clamps it
  // The case packs no v210, so the chart format follows the depth of 10 bits.
  EXPECT_EQ(pv::chart_format_for(*r), pv::ChartFormat::Rgb10a2);

  struct Rate {
    const char* text;
    std::uint32_t num, den;
  };
  // The fraction 30000/1001 is kept as two integers and not rounded to a decimal rate. A rate
  // without a slash gets the denominator 1.
  for (const Rate& rate : {Rate{"30000/1001", 30000, 1001}, Rate{"25", 25, 1}}) {
    c["framerate"] = rate.text;
    auto p = pv::parse_case(c);
    ASSERT_TRUE(p) << rate.text;
    EXPECT_EQ(p->fps_num, rate.num);
    EXPECT_EQ(p->fps_den, rate.den);
  }

  // Ranges by any of their names; the chart format follows the bit depth
  // unless the case packs v210; the width holds exactly width / 2 patches.
  Json d = valid_case();
  d["input"]["range"] = " PC ";
  d["output"]["range"] = "MPEG";
  d["pixelEncoding"] = "rgb444";
  d["bitDepth"] = 12;
  // Two patches in four pixels is exactly the limit, the accepted neighbour of the three-patch
  // refusal above.
  d["width"] = 4;
  auto q = pv::parse_case(d);
  ASSERT_TRUE(q) << q.error().full_text();
  EXPECT_EQ(q->input.range, pv::Range::Full);
  EXPECT_EQ(q->output.range, pv::Range::Limited);
  EXPECT_EQ(pv::chart_format_for(*q), pv::ChartFormat::Rgba16);
  auto packed = pv::parse_case(packed_case());
  ASSERT_TRUE(packed);
  EXPECT_EQ(pv::chart_format_for(*packed), pv::ChartFormat::V210);

  // Frames: the case's count wins; otherwise ceil(duration x rate), at least 1.
  EXPECT_EQ(pv::frames_to_push(*r, 0.01), 1u);
  // Changes the parsed case in place for the checks that follow. One second at 30000/1001 is about
  // 29.97 frames, which rounds up to 30.
  r->fps_num = 30000;
  r->fps_den = 1001;
  EXPECT_EQ(pv::frames_to_push(*r, 1.0), 30u);
  // Zero counts as a given number and is raised to 1. Were it taken as absent, 8 seconds at this
  // rate would give 240 frames.
  r->frames = 0;
  EXPECT_EQ(pv::frames_to_push(*r, 8.0), 1u);

  // Replacement works on bytes, not on characters: the dot gives one underscore and the two UTF-8
  // bytes of the accented letter give two more, hence three at the end.
  EXPECT_EQ(pv::verify_name("Cam A/1.é"), "verify_Cam_A_1___");
}

TEST(PixelVerifyOptions, FlagsAfterTheModeWord) {
  using V = pv::Variant;
  struct Row {
    std::vector<std::string> args;
    // The same bad value is worded differently for the two modes, so the variant is passed along
    // with the arguments and is part of what each row expects.
    V variant;
    const char* error;  // nullptr: accepted
  };
  // The word after a value flag is taken as its value even when it starts with a dash, so "-1" is
  // reported as a bad number and not as an unknown flag. "inf" reads as a number but fails the
  // finite test, while "0x10" is not accepted as a number at all, although strtod would read it as
  // 16.
  const std::vector<Row> rows = {
      {{"w", "decklink-pixel-verify", "--duration-secs"}, V::DeckLink, "--duration-secs needs a value"},
      {{"w", "decklink-pixel-verify", "--caps-timeout-secs"}, V::DeckLink, "--caps-timeout-secs needs a value"},
      {{"w", "decklink-pixel-verify", "--duration-secs", "abc"}, V::DeckLink, "invalid --duration-secs \"abc\""},
      {{"w", "srt-pixel-verify", "--duration-secs", "abc"}, V::Srt,
       "invalid --duration-secs: invalid float literal \"abc\""},
      {{"w", "decklink-pixel-verify", "--caps-timeout-secs", "-1"}, V::DeckLink,
       "invalid --caps-timeout-secs \"-1\": must be a finite number of seconds, 0 or more"},
      {{"w", "decklink-pixel-verify", "--caps-timeout-secs", "inf"}, V::DeckLink,
       "invalid --caps-timeout-secs \"inf\": must be a finite number of seconds, 0 or more"},
      {{"w", "decklink-pixel-verify", "--caps-timeout-secs", "0x10"}, V::DeckLink,
       "invalid --caps-timeout-secs \"0x10\""},
      {{"w", "decklink-pixel-verify", "-x"}, V::DeckLink, "unknown flag \"-x\""},
      // Words before the mode are not its flags.
      {{"w", "--bogus", "decklink-pixel-verify", "--dry-run"}, V::DeckLink, nullptr},
  };
  for (const auto& row : rows) {
    auto r = pv::parse_options(row.args, row.variant);
    if (row.error) {
      // The assertion stops the test on an accepted row, because the next line reads the error and
      // there would be none.
      ASSERT_FALSE(r) << row.args.back();
      EXPECT_EQ(r.error().full_text(), row.error);
    } else {
      EXPECT_TRUE(r) << r.error().full_text();
    }
  }

  // Flags and file names may be mixed in any order. The second file name replaces the first, and a
  // caps timeout of 0 is valid, being the lowest value the check allows.
  auto all = pv::parse_options({"w", "decklink-pixel-verify", "first.json", "--dry-run", "--duration-secs", "2.5",
                                "--caps-timeout-secs", "0", "second.json"},
                               V::DeckLink);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->dry_run);
  EXPECT_DOUBLE_EQ(all->duration_secs, 2.5);
  EXPECT_DOUBLE_EQ(all->caps_timeout_secs, 0.0);
  EXPECT_EQ(all->case_source, std::optional<std::string>("second.json"));

  auto defaults = pv::parse_options({"w", "srt-pixel-verify"}, V::Srt);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->dry_run);
  EXPECT_DOUBLE_EQ(defaults->duration_secs, 8.0);
  EXPECT_DOUBLE_EQ(defaults->caps_timeout_secs, 10.0);
  EXPECT_FALSE(defaults->case_source);

  // An unreadable case file: the DeckLink run names the path, the SRT run
  // gives the bare error.
  pv::PixelVerifyOptions missing;
  missing.case_source = "/nonexistent/case.json";
  // Calling error() directly relies on the read failing, so the path must not exist on the test
  // machine. The number in the text is the system's code for a missing file.
  EXPECT_EQ(pv::read_case_text(missing, V::DeckLink).error().full_text(),
            "reading case JSON from /nonexistent/case.json: No such file or directory (os error 2)");
  EXPECT_EQ(pv::read_case_text(missing, V::Srt).error().full_text(), "No such file or directory (os error 2)");
}

TEST(PixelVerifyEvidence, PackedContractNamesEveryBreach) {
  const std::string packed = "video/x-raw, format=(string)v210, colorimetry=(string)bt709";
  // Holds the first caps seen at a point, the last caps seen there, and how many CAPS events
  // passed. Staying on one packed format from start to end gives two equal texts and a count of 1.
  const pv::CapsSlot clean{packed, packed, 1};
  EXPECT_FALSE(pv::packed_contract_failure(clean, clean));

  struct Row {
    pv::CapsSlot post, sink;
    const char* want;
  };
  // Differs from the packed caps in format and memory but not in colorimetry, so the first row
  // reports the format twice, for first and final caps, and nothing else.
  const std::string rgb = "video/x-raw(memory:GLMemory), format=(string)RGB10A2_LE, colorimetry=(string)bt709";
  const std::string other = "video/x-raw, format=(string)v210, colorimetry=(string)bt2020";
  // A failure lists all breaches found, joined by semicolons, instead of stopping at the first. In
  // the second row the count of 2 and the absent final sink caps are reported before the change of
  // colorimetry between first and final. The last row separates caps that parse but lack a field
  // from text that is not caps.
  const Row rows[] = {
      // 1.22 without v210 in GL memory: the transform hands over RGB.
      {{rgb, rgb, 1}, clean,
       "packed post-plugin videoconvert contract failed: post-tessikconvert first format RGB10A2_LE != packed v210; "
       "post-tessikconvert final format RGB10A2_LE != packed v210"},
      {{packed, other, 2}, {packed, std::nullopt, 1},
       "packed post-plugin videoconvert contract failed: post-tessikconvert renegotiated through 2 CAPS events; "
       "decklink-sink has no final caps; post-tessikconvert colorimetry changed bt709 -> bt2020"},
      {clean, {"video/x-raw, format=(string)v210", "not caps at all ,,", 1},
       "packed post-plugin videoconvert contract failed: decklink-sink first: no \"colorimetry\" string; "
       "decklink-sink final: caps do not parse"},
  };
  // If a breach goes unnoticed the result is empty, and the marker turns that into a readable
  // mismatch.
  for (const auto& row : rows) EXPECT_EQ(pv::packed_contract_failure(row.post, row.sink).value_or("<none>"), row.want);
}
