// The v210 shaders run outside the element: GStreamer 1.22's GL memory
// cannot carry v210, so these tests draw the processor's shaders into a
// framebuffer on a GL context of the headless display and compare with a
// CPU v210 packer.
#include <gtest/gtest.h>

#include <gst/gl/gstglfuncs.h>

#include <cmath>
#include <functional>

#include "tessik/tessik_gpu_processor.h"
#include "tessik_test_support.h"

namespace {

#ifndef GL_RGB10_A2
// Fallbacks for GL headers that do not define these names.
#define GL_RGB10_A2 0x8059
#endif
#ifndef GL_RGBA32F
#define GL_RGBA32F 0x8814
#endif
#ifndef GL_UNSIGNED_INT_2_10_10_10_REV
#define GL_UNSIGNED_INT_2_10_10_10_REV 0x8368
#endif

constexpr int kW = 20;  // not a multiple of 6: the last group repeats pixel 19
constexpr int kH = 4;
// Rounds up to whole groups: 20 pixels need 4 groups, which have room for 24, so a row is 16 words
// with 4 padding pixels. Rows follow each other tightly, without the 128-byte row alignment usual
// for v210 in memory.
constexpr int kGroups = (kW + 5) / 6;
constexpr int kWords = kGroups * 4;

// 10-bit limited-range BT.709 codes.
struct Codes {
  // Kept as unrounded doubles so that the packer can average chroma first and round once.
  double y, cb, cr;
};

// Takes RGB as it stands, with no transfer curve. The divisors are 2 * (1 - 0.0722) and 2 * (1 -
// 0.2126), which bring chroma to -0.5..0.5. Pure red gives y = 64 + 0.2126 * 876 = 250.24, cb =
// 409.34 and cr = 512 + 0.5 * 896 = 960.
Codes encode(const float rgb[3]) {
  const double yf = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  return {64.0 + yf * 876.0, 512.0 + (rgb[2] - yf) / 1.8556 * 896.0, 512.0 + (rgb[0] - yf) / 1.5748 * 896.0};
}

// Rounds halves up and clamps to ten bits, so a code cannot spill into its neighbour in word().
// The clamp is to the full 0..1023, not to the legal range.
uint32_t quantize(double code) { return static_cast<uint32_t>(std::clamp(std::floor(code + 0.5), 0.0, 1023.0)); }

// The first code takes the lowest bits and the top two bits stay zero. This matches
// GL_UNSIGNED_INT_2_10_10_10_REV, where red is lowest and alpha highest, so a shader sees c0, c1,
// c2 as r, g, b.
uint32_t word(uint32_t c0, uint32_t c1, uint32_t c2) { return c0 | (c1 << 10) | (c2 << 20); }

// CPU v210 packer: six pixels per four words (Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y).
std::vector<uint32_t> pack_v210(const std::vector<Codes>& px) {
  std::vector<uint32_t> out(kWords * kH);
  for (int row = 0; row < kH; ++row) {
    // Columns past the picture read its last pixel: the last group spans 18 to 23, and 20 to 23
    // all become pixel 19.
    auto at = [&](int x) { return px[row * kW + std::min(x, kW - 1)]; };
    for (int g = 0; g < kGroups; ++g) {
      const int p = g * 6;
      // One chroma sample is the mean of its pixel pair. In the last group cb(18) averages pixels
      // 18 and 19, while cb(20) is pixel 19 averaged with itself.
      auto cb = [&](int a) { return (at(a).cb + at(a + 1).cb) * 0.5; };
      auto cr = [&](int a) { return (at(a).cr + at(a + 1).cr) * 0.5; };
      uint32_t* w = &out[row * kWords + g * 4];
      w[0] = word(quantize(cb(p)), quantize(at(p).y), quantize(cr(p)));
      w[1] = word(quantize(at(p + 1).y), quantize(cb(p + 2)), quantize(at(p + 2).y));
      w[2] = word(quantize(cr(p + 2)), quantize(at(p + 3).y), quantize(cb(p + 4)));
      w[3] = word(quantize(at(p + 4).y), quantize(cr(p + 4)), quantize(at(p + 5).y));
    }
  }
  return out;
}

// Runs `fn` on the GL thread of a context made for the test.
class GlRig {
 public:
  GlRig() {
    context_ = gst_gl_context_new(tessik_test::headless_display());
    GError* error = nullptr;
    // The null argument means the context shares with no other. A failure is only recorded here;
    // the fixture's SetUp() turns it into a test failure before run() is used.
    if (!gst_gl_context_create(context_, nullptr, &error)) {
      error_ = error ? error->message : "context creation failed";
      g_clear_error(&error);
    }
  }
  ~GlRig() {
    if (context_) gst_object_unref(context_);
  }
  const std::string& error() const { return error_; }
  void run(const std::function<void(GstGLContext*)>& fn) {
    // The call returns only after the function has run on the GL thread. That is why the address
    // of `fn` can be passed and why the tests' lambdas may capture locals by reference.
    gst_gl_context_thread_add(
        context_, [](GstGLContext* ctx, gpointer data) { (*static_cast<const std::function<void(GstGLContext*)>*>(data))(ctx); },
        const_cast<std::function<void(GstGLContext*)>*>(&fn));
  }

 private:
  GstGLContext* context_ = nullptr;
  std::string error_;
};

// Describes an upload that is kH rows high. The width is in texels, which for v210 means words
// (16) and not pixels (20). The data is borrowed and must last until draw() returns.
struct Texture {
  GLint internal_format;
  int width;
  GLenum format;
  GLenum type;
  const void* data;
};

// Draws the processor's program from `input` into a new texture of
// `out_format`, reading back `out_width` x kH texels of `read_type`.
std::string draw(GstGLContext* ctx, TessikProcessor* proc, const Texture& input, GLint out_format, int out_width,
                 GLenum read_type, void* readback) {
  // Must run on the GL thread, through GlRig::run(). An empty result means success; otherwise it
  // is the error text.
  const GstGLFuncs* gl = ctx->gl_vtable;
  GError* error = nullptr;
  GstGLShader* shader = gst_gl_shader_new(ctx);
  for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, tessik_processor_get_vertex_shader(proc)},
                            std::pair{GL_FRAGMENT_SHADER, tessik_processor_get_fragment_shader(proc)}}) {
    GstGLSLStage* stage = gst_glsl_stage_new_with_string(ctx, type, GST_GLSL_VERSION_NONE, GST_GLSL_PROFILE_NONE, text);
    // Leaving early here, or after the link below, needs to release only the shader, since no GL
    // texture, buffer or framebuffer has been made yet.
    if (!gst_glsl_stage_compile(stage, &error) || !gst_gl_shader_attach_unlocked(shader, stage)) {
      std::string msg = error ? error->message : "attach failed";
      g_clear_error(&error);
      gst_object_unref(shader);
      return msg;
    }
  }
  if (!gst_gl_shader_link(shader, &error)) {
    std::string msg = error ? error->message : "link failed";
    g_clear_error(&error);
    gst_object_unref(shader);
    return msg;
  }

  GLuint tex[2], fbo, vao, vbo;
  gl->GenTextures(2, tex);
  gl->BindTexture(GL_TEXTURE_2D, tex[0]);
  // Nearest filtering keeps neighbouring packed words from being blended. It also replaces the
  // default minifying filter, which expects mipmaps and would leave this single-level texture
  // incomplete.
  gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl->TexImage2D(GL_TEXTURE_2D, 0, input.internal_format, input.width, kH, 0, input.format, input.type, input.data);
  // The target is rendered to and never sampled, so it needs no filter settings; the null data
  // only allocates storage.
  gl->BindTexture(GL_TEXTURE_2D, tex[1]);
  gl->TexImage2D(GL_TEXTURE_2D, 0, out_format, out_width, kH, 0, GL_RGBA,
                 out_format == GL_RGBA32F ? GL_FLOAT : GL_UNSIGNED_INT_2_10_10_10_REV, nullptr);
  gl->GenFramebuffers(1, &fbo);
  gl->BindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[1], 0);
  std::string result;
  // A bad framebuffer skips the draw but still falls through to the clean-up at the end.
  if (gl->CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) result = "framebuffer incomplete";

  // Four vertices of six floats: a 4-part position, then a 2-part texture coordinate, hence the
  // stride of 24 bytes and the offset of 16. The bottom left corner has coordinate (0, 0), where
  // the first uploaded row lies, and glReadPixels also starts at the bottom, so rows come back in
  // upload order.
  static const GLfloat quad[] = {-1, -1, 0, 1, 0, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1};
  gl->GenVertexArrays(1, &vao);
  gl->GenBuffers(1, &vbo);
  gl->BindVertexArray(vao);
  gl->BindBuffer(GL_ARRAY_BUFFER, vbo);
  gl->BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
  gl->VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(0));
  gl->VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<void*>(16));
  // Locations 0 and 1 are fixed rather than looked up, so the vertex shader has to use them for
  // position and texture coordinate.
  gl->EnableVertexAttribArray(0);
  gl->EnableVertexAttribArray(1);

  if (result.empty()) {
    // The viewport equals the target size, so one fragment is shaded per output texel, which is
    // one per word when packing.
    gl->Viewport(0, 0, out_width, kH);
    gst_gl_shader_use(shader);
    gl->ActiveTexture(GL_TEXTURE0);
    gl->BindTexture(GL_TEXTURE_2D, tex[0]);
    gst_gl_shader_set_uniform_1i(shader, "tex", 0);
    // The picture width in pixels must be passed separately, because a packed texture cannot tell
    // it: 16 words fit any width from 19 to 24.
    gst_gl_shader_set_uniform_1i(shader, "tessik_width", kW);
    gl->DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl->PixelStorei(GL_PACK_ALIGNMENT, 1);
    // Blocks until the draw is done. The caller's buffer must hold out_width * kH texels of the
    // read type: 64 words for v210, 320 floats for RGBA.
    gl->ReadPixels(0, 0, out_width, kH, GL_RGBA, read_type, readback);
    if (gl->GetError() != GL_NO_ERROR) result = "GL error";
    gst_gl_context_clear_shader(ctx);
  }
  gl->BindVertexArray(0);
  gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
  gl->DeleteBuffers(1, &vbo);
  gl->DeleteVertexArrays(1, &vao);
  gl->DeleteFramebuffers(1, &fbo);
  gl->DeleteTextures(2, tex);
  gst_object_unref(shader);
  return result;
}

// Red rises from 0 to 1 and blue falls from 1 to 0.335 along a row. Green wraps, for instance from
// 0.91 at x = 7 to 0.04 at x = 8, and is the one channel that also depends on the row, so mixed-up
// rows would show.
std::vector<float> rgb_ramp() {
  std::vector<float> rgba(kW * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      float* p = &rgba[(y * kW + x) * 4];
      p[0] = x / float(kW - 1);
      p[1] = std::fmod(0.13f * x + 0.31f * y, 1.0f);
      p[2] = 1.0f - 0.7f * x / float(kW);
      p[3] = 1.0f;
    }
  }
  return rgba;
}

using ProcPtr = std::unique_ptr<TessikProcessor, decltype(&tessik_processor_free)>;

// The flags choose which end is v210; an end left out is plain RGBA. The GPU build comes last,
// after the transform and both ends are set, and draw() then fetches the shader texts.
ProcPtr identity_processor(bool ingress, bool egress) {
  ProcPtr p(tessik_processor_new(), &tessik_processor_free);
  tessik_processor_set_identity_transform(p.get());
  if (ingress) tessik_processor_set_ycbcr_ingress(p.get(), TESSIK_PACKED_V210, 1, 1, 10);
  if (egress) tessik_processor_set_ycbcr_egress(p.get(), TESSIK_PACKED_V210, 1, 1, 10);
  tessik_processor_build_gpu(p.get());
  return p;
}

// Compares the three 10-bit fields and ignores the top two bits, so the alpha a shader writes does
// not matter. The fields become int before the subtraction, which would wrap if unsigned. `b` must
// be at least as long as `a`.
int max_code_diff(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(int((a[i] >> (10 * c)) & 0x3FF) - int((b[i] >> (10 * c)) & 0x3FF)));
    }
  }
  return worst;
}

class TessikV210Test : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test draws without a context.
  void SetUp() override { ASSERT_TRUE(rig_.error().empty()) << rig_.error(); }
  GlRig rig_;
};

TEST_F(TessikV210Test, EgressPacksLikeTheCpuPacker) {
  const auto rgba = rgb_ramp();
  std::vector<Codes> codes;
  for (int i = 0; i < kW * kH; ++i) codes.push_back(encode(&rgba[i * 4]));
  const auto expected = pack_v210(codes);

  auto proc = identity_processor(false, true);
  std::vector<uint32_t> got(kWords * kH);
  std::string err;
  rig_.run([&](GstGLContext* ctx) {
    err = draw(ctx, proc.get(), {GL_RGBA32F, kW, GL_RGBA, GL_FLOAT, rgba.data()}, GL_RGB10_A2, kWords,
               GL_UNSIGNED_INT_2_10_10_10_REV, got.data());
  });
  ASSERT_EQ(err, "");
  // Padding slots are compared too, since both sides must repeat pixel 19. One code of slack
  // covers float against double rounding near a half.
  EXPECT_LE(max_code_diff(got, expected), 1);
  // White and black land on the legal end points.
  EXPECT_EQ(quantize(encode(std::array<float, 3>{1, 1, 1}.data()).y), 940u);
  EXPECT_EQ(quantize(encode(std::array<float, 3>{0, 0, 0}.data()).y), 64u);
}

TEST_F(TessikV210Test, IngressDecodesEachPixelWithItsPairChroma) {
  const auto rgba = rgb_ramp();
  std::vector<Codes> codes;
  for (int i = 0; i < kW * kH; ++i) codes.push_back(encode(&rgba[i * 4]));
  const auto packed = pack_v210(codes);

  auto proc = identity_processor(true, false);
  std::vector<float> got(kW * kH * 4);
  std::string err;
  rig_.run([&](GstGLContext* ctx) {
    err = draw(ctx, proc.get(), {GL_RGB10_A2, kWords, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, packed.data()},
               GL_RGBA32F, kW, GL_FLOAT, got.data());
  });
  ASSERT_EQ(err, "");
  // CPU decode of the packed words.
  double worst = 0;
  for (int row = 0; row < kH; ++row) {
    for (int x = 0; x < kW; ++x) {
      // Finds the group's four words; c(i, k) is then field k of word i. For x = 8 that is group 1
      // with p = 2: luma from c(1, 2), cb from c(1, 1) and cr from c(2, 0), the chroma shared with
      // pixel 9.
      const uint32_t* w = &packed[row * kWords + (x / 6) * 4];
      auto c = [&](int i, int k) { return double((w[i] >> (10 * k)) & 0x3FF); };
      const int p = x % 6;
      const double y = p == 0 ? c(0, 1) : p == 1 ? c(1, 0) : p == 2 ? c(1, 2) : p == 3 ? c(2, 1) : p == 4 ? c(3, 0) : c(3, 2);
      const double cb = p / 2 == 0 ? c(0, 0) : p / 2 == 1 ? c(1, 1) : c(2, 2);
      const double cr = p / 2 == 0 ? c(0, 2) : p / 2 == 1 ? c(2, 0) : c(3, 1);
      const double Y = (y - 64.0) / 876.0, Cb = (cb - 512.0) / 896.0, Cr = (cr - 512.0) / 896.0;
      // The inverse of encode(). The green factors follow from its weights: 0.0722 * 1.8556 /
      // 0.7152 = 0.1873 and 0.2126 * 1.5748 / 0.7152 = 0.4681.
      const double rgb[3] = {Y + 1.5748 * Cr, Y - 0.18732427 * Cb - 0.46812427 * Cr, Y + 1.8556 * Cb};
      for (int k = 0; k < 3; ++k) {
        // Pair-averaged chroma can push a pixel outside 0..1, and the float target would keep such
        // values, so the clamp here also demands one from the shader.
        worst = std::max(worst, std::abs(got[(row * kW + x) * 4 + k] - std::clamp(rgb[k], 0.0, 1.0)));
      }
    }
  }
  // Both sides decode the same quantised words, so only float error is allowed for: one luma code
  // is about 0.00114, over ten times this limit.
  EXPECT_LT(worst, 1e-4);
}

TEST_F(TessikV210Test, PackedToPackedGivesTheCodesBack) {
  const auto rgba = rgb_ramp();
  std::vector<Codes> codes;
  for (int i = 0; i < kW * kH; ++i) codes.push_back(encode(&rgba[i * 4]));
  const auto packed = pack_v210(codes);

  auto proc = identity_processor(true, true);
  std::vector<uint32_t> got(kWords * kH);
  std::string err;
  rig_.run([&](GstGLContext* ctx) {
    err = draw(ctx, proc.get(), {GL_RGB10_A2, kWords, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, packed.data()},
               GL_RGB10_A2, kWords, GL_UNSIGNED_INT_2_10_10_10_REV, got.data());
  });
  ASSERT_EQ(err, "");
  // Slots past the picture's last pixel are padding (they repeat the decoded
  // last pixel, so their chroma is its pair's); compare the real ones.
  static const int first_pixel[4][3] = {{0, 0, 0}, {1, 2, 2}, {2, 3, 4}, {4, 4, 5}};
  int worst = 0;
  for (int i = 0; i < kWords * kH; ++i) {
    const int in_row = i % kWords;
    for (int c = 0; c < 3; ++c) {
      // The table gives each slot's first pixel within its group; a chroma slot counts by the
      // first of its pair. In the last group, which starts at 18, all of word 0 and the first luma
      // of word 1 (pixel 19) are compared, and the other eight slots are skipped.
      if ((in_row / 4) * 6 + first_pixel[in_row % 4][c] >= kW) continue;
      worst = std::max(worst, std::abs(int((got[i] >> (10 * c)) & 0x3FF) - int((packed[i] >> (10 * c)) & 0x3FF)));
    }
  }
  EXPECT_LE(worst, 1);
}

}  // namespace
