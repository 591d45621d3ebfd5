// The CPU PQ primaries conversion against an independent computation: the
// PQ curves evaluated directly (no tables), the published P3-D65 to BT.2020
// matrix, float arithmetic through linear light; on real 16-bit frames that
// GStreamer produced, within one code value.
#include "zentor/colour/pq_primaries.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "test_media.h"

namespace pq = zentor::colour::pq_primaries;

namespace {

// ---- The reference ----------------------------------------------------------

float eotf(float e) {
  // With these constants the curve meets both ends: input 0 gives 0, and input 1 gives 0.1640625 /
  // 0.1640625 = 1, the PQ peak.
  const float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 4096.0f * 128.0f;
  const float c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 4096.0f * 32.0f, c3 = 2392.0f / 4096.0f * 32.0f;
  // The clamp comes before the power because a negative base with a fractional exponent would give
  // NaN. Decoded R', G' and B' can lie outside 0 to 1.
  const float p = std::pow(std::clamp(e, 0.0f, 1.0f), 1.0f / m2);
  // Near black p falls below c1, so the difference is held at 0 for the same reason.
  return std::pow(std::max(p - c1, 0.0f) / (c2 - c3 * p), 1.0f / m1);
}
// The opposite direction of eotf. At 0 it returns c1 to the power m2, about 7e-7 and not exactly
// 0; scaled to 16 bits that is far below half a code, so black still rounds to black.
float inverse_eotf(float l) {
  const float m1 = 2610.0f / 16384.0f, m2 = 2523.0f / 4096.0f * 128.0f;
  const float c1 = 3424.0f / 4096.0f, c2 = 2413.0f / 4096.0f * 32.0f, c3 = 2392.0f / 4096.0f * 32.0f;
  const float p = std::pow(std::clamp(l, 0.0f, 1.0f), m1);
  return std::pow((c1 + c2 * p) / (1.0f + c3 * p), m2);
}

// Linear P3-D65 to linear BT.2020, as published.
constexpr float kP3To2020[9] = {0.7538330f, 0.1985974f,  0.0475696f, 0.0457438f, 0.9417772f,
                                0.0124789f, -0.0012103f, 0.0176017f, 0.9836086f};

// Plain ints hold the 16-bit codes, so differences can be signed and EdgeCodes can use -1 as a
// marker.
struct Codes {
  int y, cb, cr;
};

Codes reference(Codes in, float kr, float kb, bool in_full, bool out_full) {
  // Limited range is the 8-bit layout times 256: black 16 * 256 = 4096, luma span 219 * 256 =
  // 56064, chroma span 224 * 256 = 57344.
  const float black_in = in_full ? 0.0f : 4096.0f, luma_in = in_full ? 65535.0f : 56064.0f,
              chroma_in = in_full ? 65535.0f : 57344.0f;
  const float y = (in.y - black_in) / luma_in, cb = (in.cb - 32768.0f) / chroma_in, cr = (in.cr - 32768.0f) / chroma_in;
  const float r = y + 2.0f * (1.0f - kr) * cr, b = y + 2.0f * (1.0f - kb) * cb;
  // Green has no difference signal of its own; it is what remains of luma after the red and blue
  // shares, divided by its own weight.
  const float g = (y - kr * r - kb * b) / (1.0f - kr - kb);
  const float lin[3] = {eotf(r), eotf(g), eotf(b)};
  float out[3];
  for (int i = 0; i < 3; ++i) {
    // Each matrix row sums to 1 within rounding, so equal R, G and B stay equal and greys remain
    // neutral.
    const float v = kP3To2020[i * 3] * lin[0] + kP3To2020[i * 3 + 1] * lin[1] + kP3To2020[i * 3 + 2] * lin[2];
    // The last row has a negative red weight, so a saturated red can give slightly negative blue,
    // which is cut to 0.
    out[i] = inverse_eotf(std::max(v, 0.0f));
  }
  const float kr2 = 0.2627f, kb2 = 0.0593f;
  const float y2 = kr2 * out[0] + (1.0f - kr2 - kb2) * out[1] + kb2 * out[2];
  // The divisors bring both differences into -0.5 to 0.5, matching a chroma span centred on 32768.
  const float cb2 = (out[2] - y2) / (2.0f * (1.0f - kb2)), cr2 = (out[0] - y2) / (2.0f * (1.0f - kr2));
  const float black = out_full ? 0.0f : 4096.0f, luma = out_full ? 65535.0f : 56064.0f,
              chroma = out_full ? 65535.0f : 57344.0f;
  // Clamps to the 16-bit code range even for limited output, not to the nominal limited levels.
  auto code = [](float v) { return static_cast<int>(std::clamp(std::round(v), 0.0f, 65535.0f)); };
  return {code(black + luma * y2), code(32768.0f + chroma * cb2), code(32768.0f + chroma * cr2)};
}

// ---- Frames ------------------------------------------------------------------

struct Frame {
  int width = 0, height = 0;
  std::array<std::vector<std::uint16_t>, 3> planes;  // tightly packed
  // Works without a stride because rows are packed. There is no bounds check, so callers must
  // confirm the size first.
  std::uint16_t at(int p, int x, int y) const { return planes[p][static_cast<std::size_t>(y) * width + x]; }
};

// Expects three full-size planes of 16-bit samples, as Y444_16LE has. The data is copied, so the
// frame outlives the sample.
Frame copy_frame(GstSample* sample) {
  Frame f;
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  GstVideoFrame vf;
  // A failed map yields an empty frame of width 0, which the caller's width assertions catch.
  if (!gst_video_frame_map(&vf, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return f;
  f.width = GST_VIDEO_INFO_WIDTH(&info);
  f.height = GST_VIDEO_INFO_HEIGHT(&info);
  for (int p = 0; p < 3; ++p) {
    f.planes[p].resize(static_cast<std::size_t>(f.width) * f.height);
    const auto* base = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
    for (int y = 0; y < f.height; ++y) {
      // Copied row by row because the buffer's stride may exceed the width * 2 bytes of real
      // samples.
      std::memcpy(&f.planes[p][static_cast<std::size_t>(y) * f.width],
                  base + static_cast<std::size_t>(y) * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p), f.width * 2);
    }
  }
  gst_video_frame_unmap(&vf);
  return f;
}

// One real frame of `pattern` in Y444_16LE with `colorimetry`, before ("in")
// and after ("out") an identity carrying the PQ probe.
std::pair<Frame, Frame> run_stage(const std::string& pattern, const std::string& colorimetry,
                                  const pq::PqStageConfig& cfg) {
  zentor::testing::ensure_gst();
  // Each tee branch has its own queue. Without them one thread would feed both sinks and could
  // block in the first one's preroll before the second got its buffer.
  const std::string launch =
      "videotestsrc num-buffers=1 pattern=" + pattern +
      " ! video/x-raw,width=96,height=54 ! videoconvert ! video/x-raw,format=Y444_16LE,colorimetry=" + colorimetry +
      " ! tee name=t t. ! queue ! appsink name=in sync=false t. ! queue ! identity name=stage ! appsink name=out "
      "sync=false";
  GstElement* pipe = gst_parse_launch(launch.c_str(), nullptr);
  EXPECT_NE(pipe, nullptr);
  GstElement* stage = gst_bin_get_by_name(GST_BIN(pipe), "stage");
  GstPad* src = gst_element_get_static_pad(stage, "src");
  // Installed before the pipeline plays, since there is only one buffer and it must not pass
  // before the probe is there.
  pq::install_pq_probe(src, cfg);
  gst_object_unref(src);
  gst_object_unref(stage);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::pair<Frame, Frame> out;
  for (auto [name, target] : {std::pair{"in", &out.first}, std::pair{"out", &out.second}}) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), name);
    // Gives up after ten seconds, so a stalled pipeline fails the test instead of hanging it.
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    EXPECT_NE(s, nullptr) << name;
    if (s) {
      *target = copy_frame(s);
      gst_sample_unref(s);
    }
    gst_object_unref(sink);
  }
  // The pipeline has to be in NULL before its last reference is dropped.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return out;
}

TEST(PqPrimaries, RealFramesMatchAnIndependentConversionWithinOneCode) {
  const struct {
    const char* pattern;
    std::string colorimetry;  // the input's, which the probe does not read
    float kr, kb;
    bool in_full, out_full;
  } cases[] = {
      {"smpte", "bt2100-pq", 0.2627f, 0.0593f, false, false}, {"snow", "bt2100-pq", 0.2627f, 0.0593f, false, true},
      {"colors", "bt709", 0.2126f, 0.0722f, false, false},    {"snow", "1:4:14:11", 0.299f, 0.114f, true, false},
      {"spokes", "1:6:14:7", 0.2627f, 0.0593f, true, true},
  };
  for (const auto& c : cases) {
    pq::PqStageConfig cfg;
    cfg.thread_limit = 8;
    // The matrix weights and ranges must be written out to match each case's colorimetry, because
    // the probe takes them from the config.
    cfg.kr = c.kr;
    cfg.kb = c.kb;
    cfg.input_full_range = c.in_full;
    cfg.output_full_range = c.out_full;
    auto [in, out] = run_stage(c.pattern, c.colorimetry, cfg);
    // Guards the pixel loops: an empty frame would make at() read past its planes.
    ASSERT_EQ(in.width, 96);
    ASSERT_EQ(out.width, 96);
    int worst = 0, changed = 0;
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        Codes want = reference({in.at(0, x, y), in.at(1, x, y), in.at(2, x, y)}, c.kr, c.kb, c.in_full, c.out_full);
        const int got[3] = {out.at(0, x, y), out.at(1, x, y), out.at(2, x, y)};
        const int exp[3] = {want.y, want.cb, want.cr};
        for (int p = 0; p < 3; ++p) {
          // Keeps only the largest error over all 96 * 54 * 3 = 15552 samples, so a bad conversion
          // gives one failure instead of thousands.
          worst = std::max(worst, std::abs(got[p] - exp[p]));
          // Adds 1 for each sample that differs from the input.
          changed += got[p] != in.at(p, x, y);
        }
      }
    }
    EXPECT_LE(worst, 1) << c.pattern << " " << c.colorimetry;
    EXPECT_GT(changed, 0) << "the probe converted the frame";
  }
}

// Single pixels through convert_frame: neutral stays neutral, black lands
// on the output's black, decoded negatives and overshoots are clamped.
TEST(PqPrimaries, EdgeCodes) {
  // A -1 in want means no fixed value, only the comparison with the reference. For the all-zero
  // full-range input, chroma is about -0.5, so R' is about -0.74 and B' about -0.94 while G' is
  // about 0.37; the first two must clamp to 0.
  const struct {
    Codes in;
    bool in_full, out_full;
    Codes want;
    const char* what;
  } cases[] = {
      {{33000, 32768, 32768}, false, false, {-1, 32768, 32768}, "mid-grey stays neutral"},
      {{4096, 32768, 32768}, false, false, {4096, 32768, 32768}, "limited black"},
      {{4096, 32768, 32768}, false, true, {0, 32768, 32768}, "limited black to full black"},
      {{0, 0, 0}, true, false, {-1, -1, -1}, "negative R', G', B' clamp to 0"},
      {{65535, 65535, 65535}, true, true, {-1, -1, -1}, "overshoot clamps to the code range"},
  };
  for (const auto& c : cases) {
    std::uint16_t in[3] = {static_cast<std::uint16_t>(c.in.y), static_cast<std::uint16_t>(c.in.cb),
                           static_cast<std::uint16_t>(c.in.cr)};
    std::uint16_t out[3] = {};
    pq::ConstPlanes16 ip;
    pq::Planes16 op;
    for (int p = 0; p < 3; ++p) {
      ip.data[p] = reinterpret_cast<const std::uint8_t*>(&in[p]);
      op.data[p] = reinterpret_cast<std::uint8_t*>(&out[p]);
      // Strides are in bytes: one 16-bit sample per row is 2.
      ip.stride[p] = op.stride[p] = 2;
    }
    // kr and kb stay at the config's defaults while the reference gets 0.2627 and 0.0593, so the
    // defaults have to agree with those.
    pq::PqStageConfig cfg;
    cfg.input_full_range = c.in_full;
    cfg.output_full_range = c.out_full;
    ASSERT_TRUE(pq::convert_frame(op, ip, 1, 1, cfg));
    const int want[3] = {c.want.y, c.want.cb, c.want.cr};
    Codes ref = reference(c.in, 0.2627f, 0.0593f, c.in_full, c.out_full);
    const int refs[3] = {ref.y, ref.cb, ref.cr};
    for (int p = 0; p < 3; ++p) {
      // Known codes must match exactly; the tolerance of one below applies to every plane, known
      // or not.
      if (want[p] >= 0) {
        EXPECT_EQ(out[p], want[p]) << c.what << " plane " << p;
      }
      EXPECT_LE(std::abs(out[p] - refs[p]), 1) << c.what << " plane " << p;
    }
  }
}

// Bands: as many as the thread limit allows, never more than rows; the
// result does not depend on the split.
TEST(PqPrimaries, RowBands) {
  // Nine rows with a limit of 4 give 3 bands, which fits three rows each, while ten rows need a
  // fourth band. A limit of 0 still gives one band.
  const struct {
    int height;
    unsigned limit, bands;
  } cases[] = {{1, 8, 1}, {5, 8, 5}, {1080, 8, 8}, {10, 4, 4}, {9, 4, 3}, {7, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(pq::band_count(c.height, c.limit), c.bands) << c.height << "/" << c.limit;

  // 23 rows divide evenly by neither 8 nor 5, so the bands are uneven.
  const int w = 37, h = 23;
  std::vector<std::uint16_t> in(static_cast<std::size_t>(w) * h * 3);
  // A multiplicative hash spreads the codes widely yet gives the same input on each run.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
  auto run = [&](unsigned limit) {
    std::vector<std::uint16_t> out(in.size());
    pq::ConstPlanes16 ip;
    pq::Planes16 op;
    for (int p = 0; p < 3; ++p) {
      // The planes lie one after another in a single vector. This offset counts samples, while the
      // stride below counts bytes.
      ip.data[p] = reinterpret_cast<const std::uint8_t*>(in.data() + p * w * h);
      op.data[p] = reinterpret_cast<std::uint8_t*>(out.data() + p * w * h);
      ip.stride[p] = op.stride[p] = w * 2;
    }
    pq::PqStageConfig cfg;
    cfg.thread_limit = limit;
    EXPECT_TRUE(pq::convert_frame(op, ip, w, h, cfg));
    return out;
  };
  // One band serves as the baseline, and equality is exact: a split may not shift even a single
  // code.
  EXPECT_EQ(run(1), run(8));
  EXPECT_EQ(run(1), run(5));
}

// Buffers before caps, or of another format, pass untouched.
TEST(PqPrimaries, OtherFormatsPassThrough) {
  zentor::testing::ensure_gst();
  GstElement* pipe = gst_parse_launch(
      "videotestsrc num-buffers=1 pattern=snow ! video/x-raw,format=I420,width=64,height=32 ! tee name=t "
      "t. ! queue ! appsink name=in sync=false t. ! queue ! identity name=stage ! appsink name=out sync=false",
      nullptr);
  ASSERT_NE(pipe, nullptr);
  GstElement* stage = gst_bin_get_by_name(GST_BIN(pipe), "stage");
  GstPad* src = gst_element_get_static_pad(stage, "src");
  pq::install_pq_probe(src, pq::PqStageConfig{});
  // Straight into the probe with no caps on the pad yet.
  GstBuffer* lone = gst_buffer_new_allocate(nullptr, 16, nullptr);
  // The probe is called by hand with only the type and buffer filled in, as no data has flowed and
  // the pad has no caps yet.
  GstPadProbeInfo info{};
  info.type = GST_PAD_PROBE_TYPE_BUFFER;
  info.data = lone;
  pq::PqStageConfig cfg;
  EXPECT_EQ(pq::pq_buffer_probe(src, &info, &cfg), GST_PAD_PROBE_OK);
  // The buffer must not be swapped for another one. The test still owns it and releases it next.
  EXPECT_EQ(info.data, lone);
  gst_buffer_unref(lone);
  gst_object_unref(src);
  gst_object_unref(stage);

  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<std::vector<std::uint8_t>> seen;
  for (const char* name : {"in", "out"}) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), name);
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(s, nullptr);
    GstMapInfo map;
    gst_buffer_map(gst_sample_get_buffer(s), &map, GST_MAP_READ);
    // The bytes are copied out because the mapping ends on the next line.
    seen.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(gst_sample_get_buffer(s), &map);
    gst_sample_unref(s);
    gst_object_unref(sink);
  }
  // Compares the whole buffers byte for byte, so even a single altered sample in the I420 frame
  // would show.
  EXPECT_EQ(seen[0], seen[1]);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
}

}  // namespace
