// tessikconvert in real pipelines on headless GL, checked against
// OpenColorIO's CPU processor on the same frames.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "tessik_test_support.h"

namespace OCIO = OCIO_NAMESPACE;
using namespace tessik_test;

namespace {

// The pattern generators depend on these sizes. 63 * 4 + 3 and 15 * 17 both come to 255, so a
// larger frame would wrap the gradient. The width must stay even for the UYVY pairs.
constexpr int kW = 64;
constexpr int kH = 16;

// Red passes through all 256 codes, since x gives the steps of four and y & 3 fills the gaps.
// Green climbs from 0 to 255 down the frame, and blue wraps around to mix the combinations.
std::vector<uint8_t> rgba_gradient() {
  std::vector<uint8_t> px(kW * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[(y * kW + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4 + (y & 3));
      p[1] = static_cast<uint8_t>(y * 17);
      p[2] = static_cast<uint8_t>((x * 7 + y * 29) & 0xFF);
      p[3] = 255;
    }
  }
  return px;
}

uint8_t to8(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Expected RGBA8 output of a CPU processor applied to RGBA8 input.
std::vector<uint8_t> cpu_rgba8(const OCIO::ConstProcessorRcPtr& proc, const std::vector<uint8_t>& in) {
  auto cpu = proc->getDefaultCPUProcessor();
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i < in.size(); i += 4) {
    // Dividing by 255 gives the values a shader reads from an 8-bit normalised texture, so both
    // sides start from the same input. applyRGB then works in place.
    float rgb[3] = {in[i] / 255.0f, in[i + 1] / 255.0f, in[i + 2] / 255.0f};
    cpu->applyRGB(rgb);
    out[i] = to8(rgb[0]);
    out[i + 1] = to8(rgb[1]);
    out[i + 2] = to8(rgb[2]);
    out[i + 3] = in[i + 3];
  }
  return out;
}

// Largest per-channel difference of the colour channels.
int max_diff_rgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (i % 4 == 3) continue;
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  // Buffers of different size report 999, which is far above the upper limits the tests set, so a
  // truncated frame cannot pass as a close match.
  return a.size() == b.size() ? worst : 999;
}

// Gives each test a fresh temporary directory holding a LUT and a config that uses it. The element
// under test and the CPU reference load the same config file, so a difference in output comes from
// the processing and not from the setup.
class TessikElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_gstreamer();
    // The log capture is shared across tests; without clearing it, counts and message checks would
    // see lines from an earlier one.
    LogCapture::instance().clear();
    // The curves differ per channel, and red and green borrow from each other, so a LUT read with
    // swapped axes would give visibly different colours.
    cube_ = dir_.file("grade.cube", cube_lut(9, [](const float* in, float* out) {
                        out[0] = std::pow(in[0], 0.8f) * 0.9f + 0.05f * in[1];
                        out[1] = in[1] * in[1] * 0.7f + 0.2f * in[0];
                        out[2] = std::sqrt(in[2]) * 0.95f;
                      }));
    config_path_ = dir_.file("config.ocio", test_config(cube_));
    config_ = OCIO::Config::CreateFromFile(config_path_.c_str());
  }

  std::optional<Frame> run_rgba(const std::string& props, const std::vector<uint8_t>& in,
                                const std::string& out_format = "RGBA") {
    Pipeline p("RGBA", kW, kH, props, out_format);
    EXPECT_TRUE(p.ok()) << p.parse_error();
    // ASSERT macros need a void function, so a parse failure is recorded with EXPECT and then
    // leaves by hand.
    if (!p.ok()) return std::nullopt;
    auto f = p.process(in);
    // The pipeline is destroyed on return, so its error text is kept in the fixture for the
    // caller's failure message.
    last_error_ = p.error_text();
    return f;
  }

  TempDir dir_;
  std::string cube_;
  std::string config_path_;
  OCIO::ConstConfigRcPtr config_;
  std::string last_error_;
};

// Runs one gradient through the element and through a hand-built OCIO processor for the same
// request, allowing one 8-bit step for rounding differences between GPU and CPU.
TEST_F(TessikElementTest, AnalyticTransformsMatchCpuProcessor) {
  struct Case {
    const char* name;
    std::string props;
    std::function<OCIO::ConstProcessorRcPtr(const OCIO::ConstConfigRcPtr&)> reference;
  };
  // Builds the reference for a plain display/view case. The returned lambda captures by value
  // because it runs later, in the loop, when the arguments of this call are gone.
  auto dv = [](const char* src, const char* display, const char* view, const char* look) {
    return [=](const OCIO::ConstConfigRcPtr& c) {
      auto group = OCIO::GroupTransform::Create();
      // The look has the same source and destination space, so it is applied first and leaves the
      // colour in the source space that the display transform expects.
      if (look) {
        auto lt = OCIO::LookTransform::Create();
        lt->setSrc(src);
        lt->setDst(src);
        lt->setLooks(look);
        group->appendTransform(lt);
      }
      auto t = OCIO::DisplayViewTransform::Create();
      t->setSrc(src);
      t->setDisplay(display);
      t->setView(view);
      group->appendTransform(t);
      return c->getProcessor(group);
    };
  };
  // Property strings on the left, equivalent OCIO transforms on the right. Where no src is given,
  // the reference starts from the scene_linear role.
  const std::vector<Case> cases = {
      {"colour space", "src=linear dst=srgb",
       [](const OCIO::ConstConfigRcPtr& c) { return c->getProcessor("linear", "srgb"); }},
      {"matrix", "src=linear dst=wide",
       [](const OCIO::ConstConfigRcPtr& c) { return c->getProcessor("linear", "wide"); }},
      {"3D LUT colour space", "src=linear dst=graded",
       [](const OCIO::ConstConfigRcPtr& c) { return c->getProcessor("linear", "graded"); }},
      {"display/view", "src=linear display=sRGB view=Display", dv("linear", "sRGB", "Display", nullptr)},
      {"display/view from scene-linear role", "display=Gamma22 view=Display",
       dv("scene_linear", "Gamma22", "Display", nullptr)},
      {"display/view with look", "src=wide display=sRGB view=Display look=warm",
       dv("wide", "sRGB", "Display", "warm")},
      {"display/view into an egress container", "src=linear display=sRGB view=Display egress-colorspace=gamma22",
       [](const OCIO::ConstConfigRcPtr& c) {
         auto group = OCIO::GroupTransform::Create();
         auto t = OCIO::DisplayViewTransform::Create();
         t->setSrc("linear");
         t->setDisplay("sRGB");
         t->setView("Display");
         group->appendTransform(t);
         // The view's output counts as srgb here, and a second step converts it to the egress
         // space.
         auto cs = OCIO::ColorSpaceTransform::Create();
         cs->setSrc("srgb");
         cs->setDst("gamma22");
         group->appendTransform(cs);
         return c->getProcessor(group);
       }},
      {"inverse display to colour space", "src-display=sRGB src-view=Display dst=gamma22",
       [](const OCIO::ConstConfigRcPtr& c) {
         auto group = OCIO::GroupTransform::Create();
         auto inv = OCIO::DisplayViewTransform::Create();
         inv->setSrc("scene_linear");
         inv->setDisplay("sRGB");
         inv->setView("Display");
         // Undoes the source display back to scene_linear, from where the conversion to dst
         // starts.
         inv->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
         group->appendTransform(inv);
         auto cs = OCIO::ColorSpaceTransform::Create();
         cs->setSrc("scene_linear");
         cs->setDst("gamma22");
         group->appendTransform(cs);
         return c->getProcessor(group);
       }},
      {"inverse display to display/view (dst ignored)",
       "src-display=Gamma22 src-view=Display display=sRGB view=Display dst=wide",
       [](const OCIO::ConstConfigRcPtr& c) {
         auto group = OCIO::GroupTransform::Create();
         auto inv = OCIO::DisplayViewTransform::Create();
         inv->setSrc("scene_linear");
         inv->setDisplay("Gamma22");
         inv->setView("Display");
         inv->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
         group->appendTransform(inv);
         // The reference goes straight from scene_linear to the target display and has no step for
         // wide, so honouring dst would show up as a mismatch.
         auto fwd = OCIO::DisplayViewTransform::Create();
         fwd->setSrc("scene_linear");
         fwd->setDisplay("sRGB");
         fwd->setView("Display");
         group->appendTransform(fwd);
         return c->getProcessor(group);
       }},
  };
  const auto in = rgba_gradient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_rgba("config=" + config_path_ + " " + c.props, in);
    ASSERT_TRUE(out.has_value()) << last_error_;
    EXPECT_LE(max_diff_rgb(out->data, cpu_rgba8(c.reference(config_), in)), 1);
  }
}

// Compares each interpolation mode with the same OCIO mode. Between the nodes of a nine-point cube
// the two modes can differ, which makes the mapping from name to mode matter.
TEST_F(TessikElementTest, LutFileTransformInBothInterpolations) {
  const auto in = rgba_gradient();
  for (const char* interp : {"tetrahedral", "trilinear"}) {
    SCOPED_TRACE(interp);
    // src/dst are ignored when a LUT file is given.
    auto out = run_rgba(std::string("file=") + cube_ + " interpolation=" + interp + " src=nope dst=nope", in);
    ASSERT_TRUE(out.has_value()) << last_error_;
    // A file transform names no colour spaces, so a raw config is enough to build the reference.
    auto raw = OCIO::Config::CreateRaw();
    auto ft = OCIO::FileTransform::Create();
    ft->setSrc(cube_.c_str());
    ft->setInterpolation(std::string(interp) == "tetrahedral" ? OCIO::INTERP_TETRAHEDRAL : OCIO::INTERP_LINEAR);
    EXPECT_LE(max_diff_rgb(out->data, cpu_rgba8(raw->getProcessor(ft), in)), 1);
  }
}

TEST_F(TessikElementTest, BakedLutMatchesAnalyticPath) {
  // A matrix is linear, so the baked tetrahedral lookup reproduces it.
  const auto in = rgba_gradient();
  auto out = run_rgba("config=" + config_path_ + " src=linear dst=wide bake=true bake-size=17", in);
  ASSERT_TRUE(out.has_value()) << last_error_;
  EXPECT_LE(max_diff_rgb(out->data, cpu_rgba8(config_->getProcessor("linear", "wide"), in)), 1);
  // The pixel check alone would also pass if bake were ignored; these log lines show that a
  // 17-point 3D LUT was really used.
  EXPECT_TRUE(LogCapture::instance().contains("OCIO GPU ready: mode=fast bake=17"));
  EXPECT_TRUE(LogCapture::instance().contains("has_3dlut=1"));

  // A curved transform: a 33-point bake of a 1/2.2 power is coarse only near black.
  out = run_rgba("config=" + config_path_ + " src=linear dst=gamma22 bake=true", in);
  ASSERT_TRUE(out.has_value()) << last_error_;
  // Input code 2 should come out near 28, but a straight line between the nodes at 0 and 1/32
  // gives about 13. That error of some 15 codes explains the limit of 16.
  EXPECT_LE(max_diff_rgb(out->data, cpu_rgba8(config_->getProcessor("linear", "gamma22"), in)), 16);
}

// Uses identity so that the range operations are the sole change to the pixels.
TEST_F(TessikElementTest, RangeOperationsScaleToLegalAndBack) {
  const auto in = rgba_gradient();
  auto legal = run_rgba("identity=true range-operations=full-to-legal range-bit-depth=8", in);
  ASSERT_TRUE(legal.has_value()) << last_error_;
  std::vector<uint8_t> expected(in);
  for (size_t i = 0; i < in.size(); ++i) {
    // Full to legal at 8 bits: 0 becomes 16, 255 becomes 235. Alpha keeps its input value.
    if (i % 4 != 3) expected[i] = static_cast<uint8_t>(std::lround(16.0 + in[i] * 219.0 / 255.0));
  }
  EXPECT_LE(max_diff_rgb(legal->data, expected), 1);

  // Opposite operations cancel out at whichever depth sets the constants, so the input must return
  // to within one code.
  auto back = run_rgba("identity=true range-operations=full-to-legal,legal-to-full range-bit-depth=10", in);
  ASSERT_TRUE(back.has_value()) << last_error_;
  EXPECT_LE(max_diff_rgb(back->data, in), 1);
}

// Measures in 10-bit codes, where the limit of 2 is about half of one 8-bit step, so output that
// had passed through 8 bits would not fit.
TEST_F(TessikElementTest, TenBitOutputMatchesCpu) {
  const auto in = rgba_gradient();
  auto out = run_rgba("config=" + config_path_ + " src=linear dst=srgb", in, "RGB10A2_LE");
  ASSERT_TRUE(out.has_value()) << last_error_;
  auto cpu = config_->getProcessor("linear", "srgb")->getDefaultCPUProcessor();
  int worst = 0;
  for (int i = 0; i < kW * kH; ++i) {
    uint32_t word;
    std::memcpy(&word, &out->data[i * 4], 4);
    // In this format red sits in the lowest ten bits, then green, then blue, with alpha in the top
    // two.
    const int got[3] = {int(word & 0x3FF), int((word >> 10) & 0x3FF), int((word >> 20) & 0x3FF)};
    float rgb[3] = {in[i * 4] / 255.0f, in[i * 4 + 1] / 255.0f, in[i * 4 + 2] / 255.0f};
    cpu->applyRGB(rgb);
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(got[c] - int(std::lround(std::clamp(rgb[c], 0.0f, 1.0f) * 1023.0f))));
    }
  }
  EXPECT_LE(worst, 2);
}

// Limited-range BT.709 8-bit codes of an RGB value in [0, 1].
void encode709(const float rgb[3], float& y, float& cb, float& cr) {
  // The codes are returned unrounded so that callers can average a pair first and round
  // afterwards, in the same order as the shader. White gives Y 235 with Cb and Cr at 128.
  const float yf = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
  y = 16.0f + yf * 219.0f;
  cb = 128.0f + (rgb[2] - yf) / 1.8556f * 224.0f;
  cr = 128.0f + (rgb[0] - yf) / 1.5748f * 224.0f;
}

// The remainders keep chroma within 16 to 240 and luma within 16 to 235, the limited-range limits.
// Cb, Cr and the two lumas follow different slopes, so a swapped byte shows as an error.
std::vector<uint8_t> uyvy_pattern() {
  std::vector<uint8_t> px(kW * kH * 2);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; x += 2) {
      uint8_t* p = &px[(y * kW + x) * 2];
      p[0] = static_cast<uint8_t>(16 + (x * 3 + y * 5) % 225);   // Cb
      p[1] = static_cast<uint8_t>(16 + (x * 11 + y) % 220);      // Y0
      p[2] = static_cast<uint8_t>(16 + (x * 7 + y * 13) % 225);  // Cr
      p[3] = static_cast<uint8_t>(16 + (x * 5 + y * 3) % 220);   // Y1
    }
  }
  return px;
}

// Inverse of encode709, taking whole codes. Many code combinations give RGB outside 0 to 1; that
// is kept, because clamping belongs after the colour transform.
void decode709(int yc, int cbc, int crc, float rgb[3]) {
  const float Y = (yc - 16.0f) / 219.0f;
  const float Cb = (cbc - 128.0f) / 224.0f;
  const float Cr = (crc - 128.0f) / 224.0f;
  rgb[0] = Y + 1.5748f * Cr;
  rgb[1] = Y - 0.18732427f * Cb - 0.46812427f * Cr;
  rgb[2] = Y + 1.8556f * Cb;
}

// Checks the decode by itself first and then with a transform behind it, so a failure shows which
// stage is wrong.
TEST_F(TessikElementTest, UyvyIngressDecodesThenTransforms) {
  const auto in = uyvy_pattern();
  auto cpu = config_->getProcessor("linear", "gamma22")->getDefaultCPUProcessor();
  for (bool transform : {false, true}) {
    SCOPED_TRACE(transform ? "with colour transform" : "identity");
    const std::string props = std::string("input-range=limited input-matrix=bt709 ") +
                              (transform ? "config=" + config_path_ + " src=linear dst=gamma22" : "identity=true");
    Pipeline p("UYVY", kW, kH, props, "RGBA");
    ASSERT_TRUE(p.ok()) << p.parse_error();
    auto out = p.process(in);
    ASSERT_TRUE(out.has_value()) << p.error_text();
    GstVideoColorimetry cm;
    ASSERT_TRUE(gst_video_colorimetry_from_string(&cm, out->colorimetry.c_str())) << out->colorimetry;
    // The output is RGBA, so its caps must no longer carry the limited range and BT.709 matrix of
    // the input.
    EXPECT_EQ(cm.range, GST_VIDEO_COLOR_RANGE_0_255);
    EXPECT_EQ(cm.matrix, GST_VIDEO_COLOR_MATRIX_RGB);
    int worst = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // Finds the four bytes of the pixel's pair. For x = 5 the pair starts at x = 4, byte 8 of
        // the row; luma is byte 3 of the pair and the chroma is shared with x = 4.
        const uint8_t* pair = &in[(y * kW + (x & ~1)) * 2];
        float rgb[3];
        decode709(pair[(x & 1) ? 3 : 1], pair[0], pair[2], rgb);
        // The transform sees the unclamped decoded values, and to8 clamps at the very end.
        // Clamping earlier would change colours that lie outside 0 to 1.
        if (transform) cpu->applyRGB(rgb);
        const uint8_t* got = &out->data[(y * kW + x) * 4];
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(got[c]) - int(to8(rgb[c]))));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// Rebuilds the packed bytes on the CPU from transformed pixels, then sends packed data through
// untransformed to see the codes survive.
TEST_F(TessikElementTest, UyvyEgressPacksPairsAndRoundTrips) {
  const auto in = rgba_gradient();
  auto cpu = config_->getProcessor("linear", "srgb")->getDefaultCPUProcessor();
  Pipeline p("RGBA", kW, kH,
             "config=" + config_path_ + " src=linear dst=srgb output-range=limited output-matrix=bt709", "UYVY");
  ASSERT_TRUE(p.ok()) << p.parse_error();
  auto out = p.process(in);
  ASSERT_TRUE(out.has_value()) << p.error_text();
  GstVideoColorimetry cm;
  ASSERT_TRUE(gst_video_colorimetry_from_string(&cm, out->colorimetry.c_str())) << out->colorimetry;
  EXPECT_EQ(cm.range, GST_VIDEO_COLOR_RANGE_16_235);
  EXPECT_EQ(cm.matrix, GST_VIDEO_COLOR_MATRIX_BT709);
  int worst = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; x += 2) {
      float a[3], b[3], ya, cba, cra, yb, cbb, crb;
      for (int c = 0; c < 3; ++c) {
        a[c] = in[(y * kW + x) * 4 + c] / 255.0f;
        b[c] = in[(y * kW + x + 1) * 4 + c] / 255.0f;
      }
      // Both pixels are transformed before their chroma is averaged. Averaging the input first
      // would give other codes, since the transform is not linear.
      cpu->applyRGB(a);
      cpu->applyRGB(b);
      encode709(a, ya, cba, cra);
      encode709(b, yb, cbb, crb);
      // Byte order of a UYVY pair: Cb, first luma, Cr, second luma.
      const float expect[4] = {(cba + cbb) * 0.5f, ya, (cra + crb) * 0.5f, yb};
      const uint8_t* got = &out->data[(y * kW + x) * 2];
      for (int k = 0; k < 4; ++k) {
        // Rounds with floor(x + 0.5) and clamps to 0 to 255, as tessik_quantize does.
        const int code = int(std::clamp(std::floor(expect[k] + 0.5f), 0.0f, 255.0f));
        worst = std::max(worst, std::abs(int(got[k]) - code));
      }
    }
  }
  EXPECT_LE(worst, 1);

  // Packed in, packed out with no transform gives the codes back.
  const auto packed = uyvy_pattern();
  // Both pixels of a pair decode with the same chroma, so averaging gives it back. The pattern
  // also holds codes whose RGB lies outside 0 to 1, so a clamp between decode and encode would
  // break the round trip.
  Pipeline rt("UYVY", kW, kH,
              "identity=true input-range=limited input-matrix=bt709 output-range=limited output-matrix=bt709",
              "UYVY");
  ASSERT_TRUE(rt.ok());
  auto back = rt.process(packed);
  ASSERT_TRUE(back.has_value()) << rt.error_text();
  // The sizes must agree before the loop indexes both buffers by the length of one.
  ASSERT_EQ(back->data.size(), packed.size());
  int rt_worst = 0;
  for (size_t i = 0; i < packed.size(); ++i) rt_worst = std::max(rt_worst, std::abs(int(back->data[i]) - int(packed[i])));
  EXPECT_LE(rt_worst, 1);
}

// A configuration that is refused must yield no frame, a pipeline error and a message that names
// the cause.
TEST_F(TessikElementTest, RefusedConfigurationsFailTheFrame) {
  struct Case {
    const char* in_format;
    std::string props;
    const char* message;
  };
  // The three range-operations cases differ in cause: a depth left at 0, a space inside the list,
  // and three operations. The two-step list without the space is accepted in
  // RangeOperationsScaleToLegalAndBack.
  const std::vector<Case> cases = {
      {"RGBA", "config=" + config_path_, "Must specify src/dst colorspaces, display/view, or file"},
      {"RGBA", "config=" + config_path_ + " identity=true look=warm",
       "identity=true is exclusive with lut/colorspace/display/view/look properties"},
      {"RGBA", "file=/nonexistent/grade.cube", "Failed to load LUT file: /nonexistent/grade.cube"},
      {"RGBA", "config=/nonexistent/config.ocio src=a dst=b", "Failed to load OCIO config"},
      {"RGBA", "config=ocio://studio src=a dst=b", "Failed to load OCIO config"},
      {"RGBA", "src=linear dst=srgb", "Failed to load OCIO config"},
      {"RGBA", "config=" + config_path_ + " src=linear dst=missing", "Failed to build OCIO GPU processor"},
      {"RGBA", "identity=true range-operations=full-to-legal", "Invalid range-operations=full-to-legal range-bit-depth=0"},
      {"RGBA", "identity=true range-operations=\"full-to-legal, legal-to-full\" range-bit-depth=8",
       "Invalid range-operations=full-to-legal, legal-to-full range-bit-depth=8"},
      {"RGBA", "identity=true range-operations=full-to-legal,legal-to-full,full-to-legal range-bit-depth=8",
       "Invalid range-operations"},
      {"UYVY", "identity=true input-matrix=bt709",
       "packed YCbCr ingress (UYVY) requires input-range (limited|full) \u2014 refusing to guess"},
      {"UYVY", "identity=true input-range=full",
       "packed YCbCr ingress (UYVY) requires input-matrix (bt709|bt2020) \u2014 refusing to guess"},
      {"UYVY", "identity=true input-range=full input-matrix=bt709 input-bit-depth=10",
       "input-bit-depth=10 contradicts negotiated packed format UYVY (8-bit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props);
    // Several cases share a message, so the log is emptied to keep one case from passing on the
    // line of another.
    LogCapture::instance().clear();
    Pipeline p(c.in_format, kW, kH, c.props, "RGBA");
    ASSERT_TRUE(p.ok()) << p.parse_error();
    // UYVY takes two bytes per pixel and RGBA four. The pixel values are irrelevant, as no frame
    // should get through.
    const size_t size = std::string(c.in_format) == "UYVY" ? kW * kH * 2 : kW * kH * 4;
    auto out = p.process(std::vector<uint8_t>(size, 128));
    EXPECT_FALSE(out.has_value()) << "a refused configuration let a frame through";
    EXPECT_TRUE(p.has_error());
    EXPECT_TRUE(LogCapture::instance().contains(c.message));
  }
  // UYVY egress needs its range too.
  LogCapture::instance().clear();
  Pipeline p("RGBA", kW, kH, "identity=true output-matrix=bt709", "UYVY");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.process(rgba_gradient()).has_value());
  EXPECT_TRUE(LogCapture::instance().contains("packed YCbCr egress (UYVY) requires output-range"));
}

// Counts the "OCIO GPU ready" lines to see when the element rebuilds: on the first frame, and once
// after a property is set.
TEST_F(TessikElementTest, PropertyChangesRebuildOnceOnTheNextFrame) {
  const auto in = rgba_gradient();
  Pipeline p("RGBA", kW, kH, "config=" + config_path_ + " src=linear dst=srgb look=warm", "RGBA");
  ASSERT_TRUE(p.ok());
  auto first = p.process(in);
  ASSERT_TRUE(first.has_value()) << p.error_text();
  ASSERT_TRUE(p.process(in).has_value());
  // Two frames with unchanged settings share one build.
  EXPECT_EQ(LogCapture::instance().count("OCIO GPU ready"), 1);

  // Re-setting the same value rebuilds too, once.
  g_object_set(p.element(), "dst", "srgb", nullptr);
  ASSERT_TRUE(p.process(in).has_value());
  // The frame before this one does the rebuild and this one reuses it, so the total is 2 and not
  // 3.
  ASSERT_TRUE(p.process(in).has_value());
  EXPECT_EQ(LogCapture::instance().count("OCIO GPU ready"), 2);

  // Clearing the look on a live element takes effect at the next frame.
  g_object_set(p.element(), "look", nullptr, nullptr);
  auto plain = p.process(in);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(LogCapture::instance().count("OCIO GPU ready"), 3);
  EXPECT_LE(max_diff_rgb(plain->data, cpu_rgba8(config_->getProcessor("linear", "srgb"), in)), 1);
  // Guards the comparison above: had the look made almost no difference, a stale shader would pass
  // it as well.
  EXPECT_GT(max_diff_rgb(plain->data, first->data), 3);

  // A refused change fails frames until it is mended.
  g_object_set(p.element(), "src", nullptr, nullptr);
  // dst alone is left, which does not describe a transform, so the frame must fail and the
  // previous shader must not be used in its place.
  EXPECT_FALSE(p.process(in).has_value());
}

// Bakes a LUT so that a 3D texture has to be restored along with the shader after the restart.
TEST_F(TessikElementTest, RebuildsAfterTheGlContextComesBack) {
  const auto in = rgba_gradient();
  Pipeline p("RGBA", kW, kH, "config=" + config_path_ + " src=linear dst=graded bake=true bake-size=9", "RGBA");
  ASSERT_TRUE(p.ok());
  auto before = p.process(in);
  ASSERT_TRUE(before.has_value()) << p.error_text();
  p.restart();
  auto after = p.process(in);
  ASSERT_TRUE(after.has_value()) << p.error_text();
  // The second build proves that nothing from before the restart was reused.
  EXPECT_EQ(LogCapture::instance().count("OCIO GPU ready"), 2);
  // Exact equality is right here, since the same input and settings run twice through the same
  // path.
  EXPECT_EQ(after->data, before->data);
}

// The element must refuse such a transform with a clear message instead of drawing with samplers
// that were never bound.
TEST_F(TessikElementTest, TooManyTextureUnitsFailBeforeDrawing) {
  // Forty 3D LUTs in a row need more sampler units than GL offers here.
  std::string chain;
  for (int i = 0; i < 40; ++i) {
    // The scale falls from 0.99 to 0.951 over the forty files, so no two LUTs hold the same data
    // and each is a separate step.
    const float k = 0.99f - 0.001f * i;
    const std::string name = "step" + std::to_string(i) + ".cube";
    dir_.file(name, cube_lut(2, [k](const float* in, float* out) {
                for (int c = 0; c < 3; ++c) out[c] = in[c] * k + (c == 0 ? 0.003f : 0.0f);
              }));
    // Joins the steps into a YAML flow list; the comma goes in front of every entry but the first.
    chain += std::string(chain.empty() ? "" : ", ") + "!<FileTransform> {src: " + dir_.path() + "/" + name +
             ", interpolation: linear}";
  }
  std::string cfg = test_config(cube_);
  // Adds one more entry by appending text, which works as long as test_config ends inside its list
  // of colour spaces.
  cfg += "\n  - !<ColorSpace>\n    name: many\n    from_scene_reference: !<GroupTransform> {children: [" + chain +
         "]}\n";
  const std::string path = dir_.file("many.ocio", cfg);
  Pipeline p("RGBA", kW, kH, "config=" + path + " src=linear dst=many", "RGBA");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.process(rgba_gradient()).has_value());
  EXPECT_TRUE(p.has_error());
  // The lambda runs only if the check fails, and then prints the captured lines cut to 300
  // characters, because a logged shader could be very long.
  EXPECT_TRUE(LogCapture::instance().contains("fragment texture units; GL exposes")) << [] {
    std::string all;
    for (const auto& l : LogCapture::instance().lines()) all += l.substr(0, 300) + "\n";
    return all;
  }();
}

// The input is RGB, so the range and matrix in the output caps have to come from the output
// properties.
TEST_F(TessikElementTest, FixationRewritesPackedColorimetry) {
  // RGBA in, UYVY out, full range BT.2020: keeps the stream's transfer and primaries.
  Pipeline p("RGBA", kW, kH, "identity=true output-range=full output-matrix=bt2020", "UYVY");
  ASSERT_TRUE(p.ok());
  auto out = p.process(rgba_gradient());
  ASSERT_TRUE(out.has_value()) << p.error_text();
  GstVideoColorimetry c;
  ASSERT_TRUE(gst_video_colorimetry_from_string(&c, out->colorimetry.c_str())) << out->colorimetry;
  EXPECT_EQ(c.range, GST_VIDEO_COLOR_RANGE_0_255);
  EXPECT_EQ(c.matrix, GST_VIDEO_COLOR_MATRIX_BT2020);
  EXPECT_TRUE(LogCapture::instance().contains("fused packed egress: output colorimetry"));
}

}  // namespace

namespace {

// Pins the property names, some defaults, the enum values and the bake-size limits, all of which
// callers depend on through strings and numbers.
TEST(TessikElementProperties, TwentyTwoPropertiesWithTheirDefaults) {
  init_gstreamer();
  GstElement* element = gst_element_factory_make("tessikconvert", nullptr);
  ASSERT_NE(element, nullptr);
  guint n = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &n);
  std::vector<std::string> own;
  for (guint i = 0; i < n; ++i) {
    // The list also holds properties inherited from the base classes; comparing the owner type
    // leaves those out.
    if (specs[i]->owner_type == G_OBJECT_TYPE(element)) own.push_back(specs[i]->name);
  }
  // Just the array belongs to the caller. The specs are owned by the class and must not be freed.
  g_free(specs);
  const std::vector<std::string> expected = {
      "config", "src", "dst", "src-display", "src-view", "display", "view", "egress-colorspace",
      "look", "file", "bake", "bake-size", "interpolation", "input-range", "input-matrix", "input-bit-depth",
      "output-range", "output-matrix", "output-bit-depth", "identity", "range-operations", "range-bit-depth"};
  // Sorted on both sides, so the order in which properties are registered does not matter.
  std::vector<std::string> sorted_own = own, sorted_expected = expected;
  std::sort(sorted_own.begin(), sorted_own.end());
  std::sort(sorted_expected.begin(), sorted_expected.end());
  EXPECT_EQ(sorted_own, sorted_expected);

  // Apart from config, the starting values differ from the expected defaults, so a property that
  // was never read would fail its check.
  guint bake_size = 0, depth = 99;
  gint interpolation = -1, range = -1;
  gchar* config = nullptr;
  gboolean bake = TRUE;
  g_object_get(element, "bake-size", &bake_size, "input-bit-depth", &depth, "interpolation", &interpolation,
               "output-range", &range, "config", &config, "bake", &bake, nullptr);
  EXPECT_EQ(bake_size, 33u);
  EXPECT_EQ(depth, 0u);
  EXPECT_EQ(interpolation, 0);
  EXPECT_EQ(range, 0);
  EXPECT_EQ(config, nullptr);
  EXPECT_FALSE(bake);

  // Enumerations are set by nick, as the worker does.
  gst_util_set_object_arg(G_OBJECT(element), "input-matrix", "bt2020");
  gst_util_set_object_arg(G_OBJECT(element), "output-range", "limited");
  gst_util_set_object_arg(G_OBJECT(element), "interpolation", "trilinear");
  gint matrix = 0;
  g_object_get(element, "input-matrix", &matrix, "output-range", &range, "interpolation", &interpolation, nullptr);
  // These numbers match the ones the shader builders take: matrix 2 is BT.2020 and range 1 is
  // limited.
  EXPECT_EQ(matrix, 2);
  EXPECT_EQ(range, 1);
  EXPECT_EQ(interpolation, 1);

  GParamSpecUInt* size_spec =
      G_PARAM_SPEC_UINT(g_object_class_find_property(G_OBJECT_GET_CLASS(element), "bake-size"));
  // Both limits are inclusive, so a bake has at least 8 and at most 129 points per axis.
  EXPECT_EQ(size_spec->minimum, 8u);
  EXPECT_EQ(size_spec->maximum, 129u);
  // The element was never added to a bin, so the test holds the one reference and has to drop it.
  gst_object_unref(element);
}

}  // namespace
