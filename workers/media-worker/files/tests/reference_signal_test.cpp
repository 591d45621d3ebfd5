// The signal description's checks, and the reference chart compared with
// values computed here from the published formulas (BT.709, BT.2020, ST
// 2084, BT.2100 HLG, BT.2111), not from the chart's own code.
#include "zentor/files/reference_signal.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace rs = zentor::reference_signal;
using Json = nlohmann::json;

namespace {

// ---- the signal description ------------------------------------------------

Json pq_signal() {
  // The baseline that the case edits start from: it parses as it stands, so an error in a case
  // comes from that case's edit alone. Target white 203 sits below MaxCLL 1000 and both lie within
  // 100 to 10,000.
  return Json::parse(R"({"descriptor": {"primaries": 9, "transfer": 16, "matrix": 9, "range": "limited"},
                         "precision": 10, "chroma": "4:2:0", "maxCllNits": 1000, "targetWhiteNits": 203})");
}

// Error texts are compared whole, so they are part of the contract. Some edits break two rules at
// once and pin which check runs first: MaxCLL 50 is out of range and also below the target white
// of 203, yet the range message must win.
TEST(ResolvedSignal, ParsesAndValidatesInOrder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"the valid PQ signal", [](Json&) {}, nullptr},
      {"no descriptor", [](Json& j) { j.erase("descriptor"); }, "resolvedSignal.descriptor is required"},
      {"primaries missing", [](Json& j) { j["descriptor"].erase("primaries"); },
       "resolvedSignal.descriptor.primaries must be a supported numeric code"},
      {"transfer 256", [](Json& j) { j["descriptor"]["transfer"] = 256; },
       "resolvedSignal.descriptor.transfer must be a supported numeric code"},
      {"matrix text", [](Json& j) { j["descriptor"]["matrix"] = "9"; },
       "resolvedSignal.descriptor.matrix must be a supported numeric code"},
      {"range Full", [](Json& j) { j["descriptor"]["range"] = "Full"; },
       "resolvedSignal.descriptor.range must be limited or full"},
      {"transfer 2", [](Json& j) { j["descriptor"]["transfer"] = 2; }, "resolvedSignal has an unsupported transfer"},
      {"matrix 2", [](Json& j) { j["descriptor"]["matrix"] = 2; }, "resolvedSignal has an unsupported matrix"},
      {"precision -1", [](Json& j) { j["precision"] = -1; }, "resolvedSignal.precision must be a supported numeric value"},
      {"chroma missing", [](Json& j) { j.erase("chroma"); }, "resolvedSignal.chroma must be 4:2:0, 4:2:2, or 4:4:4"},
      {"PQ without MaxCLL", [](Json& j) { j.erase("maxCllNits"); },
       "resolvedSignal.maxCllNits is required for PQ and must be an unsigned integer"},
      {"fractional target white", [](Json& j) { j["targetWhiteNits"] = 203.5; },
       "resolvedSignal.targetWhiteNits must be an integer number of nits"},
      {"PQ without target white", [](Json& j) { j.erase("targetWhiteNits"); },
       "resolvedSignal.targetWhiteNits is required for PQ"},
      {"follow-maxcll", [](Json& j) { j["targetWhiteNits"] = "follow-maxcll"; }, nullptr},
      {"MaxCLL 50", [](Json& j) { j["maxCllNits"] = 50; }, "PQ Target White and MaxCLL must be from 100 through 10,000 nits"},
      {"white above MaxCLL", [](Json& j) { j["targetWhiteNits"] = 2000; }, "PQ Target White must not exceed MaxCLL"},
      {"primaries 10", [](Json& j) { j["descriptor"]["primaries"] = 10; }, "unsupported colour primaries 10"},
      {"primaries 11", [](Json& j) { j["descriptor"]["primaries"] = 11; }, nullptr},
      {"precision 9", [](Json& j) { j["precision"] = 9; }, "unsupported source precision 9"},
      {"RGB at 4:2:2",
       [](Json& j) {
         // The base signal's 4:2:0 already breaks this rule; 4:2:2 shows that halving the chroma
         // in one direction alone is refused too.
         j["descriptor"]["matrix"] = 0;
         j["chroma"] = "4:2:2";
       },
       "RGB / Identity matrix requires 4:4:4 source chroma"},
      {"transfer 14 at 12 bits",
       [](Json& j) {
         // Precision has to change as well, because the base signal's 10 bits are what transfer 14
         // requires. The next case needs one edit for the same reason: 10 bits is already wrong
         // for transfer 15.
         j["descriptor"]["transfer"] = 14;
         j["precision"] = 12;
       },
       "BT.2020 10-bit transfer requires 10-bit precision"},
      {"transfer 15 at 10 bits", [](Json& j) { j["descriptor"]["transfer"] = 15; },
       "BT.2020 12-bit transfer requires 12-bit precision"},
      {"matrix 10 with BT.709 primaries",
       [](Json& j) {
         // The transfer is still PQ, which matrix 10 refuses as well, so this case also fixes the
         // order: primaries are checked before the transfer and precision pairing.
         j["descriptor"]["matrix"] = 10;
         j["descriptor"]["primaries"] = 1;
       },
       "BT.2020 constant-luminance matrix requires BT.2020 primaries"},
      {"matrix 10 with PQ", [](Json& j) { j["descriptor"]["matrix"] = 10; },
       "BT.2020 constant-luminance matrix requires transfer 14 at 10-bit or transfer 15 at 12-bit"},
  };
  for (const Case& c : cases) {
    Json j = pq_signal();
    c.edit(j);
    auto r = rs::parse_resolved_signal(j);
    if (c.error) {
      // ASSERT, not EXPECT: if the parse succeeds there is no error to read, so the test must stop
      // before the message is compared.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message);
    }
  }
  // Acceptance alone would not show what the text value turns into: it resolves to the number in
  // maxCllNits, here 1000, replacing the 203 of the base signal.
  EXPECT_EQ(rs::parse_resolved_signal([] {
              Json j = pq_signal();
              j["targetWhiteNits"] = "follow-maxcll";
              return j;
            }())->target_white,
            1000.0);
}

TEST(ResolvedSignal, SdrDefaults) {
  // Neither maxCllNits nor targetWhiteNits is given. Both are mandatory for PQ, but SDR falls back
  // to 1000 and 100, the same numbers Ref uses as its defaults.
  auto r = rs::parse_resolved_signal(Json::parse(
      R"({"descriptor": {"primaries": 1, "transfer": 1, "matrix": 1, "range": "limited"}, "precision": 8, "chroma": "4:2:2"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->max_cll, 1000u);
  EXPECT_EQ(r->target_white, 100.0);
}

// ---- an independent reference --------------------------------------------

double bt709_oetf(double e) { return e < 0.018 ? 4.5 * e : 1.099 * std::pow(e, 0.45) - 0.099; }
// Takes absolute nits and returns a signal from 0 to 1. At 10,000 nits p is 1 and the quotient is
// 19.6875 / 19.6875, so the result is exactly 1; higher input is clamped to that. At 0 the result
// is about 7e-7, not 0, which still rounds to the black code.
double pq_inverse_eotf(double nits) {
  const double y = std::clamp(nits / 10000.0, 0.0, 1.0);
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(y, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}
// Takes scene light from 0 to 1. Because b and c are derived from a, the two branches meet: at
// 1/12 the square root gives 0.5, and the logarithm's argument is 4a, which also gives 0.5.
double hlg_oetf(double e) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  return e <= 1.0 / 12 ? std::sqrt(3 * e) : a * std::log(12 * e - b) + c;
}

// Describes one signal twice over: json() feeds it to the parser under test, and the other methods
// compute the codes expected from it. The tests fill it by position, so field order matters;
// matrix comes before primaries, unlike in the JSON. {16, 9, 9, false, 10, 1000, 203} is
// limited-range 10-bit PQ with MaxCLL 1000 and white 203.
struct Ref {
  int transfer;   // H.273 code: 1, 16 or 18
  int matrix;     // 0, 1 or 9
  int primaries;  // 1 or 9
  bool full;
  int bits;
  double max_cll = 1000, white = 100;

  // Quantises a nonlinear value, nominally 0 to 1. Limited range accepts values outside that span:
  // at 8 bits -4/219 gives 16 - 4 = 12. At 10 bits k is 4, so 1.0 gives 64 + 876 = 940.
  double luma_q(double e) const {
    const double k = std::pow(2, bits - 8), m = std::pow(2, bits) - 1;
    if (full) return std::clamp(std::round(e * m), 0.0, m);
    const double v = std::round(16 * k + 219 * k * e);
    // Limited 8-bit video keeps codes 0 and 255 out of the picture, while the deeper formats are
    // clamped just to what their bits can hold.
    return bits == 8 ? std::clamp(v, 1.0, 254.0) : std::clamp(v, 0.0, m);
  }
  // Takes a colour difference from -0.5 to 0.5. The clamp matters at the full-range top: 8-bit 0.5
  // gives 128 + 127.5, which rounds to 256 and must come back to 255. In limited range the same
  // input gives 128 + 112 = 240.
  double chroma_q(double c) const {
    const double k = std::pow(2, bits - 8), m = std::pow(2, bits) - 1;
    return std::clamp(full ? std::round(std::pow(2, bits - 1) + c * m) : std::round(128 * k + 224 * k * c), 0.0, m);
  }
  // Y'CbCr (or R'G'B' for matrix 0) of a linear colour in the chart's unit.
  std::array<int, 3> linear(double r, double g, double b) const {
    double rp, gp, bp;
    if (transfer == 16) {
      rp = pq_inverse_eotf(r), gp = pq_inverse_eotf(g), bp = pq_inverse_eotf(b);
    } else if (transfer == 18) {
      // BT.2100: display light to scene light (system gamma 1.2 at 1000 nits).
      const double kr = primaries == 9 ? 0.2627 : 0.2126, kb = primaries == 9 ? 0.0593 : 0.0722;
      // The luminance weights follow the primaries here, not the matrix as in nonlinear(). An RGB
      // signal has matrix 0 but still needs BT.2020 weights when its primaries are 9.
      const double y = kr * r + (1 - kr - kb) * g + kb * b;
      // Black needs its own branch, since 0 divided by 0 to a power would be NaN. For 100-nit
      // white, 0.1 / 0.1^(1/6) is about 0.147 of scene light, which hlg_oetf turns into about
      // 0.63.
      auto scene = [&](double v) { return y <= 0 ? 0.0 : std::clamp(v / 1000 / std::pow(y / 1000, 0.2 / 1.2), 0.0, 1.0); };
      rp = hlg_oetf(scene(r)), gp = hlg_oetf(scene(g)), bp = hlg_oetf(scene(b));
    } else {
      // SDR treats 100 nits as full signal and clips above it, so a 1000-nit MaxCLL patch is
      // expected to have the same codes as 100-nit white.
      rp = bt709_oetf(std::clamp(r / 100, 0.0, 1.0)), gp = bt709_oetf(std::clamp(g / 100, 0.0, 1.0)),
      bp = bt709_oetf(std::clamp(b / 100, 0.0, 1.0));
    }
    return nonlinear(rp, gp, bp);
  }
  std::array<int, 3> nonlinear(double rp, double gp, double bp) const {
    // R'G'B' has no colour-difference components, so all three channels share the luma quantiser,
    // including its limited-range foot and head room.
    if (matrix == 0) return {int(luma_q(rp)), int(luma_q(gp)), int(luma_q(bp))};
    const double kr = matrix == 9 ? 0.2627 : 0.2126, kb = matrix == 9 ? 0.0593 : 0.0722;
    const double y = kr * rp + (1 - kr - kb) * gp + kb * bp;
    // The divisors scale each difference to at most 0.5 in size. Pure BT.709 blue has y = 0.0722,
    // and 0.9278 / 1.8556 = 0.5. The blue difference comes first, matching the Y', Cb, Cr order of
    // samples().
    return {int(luma_q(y)), int(chroma_q((bp - y) / (2 - 2 * kb))), int(chroma_q((rp - y) / (2 - 2 * kr)))};
  }
  // For patterns defined as signal levels rather than light: s skips the transfer function and may
  // lie below 0. Chroma is neutral whatever the level.
  std::array<int, 3> grey_signal(double s) const {
    if (matrix == 0) return {int(luma_q(s)), int(luma_q(s)), int(luma_q(s))};
    return {int(luma_q(s)), int(chroma_q(0)), int(chroma_q(0))};
  }
  Json json(const char* chroma) const {
    Json j;
    j["descriptor"] = {{"primaries", primaries}, {"transfer", transfer}, {"matrix", matrix}, {"range", full ? "full" : "limited"}};
    j["precision"] = bits;
    j["chroma"] = chroma;
    // The parser refuses fractional nits, so both values are written as integers; a fractional Ref
    // value would be cut here and no longer match the codes computed from it.
    j["maxCllNits"] = static_cast<int>(max_cll);
    j["targetWhiteNits"] = static_cast<int>(white);
    return j;
  }
};

// Samples of pixel (x, y) in frame order Y', Cb, Cr; for RGB frames R, G, B.
std::array<int, 3> samples(const rs::ReferenceFrame& f, std::uint32_t x, std::uint32_t y) {
  // The subsampling is read from the plane sizes, which also works for rounded-up planes: a height
  // of 301 gives 151 chroma rows, so the divisor is 2 and the last luma row, 300, maps to chroma
  // row 150.
  const std::uint32_t sx = f.plane_width(1) == f.width ? 1 : 2, sy = f.plane_height(1) == f.height ? 1 : 2;
  std::array<int, 3> v = {f.sample(0, x, y), f.sample(1, x / sx, y / sy), f.sample(2, x / sx, y / sy)};
  if (f.rgb) return {v[2], v[0], v[1]};  // planes hold G, B, R
  return v;
}

// Pairs a signal with the GStreamer format name its caps must carry.
struct PackingCase {
  const char* chroma;
  Ref ref;
  const char* format;
};

// Twelve packings across ranges, primaries and transfers, at a raster whose
// chroma planes round up (an odd height for 4:2:0).
TEST(ReferenceChart, ExactCodeValuesInEveryPacking) {
  const PackingCase cases[] = {
      {"4:2:0", {1, 1, 1, false, 8}, "I420"},
      {"4:2:0", {16, 9, 9, false, 10, 1000, 203}, "I420_10LE"},
      {"4:2:0", {18, 9, 9, true, 12}, "I420_12LE"},
      {"4:2:2", {1, 1, 1, true, 8}, "Y42B"},
      {"4:2:2", {18, 9, 9, false, 10}, "I422_10LE"},
      {"4:2:2", {16, 9, 9, false, 12, 4000, 300}, "I422_12LE"},
      {"4:4:4", {1, 1, 1, false, 8}, "Y444"},
      {"4:4:4", {16, 9, 9, true, 10, 1000, 1000}, "Y444_10LE"},
      {"4:4:4", {1, 9, 9, false, 12}, "Y444_12LE"},
      {"4:4:4", {1, 0, 1, false, 8}, "GBR"},
      {"4:4:4", {16, 0, 9, false, 10, 2000, 203}, "GBR_10LE"},
      {"4:4:4", {18, 0, 9, true, 12}, "GBR_12LE"},
  };
  const std::uint32_t W = 400, H = 301;
  auto fx = [&](double f) { return std::uint32_t(std::floor(f * W)); };
  auto fy = [&](double f) { return std::uint32_t(std::floor(f * H)); };
  // Probe pixels on even coordinates so that each is the top-left of its
  // chroma block.
  auto even = [](std::uint32_t v) { return v & ~1u; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Ref& ref = c.ref;
    auto signal = rs::parse_resolved_signal(ref.json(c.chroma));
    ASSERT_TRUE(signal.ok()) << signal.error().message;
    auto caps = rs::source_caps(*signal, W, H, 25, 1);
    ASSERT_TRUE(caps.ok());
    // The trailing comma makes the match exact: without it, looking for I420 would also succeed on
    // I420_10LE.
    EXPECT_NE(caps->find(std::string("format=") + c.format + ","), std::string::npos) << *caps;
    // The first flag selects the BT.2111 bars and the last one the moving marker. Both are off,
    // leaving the still chart.
    auto frame = rs::generate_reference_frame(*signal, false, W, H, false);
    ASSERT_TRUE(frame.ok()) << frame.error().message;

    const double hlg = ref.transfer == 18;
    const std::uint32_t x5 = fx(0.05), x95 = fx(0.95);
    // Colour bars, at the middle of each of the seven.
    const double bars[7][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}};
    for (int k = 0; k < 7; ++k) {
      // Odd fourteenths of the span are the centres of seven equal bars. With x5 = 20 and x95 =
      // 380, bar 0 is probed at 45, made even to 44, and bar 6 at 354.
      const std::uint32_t x = even(x5 + (2 * k + 1) * (x95 - x5) / 14);
      EXPECT_EQ(samples(*frame, x, even(fy(0.10))), ref.linear(bars[k][0] * 100, bars[k][1] * 100, bars[k][2] * 100))
          << "bar " << k;
    }
    // Target white and MaxCLL patches (1000 nits both for HLG), the black
    // surround and the frame's outline.
    EXPECT_EQ(samples(*frame, even(fx(0.50)), even(fy(0.55))),
              ref.linear(hlg ? 1000 : ref.white, hlg ? 1000 : ref.white, hlg ? 1000 : ref.white));
    // HLG ignores the signal's MaxCLL for this patch, as it does the target white above.
    const double cll = hlg ? 1000 : ref.max_cll;
    EXPECT_EQ(samples(*frame, even(fx(0.83)), even(fy(0.55))), ref.linear(cll, cll, cll));
    EXPECT_EQ(samples(*frame, even(fx(0.50)), even(fy(0.66))), ref.linear(0, 0, 0));
    EXPECT_EQ(samples(*frame, 0, 0), ref.linear(100, 100, 100));
    if (ref.transfer == 16) {
      EXPECT_EQ(samples(*frame, even(fx(0.92)), even(fy(0.66))), ref.linear(10000, 10000, 10000));
    }
    // The ramp's two ends.
    EXPECT_EQ(samples(*frame, even(x5), even(fy(0.22))), ref.grey_signal(0.0));
    // Column 379 is odd, so it is not the top-left of its chroma block; just the first component
    // is compared.
    EXPECT_EQ(samples(*frame, x95 - 1, fy(0.22)).at(0), ref.grey_signal(1.0)[0]);
    // Near-black steps: -4/219 and +35/876 of the nominal range.
    const std::uint32_t half = W / 2;
    // Columns 38 and 182 here. Full range has no codes under black, so the negative step collapses
    // to 0. The upper step, 35/876, gives 64 + 35 = 99 in limited 10-bit.
    EXPECT_EQ(samples(*frame, even(x5 + (half - x5) / 10), even(fy(0.40))),
              ref.grey_signal(ref.full ? 0.0 : -4.0 / 219));
    EXPECT_EQ(samples(*frame, even(x5 + 9 * (half - x5) / 10), even(fy(0.40))), ref.grey_signal(35.0 / 876));
    // The code grid: black, mid and white steps as direct codes.
    const int k = 1 << (ref.bits - 8), m = (1 << ref.bits) - 1;
    // The midpoint rounds up when the sum is odd: limited 8-bit gives (235 + 16 + 1) / 2 = 126.
    const int black = ref.full ? 0 : 16 * k, white = ref.full ? m : 235 * k, mid = (white + black + 1) / 2;
    const int grid[3][3] = {{black, black + 1, black + 2}, {mid - 1, mid, mid + 1}, {white - 2, white - 1, white}};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        // Probes cell centres at odd sixths of the grid: rows 222, 234 and 246. Coordinates may be
        // odd, which is harmless because chroma is not compared.
        const std::uint32_t y = fy(0.72) + (2 * row + 1) * (fy(0.84) - fy(0.72)) / 6;
        const std::uint32_t x = x5 + (2 * col + 1) * (fx(0.48) - x5) / 6;
        EXPECT_EQ(samples(*frame, x, y)[0], grid[row][col]) << row << "," << col;
      }
  }
}

TEST(ReferenceChart, Sdr8BitLimitedLevels) {
  // Ref supplies nothing but the JSON in this test. The expected codes are literals, so a mistake
  // shared by Ref's formulas and the chart's would still show up.
  const Ref ref{1, 1, 1, false, 8};
  auto signal = rs::parse_resolved_signal(ref.json("4:2:0"));
  ASSERT_TRUE(signal.ok());
  auto f = rs::generate_reference_frame(*signal, false, 1920, 1080, false);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(samples(*f, 200, 100), (std::array<int, 3>{235, 128, 128})) << "white bar";
  EXPECT_EQ(samples(*f, 200, 400)[0], 12) << "near-black -4/219";
  // This and the next two probes hit the code grid's first, last and middle cells.
  EXPECT_EQ(samples(*f, 150, 800)[0], 16);
  EXPECT_EQ(samples(*f, 900, 880)[0], 235);
  EXPECT_EQ(samples(*f, 500, 830)[0], 126) << "mid";
}

TEST(ReferenceChart, MarkerMovesAndWrapsInsideTheSafeArea) {
  auto signal = rs::parse_resolved_signal(Ref{1, 1, 1, false, 8}.json("4:2:0"));
  ASSERT_TRUE(signal.ok());
  const std::uint32_t W = 320, H = 180;
  // The source is prepared once and frame_at derives each numbered frame from it, so the loop also
  // exercises reuse of one source.
  auto src = rs::prepare_reference_source(*signal, false, W, H);
  ASSERT_TRUE(src.ok());
  const std::uint32_t g = 6, x5 = 16, x95 = 304, y = 171;  // floor(.02W), floor(.05W), floor(.95W), in the marker band
  std::uint32_t last = 0;
  // The safe area is 288 pixels wide and the marker advances 6 a frame, so it must wrap within 48
  // frames; 120 frames take it past that point more than once.
  for (std::uint64_t n = 0; n < 120; ++n) {
    const auto f = rs::frame_at(*src, n);
    std::vector<std::uint32_t> lit;
    // Between the white corner squares of the frame's border.
    for (std::uint32_t x = x5; x < x95; ++x)
      if (f.sample(0, x, y) == 235) lit.push_back(x);
    // Must stop the test on a mismatch, since front() and back() below are undefined on an empty
    // list. Six lit pixels spanning six columns also proves they are contiguous.
    ASSERT_EQ(lit.size(), g) << "frame " << n;
    EXPECT_EQ(lit.back() - lit.front() + 1, g);
    // On a wrap the marker jumps back to the left, so the step size is compared just when it has
    // moved right.
    if (n > 0 && lit.front() > last) {
      EXPECT_EQ(lit.front() - last, g);
    }
    last = lit.front();
    EXPECT_EQ(f.sample(1, lit.front() / 2, y / 2), 128) << "marker chroma is neutral";
  }
  // The base frame keeps no marker and the first frame equals the render with it.
  auto with_marker = rs::generate_reference_frame(*signal, false, W, H, true);
  ASSERT_TRUE(with_marker.ok());
  // Frame 0 is requested again after 120 other frames, so a marker left behind in the source by
  // any of them would break the equality.
  EXPECT_EQ(rs::frame_at(*src, 0).planes, with_marker->planes);
}

TEST(ReferenceChart, Bt2111BarsOnTheReferenceRaster) {
  for (int transfer : {16, 18}) {
    SCOPED_TRACE(transfer);
    const Ref ref{transfer, 9, 9, false, 10};
    // Without chroma subsampling each pixel has its own colour, so both sides of a bar edge, such
    // as 239 and 240, can be probed.
    auto signal = rs::parse_resolved_signal(ref.json("4:4:4"));
    ASSERT_TRUE(signal.ok());
    // These are about 58% of the nominal range for PQ and exactly 75% for HLG: (721 - 64) / 876 =
    // 0.75.
    const int mid = transfer == 16 ? 573 : 721;
    // Undoes limited 10-bit quantisation. Codes outside 64 to 940 survive the round trip: 4
    // becomes -60/876 and luma_q turns it back into 4.
    auto code = [&](int c) { return (c - 64) / 876.0; };
    // Bars are listed as R'G'B' codes, but the frame holds Y'CbCr, so each triple is converted
    // first. Yellow (940, 940, 64) has y = 0.9407 and is expected as luma 888 with Cb 64.
    auto expect = [&](const rs::ReferenceFrame& f, std::uint32_t x, std::uint32_t y, int r, int g, int b) {
      EXPECT_EQ(samples(f, x, y), ref.nonlinear(code(r), code(g), code(b))) << x << "," << y;
    };
    auto hd = rs::generate_reference_frame(*signal, true, 1920, 1080, true);
    ASSERT_TRUE(hd.ok());
    expect(*hd, 239, 10, 414, 414, 414);
    expect(*hd, 240, 10, 940, 940, 940);
    // Bars are 206 pixels wide from 240, so 446 is the first pixel of the second one.
    expect(*hd, 446, 10, 940, 940, 64);   // yellow
    expect(*hd, 1679, 10, 64, 64, 940);   // blue
    expect(*hd, 1680, 10, 414, 414, 414);
    expect(*hd, 300, 300, mid, mid, mid);
    expect(*hd, 300, 650, 4, 4, 4);       // first bar of the step row
    expect(*hd, 446, 650, 64, 64, 64);    // first half of the second bar
    expect(*hd, 1679, 650, 1019, 1019, 1019);
    expect(*hd, 100, 760, 64, 64, 64);
    expect(*hd, 1000, 760, 206, 206, 206);  // floor(1000.5 - 799 + 5)
    // The ramp's formula would give 1106 here; it is held at 1019.
    expect(*hd, 1900, 760, 1019, 1019, 1019);
    expect(*hd, 1000, 1000, mid, mid, mid);
    // A BT.709 yellow carried in BT.2020 primaries, so blue is well above black and the codes
    // depend on the transfer. For HLG, blue is about 0.104 of the 0.265 scene light at 75% signal;
    // sqrt(3 × 0.0277) is about 0.288, giving code 316.
    expect(*hd, 20, 1000, transfer == 16 ? 569 : 713, transfer == 16 ? 572 : 719, transfer == 16 ? 381 : 316);
    // At 3840 two pixels share each reference position.
    auto uhd = rs::generate_reference_frame(*signal, true, 3840, 100, false);
    ASSERT_TRUE(uhd.ok());
    expect(*uhd, 479, 2, 414, 414, 414);
    expect(*uhd, 480, 2, 940, 940, 940);
    expect(*uhd, 481, 2, 940, 940, 940);
  }
}

TEST(ReferenceChart, RefusalsAndCaps) {
  auto pq = rs::parse_resolved_signal(pq_signal());
  ASSERT_TRUE(pq.ok());
  EXPECT_EQ(rs::generate_reference_frame(*pq, false, 0, 10, false).error().message,
            "reference frame dimensions must be non-zero");
  // A 0/0 frame rate is accepted and comes out as 1/1 in the caps.
  auto caps = rs::source_caps(*pq, 1920, 1080, 0, 0);
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(*caps, "video/x-raw,format=I420_10LE,width=1920,height=1080,framerate=1/1,colorimetry=bt2100-pq");

  // Built by editing a parsed signal because the parser refuses RGB at 4:2:2. source_caps must
  // reject the combination by itself for callers that fill the struct directly.
  rs::ResolvedSignal rgb422 = *pq;
  rgb422.descriptor.matrix = rs::kMatrixRgb;
  rgb422.chroma = rs::Chroma::C422;
  EXPECT_EQ(rs::source_caps(rgb422, 16, 16, 25, 1).error().message,
            "unsupported descriptor/chroma/precision source packing");

  auto cl = rs::parse_resolved_signal(Json::parse(
      R"({"descriptor": {"primaries": 9, "transfer": 14, "matrix": 10, "range": "limited"}, "precision": 10, "chroma": "4:2:2"})"));
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(rs::source_caps(*cl, 16, 16, 25, 1).error().message,
            "GStreamer source caps cannot represent BT.2020 constant-luminance (H.273 matrix code 10)");
  // The limit lies in the caps, not in the chart: the same signal that source_caps refuses can
  // still be rendered.
  EXPECT_TRUE(rs::generate_reference_frame(*cl, false, 64, 36, false).ok());
}

// The frame lands in a real GStreamer buffer of the caps' layout, row by row
// at GStreamer's strides (a width that is not a multiple of 4 pads rows).
TEST(ReferenceChart, PacksIntoGStreamerFrames) {
  // GStreamer must be initialised before the caps and buffer calls below; repeated calls are
  // harmless.
  gst_init(nullptr, nullptr);
  for (const char* chroma : {"4:2:0", "4:2:2"}) {
    for (int bits : {8, 10}) {
      Ref ref{1, 1, 1, false, bits};
      auto signal = rs::parse_resolved_signal(ref.json(chroma));
      ASSERT_TRUE(signal.ok());
      // In 8-bit 4:2:0 the luma rows are 318 bytes and the chroma rows 159, neither a multiple of
      // 4. The odd height leaves 19 chroma rows.
      const std::uint32_t W = 318, H = 37;
      auto caps_text = rs::source_caps(*signal, W, H, 25, 1);
      ASSERT_TRUE(caps_text.ok());
      GstCaps* caps = gst_caps_from_string(caps_text->c_str());
      ASSERT_NE(caps, nullptr) << *caps_text;
      GstVideoInfo info;
      ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
      // The video info holds the parsed layout itself, so the caps can be released here.
      gst_caps_unref(caps);
      GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
      auto frame = rs::generate_reference_frame(*signal, false, W, H, true);
      ASSERT_TRUE(frame.ok());
      GstVideoFrame vf;
      ASSERT_TRUE(gst_video_frame_map(&vf, &info, buf, GST_MAP_READ));
      EXPECT_EQ(rs::pack_frame(*frame, &vf).error().message, "GStreamer frame plane is not writable");
      // Mapping takes a reference on the buffer, and a buffer with more than one reference cannot
      // be mapped for writing. The read mapping therefore has to go before the next map call.
      gst_video_frame_unmap(&vf);
      ASSERT_TRUE(gst_video_frame_map(&vf, &info, buf, GST_MAP_WRITE));
      ASSERT_TRUE(rs::pack_frame(*frame, &vf).ok());
      for (int p = 0; p < 3; ++p) {
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
        // Counts picture bytes without row padding, whose content is unspecified. GStreamer's rows
        // are stepped by stride, the frame's tightly packed rows by this size.
        const std::size_t row = frame->plane_width(p) * frame->bytes_per_sample();
        for (std::uint32_t y = 0; y < frame->plane_height(p); ++y)
          ASSERT_EQ(0, std::memcmp(data + y * stride, frame->planes[p].data() + y * row, row)) << p << " row " << y;
      }
      gst_video_frame_unmap(&vf);
      gst_buffer_unref(buf);
    }
  }
}

}  // namespace
