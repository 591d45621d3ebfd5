// GLSL text builders around the OpenColorIO function of the tessikconvert
// fragment shader: packed Y'CbCr 4:2:2 decode (ingress) and encode (egress),
// the main functions that tie them to the colour transform, the full/legal
// range wrapper, the tetrahedral lookup of a baked LUT, and float-to-half
// conversion for uploading that LUT. Every builder is a pure function.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

typedef enum {
  TESSIK_PACKED_NONE = 0,
  TESSIK_PACKED_UYVY = 1,
  TESSIK_PACKED_V210 = 2,
} TessikPackedFormat;

typedef enum {
  TESSIK_RANGE_OP_FULL_TO_LEGAL = 0,
  TESSIK_RANGE_OP_LEGAL_TO_FULL = 1,
} TessikRangeOperation;

// Ingress: format (TessikPackedFormat), range (1 limited, 2 full),
// matrix (1 BT.709, 2 BT.2020), bit depth (8 or 10).
typedef struct {
  int32_t format;
  int32_t range;
  int32_t matrix;
  int32_t bit_depth;
} TessikYcbcrConfig;

// Egress: same four members.
typedef struct {
  int32_t format;
  int32_t range;
  int32_t matrix;
  int32_t bit_depth;
} TessikYcbcrOutputConfig;

typedef struct {
  double min;
  double max;
} TessikSemanticDomain;

int tessik_packed_format_from_name_c(const char* name);
int tessik_packed_format_bit_depth_c(int format);
int tessik_ycbcr_config_valid_c(int format, int range, int matrix, int bit_depth);
int tessik_ycbcr_output_config_valid_c(int format, int range, int matrix, int bit_depth);

// Newly allocated copies (release with free()); NULL when allocation fails.
char* tessik_ycbcr_decode_glsl_c(int format, int range, int matrix, int bit_depth);
char* tessik_ycbcr_encode_glsl_c(int format, int range, int matrix, int bit_depth);
char* tessik_fused_main_glsl_c(int lut3d, const char* name);
char* tessik_fused_main_packed_glsl_c(int format, int range, int matrix, int bit_depth, int lut3d,
                                      const char* name);

uint16_t tessik_f32_to_f16_rne(float value);
void tessik_f32_to_f16_rne_array(const float* in, uint16_t* out, size_t count);

#ifdef __cplusplus
}  // extern "C"

TessikPackedFormat tessik_packed_format_from_name(const char* name);
int tessik_packed_format_bit_depth(TessikPackedFormat format);
bool tessik_ycbcr_config_valid(const TessikYcbcrConfig& config);
bool tessik_ycbcr_output_config_valid(const TessikYcbcrOutputConfig& config);

std::string tessik_build_ycbcr_decode_glsl(const TessikYcbcrConfig& config);
std::string tessik_build_ycbcr_encode_glsl(const TessikYcbcrOutputConfig& config);
std::string tessik_build_fused_main_glsl(bool lut3d, const std::string& function_name);
std::string tessik_build_fused_main_packed_glsl(const TessikYcbcrOutputConfig& config, bool lut3d,
                                                const std::string& function_name);
std::string tessik_build_rgb_main_packed_glsl(const TessikYcbcrOutputConfig& config, bool lut3d,
                                              const std::string& function_name);
// Throws std::invalid_argument on a bad depth or a missing function name.
std::string tessik_build_range_wrapper_glsl(const std::vector<TessikRangeOperation>& operations,
                                            unsigned bit_depth, const char* inner_name,
                                            const char* wrapper_name);
std::string tessik_build_semantic_hybrid_glsl(unsigned lut_edge, const std::string& sampler_name,
                                              const std::string& ocio_function_name,
                                              const TessikSemanticDomain& domain);

// Shortest general form with 17 significant digits ("%.17g").
std::string tessik_format_g17(double value);
#endif
