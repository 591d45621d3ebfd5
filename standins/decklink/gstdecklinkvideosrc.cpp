// Stand-in "decklinkvideosrc": a card input that delivers grey frames of its
// mode at the mode's pace, live, with the real element's properties, and
// whose signal, stalls, errors, open and close a test controls through the
// control file of its device (zentor/standins/decklink_capture.h). It records
// its settings at start (recorder.h).
#include <gst/base/gstpushsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "card_properties.h"
#include "decklink_elements.h"
#include "decklink_modes.h"
#include "pacer.h"
#include "recorder.h"
#include "zentor/standins/decklink_capture.h"

GST_DEBUG_CATEGORY_STATIC(standin_video_src_debug);
#define GST_CAT_DEFAULT standin_video_src_debug

namespace zentor::standins::decklink {

namespace {

// GObject allocates this struct as zeroed memory and runs no C++ constructor on it, so the
// strings, the recorder and the pacer are held by pointer, created in instance_init and deleted in
// finalize. The parent must stay the first member, because the casts between VideoSrc and the
// GStreamer types rely on both having the same address.
struct VideoSrc {
  GstPushSrc parent;
  // Properties, under the object lock.
  CardProperties card;
  gint mode;
  gint connection;
  gint video_format;
  guint buffer_size;
  gboolean drop_no_signal_frames;
  gboolean signal;
  // Kept apart from `signal` because a boolean cannot tell "no report yet" from "no input".
  // Opening the card puts it back to -1, so the first frame period afterwards notifies whatever
  // the input is.
  gint signal_state;  // what the card last said of its input: -1 nothing yet, 0 none, 1 present
  gchar* control_dir;
  // Streaming state.
  Recorder* recorder;
  std::string* caps_text;  // caps in force
  std::string* frame_key;  // caps and grey level of `frame`
  GstBuffer* frame;        // the filled frame (its memory shared by every buffer)
  GstClockTime period;
  guint64 produced;
  gint recaps;  // the control's "recaps" last acted on
  Pacer* pacer;
};

struct VideoSrcClass {
  GstPushSrcClass parent_class;
};

// PROP_CARD and the two after it: CardProperties.
enum {
  PROP_0,
  PROP_CARD,
  // CardProperties takes three consecutive ids, so this jump must grow with it. Otherwise a card
  // property and `mode` would share an id.
  PROP_MODE = PROP_CARD + 3,
  PROP_CONNECTION,
  PROP_VIDEO_FORMAT,
  PROP_BUFFER_SIZE,
  PROP_DROP_NO_SIGNAL_FRAMES,
  PROP_SIGNAL,
  PROP_HW_SERIAL_NUMBER,
  PROP_CONTROL_DIR,
};

GstElementClass* parent_class = nullptr;

VideoSrc* self_of(gpointer p) { return reinterpret_cast<VideoSrc*>(p); }

// Reads the file afresh on each call and caches nothing, so two calls in a row may see different
// controls. Code that needs one consistent view, such as a pass of create, reads once and keeps
// the result.
CaptureControl read_control(VideoSrc* self) { return read_card_control(GST_OBJECT(self), self->card, self->control_dir); }

struct Picture {
  const Mode* mode = nullptr;
  std::string caps;
  GstClockTime period = GST_CLOCK_TIME_NONE;
};

// The caps the card delivers now: its mode (or the detected one), its
// video format, the control's picture and colour.
Picture picture_of(VideoSrc* self, const CaptureControl& c) {
  // The application may set properties from another thread while streaming, so both values are
  // copied under the lock and the text is built after it is released.
  GST_OBJECT_LOCK(self);
  const gint mode_value = self->mode;
  const gint format_value = self->video_format;
  GST_OBJECT_UNLOCK(self);
  Picture p;
  p.mode = mode_value == kModeAuto ? mode_by_nick(c.input_mode.c_str()) : mode_by_value(mode_value);
  // An unknown input-mode nick, or a mode value missing from the table, falls back here, since
  // everything below dereferences the mode.
  if (!p.mode) p.mode = mode_by_nick("1080p25");
  const VideoFormat* f = video_format_by_value(format_value);
  const char* raw = f && f->raw ? f->raw : "UYVY";
  // The override needs both dimensions. "picture=320" parses as width 320 and height 0, so the
  // mode's own size is used. An overridden picture also gets square pixels and progressive scan,
  // whatever the mode says.
  const bool sized = c.width > 0 && c.height > 0;
  const int w = sized ? c.width : p.mode->width;
  const int h = sized ? c.height : p.mode->height;
  // The default follows the height of the mode, not of the overridden picture: a 320x240 picture
  // on a 1080-line mode is still bt709.
  const std::string colorimetry = !c.colorimetry.empty() ? c.colorimetry : (p.mode->height >= 720 ? "bt709" : "bt601");
  p.caps = std::string("video/x-raw,format=") + raw + ",width=" + std::to_string(w) + ",height=" + std::to_string(h) +
           ",framerate=" + std::to_string(p.mode->fps_n) + "/" + std::to_string(p.mode->fps_d) +
           ",pixel-aspect-ratio=" + (sized ? "1/1" : std::to_string(p.mode->par_n) + "/" + std::to_string(p.mode->par_d)) +
           ",interlace-mode=" + (!sized && p.mode->interlaced ? "interleaved" : "progressive") +
           ",colorimetry=" + colorimetry + c.extra_caps;
  // Nanoseconds per frame, rounded down: 25/1 gives 40000000, and 30000/1001 gives 33366666.
  p.period = gst_util_uint64_scale_int(GST_SECOND, p.mode->fps_d, p.mode->fps_n);
  return p;
}

// One frame of uniform grey in the caps' format.
GstBuffer* filled_frame(const GstCaps* caps, int luma) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return nullptr;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) return buf;
  // The control's number is not range-checked when parsed, so it is limited here: 300 becomes 255
  // and -5 becomes 0.
  const auto y = static_cast<guint8>(std::clamp(luma, 0, 255));
  const guint32 y10 = static_cast<guint32>(y) << 2;
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  for (int row = 0; row < GST_VIDEO_INFO_HEIGHT(&info); ++row) {
    // Rows are stepped by stride rather than by visible width, because a format may pad its rows.
    // In v210 the padding is part of the row layout.
    guint8* p = map.data + static_cast<std::size_t>(row) * stride;
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
      case GST_VIDEO_FORMAT_UYVY:
        for (int x = 0; x < width * 2; x += 2) {
          // 128 is neutral chroma in 8 bits, so only the luma byte carries the grey. Each step of
          // two bytes covers one chroma sample and one luma sample.
          p[x] = 128;
          p[x + 1] = y;
        }
        break;
      case GST_VIDEO_FORMAT_v210: {
        // Four words per six pixels: Cb Y Cr | Y Cb Y | Cr Y Cb | Y Cr Y.
        const guint32 chroma_first = 512u | (y10 << 10) | (512u << 20);
        const guint32 luma_first = y10 | (512u << 10) | (y10 << 20);
        auto* w = reinterpret_cast<guint32*>(p);
        // Fills the full stride, padding included. The pattern starts again with the chroma-first
        // word on each row.
        for (int i = 0; i < stride / 4; ++i) w[i] = GUINT32_TO_LE(i % 2 == 0 ? chroma_first : luma_first);
        break;
      }
      case GST_VIDEO_FORMAT_ARGB:
        for (int x = 0; x < width * 4; x += 4) {
          p[x] = 255;
          p[x + 1] = p[x + 2] = p[x + 3] = y;
        }
        break;
      default:  // BGRA and anything else with four bytes per pixel
        for (int x = 0; x < width * 4; x += 4) {
          p[x] = p[x + 1] = p[x + 2] = y;
          p[x + 3] = 255;
        }
        break;
    }
  }
  gst_buffer_unmap(buf, &map);
  return buf;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  VideoSrc* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_MODE: self->mode = g_value_get_enum(value); break;
    case PROP_CONNECTION: self->connection = g_value_get_enum(value); break;
    case PROP_VIDEO_FORMAT: self->video_format = g_value_get_enum(value); break;
    case PROP_BUFFER_SIZE: self->buffer_size = g_value_get_uint(value); break;
    case PROP_DROP_NO_SIGNAL_FRAMES: self->drop_no_signal_frames = g_value_get_boolean(value); break;
    case PROP_CONTROL_DIR:
      g_free(self->control_dir);
      self->control_dir = g_value_dup_string(value);
      break;
    // Ids not handled above are offered to CardProperties, which gets PROP_CARD to turn them into
    // its own positions. Only if it refuses as well is the id reported as invalid, after the lock
    // is released.
    default: known = self->card.set(id, PROP_CARD, value); break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  VideoSrc* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_MODE: g_value_set_enum(value, self->mode); break;
    case PROP_CONNECTION: g_value_set_enum(value, self->connection); break;
    case PROP_VIDEO_FORMAT: g_value_set_enum(value, self->video_format); break;
    case PROP_BUFFER_SIZE: g_value_set_uint(value, self->buffer_size); break;
    case PROP_DROP_NO_SIGNAL_FRAMES: g_value_set_boolean(value, self->drop_no_signal_frames); break;
    case PROP_SIGNAL: g_value_set_boolean(value, self->signal); break;
    // Derived from the device number, padded to four digits: device 2 reads "STANDIN0002". The
    // value takes over the allocated string, so it is not freed here.
    case PROP_HW_SERIAL_NUMBER: g_value_take_string(value, g_strdup_printf("STANDIN%04d", self->card.device_number)); break;
    case PROP_CONTROL_DIR: g_value_set_string(value, self->control_dir); break;
    default: known = self->card.get(id, PROP_CARD, value); break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Chains up last, since the parent's finalize ends the life of the instance whose fields are
// released here. The frame is normally gone already, because stop drops it and sets the pointer to
// null.
void finalize(GObject* object) {
  VideoSrc* self = self_of(object);
  delete self->recorder;
  delete self->caps_text;
  delete self->frame_key;
  if (self->frame) gst_buffer_unref(self->frame);
  self->card.clear();
  g_free(self->control_dir);
  delete self->pacer;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Blocks like a driver would while the control says `key` hangs.
void hang_while(VideoSrc* self, bool (*hangs)(const CaptureControl&)) {
  while (hangs(read_control(self))) g_usleep(20000);
}

GstCaps* get_caps(GstBaseSrc* src, GstCaps* filter) {
  VideoSrc* self = self_of(src);
  Picture p = picture_of(self, read_control(self));
  GstCaps* caps = gst_caps_from_string(p.caps.c_str());
  // Extra caps text that does not parse ends up here. The template caps keep the query answerable,
  // and create reports the bad text as an element error later.
  if (!caps) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
  if (filter) {
    // The filter comes first so that the result keeps the downstream order of preference. The
    // result is a new reference, so the unfiltered caps are released.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

gboolean query(GstBaseSrc* src, GstQuery* q) {
  if (GST_QUERY_TYPE(q) == GST_QUERY_LATENCY) {
    VideoSrc* self = self_of(src);
    Picture p = picture_of(self, read_control(self));
    GST_OBJECT_LOCK(self);
    const guint frames = std::max(self->buffer_size, 1u);
    GST_OBJECT_UNLOCK(self);
    // The minimum is one frame period, the maximum that period times the buffer size. At 25 frames
    // per second with the default of 5 this answers 40 ms and 200 ms.
    gst_query_set_latency(q, TRUE, p.period, p.period * frames);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(parent_class)->query(src, q);
}

gboolean start(GstBaseSrc* src) {
  VideoSrc* self = self_of(src);
  const CaptureControl c = read_control(self);
  // The settings are gathered under the lock, but the record is opened and written after it is
  // released, so file access does not hold up property calls.
  GST_OBJECT_LOCK(self);
  const int device = self->card.device_number;
  const std::string dir = self->card.dir();
  nlohmann::json record{{"event", "start"},
                        {"device-number", device},
                        {"persistent-id", self->card.persistent_id},
                        {"mode", enum_nick(mode_enum_type(), self->mode)},
                        {"connection", enum_nick(connection_enum_type(), self->connection)},
                        {"video-format", enum_nick(video_format_enum_type(), self->video_format)},
                        {"buffer-size", self->buffer_size},
                        {"drop-no-signal-frames", static_cast<bool>(self->drop_no_signal_frames)}};
  GST_OBJECT_UNLOCK(self);
  // This getter takes the object lock itself, and that lock is not recursive. Calling it inside
  // the locked block above would deadlock.
  record["do-timestamp"] = static_cast<bool>(gst_base_src_get_do_timestamp(src));
  self->recorder->open(dir, GST_OBJECT_NAME(self));
  self->recorder->write(record);
  self->pacer->reset();
  self->produced = 0;
  // Takes the number already in the file as handled, so only a change made after the start repeats
  // the caps.
  self->recaps = c.recaps;
  return TRUE;
}

gboolean stop(GstBaseSrc* src) {
  VideoSrc* self = self_of(src);
  self->recorder->write({{"event", "stop"}, {"frames", self->produced}});
  self->recorder->close();
  if (self->frame) gst_buffer_unref(self->frame);
  self->frame = nullptr;
  // Empty texts match no real caps, so the first frame after a restart negotiates again and paints
  // a new frame.
  self->caps_text->clear();
  self->frame_key->clear();
  return TRUE;
}

// Called by the base class from another thread to get create out of its wait when flushing or
// stopping. The wait then returns false and create answers FLUSHING. unlock_stop must follow
// before frames can be waited for again.
gboolean unlock(GstBaseSrc* src) {
  self_of(src)->pacer->unlock();
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc* src) {
  self_of(src)->pacer->unlock_stop();
  return TRUE;
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
  VideoSrc* self = self_of(push);
  GstBaseSrc* src = GST_BASE_SRC(push);
  // Each pass reads the controls once and waits one slot. A stalled or dropped period goes round
  // again, so the loop keeps the frame pace instead of spinning, and a changed control takes
  // effect within about a period.
  for (;;) {
    const CaptureControl c = read_control(self);
    if (c.error) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Capture failed"), ("stand-in capture device failed (control)"));
      return GST_FLOW_ERROR;
    }
    const Picture p = picture_of(self, c);
    // One frame period per pass, stalled or not.
    self->pacer->set_period_us(static_cast<gint64>(p.period / GST_USECOND));
    if (!self->pacer->wait_slot()) return GST_FLOW_FLUSHING;
    // Skips the signal report too: during a stall the `signal` property and the last reported
    // state stay as they were.
    if (c.stall) continue;

    GST_OBJECT_LOCK(self);
    self->signal = c.signal;
    const bool drop = self->drop_no_signal_frames;
    const gint was = self->signal_state;
    self->signal_state = c.signal ? 1 : 0;
    GST_OBJECT_UNLOCK(self);
    // Like the card: every frame period tells whether an input is there,
    // whether or not the frames without one are dropped.
    if (was != (c.signal ? 1 : 0)) {
      // Must run without the object lock, because a handler may read the property and get_property
      // takes that lock. A first report of a present input notifies but posts no message, while a
      // first report of none also posts the warning.
      g_object_notify(G_OBJECT(self), "signal");
      if (!c.signal) {
        GST_ELEMENT_WARNING(self, RESOURCE, READ, ("Signal lost"), ("No input source was detected - video frames invalid"));
      } else if (was == 0) {
        GST_ELEMENT_INFO(self, RESOURCE, READ, ("Signal recovered"), ("Input source detected"));
      }
    }
    if (!c.signal && drop) continue;

    // Without an input the frame is dark, at luma 16, instead of the control's grey. The level is
    // part of the key below, so losing the signal repaints the frame but does not renegotiate.
    const int luma = c.signal ? c.luma : 16;
    const std::string key = p.caps + "#" + std::to_string(luma);
    if (*self->frame_key != key) {
      GstCaps* caps = gst_caps_from_string(p.caps.c_str());
      if (!caps) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Bad caps %s", p.caps.c_str()), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
      }
      // A change of grey level alone leaves the caps text equal and skips negotiation. The text is
      // stored only after the caps were accepted.
      if (*self->caps_text != p.caps) {
        if (!gst_base_src_set_caps(src, caps)) {
          gst_caps_unref(caps);
          GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Could not negotiate %s", p.caps.c_str()), (nullptr));
          return GST_FLOW_NOT_NEGOTIATED;
        }
        *self->caps_text = p.caps;
      }
      if (self->frame) gst_buffer_unref(self->frame);
      self->frame = filled_frame(caps, luma);
      gst_caps_unref(caps);
      *self->frame_key = key;
      self->period = p.period;
    }
    // Runs after any negotiation above and before the buffer is returned, so the repeated event
    // carries the caps of the coming frame and precedes it. Going from 1 to 3 between two frames
    // sends one event, not two.
    if (c.recaps != self->recaps) {
      self->recaps = c.recaps;
      GstCaps* same = gst_pad_get_current_caps(GST_BASE_SRC_PAD(src));
      if (same) gst_pad_push_event(GST_BASE_SRC_PAD(src), gst_event_new_caps(same));
      if (same) gst_caps_unref(same);
    }
    // The copy has its own timestamps but refers to the same pixel memory, so a frame costs no
    // repainting. An element downstream that wants to write has to make its own copy of the
    // memory.
    GstBuffer* buf = gst_buffer_copy(self->frame);
    GST_BUFFER_DURATION(buf) = p.period;
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
      const GstClockTime now_clock = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
      // The timestamp is the running time at delivery. If the clock still reads earlier than the
      // base time, the subtraction would wrap round, so the buffer is left without one.
      if (now_clock >= base) GST_BUFFER_PTS(buf) = now_clock - base;
      gst_object_unref(clock);
    }
    // Counts delivered frames only, not stalled or dropped periods. stop writes the total to the
    // record.
    ++self->produced;
    *out = buf;
    return GST_FLOW_OK;
  }
}

// The card is opened when the element goes to READY and closed when it goes
// back to NULL, as the card elements do: a driver that blocks, or a card
// another application holds, shows there.
GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  VideoSrc* self = self_of(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    if (read_control(self).open == "hang") {
      GST_INFO_OBJECT(self, "open blocks (control)");
      hang_while(self, [](const CaptureControl& now) { return now.open == "hang"; });
    }
    // Read again after the hang ends, so a test can turn "hang" into "busy" and see a blocked open
    // that then fails. Failing here returns before the parent class acts on the transition.
    if (read_control(self).open == "busy") {
      GST_OBJECT_LOCK(self);
      const int device = self->card.device_number;
      GST_OBJECT_UNLOCK(self);
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Failed to acquire input"),
                        ("stand-in capture device %d is held by another application", device));
      return GST_STATE_CHANGE_FAILURE;
    }
    GST_OBJECT_LOCK(self);
    self->signal_state = -1;
    self->signal = FALSE;
    GST_OBJECT_UNLOCK(self);
  }
  // The parent goes first, so a hanging close blocks only after its own shutdown work is done. The
  // result is kept and returned once the control lets go.
  GstStateChangeReturn ret = parent_class->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && read_control(self).close == "hang") {
    GST_INFO_OBJECT(self, "close blocks (control)");
    hang_while(self, [](const CaptureControl& now) { return now.close == "hang"; });
  }
  return ret;
}

void class_init(gpointer klass, gpointer) {
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SRC_CLASS(klass);
  auto* pc = GST_PUSH_SRC_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  constexpr auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  CardProperties::install(oc, PROP_CARD);
  g_object_class_install_property(
      oc, PROP_MODE, g_param_spec_enum("mode", "Playback mode", "Video Mode to use for playback", mode_enum_type(), 0, rw));
  g_object_class_install_property(oc, PROP_CONNECTION,
                                  g_param_spec_enum("connection", "Connection", "Video input connection to use",
                                                    connection_enum_type(), 0, rw));
  g_object_class_install_property(
      oc, PROP_VIDEO_FORMAT,
      g_param_spec_enum("video-format", "Video format", "Video format type to use for input (Only use auto for mode=auto)",
                        video_format_enum_type(), 0, rw));
  g_object_class_install_property(oc, PROP_BUFFER_SIZE,
                                  g_param_spec_uint("buffer-size", "Buffer Size",
                                                    "Size of internal buffer in number of video frames", 1, G_MAXINT,
                                                    5, rw));
  g_object_class_install_property(oc, PROP_DROP_NO_SIGNAL_FRAMES,
                                  g_param_spec_boolean("drop-no-signal-frames", "Drop no signal frames",
                                                       "Drop frames that are marked as having no input signal", FALSE,
                                                       rw));
  g_object_class_install_property(
      oc, PROP_SIGNAL,
      g_param_spec_boolean("signal", "Input signal available", "True if there is a valid input signal available",
                           FALSE, ro));
  g_object_class_install_property(oc, PROP_HW_SERIAL_NUMBER,
                                  g_param_spec_string("hw-serial-number", "Hardware serial number",
                                                      "The serial number (hardware ID) of the Decklink card", nullptr,
                                                      ro));
  install_control_dir(oc, PROP_CONTROL_DIR);

  std::string templ = std::string("video/x-raw, format={ UYVY, v210, ARGB, BGRA }, width=[1,2147483647], "
                                  "height=[1,2147483647], framerate=[0/1,2147483647/1]");
  // GstBaseSrc looks up the template named "src" when it creates its pad, so the name is fixed.
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(templ.c_str())));
  gst_element_class_set_static_metadata(ec, "Decklink Video Source (test stand-in)", "Video/Source/Hardware",
                                        "Stands in for a DeckLink card input in tests: grey frames at the mode's "
                                        "pace, controlled through a file",
                                        "Zentor tests");
  ec->change_state = change_state;
  bc->get_caps = get_caps;
  bc->query = query;
  bc->start = start;
  bc->stop = stop;
  bc->unlock = unlock;
  bc->unlock_stop = unlock_stop;
  pc->create = create;
}

// The defaults in the property specs are not applied to new instances, as none is a construct
// property. The values set here must therefore agree with those in class_init, such as 5 for the
// buffer size.
void instance_init(GTypeInstance* instance, gpointer) {
  VideoSrc* self = self_of(instance);
  self->card.init();
  self->mode = kModeAuto;
  self->connection = 0;
  self->video_format = 0;
  self->buffer_size = 5;
  self->drop_no_signal_frames = FALSE;
  self->signal = FALSE;
  self->signal_state = -1;
  self->control_dir = default_control_dir();
  self->recorder = new Recorder;
  self->caps_text = new std::string;
  self->frame_key = new std::string;
  self->frame = nullptr;
  self->period = GST_CLOCK_TIME_NONE;
  self->produced = 0;
  self->recaps = 0;
  self->pacer = new Pacer;
  // As a live source it produces nothing in PAUSED, and create runs only in PLAYING. The time
  // format matches the clock-based timestamps create sets.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

}  // namespace

GType video_src_get_type() {
  static GType type = 0;
  // Lets one thread register the type while others wait, and later calls return the stored value.
  // The debug category is set up first, so it exists before any instance can log.
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(standin_video_src_debug, "decklinkvideosrc", 0, "DeckLink video source stand-in");
    g_once_init_leave(&type, register_element_type(GST_TYPE_PUSH_SRC, "ZentorStandinDecklinkVideoSrc",
                                                   sizeof(VideoSrcClass), class_init, sizeof(VideoSrc), instance_init));
  }
  return type;
}

}  // namespace zentor::standins::decklink
