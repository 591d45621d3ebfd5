// ndisrc stand-in: finds the sender named by "ndi-name" (or the address in
// "url-address"), connects over loopback and hands every message on as one
// buffer for ndisrcdemux. A sender that never appears within
// "connect-timeout" (0: wait for ever) fails the element; a sender that goes
// away or reports an error is posted as an element error, and the source
// waits for the sender to come back.
#include <gst/base/gstpushsrc.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "elements.h"
#include "ndi_wire.h"

namespace ns = zentor::ndi_standin;

namespace {

// Turns a loopback connection into a live stream of message buffers. src_create does the work on
// the streaming thread: without a connection it calls connect_sender, which repeats target until a
// connection succeeds, then it reads a message, checks it and stamps it. A lost connection is
// closed and the loop connects again. fd is -1 while disconnected, which is how src_create knows
// what to do next. cancelled is atomic because src_unlock sets it from another thread to interrupt
// both the waiting and the reading.
struct State {
  int fd = -1;
  std::atomic<bool> cancelled{false};
  bool ever_connected = false;
};

}  // namespace

struct GstNdiSrc {
  GstPushSrc parent;
  gchar* ndi_name;
  gchar* url_address;
  guint timeout;
  guint connect_timeout;
  gint timestamp_mode;
  State* st;
};
struct GstNdiSrcClass {
  GstPushSrcClass parent_class;
};

G_DEFINE_TYPE(GstNdiSrc, gst_ndi_src, GST_TYPE_PUSH_SRC)

namespace {

enum { PROP_0, PROP_NDI_NAME, PROP_URL_ADDRESS, PROP_TIMEOUT, PROP_CONNECT_TIMEOUT, PROP_TIMESTAMP_MODE };

GstNdiSrc* self_of(gpointer p) { return reinterpret_cast<GstNdiSrc*>(p); }

// g_once_init_enter lets one thread register the type while others wait, as a type name can be
// registered just once per process. The table is static because GObject keeps a pointer to it, and
// its null entry marks the end.
GType timestamp_mode_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {0, "Auto", "auto"},
        {1, "Receive time vs timecode", "receive-time-vs-timecode"},
        {2, "Receive time vs timestamp", "receive-time-vs-timestamp"},
        {3, "Timecode", "timecode"},
        {4, "Timestamp", "timestamp"},
        {5, "Receive time", "receive-time"},
        {6, "Clocked", "clocked"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("GstNdiStandinTimestampMode", values));
  }
  return type;
}

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-zentor-ndi"));

// Where to connect: "url-address" ("host:port") wins over discovery.
bool target(GstNdiSrc* self, std::string* host, int* port) {
  // Both strings are copied under the lock, because set_property frees the old ones when they
  // change.
  GST_OBJECT_LOCK(self);
  std::string url = self->url_address ? self->url_address : "";
  std::string name = self->ndi_name ? self->ndi_name : "";
  GST_OBJECT_UNLOCK(self);
  if (!url.empty()) {
    // Splits at the last colon: "localhost:5960" gives host "localhost" and port 5960, while
    // "5960" alone gives the loopback host and the same port. Text without a number gives port 0,
    // which counts as no target yet, so the caller keeps waiting.
    auto colon = url.rfind(':');
    *host = colon == std::string::npos ? "127.0.0.1" : url.substr(0, colon);
    *port = std::atoi(url.c_str() + (colon == std::string::npos ? 0 : colon + 1));
    return *port > 0;
  }
  // Looked up again on each try, so a sender that appears later, or comes back on another port, is
  // found.
  auto p = ns::lookup(name);
  if (!p) return false;
  *host = "127.0.0.1";
  *port = *p;
  return true;
}

// Waits for the sender. FLUSHING when unlocked, ERROR after the connect
// time-out of a first connection.
GstFlowReturn connect_sender(GstNdiSrc* self) {
  State* st = self->st;
  // Taken anew on each call, though the limit counts only while no connection has succeeded since
  // start.
  const gint64 start = g_get_monotonic_time();
  for (;;) {
    // Checked at the top of each pass, so a shutdown is noticed after at most one connection
    // attempt and one 50 ms sleep.
    if (st->cancelled.load()) return GST_FLOW_FLUSHING;
    std::string host;
    int port = 0;
    if (target(self, &host, &port)) {
      st->fd = ns::connect_to(host, port);
      if (st->fd >= 0) {
        st->ever_connected = true;
        return GST_FLOW_OK;
      }
    }
    GST_OBJECT_LOCK(self);
    guint limit = self->connect_timeout;
    std::string name = self->ndi_name ? self->ndi_name : "";
    GST_OBJECT_UNLOCK(self);
    // After a first success there is no limit, so a sender that went away may take any time to
    // return. With a limit of 200 the error comes at the first check more than 200 ms after the
    // start, not at exactly 200; a limit of 0 switches the check off.
    if (!st->ever_connected && limit > 0 && g_get_monotonic_time() - start > gint64{limit} * 1000) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No NDI sender named '%s' found within %u ms", name.c_str(), limit),
                        (nullptr));
      return GST_FLOW_ERROR;
    }
    g_usleep(50000);
  }
}

// Can be called repeatedly: the -1 keeps a descriptor from being closed twice, when its number may
// already belong to something else.
void disconnect(State* st) {
  if (st->fd >= 0) ::close(st->fd);
  st->fd = -1;
}

// Returns one buffer per call and loops over whatever yields none: lost connections, error
// messages and messages that cannot be parsed. The loop ends with a buffer, a cancellation or a
// failed first connection.
GstFlowReturn src_create(GstPushSrc* ps, GstBuffer** out) {
  auto* self = self_of(ps);
  State* st = self->st;
  for (;;) {
    if (st->fd < 0) {
      GstFlowReturn r = connect_sender(self);
      if (r != GST_FLOW_OK) return r;
    }
    GstBuffer* buf = nullptr;
    switch (ns::read_message(st->fd, st->cancelled, &buf)) {
      case ns::ReadResult::Cancelled: return GST_FLOW_FLUSHING;
      case ns::ReadResult::Closed: {
        disconnect(st);
        GST_OBJECT_LOCK(self);
        std::string name = self->ndi_name ? self->ndi_name : "";
        GST_OBJECT_UNLOCK(self);
        // Posting the error does not end the stream by itself; the loop goes on to connect_sender.
        // Whether the pipeline keeps running is up to the application that reads the bus.
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("NDI sender '%s' disappeared", name.c_str()), (nullptr));
        continue;
      }
      case ns::ReadResult::Ok: break;
    }
    auto layout = ns::parse(buf);
    // For this kind the video caps field holds the error text. The connection stays open, so
    // frames sent after the error are still received. The text is passed through "%s" so that a
    // percent sign in it is not taken as a format.
    if (layout && layout->header.kind == static_cast<std::uint32_t>(ns::Kind::Error)) {
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("%s", layout->video_caps.c_str()), (nullptr));
      gst_buffer_unref(buf);
      continue;
    }
    if (!layout) {
      gst_buffer_unref(buf);
      continue;
    }
    // The video duration travels on the buffer, where ndisrcdemux picks it up for the video part.
    GST_BUFFER_DURATION(buf) = layout->header.duration;
    // When the base class is set to stamp buffers itself, the time is left to it.
    if (!gst_base_src_get_do_timestamp(GST_BASE_SRC(ps))) {
      GstClock* clock = gst_element_get_clock(GST_ELEMENT(ps));
      if (clock) {
        GstClockTime now = gst_clock_get_time(clock);
        GstClockTime base = gst_element_get_base_time(GST_ELEMENT(ps));
        // Running time on arrival: with the clock at 12 s and a base time of 10 s the buffer gets
        // 2 s. The times are unsigned, so a clock not yet past the base gives 0 instead of
        // wrapping to a huge value.
        GST_BUFFER_PTS(buf) = now > base ? now - base : 0;
        gst_object_unref(clock);
      }
    }
    *out = buf;
    return GST_FLOW_OK;
  }
}

// Clearing the flag makes the connect time-out apply again on each start. No connection is made
// here; that waits for the first src_create, so starting does not block.
gboolean src_start(GstBaseSrc* bs) {
  State* st = self_of(bs)->st;
  st->ever_connected = false;
  return TRUE;
}

gboolean src_stop(GstBaseSrc* bs) {
  disconnect(self_of(bs)->st);
  return TRUE;
}

// Called from another thread while src_create may be waiting. Setting the flag is enough, as
// connect_sender polls it and read_message is given a reference to it. The connection itself is
// left open.
gboolean src_unlock(GstBaseSrc* bs) {
  self_of(bs)->st->cancelled = true;
  return TRUE;
}

// Has to clear the flag before streaming resumes, or src_create would go on returning FLUSHING.
gboolean src_unlock_stop(GstBaseSrc* bs) {
  self_of(bs)->st->cancelled = false;
  return TRUE;
}

// Runs under the object lock because the streaming thread copies the name, address and limit while
// it waits; a change is picked up on the next try.
void set_property(GObject* obj, guint id, const GValue* v, GParamSpec* pspec) {
  auto* self = self_of(obj);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_NDI_NAME:
      g_free(self->ndi_name);
      self->ndi_name = g_value_dup_string(v);
      break;
    case PROP_URL_ADDRESS:
      g_free(self->url_address);
      self->url_address = g_value_dup_string(v);
      break;
    case PROP_TIMEOUT: self->timeout = g_value_get_uint(v); break;
    case PROP_CONNECT_TIMEOUT: self->connect_timeout = g_value_get_uint(v); break;
    case PROP_TIMESTAMP_MODE: self->timestamp_mode = g_value_get_enum(v); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* obj, guint id, GValue* v, GParamSpec* pspec) {
  auto* self = self_of(obj);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_NDI_NAME: g_value_set_string(v, self->ndi_name); break;
    case PROP_URL_ADDRESS: g_value_set_string(v, self->url_address); break;
    case PROP_TIMEOUT: g_value_set_uint(v, self->timeout); break;
    case PROP_CONNECT_TIMEOUT: g_value_set_uint(v, self->connect_timeout); break;
    case PROP_TIMESTAMP_MODE: g_value_set_enum(v, self->timestamp_mode); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

// The connection is closed here as well, in case the element goes away with one still open.
void finalize(GObject* obj) {
  auto* self = self_of(obj);
  g_free(self->ndi_name);
  g_free(self->url_address);
  disconnect(self->st);
  delete self->st;
  G_OBJECT_CLASS(gst_ndi_src_parent_class)->finalize(obj);
}

}  // namespace

static void gst_ndi_src_class_init(GstNdiSrcClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  auto* bc = GST_BASE_SRC_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      oc, PROP_NDI_NAME, g_param_spec_string("ndi-name", "NDI name", "Name of the sender to receive", nullptr, rw));
  g_object_class_install_property(
      oc, PROP_URL_ADDRESS,
      g_param_spec_string("url-address", "URL address", "host:port of the sender (skips discovery)", nullptr, rw));
  g_object_class_install_property(
      oc, PROP_TIMEOUT, g_param_spec_uint("timeout", "Timeout", "Receive timeout in ms", 0, G_MAXUINT, 5000, rw));
  g_object_class_install_property(
      oc, PROP_CONNECT_TIMEOUT,
      g_param_spec_uint("connect-timeout", "Connect timeout", "Time to find the sender in ms (0 = for ever)", 0,
                        G_MAXUINT, 10000, rw));
  g_object_class_install_property(oc, PROP_TIMESTAMP_MODE,
                                  g_param_spec_enum("timestamp-mode", "Timestamp mode", "How buffers are timestamped",
                                                    timestamp_mode_type(), 0, rw));
  gst_element_class_add_static_pad_template(ec, &src_template);
  gst_element_class_set_static_metadata(ec, "NDI source (test stand-in)", "Source/Audio/Video/Network",
                                        "Receives an NDI stand-in sender over loopback", "zentor tests");
  bc->start = src_start;
  bc->stop = src_stop;
  bc->unlock = src_unlock;
  bc->unlock_stop = src_unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = src_create;
}

// The numbers must match the defaults in the property specs, since GObject does not apply those by
// itself here.
static void gst_ndi_src_init(GstNdiSrc* self) {
  self->ndi_name = nullptr;
  self->url_address = nullptr;
  self->timeout = 5000;
  self->connect_timeout = 10000;
  self->timestamp_mode = 0;
  self->st = new State;
  // A live source produces nothing while paused, and its buffers are stamped by arrival; the time
  // format below makes the segment fit those stamps.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
