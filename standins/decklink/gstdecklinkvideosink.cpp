// Stand-in "decklinkvideosink": a card output that takes the raw caps of its
// mode and video format, consumes frames at the mode's pace (one frame per
// frame period, whatever "sync" says, as a card's scheduler does) and
// records what it received (recorder.h). It opens no device and never fails
// to start. Its interface is the installed 1.22 element's: the same video
// formats (no 10- or 12-bit RGB), 8-bit Y'CbCr only in the mode's
// colorimetry, and no "connection" property; it is stricter only in taking
// the mode's frame rate alone.
#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include <chrono>
#include <string>

#include "card_properties.h"
#include "decklink_elements.h"
#include "decklink_modes.h"
#include "pacer.h"
#include "recorder.h"

GST_DEBUG_CATEGORY_STATIC(standin_video_sink_debug);
#define GST_CAT_DEFAULT standin_video_sink_debug

namespace zentor::standins::decklink {

namespace {

// Settings and streaming state are kept apart because they are used by different threads: the
// application changes the former at any time, while frames is counted in render.
struct VideoSink {
  GstBaseSink parent;
  // Properties, read and written under the object lock.
  CardProperties card;
  // Holds the enum value, not a row; 0 is "auto" and leads to no fixed mode in get_caps and
  // set_caps.
  gint mode;
  gint video_format;
  guint record_frames;
  // Streaming state.
  Recorder* recorder;
  // Frames taken since the last start, and also the index of the next one.
  guint64 frames;
  Pacer* pacer;
};

struct VideoSinkClass {
  GstBaseSinkClass parent_class;
};

// PROP_CARD and the two after it: CardProperties.
enum { PROP_0, PROP_CARD, PROP_MODE = PROP_CARD + 3, PROP_VIDEO_FORMAT, PROP_RECORD_FRAMES };

GstElementClass* parent_class = nullptr;

VideoSink* self_of(gpointer p) { return reinterpret_cast<VideoSink*>(p); }

// A change takes effect when it is next read: get_caps uses mode and video format, and set_caps
// turns the mode into a period. Setting the mode on a running stream does not renegotiate or alter
// the current pace.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  VideoSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_MODE:
      self->mode = g_value_get_enum(value);
      break;
    case PROP_VIDEO_FORMAT:
      self->video_format = g_value_get_enum(value);
      break;
    case PROP_RECORD_FRAMES:
      self->record_frames = g_value_get_uint(value);
      break;
    default:
      known = self->card.set(id, PROP_CARD, value);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  VideoSink* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_MODE:
      g_value_set_enum(value, self->mode);
      break;
    case PROP_VIDEO_FORMAT:
      g_value_set_enum(value, self->video_format);
      break;
    case PROP_RECORD_FRAMES:
      g_value_set_uint(value, self->record_frames);
      break;
    default:
      known = self->card.get(id, PROP_CARD, value);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void finalize(GObject* object) {
  VideoSink* self = self_of(object);
  // The recorder and the pacer were made with new in instance_init, so they need delete here;
  // GObject frees only the instance memory.
  delete self->recorder;
  self->card.clear();
  delete self->pacer;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Answers with the caps of the chosen mode, or with every mode's picture at any rate when the mode
// is "auto". With a filter, the filter's order decides the preference.
GstCaps* get_caps(GstBaseSink* sink, GstCaps* filter) {
  VideoSink* self = self_of(sink);
  GST_OBJECT_LOCK(self);
  // The row lies in a constant table, so the pointer stays valid after the unlock even if the mode
  // is changed meanwhile.
  const Mode* mode = mode_by_value(self->mode);
  const gint format = self->video_format;
  GST_OBJECT_UNLOCK(self);
  GstCaps* caps = mode ? mode_caps(*mode, format) : every_mode_caps(format);
  if (filter) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Sets the pace for render and records what was negotiated. Caps that do not parse as raw video
// are refused before either happens.
gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  VideoSink* self = self_of(sink);
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return FALSE;
  GST_OBJECT_LOCK(self);
  const Mode* mode = mode_by_value(self->mode);
  GST_OBJECT_UNLOCK(self);
  // A fixed mode dictates the rate; under "auto" it comes from the caps.
  const gint fps_n = mode ? mode->fps_n : GST_VIDEO_INFO_FPS_N(&info);
  const gint fps_d = mode ? mode->fps_d : GST_VIDEO_INFO_FPS_D(&info);
  // The period is 1000000 * fps_d / fps_n, rounded down: 30000/1001 gives 33366 us and 25/1 gives
  // 40000 us. A rate of 0/1, which the "auto" caps allow, would divide by zero and is passed as a
  // period of 0.
  self->pacer->set_period_us(fps_n > 0 ? gst_util_uint64_scale_int(G_USEC_PER_SEC, fps_d, fps_n) : 0);

  nlohmann::json record{{"event", "caps"}};
  gchar* text = gst_caps_to_string(caps);
  record["caps"] = text ? text : "";
  g_free(text);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  // These fields are also recorded one by one, so a reader need not parse the caps text. A field
  // that is absent or not a string is left out of the record. The strings belong to the caps and
  // are copied into the JSON.
  for (const char* field : {"format", "colorimetry", "mastering-display-info", "content-light-level"}) {
    if (const gchar* v = gst_structure_get_string(s, field)) record[field] = v;
  }
  self->recorder->write(record);
  GST_INFO_OBJECT(self, "caps %" GST_PTR_FORMAT, caps);
  return TRUE;
}

// Takes a snapshot of the settings, opens the recorder and then writes, so that the start event
// comes first in the recording.
gboolean start(GstBaseSink* sink) {
  VideoSink* self = self_of(sink);
  GST_OBJECT_LOCK(self);
  const std::string dir = self->card.dir();
  nlohmann::json record{{"event", "start"},
                        {"device-number", self->card.device_number},
                        {"mode", enum_nick(mode_enum_type(), self->mode)},
                        {"video-format", enum_nick(video_format_enum_type(), self->video_format)},
                        {"persistent-id", self->card.persistent_id}};
  GST_OBJECT_UNLOCK(self);
  // Read after the unlock, since several of these getters take the object lock themselves and
  // would deadlock.
  record["sync"] = static_cast<bool>(gst_base_sink_get_sync(sink));
  record["ts-offset"] = gst_base_sink_get_ts_offset(sink);
  record["max-lateness"] = gst_base_sink_get_max_lateness(sink);
  record["qos"] = static_cast<bool>(gst_base_sink_is_qos_enabled(sink));
  record["async"] = static_cast<bool>(gst_base_sink_is_async_enabled(sink));
  self->recorder->open(dir, GST_OBJECT_NAME(self));
  self->recorder->write(record);
  // The count restarts with each start, so record-frames applies afresh to every run.
  self->frames = 0;
  self->pacer->reset();
  return TRUE;
}

// Writes the number of frames taken as a closing total before the recorder is closed.
gboolean stop(GstBaseSink* sink) {
  VideoSink* self = self_of(sink);
  self->recorder->write({{"event", "stop"}, {"frames", self->frames}});
  self->recorder->close();
  return TRUE;
}

// Called by the base sink from another thread while render may be waiting for a slot; without it a
// flush or a state change would have to sit out the wait.
gboolean unlock(GstBaseSink* sink) {
  self_of(sink)->pacer->unlock();
  return TRUE;
}

// Has to follow unlock before frames can flow again, since it ends the pacer's flushing state.
gboolean unlock_stop(GstBaseSink* sink) {
  self_of(sink)->pacer->unlock_stop();
  return TRUE;
}

// With sync on, the base sink has already waited for the clock; the pacer then adds its own limit.
// A frame that is flushed during the wait is neither counted nor recorded.
GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  VideoSink* self = self_of(sink);
  // A card takes one frame per frame period.
  if (!self->pacer->wait_slot()) return GST_FLOW_FLUSHING;
  // Numbers start at 0 and count every frame taken, whether or not the recorder is active.
  const guint64 n = self->frames++;
  if (self->recorder->active()) {
    // The monotonic time comes in microseconds and is multiplied by 1000, so wall is in
    // nanoseconds like pts and running. It is a steady clock and not the time of day.
    nlohmann::json record{
        {"event", "frame"}, {"n", n}, {"wall", g_get_monotonic_time() * 1000}, {"size", gst_buffer_get_size(buffer)}};
    record["pts"] = nullptr;
    record["running"] = nullptr;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
      record["pts"] = GST_BUFFER_PTS(buffer);
      const GstSegment* seg = &sink->segment;
      // Maps the timestamp through the current segment. A timestamp outside the segment has no
      // running time, and the field then stays null.
      const guint64 running = gst_segment_to_running_time(seg, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      if (GST_CLOCK_TIME_IS_VALID(running)) record["running"] = running;
    }
    self->recorder->write(record);
    // Held only for the copy, so property access does not have to wait for the frame to be
    // written.
    GST_OBJECT_LOCK(self);
    const guint keep = self->record_frames;
    GST_OBJECT_UNLOCK(self);
    // With record-frames at 2, frames 0 and 1 are written whole and frame 2 leaves just its event;
    // 0 writes none.
    if (n < keep) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        self->recorder->write_frame(static_cast<unsigned>(n), map.data, map.size);
        gst_buffer_unmap(buffer, &map);
      }
    }
  }
  return GST_FLOW_OK;
}

// Sets up the properties and callbacks once for the class. The spec defaults for mode and
// video-format, both 1, repeat what instance_init sets and have to change with it.
void class_init(gpointer klass, gpointer) {
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SINK_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  CardProperties::install(oc, PROP_CARD);
  g_object_class_install_property(
      oc, PROP_MODE,
      g_param_spec_enum("mode", "Playback mode", "Video Mode to use for playback", mode_enum_type(), 1, rw));
  g_object_class_install_property(
      oc, PROP_VIDEO_FORMAT,
      g_param_spec_enum("video-format", "Video format", "Video format type to use for playback",
                        video_format_enum_type(), 1, rw));
  g_object_class_install_property(
      oc, PROP_RECORD_FRAMES,
      g_param_spec_uint("record-frames", "Record frames",
                        "Number of first frames written whole to the record directory (default: "
                        "$ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES or 0)",
                        0, G_MAXUINT, 0, rw));

  // The card takes the pictures of its modes and nothing else.
  GstCaps* templ = every_mode_caps(0);
  // The template holds its own reference to the caps, so the one made here is released afterwards.
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, templ));
  gst_caps_unref(templ);
  gst_element_class_set_static_metadata(ec, "Decklink Video Sink (test stand-in)", "Video/Sink/Hardware",
                                        "Stands in for a DeckLink card output in tests: takes the mode's caps, "
                                        "consumes frames at the mode's pace and records them",
                                        "Zentor tests");
  bc->get_caps = get_caps;
  bc->set_caps = set_caps;
  bc->start = start;
  bc->stop = stop;
  bc->unlock = unlock;
  bc->unlock_stop = unlock_stop;
  bc->render = render;
}

void instance_init(GTypeInstance* instance, gpointer) {
  VideoSink* self = self_of(instance);
  self->card.init();
  self->mode = 1;
  self->video_format = 1;
  // Read once for each element, so a property set later overrides it. Text that does not start
  // with a number gives 0, which keeps no whole frames.
  self->record_frames =
      static_cast<guint>(std::strtoul(env_or_empty("ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES").c_str(), nullptr, 10));
  self->recorder = new Recorder;
  self->frames = 0;
  self->pacer = new Pacer;
  gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
  // Lets the base sink report its timing upstream, so that upstream elements can react to late
  // frames.
  gst_base_sink_set_qos_enabled(GST_BASE_SINK(self), TRUE);
}

}  // namespace

// Registers the type on first use only; later calls return the stored id.
GType video_sink_get_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(standin_video_sink_debug, "decklinkvideosink", 0, "DeckLink video sink stand-in");
    g_once_init_leave(
        &type, register_element_type(GST_TYPE_BASE_SINK, "ZentorStandinDecklinkVideoSink", sizeof(VideoSinkClass),
                                     class_init, sizeof(VideoSink), instance_init));
  }
  return type;
}

}  // namespace zentor::standins::decklink
