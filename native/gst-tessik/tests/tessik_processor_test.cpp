// The colour processor over OpenColorIO, without GL: configs, transform
// kinds, the egress container, baking and its cache, assembled shaders.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <memory>
#include <mutex>

#include "tessik/tessik_gpu_processor.h"
#include "tessik_test_support.h"

namespace OCIO = OCIO_NAMESPACE;
using tessik_test::TempDir;

namespace {

// Lines the processor logs through GLib's default domain.
class GLogCapture {
 public:
  // The handler keeps this object's address as its user data, so a capture must stay where it was
  // built for as long as it is registered. A null domain is GLib's default one, and the mask takes
  // every level, criticals included.
  GLogCapture() { id_ = g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, &GLogCapture::handle, this); }
  ~GLogCapture() { g_log_remove_handler(nullptr, id_); }
  // Each message is searched separately, so a needle that spans two messages is not found.
  bool contains(const std::string& needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Called before a step so that later checks see only that step's messages. This matters most for
  // the checks that a line is absent.
  void clear() { lines_.clear(); }

 private:
  // GLib needs a plain function pointer, so this is static and gets its object through the user
  // data. A null message is stored as an empty string, as std::string cannot be built from null.
  static void handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<GLogCapture*>(self)->lines_.emplace_back(message ? message : "");
  }
  guint id_ = 0;
  std::vector<std::string> lines_;
};

using ProcPtr = std::unique_ptr<TessikProcessor, decltype(&tessik_processor_free)>;
// The deleter is a function pointer stored in the smart pointer, so it has to be passed along with
// the handle. Processors are locals of a test and are therefore freed before the fixture's
// members.
ProcPtr make_proc() { return ProcPtr(tessik_processor_new(), &tessik_processor_free); }

// GoogleTest builds a new fixture for each test, so directory, files and log start fresh. The log
// capture is declared last: it is destroyed first, and the handler is gone before the directory
// object is.
class TessikProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cube must be written before the config, which takes its path. Each channel is treated
    // differently (red squared, green kept, blue inverted), so (0.5, 0.5, 0.25) becomes (0.25,
    // 0.5, 0.75) and swapped channels would show.
    cube_ = dir_.file("grade.cube", tessik_test::cube_lut(5, [](const float* in, float* out) {
                        out[0] = in[0] * in[0];
                        out[1] = in[1];
                        out[2] = 1.0f - in[2];
                      }));
    config_path_ = dir_.file("config.ocio", tessik_test::test_config(cube_));
  }
  TempDir dir_;
  std::string cube_;
  std::string config_path_;
  GLogCapture log_;
};

TEST_F(TessikProcessorTest, RangeOperationsParseStrictly) {
  auto p = make_proc();
  struct Case {
    const char* text;
    unsigned depth;
    bool ok;
  };
  // Depth matters only when there is an operation: 0 is fine with a null or empty list but refused
  // with a real one. Items are matched exactly, so a space after the comma, an empty item or a
  // trailing comma fails the whole list, and so do three operations.
  const Case cases[] = {
      {nullptr, 0, true},
      {"", 0, true},
      {"legal-to-full,full-to-legal", 10, true},
      {"full-to-legal", 16, true},
      {"full-to-legal", 9, false},
      {"full-to-legal", 0, false},
      {"full-to-legal,,legal-to-full", 8, false},
      {"full-to-legal, legal-to-full", 8, false},
      {"full-to-legal,legal-to-full,full-to-legal", 8, false},
      {"full-to-legal,", 8, false},
      {"legal", 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessik_processor_set_range_operations(p.get(), c.text, c.depth) != FALSE, c.ok)
        << (c.text ? c.text : "(none)") << " @" << c.depth;
  }
  // The accepted list lands in the shader in its order.
  ASSERT_TRUE(tessik_processor_set_range_operations(p.get(), "legal-to-full,full-to-legal", 10));
  // Identity needs no config, which leaves the range operations as the only colour maths in this
  // shader.
  tessik_processor_set_identity_transform(p.get());
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  // Copied into a string, so the checks do not depend on how long the processor keeps its own
  // text.
  const std::string frag = tessik_processor_get_fragment_shader(p.get());
  const auto to_full = frag.find("(ranged.rgb - vec3(TESSIK_LEGAL_MIN)) / TESSIK_LEGAL_SPAN");
  const auto to_legal = frag.find("vec3(TESSIK_LEGAL_MIN) + ranged.rgb * TESSIK_LEGAL_SPAN");
  ASSERT_NE(to_full, std::string::npos);
  EXPECT_LT(to_full, to_legal);
  // The main function calls the range wrapper, which in turn calls the transform; nothing but the
  // wrapper's name appears at the call.
  EXPECT_NE(frag.find("fragColor = tessikPostRangeTransform(texture(tex, v_texcoord));"), std::string::npos);

  // No operations: no wrapper at all.
  ASSERT_TRUE(tessik_processor_set_range_operations(p.get(), nullptr, 0));
  // The shader text is produced by the build, so a changed operation list has to be followed by
  // another one before reading it.
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_EQ(std::string(tessik_processor_get_fragment_shader(p.get())).find("tessikPostRangeTransform"),
            std::string::npos);
}

TEST_F(TessikProcessorTest, ConfigLoadingAndBuiltInNames) {
  EXPECT_STREQ(tessik_resolve_builtin_config("studio"), "studio-config-v4.0.0_aces-v2.0_ocio-v2.5");
  EXPECT_STREQ(tessik_resolve_builtin_config("aces_studio"), "studio-config-v4.0.0_aces-v2.0_ocio-v2.5");
  // Null stands for the same default as the studio names, while a name that is not a known short
  // form comes back unchanged.
  EXPECT_STREQ(tessik_resolve_builtin_config(nullptr), "studio-config-v4.0.0_aces-v2.0_ocio-v2.5");
  EXPECT_STREQ(tessik_resolve_builtin_config("cg"), "cg-config-v2.1.0_aces-v1.3_ocio-v2.3");
  EXPECT_STREQ(tessik_resolve_builtin_config("other"), "other");

  auto p = make_proc();
  ASSERT_TRUE(tessik_processor_set_config(p.get(), config_path_.c_str()));
  EXPECT_TRUE(log_.contains("OCIO config loaded: 6 color spaces, 2 displays"));

  // Refusals keep the configuration that was loaded.
  log_.clear();
  // The short name is resolved and logged before the refusal, so both messages appear for one
  // failed call.
  EXPECT_FALSE(tessik_processor_set_config(p.get(), "ocio://studio"));
  EXPECT_TRUE(log_.contains("Loading OCIO built-in config: studio-config-v4.0.0_aces-v2.0_ocio-v2.5"));
  EXPECT_TRUE(log_.contains("OCIO config error: built-in configs are unavailable in this build"));
  log_.clear();
  // A null path does not mean "no config": it asks for the default built-in one, which fails here
  // like the named one.
  EXPECT_FALSE(tessik_processor_set_config(p.get(), nullptr));
  EXPECT_TRUE(log_.contains("Loading default OCIO config: studio-config-v4.0.0_aces-v2.0_ocio-v2.5"));
  EXPECT_FALSE(tessik_processor_set_config(p.get(), "/no/such/config.ocio"));
  tessik_processor_set_colorspace_transform(p.get(), "linear", "srgb");
  // This build is the proof that the first config survived three refusals, because both colour
  // spaces are looked up in it.
  EXPECT_TRUE(tessik_processor_build_gpu(p.get()));

  // A missing handle is a critical, never a crash.
  log_.clear();
  EXPECT_FALSE(tessik_processor_set_config(nullptr, config_path_.c_str()));
  EXPECT_TRUE(log_.contains("proc != NULL"));
  // The getters answer a null handle with an empty result, a count of 0 or a null text.
  EXPECT_EQ(tessik_processor_get_num_textures(nullptr), 0u);
  EXPECT_EQ(tessik_processor_get_fragment_shader(nullptr), nullptr);
}

TEST_F(TessikProcessorTest, ShadersAndResourcesOfEachKind) {
  auto p = make_proc();
  ASSERT_TRUE(tessik_processor_set_config(p.get(), config_path_.c_str()));
  tessik_processor_set_colorspace_transform(p.get(), "linear", "graded");
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  const std::string vert = tessik_processor_get_vertex_shader(p.get());
  // Compared in full, because attribute locations 0 and 1 and the name v_texcoord are a contract
  // with the vertex setup and the fragment shader.
  EXPECT_EQ(vert, "\n#version 330 core\nlayout(location = 0) in vec4 a_position;\nlayout(location = 1) in vec2 "
                  "a_texcoord;\nout vec2 v_texcoord;\n\nvoid main() {\n    gl_Position = a_position;\n    "
                  "v_texcoord = a_texcoord;\n}\n");
  const std::string frag = tessik_processor_get_fragment_shader(p.get());
  EXPECT_EQ(frag.rfind("#version 330 core\nin vec2 v_texcoord;\nout vec4 fragColor;\nuniform sampler2D tex;\n\n", 0), 0u);
  EXPECT_NE(frag.find("OCIOTransform("), std::string::npos);
  EXPECT_NE(frag.find("    vec4 outColor = OCIOTransform(color);\n"), std::string::npos);
  // "graded" goes through the fixture's LUT file, which becomes a single 3D texture with the
  // file's own edge of 5. The assertion guards the reads of index 0 below.
  ASSERT_EQ(tessik_processor_get_num_3d_textures(p.get()), 1u);
  EXPECT_TRUE(tessik_processor_has_3dlut(p.get()));
  EXPECT_EQ(tessik_processor_get_3dlut_size(p.get()), 5u);
  const char* sampler = nullptr;
  guint edge = 0, filter = 0;
  ASSERT_TRUE(tessik_processor_get_3d_texture_info(p.get(), 0, &sampler, &edge, &filter));
  EXPECT_EQ(std::string(sampler).rfind("ocio_", 0), 0u);
  // The reported sampler name has to occur in the shader text, since the caller needs it to find
  // the uniform for this texture.
  EXPECT_NE(frag.find(sampler), std::string::npos);
  const float* data = nullptr;
  gsize bytes = 0;
  ASSERT_TRUE(tessik_processor_get_3d_texture_data(p.get(), 0, &data, &bytes));
  // The size is in bytes, not floats: 125 points * 3 channels * 4 bytes = 1500.
  EXPECT_EQ(bytes, 5u * 5 * 5 * 3 * sizeof(float));
  // One texture means index 1 is past the end; the call refuses it, with null output pointers as
  // well.
  EXPECT_FALSE(tessik_processor_get_3d_texture_info(p.get(), 1, nullptr, nullptr, nullptr));

  // A LUT file alone: no config needed, looks and egress play no part.
  auto f = make_proc();
  // A missing LUT file is refused when it is set, not later at the build.
  EXPECT_FALSE(tessik_processor_set_file_transform(f.get(), "/no/such.cube"));
  ASSERT_TRUE(tessik_processor_set_file_transform(f.get(), cube_.c_str()));
  tessik_processor_set_look(f.get(), "warm");
  tessik_processor_set_bake(f.get(), TRUE, 9);
  ASSERT_TRUE(tessik_processor_build_gpu(f.get()));
  // Baking was switched on above, yet a file transform builds without a semantic LUT.
  EXPECT_FALSE(tessik_processor_has_semantic_lut(f.get()));
  EXPECT_TRUE(log_.contains("(tetrahedral interpolation)"));

  // Identity: packer-only, no resources.
  auto i = make_proc();
  tessik_processor_set_identity_transform(i.get());
  tessik_processor_set_ycbcr_ingress(i.get(), TESSIK_PACKED_UYVY, 1, 1, 8);
  ASSERT_TRUE(tessik_processor_build_gpu(i.get()));
  const std::string ifrag = tessik_processor_get_fragment_shader(i.get());
  EXPECT_NE(ifrag.find("vec4 tessikIdentityTransform(vec4 inPixel) {\n    return inPixel;\n}\n\n"), std::string::npos);
  // With an ingress set, main decodes the packed source first and hands the resulting RGB to the
  // identity function.
  EXPECT_NE(ifrag.find("vec4 ocio_out = tessikIdentityTransform(vec4(ycbcr_rgb, 1.0));"), std::string::npos);
  // The counts are unsigned, so one sum of 0 shows that there are no 2D textures, no 3D textures
  // and no uniforms.
  EXPECT_EQ(tessik_processor_get_num_textures(i.get()) + tessik_processor_get_num_3d_textures(i.get()) +
                tessik_processor_get_num_uniforms(i.get()),
            0u);

  // Nothing chosen: refused.
  auto none = make_proc();
  log_.clear();
  EXPECT_FALSE(tessik_processor_build_gpu(none.get()));
  EXPECT_TRUE(log_.contains("proc->transform_type != TESSIK_TRANSFORM_NONE"));
}

// CPU result of the processor's own transform through OpenColorIO.
std::array<float, 3> via(const OCIO::ConstConfigRcPtr& config, const OCIO::ConstTransformRcPtr& t,
                         std::array<float, 3> rgb) {
  // A reference that bypasses the code under test. applyRGB works in place, which is why the
  // colour is taken by value and returned.
  config->getProcessor(t)->getDefaultCPUProcessor()->applyRGB(rgb.data());
  return rgb;
}

TEST_F(TessikProcessorTest, EgressContainerConvertsAndClampsOnlyWhenItDiffers) {
  auto p = make_proc();
  ASSERT_TRUE(tessik_processor_set_config(p.get(), config_path_.c_str()));

  // Same colour space as the view: nothing appended.
  tessik_processor_set_display_view_transform(p.get(), "linear", "sRGB", "Display");
  // This view's own colour space is srgb, so asking for srgb leaves nothing to convert.
  tessik_processor_set_egress_colorspace(p.get(), "srgb");
  log_.clear();
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_FALSE(log_.contains("OCIO egress container"));

  // Another one: converted, then clamped to [0, 1].
  tessik_processor_set_egress_colorspace(p.get(), "gamma22");
  log_.clear();
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_TRUE(log_.contains("OCIO egress container: srgb -> gamma22 (clamped to [0,1])"));

  // The egress is ignored by a plain colour-space transform.
  tessik_processor_set_colorspace_transform(p.get(), "linear", "srgb");
  log_.clear();
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_FALSE(log_.contains("OCIO egress container"));

  // A view that cannot be resolved fails the build.
  tessik_processor_set_display_view_transform(p.get(), "linear", "sRGB", "Nope");
  tessik_processor_set_egress_colorspace(p.get(), "gamma22");
  log_.clear();
  EXPECT_FALSE(tessik_processor_build_gpu(p.get()));
  EXPECT_TRUE(log_.contains("Cannot resolve the colorspace of display 'sRGB' view 'Nope'"));
}

TEST_F(TessikProcessorTest, BakingStepsTheCubeRedFastestAndCachesIt) {
  auto p = make_proc();
  ASSERT_TRUE(tessik_processor_set_config(p.get(), config_path_.c_str()));
  // Since the transform changes nothing, the baked cube must contain its own grid coordinates,
  // which makes the storage order directly visible.
  tessik_processor_set_colorspace_transform(p.get(), "linear", "lin");  // an alias: no-op
  tessik_processor_set_bake(p.get(), TRUE, 2);
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  ASSERT_TRUE(tessik_processor_has_semantic_lut(p.get()));
  EXPECT_FALSE(tessik_processor_semantic_lut_is_float32(p.get()));
  EXPECT_STREQ(tessik_processor_get_semantic_lut_texture_name(p.get()), "tessik_semantic_lut");
  const float* data = nullptr;
  gsize bytes = 0;
  ASSERT_TRUE(tessik_processor_get_semantic_lut_data(p.get(), &data, &bytes));
  ASSERT_EQ(bytes, 8u * 3 * sizeof(float));
  // Read as triples, the point index is r + 2 * g + 4 * b: the second triple is pure red, the
  // third green and the fifth blue.
  const float expected[24] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
  for (int k = 0; k < 24; ++k) EXPECT_FLOAT_EQ(data[k], expected[k]) << k;
  const std::string frag = tessik_processor_get_fragment_shader(p.get());
  EXPECT_NE(frag.find("uniform sampler3D tessik_semantic_lut;"), std::string::npos);
  EXPECT_NE(frag.find("vec4 outColor = tessik_hybrid_transform(color);"), std::string::npos);

  // The same bake again comes from the cache.
  log_.clear();
  // Nothing was changed since the last build, so a hit must be logged and no new LUT may be built.
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_TRUE(log_.contains("Semantic LUT cache hit:"));
  EXPECT_FALSE(log_.contains("Built semantic OCIO LUT"));

  // Nine other sizes push the first one out (at most eight are kept).
  tessik_processor_set_colorspace_transform(p.get(), "linear", "gamma22");
  // Sizes 8 to 16 are nine bakes for eight places. Afterwards 9 to 16 remain, so both the size 2
  // bake and size 8 are gone.
  for (guint size = 8; size < 17; ++size) {
    tessik_processor_set_bake(p.get(), TRUE, size);
    log_.clear();
    ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
    EXPECT_TRUE(log_.contains("Built semantic OCIO LUT")) << size;
  }
  tessik_processor_set_bake(p.get(), TRUE, 16);  // most recent: still there
  log_.clear();
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_TRUE(log_.contains("Semantic LUT cache hit:"));
  // The rebuild also leaves the processor with a LUT of edge 8, which the grid comparison below
  // relies on.
  tessik_processor_set_bake(p.get(), TRUE, 8);  // least recent: gone
  log_.clear();
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_TRUE(log_.contains("Built semantic OCIO LUT 8"));

  // Baked values are the CPU transform at the grid points.
  auto config = OCIO::Config::CreateFromFile(config_path_.c_str());
  auto cs = OCIO::ColorSpaceTransform::Create();
  cs->setSrc("linear");
  cs->setDst("gamma22");
  // Fetched again, because the earlier pointer belonged to the size 2 bake and several builds have
  // happened since.
  ASSERT_TRUE(tessik_processor_get_semantic_lut_data(p.get(), &data, &bytes));
  const int n = 8;
  // Samples both corners, a step in red, the wrap into green and an inner point: 29 splits into r
  // = 5, g = 3, b = 0, that is (5/7, 3/7, 0). The divisor is 7 because eight points have seven
  // steps between them.
  for (int idx : {0, 1, 7, 8 * 3 + 5, n * n * n - 1}) {
    const int r = idx % n, g = (idx / n) % n, b = idx / (n * n);
    const auto want = via(config, cs, {r / 7.0f, g / 7.0f, b / 7.0f});
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(data[idx * 3 + c], want[c], 1e-5) << idx;
  }

  // Turning baking off drops the LUT.
  tessik_processor_set_bake(p.get(), FALSE, 0);
  ASSERT_TRUE(tessik_processor_build_gpu(p.get()));
  EXPECT_FALSE(tessik_processor_has_semantic_lut(p.get()));
  // Both outputs still hold values from the earlier call, so null and 0 afterwards show that a
  // refusal clears them.
  EXPECT_FALSE(tessik_processor_get_semantic_lut_data(p.get(), &data, &bytes));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
