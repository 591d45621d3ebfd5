#include "tessik_element.h"

#include <gst/gl/gstglfuncs.h>
#include <gst/video/video.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef GL_TEXTURE_3D
#define GL_TEXTURE_3D 0x806F
#endif
#ifndef GL_TEXTURE_BINDING_3D
#define GL_TEXTURE_BINDING_3D 0x806A
#endif
#ifndef GL_TEXTURE_WRAP_R
#define GL_TEXTURE_WRAP_R 0x8072
#endif
#ifndef GL_MAX_3D_TEXTURE_SIZE
#define GL_MAX_3D_TEXTURE_SIZE 0x8073
#endif
#ifndef GL_RGB32F
#define GL_RGB32F 0x8815
#endif
#ifndef GL_RGB16F
#define GL_RGB16F 0x881B
#endif
#ifndef GL_R32F
#define GL_R32F 0x822E
#endif
#ifndef GL_HALF_FLOAT
#define GL_HALF_FLOAT 0x140B
#endif
#ifndef GL_VERTEX_ARRAY_BINDING
#define GL_VERTEX_ARRAY_BINDING 0x85B5
#endif
#ifndef GL_MAX_TEXTURE_IMAGE_UNITS
#define GL_MAX_TEXTURE_IMAGE_UNITS 0x8872
#endif

GST_DEBUG_CATEGORY_STATIC(gst_tessik_convert_debug);
#define GST_CAT_DEFAULT gst_tessik_convert_debug

enum {
  PROP_0,
  PROP_CONFIG,
  PROP_SRC,
  PROP_DST,
  PROP_SRC_DISPLAY,
  PROP_SRC_VIEW,
  PROP_DISPLAY,
  PROP_VIEW,
  PROP_EGRESS_COLORSPACE,
  PROP_LOOK,
  PROP_FILE,
  PROP_BAKE,
  PROP_BAKE_SIZE,
  PROP_INTERPOLATION,
  PROP_INPUT_RANGE,
  PROP_INPUT_MATRIX,
  PROP_INPUT_BIT_DEPTH,
  PROP_OUTPUT_RANGE,
  PROP_OUTPUT_MATRIX,
  PROP_OUTPUT_BIT_DEPTH,
  PROP_IDENTITY,
  PROP_RANGE_OPERATIONS,
  PROP_RANGE_BIT_DEPTH,
};

// GL memory of GStreamer 1.22 carries RGBA, RGB10A2_LE and UYVY; RGBA64_LE
// (1.24) and v210 (1.26) need a newer GL library, so they are not offered.
#define TESSIK_FORMATS "{ RGBA, RGB10A2_LE, UYVY }"
#define TESSIK_CAPS_BODY                                                                                  \
  "format = (string) " TESSIK_FORMATS ", width = (int) [ 1, max ], height = (int) [ 1, max ], "       \
  "framerate = (fraction) [ 0, max ], texture-target = (string) 2D"
#define TESSIK_CAPS                                                                                       \
  "video/x-raw(" GST_CAPS_FEATURE_MEMORY_GL_MEMORY "), " TESSIK_CAPS_BODY "; video/x-raw(ANY), " TESSIK_CAPS_BODY

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(TESSIK_CAPS));
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(TESSIK_CAPS));

G_DEFINE_TYPE(GstTessikConvert, gst_tessik_convert, GST_TYPE_GL_FILTER)

GType gst_tessik_interpolation_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {TESSIK_INTERPOLATION_TETRAHEDRAL, "Barycentric interpolation across the tetrahedron containing the sample",
       "tetrahedral"},
      {TESSIK_INTERPOLATION_TRILINEAR, "Eight-corner interpolation performed by the GPU texture unit", "trilinear"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, g_enum_register_static("GstTessikInterpolation", values));
  }
  return type;
}

GType gst_tessik_input_range_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {TESSIK_INPUT_RANGE_UNSET, "Unset \u2014 packed YCbCr ingress fails closed until specified", "unknown"},
      {TESSIK_INPUT_RANGE_LIMITED, "Limited (SMPTE narrow) range", "limited"},
      {TESSIK_INPUT_RANGE_FULL, "Full (PC) range", "full"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, g_enum_register_static("GstTessikInputRange", values));
  }
  return type;
}

GType gst_tessik_input_matrix_get_type(void) {
  static gsize type = 0;
  static const GEnumValue values[] = {
      {TESSIK_INPUT_MATRIX_UNSET, "Unset \u2014 packed YCbCr ingress fails closed until specified", "unknown"},
      {TESSIK_INPUT_MATRIX_BT709, "BT.709 luma coefficients", "bt709"},
      {TESSIK_INPUT_MATRIX_BT2020, "BT.2020 non-constant-luminance coefficients", "bt2020"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, g_enum_register_static("GstTessikInputMatrix", values));
  }
  return type;
}

namespace {

// The property values a rebuild works from, copied under the object lock.
struct Settings {
  std::string config;
  bool has_config = false;
  std::string src, dst, src_display, src_view, display, view, egress, look, file, range_operations;
  bool bake = false;
  guint bake_size = 33;
  gint interpolation = 0;
  gint input_range = 0, input_matrix = 0, output_range = 0, output_matrix = 0;
  guint input_bit_depth = 0, output_bit_depth = 0, range_bit_depth = 0;
  bool identity = false;
};

// Unset and empty strings both count as "not set".
const char* opt(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
std::string str(const gchar* s) { return s ? s : ""; }

Settings snapshot(GstTessikConvert* self) {
  Settings s;
  GST_OBJECT_LOCK(self);
  s.has_config = self->config != nullptr;
  s.config = str(self->config);
  s.src = str(self->src);
  s.dst = str(self->dst);
  s.src_display = str(self->src_display);
  s.src_view = str(self->src_view);
  s.display = str(self->display);
  s.view = str(self->view);
  s.egress = str(self->egress_colorspace);
  s.look = str(self->look);
  s.file = str(self->file);
  s.range_operations = str(self->range_operations);
  s.bake = self->bake;
  s.bake_size = self->bake_size;
  s.interpolation = self->interpolation;
  s.input_range = self->input_range;
  s.input_matrix = self->input_matrix;
  s.input_bit_depth = self->input_bit_depth;
  s.output_range = self->output_range;
  s.output_matrix = self->output_matrix;
  s.output_bit_depth = self->output_bit_depth;
  s.range_bit_depth = self->range_bit_depth;
  s.identity = self->identity;
  // A change made from now on leaves dirty set for the next frame.
  self->dirty = FALSE;
  GST_OBJECT_UNLOCK(self);
  return s;
}

void mark_dirty(GstTessikConvert* self) {
  GST_OBJECT_LOCK(self);
  self->dirty = TRUE;
  GST_OBJECT_UNLOCK(self);
}

const char* format_name(const GstVideoInfo* info) {
  GstVideoFormat format = GST_VIDEO_INFO_FORMAT(info);
  if (info->finfo == nullptr || format == GST_VIDEO_FORMAT_UNKNOWN) return nullptr;
  return gst_video_format_to_string(format);
}

struct PackedSide {
  const char* word;  // "ingress" or "egress"
  const char* prop;  // "input" or "output"
};

// Validates and hands over one packed side; returns false (logged) on refusal.
bool configure_packed(TessikProcessor* proc, const GstVideoInfo* info, gint range, gint matrix, guint bit_depth,
                      bool ingress, GstTessikConvert* self) {
  const char* name = format_name(info);
  const int format = tessik_packed_format_from_name_c(name);
  auto set = ingress ? tessik_processor_set_ycbcr_ingress : tessik_processor_set_ycbcr_egress;
  if (format == TESSIK_PACKED_NONE) {
    set(proc, 0, 0, 0, 0);
    return true;
  }
  const PackedSide side = ingress ? PackedSide{"ingress", "input"} : PackedSide{"egress", "output"};
  const int container = tessik_packed_format_bit_depth_c(format);
  if (bit_depth != 0 && static_cast<int>(bit_depth) != container) {
    GST_ERROR_OBJECT(self, "%s-bit-depth=%u contradicts negotiated packed format %s (%d-bit)", side.prop, bit_depth,
                     name, container);
    return false;
  }
  if (range == TESSIK_INPUT_RANGE_UNSET) {
    GST_ERROR_OBJECT(self, "packed YCbCr %s (%s) requires %s-range (limited|full) \u2014 refusing to guess", side.word,
                     name, side.prop);
    return false;
  }
  if (matrix == TESSIK_INPUT_MATRIX_UNSET) {
    GST_ERROR_OBJECT(self, "packed YCbCr %s (%s) requires %s-matrix (bt709|bt2020) \u2014 refusing to guess",
                     side.word, name, side.prop);
    return false;
  }
  const int depth = bit_depth != 0 ? static_cast<int>(bit_depth) : container;
  const bool valid = ingress ? tessik_ycbcr_config_valid_c(format, range, matrix, depth)
                             : tessik_ycbcr_output_config_valid_c(format, range, matrix, depth);
  if (!valid) {
    GST_ERROR_OBJECT(self, "invalid packed YCbCr %s config (format=%s range=%d matrix=%d depth=%d)", side.word, name,
                     range, matrix, depth);
    return false;
  }
  set(proc, format, range, matrix, depth);
  GST_INFO_OBJECT(self, "Fused DeckLink %s: %s range=%d matrix=%d depth=%d", side.word, name, range, matrix, depth);
  return true;
}

bool choose_transform(GstTessikConvert* self, const Settings& s) {
  TessikProcessor* proc = self->proc;
  if (s.identity) {
    if (opt(s.file) || opt(s.src) || opt(s.dst) || opt(s.display) || opt(s.view) || opt(s.src_display) ||
        opt(s.src_view) || opt(s.look) || opt(s.egress)) {
      GST_ERROR_OBJECT(self, "identity=true is exclusive with lut/colorspace/display/view/look properties");
      return false;
    }
    tessik_processor_set_identity_transform(proc);
    GST_INFO_OBJECT(self, "Identity transform: packer only, no OCIO");
    return true;
  }
  if (opt(s.file)) {
    if (!tessik_processor_set_file_transform(proc, s.file.c_str())) {
      GST_ERROR_OBJECT(self, "Failed to load LUT file: %s", s.file.c_str());
      return false;
    }
    GST_INFO_OBJECT(self, "Using LUT file transform: %s", s.file.c_str());
    return true;
  }
  if (!tessik_processor_set_config(proc, s.has_config ? s.config.c_str() : nullptr)) {
    GST_ERROR_OBJECT(self, "Failed to load OCIO config");
    return false;
  }
  if (opt(s.src_display) && opt(s.src_view)) {
    tessik_processor_set_inverse_display_transform(proc, opt(s.src_display), opt(s.src_view), opt(s.display),
                                                   opt(s.view), opt(s.dst));
  } else if (opt(s.display) && opt(s.view)) {
    tessik_processor_set_display_view_transform(proc, opt(s.src), opt(s.display), opt(s.view));
  } else if (opt(s.src) && opt(s.dst)) {
    tessik_processor_set_colorspace_transform(proc, opt(s.src), opt(s.dst));
  } else {
    GST_ERROR_OBJECT(self, "Must specify src/dst colorspaces, display/view, or file");
    return false;
  }
  tessik_processor_set_egress_colorspace(proc, opt(s.egress));
  tessik_processor_set_look(proc, opt(s.look));
  if (s.bake) {
    GST_INFO_OBJECT(self, "Fast render enabled: baking to %ux%ux%u LUT", s.bake_size, s.bake_size, s.bake_size);
  }
  return true;
}

bool compile_shader(GstTessikConvert* self, GstGLContext* context, const char* vertex, const char* fragment) {
  if (self->shader) {
    gst_object_unref(self->shader);
    self->shader = nullptr;
  }
  GError* error = nullptr;
  GstGLShader* shader = gst_gl_shader_new(context);
  GstGLSLStage* vs =
      gst_glsl_stage_new_with_string(context, GL_VERTEX_SHADER, GST_GLSL_VERSION_NONE, GST_GLSL_PROFILE_NONE, vertex);
  if (!gst_glsl_stage_compile(vs, &error)) {
    GST_ERROR_OBJECT(self, "Vertex shader compile failed: %s", error ? error->message : "unknown");
    g_clear_error(&error);
    gst_object_unref(gst_object_ref_sink(vs));
    gst_object_unref(shader);
    return false;
  }
  if (!gst_gl_shader_attach_unlocked(shader, vs)) {
    GST_ERROR_OBJECT(self, "Vertex shader compile failed: %s", "unknown");
    gst_object_unref(shader);
    return false;
  }
  GstGLSLStage* fs = gst_glsl_stage_new_with_string(context, GL_FRAGMENT_SHADER, GST_GLSL_VERSION_NONE,
                                                    GST_GLSL_PROFILE_NONE, fragment);
  if (!gst_glsl_stage_compile(fs, &error)) {
    GST_ERROR_OBJECT(self, "Fragment shader compile failed: %s", error ? error->message : "unknown");
    g_clear_error(&error);
    gst_object_unref(gst_object_ref_sink(fs));
    gst_object_unref(shader);
    return false;
  }
  if (!gst_gl_shader_attach_unlocked(shader, fs)) {
    GST_ERROR_OBJECT(self, "Fragment shader compile failed: %s", "unknown");
    gst_object_unref(shader);
    return false;
  }
  if (!gst_gl_shader_link(shader, &error)) {
    GST_ERROR_OBJECT(self, "Shader link failed: %s", error ? error->message : "unknown");
    g_clear_error(&error);
    gst_object_unref(shader);
    return false;
  }
  self->shader = shader;
  GST_DEBUG_OBJECT(self, "OCIO shader compiled and linked successfully");
  return true;
}

guint units_needed(GstTessikConvert* self) {
  return 1 + tessik_processor_get_num_textures(self->proc) + tessik_processor_get_num_3d_textures(self->proc) +
         (tessik_processor_has_semantic_lut(self->proc) ? 1 : 0);
}

void delete_names(const GstGLFuncs* gl, GLuint* names, guint& count) {
  if (gl && names && count > 0) gl->DeleteTextures(static_cast<GLsizei>(count), names);
  count = 0;
}

// Makes `names` hold exactly `wanted` generated texture names.
void ensure_names(const GstGLFuncs* gl, GLuint*& names, guint& capacity, guint& count, guint wanted) {
  if (capacity < wanted) {
    delete_names(gl, names, count);
    g_free(names);
    names = g_new0(GLuint, wanted);
    capacity = wanted;
  }
  if (count != wanted) {
    delete_names(gl, names, count);
    if (wanted > 0) gl->GenTextures(static_cast<GLsizei>(wanted), names);
    count = wanted;
  }
}

bool upload_semantic_lut(GstTessikConvert* self, const GstGLFuncs* gl) {
  TessikProcessor* proc = self->proc;
  const float* data = nullptr;
  gsize size_bytes = 0;
  if (!tessik_processor_get_semantic_lut_data(proc, &data, &size_bytes)) return false;
  const guint edge = tessik_processor_get_semantic_lut_size(proc);
  GLint max3d = 0;
  gl->GetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3d);
  if (max3d < static_cast<GLint>(edge)) {
    GST_ERROR_OBJECT(self, "semantic LUT edge %u exceeds GL_MAX_3D_TEXTURE_SIZE=%d", edge, max3d);
    return false;
  }
  if (self->semantic_tex == 0) gl->GenTextures(1, &self->semantic_tex);
  if (self->semantic_tex == 0) return false;

  GLint active = 0, bound3d = 0, alignment = 4;
  gl->GetIntegerv(GL_ACTIVE_TEXTURE, &active);
  gl->GetIntegerv(GL_TEXTURE_BINDING_3D, &bound3d);
  gl->GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  while (gl->GetError() != GL_NO_ERROR) {
  }
  gl->BindTexture(GL_TEXTURE_3D, self->semantic_tex);
  gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const bool f32 = tessik_processor_semantic_lut_is_float32(proc);
  const GLsizei e = static_cast<GLsizei>(edge);
  if (f32) {
    gl->TexImage3D(GL_TEXTURE_3D, 0, GL_RGB32F, e, e, e, 0, GL_RGB, GL_FLOAT, data);
  } else {
    std::vector<guint16> halves(size_bytes / sizeof(float));
    tessik_f32_to_f16_rne_array(data, halves.data(), halves.size());
    gl->TexImage3D(GL_TEXTURE_3D, 0, GL_RGB16F, e, e, e, 0, GL_RGB, GL_HALF_FLOAT, halves.data());
  }
  const GLenum err = gl->GetError();
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  gl->BindTexture(GL_TEXTURE_3D, static_cast<GLuint>(bound3d));
  gl->ActiveTexture(static_cast<GLenum>(active));
  if (err != GL_NO_ERROR) {
    GST_ERROR_OBJECT(self, "semantic LUT RGB%s allocation failed: GL error 0x%x", f32 ? "32F" : "16F", err);
    return false;
  }
  self->semantic_uploaded = TRUE;
  return true;
}

bool upload_3d_textures(GstTessikConvert* self, const GstGLFuncs* gl) {
  TessikProcessor* proc = self->proc;
  const guint count = tessik_processor_get_num_3d_textures(proc);
  GLint bound3d = 0, alignment = 4;
  gl->GetIntegerv(GL_TEXTURE_BINDING_3D, &bound3d);
  gl->GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  ensure_names(gl, self->tex3d, self->tex3d_capacity, self->tex3d_count, count);
  while (gl->GetError() != GL_NO_ERROR) {
  }
  bool ok = true;
  for (guint i = 0; i < count && ok; ++i) {
    const char* sampler = nullptr;
    guint edge = 0, filter = 0;
    const float* data = nullptr;
    if (!tessik_processor_get_3d_texture_info(proc, i, &sampler, &edge, &filter) ||
        !tessik_processor_get_3d_texture_data(proc, i, &data, nullptr)) {
      ok = false;
      break;
    }
    if (filter == 0) filter = GL_LINEAR;
    gl->BindTexture(GL_TEXTURE_3D, self->tex3d[i]);
    gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
    gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
    gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->TexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const GLsizei e = static_cast<GLsizei>(edge);
    gl->TexImage3D(GL_TEXTURE_3D, 0, GL_RGB32F, e, e, e, 0, GL_RGB, GL_FLOAT, data);
    if (gl->GetError() != GL_NO_ERROR) ok = false;
  }
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  gl->BindTexture(GL_TEXTURE_3D, static_cast<GLuint>(bound3d));
  self->tex3d_uploaded = ok;
  return ok;
}

bool upload_2d_textures(GstTessikConvert* self, const GstGLFuncs* gl) {
  TessikProcessor* proc = self->proc;
  const guint count = tessik_processor_get_num_textures(proc);
  if (count == 0) {
    delete_names(gl, self->tex2d, self->tex2d_count);
    g_free(self->tex2d);
    self->tex2d = nullptr;
    self->tex2d_capacity = 0;
    self->tex2d_uploaded = TRUE;
    return true;
  }
  ensure_names(gl, self->tex2d, self->tex2d_capacity, self->tex2d_count, count);
  GLint alignment = 4;
  gl->GetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  bool ok = true;
  for (guint i = 0; i < count; ++i) {
    const char* sampler = nullptr;
    guint width = 0, height = 0, channels = 0, filter = 0;
    const float* data = nullptr;
    if (!tessik_processor_get_texture_info(proc, i, &sampler, &width, &height, &channels, &filter)) {
      GST_ERROR_OBJECT(self, "Failed to get texture info for index %u", i);
      ok = false;
      break;
    }
    if (!tessik_processor_get_texture_data(proc, i, &data, nullptr)) {
      GST_ERROR_OBJECT(self, "Failed to get texture data for index %u", i);
      ok = false;
      break;
    }
    const GLint gl_filter = filter == GL_NEAREST ? GL_NEAREST : GL_LINEAR;
    gl->BindTexture(GL_TEXTURE_2D, self->tex2d[i]);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, gl_filter);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLsizei w = static_cast<GLsizei>(width);
    const GLsizei h = static_cast<GLsizei>(std::max(height, 1u));
    if (channels == 1) {
      gl->TexImage2D(GL_TEXTURE_2D, 0, GL_R32F, w, h, 0, GL_RED, GL_FLOAT, data);
    } else {
      gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, w, h, 0, GL_RGB, GL_FLOAT, data);
    }
    gl->BindTexture(GL_TEXTURE_2D, 0);
    GST_DEBUG_OBJECT(self, "Uploaded texture %u: %ux%u, %u channels, filter=%s, sampler: %s", i, width, height,
                     channels, gl_filter == GL_NEAREST ? "NEAREST" : "LINEAR", sampler ? sampler : "");
  }
  gl->PixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  self->tex2d_uploaded = ok;
  return ok;
}

// Uniforms of the processor onto the program in use.
void apply_uniforms(GstTessikConvert* self) {
  const guint n = tessik_processor_get_num_uniforms(self->proc);
  for (guint i = 0; i < n; ++i) {
    const char* name = nullptr;
    guint count = 0;
    const float* data = nullptr;
    if (!tessik_processor_get_uniform_info(self->proc, i, &name, &count) || name == nullptr) continue;
    if (!tessik_processor_get_uniform_data(self->proc, i, &data) || data == nullptr) continue;
    switch (count) {
      case 0: break;
      case 1: gst_gl_shader_set_uniform_1f(self->shader, name, data[0]); break;
      case 2: gst_gl_shader_set_uniform_2fv(self->shader, name, 1, data); break;
      case 3: gst_gl_shader_set_uniform_3fv(self->shader, name, 1, data); break;
      case 4: gst_gl_shader_set_uniform_4fv(self->shader, name, 1, data); break;
      default: gst_gl_shader_set_uniform_1fv(self->shader, name, count, data); break;
    }
  }
  self->uniforms_applied = TRUE;
}

bool rebuild(GstTessikConvert* self) {
  GstGLFilter* filter = GST_GL_FILTER(self);
  GstGLContext* context = GST_GL_BASE_FILTER(self)->context;
  const GstGLFuncs* gl = context->gl_vtable;
  const Settings s = snapshot(self);

  if (self->proc == nullptr) self->proc = tessik_processor_new();
  TessikProcessor* proc = self->proc;
  tessik_processor_set_interpolation(proc, static_cast<TessikInterpolation>(s.interpolation));
  tessik_processor_set_bake(proc, s.bake, s.bake_size);

  if (!configure_packed(proc, &filter->in_info, s.input_range, s.input_matrix, s.input_bit_depth, true, self)) {
    return false;
  }
  if (!configure_packed(proc, &filter->out_info, s.output_range, s.output_matrix, s.output_bit_depth, false, self)) {
    return false;
  }
  if (!tessik_processor_set_range_operations(proc, opt(s.range_operations), s.range_bit_depth) &&
      !s.range_operations.empty()) {
    GST_ERROR_OBJECT(self, "Invalid range-operations=%s range-bit-depth=%u", s.range_operations.c_str(),
                     s.range_bit_depth);
    return false;
  }
  if (!choose_transform(self, s)) return false;

  if (!tessik_processor_build_gpu(proc)) {
    GST_ERROR_OBJECT(self, "Failed to build OCIO GPU processor");
    return false;
  }
  const char* vertex = tessik_processor_get_vertex_shader(proc);
  const char* fragment = tessik_processor_get_fragment_shader(proc);
  if (vertex == nullptr || fragment == nullptr) {
    GST_ERROR_OBJECT(self, "OCIO shader generation failed");
    return false;
  }
  // The draw binds one unit per texture; more than GL exposes (or than the
  // draw's saved-binding tables hold) cannot be drawn, so refuse it here,
  // before the linker refuses the program with a less useful message.
  GLint max_units = 0;
  gl->GetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &max_units);
  const guint needed = units_needed(self);
  const GLint limit = std::min<GLint>(max_units, TESSIK_MAX_TEXTURE_UNITS);
  if (static_cast<GLint>(needed) > limit) {
    GST_ERROR_OBJECT(self, "OCIO needs %u fragment texture units; GL exposes %d", needed, limit);
    return false;
  }

  if (!compile_shader(self, context, vertex, fragment)) return false;

  if (tessik_processor_has_semantic_lut(proc) && !upload_semantic_lut(self, gl)) return false;
  bool uploaded = upload_3d_textures(self, gl);
  if (uploaded) uploaded = upload_2d_textures(self, gl);
  if (!uploaded) {
    GST_ERROR_OBJECT(self, "Failed to upload OCIO texture resources");
    return false;
  }

  self->uniforms_applied = FALSE;
  gst_gl_shader_use(self->shader);
  apply_uniforms(self);
  gst_gl_context_clear_shader(context);

  const char* frag = tessik_processor_get_fragment_shader(proc);
  GST_INFO_OBJECT(self, "OCIO GPU ready: mode=%s bake=%u textures=%u uniforms=%u has_3dlut=%d fragment_chars=%zu",
                  s.bake ? "fast" : "analytic", s.bake ? s.bake_size : 0u, tessik_processor_get_num_textures(proc),
                  tessik_processor_get_num_uniforms(proc), tessik_processor_has_semantic_lut(proc) ? 1 : 0,
                  frag ? std::char_traits<char>::length(frag) : static_cast<size_t>(0));
  self->ready = TRUE;
  return true;
}

gboolean draw(GstGLFilter* filter, GstGLMemory* in_tex, gpointer user_data) {
  auto* self = GST_TESSIK_CONVERT(user_data);
  GstGLContext* context = GST_GL_BASE_FILTER(filter)->context;
  const GstGLFuncs* gl = context->gl_vtable;
  TessikProcessor* proc = self->proc;

  const bool semantic = tessik_processor_has_semantic_lut(proc) && self->semantic_tex != 0;
  const guint n = 1 + tessik_processor_get_num_textures(proc) + self->tex3d_count +
                  (tessik_processor_has_semantic_lut(proc) ? 1 : 0);
  if (n > TESSIK_MAX_TEXTURE_UNITS) return FALSE;

  GLint active = 0;
  GLint vao_binding = 0;
  GLint saved2d[TESSIK_MAX_TEXTURE_UNITS] = {};
  GLint saved3d[TESSIK_MAX_TEXTURE_UNITS] = {};
  const bool has_vao = gl->GenVertexArrays != nullptr;
  gl->GetIntegerv(GL_ACTIVE_TEXTURE, &active);
  if (has_vao) gl->GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao_binding);
  for (guint u = 0; u < n; ++u) {
    gl->ActiveTexture(GL_TEXTURE0 + u);
    gl->GetIntegerv(GL_TEXTURE_BINDING_2D, &saved2d[u]);
    gl->GetIntegerv(GL_TEXTURE_BINDING_3D, &saved3d[u]);
  }

  gst_gl_shader_use(self->shader);
  gl->ActiveTexture(GL_TEXTURE0);
  gl->BindTexture(GL_TEXTURE_2D, gst_gl_memory_get_texture_id(in_tex));
  gst_gl_shader_set_uniform_1i(self->shader, "tex", 0);

  guint unit = 1;
  const guint n2d = std::min(tessik_processor_get_num_textures(proc), self->tex2d_count);
  for (guint i = 0; i < n2d; ++i) {
    const char* sampler = nullptr;
    if (!tessik_processor_get_texture_info(proc, i, &sampler, nullptr, nullptr, nullptr, nullptr) || !sampler) {
      continue;
    }
    gl->ActiveTexture(GL_TEXTURE0 + unit);
    gl->BindTexture(GL_TEXTURE_2D, self->tex2d[i]);
    gst_gl_shader_set_uniform_1i(self->shader, sampler, static_cast<gint>(unit));
    ++unit;
  }
  for (guint i = 0; i < self->tex3d_count; ++i) {
    const char* sampler = nullptr;
    if (!tessik_processor_get_3d_texture_info(proc, i, &sampler, nullptr, nullptr) || !sampler) continue;
    gl->ActiveTexture(GL_TEXTURE0 + unit);
    gl->BindTexture(GL_TEXTURE_3D, self->tex3d[i]);
    gst_gl_shader_set_uniform_1i(self->shader, sampler, static_cast<gint>(unit));
    ++unit;
  }
  if (semantic) {
    const char* sampler = tessik_processor_get_semantic_lut_texture_name(proc);
    gl->ActiveTexture(GL_TEXTURE0 + unit);
    gl->BindTexture(GL_TEXTURE_3D, self->semantic_tex);
    if (sampler) gst_gl_shader_set_uniform_1i(self->shader, sampler, static_cast<gint>(unit));
    ++unit;
  }
  gst_gl_shader_set_uniform_1i(self->shader, "tessik_width", GST_VIDEO_INFO_WIDTH(&filter->out_info));
  if (!self->uniforms_applied) apply_uniforms(self);

  if (self->vao != 0) {
    gl->BindVertexArray(self->vao);
    gl->DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl->BindVertexArray(0);
  }

  for (guint u = 0; u < n; ++u) {
    gl->ActiveTexture(GL_TEXTURE0 + u);
    gl->BindTexture(GL_TEXTURE_2D, static_cast<GLuint>(saved2d[u]));
    gl->BindTexture(GL_TEXTURE_3D, static_cast<GLuint>(saved3d[u]));
  }
  if (has_vao) gl->BindVertexArray(static_cast<GLuint>(vao_binding));
  gl->ActiveTexture(static_cast<GLenum>(active));
  return TRUE;
}

}  // namespace

static gboolean gst_tessik_convert_filter_texture(GstGLFilter* filter, GstGLMemory* input, GstGLMemory* output) {
  auto* self = GST_TESSIK_CONVERT(filter);
  GST_OBJECT_LOCK(self);
  const gboolean dirty = self->dirty;
  GST_OBJECT_UNLOCK(self);
  if (!self->ready || dirty) {
    bool ok = false;
    try {
      ok = rebuild(self);
    } catch (const std::exception& e) {
      GST_ERROR_OBJECT(self, "rebuild failed: %s", e.what());
    } catch (...) {
      GST_ERROR_OBJECT(self, "rebuild failed: unknown exception");
    }
    if (!ok) {
      mark_dirty(self);
      return FALSE;
    }
  }
  return gst_gl_filter_render_to_target(filter, input, output, draw, self);
}

static void gst_tessik_convert_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_TESSIK_CONVERT(object);
  auto set_string = [&](gchar*& field) {
    g_free(field);
    field = g_value_dup_string(value);
  };
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case PROP_CONFIG: set_string(self->config); break;
    case PROP_SRC: set_string(self->src); break;
    case PROP_DST: set_string(self->dst); break;
    case PROP_SRC_DISPLAY: set_string(self->src_display); break;
    case PROP_SRC_VIEW: set_string(self->src_view); break;
    case PROP_DISPLAY: set_string(self->display); break;
    case PROP_VIEW: set_string(self->view); break;
    case PROP_EGRESS_COLORSPACE: set_string(self->egress_colorspace); break;
    case PROP_LOOK: set_string(self->look); break;
    case PROP_FILE: set_string(self->file); break;
    case PROP_BAKE: self->bake = g_value_get_boolean(value); break;
    case PROP_BAKE_SIZE: self->bake_size = g_value_get_uint(value); break;
    case PROP_INTERPOLATION: self->interpolation = g_value_get_enum(value); break;
    case PROP_INPUT_RANGE: self->input_range = g_value_get_enum(value); break;
    case PROP_INPUT_MATRIX: self->input_matrix = g_value_get_enum(value); break;
    case PROP_INPUT_BIT_DEPTH: self->input_bit_depth = g_value_get_uint(value); break;
    case PROP_OUTPUT_RANGE: self->output_range = g_value_get_enum(value); break;
    case PROP_OUTPUT_MATRIX: self->output_matrix = g_value_get_enum(value); break;
    case PROP_OUTPUT_BIT_DEPTH: self->output_bit_depth = g_value_get_uint(value); break;
    case PROP_IDENTITY: self->identity = g_value_get_boolean(value); break;
    case PROP_RANGE_OPERATIONS: set_string(self->range_operations); break;
    case PROP_RANGE_BIT_DEPTH: self->range_bit_depth = g_value_get_uint(value); break;
    default:
      GST_OBJECT_UNLOCK(self);
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      return;
  }
  self->dirty = TRUE;
  GST_OBJECT_UNLOCK(self);
}

static void gst_tessik_convert_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_TESSIK_CONVERT(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case PROP_CONFIG: g_value_set_string(value, self->config); break;
    case PROP_SRC: g_value_set_string(value, self->src); break;
    case PROP_DST: g_value_set_string(value, self->dst); break;
    case PROP_SRC_DISPLAY: g_value_set_string(value, self->src_display); break;
    case PROP_SRC_VIEW: g_value_set_string(value, self->src_view); break;
    case PROP_DISPLAY: g_value_set_string(value, self->display); break;
    case PROP_VIEW: g_value_set_string(value, self->view); break;
    case PROP_EGRESS_COLORSPACE: g_value_set_string(value, self->egress_colorspace); break;
    case PROP_LOOK: g_value_set_string(value, self->look); break;
    case PROP_FILE: g_value_set_string(value, self->file); break;
    case PROP_BAKE: g_value_set_boolean(value, self->bake); break;
    case PROP_BAKE_SIZE: g_value_set_uint(value, self->bake_size); break;
    case PROP_INTERPOLATION: g_value_set_enum(value, self->interpolation); break;
    case PROP_INPUT_RANGE: g_value_set_enum(value, self->input_range); break;
    case PROP_INPUT_MATRIX: g_value_set_enum(value, self->input_matrix); break;
    case PROP_INPUT_BIT_DEPTH: g_value_set_uint(value, self->input_bit_depth); break;
    case PROP_OUTPUT_RANGE: g_value_set_enum(value, self->output_range); break;
    case PROP_OUTPUT_MATRIX: g_value_set_enum(value, self->output_matrix); break;
    case PROP_OUTPUT_BIT_DEPTH: g_value_set_uint(value, self->output_bit_depth); break;
    case PROP_IDENTITY: g_value_set_boolean(value, self->identity); break;
    case PROP_RANGE_OPERATIONS: g_value_set_string(value, self->range_operations); break;
    case PROP_RANGE_BIT_DEPTH: g_value_set_uint(value, self->range_bit_depth); break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_tessik_convert_finalize(GObject* object) {
  auto* self = GST_TESSIK_CONVERT(object);
  for (gchar** field : {&self->config, &self->src, &self->dst, &self->src_display, &self->src_view, &self->display,
                        &self->view, &self->egress_colorspace, &self->look, &self->file, &self->range_operations}) {
    g_free(*field);
    *field = nullptr;
  }
  g_free(self->tex3d);
  g_free(self->tex2d);
  self->tex3d = self->tex2d = nullptr;
  tessik_processor_free(self->proc);
  self->proc = nullptr;
  G_OBJECT_CLASS(gst_tessik_convert_parent_class)->finalize(object);
}

static GstCaps* gst_tessik_convert_fixate_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                               GstCaps* othercaps) {
  auto* self = GST_TESSIK_CONVERT(trans);
  GstCaps* result =
      GST_BASE_TRANSFORM_CLASS(gst_tessik_convert_parent_class)->fixate_caps(trans, direction, caps, othercaps);
  if (direction != GST_PAD_SINK || result == nullptr || gst_caps_is_empty(result)) return result;

  const GstStructure* in_s = gst_caps_get_structure(caps, 0);
  const char* in_format = in_s ? gst_structure_get_string(in_s, "format") : nullptr;
  result = gst_caps_make_writable(result);
  GstStructure* out_s = gst_caps_get_structure(result, 0);
  const char* out_format = gst_structure_get_string(out_s, "format");
  const bool in_packed = tessik_packed_format_from_name_c(in_format) != TESSIK_PACKED_NONE;
  const bool out_packed = tessik_packed_format_from_name_c(out_format) != TESSIK_PACKED_NONE;
  if (!in_packed && !out_packed) return result;

  GstVideoColorimetry cinfo{};
  const char* colorimetry = gst_structure_get_string(out_s, "colorimetry");
  if (colorimetry == nullptr || !gst_video_colorimetry_from_string(&cinfo, colorimetry)) {
    cinfo = GstVideoColorimetry{};
    cinfo.transfer = GST_VIDEO_TRANSFER_UNKNOWN;
    cinfo.primaries = GST_VIDEO_COLOR_PRIMARIES_UNKNOWN;
  }
  GST_OBJECT_LOCK(self);
  const gint out_range = self->output_range;
  const gint out_matrix = self->output_matrix;
  GST_OBJECT_UNLOCK(self);
  if (out_packed) {
    cinfo.range = out_range == TESSIK_INPUT_RANGE_FULL ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    cinfo.matrix = out_matrix == TESSIK_INPUT_MATRIX_BT2020 ? GST_VIDEO_COLOR_MATRIX_BT2020 : GST_VIDEO_COLOR_MATRIX_BT709;
  } else {
    cinfo.range = GST_VIDEO_COLOR_RANGE_0_255;
    cinfo.matrix = GST_VIDEO_COLOR_MATRIX_RGB;
  }
  gchar* text = gst_video_colorimetry_to_string(&cinfo);
  if (text != nullptr) {
    gst_structure_set(out_s, "colorimetry", G_TYPE_STRING, text, nullptr);
    GST_INFO_OBJECT(self, "fused %s: output colorimetry %s", out_packed ? "packed egress" : "ingress", text);
    g_free(text);
  }
  return result;
}

static gboolean gst_tessik_convert_gl_start(GstGLBaseFilter* base) {
  auto* self = GST_TESSIK_CONVERT(base);
  GstGLContext* context = base->context;
  const GstGLFuncs* gl = context->gl_vtable;
  GST_DEBUG_OBJECT(self, "GL context started");
  if (gl->GenVertexArrays != nullptr) {
    static const GLfloat quad[] = {
        -1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f,  //
        1.0f,  -1.0f, 0.0f, 1.0f, 1.0f, 0.0f,  //
        -1.0f, 1.0f,  0.0f, 1.0f, 0.0f, 1.0f,  //
        1.0f,  1.0f,  0.0f, 1.0f, 1.0f, 1.0f,
    };
    gl->GenVertexArrays(1, &self->vao);
    gl->GenBuffers(1, &self->vbo);
    gl->BindVertexArray(self->vao);
    gl->BindBuffer(GL_ARRAY_BUFFER, self->vbo);
    gl->BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    gl->VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat), reinterpret_cast<void*>(0));
    gl->VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 6 * sizeof(GLfloat),
                            reinterpret_cast<void*>(4 * sizeof(GLfloat)));
    gl->EnableVertexAttribArray(0);
    gl->EnableVertexAttribArray(1);
    gl->BindBuffer(GL_ARRAY_BUFFER, 0);
    gl->BindVertexArray(0);
    GST_DEBUG_OBJECT(self, "Created VAO %u and VBO %u for fullscreen quad", self->vao, self->vbo);
  }
  return GST_GL_BASE_FILTER_CLASS(gst_tessik_convert_parent_class)->gl_start(base);
}

static void gst_tessik_convert_gl_stop(GstGLBaseFilter* base) {
  auto* self = GST_TESSIK_CONVERT(base);
  GstGLContext* context = base->context;
  if (self->shader) {
    gst_object_unref(self->shader);
    self->shader = nullptr;
  }
  if (context != nullptr) {
    const GstGLFuncs* gl = context->gl_vtable;
    if (self->semantic_tex != 0) gl->DeleteTextures(1, &self->semantic_tex);
    delete_names(gl, self->tex3d, self->tex3d_count);
    delete_names(gl, self->tex2d, self->tex2d_count);
    if (self->vao != 0 && gl->DeleteVertexArrays) gl->DeleteVertexArrays(1, &self->vao);
    if (self->vbo != 0) gl->DeleteBuffers(1, &self->vbo);
  }
  self->semantic_tex = 0;
  self->vao = self->vbo = 0;
  g_free(self->tex3d);
  g_free(self->tex2d);
  self->tex3d = self->tex2d = nullptr;
  self->tex3d_capacity = self->tex2d_capacity = 0;
  self->tex3d_count = self->tex2d_count = 0;
  self->ready = FALSE;
  self->semantic_uploaded = self->tex3d_uploaded = self->tex2d_uploaded = FALSE;
  self->uniforms_applied = FALSE;
  GST_GL_BASE_FILTER_CLASS(gst_tessik_convert_parent_class)->gl_stop(base);
}

static gboolean gst_tessik_convert_set_caps(GstGLFilter* filter, GstCaps* incaps, GstCaps* outcaps) {
  auto* self = GST_TESSIK_CONVERT(filter);
  GstGLFilterClass* parent = GST_GL_FILTER_CLASS(gst_tessik_convert_parent_class);
  if (parent->set_caps != nullptr && !parent->set_caps(filter, incaps, outcaps)) return FALSE;
  mark_dirty(self);
  GstVideoInfo in_info, out_info;
  const char* in_name = gst_video_info_from_caps(&in_info, incaps) ? format_name(&in_info) : nullptr;
  const char* out_name = gst_video_info_from_caps(&out_info, outcaps) ? format_name(&out_info) : nullptr;
  GST_INFO_OBJECT(self, "caps changed (in=%s out=%s) \u2014 regenerating fused shader", in_name ? in_name : "none",
                  out_name ? out_name : "none");
  return TRUE;
}

static GstCaps* gst_tessik_convert_transform_internal_caps(GstGLFilter* filter, GstPadDirection direction,
                                                           GstCaps* caps, GstCaps* filter_caps) {
  GstCaps* result = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(result); ++i) {
    gst_structure_remove_field(gst_caps_get_structure(result, i), "format");
  }
  return result;
}

static void gst_tessik_convert_class_init(GstTessikConvertClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  GstGLBaseFilterClass* base_filter_class = GST_GL_BASE_FILTER_CLASS(klass);
  GstGLFilterClass* filter_class = GST_GL_FILTER_CLASS(klass);

  gobject_class->set_property = gst_tessik_convert_set_property;
  gobject_class->get_property = gst_tessik_convert_get_property;
  gobject_class->finalize = gst_tessik_convert_finalize;

  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  auto string_prop = [&](guint id, const char* name, const char* nick, const char* blurb) {
    g_object_class_install_property(gobject_class, id, g_param_spec_string(name, nick, blurb, nullptr, flags));
  };
  string_prop(PROP_CONFIG, "config", "Config", "OCIO config path or 'ocio://builtin_name' (e.g., 'ocio://aces_studio')");
  string_prop(PROP_SRC, "src", "Source", "Source color space name");
  string_prop(PROP_DST, "dst", "Destination", "Destination color space name");
  string_prop(PROP_SRC_DISPLAY, "src-display", "Source Display", "Source display (for inverse display transform)");
  string_prop(PROP_SRC_VIEW, "src-view", "Source View", "Source view (for inverse display transform)");
  string_prop(PROP_DISPLAY, "display", "Display", "Destination display name");
  string_prop(PROP_VIEW, "view", "View", "Destination view name");
  string_prop(PROP_EGRESS_COLORSPACE, "egress-colorspace", "Egress Colorspace",
              "Colorspace the rendered display/view encoding is converted into before packing. Used when the "
              "hardware container differs from the selected display (P3-D65 PQ rendered for a BT.2020 PQ card).");
  string_prop(PROP_LOOK, "look", "Look", "OCIO look to apply");
  string_prop(PROP_FILE, "file", "LUT File",
              "Path to 3D LUT file (.cube, .3dl, .csp, .spi3d) for direct file-based transform");
  g_object_class_install_property(
      gobject_class, PROP_BAKE,
      g_param_spec_boolean("bake", "Bake to LUT",
                           "Bake the OCIO pipeline to a 3D LUT for faster GPU processing (trades precision for speed)",
                           FALSE, flags));
  g_object_class_install_property(
      gobject_class, PROP_BAKE_SIZE,
      g_param_spec_uint("bake-size", "Bake LUT Size", "Size of the baked 3D LUT (e.g., 33 for 33x33x33)", 8, 129, 33,
                        flags));
  g_object_class_install_property(
      gobject_class, PROP_INTERPOLATION,
      g_param_spec_enum("interpolation", "3D LUT Interpolation",
                        "How 3D LUTs are sampled. Tetrahedral tracks the neutral axis more closely and avoids "
                        "hardware filter-weight quantisation; trilinear is cheaper",
                        gst_tessik_interpolation_get_type(), TESSIK_INTERPOLATION_TETRAHEDRAL, flags));
  g_object_class_install_property(
      gobject_class, PROP_INPUT_RANGE,
      g_param_spec_enum("input-range", "Input Quantisation Range",
                        "Quantisation range of packed YCbCr input (limited|full). Required for UYVY/v210 ingress; "
                        "unknown fails closed",
                        gst_tessik_input_range_get_type(), TESSIK_INPUT_RANGE_UNSET, flags));
  g_object_class_install_property(
      gobject_class, PROP_INPUT_MATRIX,
      g_param_spec_enum("input-matrix", "Input YCbCr Matrix",
                        "YCbCr luma coefficients of packed input (bt709|bt2020). Required for UYVY/v210 ingress; "
                        "unknown fails closed",
                        gst_tessik_input_matrix_get_type(), TESSIK_INPUT_MATRIX_UNSET, flags));
  g_object_class_install_property(
      gobject_class, PROP_INPUT_BIT_DEPTH,
      g_param_spec_uint("input-bit-depth", "Input Bit Depth",
                        "Bit depth of packed YCbCr input (8 or 10). 0 = infer from negotiated format; a non-zero "
                        "value that contradicts the container is rejected",
                        0, 16, 0, flags));
  g_object_class_install_property(
      gobject_class, PROP_OUTPUT_RANGE,
      g_param_spec_enum("output-range", "Output Quantisation Range",
                        "Quantisation range of packed YCbCr output (limited|full). Required for UYVY/v210 egress; "
                        "unknown fails closed",
                        gst_tessik_input_range_get_type(), TESSIK_INPUT_RANGE_UNSET, flags));
  g_object_class_install_property(
      gobject_class, PROP_OUTPUT_MATRIX,
      g_param_spec_enum("output-matrix", "Output YCbCr Matrix",
                        "YCbCr luma coefficients of packed output (bt709|bt2020). Required for UYVY/v210 egress; "
                        "unknown fails closed",
                        gst_tessik_input_matrix_get_type(), TESSIK_INPUT_MATRIX_UNSET, flags));
  g_object_class_install_property(
      gobject_class, PROP_OUTPUT_BIT_DEPTH,
      g_param_spec_uint("output-bit-depth", "Output Bit Depth",
                        "Bit depth of packed YCbCr output (8 or 10). 0 = infer from negotiated format; a non-zero "
                        "value that contradicts the container is rejected",
                        0, 16, 0, flags));
  g_object_class_install_property(
      gobject_class, PROP_IDENTITY,
      g_param_spec_boolean("identity", "Identity Transform",
                           "Run the fused YCbCr decode/encode with no colour transform and no OCIO. Exclusive with "
                           "lut/colorspace/display/view/look",
                           FALSE, flags));
  string_prop(PROP_RANGE_OPERATIONS, "range-operations", "Range Operations",
              "Comma-separated ordered post-transform operations: full-to-legal or legal-to-full (maximum two)");
  g_object_class_install_property(
      gobject_class, PROP_RANGE_BIT_DEPTH,
      g_param_spec_uint("range-bit-depth", "Range Bit Depth",
                        "Bit depth defining legal code endpoints (8, 10, 12, or 16)", 0, 16, 0, flags));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(element_class, "GPU OCIO Color Converter", "Filter/Effect/Video/Converter",
                                        "GPU-accelerated OpenColorIO color space conversion",
                                        "Zentor <support@zentor.invalid>");

  transform_class->fixate_caps = gst_tessik_convert_fixate_caps;
  base_filter_class->gl_start = gst_tessik_convert_gl_start;
  base_filter_class->gl_stop = gst_tessik_convert_gl_stop;
  filter_class->set_caps = gst_tessik_convert_set_caps;
  filter_class->transform_internal_caps = gst_tessik_convert_transform_internal_caps;
  filter_class->filter_texture = gst_tessik_convert_filter_texture;

  gst_type_mark_as_plugin_api(gst_tessik_interpolation_get_type(), static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(gst_tessik_input_range_get_type(), static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(gst_tessik_input_matrix_get_type(), static_cast<GstPluginAPIFlags>(0));
}

static void gst_tessik_convert_init(GstTessikConvert* self) {
  self->bake_size = 33;
  self->ready = FALSE;
  self->dirty = TRUE;
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(gst_tessik_convert_debug, "tessikconvert", 0, "GPU-accelerated OpenColorIO color converter");
  if (!tessik_processor_ocio_available()) {
    GST_WARNING("OCIO not available, tessikconvert element will not be registered");
    return FALSE;
  }
  return gst_element_register(plugin, "tessikconvert", GST_RANK_NONE, GST_TYPE_TESSIK_CONVERT);
}

#ifndef PACKAGE
#define PACKAGE "gst-tessikconvert"
#endif

// The descriptor declares the GStreamer release this plug-in was built
// against: a registry refuses a plug-in that names a newer minor version.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tessikconvert,
                  "GPU-accelerated OpenColorIO color space converter", plugin_init, "1.0", "LGPL",
                  "gst-tessikconvert", "https://zentor.invalid/native/gst-tessik")
