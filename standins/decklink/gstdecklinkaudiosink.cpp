// Stand-in "decklinkaudiosink": the audio side of a card output. Takes the
// card's audio caps (48 kHz, S16LE or S32LE, 2, 8 or 16 channels), renders
// on the pipeline clock like any sink and records what it received
// (recorder.h). It opens no device and never fails to start.
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <string>

#include "card_properties.h"
#include "decklink_elements.h"
#include "recorder.h"

GST_DEBUG_CATEGORY_STATIC(standin_audio_sink_debug);
#define GST_CAT_DEFAULT standin_audio_sink_debug

namespace zentor::standins::decklink {

namespace {

// GObject allocates this struct as raw memory and runs no C++ constructors, so instance_init sets
// up the members and finalize releases them. The parent has to stay the first member, because
// self_of and the GStreamer casts reinterpret the same pointer.
struct AudioSink {
  GstBaseSink parent;
  CardProperties card;
  Recorder* recorder;
  gint bytes_per_frame;
};

struct AudioSinkClass {
  GstBaseSinkClass parent_class;
};

enum { PROP_0, PROP_CARD };  // PROP_CARD and the two after it: CardProperties

// Set in class_init; finalize needs it to chain up to the base sink.
GstElementClass* parent_class = nullptr;

AudioSink* self_of(gpointer p) { return reinterpret_cast<AudioSink*>(p); }

// Every id is offered to the card properties, which report whether they know it. The warning comes
// after the unlock so that no log handler runs while the lock is held.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  AudioSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  const bool known = self->card.set(id, PROP_CARD, value);
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  AudioSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  const bool known = self->card.get(id, PROP_CARD, value);
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Releases what instance_init created, then chains up last, since the parent's part must outlive
// the use of this element's own fields.
void finalize(GObject* object) {
  AudioSink* self = self_of(object);
  delete self->recorder;
  self->card.clear();
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Caps that do not parse as audio are refused before anything is changed or recorded.
gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  AudioSink* self = self_of(sink);
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return FALSE;
  // One frame is a sample for each channel: S32LE with 8 channels gives 4 * 8 = 32 bytes. render
  // divides by this.
  self->bytes_per_frame = GST_AUDIO_INFO_BPF(&info);
  gchar* text = gst_caps_to_string(caps);
  self->recorder->write({{"event", "caps"}, {"caps", text ? text : ""}});
  g_free(text);
  return TRUE;
}

gboolean start(GstBaseSink* sink) {
  AudioSink* self = self_of(sink);
  // The card settings are copied under the lock. The base sink getters below have to wait until it
  // is released, because the object lock is not recursive and reading ts-offset takes it.
  GST_OBJECT_LOCK(self);
  const std::string dir = self->card.dir();
  nlohmann::json record{
      {"event", "start"}, {"device-number", self->card.device_number}, {"persistent-id", self->card.persistent_id}};
  GST_OBJECT_UNLOCK(self);
  record["sync"] = static_cast<bool>(gst_base_sink_get_sync(sink));
  record["ts-offset"] = gst_base_sink_get_ts_offset(sink);
  self->recorder->open(dir, GST_OBJECT_NAME(self));
  self->recorder->write(record);
  return TRUE;
}

// The stop event has to be written before the recorder is closed.
gboolean stop(GstBaseSink* sink) {
  AudioSink* self = self_of(sink);
  self->recorder->write({{"event", "stop"}});
  self->recorder->close();
  return TRUE;
}

// Gets each buffer after the base sink has waited for its clock time. Recording problems do not
// affect the stream: the result is GST_FLOW_OK in any case.
GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  AudioSink* self = self_of(sink);
  if (self->recorder->active()) {
    // Turns bytes into audio frames: 7680 bytes at 32 bytes a frame are 240 frames. The check
    // avoids a division by zero while no caps have been set.
    nlohmann::json record{
        {"event", "audio"},
        {"frames", self->bytes_per_frame > 0 ? gst_buffer_get_size(buffer) / self->bytes_per_frame : 0}};
    // A buffer without a timestamp is recorded with a null pts, which keeps it distinct from a
    // real pts of 0.
    record["pts"] = nullptr;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) record["pts"] = GST_BUFFER_PTS(buffer);
    self->recorder->write(record);
    GstMapInfo map;
    // If the buffer cannot be mapped, its event stays in the record but its samples are left out
    // of audio.raw.
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      self->recorder->append("audio.raw", map.data, map.size);
      gst_buffer_unmap(buffer, &map);
    }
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
  CardProperties::install(oc, PROP_CARD);
  // There is no get_caps override, so the base sink answers caps queries from this template.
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

// Runs for each new element before any property is set, so the recorder exists for every later
// callback.
void instance_init(GTypeInstance* instance, gpointer) {
  AudioSink* self = self_of(instance);
  self->card.init();
  self->recorder = new Recorder;
  self->bytes_per_frame = 0;
  gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
}

}  // namespace

// The debug category is set up inside the once-guard, ahead of the type, so it is ready before an
// instance can log.
GType audio_sink_get_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(standin_audio_sink_debug, "decklinkaudiosink", 0, "DeckLink audio sink stand-in");
    g_once_init_leave(
        &type, register_element_type(GST_TYPE_BASE_SINK, "ZentorStandinDecklinkAudioSink", sizeof(AudioSinkClass),
                                     class_init, sizeof(AudioSink), instance_init));
  }
  return type;
}

}  // namespace zentor::standins::decklink
