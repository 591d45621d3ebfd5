// fallbackswitch stand-in: forwards the buffers of the sink pad with the
// lowest "priority" among those that delivered within "timeout"; the others
// are dropped. When the chosen pad changes, its caps go downstream first.
// Everything leaves through one output lock, as the real element's single
// output does: a buffer of one input never follows the caps of another.
#include <gst/gst.h>

#include <mutex>

#include "elements.h"

namespace {

// ---- sink pad with a "priority" property ----

struct FallbackPad {
  // Must stay the first member: the casts between GstPad and FallbackPad rely on both starting at
  // the same address.
  GstPad parent;
  guint priority;
  GstClockTime last_seen;  // monotonic, GST_CLOCK_TIME_NONE before any data
  // The pad's own reference to its latest caps, null until a caps event arrives. Kept even while
  // the pad is passed over, for the moment it is chosen.
  GstCaps* caps;
};
struct FallbackPadClass {
  GstPadClass parent_class;
};

G_DEFINE_TYPE(FallbackPad, fallback_pad, GST_TYPE_PAD)

enum { PAD_PROP_0, PAD_PROP_PRIORITY };

void fallback_pad_set_property(GObject* obj, guint id, const GValue* v, GParamSpec* spec) {
  if (id == PAD_PROP_PRIORITY) {
    GST_OBJECT_LOCK(obj);
    reinterpret_cast<FallbackPad*>(obj)->priority = g_value_get_uint(v);
    GST_OBJECT_UNLOCK(obj);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void fallback_pad_get_property(GObject* obj, guint id, GValue* v, GParamSpec* spec) {
  if (id == PAD_PROP_PRIORITY) {
    g_value_set_uint(v, reinterpret_cast<FallbackPad*>(obj)->priority);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void fallback_pad_finalize(GObject* obj) {
  auto* p = reinterpret_cast<FallbackPad*>(obj);
  if (p->caps) gst_caps_unref(p->caps);
  // The parent class finishes the teardown, so this call comes last.
  G_OBJECT_CLASS(fallback_pad_parent_class)->finalize(obj);
}
void fallback_pad_class_init(FallbackPadClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = fallback_pad_set_property;
  oc->get_property = fallback_pad_get_property;
  oc->finalize = fallback_pad_finalize;
  g_object_class_install_property(
      oc, PAD_PROP_PRIORITY,
      g_param_spec_uint("priority", "Priority", "Lower values are preferred", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}
void fallback_pad_init(FallbackPad* p) {
  p->priority = 0;
  // Has to be set by hand: GObject zeroes new instances, and zero would read as a buffer seen at
  // time 0.
  p->last_seen = GST_CLOCK_TIME_NONE;
  p->caps = nullptr;
}

}  // namespace

// ---- the element ----

struct ZentorFallbackSwitch {
  GstElement parent;
  GstPad* src;
  guint64 timeout;
  GstPad* active;  // weak; one of our sink pads
  // This flag and the next one turn true once and stay so, which keeps later pad switches from
  // sending either event again.
  gboolean segment_sent;
  gboolean stream_started;
  // This event and the segment are the first ones received from any pad. The element owns them
  // until finalize; what goes downstream is an extra reference.
  GstEvent* stream_start;
  GstEvent* segment;
  // Only counts up, so a released pad's name is not given out again: after sink_0 and sink_1 comes
  // sink_2, even if sink_0 is gone.
  guint next_pad;
  // Guards the choice of pad, the held events and each pad's caps and last_seen. A pointer,
  // because GObject allocates the struct without running C++ constructors.
  std::mutex* mu;
  std::mutex* out_mu;  // held from the choice of a buffer to its push (before mu)
};
struct ZentorFallbackSwitchClass {
  GstElementClass parent_class;
};

G_DEFINE_TYPE(ZentorFallbackSwitch, zentor_fallback_switch, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum { PROP_0, PROP_TIMEOUT };

// The pad that should deliver now (called with the element's lock held).
GstPad* choose(ZentorFallbackSwitch* self, GstClockTime now) {
  FallbackPad* best = nullptr;
  // Keeps the list of sink pads from changing during the walk.
  GST_OBJECT_LOCK(self);
  for (GList* l = GST_ELEMENT(self)->sinkpads; l; l = l->next) {
    auto* p = reinterpret_cast<FallbackPad*>(l->data);
    // last_seen is written under mu from the same monotonic clock, so it is not ahead of now and
    // the unsigned difference cannot wrap. With a timeout of 1 s, a pad last seen 1.2 s ago is
    // skipped; one at exactly 1 s still counts.
    if (p->last_seen == GST_CLOCK_TIME_NONE || now - p->last_seen > self->timeout) continue;
    // Strictly lower, so between equal priorities the pad earlier in the list wins.
    if (best == nullptr || p->priority < best->priority) best = p;
  }
  GST_OBJECT_UNLOCK(self);
  return best ? GST_PAD(best) : nullptr;
}

GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buf) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(parent);
  auto* fp = reinterpret_cast<FallbackPad*>(pad);
  GstCaps* caps_to_send = nullptr;
  GstEvent* start = nullptr;
  GstEvent* segment = nullptr;
  // Held to the end of the function, push included: while downstream blocks, buffers of the other
  // inputs wait here. Take it before mu, as the caps event does, or the two can deadlock.
  std::lock_guard out(*self->out_mu);
  {
    std::lock_guard lk(*self->mu);
    GstClockTime now = g_get_monotonic_time() * GST_USECOND;
    // Stamped before the choice, so the calling pad itself counts as delivering. Take A with
    // priority 0, B with 1 and a timeout of 1 s: when A stops, B's buffers are dropped until A's
    // last one is over 1 s old. When A returns, its first buffer wins at once.
    fp->last_seen = now;
    GstPad* chosen = choose(self, now);
    if (chosen != pad) {
      gst_buffer_unref(buf);
      // Reported as success, since an error would make the passed-over input stop streaming, and
      // it could not take over later.
      return GST_FLOW_OK;
    }
    if (self->active != pad) {
      self->active = pad;
      // A pad without caps becomes active with nothing to send; its caps event is then forwarded
      // directly when it comes.
      if (fp->caps) caps_to_send = gst_caps_ref(fp->caps);
    }
    if (!self->stream_started && self->stream_start) {
      start = gst_event_ref(self->stream_start);
      self->stream_started = TRUE;
    }
    if (!self->segment_sent && self->segment) {
      segment = gst_event_ref(self->segment);
      self->segment_sent = TRUE;
    }
  }
  // GStreamer expects stream-start, caps and segment in this order before the first buffer. The
  // pushes happen without mu, so that downstream can send queries or events back without meeting
  // that lock.
  if (start) gst_pad_push_event(self->src, start);
  if (caps_to_send) {
    gst_pad_push_event(self->src, gst_event_new_caps(caps_to_send));
    // The caps event holds its own reference, so the one taken above is given back.
    gst_caps_unref(caps_to_send);
  }
  if (segment) gst_pad_push_event(self->src, segment);
  return gst_pad_push(self->src, buf);
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(parent);
  auto* fp = reinterpret_cast<FallbackPad*>(pad);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      bool forward;
      // Waits for a buffer being pushed and keeps sink_chain from switching pads between the check
      // of active and the push below.
      std::lock_guard out(*self->out_mu);
      {
        std::lock_guard lk(*self->mu);
        if (fp->caps) gst_caps_unref(fp->caps);
        // The parsed caps belong to the event, which is given away or released below, so the pad
        // needs its own reference.
        fp->caps = gst_caps_ref(caps);
        forward = self->active == pad;
      }
      if (forward) return gst_pad_push_event(self->src, event);
      gst_event_unref(event);
      return TRUE;
    }
    case GST_EVENT_STREAM_START:
    case GST_EVENT_SEGMENT: {
      // Held back: the first buffer that goes out sends them in order (one
      // stream, one segment downstream; live inputs share the running time).
      std::lock_guard lk(*self->mu);
      // A reference to the field itself, so that the assignment below stores the event in the
      // element.
      GstEvent*& slot = GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT ? self->segment : self->stream_start;
      if (slot == nullptr) {
        slot = event;
      } else {
        gst_event_unref(event);
      }
      return TRUE;
    }
    case GST_EVENT_EOS:
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_TAG:
      // One input's end or flush must not end or flush the output that the others share. The
      // handler owns the event and has to release it even when it only swallows it.
      gst_event_unref(event);
      return TRUE;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

gboolean sink_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(parent);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS:
    case GST_QUERY_ACCEPT_CAPS:
    case GST_QUERY_ALLOCATION:
      // Answered by whatever is linked behind the source pad, so each input negotiates formats
      // with the real receiver, whether or not it is the chosen one.
      return gst_pad_peer_query(self->src, query);
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

GstPad* request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar*, const GstCaps*) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(element);
  gchar* name;
  {
    std::lock_guard lk(*self->mu);
    name = g_strdup_printf("sink_%u", self->next_pad++);
  }
  // The requested name and caps are ignored. Creating the pad by its type gives it the priority
  // property and the fields the chain function casts to.
  GstPad* pad = GST_PAD(g_object_new(fallback_pad_get_type(), "name", name, "direction", GST_PAD_SINK, "template",
                                     templ, nullptr));
  g_free(name);
  gst_pad_set_chain_function(pad, sink_chain);
  gst_pad_set_event_function(pad, sink_event);
  gst_pad_set_query_function(pad, sink_query);
  // Activated before it is added, since the element may already be running and an inactive pad
  // refuses data.
  gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

void release_pad(GstElement* element, GstPad* pad) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(element);
  {
    std::lock_guard lk(*self->mu);
    // Otherwise a new pad at the same address could pass for the active one and skip sending its
    // caps. The next pad chosen now counts as a change.
    if (self->active == pad) self->active = nullptr;
  }
  gst_element_remove_pad(element, pad);
}

void set_property(GObject* obj, guint id, const GValue* v, GParamSpec* spec) {
  if (id == PROP_TIMEOUT) {
    reinterpret_cast<ZentorFallbackSwitch*>(obj)->timeout = g_value_get_uint64(v);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void get_property(GObject* obj, guint id, GValue* v, GParamSpec* spec) {
  if (id == PROP_TIMEOUT) {
    g_value_set_uint64(v, reinterpret_cast<ZentorFallbackSwitch*>(obj)->timeout);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void finalize(GObject* obj) {
  auto* self = reinterpret_cast<ZentorFallbackSwitch*>(obj);
  if (self->stream_start) gst_event_unref(self->stream_start);
  if (self->segment) gst_event_unref(self->segment);
  delete self->mu;
  delete self->out_mu;
  G_OBJECT_CLASS(zentor_fallback_switch_parent_class)->finalize(obj);
}

}  // namespace

// Stays outside the unnamed namespace, because G_DEFINE_TYPE declares this function and the init
// function at file scope.
static void zentor_fallback_switch_class_init(ZentorFallbackSwitchClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  g_object_class_install_property(
      oc, PROP_TIMEOUT,
      g_param_spec_uint64("timeout", "Timeout", "Time without buffers after which a pad is passed over (ns)", 0,
                          G_MAXUINT64, GST_SECOND,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // Naming the pad type in the template lets users of the element discover the priority property
  // before a pad exists.
  gst_element_class_add_pad_template(
      ec, gst_pad_template_new_from_static_pad_template_with_gtype(&sink_template, fallback_pad_get_type()));
  gst_element_class_add_static_pad_template(ec, &src_template);
  ec->request_new_pad = request_new_pad;
  ec->release_pad = release_pad;
  gst_element_class_set_static_metadata(ec, "Fallback switch (test stand-in)", "Generic",
                                        "Forwards the preferred input that delivers", "zentor tests");
}

static void zentor_fallback_switch_init(ZentorFallbackSwitch* self) {
  self->mu = new std::mutex;
  self->out_mu = new std::mutex;
  // Repeats the default declared for the property, which GObject does not apply by itself; change
  // both together.
  self->timeout = GST_SECOND;
  self->active = nullptr;
  self->segment_sent = FALSE;
  self->stream_started = FALSE;
  self->stream_start = nullptr;
  self->segment = nullptr;
  self->next_pad = 0;
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}
