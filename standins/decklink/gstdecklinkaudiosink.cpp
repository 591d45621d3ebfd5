// Stand-in "decklinkaudiosink": the audio side of a card output. Takes the
// card's audio caps (48 kHz, S16LE or S32LE, 2, 8 or 16 channels), renders
// on the pipeline clock like any sink and records what it received
// (recorder.h). It opens no device and never fails to start.
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <string>

#include "decklink_elements.h"
#include "recorder.h"

GST_DEBUG_CATEGORY_STATIC(standin_audio_sink_debug);
#define GST_CAT_DEFAULT standin_audio_sink_debug

namespace zentor::standins::decklink {

namespace {

struct AudioSink {
  GstBaseSink parent;
  gint device_number;
  gint64 persistent_id;
  gchar* record_dir;
  Recorder* recorder;
  gint bytes_per_frame;
};

struct AudioSinkClass {
  GstBaseSinkClass parent_class;
};

enum { PROP_0, PROP_DEVICE_NUMBER, PROP_PERSISTENT_ID, PROP_RECORD_DIR };

GstElementClass* parent_class = nullptr;

AudioSink* self_of(gpointer p) { return reinterpret_cast<AudioSink*>(p); }

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  AudioSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_DEVICE_NUMBER: self->device_number = g_value_get_int(value); break;
    case PROP_PERSISTENT_ID: self->persistent_id = g_value_get_int64(value); break;
    case PROP_RECORD_DIR:
      g_free(self->record_dir);
      self->record_dir = g_value_dup_string(value);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  AudioSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_DEVICE_NUMBER: g_value_set_int(value, self->device_number); break;
    case PROP_PERSISTENT_ID: g_value_set_int64(value, self->persistent_id); break;
    case PROP_RECORD_DIR: g_value_set_string(value, self->record_dir); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
  AudioSink* self = self_of(object);
  delete self->recorder;
  g_free(self->record_dir);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  AudioSink* self = self_of(sink);
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return FALSE;
  self->bytes_per_frame = GST_AUDIO_INFO_BPF(&info);
  gchar* text = gst_caps_to_string(caps);
  self->recorder->write({{"event", "caps"}, {"caps", text ? text : ""}});
  g_free(text);
  return TRUE;
}

gboolean start(GstBaseSink* sink) {
  AudioSink* self = self_of(sink);
  GST_OBJECT_LOCK(self);
  std::string dir = self->record_dir ? self->record_dir : "";
  nlohmann::json record{{"event", "start"}, {"device-number", self->device_number},
                        {"persistent-id", self->persistent_id}};
  GST_OBJECT_UNLOCK(self);
  record["sync"] = static_cast<bool>(gst_base_sink_get_sync(sink));
  record["ts-offset"] = gst_base_sink_get_ts_offset(sink);
  self->recorder->open(dir, GST_OBJECT_NAME(self));
  self->recorder->write(record);
  return TRUE;
}

gboolean stop(GstBaseSink* sink) {
  AudioSink* self = self_of(sink);
  self->recorder->write({{"event", "stop"}});
  self->recorder->close();
  return TRUE;
}

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  AudioSink* self = self_of(sink);
  if (self->recorder->active()) {
    nlohmann::json record{{"event", "audio"},
                          {"frames", self->bytes_per_frame > 0 ? gst_buffer_get_size(buffer) / self->bytes_per_frame : 0}};
    record["pts"] = nullptr;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) record["pts"] = GST_BUFFER_PTS(buffer);
    self->recorder->write(record);
  }
  return GST_FLOW_OK;
}

void class_init(gpointer klass, gpointer) {
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SINK_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(oc, PROP_DEVICE_NUMBER,
                                  g_param_spec_int("device-number", "Device number", "Output device instance to use",
                                                   0, G_MAXINT, 0, rw));
  g_object_class_install_property(
      oc, PROP_PERSISTENT_ID,
      g_param_spec_int64("persistent-id", "Persistent id",
                         "Output device instance to use. Higher priority than \"device-number\".", -1, G_MAXINT64, -1,
                         rw));
  g_object_class_install_property(
      oc, PROP_RECORD_DIR,
      g_param_spec_string("record-dir", "Record directory",
                          "Directory the stand-in writes what it received to (default: "
                          "$ZENTOR_DECKLINK_STANDIN_RECORD_DIR; empty: no recording)",
                          nullptr, rw));
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                               gst_caps_from_string("audio/x-raw, format={ S16LE, S32LE }, channels={ 2, 8, 16 }, "
                                                    "rate=48000, layout=interleaved")));
  gst_element_class_set_static_metadata(ec, "Decklink Audio Sink (test stand-in)", "Audio/Sink/Hardware",
                                        "Stands in for a DeckLink card's audio output in tests and records what it "
                                        "received",
                                        "Zentor tests");
  bc->set_caps = set_caps;
  bc->start = start;
  bc->stop = stop;
  bc->render = render;
}

void instance_init(GTypeInstance* instance, gpointer) {
  AudioSink* self = self_of(instance);
  self->device_number = 0;
  self->persistent_id = -1;
  std::string dir = env_or_empty("ZENTOR_DECKLINK_STANDIN_RECORD_DIR");
  self->record_dir = dir.empty() ? nullptr : g_strdup(dir.c_str());
  self->recorder = new Recorder;
  self->bytes_per_frame = 0;
  gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
}

}  // namespace

GType audio_sink_get_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(standin_audio_sink_debug, "decklinkaudiosink", 0, "DeckLink audio sink stand-in");
    GTypeInfo info{};
    info.class_size = sizeof(AudioSinkClass);
    info.class_init = class_init;
    info.instance_size = sizeof(AudioSink);
    info.instance_init = instance_init;
    g_once_init_leave(&type, g_type_register_static(GST_TYPE_BASE_SINK, "ZentorStandinDecklinkAudioSink", &info,
                                                     static_cast<GTypeFlags>(0)));
  }
  return type;
}

}  // namespace zentor::standins::decklink
