// tessikconvert: a GL filter that runs one fragment-shader pass applying an
// OpenColorIO transform, with optional fused packed Y'CbCr 4:2:2 ingress and
// egress and up to two full/legal range steps.
#pragma once

#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include "tessik/tessik_gpu_processor.h"

G_BEGIN_DECLS

#define GST_TYPE_TESSIK_CONVERT (gst_tessik_convert_get_type())
G_DECLARE_FINAL_TYPE(GstTessikConvert, gst_tessik_convert, GST, TESSIK_CONVERT, GstGLFilter)

// Most texture units one draw binds (the saved-binding tables hold this many).
#define TESSIK_MAX_TEXTURE_UNITS 64

struct _GstTessikConvert {
  GstGLFilter parent;

  // Properties (strings are owned copies), guarded by the object lock.
  gchar* config;
  gchar* src;
  gchar* dst;
  gchar* src_display;
  gchar* src_view;
  gchar* display;
  gchar* view;
  gchar* egress_colorspace;
  gchar* look;
  gchar* file;
  gboolean bake;
  guint bake_size;
  gint interpolation;
  gint input_range;
  gint input_matrix;
  guint input_bit_depth;
  gint output_range;
  gint output_matrix;
  guint output_bit_depth;
  gboolean identity;
  gchar* range_operations;
  guint range_bit_depth;

  TessikProcessor* proc;
  GstGLShader* shader;
  gboolean ready;
  gboolean dirty;

  GLuint semantic_tex;
  gboolean semantic_uploaded;

  GLuint* tex3d;
  guint tex3d_capacity;
  guint tex3d_count;
  gboolean tex3d_uploaded;

  GLuint* tex2d;
  guint tex2d_capacity;
  guint tex2d_count;
  gboolean tex2d_uploaded;

  GLuint vao;
  GLuint vbo;
  gboolean uniforms_applied;
};

GType gst_tessik_interpolation_get_type(void);
GType gst_tessik_input_range_get_type(void);
GType gst_tessik_input_matrix_get_type(void);

G_END_DECLS
