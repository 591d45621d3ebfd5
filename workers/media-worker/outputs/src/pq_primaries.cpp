// The CPU primaries conversion of PQ pictures: P3-D65 to BT.2020, in 16-bit
// 4:4:4 Y'CbCr, row bands in parallel.
#include "zentor/colour/pq_primaries.h"

#include <gst/video/video.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <system_error>
#include <thread>

namespace zentor::colour::pq_primaries {

// Y444_16LE samples are read and written as native 16-bit words.
static_assert(std::endian::native == std::endian::little, "16-bit samples are little-endian here");

namespace {

// SMPTE ST 2084.
constexpr double kM1 = 0.1593017578125;
constexpr double kM2 = 78.84375;
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;
// Table steps per unit of input. pq_tables divides by it to fill the tables and lookup multiplies
// by it to index them, so both must use the same number.
constexpr double kSteps = 16384.0;

// Maps a PQ signal in [0, 1] to linear light, where 1 stands for 10,000 cd/m2. At e = 1, p is 1
// and the quotient is 0.1640625 / 0.1640625 = 1. Near black p falls below kC1, and the inner max
// keeps the base of the outer power from going negative.
double pq_eotf(double e) {
  e = std::max(e, 0.0);
  const double p = std::pow(e, 1.0 / kM2);
  return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

// Linear light back to the PQ signal. At l = 1 the quotient is 19.6875 / 19.6875 = 1; at l = 0 it
// is kC1, whose power is about 7e-7 rather than exactly zero.
double pq_inverse_eotf(double l) {
  l = std::max(l, 0.0);
  const double p = std::pow(l, kM1);
  return std::pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}

// Table lookup with linear interpolation; `x` already clamped to [0, 1].
inline float lookup(const float* t, float x) {
  const float p = x * static_cast<float>(kSteps);
  // x = 0.5001 gives p = 8193.64, which lies 64 percent of the way from entry 8193 to entry 8194.
  // The cap matters at x = 1, where i + 1 would otherwise run past the end of the table.
  const int i = std::min(static_cast<int>(p), static_cast<int>(kTableSize) - 2);
  return t[i] + (p - static_cast<float>(i)) * (t[i + 1] - t[i]);
}

inline float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }

using Mat3 = std::array<double, 9>;  // row-major

// Used on column vectors, the product applies b first and then a.
Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    }
  }
  return r;
}

// Adjugate over determinant.
Mat3 inverse(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const Mat3 adj{e * i - f * h, c * h - b * i, b * f - c * e, f * g - d * i, a * i - c * g,
                 c * d - a * f, d * h - e * g, b * g - a * h, a * e - b * d};
  // Expands along the first row; its cofactors sit in the first column of the adjugate, hence
  // indices 0, 3 and 6. The determinant is non-zero as long as the three primaries do not lie on
  // one line.
  const double det = a * adj[0] + b * adj[3] + c * adj[6];
  Mat3 r{};
  for (int k = 0; k < 9; ++k) r[k] = adj[k] / det;
  return r;
}

// CIE xy pairs of the red, green and blue primaries. The callers fill it by position, so the field
// order matters.
struct Chromaticities {
  double rx, ry, gx, gy, bx, by;
};

// RGB to XYZ for the primaries and the D65 white point.
Mat3 rgb_to_xyz(const Chromaticities& c) {
  // The XYZ of a chromaticity scaled to Y = 1; y must not be zero.
  auto column = [](double x, double y) { return std::array<double, 3>{x / y, 1.0, (1.0 - x - y) / y}; };
  const auto r = column(c.rx, c.ry), g = column(c.gx, c.gy), b = column(c.bx, c.by);
  const Mat3 m{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  // The columns of m have the right direction but arbitrary brightness. Solving m * s = white
  // gives the factor for each column that makes R = G = B = 1 land exactly on the white point.
  const Mat3 inv = inverse(m);
  // D65 at x = 0.3127, y = 0.3290 in the same form as the columns: 0.3127 / 0.3290 = 0.950456.
  // Both colour spaces use this white, so no chromatic adaptation is needed between them.
  const double white[3] = {0.9504559270516716, 1.0, 1.0890577507598784};
  double s[3];
  for (int i = 0; i < 3; ++i) s[i] = inv[i * 3] * white[0] + inv[i * 3 + 1] * white[1] + inv[i * 3 + 2] * white[2];
  Mat3 out{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) out[row * 3 + col] = m[row * 3 + col] * s[col];
  }
  return out;
}

struct Scaling {
  float black, luma_span, chroma_span;
};
// The limited-range numbers are the 10-bit ones times 64: black 64 * 64 = 4096, luma span 876 * 64
// = 56064, chroma span 896 * 64 = 57344. Limited white is therefore code 60160.
Scaling scaling(bool full) { return full ? Scaling{0.0f, 65535.0f, 65535.0f} : Scaling{4096.0f, 56064.0f, 57344.0f}; }

// Nearest code, halves away from zero, clamped to [0, 65535]; exact for
// the non-negative values left after clamping.
inline std::uint16_t to_code(float v) {
  v = std::min(std::max(v, 0.0f), 65535.0f);
  const int i = static_cast<int>(v);
  // 100.5 gives 101. At the upper clamp v is exactly 65535, so its fraction is 0 and the added 1
  // cannot wrap the result round to 0.
  return static_cast<std::uint16_t>(i + (v - static_cast<float>(i) >= 0.5f ? 1 : 0));
}

// Per band: the rows' intermediate values, so that the arithmetic runs in
// straight loops the compiler can vectorise and only the table lookups stay
// scalar.
struct RowScratch {
  std::vector<float> c0, c1, c2;
  explicit RowScratch(int width) : c0(width), c1(width), c2(width) {}
};

// Converts rows [first, last). Each row goes through several passes that overwrite the same three
// scratch arrays, which hold R'G'B', then linear light, then fourth roots, then BT.2020 R'G'B'.
// Bands with separate row ranges can run at the same time, since each call has its own scratch and
// the tables are only read.
void convert_rows(const Planes16& out, const ConstPlanes16& in, int width, int first, int last,
                  const PqStageConfig& cfg, const std::array<float, 9>& m) {
  const PqTables& t = pq_tables();
  const float* eotf = t.eotf.data();
  const float* inv = t.inverse.data();
  const Scaling si = scaling(cfg.input_full_range), so = scaling(cfg.output_full_range);
  const float kr = static_cast<float>(cfg.kr), kb = static_cast<float>(cfg.kb);
  // Derived from the input's luma weights. With kr = 0.2627 and kb = 0.0593 they come to 1.4746
  // and 1.8814, the divisors used for the output below. kr + kb must stay under 1, because g_div
  // divides.
  const float r_cr = 2.0f * (1.0f - kr), b_cb = 2.0f * (1.0f - kb), g_div = 1.0f - kr - kb;
  RowScratch s(width);
  // __restrict promises the compiler that the three arrays do not overlap, which holds because
  // each belongs to a separate vector.
  float* __restrict a0 = s.c0.data();
  float* __restrict a1 = s.c1.data();
  float* __restrict a2 = s.c2.data();
  for (int y = first; y < last; ++y) {
    // Strides count bytes, so the offset is added to the address as an integer. Adding it to a
    // 16-bit pointer would move twice as far: with a stride of 3840, row 2 starts 7680 bytes in.
    auto row = [y](auto* base, std::size_t stride) {
      return reinterpret_cast<decltype(base)>(reinterpret_cast<std::uintptr_t>(base) +
                                              static_cast<std::size_t>(y) * stride);
    };
    const auto* iy = row(reinterpret_cast<const std::uint16_t*>(in.data[0]), in.stride[0]);
    const auto* icb = row(reinterpret_cast<const std::uint16_t*>(in.data[1]), in.stride[1]);
    const auto* icr = row(reinterpret_cast<const std::uint16_t*>(in.data[2]), in.stride[2]);
    auto* oy = row(reinterpret_cast<std::uint16_t*>(out.data[0]), out.stride[0]);
    auto* ocb = row(reinterpret_cast<std::uint16_t*>(out.data[1]), out.stride[1]);
    auto* ocr = row(reinterpret_cast<std::uint16_t*>(out.data[2]), out.stride[2]);
    // Y'CbCr to R'G'B', clamped for the EOTF.
    for (int x = 0; x < width; ++x) {
      const float luma = (static_cast<float>(iy[x]) - si.black) / si.luma_span;
      // Chroma is centred on 32768 in both ranges. Limited code 61440 gives 28672 / 57344 = 0.5,
      // the largest regular value.
      const float cb = (static_cast<float>(icb[x]) - 32768.0f) / si.chroma_span;
      const float cr = (static_cast<float>(icr[x]) - 32768.0f) / si.chroma_span;
      const float rp = luma + cr * r_cr;
      const float bp = luma + cb * b_cb;
      // Green is not carried in the signal; it is what remains of luma once the weighted red and
      // blue are taken out.
      const float gp = (luma - kr * rp - kb * bp) / g_div;
      a0[x] = clamp01(rp);
      a1[x] = clamp01(gp);
      a2[x] = clamp01(bp);
    }
    // Linear light.
    for (int x = 0; x < width; ++x) {
      a0[x] = lookup(eotf, a0[x]);
      a1[x] = lookup(eotf, a1[x]);
      a2[x] = lookup(eotf, a2[x]);
    }
    // BT.2020 primaries; the inverse table is indexed by the fourth root.
    for (int x = 0; x < width; ++x) {
      const float r = a0[x], g = a1[x], b = a2[x];
      // A colour outside the target gamut can give a negative component, whose square root below
      // would be NaN, so the floor at 0 has to come first.
      const float r2 = std::max(m[0] * r + m[1] * g + m[2] * b, 0.0f);
      const float g2 = std::max(m[3] * r + m[4] * g + m[5] * b, 0.0f);
      const float b2 = std::max(m[6] * r + m[7] * g + m[8] * b, 0.0f);
      a0[x] = clamp01(std::sqrt(std::sqrt(r2)));
      a1[x] = clamp01(std::sqrt(std::sqrt(g2)));
      a2[x] = clamp01(std::sqrt(std::sqrt(b2)));
    }
    for (int x = 0; x < width; ++x) {
      a0[x] = lookup(inv, a0[x]);
      a1[x] = lookup(inv, a1[x]);
      a2[x] = lookup(inv, a2[x]);
    }
    // BT.2020 Y'CbCr codes.
    for (int x = 0; x < width; ++x) {
      const float r3 = a0[x], g3 = a1[x], b3 = a2[x];
      // The output weights are always those of BT.2020; cfg.kr and cfg.kb describe the input only.
      // The weights add up to 1, so grey gives y2 equal to its component values and chroma of
      // zero.
      const float y2 = 0.2627f * r3 + 0.678f * g3 + 0.0593f * b3;
      const float cb2 = (b3 - y2) / 1.8814f;
      const float cr2 = (r3 - y2) / 1.4746f;
      oy[x] = to_code(so.black + so.luma_span * y2);
      ocb[x] = to_code(so.chroma_span * cb2 + 32768.0f);
      ocr[x] = to_code(so.chroma_span * cr2 + 32768.0f);
    }
  }
}

}  // namespace

// Built on the first call and constant from then on. C++ runs the initialiser of a local static
// once, even if several threads arrive together.
const PqTables& pq_tables() {
  static const PqTables tables = [] {
    PqTables t;
    t.eotf.resize(kTableSize);
    t.inverse.resize(kTableSize);
    for (std::size_t i = 0; i < kTableSize; ++i) {
      const double x = static_cast<double>(i) / kSteps;
      t.eotf[i] = static_cast<float>(pq_eotf(x));
      // Indexing by the fourth root spends more entries on dark values, where the PQ curve is
      // steepest. Linear 0.0001 has the root 0.1 and falls near entry 1638; indexed directly it
      // would fall between entries 1 and 2. The power here must match the two square roots in
      // convert_rows.
      t.inverse[i] = static_cast<float>(pq_inverse_eotf(x * x * x * x));
    }
    return t;
  }();
  return tables;
}

// Goes from P3 RGB to XYZ and from there to BT.2020 RGB. Since both sides share one white point,
// each row sums to 1 up to rounding and neutral greys stay neutral.
std::array<float, 9> p3d65_to_bt2020_matrix() {
  const Mat3 p3 = rgb_to_xyz({0.68, 0.32, 0.265, 0.69, 0.15, 0.06});
  const Mat3 bt2020 = rgb_to_xyz({0.708, 0.292, 0.17, 0.797, 0.131, 0.046});
  const Mat3 m = multiply(inverse(bt2020), p3);
  std::array<float, 9> out{};
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

namespace {
// Rows per band: the frame split into at most `thread_limit` bands.
int rows_per_band(int height, unsigned thread_limit) {
  // Rounds up, so the last band may be shorter: 1080 rows at a limit of 8 give 135 per band, and
  // 10 rows at a limit of 4 give 3, 3, 3 and 1. A limit of 0 counts as 1.
  const int rows = std::max(height, 1);
  const int n = static_cast<int>(std::min<unsigned>(static_cast<unsigned>(rows), std::max(thread_limit, 1u)));
  return (rows + n - 1) / n;
}
}  // namespace

// Can be lower than the limit because of the rounding: 9 rows at a limit of 8 make bands of 2
// rows, hence 5 bands.
unsigned band_count(int height, unsigned thread_limit) {
  const int rows = rows_per_band(height, thread_limit);
  return static_cast<unsigned>((std::max(height, 1) + rows - 1) / rows);
}

// Returns false only when a thread could not be started, in which case `out` may be partly written
// and must be discarded. An empty picture counts as converted.
bool convert_frame(const Planes16& out, const ConstPlanes16& in, int width, int height, const PqStageConfig& config) {
  if (width <= 0 || height <= 0) return true;
  const std::array<float, 9> m = p3d65_to_bt2020_matrix();
  const int rows = rows_per_band(height, config.thread_limit);
  // A single band runs on the calling thread, with no thread to start.
  if (rows >= height) {
    convert_rows(out, in, width, 0, height, config, m);
    return true;
  }
  (void)pq_tables();  // built once, before the bands share it
  // A jthread joins in its destructor, so the caller does not get control back before every
  // started band has finished. The bands hold references to m and the parameters, which is why the
  // vector is declared after m and destroyed before it.
  std::vector<std::jthread> bands;
  bands.reserve(band_count(height, config.thread_limit));
  try {
    for (int first = 0; first < height; first += rows) {
      const int last = std::min(first + rows, height);
      // first and last are captured by value, since the loop moves on while the band is still
      // running.
      bands.emplace_back([&, first, last] { convert_rows(out, in, width, first, last, config, m); });
    }
  } catch (const std::system_error&) {
    return false;  // the bands already started finish when `bands` goes
  }
  return true;
}

// Swaps the passing buffer for a converted copy. Every early exit returns OK with the original
// buffer still in place, so a picture that cannot be handled flows on unconverted instead of
// stopping the stream.
GstPadProbeReturn pq_buffer_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
  const auto* config = static_cast<const PqStageConfig*>(user_data);
  GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!in || !config) return GST_PAD_PROBE_OK;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return GST_PAD_PROBE_OK;
  GstVideoInfo vinfo;
  const bool usable =
      gst_video_info_from_caps(&vinfo, caps) && GST_VIDEO_INFO_FORMAT(&vinfo) == GST_VIDEO_FORMAT_Y444_16LE;
  gst_caps_unref(caps);
  if (!usable) return GST_PAD_PROBE_OK;

  GstVideoFrame src;
  if (!gst_video_frame_map(&src, &vinfo, in, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  // The result goes into fresh memory and the input is mapped for reading only, so any other
  // holder of the input buffer sees no change.
  GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&vinfo), nullptr);
  if (!out) {
    gst_video_frame_unmap(&src);
    return GST_PAD_PROBE_OK;
  }
  // Copies flags, timestamps and metadata but not the memory, so the new buffer keeps the block
  // just allocated for it.
  gst_buffer_copy_into(
      out, in,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META), 0,
      static_cast<gsize>(-1));
  // The new buffer has the default layout of the caps, whatever the input's.
  while (GstVideoMeta* vm = gst_buffer_get_video_meta(out)) gst_buffer_remove_meta(out, &vm->meta);
  GstVideoFrame dst;
  if (!gst_video_frame_map(&dst, &vinfo, out, GST_MAP_WRITE)) {
    gst_video_frame_unmap(&src);
    gst_buffer_unref(out);
    return GST_PAD_PROBE_OK;
  }
  Planes16 o;
  ConstPlanes16 i;
  // Planes 0, 1 and 2 are Y, Cb and Cr, the order convert_rows expects.
  for (int p = 0; p < 3; ++p) {
    o.data[p] = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, p));
    o.stride[p] = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&dst, p));
    i.data[p] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, p));
    i.stride[p] = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&src, p));
  }
  const bool converted = convert_frame(o, i, GST_VIDEO_INFO_WIDTH(&vinfo), GST_VIDEO_INFO_HEIGHT(&vinfo), *config);
  // Both frames are unmapped before either buffer is released or passed on.
  gst_video_frame_unmap(&dst);
  gst_video_frame_unmap(&src);
  if (!converted) {
    gst_buffer_unref(out);
    return GST_PAD_PROBE_OK;
  }
  // The probe takes over the reference held in info: it drops the input's and leaves its own
  // reference to the new buffer there for the pad to push on.
  gst_buffer_unref(in);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return GST_PAD_PROBE_OK;
}

void install_pq_probe(GstPad* pad, const PqStageConfig& config) {
  // The probe keeps a heap copy of the config, so the caller's may go away. GStreamer runs the
  // delete callback when the probe is removed, including when the pad itself goes.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, pq_buffer_probe, new PqStageConfig(config),
                    [](gpointer d) { delete static_cast<PqStageConfig*>(d); });
}

}  // namespace zentor::colour::pq_primaries
