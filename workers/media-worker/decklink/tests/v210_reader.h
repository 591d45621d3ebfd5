// Reads v210 lines back into pixels, from the format's word layout alone:
// per group of six pixels, four little-endian words Cb0 Y0 Cr0 | Y1 Cb2 Y2 |
// Cr2 Y3 Cb4 | Y4 Cr4 Y5, three 10-bit values each from bit 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentor::testing {

// (Y, Cb, Cr) of every position of the groups covering `pixels`; the two
// pixels of a pair share their chroma.
inline std::vector<std::array<std::uint16_t, 3>> read_v210_line(const std::uint8_t* line, std::size_t pixels) {
  std::vector<std::array<std::uint16_t, 3>> out;
  for (std::size_t g = 0; g * 6 < pixels; ++g) {
    std::uint16_t v[12];
    for (int w = 0; w < 4; ++w) {
      std::uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= std::uint32_t{line[g * 16 + w * 4 + b]} << (8 * b);
      for (int k = 0; k < 3; ++k) v[w * 3 + k] = (word >> (10 * k)) & 0x3ff;
    }
    const std::uint16_t y[6] = {v[1], v[3], v[5], v[7], v[9], v[11]};
    const std::uint16_t cb[3] = {v[0], v[4], v[8]}, cr[3] = {v[2], v[6], v[10]};
    for (int i = 0; i < 6; ++i) out.push_back({y[i], cb[i / 2], cr[i / 2]});
  }
  return out;
}

}  // namespace zentor::testing
