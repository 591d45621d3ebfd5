// The CPU primaries conversion of PQ pictures: P3-D65 to BT.2020, in 16-bit
// 4:4:4 Y'CbCr, row bands in parallel.
#include "zentor/colour/pq_primaries.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace zentor::colour::pq_primaries {

namespace {

// SMPTE ST 2084.
constexpr double kM1 = 0.1593017578125;
constexpr double kM2 = 78.84375;
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;
constexpr double kSteps = 16384.0;

double pq_eotf(double e) {
  e = std::max(e, 0.0);
  const double p = std::pow(e, 1.0 / kM2);
  return std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

double pq_inverse_eotf(double l) {
  l = std::max(l, 0.0);
  const double p = std::pow(l, kM1);
  return std::pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}

inline float lookup(const float* t, float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  const float p = x * static_cast<float>(kSteps);
  const int i = std::min(static_cast<int>(p), static_cast<int>(kTableSize) - 2);
  return t[i] + (p - static_cast<float>(i)) * (t[i + 1] - t[i]);
}

using Mat3 = std::array<double, 9>;  // row-major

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
  const double det = a * adj[0] + b * adj[3] + c * adj[6];
  Mat3 r{};
  for (int k = 0; k < 9; ++k) r[k] = adj[k] / det;
  return r;
}

struct Chromaticities {
  double rx, ry, gx, gy, bx, by;
};

// RGB to XYZ for the primaries and the D65 white point.
Mat3 rgb_to_xyz(const Chromaticities& c) {
  auto column = [](double x, double y) { return std::array<double, 3>{x / y, 1.0, (1.0 - x - y) / y}; };
  const auto r = column(c.rx, c.ry), g = column(c.gx, c.gy), b = column(c.bx, c.by);
  const Mat3 m{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  const Mat3 inv = inverse(m);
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
Scaling scaling(bool full) { return full ? Scaling{0.0f, 65535.0f, 65535.0f} : Scaling{4096.0f, 56064.0f, 57344.0f}; }

inline std::uint16_t to_code(float v) { return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0f, 65535.0f)); }

inline std::uint16_t load16(const std::uint8_t* row, int x) {
  return static_cast<std::uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
}
inline void store16(std::uint8_t* row, int x, std::uint16_t v) {
  row[2 * x] = static_cast<std::uint8_t>(v & 0xff);
  row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
}

void convert_rows(const Planes16& out, const ConstPlanes16& in, int width, int first, int last,
                  const PqStageConfig& cfg, const std::array<float, 9>& m) {
  const PqTables& t = pq_tables();
  const float* eotf = t.eotf.data();
  const float* inv = t.inverse.data();
  const Scaling si = scaling(cfg.input_full_range), so = scaling(cfg.output_full_range);
  const float kr = static_cast<float>(cfg.kr), kb = static_cast<float>(cfg.kb);
  const float r_cr = 2.0f * (1.0f - kr), b_cb = 2.0f * (1.0f - kb), g_div = 1.0f - kr - kb;
  for (int y = first; y < last; ++y) {
    const std::uint8_t* iy = in.data[0] + static_cast<std::size_t>(y) * in.stride[0];
    const std::uint8_t* icb = in.data[1] + static_cast<std::size_t>(y) * in.stride[1];
    const std::uint8_t* icr = in.data[2] + static_cast<std::size_t>(y) * in.stride[2];
    std::uint8_t* oy = out.data[0] + static_cast<std::size_t>(y) * out.stride[0];
    std::uint8_t* ocb = out.data[1] + static_cast<std::size_t>(y) * out.stride[1];
    std::uint8_t* ocr = out.data[2] + static_cast<std::size_t>(y) * out.stride[2];
    for (int x = 0; x < width; ++x) {
      const float luma = (static_cast<float>(load16(iy, x)) - si.black) / si.luma_span;
      const float cb = (static_cast<float>(load16(icb, x)) - 32768.0f) / si.chroma_span;
      const float cr = (static_cast<float>(load16(icr, x)) - 32768.0f) / si.chroma_span;
      const float rp = luma + cr * r_cr;
      const float bp = luma + cb * b_cb;
      const float gp = (luma - kr * rp - kb * bp) / g_div;
      const float r = lookup(eotf, rp), g = lookup(eotf, gp), b = lookup(eotf, bp);
      const float r2 = std::max(m[0] * r + m[1] * g + m[2] * b, 0.0f);
      const float g2 = std::max(m[3] * r + m[4] * g + m[5] * b, 0.0f);
      const float b2 = std::max(m[6] * r + m[7] * g + m[8] * b, 0.0f);
      const float r3 = lookup(inv, std::sqrt(std::sqrt(r2)));
      const float g3 = lookup(inv, std::sqrt(std::sqrt(g2)));
      const float b3 = lookup(inv, std::sqrt(std::sqrt(b2)));
      const float y2 = 0.2627f * r3 + 0.678f * g3 + 0.0593f * b3;
      const float cb2 = (b3 - y2) / 1.8814f;
      const float cr2 = (r3 - y2) / 1.4746f;
      store16(oy, x, to_code(so.black + so.luma_span * y2));
      store16(ocb, x, to_code(so.chroma_span * cb2 + 32768.0f));
      store16(ocr, x, to_code(so.chroma_span * cr2 + 32768.0f));
    }
  }
}

}  // namespace

const PqTables& pq_tables() {
  static const PqTables tables = [] {
    PqTables t;
    t.eotf.resize(kTableSize);
    t.inverse.resize(kTableSize);
    for (std::size_t i = 0; i < kTableSize; ++i) {
      const double x = static_cast<double>(i) / kSteps;
      t.eotf[i] = static_cast<float>(pq_eotf(x));
      t.inverse[i] = static_cast<float>(pq_inverse_eotf(x * x * x * x));
    }
    return t;
  }();
  return tables;
}

std::array<float, 9> p3d65_to_bt2020_matrix() {
  const Mat3 p3 = rgb_to_xyz({0.68, 0.32, 0.265, 0.69, 0.15, 0.06});
  const Mat3 bt2020 = rgb_to_xyz({0.708, 0.292, 0.17, 0.797, 0.131, 0.046});
  const Mat3 m = multiply(inverse(bt2020), p3);
  std::array<float, 9> out{};
  for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

unsigned band_count(int height, unsigned thread_limit) {
  const unsigned n = std::min<unsigned>(static_cast<unsigned>(std::max(height, 1)), std::max(thread_limit, 1u));
  const int rows = (std::max(height, 1) + static_cast<int>(n) - 1) / static_cast<int>(n);
  return static_cast<unsigned>((std::max(height, 1) + rows - 1) / rows);
}

bool convert_frame(const Planes16& out, const ConstPlanes16& in, int width, int height, const PqStageConfig& config) {
  if (width <= 0 || height <= 0) return true;
  const std::array<float, 9> m = p3d65_to_bt2020_matrix();
  (void)pq_tables();
  const unsigned n = std::min<unsigned>(static_cast<unsigned>(height), std::max(config.thread_limit, 1u));
  const int rows = (height + static_cast<int>(n) - 1) / static_cast<int>(n);
  if (rows >= height) {
    convert_rows(out, in, width, 0, height, config, m);
    return true;
  }
  std::vector<std::jthread> bands;
  bands.reserve(n);
  try {
    for (int first = 0; first < height; first += rows) {
      const int last = std::min(first + rows, height);
      bands.emplace_back([&, first, last] { convert_rows(out, in, width, first, last, config, m); });
    }
  } catch (const std::system_error&) {
    return false;  // the started bands finish when `bands` goes
  }
  return true;
}

GstPadProbeReturn pq_buffer_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
  const auto* config = static_cast<const PqStageConfig*>(user_data);
  GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!in || !config) return GST_PAD_PROBE_OK;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return GST_PAD_PROBE_OK;
  GstVideoInfo vinfo;
  const bool usable = gst_video_info_from_caps(&vinfo, caps) && GST_VIDEO_INFO_FORMAT(&vinfo) == GST_VIDEO_FORMAT_Y444_16LE;
  gst_caps_unref(caps);
  if (!usable) return GST_PAD_PROBE_OK;

  GstVideoFrame src;
  if (!gst_video_frame_map(&src, &vinfo, in, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&vinfo), nullptr);
  if (!out) {
    gst_video_frame_unmap(&src);
    return GST_PAD_PROBE_OK;
  }
  gst_buffer_copy_into(out, in,
                       static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS |
                                                       GST_BUFFER_COPY_META),
                       0, static_cast<gsize>(-1));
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
  for (int p = 0; p < 3; ++p) {
    o.data[p] = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, p));
    o.stride[p] = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&dst, p));
    i.data[p] = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, p));
    i.stride[p] = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&src, p));
  }
  const bool converted =
      convert_frame(o, i, GST_VIDEO_INFO_WIDTH(&vinfo), GST_VIDEO_INFO_HEIGHT(&vinfo), *config);
  gst_video_frame_unmap(&dst);
  gst_video_frame_unmap(&src);
  if (!converted) {
    gst_buffer_unref(out);
    return GST_PAD_PROBE_OK;
  }
  gst_buffer_unref(in);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return GST_PAD_PROBE_OK;
}

void install_pq_probe(GstPad* pad, const PqStageConfig& config) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, pq_buffer_probe, new PqStageConfig(config),
                    [](gpointer d) { delete static_cast<PqStageConfig*>(d); });
}

}  // namespace zentor::colour::pq_primaries
