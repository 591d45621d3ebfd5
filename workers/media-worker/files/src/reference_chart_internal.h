// Shared by the signal parser, the parametric chart and the BT.2111 bars:
// packings, luminance coefficients and the signal coder that turns light,
// signal and code values into quantised samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "zentor/files/reference_signal.h"

namespace zentor::reference_signal::detail {

inline constexpr std::array<const char*, 12> kPackingFormats = {
    "I420", "I420_10LE", "I420_12LE", "Y42B", "I422_10LE", "I422_12LE",
    "Y444", "Y444_10LE", "Y444_12LE", "GBR",  "GBR_10LE",  "GBR_12LE"};

struct Luminance {
  double kr, kg, kb;
};
// Coefficients of linear RGB by H.273 primaries; nothing for codes the
// chart cannot render.
std::optional<Luminance> luminance_coefficients(std::uint8_t primaries);

Result<int> packing_of(const ResolvedSignal& signal);

// One pixel's three samples: Y', Cb, Cr, or R, G, B for the RGB matrix.
using Triple = std::array<std::uint16_t, 3>;

// Encodes and quantises values of one signal; caches inverse transfers for
// the frame being rendered.
class SignalCoder {
 public:
  explicit SignalCoder(const ResolvedSignal& signal);

  // The signal value of a grey light level (nits for PQ, ST 428-1 and HLG,
  // per cent of reference white otherwise).
  double encode_light(double v) const;
  // The light level a signal value decodes to.
  double linear_from_signal(double s);
  // The light unit's peak: 10000 (PQ), 52.37 (ST 428-1), 1000 (HLG), else 100.
  double peak() const;

  std::uint16_t quantise_luma(double e) const;
  std::uint16_t quantise_chroma(double c) const;

  // Samples of non-linear R'G'B' through the matrix (not constant luminance).
  Triple from_nonlinear(double r, double g, double b) const;
  // Samples of a linear colour in the light unit.
  Triple from_linear(double r, double g, double b);
  // Samples of a grey signal value.
  Triple from_signal(double s);
  // Samples of a direct code value (neutral chroma).
  Triple from_code(std::uint16_t c) const;

  // Light level of a linear colour: its largest component, at least 0.
  double light_of_linear(double r, double g, double b) const;

  const ResolvedSignal& signal() const { return signal_; }
  std::uint16_t black_code() const;
  std::uint16_t white_code() const;

 private:
  ResolvedSignal signal_;
  Luminance lum_;
  std::unordered_map<std::int64_t, double> inverse_cache_;
};

// BT.2111 colour bars: the 10-bit narrow-range R'G'B' codes at raster
// position (x, y) of a width x height frame.
std::array<std::uint16_t, 3> bt2111_codes(bool pq, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                          std::uint32_t height);
// Which of the seven bars a 1920-raster position falls in, or -1.
int bt2111_bar_index_at(double g);

}  // namespace zentor::reference_signal::detail
