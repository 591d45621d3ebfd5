// The GLSL text builders and the half-float conversion, without GL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "tessik/tessik_packed_glsl.h"

namespace {

// Plain substring search, so a hit says nothing about position. Where a text must open with a
// given line, the tests use rfind(line, 0) instead, which can match only at index 0.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(TessikGlsl, PackedFormatsAndValidity) {
  EXPECT_EQ(tessik_packed_format_from_name_c("UYVY"), TESSIK_PACKED_UYVY);
  EXPECT_EQ(tessik_packed_format_from_name_c("v210"), TESSIK_PACKED_V210);
  EXPECT_EQ(tessik_packed_format_from_name_c("RGBA"), TESSIK_PACKED_NONE);
  EXPECT_EQ(tessik_packed_format_from_name_c(nullptr), TESSIK_PACKED_NONE);
  EXPECT_EQ(tessik_packed_format_bit_depth_c(TESSIK_PACKED_UYVY), 8);
  EXPECT_EQ(tessik_packed_format_bit_depth_c(TESSIK_PACKED_V210), 10);
  // 7 is not a known format; the answer is a depth of 0, not an assumed default.
  EXPECT_EQ(tessik_packed_format_bit_depth_c(7), 0);

  struct Case {
    int format, range, matrix, depth;
    bool valid;
  };
  // Columns are format, range, matrix, depth. Each false row spoils one member: range and matrix
  // accept 1 and 2 and are tried just outside at 0 and 3, and the depth must be the format's own,
  // so format 1 with 10 bits fails as does format 2 with 8 or 12.
  const Case cases[] = {
      {1, 1, 1, 8, true},   {2, 2, 2, 10, true},  {1, 1, 1, 10, false}, {2, 1, 1, 8, false},
      {0, 1, 1, 8, false},  {3, 1, 1, 8, false},  {1, 0, 1, 8, false},  {1, 3, 1, 8, false},
      {1, 1, 0, 8, false},  {1, 1, 3, 8, false},  {2, 1, 2, 12, false},
  };
  for (const auto& c : cases) {
    // The C function returns an int, so it is reduced to a bool before comparing; any non-zero
    // value counts as valid.
    EXPECT_EQ(tessik_ycbcr_config_valid_c(c.format, c.range, c.matrix, c.depth) != 0, c.valid)
        << c.format << " " << c.range << " " << c.matrix << " " << c.depth;
    EXPECT_EQ(tessik_ycbcr_output_config_valid_c(c.format, c.range, c.matrix, c.depth) != 0, c.valid);
  }
}

TEST(TessikGlsl, DecodeWritesTheConstantsOfItsConfiguration) {
  const std::string v210 = tessik_build_ycbcr_decode_glsl({TESSIK_PACKED_V210, 1, 1, 10});
  EXPECT_EQ(v210.rfind("// Fused DeckLink YCbCr -> float RGB ingress (v210, limited range, bt709, 10-bit).\n", 0), 0u);
  // The sampled value is first scaled back to a 10-bit code, then normalised. Code 940 gives (940
  // - 64) / 876 = 1.0. The matrix factors follow from the BT.709 luma weights: 2 * (1 - 0.2126) =
  // 1.5748 for red and 2 * (1 - 0.0722) = 1.8556 for blue.
  for (const char* s : {"float y_code  = y_n  * 1023.0;", "float Y  = (y_code  - 64.0) / 876.0;",
                        "float Cb = (cb_code - 512.0) / 896.0;", "float R = Y + 1.5748 * Cr;",
                        "float G = Y - 0.18732427 * Cb - 0.46812427 * Cr;", "float B = Y + 1.8556 * Cb;",
                        "vec3 tessik_decode_ycbcr_at(sampler2D packed_tex, int px, int row) {",
                        "return tessik_decode_ycbcr_at(packed_tex, int(gl_FragCoord.x), int(gl_FragCoord.y));"}) {
    EXPECT_TRUE(has(v210, s)) << s;
  }
  // Pixel 5 of a group: luma from the fourth texel's blue; chroma from the
  // third texel's blue (Cb) and the fourth texel's green (Cr).
  EXPECT_TRUE(has(v210, "y_n = texelFetch(packed_tex, ivec2(base + 3, row), 0).b;"));
  EXPECT_TRUE(has(v210, "cb_n = texelFetch(packed_tex, ivec2(base + 2, row), 0).b;"));
  EXPECT_TRUE(has(v210, "cr_n = texelFetch(packed_tex, ivec2(base + 3, row), 0).g;"));

  const std::string uyvy = tessik_build_ycbcr_decode_glsl({TESSIK_PACKED_UYVY, 2, 2, 8});
  EXPECT_EQ(uyvy.rfind("// Fused DeckLink YCbCr -> float RGB ingress (UYVY, full range, bt2020, 8-bit).\n", 0), 0u);
  // Full range has no luma offset and divides luma and chroma alike by 255; only the chroma centre
  // of 128 remains. Two pixels share one chroma pair: for px = 7, cbx = 7 - 1 = 6, so Cb comes
  // from texel 6 and Cr from texel 7.
  for (const char* s : {"* 255.0;", "float Y  = (y_code  - 0.0) / 255.0;", "float Cb = (cb_code - 128.0) / 255.0;",
                        "float R = Y + 1.4746 * Cr;", "float G = Y - 0.16455313 * Cb - 0.57134428 * Cr;",
                        "float B = Y + 1.8814 * Cb;", "int cbx = px - (px & 1);",
                        "cr_n = texelFetch(packed_tex, ivec2(cbx + 1, row), 0).r;"}) {
    EXPECT_TRUE(has(uyvy, s)) << s;
  }

  // Unrecognised members fall back to UYVY, limited, BT.709, 8-bit constants.
  const std::string odd = tessik_build_ycbcr_decode_glsl({9, 9, 9, 9});
  // The depth is the one member echoed as given: the heading says 9-bit, while the 16 and 219
  // checked next are the 8-bit limited constants.
  EXPECT_TRUE(has(odd, "(UYVY, limited range, bt709, 9-bit)"));
  EXPECT_TRUE(has(odd, "float Y  = (y_code  - 16.0) / 219.0;"));
  EXPECT_TRUE(has(odd, "float R = Y + 1.5748 * Cr;"));
}

TEST(TessikGlsl, EncodeAndMainsCallTheNamedFunction) {
  const std::string enc = tessik_build_ycbcr_encode_glsl({TESSIK_PACKED_V210, 1, 2, 10});
  // The encoder divides by the same 1.8814 and 1.4746 that the BT.2020 decoder multiplies by, so
  // the two must change together. White gives Yf = 1.0 and code 64 + 876 = 940. Quantising rounds
  // halves up (940.5 becomes 941), clamps to the 10-bit codes and returns a normalised value.
  for (const char* s : {"// Fused RGB -> packed Y'CbCr egress (v210, limited range, bt2020, 10-bit). Exact algebraic inverse of the decode.",
                        "float Yf = 0.2627 * rgb.r + 0.6780 * rgb.g + 0.0593 * rgb.b;",
                        "float Cbf = (rgb.b - Yf) / 1.8814;", "float Crf = (rgb.r - Yf) / 1.4746;",
                        "float y_code  = 64.0 + Yf  * 876.0;", "float cb_code = 512.0 + Cbf * 896.0;",
                        "float q = floor(code + 0.5);", "return clamp(q, 0.0, 1023.0) / 1023.0;"}) {
    EXPECT_TRUE(has(enc, s)) << s;
  }
  // The flag decides what the name means: with false it is a function called on a vec4, with true
  // it is a 3D sampler handed to lut3dInterp.
  const std::string ingress = tessik_build_fused_main_glsl(false, "myTransform");
  EXPECT_TRUE(has(ingress, "vec4 ocio_out = myTransform(vec4(ycbcr_rgb, 1.0));"));
  EXPECT_TRUE(has(tessik_build_fused_main_glsl(true, "lut"), "vec3 ocio_rgb = lut3dInterp(lut, ycbcr_rgb);"));

  const TessikYcbcrOutputConfig v210{TESSIK_PACKED_V210, 1, 1, 10};
  const std::string fused = tessik_build_fused_main_packed_glsl(v210, false, "fn");
  EXPECT_TRUE(has(fused, "uniform int tessik_width;"));
  // The packer decodes at an explicit pixel and row, not at gl_FragCoord, because an output texel
  // combines values taken from several source pixels.
  EXPECT_TRUE(has(fused, "vec3 ycbcr_rgb = tessik_decode_ycbcr_at(tex, spx, row);"));
  EXPECT_TRUE(has(fused, "return fn(vec4(ycbcr_rgb, 1.0)).rgb;"));
  EXPECT_TRUE(has(fused, "fragColor = vec4(tessik_quantize(c0), tessik_quantize(c1), tessik_quantize(c2), 0.0);"));
  const std::string rgb = tessik_build_rgb_main_packed_glsl({TESSIK_PACKED_UYVY, 1, 1, 8}, false, "fn");
  // Here the source already holds RGB, so it is fetched directly with no YCbCr decode; only the
  // packing half is shared with the fused shader.
  EXPECT_TRUE(has(rgb, "vec3 source_rgb = texelFetch(tex, ivec2(spx, row), 0).rgb;"));
  EXPECT_TRUE(has(rgb, "fragColor = vec4(tessik_quantize(chroma), tessik_quantize(y), 0.0, 1.0);"));

  // The C forms hand out malloc'd copies of the same texts.
  char* c_text = tessik_fused_main_packed_glsl_c(2, 1, 1, 10, 0, "fn");
  // An assertion, since building a std::string from a null pointer on the next line would be
  // undefined.
  ASSERT_NE(c_text, nullptr);
  EXPECT_EQ(std::string(c_text), fused);
  std::free(c_text);
  // With a null name the call collapses to a parenthesised argument, which is still valid GLSL and
  // passes the pixel through unchanged.
  c_text = tessik_fused_main_glsl_c(0, nullptr);
  EXPECT_TRUE(has(c_text, "vec4 ocio_out = (vec4(ycbcr_rgb, 1.0));"));
  std::free(c_text);
  c_text = tessik_ycbcr_encode_glsl_c(2, 1, 2, 10);
  EXPECT_EQ(std::string(c_text), enc);
  std::free(c_text);
  c_text = tessik_ycbcr_decode_glsl_c(2, 1, 1, 10);
  EXPECT_EQ(std::string(c_text), tessik_build_ycbcr_decode_glsl({2, 1, 1, 10}));
  std::free(c_text);
}

TEST(TessikGlsl, RangeWrapperConstantsAndRefusals) {
  // An empty list returns before depth and names are checked; otherwise depth 0 and the null names
  // would throw, as further down.
  EXPECT_EQ(tessik_build_range_wrapper_glsl({}, 0, nullptr, nullptr), "");
  struct Case {
    unsigned depth;
    const char* min;
    const char* span;
  };
  // Legal black and the legal span are scaled to the depth and divided by the largest code: 16 /
  // 255 and 219 / 255 at 8 bits, 64 / 1023 and 876 / 1023 at 10 bits.
  const Case cases[] = {{8, "0.062745098039215685", "0.85882352941176465"},
                        {10, "0.062561094819159335", "0.85630498533724331"},
                        {12, "0.062515262515262515", "0.85567765567765564"},
                        {16, "0.062500953688868544", "0.85548180361638815"}};
  for (const auto& c : cases) {
    const std::string text = tessik_build_range_wrapper_glsl(
        {TESSIK_RANGE_OP_FULL_TO_LEGAL, TESSIK_RANGE_OP_LEGAL_TO_FULL}, c.depth, "inner", "outer");
    EXPECT_TRUE(has(text, std::string("const float TESSIK_LEGAL_MIN = ") + c.min + ";")) << text;
    EXPECT_TRUE(has(text, std::string("const float TESSIK_LEGAL_SPAN = ") + c.span + ";")) << text;
    // The wrapper calls the inner function first and applies the range operations to its result,
    // in list order.
    EXPECT_EQ(text.rfind("vec4 outer(vec4 inPixel) {\n    vec4 ranged = inner(inPixel);\n", 0), 0u);
    const auto to_legal = text.find("ranged.rgb = vec3(TESSIK_LEGAL_MIN) + ranged.rgb * TESSIK_LEGAL_SPAN;");
    const auto to_full = text.find("ranged.rgb = (ranged.rgb - vec3(TESSIK_LEGAL_MIN)) / TESSIK_LEGAL_SPAN;");
    ASSERT_NE(to_legal, std::string::npos);
    ASSERT_NE(to_full, std::string::npos);
    EXPECT_LT(to_legal, to_full);
  }
  const std::vector<TessikRangeOperation> one = {TESSIK_RANGE_OP_FULL_TO_LEGAL};
  try {
    // Both names are present, so only the depth can cause the exception. FAIL() returns from the
    // test if nothing is thrown, and an exception of another type would not be caught here.
    tessik_build_range_wrapper_glsl(one, 9, "a", "b");
    FAIL() << "depth 9 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "range conversion bit depth must be 8, 10, 12, or 16");
  }
  // The cast gives both list elements the type const char*; a bare nullptr would stop the compiler
  // deducing a common type. Null and empty names are refused alike.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    try {
      tessik_build_range_wrapper_glsl(one, 10, name, "b");
      FAIL() << "missing name accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "range conversion wrapper needs function names");
    }
  }
}

TEST(TessikGlsl, HybridDeclaresItsLutAndFallsBackOutsideTheDomain) {
  const std::string text = tessik_build_semantic_hybrid_glsl(33, "lut_sampler", "OCIOMain", {0.0, 1.0});
  // A 33-point edge has 32 as its last texel index, hence the maximum of 32.0. texelFetch reads
  // whole texels, so interpolation has to happen in the shader, not in the sampler's filter.
  for (const char* s : {"uniform sampler3D lut_sampler;", "const float TESSIK_SEMANTIC_MAX = 32.0;",
                        "const float TESSIK_DOMAIN_MIN = 0;", "const float TESSIK_DOMAIN_MAX = 1;",
                        "const float TESSIK_DOMAIN_SPAN = 1;", "texelFetch(lut_sampler, p, 0).rgb",
                        "vec4 tessik_hybrid_transform(vec4 color) {", "return OCIOMain(vec4(color.rgb, 1.0));"}) {
    EXPECT_TRUE(has(text, s)) << s;
  }
}

// Independent reference using the compiler's _Float16 conversion. The bits are copied with memcpy
// because reading them through a uint16_t pointer would break the aliasing rules.
uint16_t reference_half(float v) {
  const _Float16 h = static_cast<_Float16>(v);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

TEST(TessikGlsl, HalfFloatRoundsToNearestEven) {
  struct Case {
    float in;
    uint16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 65504 is the largest finite half. 65520 lies midway between it and 65536 and rounds to
  // infinity, while 65519 still rounds down. The smallest subnormal is 2^-24, so 2^-25 is a tie
  // that goes to zero, but 1.5 * 2^-25 is above the tie and becomes 1.
  const Case cases[] = {
      {1.0f, 0x3C00},         {65504.0f, 0x7BFF},       {65519.0f, 0x7BFF},      {65520.0f, 0x7C00},
      {-0.0f, 0x8000},        {0.0f, 0x0000},           {inf, 0x7C00},           {-inf, 0xFC00},
      {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -25), 0x0000},  // tie to even: zero
      {std::ldexp(1.5f, -25), 0x0001}, {std::ldexp(3.0f, -25), 0x0002},  // 1.5 ulp ties up to even 2
      {std::ldexp(1.0f, -26), 0x0000}, {-std::ldexp(1.0f, -14), 0x8400}, {0.1f, 0x2E66},
      {1.0009765625f, 0x3C01}, {1.00048828125f, 0x3C00},  // exactly half way above 1.0: stays even
  };
  for (const auto& c : cases) EXPECT_EQ(tessik_f32_to_f16_rne(c.in), c.out) << c.in;
  // NaNs are compared as bit patterns, since a NaN never equals itself. The result is one quiet
  // NaN pattern with the sign kept.
  EXPECT_EQ(tessik_f32_to_f16_rne(std::nanf("")), 0x7E00);
  EXPECT_EQ(tessik_f32_to_f16_rne(-std::nanf("")), 0xFE00);

  // Every exponent, random mantissas, against the compiler's own conversion.
  std::mt19937 rng(7);
  std::vector<float> values;
  // The exponents cover all the regimes of a half: values that vanish to zero, subnormals from
  // 2^-24, normals from 2^-14 to 2^15, and overflow at 2^16 and 2^17.
  for (int e = -30; e <= 17; ++e) {
    for (int i = 0; i < 2000; ++i) {
      const float m = 1.0f + std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
      values.push_back((i & 1 ? -1.0f : 1.0f) * std::ldexp(m, e));
    }
  }
  std::vector<uint16_t> out(values.size());
  tessik_f32_to_f16_rne_array(values.data(), out.data(), values.size());
  // The assertion stops at the first mismatch, so one conversion error does not print thousands of
  // the 96000 values.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], reference_half(values[i])) << values[i];
  tessik_f32_to_f16_rne_array(nullptr, out.data(), 3);  // absent arrays do nothing
  tessik_f32_to_f16_rne_array(values.data(), nullptr, 3);
}

}  // namespace
