// The arithmetic of generator streams and of the RTP preview targets,
// checked against values worked out here from the published formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "zentor/files/generator.h"
#include "zentor/outputs/vexor_rtp_bin.h"

namespace {

using namespace zentor;
using Json = nlohmann::json;

// The rate is num/den rounded to the nearest whole number and then held to 1 to 120. 30000/1001 is
// 29.97 and gives 30, 240/1 gives 120. A zero denominator counts as 1, so 50/0 gives 50, while
// -5/0 is negative and ends at 1.
TEST(GeneratorArithmetic, TimecodeRateIsTheRoundedRateWithinOneTo120) {
  struct Case {
    std::int64_t num, den;
    std::uint32_t want;
  };
  for (auto c : {Case{25, 1, 25}, Case{30000, 1001, 30}, Case{24000, 1001, 24}, Case{60000, 1001, 60},
                 Case{0, 1, 1}, Case{-5, 0, 1}, Case{1, 2, 1}, Case{240, 1, 120}, Case{50, 0, 50}}) {
    EXPECT_EQ(generator::timecode_rate(c.num, c.den), c.want) << c.num << "/" << c.den;
  }
}

// The count is ((h * 60 + m) * 60 + s) * fps + frames: 02:00:00:05 at 30 gives 7200 * 30 + 5 =
// 216005, and 00:00:01:40 at 25 gives 25 + 40 = 65. Blanks around a part and a leading sign are
// accepted, anything but four parts gives 0, and a result too large for 32 bits stops at the limit
// instead of wrapping.
TEST(GeneratorArithmetic, StartTimecodeCountsFramesAndForgivesBadParts) {
  struct Case {
    const char* text;
    std::uint32_t fps;
    std::int32_t want;
  };
  const Case cases[] = {
      {"01:00:00:00", 25, 90000},
      {"1:2:3", 25, 0},  // three parts
      {"1:2:3:4:5", 25, 0},
      {"", 25, 0},
      {"01:xx:00:10", 25, 90010},  // a part that does not read counts 0
      {" 02 : 00 : 00 : 05 ", 30, 216005},
      {"+1:0:0:0", 25, 90000},
      {"-1:00:00:00", 25, -90000},
      {"00:00:01:40", 25, 65},  // frames beyond the rate are added as they are
      {"99999999999:0:0:0", 25, std::numeric_limits<std::int32_t>::max()},
      {"-99999999999:0:0:0", 25, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(generator::parse_start_timecode(c.text, c.fps), c.want) << c.text;
}

// The gain is 10^(dB/20), so 6 dB gives 1.995 and the function itself does not cap it at 1.
// Without a level it is exactly 1, and mute wins over any level.
TEST(GeneratorArithmetic, ToneGainFollowsLevelAndMute) {
  EXPECT_NEAR(generator::audio_gain(false, -6.0), 0.501187, 1e-6);
  EXPECT_NEAR(generator::audio_gain(false, 6.0), 1.995262, 1e-6);
  EXPECT_EQ(generator::audio_gain(false, std::nullopt), 1.0);
  EXPECT_EQ(generator::audio_gain(true, 6.0), 0.0);
}

// The PQ inverse EOTF of SMPTE ST 2084 with its published constants.
double pq_signal(double nits) {
  const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
  const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
  // PQ is absolute: the luminance is taken as a share of 10000 cd/m2, so 203 becomes 0.0203 and
  // the signal comes out near 0.58.
  const double y = std::pow(nits / 10000.0, m1);
  return std::pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

// The descriptor stores the position in kTransferCodes, not the H.273 code itself, hence the
// search. A code that is not in the table leaves the default transfer in place.
reference_signal::ResolvedSignal signal_with(std::uint8_t transfer_code, double target_white = 100.0) {
  reference_signal::ResolvedSignal s;
  for (std::size_t i = 0; i < reference_signal::kTransferCodes.size(); ++i) {
    if (reference_signal::kTransferCodes[i] == transfer_code) s.descriptor.transfer = static_cast<std::uint8_t>(i);
  }
  s.target_white = target_white;
  return s;
}

// The grey is the signal of reference white scaled to 0..255 and rounded. For ST 428-1, (48 /
// 52.37)^(1/2.6) is 0.967, which gives 247. Only the PQ rows here vary with the target white.
TEST(GeneratorArithmetic, BurntInTimecodeIsReferenceWhiteOfTheSignal) {
  struct Case {
    std::uint8_t transfer_code;
    double target_white;
    long want;
  };
  const Case cases[] = {
      {1, 100, 255},                                                          // BT.709: relative 1.0
      {18, 100, 255},                                                         // HLG at 1000 nits is its peak
      {16, 203, std::lround(255 * pq_signal(203))},                           // PQ at the target white
      {16, 1000, std::lround(255 * pq_signal(1000))},
      {17, 100, std::lround(255 * std::pow(48.0 / 52.37, 1.0 / 2.6))},       // ST 428-1: 48 of 52.37 cd/m2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generator::overlay_grey(signal_with(c.transfer_code, c.target_white)), c.want)
        << "transfer " << int(c.transfer_code) << " white " << c.target_white;
  }
  // A plain number backs up the table, whose PQ rows rely on pq_signal: 0.58 * 255 rounds to 148.
  EXPECT_EQ(generator::overlay_grey(signal_with(16, 203)), 148);  // the familiar 58 % of PQ
}

TEST(GeneratorArithmetic, PatternsOtherThanTheSevenSelectTheChart) {
  for (const char* p : {"ball", "smpte", "smpte75", "smpte100", "smpte-rp-219", "pinwheel", "snow"}) {
    EXPECT_EQ(generator::legacy_pattern(p), std::optional<std::string>(p));
  }
  // The match is exact: case counts, and a trailing blank as in "snow " is enough to miss.
  for (const char* p : {"reference", "", "SMPTE", "bars", "snow "}) EXPECT_FALSE(generator::legacy_pattern(p)) << p;
}

// Targets keep their order and the first entry of a port wins, so the second 5004 with ssrc 2 is
// dropped. Ports outside 1 to 65535 or not whole numbers are skipped. An ssrc keeps its low 32
// bits, 4294967301 being 2^32 + 5 and so 5, while a text, negative or absent one becomes 0.
TEST(RtpTargets, PortsInRangeOnceEachWithTheirLow32BitSsrc) {
  struct Case {
    const char* name;
    Json targets;
    std::vector<output_consumer::RtpTarget> want;
  };
  const Case cases[] = {
      {"repeat and zero port", Json::parse(R"([{"port":5004,"ssrc":1},{"port":5004,"ssrc":2},{"port":0}])"),
       {{5004, 1}}},
      {"range", Json::parse(R"([{"port":65535},{"port":65536},{"port":-1},{"port":1,"ssrc":7}])"),
       {{65535, 0}, {1, 7}}},
      {"ssrc kinds", Json::parse(R"([{"port":10,"ssrc":4294967301},{"port":11,"ssrc":"9"},{"port":12,"ssrc":-3}])"),
       {{10, 5}, {11, 0}, {12, 0}}},
      {"not objects", Json::parse(R"([5004,"x",{"port":"5006"},{"port":5008.5}])"), {}},
      {"not an array", Json{{"port", 5004}}, {}},
  };
  for (const auto& c : cases) {
    Json params{{"videoTargets", c.targets}};
    EXPECT_EQ(output_consumer::read_rtp_targets(params, "videoTargets"), c.want) << c.name;
  }
  // A missing key reads as an empty list, the same as a value of the wrong kind.
  EXPECT_TRUE(output_consumer::read_rtp_targets(Json::object(), "videoTargets").empty());
}

}  // namespace
