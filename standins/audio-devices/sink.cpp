// "zentoraudiosink": a capturing output device. It takes 32-bit float at
// 48 kHz with the channels the script allows (optionally imposing a channel
// mask) and appends what it receives to <hex>.out.f32; the files of
// control.h make it refuse to open, open slowly or stall.
#include <gst/base/gstbasesink.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "control.h"
#include "elements.h"

namespace as = zentor::audio_standin;

// The flag is shared between the streaming thread, which waits in sink_render, and the thread that
// calls sink_unlock. It is held by pointer because GObject allocates the instance as zeroed memory
// and runs no C++ constructors. The FILE is open between sink_start and sink_stop.
struct ZentorAudioSink {
  GstBaseSink parent;
  FILE* out;
  std::atomic<bool>* unlocked;
};
struct ZentorAudioSinkClass {
  GstBaseSinkClass parent_class;
};

G_DEFINE_TYPE(ZentorAudioSink, zentor_audio_sink, GST_TYPE_BASE_SINK)

namespace {

std::string id_of(ZentorAudioSink* self) { return as::unique_id(GST_OBJECT(self)); }

// Answers from the current script, so a changed devices.json takes effect at the next caps query.
// With "outMax": 8 the range is 1 to 8; with only "out": 2 it is exactly 2. An unlisted device
// gets the template's full range, and sink_start is what turns it down.
GstCaps* sink_get_caps(GstBaseSink* bs, GstCaps* filter) {
  auto d = as::device(id_of(reinterpret_cast<ZentorAudioSink*>(bs)));
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,layout=interleaved");
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (d && d->contains("outMax")) {
    gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, d->value("outMax", 1), nullptr);
  } else if (d) {
    // Clamped to at least 1, since a capture-only record has "out": 0 and caps with no channels
    // would be invalid.
    gst_structure_set(s, "channels", G_TYPE_INT, std::max(d->value("out", 1), 1), nullptr);
  } else {
    gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, 64, nullptr);
  }
  if (d && d->contains("outMask")) {
    // Base 0 lets the script write the mask in hexadecimal or decimal: "0x33" and "51" give the
    // same four channel positions.
    const guint64 mask = std::strtoull(d->value("outMask", std::string("0")).c_str(), nullptr, 0);
    gst_structure_set(s, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  }
  if (filter) {
    // Intersecting with the filter first keeps the order of preference of the caller.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Runs on the way from NULL to READY. The delay comes before the refusal, so a device with both
// files blocks first and then fails.
gboolean sink_start(GstBaseSink* bs) {
  auto* self = reinterpret_cast<ZentorAudioSink*>(bs);
  const std::string id = id_of(self);
  // The file holds milliseconds and g_usleep takes microseconds: "250" sleeps for 250000. Text
  // without a leading number counts as 0.
  if (auto slow = as::read_text(as::device_file(id, ".slow"))) g_usleep(static_cast<gulong>(std::atol(slow->c_str())) * 1000);
  if (auto refuse = as::read_text(as::device_file(id, ".refuse"))) {
    // The text goes through "%s" so that a percent sign in the file isn't read as a format.
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("%s", refuse->c_str()), (nullptr));
    return FALSE;
  }
  auto d = as::device(id);
  if (!d || d->value("out", 0) <= 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("no output device \"%s\"", id.c_str()), (nullptr));
    return FALSE;
  }
  // Mode "wb" empties the file, so each successful start begins a new recording.
  self->out = std::fopen(as::device_file(id, ".out.f32").c_str(), "wb");
  self->unlocked->store(false);
  return TRUE;
}

gboolean sink_stop(GstBaseSink* bs) {
  auto* self = reinterpret_cast<ZentorAudioSink*>(bs);
  if (self->out) std::fclose(self->out);
  self->out = nullptr;
  return TRUE;
}

// Overwrites the count at each negotiation, so the file holds the latest one.
gboolean sink_set_caps(GstBaseSink* bs, GstCaps* caps) {
  auto* self = reinterpret_cast<ZentorAudioSink*>(bs);
  int channels = 0;
  gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels);
  std::ofstream(as::device_file(id_of(self), ".out.channels")) << channels << "\n";
  return TRUE;
}

// While the stall file exists, the buffer is held and the file is checked every 10 ms. Once it is
// gone, the held buffer is written like any other, so a stall delays data without losing it.
// Returning on the unlocked flag is what lets a flush or a state change get past a stalled device.
GstFlowReturn sink_render(GstBaseSink* bs, GstBuffer* buf) {
  auto* self = reinterpret_cast<ZentorAudioSink*>(bs);
  const std::string stall = as::device_file(id_of(self), ".stall");
  while (as::exists(stall)) {
    if (self->unlocked->load()) return GST_FLOW_FLUSHING;
    g_usleep(10000);
  }
  GstMapInfo map;
  if (self->out && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    std::fwrite(map.data, 1, map.size, self->out);
    // Flushed after each buffer so that a reader of the file sees the data while the sink is still
    // running.
    std::fflush(self->out);
    gst_buffer_unmap(buf, &map);
  }
  return GST_FLOW_OK;
}

// A device that is stuck does not let go: stopping it fails.
GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  // Only the last step down is blocked. It returns before the base class acts, so sink_stop
  // doesn't run and the recording file stays open.
  if (transition == GST_STATE_CHANGE_READY_TO_NULL &&
      as::exists(as::device_file(as::unique_id(GST_OBJECT(element)), ".stuck"))) {
    return GST_STATE_CHANGE_FAILURE;
  }
  return GST_ELEMENT_CLASS(zentor_audio_sink_parent_class)->change_state(element, transition);
}

// The flag stays set until sink_unlock_stop clears it, so a render call that enters the stall loop
// after the unlock also returns at once.
gboolean sink_unlock(GstBaseSink* bs) {
  reinterpret_cast<ZentorAudioSink*>(bs)->unlocked->store(true);
  return TRUE;
}

gboolean sink_unlock_stop(GstBaseSink* bs) {
  reinterpret_cast<ZentorAudioSink*>(bs)->unlocked->store(false);
  return TRUE;
}

void finalize(GObject* obj) {
  auto* self = reinterpret_cast<ZentorAudioSink*>(obj);
  delete self->unlocked;
  G_OBJECT_CLASS(zentor_audio_sink_parent_class)->finalize(obj);
}

}  // namespace

void zentor_audio_sink_class_init(ZentorAudioSinkClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->finalize = finalize;
  as::install_unique_id(oc, "The device to play on");
  auto* ec = GST_ELEMENT_CLASS(klass);
  ec->change_state = change_state;
  gst_element_class_set_static_metadata(ec, "Stand-in audio output device", "Sink/Audio",
                                        "Records what a scripted output device receives", "zentor tests");
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,layout=interleaved,channels=[1,64]");
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
  auto* bc = GST_BASE_SINK_CLASS(klass);
  bc->get_caps = sink_get_caps;
  bc->start = sink_start;
  bc->stop = sink_stop;
  bc->set_caps = sink_set_caps;
  bc->render = sink_render;
  bc->unlock = sink_unlock;
  bc->unlock_stop = sink_unlock_stop;
}

// Allocated here and deleted in finalize, so it exists for the element's whole life, whatever its
// state.
void zentor_audio_sink_init(ZentorAudioSink* self) { self->unlocked = new std::atomic<bool>(false); }
