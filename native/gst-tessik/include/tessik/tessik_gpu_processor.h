// The OpenColorIO side of tessikconvert: a C interface over an opaque
// processor handle. A processor holds the description of one transform and
// builds from it the GLSL program text, the LUT textures and uniform values
// that program needs, and optionally a baked 3D LUT (the semantic LUT).
// It makes no GL calls; operations that can fail return a boolean and log
// their own reason; strings handed out stay owned by the processor.
#pragma once

#include <glib.h>

#include "tessik/tessik_packed_glsl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  TESSIK_INTERPOLATION_TETRAHEDRAL = 0,
  TESSIK_INTERPOLATION_TRILINEAR = 1,
} TessikInterpolation;

typedef enum {
  TESSIK_INPUT_RANGE_UNSET = 0,
  TESSIK_INPUT_RANGE_LIMITED = 1,
  TESSIK_INPUT_RANGE_FULL = 2,
} TessikInputRange;

typedef enum {
  TESSIK_INPUT_MATRIX_UNSET = 0,
  TESSIK_INPUT_MATRIX_BT709 = 1,
  TESSIK_INPUT_MATRIX_BT2020 = 2,
} TessikInputMatrix;

typedef enum {
  TESSIK_TRANSFORM_NONE = 0,
  TESSIK_TRANSFORM_COLORSPACE = 1,
  TESSIK_TRANSFORM_DISPLAY_VIEW = 2,
  TESSIK_TRANSFORM_INVERSE_DISPLAY = 3,
  TESSIK_TRANSFORM_FILE = 4,
  TESSIK_TRANSFORM_IDENTITY = 5,
} TessikTransformType;

typedef struct TessikProcessor TessikProcessor;

TessikProcessor* tessik_processor_new(void);
void tessik_processor_free(TessikProcessor* proc);
gboolean tessik_processor_ocio_available(void);
// Built-in configuration name for an alias; the result is a static string
// or the given name itself.
const char* tessik_resolve_builtin_config(const char* name);

void tessik_processor_set_interpolation(TessikProcessor* proc, TessikInterpolation interpolation);
void tessik_processor_set_bake(TessikProcessor* proc, gboolean bake, guint size);
void tessik_processor_set_ycbcr_ingress(TessikProcessor* proc, int format, int range, int matrix, int bit_depth);
void tessik_processor_set_ycbcr_egress(TessikProcessor* proc, int format, int range, int matrix, int bit_depth);
gboolean tessik_processor_set_range_operations(TessikProcessor* proc, const char* operations, guint bit_depth);
void tessik_processor_set_identity_transform(TessikProcessor* proc);
gboolean tessik_processor_set_config(TessikProcessor* proc, const char* config);
void tessik_processor_set_colorspace_transform(TessikProcessor* proc, const char* src, const char* dst);
void tessik_processor_set_display_view_transform(TessikProcessor* proc, const char* src, const char* display,
                                                 const char* view);
void tessik_processor_set_inverse_display_transform(TessikProcessor* proc, const char* src_display,
                                                    const char* src_view, const char* display, const char* view,
                                                    const char* dst);
void tessik_processor_set_egress_colorspace(TessikProcessor* proc, const char* colorspace);
void tessik_processor_set_look(TessikProcessor* proc, const char* look);
gboolean tessik_processor_set_file_transform(TessikProcessor* proc, const char* path);

gboolean tessik_processor_build_gpu(TessikProcessor* proc);

const char* tessik_processor_get_vertex_shader(TessikProcessor* proc);
const char* tessik_processor_get_fragment_shader(TessikProcessor* proc);

guint tessik_processor_get_num_textures(TessikProcessor* proc);
gboolean tessik_processor_get_texture_info(TessikProcessor* proc, guint index, const char** sampler_name,
                                           guint* width, guint* height, guint* channels, guint* filter);
gboolean tessik_processor_get_texture_data(TessikProcessor* proc, guint index, const float** data,
                                           gsize* size_bytes);

guint tessik_processor_get_num_3d_textures(TessikProcessor* proc);
gboolean tessik_processor_get_3d_texture_info(TessikProcessor* proc, guint index, const char** sampler_name,
                                              guint* edge, guint* filter);
gboolean tessik_processor_get_3d_texture_data(TessikProcessor* proc, guint index, const float** data,
                                              gsize* size_bytes);

gboolean tessik_processor_has_3dlut(TessikProcessor* proc);
guint tessik_processor_get_3dlut_size(TessikProcessor* proc);
gboolean tessik_processor_get_3dlut_data(TessikProcessor* proc, const float** data, gsize* size_bytes);
const char* tessik_processor_get_lut_texture_name(TessikProcessor* proc);
guint tessik_processor_get_3dlut_interpolation(TessikProcessor* proc);

guint tessik_processor_get_num_uniforms(TessikProcessor* proc);
gboolean tessik_processor_get_uniform_info(TessikProcessor* proc, guint index, const char** name, guint* count);
gboolean tessik_processor_get_uniform_data(TessikProcessor* proc, guint index, const float** data);

gboolean tessik_processor_has_semantic_lut(TessikProcessor* proc);
guint tessik_processor_get_semantic_lut_size(TessikProcessor* proc);
gboolean tessik_processor_semantic_lut_is_float32(TessikProcessor* proc);
gboolean tessik_processor_get_semantic_lut_data(TessikProcessor* proc, const float** data, gsize* size_bytes);
const char* tessik_processor_get_semantic_lut_texture_name(TessikProcessor* proc);

#ifdef __cplusplus
}
#endif
