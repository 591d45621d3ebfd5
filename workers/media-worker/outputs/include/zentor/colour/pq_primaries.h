// PQ pictures in P3-D65 primaries re-encoded as BT.2020 PQ, on the CPU, for
// DeckLink playout: 16-bit 4:4:4 Y'CbCr in and out, linearised through a PQ
// table, converted with a 3x3 primaries matrix, re-encoded through the
// inverse table with BT.2020 luma coefficients. Each frame is cut into row
// bands converted in parallel.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentor::colour::pq_primaries {

inline constexpr std::size_t kTableSize = 16385;

// Built once per process, read-only afterwards. `eotf[i]` is the PQ EOTF of
// i / 16384 (1.0 = 10000 cd/m2); `inverse[i]` the inverse EOTF of
// (i / 16384)^4 (indexed by the fourth root of linear light).
struct PqTables {
  std::vector<float> eotf;
  std::vector<float> inverse;
};
const PqTables& pq_tables();

struct PqStageConfig {
  unsigned thread_limit = 4;  // row bands per frame, at most
  double kr = 0.2627;         // luma coefficients of the input matrix
  double kb = 0.0593;
  bool input_full_range = false;
  bool output_full_range = false;
};

// Linear P3-D65 RGB to linear BT.2020 RGB.
std::array<float, 9> p3d65_to_bt2020_matrix();

// Plane pointers and strides (bytes) of a Y444_16LE frame: Y, Cb, Cr.
struct Planes16 {
  std::array<std::uint8_t*, 3> data{};
  std::array<std::size_t, 3> stride{};
};
struct ConstPlanes16 {
  std::array<const std::uint8_t*, 3> data{};
  std::array<std::size_t, 3> stride{};
};

// Fills `out` from `in`; both frames width x height. Runs one thread per row
// band and returns after the last; false when a band thread could not run.
bool convert_frame(const Planes16& out, const ConstPlanes16& in, int width, int height, const PqStageConfig& config);

// The number of row bands convert_frame uses for `height` rows.
unsigned band_count(int height, unsigned thread_limit);

// Buffer probe for the source pad of the stage's identity element: converts
// every Y444_16LE buffer; anything else passes unchanged. `user_data` is a
// PqStageConfig owned by the probe (see install_pq_probe).
GstPadProbeReturn pq_buffer_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);
// Installs pq_buffer_probe on `pad` with its own copy of `config`.
void install_pq_probe(GstPad* pad, const PqStageConfig& config);

}  // namespace zentor::colour::pq_primaries
