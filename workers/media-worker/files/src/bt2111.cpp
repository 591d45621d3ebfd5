// BT.2111 colour bars for PQ and HLG, as 10-bit narrow-range R'G'B' codes
// on a 1920-wide reference raster.
#include <array>
#include <cmath>
#include <cstdint>

#include "reference_chart_internal.h"

namespace zentor::reference_signal::detail {
namespace {

// Eight edges bound seven half-open bars. Six are 206 wide and the middle one 204, so together
// they fill 240 to 1680 exactly.
constexpr std::array<double, 8> kBarEdges = {240, 446, 652, 858, 1062, 1268, 1474, 1680};
// White, yellow, cyan, green, magenta, red, blue: which of R, G, B are lit.
constexpr std::array<std::array<bool, 3>, 7> kBarLit = {{
    {true, true, true}, {true, true, false}, {false, true, true}, {false, true, false},
    {true, false, true}, {true, false, false}, {false, false, true}}};
// Two steps for each bar except the first: bar b reads entries 2(b-1) and 2(b-1)+1.
constexpr std::array<std::uint16_t, 12> kSteps = {64, 152, 239, 327, 414, 502, 590, 677, 765, 852, 940, 1019};

using Codes = std::array<std::uint16_t, 3>;

constexpr std::array<Codes, 6> kPqPatches = {{{569, 572, 381}, {485, 566, 571}, {474, 565, 368},
                                              {537, 362, 564}, {531, 351, 257}, {318, 236, 563}}};
constexpr std::array<Codes, 6> kHlgPatches = {{{713, 719, 316}, {538, 709, 718}, {512, 706, 296},
                                               {651, 286, 705}, {639, 269, 164}, {227, 147, 702}}};

Codes grey(std::uint16_t c) { return {c, c, c}; }

// An unlit component gets 64, black in 10-bit narrow range, not 0.
Codes bar(int index, std::uint16_t level) {
  Codes out{};
  for (int i = 0; i < 3; ++i) out[i] = kBarLit[index][i] ? level : 64;
  return out;
}

}  // namespace

int bt2111_bar_index_at(double g) {
  for (int i = 0; i < 7; ++i)
    if (g >= kBarEdges[i] && g < kBarEdges[i + 1]) return i;
  return -1;
}

// Takes the pixel centre, so any raster size maps onto the same layout. The height tests run top
// to bottom and each relies on the earlier ones having returned: on 1080 lines the bands start at
// rows 0, 90, 630, 720 and 810.
std::array<std::uint16_t, 3> bt2111_codes(bool pq, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                          std::uint32_t height) {
  const double g = (x + 0.5) * 1920.0 / width;
  const double f = (y + 0.5) / height;
  const std::uint16_t mid = pq ? 573 : 721;
  const int b = bt2111_bar_index_at(g);
  if (f < 1.0 / 12.0) return b >= 0 ? bar(b, 940) : grey(414);
  if (f < 7.0 / 12.0) return b >= 0 ? bar(b, mid) : grey(414);
  if (f < 2.0 / 3.0) {
    if (b < 0) return grey(mid);
    if (b == 0) return grey(4);
    const double half = (kBarEdges[b] + kBarEdges[b + 1]) / 2.0;
    // Bar 1 spans 446 to 652 with its middle at 549: g = 500 gives 64, g = 600 gives 152.
    return grey(kSteps[(b - 1) * 2 + (g < half ? 0 : 1)]);
  }
  if (f < 3.0 / 4.0) {
    if (g < 240) return grey(64);
    if (g < 799) return grey(4);
    // Rises one code per reference pixel: g = 799.5 gives 5, g = 1812.5 gives 1018.
    if (g < 1813) return grey(static_cast<std::uint16_t>(std::min(std::floor(g - 799 + 5), 1018.0)));
    return grey(1019);
  }
  const auto& patches = pq ? kPqPatches : kHlgPatches;
  if (g < 240) return patches[static_cast<int>(g / 80)];
  if (g >= 1680) return patches[3 + std::min(static_cast<int>((g - 1680) / 80), 2)];
  struct Run {
    double width;
    std::uint16_t level;
  };
  // The runs end at 376, 446, 514, 584, 652, 722, 960 and 1398, so g = 400 gives 48. From 1398 to
  // 1680 no run matches and the final return gives 64.
  const std::array<Run, 8> runs = {{{136, 64}, {70, 48}, {68, 64}, {70, 80}, {68, 64}, {70, 99}, {238, 64}, {438, mid}}};
  double start = 240;
  for (const Run& r : runs) {
    if (g < start + r.width) return grey(r.level);
    start += r.width;
  }
  return grey(64);
}

}  // namespace zentor::reference_signal::detail
