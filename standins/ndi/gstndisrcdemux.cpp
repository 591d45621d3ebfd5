// ndisrcdemux stand-in: splits the messages of ndisrc into a "video" and an
// "audio" pad, each added when its first frame arrives, with caps events
// whenever the sender's caps change.
#include <mutex>
#include <string>

#include "elements.h"
#include "ndi_wire.h"

namespace ns = zentor::ndi_standin;

namespace {

// Splits combined messages into separate video and audio streams. sink_chain parses a message and
// calls push_part for each part present; push_part copies the bytes out, gets the pad from output,
// which creates and announces it on first use, and pushes. sink_event stores the segment for pads
// still to come and passes other events to the pads that exist. State is shared between streaming
// and state changes, so mu guards the pads, caps texts and segment, and is released before
// anything is pushed. remove_outputs drops the pads when the element returns to READY, so the next
// run announces them afresh.
struct Out {
  GstPad* pad = nullptr;  // owned by the element once added
  std::string caps;
};

struct State {
  std::mutex mu;
  Out video, audio;
  GstSegment segment;
  // False until a segment event arrives; a pad created before that gets a default time segment.
  bool have_segment = false;
};

}  // namespace

struct GstNdiSrcDemux {
  GstElement parent;
  GstPad* sink;
  State* st;
};
struct GstNdiSrcDemuxClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(GstNdiSrcDemux, gst_ndi_src_demux, GST_TYPE_ELEMENT)

namespace {

GstNdiSrcDemux* self_of(gpointer p) { return reinterpret_cast<GstNdiSrcDemux*>(p); }

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-zentor-ndi"));
GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("audio/x-raw"));

// The output pad of one kind, added on first use; a caps event goes out
// whenever the caps text changes.
GstPad* output(GstNdiSrcDemux* self, bool video, const std::string& caps_text) {
  // Decisions are made under mu and carried out after it is released, since pushing events and
  // adding the pad run code outside this element, which could call back in.
  State* st = self->st;
  Out& o = video ? st->video : st->audio;
  bool added = false;
  GstPad* pad = nullptr;
  GstSegment segment;
  bool have_segment = false;
  bool caps_changed = false;
  {
    std::lock_guard lock(st->mu);
    if (!o.pad) {
      GstStaticPadTemplate* t = video ? &video_template : &audio_template;
      o.pad = gst_pad_new_from_static_template(t, video ? "video" : "audio");
      gst_pad_use_fixed_caps(o.pad);
      added = true;
    }
    // This reference is for the caller, who must release it; it keeps the pad alive if
    // remove_outputs runs in the meantime.
    pad = GST_PAD(gst_object_ref(o.pad));
    // A new pad starts with an empty text and sink_chain passes in non-empty caps, so the first
    // frame counts as a change and the caps event goes out.
    caps_changed = o.caps != caps_text;
    o.caps = caps_text;
    segment = st->segment;
    have_segment = st->have_segment;
  }
  if (added) {
    // An inactive pad refuses events, so activation comes first. GStreamer then expects
    // stream-start, caps and segment in this order, before the first buffer.
    gst_pad_set_active(pad, TRUE);
    gchar* stream_id = gst_pad_create_stream_id(pad, GST_ELEMENT(self), video ? "video" : "audio");
    gst_pad_push_event(pad, gst_event_new_stream_start(stream_id));
    g_free(stream_id);
  }
  if (caps_changed) {
    if (GstCaps* caps = gst_caps_from_string(caps_text.c_str())) {
      gst_pad_push_event(pad, gst_event_new_caps(caps));
      gst_caps_unref(caps);
    }
  }
  if (added) {
    if (!have_segment) gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
    // Added last, so the events are already stored on the pad when an application links it from
    // "pad-added". The extra reference is the element's; State keeps its own.
    gst_element_add_pad(GST_ELEMENT(self), GST_PAD(gst_object_ref(pad)));
  }
  return pad;
}

// A part copied out of the message into aligned memory of its own, as a
// real receiver hands out frames: inside the message a part starts right
// after a caps text of any length, at any byte address, and the SIMD code
// of the video library faults on rows off their natural alignment
// (videoconvert from UYVY at an address of 2 modulo 4 crashed the worker).
GstBuffer* aligned_part(GstBuffer* whole, gsize offset, gsize size) {
  GstAllocationParams params;
  gst_allocation_params_init(&params);
  // GStreamer takes the alignment as a mask: 31 means addresses that are multiples of 32.
  params.align = 31;
  GstBuffer* part = gst_buffer_new_allocate(nullptr, size, &params);
  GstMapInfo map;
  gst_buffer_map(part, &map, GST_MAP_WRITE);
  gst_buffer_extract(whole, offset, map.data, size);
  gst_buffer_unmap(part, &map);
  return part;
}

// Leaves whole to the caller and gives the copied part to the pad. The pad is fetched before the
// push so that its events go out ahead of the data.
GstFlowReturn push_part(GstNdiSrcDemux* self, bool video, const std::string& caps, GstBuffer* whole, gsize offset,
                        gsize size, GstClockTime pts, GstClockTime duration) {
  GstBuffer* part = aligned_part(whole, offset, size);
  GstPad* pad = output(self, video, caps);
  GST_BUFFER_PTS(part) = pts;
  GST_BUFFER_DURATION(part) = duration;
  GstFlowReturn ret = gst_pad_push(pad, part);
  gst_object_unref(pad);
  return ret;
}

// Audio duration from the sample count of interleaved audio caps.
GstClockTime audio_duration(const std::string& caps_text, gsize bytes) {
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  if (!caps) return GST_CLOCK_TIME_NONE;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint rate = 0, channels = 0;
  gst_structure_get_int(s, "rate", &rate);
  gst_structure_get_int(s, "channels", &channels);
  const gchar* format = gst_structure_get_string(s, "format");
  // Samples in S16 and U16 formats count as 2 bytes, others as 4, also when the format is missing.
  // The format string belongs to the caps, so the width is worked out before they are released.
  gsize width = format && (g_str_has_prefix(format, "S16") || g_str_has_prefix(format, "U16")) ? 2 : 4;
  gst_caps_unref(caps);
  // Keeps zero out of both divisions below; the duration is then unknown, not 0.
  if (rate <= 0 || channels <= 0) return GST_CLOCK_TIME_NONE;
  // Stereo S16 at 48000 Hz with 3840 bytes: 3840 / (2 * 2) is 960 samples, and 960 * 1000000000 /
  // 48000 is 20000000 ns, or 20 ms. The scale function avoids overflow in the product.
  return gst_util_uint64_scale(bytes / (width * channels), GST_SECOND, rate);
}

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  auto* self = self_of(parent);
  auto layout = ns::parse(buf);
  // Messages that cannot be parsed or are not frames are dropped with OK, so one of them does not
  // stop the source.
  if (!layout || layout->header.kind != static_cast<std::uint32_t>(ns::Kind::Frame)) {
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  const ns::Header& h = layout->header;
  // Both parts get the time ndisrc put on the message, which keeps the picture and its sound
  // together.
  GstClockTime pts = GST_BUFFER_PTS(buf);
  GstFlowReturn vret = GST_FLOW_OK, aret = GST_FLOW_OK;
  if (h.video_len > 0 && !layout->video_caps.empty()) {
    vret = push_part(self, true, layout->video_caps, buf, layout->video_offset, h.video_len, pts, GST_BUFFER_DURATION(buf));
  }
  if (h.audio_len > 0 && !layout->audio_caps.empty()) {
    aret = push_part(self, false, layout->audio_caps, buf, layout->audio_offset, h.audio_len, pts,
                     audio_duration(layout->audio_caps, h.audio_len));
  }
  // Released after both pushes, because the parts are copied out of it.
  gst_buffer_unref(buf);
  // Only flushing and end of stream go back upstream. An unlinked audio pad, for example, returns
  // NOT_LINKED, and that must not stop the video.
  for (GstFlowReturn r : {vret, aret}) {
    if (r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS) return r;
  }
  return GST_FLOW_OK;
}

// Takes over the event: each push consumes a reference of its own, and the last one is dropped at
// the end. Without outputs the event is simply freed.
void for_each_output(GstNdiSrcDemux* self, GstEvent* event) {
  GstPad* pads[2] = {nullptr, nullptr};
  {
    std::lock_guard lock(self->st->mu);
    if (self->st->video.pad) pads[0] = GST_PAD(gst_object_ref(self->st->video.pad));
    if (self->st->audio.pad) pads[1] = GST_PAD(gst_object_ref(self->st->audio.pad));
  }
  for (GstPad* p : pads) {
    if (!p) continue;
    gst_pad_push_event(p, gst_event_ref(event));
    gst_object_unref(p);
  }
  gst_event_unref(event);
}

gboolean sink_event(GstPad*, GstObject* parent, GstEvent* event) {
  auto* self = self_of(parent);
  switch (GST_EVENT_TYPE(event)) {
    // These describe the combined stream of ndisrc; output makes its own stream-start and caps for
    // each pad.
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
      gst_event_unref(event);
      return TRUE;
    case GST_EVENT_SEGMENT: {
      const GstSegment* seg = nullptr;
      gst_event_parse_segment(event, &seg);
      {
        std::lock_guard lock(self->st->mu);
        // Copied before the event is passed on, since seg points into it and for_each_output gives
        // the event away.
        gst_segment_copy_into(seg, &self->st->segment);
        self->st->have_segment = true;
      }
      for_each_output(self, event);
      return TRUE;
    }
    default:
      for_each_output(self, event);
      return TRUE;
  }
}

void remove_outputs(GstNdiSrcDemux* self) {
  Out taken[2];
  {
    std::lock_guard lock(self->st->mu);
    // Swapping in empty entries takes the pads out under the lock and also resets the caps texts,
    // so a later run sends caps again.
    std::swap(taken[0], self->st->video);
    std::swap(taken[1], self->st->audio);
    self->st->have_segment = false;
  }
  for (Out& o : taken) {
    if (!o.pad) continue;
    gst_pad_set_active(o.pad, FALSE);
    gst_element_remove_pad(GST_ELEMENT(self), o.pad);
    // Releases State's own reference; the element's went with gst_element_remove_pad.
    gst_object_unref(o.pad);
  }
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_ndi_src_demux_parent_class)->change_state(element, transition);
  // Done after the parent class has deactivated the pads, so sink_chain is no longer running and
  // cannot create an output again.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) remove_outputs(self_of(element));
  return ret;
}

void finalize(GObject* obj) {
  auto* self = self_of(obj);
  for (Out* o : {&self->st->video, &self->st->audio}) {
    if (o->pad) gst_object_unref(o->pad);
  }
  delete self->st;
  G_OBJECT_CLASS(gst_ndi_src_demux_parent_class)->finalize(obj);
}

}  // namespace

static void gst_ndi_src_demux_class_init(GstNdiSrcDemuxClass* klass) {
  auto* ec = GST_ELEMENT_CLASS(klass);
  G_OBJECT_CLASS(klass)->finalize = finalize;
  gst_element_class_add_static_pad_template(ec, &sink_template);
  gst_element_class_add_static_pad_template(ec, &video_template);
  gst_element_class_add_static_pad_template(ec, &audio_template);
  gst_element_class_set_static_metadata(ec, "NDI source demuxer (test stand-in)", "Demuxer/Audio/Video",
                                        "Splits ndisrc messages into video and audio", "zentor tests");
  ec->change_state = change_state;
}

static void gst_ndi_src_demux_init(GstNdiSrcDemux* self) {
  self->st = new State;
  // Gives the segment defined contents, as output copies it even when none has arrived.
  gst_segment_init(&self->st->segment, GST_FORMAT_TIME);
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sink, sink_chain);
  gst_pad_set_event_function(self->sink, sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
}
