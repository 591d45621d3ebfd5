/*
 * Turns packed-video colour settings into GLSL source text, and converts 32-bit floats to half
 * floats. The decode builder emits functions that fetch Y'CbCr codes from a packed texture and
 * return RGB, the encode builder emits the way back to codes, and the main builders emit a main()
 * that joins them around a colour transform declared elsewhere in the shader. GLSL needs
 * declarations before use, so decode and encode text must precede the main text that calls them.
 * The builders keep no state and expect settings that the config validators accept.
 */
#include "tessik/tessik_packed_glsl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

struct MatrixText {
  const char* wr;
  const char* wg;
  const char* wb;
  const char* kr;   // R = Y + kr * Cr
  const char* kg1;  // G = Y - kg1 * Cb - kg2 * Cr
  const char* kg2;
  const char* kb;   // B = Y + kb * Cb
};

constexpr MatrixText kBt709{"0.2126", "0.7152", "0.0722", "1.5748", "0.18732427", "0.46812427", "1.8556"};
constexpr MatrixText kBt2020{"0.2627", "0.6780", "0.0593", "1.4746", "0.16455313", "0.57134428", "1.8814"};

// Ties integer codes to nominal values by code = offset + value * scale; max turns a normalised
// texel back into a code. Luma runs from 0 to 1 and chroma from -0.5 to 0.5, so limited 8-bit
// chroma spans 128 - 112 = 16 to 128 + 112 = 240.
struct CodeText {
  const char* max;
  const char* luma_offset;
  const char* luma_scale;
  const char* chroma_offset;
  const char* chroma_scale;
};

// The limited 10-bit offsets and scales are four times the 8-bit ones (16 to 64, 219 to 876, 224
// to 896), but max is 1023, not 4 * 255 = 1020.
constexpr CodeText k8Limited{"255.0", "16.0", "219.0", "128.0", "224.0"};
constexpr CodeText k8Full{"255.0", "0.0", "255.0", "128.0", "255.0"};
constexpr CodeText k10Limited{"1023.0", "64.0", "876.0", "512.0", "896.0"};
constexpr CodeText k10Full{"1023.0", "0.0", "1023.0", "512.0", "1023.0"};

// Unrecognised members fall back to UYVY, limited, BT.709 and 8 bits:
// the builders do not validate, their callers do.
bool is_v210(int32_t format) { return format == TESSIK_PACKED_V210; }
bool is_full(int32_t range) { return range == 2; }
bool is_bt2020(int32_t matrix) { return matrix == 2; }
bool is_10bit(int32_t depth) { return depth == 10; }

const MatrixText& matrix_text(int32_t matrix) { return is_bt2020(matrix) ? kBt2020 : kBt709; }

// Bit depth, not pixel format, picks the table. A v210 config carrying depth 8 would be scaled by
// 255, which is why tessik_ycbcr_config_valid_c refuses that pairing.
const CodeText& code_text(int32_t depth, int32_t range) {
  if (is_10bit(depth)) return is_full(range) ? k10Full : k10Limited;
  return is_full(range) ? k8Full : k8Limited;
}

// The result lands inside a // line of the generated shader, so it must stay free of line breaks.
std::string describe(int32_t format, int32_t range, int32_t matrix, int32_t depth) {
  return std::string(is_v210(format) ? "v210" : "UYVY") + ", " + (is_full(range) ? "full" : "limited") +
         " range, " + (is_bt2020(matrix) ? "bt2020" : "bt709") + ", " + std::to_string(depth) + "-bit";
}

// Copies the text with its terminator into a malloc block that the caller owns and must release
// with free. Returns null when the allocation fails.
char* dup_text(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Shared body of both packed main builders. With lut3d set, name is a sampler handed to
// lut3dInterp; otherwise it is a function taking and returning a vec4. The emitted text relies on
// tex, fragColor, tessik_encode_ycbcr and tessik_quantize being declared above it, and on
// tessik_decode_ycbcr_at as well when fused.
std::string build_main_packed_glsl(const TessikYcbcrOutputConfig& config, bool lut3d, const std::string& name,
                                   bool fused) {
  const char* var = fused ? "ycbcr_rgb" : "source_rgb";
  std::string s;
  s += "uniform int tessik_width;\n";
  s += "vec3 tessik_ocio_rgb(int px, int row) {\n";
  // Pairs and six-pixel groups can reach past the right edge, and there the last pixel is
  // repeated. At width 64 the last v210 group starts at pixel 60 and asks for 64 and 65, which
  // both read pixel 63. tessik_width therefore has to be the picture width in pixels, not the
  // number of output texels.
  s += "    int spx = clamp(px, 0, tessik_width - 1);\n";
  if (fused) {
    s += "    vec3 ycbcr_rgb = tessik_decode_ycbcr_at(tex, spx, row);\n";
  } else {
    s += "    vec3 source_rgb = texelFetch(tex, ivec2(spx, row), 0).rgb;\n";
  }
  if (lut3d) {
    s += "    return lut3dInterp(" + name + ", " + var + ");\n";
  } else {
    s += "    return " + name + "(vec4(" + var + ", 1.0)).rgb;\n";
  }
  s += "}\n";
  s += "vec3 tessik_px_ycbcr(int px, int row) {\n";
  s += "    return tessik_encode_ycbcr(tessik_ocio_rgb(px, row));\n";
  s += "}\n";
  s += "float tessik_luma(int px, int row) {\n";
  s += "    return tessik_px_ycbcr(px, row).x;\n";
  s += "}\n";
  // Averages the unrounded codes of two already transformed pixels, Cb in x and Cr in y, so
  // rounding happens once, in tessik_quantize. Codes 100 and 101 average to 100.5 and are stored
  // as 101.
  s += "vec2 tessik_pair_chroma(int pa, int pb, int row) {\n";
  s += "    vec3 a = tessik_px_ycbcr(pa, row);\n";
  s += "    vec3 b = tessik_px_ycbcr(pb, row);\n";
  s += "    return vec2((a.y + b.y) * 0.5, (a.z + b.z) * 0.5);\n";
  s += "}\n";
  s += "void main() {\n";
  // gl_FragCoord sits on pixel centres, so truncating 7.5 gives row 7.
  s += "    int row = int(gl_FragCoord.y);\n";
  if (is_v210(config.format)) {
    s += "    // One output texel is one 32-bit v210 word: six pixels per four words.\n";
    s += "    int tx = int(gl_FragCoord.x);\n";
    // Output column 9 is group 2, word 1, with p0 = 12. It stores Y of pixel 13, Cb of the pair
    // 14/15 and Y of pixel 14.
    s += "    int grp = tx / 4;\n";
    s += "    int k = tx - grp * 4;\n";
    s += "    int p0 = grp * 6;\n";
    s += "    float c0;\n";
    s += "    float c1;\n";
    s += "    float c2;\n";
    // The component order in these four branches must mirror the fetches in
    // tessik_build_ycbcr_decode_glsl; a swap on one side alone mixes up luma and chroma.
    s += "    if (k == 0) {\n";
    s += "        vec2 ch = tessik_pair_chroma(p0, p0 + 1, row);\n";
    s += "        c0 = ch.x;\n";
    s += "        c1 = tessik_luma(p0, row);\n";
    s += "        c2 = ch.y;\n";
    s += "    } else if (k == 1) {\n";
    s += "        c0 = tessik_luma(p0 + 1, row);\n";
    s += "        c1 = tessik_pair_chroma(p0 + 2, p0 + 3, row).x;\n";
    s += "        c2 = tessik_luma(p0 + 2, row);\n";
    s += "    } else if (k == 2) {\n";
    s += "        c0 = tessik_pair_chroma(p0 + 2, p0 + 3, row).y;\n";
    s += "        c1 = tessik_luma(p0 + 3, row);\n";
    s += "        c2 = tessik_pair_chroma(p0 + 4, p0 + 5, row).x;\n";
    s += "    } else {\n";
    s += "        c0 = tessik_luma(p0 + 4, row);\n";
    s += "        c1 = tessik_pair_chroma(p0 + 4, p0 + 5, row).y;\n";
    s += "        c2 = tessik_luma(p0 + 5, row);\n";
    s += "    }\n";
    // Three ten-bit components fill 30 of the word's 32 bits; the zero alpha keeps the remaining
    // two clear.
    s += "    fragColor = vec4(tessik_quantize(c0), tessik_quantize(c1), tessik_quantize(c2), 0.0);\n";
  } else {
    s += "    // One output texel per pixel: red = the chroma stored at this column, green = luma.\n";
    s += "    int px = int(gl_FragCoord.x);\n";
    // Clears the low bit to find the pair's even column: px 7 gives pa 6, and being odd it stores
    // Cr.
    s += "    int pa = px - (px & 1);\n";
    s += "    vec2 ch = tessik_pair_chroma(pa, pa + 1, row);\n";
    s += "    float chroma = ((px & 1) == 0) ? ch.x : ch.y;\n";
    s += "    float y = tessik_luma(px, row);\n";
    s += "    fragColor = vec4(tessik_quantize(chroma), tessik_quantize(y), 0.0, 1.0);\n";
  }
  s += "}\n";
  return s;
}

}  // namespace

std::string tessik_format_g17(double value) {
  // Seventeen significant digits are enough to read the same double back. The longest result, sign
  // and exponent included, is about 24 characters, well inside the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// The match is exact and case-sensitive, so "V210" gives TESSIK_PACKED_NONE, as null does.
TessikPackedFormat tessik_packed_format_from_name(const char* name) {
  if (name == nullptr) return TESSIK_PACKED_NONE;
  if (std::strcmp(name, "UYVY") == 0) return TESSIK_PACKED_UYVY;
  if (std::strcmp(name, "v210") == 0) return TESSIK_PACKED_V210;
  return TESSIK_PACKED_NONE;
}

// The 0 for an unknown format equals no accepted depth, so it cannot pass the comparison in the
// validator.
int tessik_packed_format_bit_depth(TessikPackedFormat format) {
  switch (format) {
    case TESSIK_PACKED_UYVY: return 8;
    case TESSIK_PACKED_V210: return 10;
    default: return 0;
  }
}

// Forwards to the C function so that the rules live in one place.
bool tessik_ycbcr_config_valid(const TessikYcbcrConfig& c) {
  return tessik_ycbcr_config_valid_c(c.format, c.range, c.matrix, c.bit_depth) != 0;
}

bool tessik_ycbcr_output_config_valid(const TessikYcbcrOutputConfig& c) {
  return tessik_ycbcr_output_config_valid_c(c.format, c.range, c.matrix, c.bit_depth) != 0;
}

// Emits tessik_decode_ycbcr_at, which reads a chosen pixel, and tessik_decode_ycbcr, which reads
// the one under the current fragment. The packed mains need the first, because one output texel
// draws on several source pixels. Neither clamps: px must already lie inside the picture, and the
// RGB may fall outside 0 to 1.
std::string tessik_build_ycbcr_decode_glsl(const TessikYcbcrConfig& c) {
  const MatrixText& m = matrix_text(c.matrix);
  const CodeText& k = code_text(c.bit_depth, c.range);
  std::string s;
  s += "// Fused DeckLink YCbCr -> float RGB ingress (" + describe(c.format, c.range, c.matrix, c.bit_depth) + ").\n";
  s += "// Integer texel addressing (texelFetch) \u2014 never interpolates packed words.\n";
  s += "vec3 tessik_decode_ycbcr_at(sampler2D packed_tex, int px, int row) {\n";
  s += "    float y_n;\n";
  s += "    float cb_n;\n";
  s += "    float cr_n;\n";
  if (is_v210(c.format)) {
    s += "    // v210: six pixels in four 32-bit words, each word one texel (Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y).\n";
    // Pixel 15 is group 2, p = 3, base = 8. Its luma is green of texel 10; its pair is cp = 1, so
    // Cb is green of texel 9 and Cr is red of texel 10.
    s += "    int grp = px / 6;\n";
    s += "    int p = px - grp * 6;\n";
    s += "    int base = grp * 4;\n";
    s += "    if (p == 0) {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base, row), 0).g;\n";
    s += "    } else if (p == 1) {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base + 1, row), 0).r;\n";
    s += "    } else if (p == 2) {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base + 1, row), 0).b;\n";
    s += "    } else if (p == 3) {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base + 2, row), 0).g;\n";
    s += "    } else if (p == 4) {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base + 3, row), 0).r;\n";
    s += "    } else {\n";
    s += "        y_n = texelFetch(packed_tex, ivec2(base + 3, row), 0).b;\n";
    s += "    }\n";
    s += "    // Chroma of the pixel's own 4:2:2 pair.\n";
    s += "    int cp = p / 2;\n";
    s += "    if (cp == 0) {\n";
    s += "        cb_n = texelFetch(packed_tex, ivec2(base, row), 0).r;\n";
    s += "        cr_n = texelFetch(packed_tex, ivec2(base, row), 0).b;\n";
    s += "    } else if (cp == 1) {\n";
    s += "        cb_n = texelFetch(packed_tex, ivec2(base + 1, row), 0).g;\n";
    s += "        cr_n = texelFetch(packed_tex, ivec2(base + 2, row), 0).r;\n";
    s += "    } else {\n";
    s += "        cb_n = texelFetch(packed_tex, ivec2(base + 2, row), 0).b;\n";
    s += "        cr_n = texelFetch(packed_tex, ivec2(base + 3, row), 0).g;\n";
    s += "    }\n";
  } else {
    s += "    // UYVY: one texel per pixel, red = the chroma stored at that column, green = luma.\n";
    s += "    // The even column of a pair holds Cb, the odd one Cr.\n";
    // Both pixels of a pair share one chroma sample without interpolation: px 7 and px 6 each read
    // Cb from column 6 and Cr from column 7.
    s += "    int cbx = px - (px & 1);\n";
    s += "    y_n = texelFetch(packed_tex, ivec2(px, row), 0).g;\n";
    s += "    cb_n = texelFetch(packed_tex, ivec2(cbx, row), 0).r;\n";
    s += "    cr_n = texelFetch(packed_tex, ivec2(cbx + 1, row), 0).r;\n";
  }
  // Undoes the texture's normalisation before the offsets apply. In limited 8-bit, a texel of
  // 235/255 becomes code 235, and (235 - 16) / 219 gives Y = 1.
  s += std::string("    float y_code  = y_n  * ") + k.max + ";\n";
  s += std::string("    float cb_code = cb_n * ") + k.max + ";\n";
  s += std::string("    float cr_code = cr_n * ") + k.max + ";\n";
  s += std::string("    float Y  = (y_code  - ") + k.luma_offset + ") / " + k.luma_scale + ";\n";
  s += std::string("    float Cb = (cb_code - ") + k.chroma_offset + ") / " + k.chroma_scale + ";\n";
  s += std::string("    float Cr = (cr_code - ") + k.chroma_offset + ") / " + k.chroma_scale + ";\n";
  s += std::string("    float R = Y + ") + m.kr + " * Cr;\n";
  s += std::string("    float G = Y - ") + m.kg1 + " * Cb - " + m.kg2 + " * Cr;\n";
  s += std::string("    float B = Y + ") + m.kb + " * Cb;\n";
  s += "    return vec3(R, G, B);\n";
  s += "}\n";
  s += "vec3 tessik_decode_ycbcr(sampler2D packed_tex) {\n";
  s += "    return tessik_decode_ycbcr_at(packed_tex, int(gl_FragCoord.x), int(gl_FragCoord.y));\n";
  s += "}\n";
  return s;
}

// Emits tessik_encode_ycbcr, which returns unrounded codes, and tessik_quantize, which rounds and
// normalises them. They are separate so that chroma can be averaged in between. White in limited
// 8-bit gives Y 235 with Cb and Cr at 128.
std::string tessik_build_ycbcr_encode_glsl(const TessikYcbcrOutputConfig& c) {
  const MatrixText& m = matrix_text(c.matrix);
  const CodeText& k = code_text(c.bit_depth, c.range);
  std::string s;
  s += "// Fused RGB -> packed Y'CbCr egress (" + describe(c.format, c.range, c.matrix, c.bit_depth) +
       "). Exact algebraic inverse of the decode.\n";
  s += "vec3 tessik_encode_ycbcr(vec3 rgb) {\n";
  s += std::string("    float Yf = ") + m.wr + " * rgb.r + " + m.wg + " * rgb.g + " + m.wb + " * rgb.b;\n";
  s += std::string("    float Cbf = (rgb.b - Yf) / ") + m.kb + ";\n";
  s += std::string("    float Crf = (rgb.r - Yf) / ") + m.kr + ";\n";
  s += std::string("    float y_code  = ") + k.luma_offset + " + Yf  * " + k.luma_scale + ";\n";
  s += std::string("    float cb_code = ") + k.chroma_offset + " + Cbf * " + k.chroma_scale + ";\n";
  s += std::string("    float cr_code = ") + k.chroma_offset + " + Crf * " + k.chroma_scale + ";\n";
  s += "    return vec3(y_code, cb_code, cr_code);\n";
  s += "}\n";
  s += "float tessik_quantize(float code) {\n";
  s += "    float q = floor(code + 0.5);\n";
  // Clamps to the whole code range, not to the nominal limits, so limited-range codes above 235
  // survive. At 8 bits, 250.6 becomes 251/255 and 300 becomes 1.
  s += std::string("    return clamp(q, 0.0, ") + k.max + ") / " + k.max + ";\n";
  s += "}\n";
  return s;
}

// Writes main() for packed input with RGB output, one fragment per pixel. The result is clamped to
// 0 to 1 here, unlike in the packed mains, which pass unclamped RGB to the encoder.
std::string tessik_build_fused_main_glsl(bool lut3d, const std::string& name) {
  std::string s;
  s += "void main() {\n";
  s += "    vec3 ycbcr_rgb = tessik_decode_ycbcr(tex);\n";
  if (lut3d) {
    s += "    vec3 ocio_rgb = lut3dInterp(" + name + ", ycbcr_rgb);\n";
    s += "    fragColor = vec4(clamp(ocio_rgb, 0.0, 1.0), 1.0);\n";
  } else {
    s += "    vec4 ocio_out = " + name + "(vec4(ycbcr_rgb, 1.0));\n";
    s += "    fragColor = vec4(clamp(ocio_out.rgb, 0.0, 1.0), ocio_out.a);\n";
  }
  s += "}\n";
  return s;
}

// Packed input to packed output: pixels come through tessik_decode_ycbcr_at, so the decode text
// must be in the shader too.
std::string tessik_build_fused_main_packed_glsl(const TessikYcbcrOutputConfig& config, bool lut3d,
                                                const std::string& name) {
  return build_main_packed_glsl(config, lut3d, name, true);
}

// RGB input to packed output: pixels are fetched straight from tex, so no decode text is needed.
std::string tessik_build_rgb_main_packed_glsl(const TessikYcbcrOutputConfig& config, bool lut3d,
                                              const std::string& name) {
  return build_main_packed_glsl(config, lut3d, name, false);
}

// Emits a function that calls inner_name and then applies the range operations to its result,
// leaving alpha alone. The inner function must be declared earlier in the shader.
std::string tessik_build_range_wrapper_glsl(const std::vector<TessikRangeOperation>& operations,
                                            unsigned bit_depth, const char* inner_name,
                                            const char* wrapper_name) {
  // No operations means no wrapper, and this comes before the checks, so an unset bit depth is
  // fine in that case.
  if (operations.empty()) return {};
  if (bit_depth != 8 && bit_depth != 10 && bit_depth != 12 && bit_depth != 16) {
    throw std::invalid_argument("range conversion bit depth must be 8, 10, 12, or 16");
  }
  if (inner_name == nullptr || *inner_name == '\0' || wrapper_name == nullptr || *wrapper_name == '\0') {
    throw std::invalid_argument("range conversion wrapper needs function names");
  }
  // At 10 bits scale is 4 and max_code 1023, so legal_min is 64/1023 and legal_span is 940/1023 -
  // 64/1023 = 876/1023.
  const double scale = std::ldexp(1.0, static_cast<int>(bit_depth) - 8);
  const double max_code = std::ldexp(1.0, static_cast<int>(bit_depth)) - 1.0;
  const double legal_min = (scale * 16.0) / max_code;
  const double legal_span = (scale * 235.0) / max_code - legal_min;
  std::string s;
  s += std::string("vec4 ") + wrapper_name + "(vec4 inPixel) {\n";
  s += std::string("    vec4 ranged = ") + inner_name + "(inPixel);\n";
  s += "    const float TESSIK_LEGAL_MIN = " + tessik_format_g17(legal_min) + ";\n";
  s += "    const float TESSIK_LEGAL_SPAN = " + tessik_format_g17(legal_span) + ";\n";
  // Operations run in list order, and any value other than TESSIK_RANGE_OP_FULL_TO_LEGAL is taken
  // as legal to full.
  for (TessikRangeOperation op : operations) {
    if (op == TESSIK_RANGE_OP_FULL_TO_LEGAL) {
      s += "    ranged.rgb = vec3(TESSIK_LEGAL_MIN) + ranged.rgb * TESSIK_LEGAL_SPAN;\n";
    } else {
      s += "    ranged.rgb = (ranged.rgb - vec3(TESSIK_LEGAL_MIN)) / TESSIK_LEGAL_SPAN;\n";
    }
  }
  s += "    return ranged;\n";
  s += "}\n";
  return s;
}

// Emits a transform that interpolates a 3D texture for colours inside the domain and calls
// ocio_name for the rest. edge is the node count per axis and must be at least 1, since edge - 1
// is unsigned; domain.max must exceed domain.min, because the span is a divisor.
std::string tessik_build_semantic_hybrid_glsl(unsigned edge, const std::string& sampler,
                                              const std::string& ocio_name, const TessikSemanticDomain& domain) {
  std::string s;
  s += "uniform sampler3D " + sampler + ";\n";
  s += "const float TESSIK_SEMANTIC_MAX = " + std::to_string(edge - 1) + ".0;\n";
  s += "const float TESSIK_DOMAIN_MIN = " + tessik_format_g17(domain.min) + ";\n";
  s += "const float TESSIK_DOMAIN_MAX = " + tessik_format_g17(domain.max) + ";\n";
  s += "const float TESSIK_DOMAIN_SPAN = " + tessik_format_g17(domain.max - domain.min) + ";\n";
  s += "bool tessik_in_semantic_domain(vec3 rgb) {\n";
  s += "    return all(greaterThanEqual(rgb, vec3(TESSIK_DOMAIN_MIN))) &&\n";
  s += "           all(lessThanEqual(rgb, vec3(TESSIK_DOMAIN_MAX)));\n";
  s += "}\n";
  s += "vec3 tessik_semantic_node(ivec3 p) {\n";
  s += "    return texelFetch(" + sampler + ", p, 0).rgb;\n";
  s += "}\n";
  s += "vec3 tessik_semantic_tetrahedral(vec3 rgb) {\n";
  s += "    vec3 normalized = (rgb - vec3(TESSIK_DOMAIN_MIN)) / TESSIK_DOMAIN_SPAN;\n";
  s += "    vec3 p = clamp(normalized * TESSIK_SEMANTIC_MAX, vec3(0.0), vec3(TESSIK_SEMANTIC_MAX));\n";
  s += "    vec3 lo = floor(p);\n";
  // At the top of the domain lo is already the last node. Capping hi there keeps the fetch inside
  // the texture, and f is 0, so v0 takes the whole weight.
  s += "    vec3 hi = min(lo + vec3(1.0), vec3(TESSIK_SEMANTIC_MAX));\n";
  s += "    vec3 f = p - lo;\n";
  s += "    ivec3 ilo = ivec3(lo);\n";
  s += "    ivec3 ihi = ivec3(hi);\n";
  s += "    vec3 v0 = tessik_semantic_node(ilo);\n";
  s += "    vec3 v3 = tessik_semantic_node(ihi);\n";
  s += "    vec3 v1;\n";
  s += "    vec3 v2;\n";
  s += "    vec4 w;\n";
  // Sorts the three fractions to pick one of six tetrahedra, all sharing the corners v0 and v3. v1
  // steps along the axis with the largest fraction and v2 adds the second. For f = (0.7, 0.4, 0.1)
  // the weights are 0.3, 0.3, 0.3 and 0.1, which sum to 1.
  s += "    if (f.r >= f.g) {\n";
  s += "        if (f.g >= f.b) {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ihi.r, ilo.g, ilo.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ihi.r, ihi.g, ilo.b));\n";
  s += "            w = vec4(1.0 - f.r, f.r - f.g, f.g - f.b, f.b);\n";
  s += "        } else if (f.r >= f.b) {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ihi.r, ilo.g, ilo.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ihi.r, ilo.g, ihi.b));\n";
  s += "            w = vec4(1.0 - f.r, f.r - f.b, f.b - f.g, f.g);\n";
  s += "        } else {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ilo.r, ilo.g, ihi.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ihi.r, ilo.g, ihi.b));\n";
  s += "            w = vec4(1.0 - f.b, f.b - f.r, f.r - f.g, f.g);\n";
  s += "        }\n";
  s += "    } else {\n";
  s += "        if (f.g <= f.b) {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ilo.r, ilo.g, ihi.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ilo.r, ihi.g, ihi.b));\n";
  s += "            w = vec4(1.0 - f.b, f.b - f.g, f.g - f.r, f.r);\n";
  s += "        } else if (f.r >= f.b) {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ilo.r, ihi.g, ilo.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ihi.r, ihi.g, ilo.b));\n";
  s += "            w = vec4(1.0 - f.g, f.g - f.r, f.r - f.b, f.b);\n";
  s += "        } else {\n";
  s += "            v1 = tessik_semantic_node(ivec3(ilo.r, ihi.g, ilo.b));\n";
  s += "            v2 = tessik_semantic_node(ivec3(ilo.r, ihi.g, ihi.b));\n";
  s += "            w = vec4(1.0 - f.g, f.g - f.b, f.b - f.r, f.r);\n";
  s += "        }\n";
  s += "    }\n";
  s += "    return w.x * v0 + w.y * v1 + w.z * v2 + w.w * v3;\n";
  s += "}\n";
  s += "vec4 tessik_hybrid_transform(vec4 color) {\n";
  s += "    if (tessik_in_semantic_domain(color.rgb)) {\n";
  s += "        return vec4(tessik_semantic_tetrahedral(color.rgb), color.a);\n";
  s += "    }\n";
  s += "    return " + ocio_name + "(vec4(color.rgb, 1.0));\n";
  s += "}\n";
  return s;
}

extern "C" {

int tessik_packed_format_from_name_c(const char* name) { return tessik_packed_format_from_name(name); }

int tessik_packed_format_bit_depth_c(int format) {
  return tessik_packed_format_bit_depth(static_cast<TessikPackedFormat>(format));
}

// Returns 1 for a usable combination, else 0. Range is 1 for limited and 2 for full, matrix 1 for
// BT.709 and 2 for BT.2020. The depth must be the format's own, so UYVY with 10 is refused.
int tessik_ycbcr_config_valid_c(int format, int range, int matrix, int bit_depth) {
  if (format != TESSIK_PACKED_UYVY && format != TESSIK_PACKED_V210) return 0;
  if (range != 1 && range != 2) return 0;
  if (matrix != 1 && matrix != 2) return 0;
  if (bit_depth != 8 && bit_depth != 10) return 0;
  return bit_depth == tessik_packed_format_bit_depth_c(format) ? 1 : 0;
}

int tessik_ycbcr_output_config_valid_c(int format, int range, int matrix, int bit_depth) {
  return tessik_ycbcr_config_valid_c(format, range, matrix, bit_depth);
}

char* tessik_ycbcr_decode_glsl_c(int format, int range, int matrix, int bit_depth) {
  return dup_text(tessik_build_ycbcr_decode_glsl(TessikYcbcrConfig{format, range, matrix, bit_depth}));
}

char* tessik_ycbcr_encode_glsl_c(int format, int range, int matrix, int bit_depth) {
  return dup_text(tessik_build_ycbcr_encode_glsl(TessikYcbcrOutputConfig{format, range, matrix, bit_depth}));
}

char* tessik_fused_main_glsl_c(int lut3d, const char* name) {
  // A null name becomes an empty string, because a std::string must not be built from a null
  // pointer.
  return dup_text(tessik_build_fused_main_glsl(lut3d != 0, name ? name : ""));
}

char* tessik_fused_main_packed_glsl_c(int format, int range, int matrix, int bit_depth, int lut3d,
                                      const char* name) {
  return dup_text(tessik_build_fused_main_packed_glsl(TessikYcbcrOutputConfig{format, range, matrix, bit_depth},
                                                      lut3d != 0, name ? name : ""));
}

// Converts to half precision, rounding to nearest with ties to even. 1.0 has exponent field 127,
// so e = 15 and the result is 0x3C00.
uint16_t tessik_f32_to_f16_rne(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exp = (bits >> 23) & 0xFFu;
  uint32_t mant = bits & 0x7FFFFFu;

  // Infinity keeps its sign; a NaN becomes one fixed quiet NaN with the sign kept and the payload
  // dropped.
  if (exp == 0xFFu) return static_cast<uint16_t>(sign | (mant != 0 ? 0x7E00u : 0x7C00u));
  if (exp <= 101u) return sign;  // below 2^-25: rounds to zero

  const int e = static_cast<int>(exp) - 127 + 15;
  // Values from 65536 up become infinity here. Those from 65520 up to that point get there through
  // the rounding carry below.
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Subnormal half: shift the full significand (with its hidden bit) down.
    mant |= 0x800000u;
    // At 2^-25, e is -10 and shift 24: half is 0 and the remainder is exactly halfway, so the tie
    // goes to even and yields 0. The next float up gives 1.
    const int shift = 14 - e;  // 14..24 for e in [0, -10]
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rem = mant & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // carries into the exponent, up to infinity
  return static_cast<uint16_t>(sign | half);
}

// Does nothing when either pointer is null; otherwise both must hold count elements.
void tessik_f32_to_f16_rne_array(const float* in, uint16_t* out, size_t count) {
  if (in == nullptr || out == nullptr) return;
  for (size_t i = 0; i < count; ++i) out[i] = tessik_f32_to_f16_rne(in[i]);
}

}  // extern "C"
