// Stand-in "decklinkaudiosrc": the embedded audio of a card input, 48 kHz
// S32LE silence in 40 ms buffers, live, with the real element's properties.
// It delivers only while its device's control file (decklink_capture.h) says
// a signal is present and the driver does not stall, as a card's audio
// arrives with its video frames. It records its settings at start.
#include <gst/audio/audio.h>
#include <gst/base/gstpushsrc.h>

#include <algorithm>
#include <string>

#include "card_properties.h"
#include "decklink_elements.h"
#include "decklink_modes.h"
#include "pacer.h"
#include "recorder.h"
#include "zentor/standins/decklink_capture.h"

GST_DEBUG_CATEGORY_STATIC(standin_audio_src_debug);
#define GST_CAT_DEFAULT standin_audio_src_debug

namespace zentor::standins::decklink {

namespace {

constexpr int kRate = 48000;
constexpr int kChunkFrames = 1920;  // 40 ms
// The three constants must stay in step: 1920 frames / 48000 Hz = 0.04 s = 40000 us. The pacer
// runs on this one, while buffer sizes and durations come from kChunkFrames.
constexpr gint64 kChunkUs = 40000;

// Raw GObject memory with the parent first, as in the audio sink. The pointers are owned by the
// element and released in finalize.
struct AudioSrc {
  GstPushSrc parent;
  CardProperties card;
  gint connection;
  gint channels;  // enum value; 0 = max
  guint buffer_size;
  gchar* control_dir;
  Recorder* recorder;
  // Written by set_caps and read by create; it can differ from the channels property, which may be
  // 0 or change after negotiation.
  gint negotiated_channels;
  Pacer* pacer;
};

struct AudioSrcClass {
  GstPushSrcClass parent_class;
};

// PROP_CARD is 1 and the card properties use 1 to 3, so the element's own ids start at 4. The
// offset has to grow if CardProperties ever installs more than three.
enum {
  PROP_0,
  PROP_CARD,
  PROP_CONNECTION = PROP_CARD + 3,
  PROP_CHANNELS,
  PROP_BUFFER_SIZE,
  PROP_HW_SERIAL_NUMBER,
  PROP_CONTROL_DIR,
};

GstElementClass* parent_class = nullptr;

AudioSrc* self_of(gpointer p) { return reinterpret_cast<AudioSrc*>(p); }

// Nothing is cached here: create asks again for every slot, so a changed control can take effect
// while the stream runs.
CaptureControl read_control(AudioSrc* self) { return read_card_control(GST_OBJECT(self), self->card, self->control_dir); }

// Resolves the property to a real count. A value of 2, 8 or 16 is used as it is; 0 takes
// max_channels from the control, raised to at least 1 so the caps never ask for zero channels. The
// lock is dropped before the control is read.
int channel_count(AudioSrc* self) {
  GST_OBJECT_LOCK(self);
  const gint value = self->channels;
  GST_OBJECT_UNLOCK(self);
  return value == 0 ? std::max(read_control(self).max_channels, 1) : value;
}

// The format is fixed to S32LE, and create relies on that when it counts 4 bytes a sample.
GstCaps* caps_for(int channels) {
  std::string text = "audio/x-raw,format=S32LE,layout=interleaved,rate=" + std::to_string(kRate) +
                     ",channels=" + std::to_string(channels);
  // GStreamer needs a channel mask for more than two channels; a mask of 0 declares them
  // unpositioned. Two channels without a mask are taken as plain stereo.
  if (channels != 2) text += ",channel-mask=(bitmask)0x0";
  return gst_caps_from_string(text.c_str());
}

// Only stores the values. The lock matters most for control_dir, whose old string is freed here
// while another thread could be reading properties.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  AudioSrc* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_CONNECTION: self->connection = g_value_get_enum(value); break;
    case PROP_CHANNELS: self->channels = g_value_get_enum(value); break;
    case PROP_BUFFER_SIZE: self->buffer_size = g_value_get_uint(value); break;
    case PROP_CONTROL_DIR:
      g_free(self->control_dir);
      self->control_dir = g_value_dup_string(value);
      break;
    default: known = self->card.set(id, PROP_CARD, value); break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  AudioSrc* self = self_of(object);
  GST_OBJECT_LOCK(self);
  bool known = true;
  switch (id) {
    case PROP_CONNECTION: g_value_set_enum(value, self->connection); break;
    case PROP_CHANNELS: g_value_set_enum(value, self->channels); break;
    case PROP_BUFFER_SIZE: g_value_set_uint(value, self->buffer_size); break;
    // The value takes over the newly allocated string. Device 3 reads as STANDIN0003.
    case PROP_HW_SERIAL_NUMBER: g_value_take_string(value, g_strdup_printf("STANDIN%04d", self->card.device_number)); break;
    case PROP_CONTROL_DIR: g_value_set_string(value, self->control_dir); break;
    default: known = self->card.get(id, PROP_CARD, value); break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!known) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// The string and the helper objects go first and the parent's finalize runs last.
void finalize(GObject* object) {
  AudioSrc* self = self_of(object);
  delete self->recorder;
  self->card.clear();
  g_free(self->control_dir);
  delete self->pacer;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Offers exactly one format, with the channel count of the moment. With a filter the result
// follows the filter's order of preference and may be empty; the filter stays the caller's, while
// the element's own caps are released after the intersection.
GstCaps* get_caps(GstBaseSrc* src, GstCaps* filter) {
  GstCaps* caps = caps_for(channel_count(self_of(src)));
  if (filter) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Keeps only the channel count, as rate and sample format are already fixed by the caps on offer.
gboolean set_caps(GstBaseSrc* src, GstCaps* caps) {
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, caps)) return FALSE;
  self_of(src)->negotiated_channels = GST_AUDIO_INFO_CHANNELS(&info);
  return TRUE;
}

gboolean query(GstBaseSrc* src, GstQuery* q) {
  if (GST_QUERY_TYPE(q) == GST_QUERY_LATENCY) {
    // Reports a live source with a minimum latency of one chunk, 40 ms, and a maximum of eight,
    // 320 ms. Other queries go to the base class.
    gst_query_set_latency(q, TRUE, kChunkUs * GST_USECOND, kChunkUs * GST_USECOND * 8);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(parent_class)->query(src, q);
}

// Copies the properties and their nicks under the lock. do-timestamp is read after the unlock
// because its getter takes the same lock. The recorder has to be open before the start event is
// written.
gboolean start(GstBaseSrc* src) {
  AudioSrc* self = self_of(src);
  GST_OBJECT_LOCK(self);
  const std::string dir = self->card.dir();
  nlohmann::json record{{"event", "start"},
                        {"device-number", self->card.device_number},
                        {"persistent-id", self->card.persistent_id},
                        {"connection", enum_nick(audio_connection_enum_type(), self->connection)},
                        {"channels", enum_nick(audio_channels_enum_type(), self->channels)},
                        {"buffer-size", self->buffer_size}};
  GST_OBJECT_UNLOCK(self);
  record["do-timestamp"] = static_cast<bool>(gst_base_src_get_do_timestamp(src));
  self->recorder->open(dir, GST_OBJECT_NAME(self));
  self->recorder->write(record);
  // Each start begins with a reset pacer, so the pacing does not carry on from an earlier run.
  self->pacer->reset();
  return TRUE;
}

gboolean stop(GstBaseSrc* src) {
  AudioSrc* self = self_of(src);
  self->recorder->write({{"event", "stop"}});
  self->recorder->close();
  return TRUE;
}

// The base class calls this from another thread to get create out of its wait; wait_slot then
// returns false and create ends with GST_FLOW_FLUSHING.
gboolean unlock(GstBaseSrc* src) {
  self_of(src)->pacer->unlock();
  return TRUE;
}

// Ends the flushing state, so that create can wait for slots again.
gboolean unlock_stop(GstBaseSrc* src) {
  self_of(src)->pacer->unlock_stop();
  return TRUE;
}

// Waits for a slot first and looks at the control afterwards. A stall or a missing signal uses up
// the slot and goes back to the wait, so the loop neither spins nor misses a flush, and downstream
// simply gets no buffer for that time.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
  AudioSrc* self = self_of(push);
  for (;;) {
    if (!self->pacer->wait_slot()) return GST_FLOW_FLUSHING;
    const CaptureControl c = read_control(self);
    if (c.stall || !c.signal) continue;
    const int channels = std::max(self->negotiated_channels, 1);
    // With 2 channels this is 1920 * 2 * 4 = 15360 bytes.
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, static_cast<gsize>(kChunkFrames) * channels * 4, nullptr);
    // Zero bytes are silence in a signed format, and fresh buffer memory is not cleared by itself.
    gst_buffer_memset(buf, 0, 0, gst_buffer_get_size(buf));
    GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(kChunkFrames, GST_SECOND, kRate);
    // Stamps the buffer with the running time at delivery, so skipped slots show up as a jump: one
    // lost slot puts about 80 ms between two timestamps. Without a clock, or with a clock still
    // before the base time, the timestamp stays unset. The clock is a new reference and has to be
    // released.
    if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
      const GstClockTime now_clock = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
      if (now_clock >= base) GST_BUFFER_PTS(buf) = now_clock - base;
      gst_object_unref(clock);
    }
    *out = buf;
    return GST_FLOW_OK;
  }
}

void class_init(gpointer klass, gpointer) {
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SRC_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  // The static-strings flag tells GLib to keep pointers to the names and texts instead of copying
  // them, so they must be literals or live as long.
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  constexpr auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  CardProperties::install(oc, PROP_CARD);
  g_object_class_install_property(oc, PROP_CONNECTION,
                                  g_param_spec_enum("connection", "Connection", "Audio input connection to use",
                                                    audio_connection_enum_type(), 0, rw));
  g_object_class_install_property(
      oc, PROP_CHANNELS,
      g_param_spec_enum("channels", "Channels", "Audio channels", audio_channels_enum_type(), 2, rw));
  g_object_class_install_property(oc, PROP_BUFFER_SIZE,
                                  g_param_spec_uint("buffer-size", "Buffer Size",
                                                    "Size of internal buffer in number of video frames", 1, G_MAXINT,
                                                    5, rw));
  g_object_class_install_property(oc, PROP_HW_SERIAL_NUMBER,
                                  g_param_spec_string("hw-serial-number", "Hardware serial number",
                                                      "The serial number (hardware ID) of the Decklink card", nullptr,
                                                      ro));
  install_control_dir(oc, PROP_CONTROL_DIR);
  // The template is wider than what an element offers: it also lists S16LE and any count from 1 to
  // 16, while get_caps narrows this to S32LE with one count.
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                               gst_caps_from_string("audio/x-raw, format={ S16LE, S32LE }, channels=[1,16], "
                                                    "rate=48000, layout=interleaved")));
  gst_element_class_set_static_metadata(ec, "Decklink Audio Source (test stand-in)", "Audio/Source/Hardware",
                                        "Stands in for a DeckLink card's embedded audio in tests", "Zentor tests");
  bc->get_caps = get_caps;
  bc->set_caps = set_caps;
  bc->query = query;
  bc->start = start;
  bc->stop = stop;
  bc->unlock = unlock;
  bc->unlock_stop = unlock_stop;
  // create belongs to the push source class; the other callbacks sit on the base source class.
  GST_PUSH_SRC_CLASS(klass)->create = create;
}

// The defaults repeat those of the property specs, because GObject does not apply a spec's default
// to a property without the construct flag. Change both together.
void instance_init(GTypeInstance* instance, gpointer) {
  AudioSrc* self = self_of(instance);
  self->card.init();
  self->connection = 0;
  self->channels = 2;
  self->buffer_size = 5;
  self->control_dir = default_control_dir();
  self->recorder = new Recorder;
  self->negotiated_channels = 2;
  self->pacer = new Pacer;
  self->pacer->set_period_us(kChunkUs);
  // A live source produces nothing in PAUSED, and its time format matches the running-time stamps
  // set in create.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

}  // namespace

GType audio_src_get_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(standin_audio_src_debug, "decklinkaudiosrc", 0, "DeckLink audio source stand-in");
    g_once_init_leave(&type, register_element_type(GST_TYPE_PUSH_SRC, "ZentorStandinDecklinkAudioSrc",
                                                   sizeof(AudioSrcClass), class_init, sizeof(AudioSrc), instance_init));
  }
  return type;
}

}  // namespace zentor::standins::decklink
