// The reference chart: the parametric chart and the BT.2111 bars rendered
// to exact code values, the moving marker, and the copy into video frames.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "reference_chart_internal.h"

namespace zentor::reference_signal {
namespace detail {

// A code missing from this switch is rejected by validate_resolved_signal, so adding a case here
// also makes those primaries acceptable input. Each row sums to 1 within rounding, which gives a
// grey a luminance equal to its own component value; the HLG branch of from_linear relies on that.
std::optional<Luminance> luminance_coefficients(std::uint8_t primaries) {
  switch (primaries) {
    case 1: return Luminance{0.2126, 0.7152, 0.0722};
    case 5: return Luminance{0.222004309998, 0.706654765925, 0.071340924076};
    case 6: return Luminance{0.212376360705, 0.701059856926, 0.086563782369};
    case 9: return Luminance{0.2627, 0.678, 0.0593};
    case 11: return Luminance{0.209491677913, 0.721595254161, 0.068913067926};
    case 12: return Luminance{0.22897456407, 0.691738521837, 0.079286914094};
    default: return std::nullopt;
  }
}

// The result indexes kPackingFormats, so the arithmetic here and the order of that table must
// change together. Y'CbCr uses three depths per chroma layout and RGB takes the last three slots.
Result<int> packing_of(const ResolvedSignal& s) {
  int depth = -1;
  if (s.precision == 8) depth = 0;
  if (s.precision == 10) depth = 1;
  if (s.precision == 12) depth = 2;
  const bool rgb = s.matrix_code() == 0;
  if (depth < 0 || (rgb && s.chroma != Chroma::C444))
    return Error("unsupported descriptor/chroma/precision source packing");
  if (rgb) return std::array<int, 3>{9, 10, 11}[depth];
  const int chroma = s.chroma == Chroma::C420 ? 0 : s.chroma == Chroma::C422 ? 1 : 2;
  // For example, 4:2:2 at 10 bits is 1 * 3 + 1 = 4, which is I422_10LE.
  return chroma * 3 + depth;
}

// The constructor cannot report an error, so primaries without coefficients fall back to the set
// of code 1. Validated signals do not reach that fallback, because validation requires the
// coefficients to exist.
SignalCoder::SignalCoder(const ResolvedSignal& signal)
    : signal_(signal), lum_(luminance_coefficients(signal.descriptor.primaries).value_or(Luminance{0.2126, 0.7152, 0.0722})) {}

// This is also the upper end of the search in linear_from_signal, so it must be the light at which
// encode_light reaches the top of its curve.
double SignalCoder::peak() const {
  switch (signal_.descriptor.transfer) {
    case kTransferPq: return 10000.0;
    case kTransferSt428: return 52.37;
    case kTransferHlg: return 1000.0;
    default: return 100.0;
  }
}

double SignalCoder::encode_light(double v) const { return oetf(signal_.descriptor.transfer, true, v); }

// Inverts encode_light by bisection instead of keeping a decoding formula per transfer, so the two
// directions cannot drift apart. It needs a curve that does not fall as light rises. Signals at or
// below zero give no light. The cache key is the signal rounded to 1/65536, and signals sharing a
// key share the light found for the first of them.
double SignalCoder::linear_from_signal(double s) {
  if (s <= 0.0) return 0.0;
  const auto key = static_cast<std::int64_t>(std::llround(s * 65536.0));
  if (auto it = inverse_cache_.find(key); it != inverse_cache_.end()) return it->second;
  const double p = peak();
  // A signal at or above the encoded peak keeps this value, so an over-range signal of 1.09
  // decodes to the peak and skips the search.
  double result = p;
  if (encode_light(p) > s) {
    double lo = 0.0, hi = p, mid = 0.0;
    // Sixty halvings shrink even the 10000 nit PQ interval to about 1e-14, far finer than one code
    // step at 12 bits.
    for (int i = 0; i < 60; ++i) {
      mid = (lo + hi) / 2.0;
      if (encode_light(mid) >= s)
        hi = mid;
      else
        lo = mid;
    }
    result = (lo + hi) / 2.0;
  }
  inverse_cache_.emplace(key, result);
  return result;
}

// Takes a signal with 0 as black and 1 as white. Narrow range at 10 bits has k = 4, so 0 becomes
// 64, 0.5 becomes 502 and 1 becomes 940. Values below 0 or above 1 are kept as foot and head room
// codes there, which the near-black steps of the chart need; full range clamps them away.
std::uint16_t SignalCoder::quantise_luma(double e) const {
  const int b = signal_.precision;
  const double k = std::ldexp(1.0, b - 8);
  const double m = std::ldexp(1.0, b) - 1.0;
  double v;
  if (signal_.descriptor.full_range) {
    v = std::clamp(std::round(e * m), 0.0, m);
  } else {
    v = std::round(16.0 * k + 219.0 * k * e);
    // Eight-bit narrow range keeps codes 0 and 255 out of the picture, while the deeper formats
    // may use their whole code space.
    v = b == 8 ? std::clamp(v, 1.0, 254.0) : std::clamp(v, 0.0, m);
  }
  return static_cast<std::uint16_t>(std::min(v, 65535.0));
}

// Takes a colour difference from -0.5 to 0.5, with 0 at the neutral code. Narrow range at 10 bits
// maps those ends to 64 and 960, and 0 to 512.
std::uint16_t SignalCoder::quantise_chroma(double c) const {
  const int b = signal_.precision;
  const double k = std::ldexp(1.0, b - 8);
  const double m = std::ldexp(1.0, b) - 1.0;
  // In full range the extremes land exactly halfway between two codes: at 10 bits, -0.5 gives 512
  // - 511.5 = 0.5, which rounds to 1. A tiny floating-point error in c would tip that to 0, so
  // values within 1e-12 of an end are snapped to it first.
  if (std::abs(c + 0.5) < 1e-12) c = -0.5;
  if (std::abs(c - 0.5) < 1e-12) c = 0.5;
  const double v = signal_.descriptor.full_range ? std::round(std::ldexp(1.0, b - 1) + c * m)
                                                 : std::round(128.0 * k + 224.0 * k * c);
  return static_cast<std::uint16_t>(std::min(std::clamp(v, 0.0, m), 65535.0));
}

// The weights follow the matrix, not the primaries held in lum_. The switch works on
// descriptor.matrix, which is a position in kMatrixCodes and not the H.273 code itself.
Triple SignalCoder::from_nonlinear(double r, double g, double b) const {
  double kr = 0.2126, kb = 0.0722;
  switch (signal_.descriptor.matrix) {
    // The triple stays in R, G, B order here; planes_from and prepare_reference_source reorder it
    // for the planes.
    case kMatrixRgb: return {quantise_luma(r), quantise_luma(g), quantise_luma(b)};
    case 2:
    case 3: kr = 0.299, kb = 0.114; break;
    case 4: kr = 0.2627, kb = 0.0593; break;
    default: break;
  }
  const double y = kr * r + (1.0 - kr - kb) * g + kb * b;
  // The divisors scale each difference to the range -0.5 to 0.5. With the default weights, pure
  // blue has y = 0.0722, so cb = 0.9278 / (2 * 0.9278) = 0.5.
  const double cb = (b - y) / (2.0 * (1.0 - kb));
  const double cr = (r - y) / (2.0 * (1.0 - kr));
  return {quantise_luma(y), quantise_chroma(cb), quantise_chroma(cr)};
}

// Three routes lead from light to samples: HLG undoes its display gamma first, constant luminance
// mixes luma before the curve, and the rest encode each component and then apply the matrix.
Triple SignalCoder::from_linear(double r, double g, double b) {
  const int t = signal_.descriptor.transfer;
  if (t == kTransferHlg) {
    // Display light to scene light before the HLG encoding.
    const double y = lum_.kr * r + lum_.kg * g + lum_.kb * b;
    // Black is handled apart because the scale below would be zero and the division would yield 0
    // / 0.
    if (y <= 0.0) {
      r = g = b = 0.0;
    } else {
      // The inner power recovers scene luminance and the outer one gives the gain that the display
      // gamma of 1.2 applied. A grey of 100 nits has scale 0.1^(1/6), about 0.681, so each
      // component becomes 0.1 / 0.681, about 0.147. That equals 0.1^(1/1.2), the value oetf
      // computes for the same grey in nits, so both paths agree on greys.
      const double scale = std::pow(std::pow(y / 1000.0, 1.0 / 1.2), 1.2 - 1.0);
      r = std::clamp(r / 1000.0 / scale, 0.0, 1.0);
      g = std::clamp(g / 1000.0 / scale, 0.0, 1.0);
      b = std::clamp(b / 1000.0 / scale, 0.0, 1.0);
    }
    // The components are scene light from 0 to 1 by now, so the nits flag is false; passing true
    // would apply the display gamma a second time.
    return from_nonlinear(oetf(t, false, r), oetf(t, false, g), oetf(t, false, b));
  }
  if (signal_.descriptor.matrix == kMatrixBt2020Cl) {
    r /= 100.0, g /= 100.0, b /= 100.0;
    const int curve = signal_.precision == 12 ? 7 : 6;
    // Luma is mixed from linear light and encoded afterwards, the reverse of from_nonlinear. This
    // is why callers with signal values must decode them before they use this matrix.
    const double yc = 0.2627 * r + 0.678 * g + 0.0593 * b;
    const double yp = oetf(curve, false, yc);
    const double bp = oetf(curve, false, b);
    const double rp = oetf(curve, false, r);
    // The differences reach further below zero than above it, so each sign has its own divisor.
    // Pure blue has yp of about 0.209, and (1 - 0.209) / 1.5816 is about 0.5.
    const double cb = bp > yp ? (bp - yp) / 1.5816 : (bp - yp) / 1.9404;
    const double cr = rp > yp ? (rp - yp) / 0.9936 : (rp - yp) / 1.7184;
    return {quantise_luma(yp), quantise_chroma(cb), quantise_chroma(cr)};
  }
  return from_nonlinear(encode_light(r), encode_light(g), encode_light(b));
}

// Constant luminance takes a detour through light, where a negative signal becomes black. The
// other matrices quantise the signal directly and so can keep a narrow-range code below black.
Triple SignalCoder::from_signal(double s) {
  if (signal_.descriptor.matrix == kMatrixBt2020Cl) {
    const double l = linear_from_signal(s);
    return from_linear(l, l, l);
  }
  if (signal_.descriptor.matrix == kMatrixRgb) return {quantise_luma(s), quantise_luma(s), quantise_luma(s)};
  return {quantise_luma(s), quantise_chroma(0.0), quantise_chroma(0.0)};
}

// Skips the transfer curve and the quantisers so that the requested code reaches the plane
// unchanged. The neutral chroma code is half the code space, for example 512 at 10 bits.
Triple SignalCoder::from_code(std::uint16_t c) const {
  if (signal_.descriptor.matrix == kMatrixRgb) return {c, c, c};
  const auto neutral = static_cast<std::uint16_t>(1u << (signal_.precision - 1));
  return {c, neutral, neutral};
}

double SignalCoder::light_of_linear(double r, double g, double b) const {
  const double l = std::max({r, g, b, 0.0});
  return signal_.descriptor.transfer == kTransferSt428 ? std::min(l, 52.37) : l;
}

std::uint16_t SignalCoder::black_code() const {
  return signal_.descriptor.full_range ? 0 : static_cast<std::uint16_t>(16u << (signal_.precision - 8));
}

std::uint16_t SignalCoder::white_code() const {
  return signal_.descriptor.full_range ? static_cast<std::uint16_t>((1u << signal_.precision) - 1)
                                       : static_cast<std::uint16_t>(235u << (signal_.precision - 8));
}

}  // namespace detail

namespace {

using detail::SignalCoder;
using detail::Triple;

// Positions of the parametric chart on a W x H raster.
struct Layout {
  // The edges at 5% and 95% of the width are kept because many regions and the marker track share
  // them. The border is the side of the corner squares: 16 at a width of 1920, and 2 at a width of
  // 40, where x5 is 2.
  std::int64_t w, h, x5, x95, border;

  Layout(std::uint32_t width, std::uint32_t height) : w(width), h(height) {
    x5 = fx(0.05);
    x95 = fx(0.95);
    border = std::clamp<std::int64_t>(std::min(w / 8, x5), 1, 16);
  }
  // Region edges are floored fractions of the raster. Two regions that name the same fraction
  // therefore meet at the same pixel, without a gap or an overlap.
  std::int64_t fx(double f) const { return static_cast<std::int64_t>(std::floor(f * w)); }
  std::int64_t fy(double f) const { return static_cast<std::int64_t>(std::floor(f * h)); }
  bool in(std::int64_t x, std::int64_t y, double x0, double x1, double y0, double y1) const {
    return fx(x0) <= x && x < fx(x1) && fy(y0) <= y && y < fy(y1);
  }
  // Marker rectangle of frame n: [x0, x0 + g) x [y0, y1), clipped.
  struct Rect {
    std::int64_t x0, x1, y0, y1;
  };
  // The marker advances by its own width each frame and wraps within the 5% to 95% track. At width
  // 1920, g is 38 and span is 1690, so x0 = 96 + (38n mod 1691): frame 44 starts at 1768 and frame
  // 45 wraps to 115. The position depends on n alone, so frames can be made in whatever order is
  // wanted.
  Rect marker(std::uint64_t n) const {
    const std::int64_t g = std::max<std::int64_t>(fx(0.02), 1);
    const std::int64_t span = std::max<std::int64_t>(std::max<std::int64_t>(x95 - g - x5, 0), 1);
    const std::int64_t x0 = x5 + static_cast<std::int64_t>((n * static_cast<std::uint64_t>(g)) %
                                                            static_cast<std::uint64_t>(span + 1));
    // On tiny rasters the minimum width and span of 1 can push the rectangle past the right edge.
    // Clipping makes it smaller or empty, which matters because put_sample does not check its
    // coordinates.
    return {std::clamp<std::int64_t>(x0, 0, w), std::clamp<std::int64_t>(x0 + g, 0, w),
            std::clamp<std::int64_t>(fy(0.94), 0, h), std::clamp<std::int64_t>(fy(0.98), 0, h)};
  }
};

// Returns which of n near-equal parts of [lo, hi) holds a. Multiplying before dividing spreads the
// remainder: seven parts of 96 to 1824 have their first edges at 342 and 589. Positions left of lo
// give 0, positions beyond hi give n - 1, and an empty interval gives 0, so the result is a valid
// table index.
std::int64_t band(std::int64_t a, std::int64_t lo, std::int64_t hi, std::int64_t n) {
  if (lo >= hi) return 0;
  for (std::int64_t k = 0; k < n; ++k)
    if (a < lo + (k + 1) * (hi - lo) / n) return k;
  return n - 1;
}

// A pixel value before encoding.
struct Pixel {
  // The kind selects the SignalCoder route in generate_reference_frame, and it is part of the memo
  // key there. Unused components must stay zero so that equal pixels compare equal.
  enum Kind { Linear, Signal, Code } kind;
  double a = 0, b = 0, c = 0;  // linear r, g, b; or the signal/code in a
};

Pixel linear(double r, double g, double b) { return {Pixel::Linear, r, g, b}; }
Pixel grey_linear(double v) { return linear(v, v, v); }

// White, yellow, cyan, green, magenta, red, blue. The saturation grid addresses entries 1 to 6 by
// position, so the order matters beyond the bar row.
constexpr std::array<std::array<double, 3>, 7> kBars = {{
    {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}}};

// The first matching region wins, so the order of the tests is the stacking order: the marker lies
// over the outline and corners, which lie over the patches. What matches nothing is black. Passing
// a null marker draws the chart without it.
Pixel parametric_pixel(const Layout& L, const SignalCoder& coder, std::int64_t x, std::int64_t y,
                       const Layout::Rect* marker) {
  const ResolvedSignal& s = coder.signal();
  const bool pq = s.is_pq(), hlg = s.is_hlg();
  if (marker && x >= marker->x0 && x < marker->x1 && y >= marker->y0 && y < marker->y1) return grey_linear(100);
  const std::int64_t S = L.border;
  const bool outline = x == 0 || x == L.w - 1 || y == 0 || y == L.h - 1;
  const bool corner = (x < S || x >= L.w - S) && (y < S || y >= L.h - S);
  if (outline || corner) return grey_linear(100);
  // Drawn for PQ alone, and left out of the light sum by the same rectangle in
  // generate_reference_frame; keep the two in step.
  if (pq && L.in(x, y, 0.89, 0.95, 0.65, 0.69)) return grey_linear(10000);
  if (L.in(x, y, 0.05, 0.95, 0.04, 0.18)) {
    const auto& bar = kBars[band(x, L.x5, L.x95, 7)];
    return linear(bar[0] * 100, bar[1] * 100, bar[2] * 100);
  }
  // The divisor is one less than the width so that the last column reaches exactly 1: at width
  // 1920, x = 1823 gives 1727 / 1727. The lower limit of 1 avoids dividing by zero on narrow
  // rasters.
  const double ramp = std::clamp(static_cast<double>(x - L.x5) / std::max<std::int64_t>(L.x95 - L.x5 - 1, 1), 0.0, 1.0);
  if (L.in(x, y, 0.05, 0.95, 0.20, 0.26)) return {Pixel::Signal, ramp};
  if (L.in(x, y, 0.05, 0.95, 0.26, 0.32)) {
    const double nominal = pq ? 10000.0 : hlg ? 1000.0 : 100.0;
    // MaxCLL may exceed what the transfer can express, so this ramp starts at the lower of the
    // two. With the default MaxCLL of 1000 and a transfer that peaks at 100, it starts at 100.
    const double peak = std::min(static_cast<double>(s.max_cll), nominal);
    return {Pixel::Signal, std::min(coder.encode_light(peak), 1.0) * (1.0 - ramp)};
  }
  if (L.in(x, y, 0.05, 0.50, 0.34, 0.46)) {
    // The steps are signal offsets around black. In 10-bit narrow range they become codes 48, 64,
    // 80, 64 and 99.
    constexpr std::array<double, 5> steps = {-0.0182648401826484, 0, 0.0182648401826484, 0, 0.03995433789954338};
    double v = steps[band(x, L.x5, L.w / 2, 5)];
    // Full range has no codes below black, so the first step merges with black.
    if (s.descriptor.full_range) v = std::max(v, 0.0);
    return {Pixel::Signal, v};
  }
  if (L.in(x, y, 0.50, 0.95, 0.34, 0.46)) {
    constexpr std::array<std::int64_t, 4> periods = {8, 4, 2, 1};
    const std::int64_t p = periods[band(y, L.fy(0.34), L.fy(0.46), 4)];
    // Vertical lines p pixels wide, counted from the centre and starting with black; each band
    // halves the width, from 8 pixels down to 1.
    const std::int64_t q = static_cast<std::int64_t>(std::floor(static_cast<double>(x - L.w / 2) / p));
    return grey_linear((q % 2 != 0) ? 100 : 0);
  }
  if (L.in(x, y, 0.05, 0.29, 0.48, 0.62)) {
    const std::int64_t right = L.fx(0.29);
    const std::int64_t j = band(x, L.x5, right, 3);
    // The three columns use stripes of 1, 2 and 4 pixels. The upper half alternates red and cyan
    // across x, the lower half magenta and green down y, so both directions of chroma detail are
    // exercised.
    const std::int64_t p = std::int64_t{1} << j;
    if (y < L.fy(0.55)) {
      // This is the left edge of column j as band computes it, so the stripes of each column start
      // with a whole red one.
      const std::int64_t offset = j * std::max<std::int64_t>(right - L.x5, 0) / 3;
      const std::int64_t q = static_cast<std::int64_t>(std::floor(static_cast<double>(x - L.x5 - offset) / p));
      return q % 2 == 0 ? linear(100, 0, 0) : linear(0, 100, 100);
    }
    const std::int64_t q = (y - L.fy(0.55)) / p;
    return q % 2 == 0 ? linear(100, 0, 100) : linear(0, 100, 0);
  }
  // HLG ignores the requested levels and shows its nominal 1000 nit peak in both patches; other
  // transfers show target white here and MaxCLL in the next one.
  if (L.in(x, y, 0.38, 0.62, 0.48, 0.62)) return grey_linear(hlg ? 1000.0 : s.target_white);
  if (L.in(x, y, 0.71, 0.95, 0.48, 0.62)) return grey_linear(hlg ? 1000.0 : static_cast<double>(s.max_cll));
  if (L.in(x, y, 0.05, 0.48, 0.72, 0.84)) {
    const std::int64_t row = band(y, L.fy(0.72), L.fy(0.84), 3);
    const std::int64_t col = band(x, L.x5, L.fx(0.48), 3);
    const std::int64_t black = coder.black_code(), white = coder.white_code();
    const std::int64_t mid = (white + black + 1) / 2;
    // Each row holds three neighbouring codes. In 10-bit narrow range they are 64 to 66, 501 to
    // 503 and 938 to 940, so the grid reaches exactly from black to white.
    const std::int64_t base = row == 0 ? black : row == 1 ? mid - 1 : white - 2;
    return {Pixel::Code, static_cast<double>(base + col)};
  }
  if (L.in(x, y, 0.52, 0.95, 0.72, 0.84)) {
    constexpr std::array<int, 6> order = {1, 2, 3, 4, 5, 6};  // yellow .. blue of kBars
    const auto& bar = kBars[order[band(x, L.fx(0.52), L.x95, 6)]];
    constexpr std::array<double, 3> sat = {0.25, 0.5, 0.75};
    const double k = sat[band(y, L.fy(0.72), L.fy(0.84), 3)];
    // Mixes the bar colour with white in linear light. Yellow at k = 0.25 becomes 100, 100, 75.
    return linear((1 - k) * 100 + k * bar[0] * 100, (1 - k) * 100 + k * bar[1] * 100, (1 - k) * 100 + k * bar[2] * 100);
  }
  return grey_linear(0);
}

// Splits full-resolution triples into planes. Subsampled chroma takes the top-left pixel of its
// group instead of an average, which keeps the computed codes exact and is the siting frame_at has
// to repeat.
ReferenceFrame planes_from(const std::vector<Triple>& px, std::uint32_t w, std::uint32_t h, const ResolvedSignal& s,
                           int packing, double light_sum) {
  ReferenceFrame f;
  f.width = w;
  f.height = h;
  f.rgb = s.matrix_code() == 0;
  f.packing = packing;
  f.precision = s.precision;
  f.chroma = f.rgb ? Chroma::C444 : s.chroma;
  f.light_sum = light_sum;
  const int bps = f.bytes_per_sample();
  const int sx = f.chroma == Chroma::C444 ? 1 : 2;
  const int sy = f.chroma == Chroma::C420 ? 2 : 1;
  // RGB frames hold G, B, R; Y'CbCr frames Y', Cb, Cr.
  const std::array<int, 3> component = f.rgb ? std::array<int, 3>{1, 2, 0} : std::array<int, 3>{0, 1, 2};
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t pw = f.plane_width(p), ph = f.plane_height(p);
    const int stepx = p == 0 || f.rgb ? 1 : sx, stepy = p == 0 || f.rgb ? 1 : sy;
    auto& plane = f.planes[p];
    plane.resize(static_cast<std::size_t>(pw) * ph * bps);
    for (std::uint32_t y = 0; y < ph; ++y)
      for (std::uint32_t x = 0; x < pw; ++x) {
        // Plane sizes round up for odd rasters, yet the source stays inside px: a width of 5 gives
        // 3 chroma columns, read from x = 0, 2 and 4.
        const std::uint16_t v = px[static_cast<std::size_t>(y * stepy) * w + x * stepx][component[p]];
        std::uint8_t* dst = plane.data() + (static_cast<std::size_t>(y) * pw + x) * bps;
        // Low byte first, as the LE formats in kPackingFormats require and as sample reads it
        // back.
        dst[0] = static_cast<std::uint8_t>(v & 0xff);
        if (bps == 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
      }
  }
  return f;
}

// Coordinates are in samples of plane p and are not checked; callers must clip them first.
void put_sample(ReferenceFrame& f, int p, std::uint32_t x, std::uint32_t y, std::uint16_t v) {
  const int bps = f.bytes_per_sample();
  std::uint8_t* dst = f.planes[p].data() + (static_cast<std::size_t>(y) * f.plane_width(p) + x) * bps;
  dst[0] = static_cast<std::uint8_t>(v & 0xff);
  if (bps == 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
}

Result<void> check_render(const ResolvedSignal& s, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return Error("reference frame dimensions must be non-zero");
  if (auto v = validate_resolved_signal(s); !v) return v;
  return ok();
}

}  // namespace

// Odd sizes round up so that the last column keeps a chroma sample: a width of 5 gives 3.
std::uint32_t ReferenceFrame::plane_width(int plane) const {
  if (plane == 0 || rgb || chroma == Chroma::C444) return width;
  return (width + 1) / 2;
}

std::uint32_t ReferenceFrame::plane_height(int plane) const {
  if (plane == 0 || rgb || chroma != Chroma::C420) return height;
  return (height + 1) / 2;
}

std::uint16_t ReferenceFrame::sample(int plane, std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = planes[plane].data() + (static_cast<std::size_t>(y) * plane_width(plane) + x) * bytes_per_sample();
  return bytes_per_sample() == 2 ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : p[0];
}

// Renders one frame by computing a triple and a light level for each pixel. Distinct values are
// encoded once and then looked up, since a chart repeats few colours over many pixels. The marker
// flag affects the parametric chart alone and draws the position of frame 0.
Result<ReferenceFrame> generate_reference_frame(const ResolvedSignal& s, bool bt2111, std::uint32_t w,
                                                std::uint32_t h, bool marker) {
  // The checks come before the coder and the pixel buffer, so an unsupported signal or an empty
  // raster is refused before rendering work starts.
  if (auto c = check_render(s, w, h); !c) return c.error();
  auto packing = detail::packing_of(s);
  if (!packing) return packing.error();

  SignalCoder coder(s);
  std::vector<Triple> px(static_cast<std::size_t>(w) * h);
  double light_sum = 0.0;
  if (bt2111) {
    std::map<std::array<std::uint16_t, 3>, std::pair<Triple, double>> memo;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto codes = detail::bt2111_codes(s.is_pq(), x, y, w, h);
        auto it = memo.find(codes);
        if (it == memo.end()) {
          std::array<double, 3> sig{};
          double light = 0.0;
          for (int i = 0; i < 3; ++i) {
            // The bar table is in 10-bit narrow range whatever the output is. Code 64 becomes 0,
            // 721 becomes 0.75 and 940 becomes 1, and the coder then quantises these for the depth
            // and range of the signal.
            sig[i] = (codes[i] - 64.0) / 876.0;
            light = std::max(light, coder.linear_from_signal(sig[i]));
          }
          Triple t;
          // This matrix forms luma from linear light, so the components are decoded first; the
          // others can apply the matrix to the signal values as they are.
          if (s.descriptor.matrix == kMatrixBt2020Cl)
            t = coder.from_linear(coder.linear_from_signal(sig[0]), coder.linear_from_signal(sig[1]),
                                  coder.linear_from_signal(sig[2]));
          else
            t = coder.from_nonlinear(sig[0], sig[1], sig[2]);
          it = memo.emplace(codes, std::make_pair(t, light)).first;
        }
        px[static_cast<std::size_t>(y) * w + x] = it->second.first;
        light_sum += it->second.second;
      }
  } else {
    const Layout layout(w, h);
    const Layout::Rect mrect = layout.marker(0);
    std::map<std::tuple<int, double, double, double>, std::pair<Triple, double>> memo;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const Pixel p = parametric_pixel(layout, coder, x, y, marker ? &mrect : nullptr);
        // The kind belongs in the key because the same number means different things: 1.0 is full
        // signal in a ramp but a hundredth of reference white as SDR light.
        const auto key = std::make_tuple(static_cast<int>(p.kind), p.a, p.b, p.c);
        auto it = memo.find(key);
        if (it == memo.end()) {
          Triple t{};
          double light = 0.0;
          switch (p.kind) {
            case Pixel::Linear:
              t = coder.from_linear(p.a, p.b, p.c);
              light = coder.light_of_linear(p.a, p.b, p.c);
              break;
            case Pixel::Signal:
              t = coder.from_signal(p.a);
              light = coder.linear_from_signal(p.a);
              break;
            case Pixel::Code:
              t = coder.from_code(static_cast<std::uint16_t>(p.a));
              break;
          }
          it = memo.emplace(key, std::make_pair(t, light)).first;
        }
        px[static_cast<std::size_t>(y) * w + x] = it->second.first;
        // The over-range patch, the ramp and the code grid do not count.
        if (!layout.in(x, y, 0.05, 0.95, 0.20, 0.26) && !layout.in(x, y, 0.89, 0.95, 0.65, 0.69) &&
            !layout.in(x, y, 0.05, 0.48, 0.72, 0.84))
          light_sum += it->second.second;
      }
  }
  return planes_from(px, w, h, s, *packing, light_sum);
}

// The mean light per pixel, with the marker drawn, rounded to a whole number. It is held between 1
// and MaxCLL, since a frame average cannot sensibly exceed the peak.
Result<std::uint32_t> realise_max_fall(const ResolvedSignal& s, bool bt2111, std::uint32_t w, std::uint32_t h) {
  auto frame = generate_reference_frame(s, bt2111, w, h, true);
  if (!frame) return frame.error();
  const double average = std::round(frame->light_sum / (static_cast<double>(w) * h));
  // The floor of 1 keeps the clamp bounds in order when MaxCLL is 0, which validation allows
  // outside PQ.
  const double top = std::max<double>(s.max_cll, 1.0);
  return static_cast<std::uint32_t>(std::clamp(average, 1.0, top));
}

// Does the costly rendering once, without a marker, so that frame_at needs to copy the base and
// paint one rectangle. base_light_sum therefore leaves the marker out, and marker_light holds the
// level per marker pixel separately.
Result<ReferenceSource> prepare_reference_source(const ResolvedSignal& s, bool bt2111, std::uint32_t w,
                                                 std::uint32_t h) {
  auto base = generate_reference_frame(s, bt2111, w, h, false);
  if (!base) return base.error();
  ReferenceSource src;
  src.signal = s;
  src.bt2111 = bt2111;
  src.base_light_sum = base->light_sum;
  SignalCoder coder(s);
  const Triple white = coder.from_linear(100, 100, 100);
  // Stored in plane order, so frame_at can write entry p to plane p. RGB planes are G, B, R while
  // the triple is R, G, B.
  src.marker_codes = base->rgb ? std::array<std::uint16_t, 3>{white[1], white[2], white[0]} : white;
  src.marker_light = coder.light_of_linear(100, 100, 100);
  src.base = std::move(*base);
  return src;
}

// Starts from the untouched base each time, so no trace of an earlier marker position needs
// erasing. For the parametric chart, frame 0 matches generate_reference_frame with its marker on.
// The BT.2111 bars have no marker and come back unchanged.
ReferenceFrame frame_at(const ReferenceSource& src, std::uint64_t n) {
  ReferenceFrame f = src.base;
  if (src.bt2111) return f;
  const Layout layout(f.width, f.height);
  const Layout::Rect m = layout.marker(n);
  for (std::int64_t y = m.y0; y < m.y1; ++y)
    for (std::int64_t x = m.x0; x < m.x1; ++x) put_sample(f, 0, x, y, src.marker_codes[0]);
  const int sx = f.rgb || f.chroma == Chroma::C444 ? 1 : 2;
  const int sy = !f.rgb && f.chroma == Chroma::C420 ? 2 : 1;
  for (int p = 1; p < 3; ++p)
    for (std::uint32_t cy = 0; cy < f.plane_height(p); ++cy)
      for (std::uint32_t cx = 0; cx < f.plane_width(p); ++cx) {
        const std::int64_t x = static_cast<std::int64_t>(cx) * sx, y = static_cast<std::int64_t>(cy) * sy;
        // A chroma sample changes when its top-left luma position lies in the marker, the same
        // choice planes_from makes. Another rule would give marker edges that differ from a
        // directly rendered frame.
        if (x >= m.x0 && x < m.x1 && y >= m.y0 && y < m.y1) put_sample(f, p, cx, cy, src.marker_codes[p]);
      }
  return f;
}

// Copies plane by plane into a frame the caller has already mapped for writing. A failure on a
// later plane leaves the earlier ones written.
Result<void> pack_frame(const ReferenceFrame& f, GstVideoFrame* vf) {
  const int bps = f.bytes_per_sample();
  for (int p = 0; p < 3; ++p) {
    const guint plane = static_cast<guint>(p);
    if (plane >= GST_VIDEO_FRAME_N_PLANES(vf) || !(vf->map[0].flags & GST_MAP_WRITE) ||
        !GST_VIDEO_FRAME_PLANE_DATA(vf, plane))
      return Error("GStreamer frame plane is not writable");
    auto* dst = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(vf, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(vf, plane);
    const std::size_t row = static_cast<std::size_t>(f.plane_width(p)) * bps;
    // The plane number also serves as the component number. That holds for the Y'CbCr formats, and
    // for GBR the heights are equal, so the component order does not matter.
    const std::uint32_t rows = std::min<std::uint32_t>(f.plane_height(p), GST_VIDEO_FRAME_COMP_HEIGHT(vf, plane));
    // Rows are copied one at a time because the destination stride may include padding, which is
    // left untouched. The shorter of row and stride is copied, so one row does not run into the
    // next.
    const std::size_t copy = std::min<std::size_t>(row, static_cast<std::size_t>(std::abs(stride)));
    for (std::uint32_t y = 0; y < rows; ++y)
      std::memcpy(dst + static_cast<std::size_t>(y) * stride, f.planes[p].data() + y * row, copy);
  }
  return ok();
}

}  // namespace zentor::reference_signal
