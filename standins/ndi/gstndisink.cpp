// ndisink stand-in: publishes itself under its "ndi-name" and writes every
// frame it renders (with the audio the combiner hung on it) to each
// connected receiver. Test knobs: "first-frame-delay" holds frames back
// after start, "strip-framerate" sends caps without a frame rate,
// "error-after-frames" makes every receiver fail once that many frames went.
#include <gst/base/gstbasesink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "elements.h"
#include "ndi_wire.h"

namespace ns = zentor::ndi_standin;

namespace {

// Accepts receivers on a loopback port and sends them what the pipeline renders. sink_start opens
// the port, starts accept_loop on its own thread and publishes the name; sink_set_caps stores the
// caps; sink_render turns a buffer into byte vectors, and broadcast writes them out; sink_stop
// undoes sink_start in reverse order. State holds what these share: mu guards clients, caps and
// video, and stop is atomic because accept_loop polls it without the lock. It sits behind a
// pointer because GObject hands out zeroed memory and runs no C++ constructors.
struct State {
  std::mutex mu;
  std::vector<int> clients;
  int listen_fd = -1;
  int port = 0;
  // Name as it was at start, so that sink_stop withdraws the same entry even if "ndi-name" has
  // changed since.
  std::string published;
  std::thread accepter;
  std::atomic<bool> stop{false};
  GstCaps* caps = nullptr;
  bool video = true;
  // Frames passed to broadcast since start, whether or not a receiver was connected; frames held
  // back by the delay do not count.
  std::uint64_t frames = 0;
  bool error_sent = false;
  gint64 started_us = 0;
};

}  // namespace

struct GstNdiSink {
  GstBaseSink parent;
  gchar* ndi_name;
  guint error_after_frames;
  gboolean strip_framerate;
  guint first_frame_delay;
  State* st;
};
struct GstNdiSinkClass {
  GstBaseSinkClass parent_class;
};

G_DEFINE_TYPE(GstNdiSink, gst_ndi_sink, GST_TYPE_BASE_SINK)

namespace {

enum { PROP_0, PROP_NDI_NAME, PROP_ERROR_AFTER_FRAMES, PROP_STRIP_FRAMERATE, PROP_FIRST_FRAME_DELAY };

GstNdiSink* self_of(gpointer p) { return reinterpret_cast<GstNdiSink*>(p); }

// Runs on the accepter thread until stop is set. It needs listen_fd to stay open for as long as it
// runs, which is why sink_stop joins it before closing the socket.
void accept_loop(State* st) {
  while (!st->stop.load()) {
    pollfd pfd{st->listen_fd, POLLIN, 0};
    // The 100 ms limit lets the loop look at stop again when nobody connects, so a stop waits
    // about that long at worst. Time-outs and poll errors both just go round again.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Half a second is the longest one send may block. broadcast writes while holding mu on the
    // render thread, so without a limit a receiver that stops reading would stall the pipeline.
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(st->mu);
    st->clients.push_back(fd);
  }
}

// Writes one message to every receiver; a receiver that cannot take it is
// dropped.
void broadcast(State* st, const ns::Header& h, const std::string& vcaps, const std::vector<std::uint8_t>& video,
               const std::string& acaps, const std::vector<std::uint8_t>& audio) {
  // The lock is held across the writes, so a receiver accepted meanwhile joins with the next
  // message and cannot change the list during the walk.
  std::lock_guard lock(st->mu);
  std::erase_if(st->clients, [&](int fd) {
    if (ns::write_message(fd, h, vcaps, video, acaps, audio)) return false;
    ::close(fd);
    // True removes the entry from clients. The descriptor is closed just before, as the list is
    // where sink_stop looks for descriptors to close.
    return true;
  });
}

// Works on a copy because the caps are shared with the pad and must not be changed in place. With
// strip_framerate the first structure gets 0/1, which GStreamer reads as no fixed frame rate; the
// field itself stays in the text.
std::string caps_text(const GstCaps* caps, bool strip_framerate) {
  GstCaps* c = gst_caps_copy(caps);
  if (strip_framerate && gst_caps_get_size(c) > 0) {
    gst_structure_set(gst_caps_get_structure(c, 0), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  }
  gchar* s = gst_caps_to_string(c);
  std::string out = s;
  g_free(s);
  gst_caps_unref(c);
  return out;
}

// Each step relies on the one before: the port is known once the socket listens, and the name is
// published last, when connections can already be taken. A failed listen returns before a thread
// exists or a name is published.
gboolean sink_start(GstBaseSink* bs) {
  auto* self = self_of(bs);
  State* st = self->st;
  st->listen_fd = ns::listen_loopback(&st->port);
  if (st->listen_fd < 0) {
    GST_ELEMENT_ERROR(bs, RESOURCE, OPEN_WRITE, ("cannot listen on loopback"), (nullptr));
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  st->published = self->ndi_name ? self->ndi_name : "";
  GST_OBJECT_UNLOCK(self);
  // sink_stop leaves this true, so it has to be cleared before the thread starts, or accept_loop
  // would return at once on a restart.
  st->stop = false;
  st->frames = 0;
  st->error_sent = false;
  st->started_us = g_get_monotonic_time();
  st->accepter = std::thread(accept_loop, st);
  ns::publish(st->published, st->port);
  return TRUE;
}

// Withdraws the name first so that new receivers stop finding the port, then ends the accepter,
// then closes the sockets.
gboolean sink_stop(GstBaseSink* bs) {
  State* st = self_of(bs)->st;
  ns::withdraw(st->published, st->port);
  st->stop = true;
  // Joined before mu is taken: accept_loop locks mu to add a receiver, so joining with the lock
  // held could deadlock. After the join no receiver can be added behind the clean-up below.
  if (st->accepter.joinable()) st->accepter.join();
  std::lock_guard lock(st->mu);
  for (int fd : st->clients) ::close(fd);
  st->clients.clear();
  if (st->listen_fd >= 0) ::close(st->listen_fd);
  st->listen_fd = -1;
  return TRUE;
}

// The kind of stream is decided here once for the buffers that follow: raw video is packed as
// video, and the other caps the pad template allows are audio.
gboolean sink_set_caps(GstBaseSink* bs, GstCaps* caps) {
  State* st = self_of(bs)->st;
  std::lock_guard lock(st->mu);
  gst_caps_replace(&st->caps, caps);
  st->video = gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
  return TRUE;
}

// Sends one buffer as one message. The knobs are copied under the object lock and the caps under
// mu, so neither lock is held while the payload is built.
GstFlowReturn sink_render(GstBaseSink* bs, GstBuffer* buf) {
  auto* self = self_of(bs);
  State* st = self->st;
  GST_OBJECT_LOCK(self);
  guint delay_ms = self->first_frame_delay;
  guint error_after = self->error_after_frames;
  bool strip = self->strip_framerate;
  GST_OBJECT_UNLOCK(self);
  // A held-back frame is dropped, not queued, and reported as OK so the pipeline keeps running.
  // With a delay of 500, a frame 300 ms after start gives 300000 < 500000 and is dropped; one at
  // 500 ms goes out. The delay is widened to 64 bits before the multiplication so large values do
  // not wrap.
  if (delay_ms > 0 && g_get_monotonic_time() - st->started_us < gint64{delay_ms} * 1000) return GST_FLOW_OK;

  GstCaps* caps = nullptr;
  bool video = true;
  {
    std::lock_guard lock(st->mu);
    // Own reference, so a caps change during packing cannot free the caps in use.
    if (st->caps) caps = gst_caps_ref(st->caps);
    video = st->video;
  }
  if (!caps) return GST_FLOW_NOT_NEGOTIATED;
  ns::Header h;
  h.pts = GST_BUFFER_PTS(buf);
  h.duration = GST_BUFFER_DURATION(buf);
  std::string vcaps, acaps;
  std::vector<std::uint8_t> vbytes, abytes;
  if (video) {
    vcaps = caps_text(caps, strip);
    vbytes = ns::pack_video(buf, caps);
    // Audio is optional: without the meta, or if its fields are missing or of another type, the
    // video goes out with empty audio parts.
    if (GstCustomMeta* m = gst_buffer_get_custom_meta(buf, ns::kAudioMeta)) {
      GstStructure* s = gst_custom_meta_get_structure(m);
      const gchar* ac = gst_structure_get_string(s, "caps");
      const GValue* data = gst_structure_get_value(s, "data");
      if (ac && data && GST_VALUE_HOLDS_BUFFER(data)) {
        acaps = ac;
        abytes = ns::copy_bytes(gst_value_get_buffer(data));
      }
    }
  } else {
    // Audio connected straight to the sink travels in the audio part with empty video; the frame
    // rate knob does not apply to it.
    acaps = caps_text(caps, false);
    abytes = ns::copy_bytes(buf);
  }
  gst_caps_unref(caps);
  broadcast(st, h, vcaps, vbytes, acaps, abytes);
  ++st->frames;
  // With error_after 3 the error follows right behind the third frame, once per start. Receivers
  // stay connected and later frames are still sent.
  if (error_after > 0 && st->frames >= error_after && !st->error_sent) {
    st->error_sent = true;
    ns::Header e;
    e.kind = static_cast<std::uint32_t>(ns::Kind::Error);
    // The error text travels in the video caps field, where ndisrc reads it for messages of this
    // kind.
    broadcast(st, e, "stand-in sender failed after " + std::to_string(st->frames) + " frames", {}, "", {});
  }
  return GST_FLOW_OK;
}

// Written under the object lock because sink_render reads the knobs from the streaming thread. The
// knobs take effect on the next frame, a new name at the next start.
void set_property(GObject* obj, guint id, const GValue* v, GParamSpec* pspec) {
  auto* self = self_of(obj);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_NDI_NAME:
      g_free(self->ndi_name);
      self->ndi_name = g_value_dup_string(v);
      break;
    case PROP_ERROR_AFTER_FRAMES: self->error_after_frames = g_value_get_uint(v); break;
    case PROP_STRIP_FRAMERATE: self->strip_framerate = g_value_get_boolean(v); break;
    case PROP_FIRST_FRAME_DELAY: self->first_frame_delay = g_value_get_uint(v); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* obj, guint id, GValue* v, GParamSpec* pspec) {
  auto* self = self_of(obj);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_NDI_NAME: g_value_set_string(v, self->ndi_name); break;
    case PROP_ERROR_AFTER_FRAMES: g_value_set_uint(v, self->error_after_frames); break;
    case PROP_STRIP_FRAMERATE: g_value_set_boolean(v, self->strip_framerate); break;
    case PROP_FIRST_FRAME_DELAY: g_value_set_uint(v, self->first_frame_delay); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

// The accepter must have been joined by sink_stop before this, as destroying a std::thread that is
// still joinable terminates the process.
void finalize(GObject* obj) {
  auto* self = self_of(obj);
  g_free(self->ndi_name);
  if (self->st->caps) gst_caps_unref(self->st->caps);
  delete self->st;
  G_OBJECT_CLASS(gst_ndi_sink_parent_class)->finalize(obj);
}

}  // namespace

static void gst_ndi_sink_class_init(GstNdiSinkClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SINK_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(oc, PROP_NDI_NAME,
                                  g_param_spec_string("ndi-name", "NDI name", "Name the sender publishes", nullptr, rw));
  g_object_class_install_property(
      oc, PROP_ERROR_AFTER_FRAMES,
      g_param_spec_uint("error-after-frames", "Error after frames",
                        "Stand-in knob: make receivers fail after this many frames (0 = never)", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property(
      oc, PROP_STRIP_FRAMERATE,
      g_param_spec_boolean("strip-framerate", "Strip framerate",
                           "Stand-in knob: send video caps without a frame rate", FALSE, rw));
  g_object_class_install_property(
      oc, PROP_FIRST_FRAME_DELAY,
      g_param_spec_uint("first-frame-delay", "First frame delay",
                        "Stand-in knob: milliseconds after start during which frames are held back", 0, G_MAXUINT, 0,
                        rw));
  gst_element_class_set_static_metadata(ec, "NDI sink (test stand-in)", "Sink/Audio/Video", "Publishes frames by NDI name over loopback",
                                        "zentor tests");
  GstCaps* caps = gst_caps_from_string("video/x-raw; audio/x-raw");
  gst_element_class_add_pad_template(ec, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
  bc->start = sink_start;
  bc->stop = sink_stop;
  bc->set_caps = sink_set_caps;
  bc->render = sink_render;
}

// Repeats the defaults of the property specs, which GObject does not apply by itself for
// properties without a construct flag; change both together.
static void gst_ndi_sink_init(GstNdiSink* self) {
  self->ndi_name = nullptr;
  self->error_after_frames = 0;
  self->strip_framerate = FALSE;
  self->first_frame_delay = 0;
  self->st = new State;
  ns::register_audio_meta();
}
