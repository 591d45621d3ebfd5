// Stand-in elements for hardware codecs this machine does not have. Each
// encoder is a bin: videoconvert ! capsfilter(I420) ! x264enc/x265enc, with
// the factory name, pad templates and properties of the hardware element it
// stands for. "bitrate" and the keyframe-interval property are passed on to
// the wrapped software encoder; the other properties are only stored, so
// tests can read back what the encoder builder set.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>

#include <cstring>

namespace {

// Chooses the property set an element gets in install_backend_properties. It is not one value per
// factory family: the va encoders share QuickSync with the qsv ones.
enum class Backend { VideoToolbox, Nvenc, QuickSync, Amf, MediaFoundation };

// One row per encoder element. The class keeps a pointer to its row, so rows need static lifetime.
struct StandinSpec {
  const char* factory;
  const char* type_name;
  bool h265;
  Backend backend;
  // A caps list in GStreamer syntax, pasted as it stands into the sink pad template.
  const char* sink_formats;
};

// Each row becomes a GObject type of its own in plugin_init, so type_name must be unique in the
// process as well as factory.
const StandinSpec kSpecs[] = {
    {"vtenc_h264_hw", "ZentorStandinVtencH264Hw", false, Backend::VideoToolbox, "{ NV12, I420 }"},
    {"vtenc_h265_hw", "ZentorStandinVtencH265Hw", true, Backend::VideoToolbox, "{ NV12, I420, P010_10LE }"},
    {"nvh264enc", "ZentorStandinNvh264enc", false, Backend::Nvenc, "{ NV12, I420, Y444 }"},
    {"nvh265enc", "ZentorStandinNvh265enc", true, Backend::Nvenc, "{ NV12, I420, Y444, P010_10LE }"},
    {"qsvh264enc", "ZentorStandinQsvh264enc", false, Backend::QuickSync, "{ NV12 }"},
    {"qsvh265enc", "ZentorStandinQsvh265enc", true, Backend::QuickSync, "{ NV12, P010_10LE }"},
    {"vah264enc", "ZentorStandinVah264enc", false, Backend::QuickSync, "{ NV12 }"},
    {"vah265enc", "ZentorStandinVah265enc", true, Backend::QuickSync, "{ NV12, P010_10LE }"},
    {"amfh264enc", "ZentorStandinAmfh264enc", false, Backend::Amf, "{ NV12 }"},
    {"amfh265enc", "ZentorStandinAmfh265enc", true, Backend::Amf, "{ NV12, P010_10LE }"},
    {"mfh264enc", "ZentorStandinMfh264enc", false, Backend::MediaFoundation, "{ NV12 }"},
    {"mfh265enc", "ZentorStandinMfh265enc", true, Backend::MediaFoundation, "{ NV12, P010_10LE }"},
};

// Highest property id a class may use. GObject reserves id 0, so ids run from 1 and the arrays
// indexed by id have one more entry. VideoToolbox has the largest set with six; raise this before
// a backend gets a ninth.
constexpr guint kMaxProps = 8;

// GObject treats a pointer to this struct as a GstBin, so parent must stay the first member.
struct StandinEnc {
  GstBin parent;
  GstElement* encoder;  // owned by the bin
  // Last value set for each property id. A zeroed entry means the property was never set.
  GValue values[kMaxProps + 1];
};

// Each row of kSpecs has its own copy of this class struct, which is how shared functions find the
// right spec and forwarding table.
struct StandinEncClass {
  GstBinClass parent_class;
  const StandinSpec* spec;
  const char* forward[kMaxProps + 1];  // inner property per property id, or null
};

// Registers the enum on first use and returns the same type afterwards. The once guard matters
// because registering the same type name twice fails.
GType rate_control_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    // Static because GObject keeps the pointer instead of copying the table; the entry with null
    // names ends it.
    static const GEnumValue values[] = {{0, "Constant bitrate", "cbr"},
                                        {1, "Variable bitrate", "vbr"},
                                        {2, "Constant quantizer", "cqp"},
                                        {3, "Average bitrate", "abr"},
                                        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZentorStandinRateControl", values));
  }
  return type;
}

// Values start at 1 here, so the default of 4 given to the preset property means p4.
GType nv_preset_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{1, "P1 (fastest)", "p1"}, {2, "P2", "p2"}, {3, "P3", "p3"},
                                        {4, "P4", "p4"},           {5, "P5", "p5"}, {6, "P6", "p6"},
                                        {7, "P7 (slowest)", "p7"}, {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZentorStandinNvPreset", values));
  }
  return type;
}

constexpr GParamFlags kRW = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

// Records the forwarding target under the id that the property is about to receive, then advances
// id, so the two cannot get out of step. A null forward means the value is only stored.
void install(GObjectClass* oc, StandinEncClass* klass, guint& id, GParamSpec* pspec, const char* forward) {
  klass->forward[id] = forward;
  g_object_class_install_property(oc, id++, pspec);
}

// Ids follow the order of the install calls, so only bitrate has the same id everywhere. Id 2, for
// example, is rate-control for VideoToolbox but gop-size for Nvenc, which is why the accessors
// look ids up in the class instead of switching on them.
void install_backend_properties(GObjectClass* oc, StandinEncClass* k, Backend b) {
  guint id = 1;
  // Declared defaults are not pushed to the wrapped encoder, here or below: forwarding happens
  // only when a property is set. Reading an untouched property gives the default declared here.
  install(oc, k, id, g_param_spec_uint("bitrate", "Bitrate", "Bitrate in kbit/s", 0, G_MAXUINT, 2048, kRW), "bitrate");
  switch (b) {
    case Backend::VideoToolbox:
      install(oc, k, id,
              g_param_spec_enum("rate-control", "Rate control", "Rate control", rate_control_type(), 3, kRW), nullptr);
      install(oc, k, id, g_param_spec_string("data-rate-limits", "Data rate limits", "bytes,seconds", nullptr, kRW),
              nullptr);
      install(oc, k, id,
              g_param_spec_int("max-keyframe-interval", "Max keyframe interval", "Frames", 0, G_MAXINT, 0, kRW),
              "key-int-max");
      install(oc, k, id,
              g_param_spec_boolean("allow-frame-reordering", "Frame reordering", "B-frames", TRUE, kRW), nullptr);
      install(oc, k, id, g_param_spec_boolean("realtime", "Realtime", "Realtime encoding", FALSE, kRW), nullptr);
      break;
    case Backend::Nvenc:
      install(oc, k, id, g_param_spec_int("gop-size", "GOP size", "Frames", -1, G_MAXINT, 75, kRW), "key-int-max");
      install(oc, k, id, g_param_spec_enum("preset", "Preset", "Preset", nv_preset_type(), 4, kRW), nullptr);
      install(oc, k, id, g_param_spec_enum("rc-mode", "RC mode", "Rate control", rate_control_type(), 1, kRW),
              nullptr);
      install(oc, k, id, g_param_spec_boolean("zerolatency", "Zero latency", "Zero latency", FALSE, kRW), nullptr);
      break;
    case Backend::QuickSync:
      install(oc, k, id, g_param_spec_uint("gop-size", "GOP size", "Frames", 0, G_MAXUINT, 0, kRW), "key-int-max");
      install(oc, k, id,
              g_param_spec_enum("rate-control", "Rate control", "Rate control", rate_control_type(), 0, kRW), nullptr);
      install(oc, k, id, g_param_spec_boolean("low-latency", "Low latency", "Low latency", FALSE, kRW), nullptr);
      break;
    case Backend::Amf:
      install(oc, k, id, g_param_spec_uint("gop-size", "GOP size", "Frames", 0, G_MAXUINT, 30, kRW), "key-int-max");
      install(oc, k, id,
              g_param_spec_enum("rate-control", "Rate control", "Rate control", rate_control_type(), 0, kRW), nullptr);
      break;
    case Backend::MediaFoundation:
      // This set has no keyframe-interval property, so bitrate is the only value forwarded.
      install(oc, k, id, g_param_spec_boolean("low-latency", "Low latency", "Low latency", FALSE, kRW), nullptr);
      install(oc, k, id, g_param_spec_uint("bframes", "B-frames", "B-frames", 0, 16, 2, kRW), nullptr);
      break;
  }
}

// Shared by all the encoder types. Each class_init writes it, but they all derive directly from
// GstBin, so the pointer is the same each time.
GstElementClass* g_parent_class = nullptr;

StandinEncClass* enc_class_of(gpointer obj) { return reinterpret_cast<StandinEncClass*>(G_OBJECT_GET_CLASS(obj)); }

// Stores a copy of the value for reading back, then passes it to the wrapped encoder if the class
// names a target for this id. A failed forward does not undo the stored value.
void enc_set_property(GObject* obj, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<StandinEnc*>(obj);
  if (id == 0 || id > kMaxProps) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(obj);
  // g_value_init needs a zeroed GValue, so a value from an earlier set is released first; this
  // also frees an old string.
  if (G_IS_VALUE(&self->values[id])) g_value_unset(&self->values[id]);
  g_value_init(&self->values[id], G_PARAM_SPEC_VALUE_TYPE(pspec));
  g_value_copy(value, &self->values[id]);
  GST_OBJECT_UNLOCK(obj);
  // The object lock is released by now, so the wrapped encoder's setter and its notify handlers do
  // not run under it.
  const char* fwd = enc_class_of(obj)->forward[id];
  if (fwd && self->encoder) {
    GValue tmp = G_VALUE_INIT;
    // The two properties may differ in type, such as int outside and unsigned inside, so the value
    // is converted to the inner type. If the encoder lacks the property or no conversion exists,
    // nothing is forwarded.
    GParamSpec* inner = g_object_class_find_property(G_OBJECT_GET_CLASS(self->encoder), fwd);
    if (inner) {
      g_value_init(&tmp, G_PARAM_SPEC_VALUE_TYPE(inner));
      if (g_value_transform(value, &tmp)) g_object_set_property(G_OBJECT(self->encoder), fwd, &tmp);
      g_value_unset(&tmp);
    }
  }
}

// Reads the stored copy, never the wrapped encoder, so a test sees what was set even if the
// encoder adjusted or ignored it.
void enc_get_property(GObject* obj, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<StandinEnc*>(obj);
  if (id == 0 || id > kMaxProps) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(obj);
  if (G_IS_VALUE(&self->values[id])) {
    g_value_copy(&self->values[id], value);
  } else {
    g_param_value_set_default(pspec, value);
  }
  GST_OBJECT_UNLOCK(obj);
}

// Frees the stored values, then chains up last, because the parent's finalize goes on to free the
// instance itself. The wrapped encoder is left to the bin.
void enc_finalize(GObject* obj) {
  auto* self = reinterpret_cast<StandinEnc*>(obj);
  for (auto& v : self->values) {
    if (G_IS_VALUE(&v)) g_value_unset(&v);
  }
  G_OBJECT_CLASS(g_parent_class)->finalize(obj);
}

// Runs once per registered type, with class_data pointing to that type's row in kSpecs. The spec
// is stored first because enc_instance_init reads it for each new element.
void enc_class_init(gpointer g_class, gpointer class_data) {
  auto* klass = static_cast<StandinEncClass*>(g_class);
  auto* spec = static_cast<const StandinSpec*>(class_data);
  klass->spec = spec;
  g_parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(g_class));
  auto* oc = G_OBJECT_CLASS(g_class);
  oc->set_property = enc_set_property;
  oc->get_property = enc_get_property;
  oc->finalize = enc_finalize;
  install_backend_properties(oc, klass, spec->backend);

  auto* ec = GST_ELEMENT_CLASS(g_class);
  // For qsvh264enc the format part becomes format=(string){ NV12 }. MAX is caps syntax for the
  // largest int.
  gchar* sink = g_strdup_printf("video/x-raw, format=(string)%s, width=(int)[1,MAX], height=(int)[1,MAX]",
                                spec->sink_formats);
  GstCaps* sink_caps = gst_caps_from_string(sink);
  g_free(sink);
  GstCaps* src_caps = gst_caps_from_string(spec->h265 ? "video/x-h265, stream-format=byte-stream, alignment=au"
                                                      : "video/x-h264, stream-format=byte-stream, alignment=au");
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink_caps));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src_caps));
  // The templates hold their own references to the caps, so the local ones are dropped.
  gst_caps_unref(sink_caps);
  gst_caps_unref(src_caps);
  gst_element_class_set_static_metadata(ec, "Hardware encoder stand-in", "Codec/Encoder/Video/Hardware",
                                        "Test stand-in wrapping a software encoder", "Zentor tests");
}

// Builds the inner chain and exposes its two ends as the bin's own pads. The order matters:
// elements must be in the bin before they are linked, and the ghost pads need the inner pads to
// exist.
void enc_instance_init(GTypeInstance* instance, gpointer g_class) {
  auto* self = reinterpret_cast<StandinEnc*>(instance);
  auto* klass = static_cast<StandinEncClass*>(g_class);
  std::memset(self->values, 0, sizeof(self->values));
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  self->encoder = gst_element_factory_make(klass->spec->h265 ? "x265enc" : "x264enc", "inner_encoder");
  // If a factory is missing, the bin has no children and no pads, though its properties can still
  // be set and read.
  if (!convert || !filter || !self->encoder) return;
  // Forces 8-bit 4:2:0 whatever came in, so P010_10LE and Y444 input is accepted but loses depth
  // or chroma before encoding.
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Set by name because these enum types belong to the encoder plug-ins and have no header here.
  // Both choices favour speed and low delay over compression.
  gst_util_set_object_arg(G_OBJECT(self->encoder), "speed-preset", "ultrafast");
  gst_util_set_object_arg(G_OBJECT(self->encoder), "tune", "zerolatency");
  // The bin takes ownership of the three elements here, which is why they are not unreferenced
  // below.
  gst_bin_add_many(GST_BIN(self), convert, filter, self->encoder, nullptr);
  gst_element_link_many(convert, filter, self->encoder, nullptr);
  GstPad* sink = gst_element_get_static_pad(convert, "sink");
  GstPad* src = gst_element_get_static_pad(self->encoder, "src");
  auto* ec = GST_ELEMENT_CLASS(g_class);
  // The pad names must match the template names from enc_class_init, since callers ask for "sink"
  // and "src".
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_ghost_pad_new_from_template("sink", sink, gst_element_class_get_pad_template(ec, "sink")));
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_ghost_pad_new_from_template("src", src, gst_element_class_get_pad_template(ec, "src")));
  gst_object_unref(sink);
  gst_object_unref(src);
}

// ---- vtdec: decodebin inside a bin ----

struct StandinDec {
  // Must stay first, as in StandinEnc.
  GstBin parent;
  GstPad* src;  // ghost pad, owned by the element
};
struct StandinDecClass {
  GstBinClass parent_class;
};

// decodebin creates its output pads only once it knows the stream, so the waiting ghost pad gets
// its target here. A later source pad would replace an earlier one as the target.
void dec_pad_added(GstElement*, GstPad* pad, gpointer user) {
  auto* self = static_cast<StandinDec*>(user);
  if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) gst_ghost_pad_set_target(GST_GHOST_PAD(self->src), pad);
}

void dec_class_init(gpointer g_class, gpointer) {
  auto* ec = GST_ELEMENT_CLASS(g_class);
  // Semicolons separate alternatives: any one of the three compressed formats is accepted.
  GstCaps* sink = gst_caps_from_string("video/x-h264; video/x-h265; video/x-prores");
  GstCaps* src = gst_caps_from_string("video/x-raw");
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  gst_caps_unref(sink);
  gst_caps_unref(src);
  gst_element_class_set_static_metadata(ec, "Hardware decoder stand-in", "Codec/Decoder/Video/Hardware",
                                        "Test stand-in wrapping decodebin", "Zentor tests");
}

void dec_instance_init(GTypeInstance* instance, gpointer g_class) {
  auto* self = reinterpret_cast<StandinDec*>(instance);
  auto* ec = GST_ELEMENT_CLASS(g_class);
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  // Created without a target so that "src" exists and can be linked before decodebin has any
  // output; dec_pad_added completes it.
  self->src = gst_ghost_pad_new_no_target_from_template("src", gst_element_class_get_pad_template(ec, "src"));
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  // Without decodebin the element keeps only its unconnected "src" pad.
  if (!decodebin) return;
  gst_bin_add(GST_BIN(self), decodebin);
  GstPad* sink = gst_element_get_static_pad(decodebin, "sink");
  gst_element_add_pad(GST_ELEMENT(self),
                      gst_ghost_pad_new_from_template("sink", sink, gst_element_class_get_pad_template(ec, "sink")));
  gst_object_unref(sink);
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(dec_pad_added), self);
}

// Registers one GstBin subclass per kSpecs row and then the decoder, stopping with FALSE at the
// first element that fails to register.
gboolean plugin_init(GstPlugin* plugin) {
  for (const auto& spec : kSpecs) {
    GTypeInfo info{};
    info.class_size = sizeof(StandinEncClass);
    info.class_init = enc_class_init;
    // Points into the static table, not at a temporary: class_init runs later, when the type is
    // first used.
    info.class_data = &spec;
    info.instance_size = sizeof(StandinEnc);
    info.instance_init = enc_instance_init;
    GType type = g_type_register_static(GST_TYPE_BIN, spec.type_name, &info, static_cast<GTypeFlags>(0));
    if (!gst_element_register(plugin, spec.factory, GST_RANK_NONE, type)) return FALSE;
  }
  GTypeInfo dec{};
  dec.class_size = sizeof(StandinDecClass);
  dec.class_init = dec_class_init;
  dec.instance_size = sizeof(StandinDec);
  dec.instance_init = dec_instance_init;
  GType dec_type = g_type_register_static(GST_TYPE_BIN, "ZentorStandinVtdec", &dec, static_cast<GTypeFlags>(0));
  // Rank NONE keeps automatic selection away from the element. Here it also stops the inner
  // decodebin from choosing vtdec itself and nesting without end.
  return gst_element_register(plugin, "vtdec", GST_RANK_NONE, dec_type);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentorhwstandins,
                  "Test stand-ins for hardware encoders and decoders", plugin_init, "1.0", "LGPL", "zentor-tests",
                  "https://invalid.example/zentor")
