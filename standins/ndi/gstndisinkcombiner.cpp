// ndisinkcombiner stand-in: video on its "video" pad passes through to
// "src"; audio arriving on the requested "audio" pad is collected and hung
// on the next video frame as a custom meta, which ndisink sends along.
#include <mutex>
#include <string>
#include <vector>

#include "elements.h"
#include "ndi_wire.h"

namespace ns = zentor::ndi_standin;

namespace {

// At most this much audio waits for a video frame; older audio is dropped.
constexpr gsize kMaxPendingBytes = 48000 * 2 * 4 * 2;

// Merges an audio stream into a video stream by attaching the waiting audio to the next video
// frame. audio_chain queues buffers in pending and audio_event notes their caps; video_chain
// empties the queue, joins it into one buffer, attaches it together with the caps text and pushes
// the frame to "src". The two chains can run on different streaming threads, so mu guards
// everything in State. Video sets the pace: audio alone pushes nothing downstream. Caps queries
// and caps events link the video pad with "src", while the audio pad answers for itself.
struct State {
  std::mutex mu;
  std::string audio_caps;
  // Holds one reference per buffer, oldest first; pending_bytes is the sum of their sizes and must
  // change along with the list.
  std::vector<GstBuffer*> pending;
  gsize pending_bytes = 0;
};

}  // namespace

struct GstNdiSinkCombiner {
  GstElement parent;
  GstPad* video;
  // Null while no audio pad is requested. It is a borrowed pointer, as the element owns the pad;
  // the object lock guards it.
  GstPad* audio;
  GstPad* src;
  State* st;
};
struct GstNdiSinkCombinerClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(GstNdiSinkCombiner, gst_ndi_sink_combiner, GST_TYPE_ELEMENT)

namespace {

GstNdiSinkCombiner* self_of(gpointer p) { return reinterpret_cast<GstNdiSinkCombiner*>(p); }

GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("audio", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("audio/x-raw"));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

// The caller holds mu, except in finalize, where nobody else can reach the state any more.
void clear_pending(State* st) {
  for (GstBuffer* b : st->pending) gst_buffer_unref(b);
  st->pending.clear();
  st->pending_bytes = 0;
}

// Takes the waiting audio and its caps in one locked step, then works on the frame without the
// lock, so audio can keep arriving while downstream handles the frame.
GstFlowReturn video_chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  auto* self = self_of(parent);
  State* st = self->st;
  GstBuffer* audio = nullptr;
  std::string caps;
  {
    std::lock_guard lock(st->mu);
    // gst_buffer_append takes over both buffers and returns the joined one. Three waiting buffers
    // A, B, C become A, then AB, then ABC, in order of arrival.
    for (GstBuffer* b : st->pending) audio = audio ? gst_buffer_append(audio, b) : b;
    // Cleared without unref, unlike clear_pending, because the references have moved into audio.
    st->pending.clear();
    st->pending_bytes = 0;
    caps = st->audio_caps;
  }
  if (audio) {
    // A meta may be added only to a writable buffer; if the frame is shared, this swaps it for a
    // copy, so buf must be the returned pointer from here on.
    buf = gst_buffer_make_writable(buf);
    GstCustomMeta* m = gst_buffer_add_custom_meta(buf, ns::kAudioMeta);
    gst_structure_set(gst_custom_meta_get_structure(m), "caps", G_TYPE_STRING, caps.c_str(), "data", GST_TYPE_BUFFER,
                      audio, nullptr);
    // The structure took its own reference when the field was set, so the one collected from the
    // queue is released here.
    gst_buffer_unref(audio);
  }
  return gst_pad_push(self->src, buf);
}

// Keeps the buffer and returns OK at once, so the audio branch is not held up by video. The
// buffer's own timestamp is not used: audio goes with whichever video frame comes next.
GstFlowReturn audio_chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  State* st = self_of(parent)->st;
  std::lock_guard lock(st->mu);
  st->pending.push_back(buf);
  st->pending_bytes += gst_buffer_get_size(buf);
  // Drops from the front until the rest fits. The limit works out at 768000 bytes: three buffers
  // of 300000 make 900000, so the oldest goes and 600000 stay. The newest buffer is kept even if
  // it alone exceeds the limit.
  while (st->pending_bytes > kMaxPendingBytes && st->pending.size() > 1) {
    st->pending_bytes -= gst_buffer_get_size(st->pending.front());
    gst_buffer_unref(st->pending.front());
    st->pending.erase(st->pending.begin());
  }
  return GST_FLOW_OK;
}

// Audio events end here, since "src" carries the video stream and gets its events from the video
// pad. An end of stream on the audio pad therefore does not end the output.
gboolean audio_event(GstPad*, GstObject* parent, GstEvent* event) {
  State* st = self_of(parent)->st;
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    // The parsed caps still belong to the event, so they are turned into text before the event is
    // released below.
    gst_event_parse_caps(event, &caps);
    gchar* text = gst_caps_to_string(caps);
    std::lock_guard lock(st->mu);
    st->audio_caps = text;
    g_free(text);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    std::lock_guard lock(st->mu);
    clear_pending(st);
  }
  gst_event_unref(event);
  return TRUE;
}

// Answers from the pad template alone, so upstream may choose any raw audio format whatever the
// video side negotiates. Other query types are refused instead of being passed towards "src".
gboolean audio_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps* tmpl = gst_pad_get_pad_template_caps(pad);
      GstCaps* result = filter ? gst_caps_intersect(filter, tmpl) : gst_caps_ref(tmpl);
      gst_query_set_caps_result(query, result);
      gst_caps_unref(result);
      gst_caps_unref(tmpl);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps* caps = nullptr;
      gst_query_parse_accept_caps(query, &caps);
      GstCaps* tmpl = gst_pad_get_pad_template_caps(pad);
      gst_query_set_accept_caps_result(query, gst_caps_can_intersect(caps, tmpl));
      gst_caps_unref(tmpl);
      return TRUE;
    }
    default: return FALSE;
  }
}

// Caps queries go between the video pad and "src" only; the audio pad has
// its own caps.
gboolean forward_caps_query(GstPad* pad, GstObject* parent, GstQuery* query, GstPad* other) {
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      // Asks what is linked beyond the opposite pad, so upstream and downstream negotiate as if
      // joined directly. With nothing linked there, GStreamer returns the filter or ANY, and the
      // template below sets the limit.
      GstCaps* peer = gst_pad_peer_query_caps(other, filter);
      GstCaps* tmpl = gst_pad_get_pad_template_caps(pad);
      GstCaps* result = gst_caps_intersect(peer, tmpl);
      gst_query_set_caps_result(query, result);
      gst_caps_unref(result);
      gst_caps_unref(tmpl);
      gst_caps_unref(peer);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps* caps = nullptr;
      gst_query_parse_accept_caps(query, &caps);
      gst_query_set_accept_caps_result(query, gst_pad_peer_query_accept_caps(other, caps));
      return TRUE;
    }
    default: return gst_pad_query_default(pad, parent, query);
  }
}

// Caps are pushed on by hand because the default handler does not forward them from a pad without
// the proxy-caps flag; "src" would then send frames without caps. Other events are forwarded by
// default.
gboolean video_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) return gst_pad_push_event(self_of(parent)->src, event);
  return gst_pad_event_default(pad, parent, event);
}

gboolean video_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  return forward_caps_query(pad, parent, query, self_of(parent)->src);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  return forward_caps_query(pad, parent, query, self_of(parent)->video);
}

// Grants one audio pad at a time and returns null for a further request while it exists. The
// requested name is ignored; the pad is called "audio".
GstPad* request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar*, const GstCaps*) {
  auto* self = self_of(element);
  GST_OBJECT_LOCK(self);
  bool taken = self->audio != nullptr;
  GST_OBJECT_UNLOCK(self);
  if (taken) return nullptr;
  GstPad* pad = gst_pad_new_from_template(templ, "audio");
  gst_pad_set_chain_function(pad, audio_chain);
  gst_pad_set_event_function(pad, audio_event);
  gst_pad_set_query_function(pad, audio_query);
  GST_OBJECT_LOCK(self);
  self->audio = pad;
  GST_OBJECT_UNLOCK(self);
  // The element may already be running when the pad is requested, and an inactive pad refuses
  // data, so it is activated before it becomes visible.
  gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

// Forgetting the pointer lets a later request succeed. Audio already queued stays and goes out
// with the next video frame.
void release_pad(GstElement* element, GstPad* pad) {
  auto* self = self_of(element);
  GST_OBJECT_LOCK(self);
  if (self->audio == pad) self->audio = nullptr;
  GST_OBJECT_UNLOCK(self);
  gst_element_remove_pad(element, pad);
}

// The parent class goes first: it deactivates the pads, so no chain function is running when the
// queue is cleared. Without the clearing, audio from the last run would sit on the first frame of
// the next.
GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_ndi_sink_combiner_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    State* st = self_of(element)->st;
    std::lock_guard lock(st->mu);
    clear_pending(st);
  }
  return ret;
}

void finalize(GObject* obj) {
  auto* self = self_of(obj);
  clear_pending(self->st);
  delete self->st;
  G_OBJECT_CLASS(gst_ndi_sink_combiner_parent_class)->finalize(obj);
}

}  // namespace

static void gst_ndi_sink_combiner_class_init(GstNdiSinkCombinerClass* klass) {
  auto* ec = GST_ELEMENT_CLASS(klass);
  G_OBJECT_CLASS(klass)->finalize = finalize;
  gst_element_class_add_static_pad_template(ec, &video_template);
  gst_element_class_add_static_pad_template(ec, &audio_template);
  gst_element_class_add_static_pad_template(ec, &src_template);
  gst_element_class_set_static_metadata(ec, "NDI sink combiner (test stand-in)", "Combiner/Audio/Video",
                                        "Hangs audio on video frames for ndisink", "zentor tests");
  ec->request_new_pad = request_new_pad;
  ec->release_pad = release_pad;
  ec->change_state = change_state;
}

// Creates the state before the pads, whose functions rely on it. The audio pad is left to
// request_new_pad, so the element also works with video alone.
static void gst_ndi_sink_combiner_init(GstNdiSinkCombiner* self) {
  self->st = new State;
  self->audio = nullptr;
  self->video = gst_pad_new_from_static_template(&video_template, "video");
  gst_pad_set_chain_function(self->video, video_chain);
  gst_pad_set_query_function(self->video, video_query);
  gst_pad_set_event_function(self->video, video_event);
  gst_element_add_pad(GST_ELEMENT(self), self->video);
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_query_function(self->src, src_query);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  ns::register_audio_meta();
}
