/* Two stand-in encoders with the names of hardware encoders this machine
 * lacks. Neither encodes: "vtenc_h264_hw" passes raw frames through (an
 * encoder that works), "nvh264enc" drops every frame and never lets
 * end-of-stream through (an encoder that hangs). Both have "bitrate". */
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

/* GST_PLUGIN_DEFINE uses this macro for the plug-in's source name, so it must be defined before
   that line. */
#define PACKAGE "zentor-standins"

/* Both templates list the same raw formats because buffers are never encoded: what comes out has
   the caps of what went in. */
static GstStaticPadTemplate sink_tmpl =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw,format={NV12,P010_10LE}"));
static GstStaticPadTemplate src_tmpl =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw,format={NV12,P010_10LE}"));

/* GObject reserves property id 0, so real properties start at 1. */
enum { PROP_0, PROP_BITRATE };

/* Instance layout of both elements, which lets one pair of property functions serve them. bitrate
   is only stored and read back; no streaming code looks at it. */
typedef struct {
  GstBaseTransform parent;
  guint bitrate;
} StandinEnc;
typedef struct {
  GstBaseTransformClass parent_class;
} StandinEncClass;

static void standin_set_property(GObject* obj, guint id, const GValue* v, GParamSpec* pspec) {
  if (id == PROP_BITRATE) ((StandinEnc*)obj)->bitrate = g_value_get_uint(v);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}
static void standin_get_property(GObject* obj, guint id, GValue* v, GParamSpec* pspec) {
  if (id == PROP_BITRATE) g_value_set_uint(v, ((StandinEnc*)obj)->bitrate);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

/* Class setup common to both elements; each class_init then adds the streaming functions that make
   it work or hang. */
static void standin_class_common(GObjectClass* oc, GstElementClass* ec, const char* longname) {
  oc->set_property = standin_set_property;
  oc->get_property = standin_get_property;
  g_object_class_install_property(oc, PROP_BITRATE,
                                  g_param_spec_uint("bitrate", "Bitrate", "Bitrate in kbit/s", 0, G_MAXUINT, 0,
                                                    G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  gst_element_class_add_static_pad_template(ec, &sink_tmpl);
  gst_element_class_add_static_pad_template(ec, &src_tmpl);
  gst_element_class_set_static_metadata(ec, longname, "Codec/Encoder/Video", "Test stand-in", "zentor");
}

/* vtenc_h264_hw: frames pass, end-of-stream passes. */
typedef StandinEnc StandinWorking;
typedef StandinEncClass StandinWorkingClass;
/* The macro builds names from its arguments: it expects the two typedefs above and the class_init
   and init functions below, and it defines standin_working_get_type for plugin_init. */
G_DEFINE_TYPE(StandinWorking, standin_working, GST_TYPE_BASE_TRANSFORM)
static GstFlowReturn working_transform_ip(GstBaseTransform* t, GstBuffer* b) { return GST_FLOW_OK; }
static void standin_working_class_init(StandinWorkingClass* k) {
  standin_class_common(G_OBJECT_CLASS(k), GST_ELEMENT_CLASS(k), "Stand-in working encoder");
  GST_BASE_TRANSFORM_CLASS(k)->transform_ip = working_transform_ip;
}
/* Passthrough makes the base class push the incoming buffer itself, with no writable copy. */
static void standin_working_init(StandinWorking* self) { gst_base_transform_set_passthrough(&self->parent, TRUE); }

/* nvh264enc: frames vanish, end-of-stream never leaves. */
typedef StandinEnc StandinStuck;
typedef StandinEncClass StandinStuckClass;
/* Also defines standin_stuck_parent_class, which stuck_sink_event needs to chain up. */
G_DEFINE_TYPE(StandinStuck, standin_stuck, GST_TYPE_BASE_TRANSFORM)
static GstFlowReturn stuck_transform_ip(GstBaseTransform* t, GstBuffer* b) { return GST_BASE_TRANSFORM_FLOW_DROPPED; }
/* Swallows end-of-stream but reports it as handled, so upstream sees success while downstream
   keeps waiting. The handler owns the event, hence the unref. */
static gboolean stuck_sink_event(GstBaseTransform* t, GstEvent* ev) {
  if (GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
    gst_event_unref(ev);
    return TRUE;
  }
  /* Other events, such as caps and segment, must reach the base class, or negotiation would not
     take place. */
  return GST_BASE_TRANSFORM_CLASS(standin_stuck_parent_class)->sink_event(t, ev);
}
static void standin_stuck_class_init(StandinStuckClass* k) {
  standin_class_common(G_OBJECT_CLASS(k), GST_ELEMENT_CLASS(k), "Stand-in stuck encoder");
  /* The dropped result is not an error: the base class returns OK upstream, so the source keeps
     pushing frames that never come out. */
  GST_BASE_TRANSFORM_CLASS(k)->transform_ip = stuck_transform_ip;
  GST_BASE_TRANSFORM_CLASS(k)->sink_event = stuck_sink_event;
}
static void standin_stuck_init(StandinStuck* self) {}

static gboolean plugin_init(GstPlugin* plugin) {
  /* Rank NONE means the elements are used only when asked for by name. The second is not
     registered if the first fails. */
  return gst_element_register(plugin, "vtenc_h264_hw", GST_RANK_NONE, standin_working_get_type()) &&
         gst_element_register(plugin, "nvh264enc", GST_RANK_NONE, standin_stuck_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentorstandininspector, "Stand-in hardware encoders for tests",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://localhost")
