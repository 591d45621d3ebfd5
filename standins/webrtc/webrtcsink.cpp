// webrtcsink stand-in: the properties, signaller and request pads the worker
// uses. Instead of publishing, it records what it would publish: every input
// is decoded and re-encoded (H.264 / AAC, as a publisher encodes) into one
// MPEG-TS file named after the "meta" structure's "name" under
// ZENTOR_WEBRTCSINK_RECORD_DIR, and its settings are written beside it as
// JSON when it starts. Since the recording is a re-encode, the JSON also
// keeps what each input pad was given: its caps and, for an encoded input,
// the encoder upstream with every property its owner set away from the
// default. Without that variable the inputs are discarded.
#include <gst/gst.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "elements.h"

// ---- the signaller: an object with a "uri" ----

struct ZentorSignaller {
  // The parent has to stay the first member: the casts between GObject* and ZentorSignaller* rely
  // on both starting at the same address.
  GObject parent;
  gchar* uri;
};
struct ZentorSignallerClass {
  GObjectClass parent_class;
};
G_DEFINE_TYPE(ZentorSignaller, zentor_signaller, G_TYPE_OBJECT)

static void zentor_signaller_set_property(GObject* obj, guint id, const GValue* v, GParamSpec* spec) {
  auto* s = reinterpret_cast<ZentorSignaller*>(obj);
  if (id == 1) {
    g_free(s->uri);
    // The copy belongs to this object. A null value is stored as null, which write_settings later
    // turns into an empty string.
    s->uri = g_value_dup_string(v);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
static void zentor_signaller_get_property(GObject* obj, guint id, GValue* v, GParamSpec* spec) {
  if (id == 1) {
    g_value_set_string(v, reinterpret_cast<ZentorSignaller*>(obj)->uri);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
static void zentor_signaller_finalize(GObject* obj) {
  g_free(reinterpret_cast<ZentorSignaller*>(obj)->uri);
  G_OBJECT_CLASS(zentor_signaller_parent_class)->finalize(obj);
}
static void zentor_signaller_class_init(ZentorSignallerClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->set_property = zentor_signaller_set_property;
  oc->get_property = zentor_signaller_get_property;
  oc->finalize = zentor_signaller_finalize;
  g_object_class_install_property(oc, 1,
                                  g_param_spec_string("uri", "URI", "Signalling server", "ws://127.0.0.1:8443",
                                                      static_cast<GParamFlags>(G_PARAM_READWRITE)));
}
// GObject does not apply a plain property's default to the instance, so it is set here too and has
// to match the one in class_init. It is duplicated because uri is later passed to g_free.
static void zentor_signaller_init(ZentorSignaller* s) { s->uri = g_strdup("ws://127.0.0.1:8443"); }

// ---- enumerations with the element's value nicks ----

static GType congestion_control_type() {
  // The id is cached because GLib refuses a second registration of the same type name. The values
  // are static because GLib keeps the pointer, and the zeroed last row ends them. The text "gcc"
  // is resolved through its nick, here to 2.
  static GType t = 0;
  static const GEnumValue values[] = {{0, "Disabled", "disabled"},
                                      {1, "Homegrown", "homegrown"},
                                      {2, "Google congestion control", "gcc"},
                                      {0, nullptr, nullptr}};
  if (t == 0) t = g_enum_register_static("ZentorStandinCongestionControl", values);
  return t;
}
static GType ice_policy_type() {
  static GType t = 0;
  static const GEnumValue values[] = {{0, "All", "all"}, {1, "Relay", "relay"}, {0, nullptr, nullptr}};
  if (t == 0) t = g_enum_register_static("ZentorStandinIceTransportPolicy", values);
  return t;
}

// ---- the element ----

struct ZentorWebRtcSink {
  GstBin parent;
  gint congestion_control;
  gboolean do_fec;
  gboolean do_retransmission;
  gint ice_transport_policy;
  GstStructure* meta;
  GObject* signaller;
  // Borrowed: the bin owns the mux once it is added, so finalize does not unref it.
  GstElement* mux;  // null when not recording
  // Pads handed out so far, per kind; each count is also the number in the next pad's name.
  guint video_pads, audio_pads;
  // GObject hands out zeroed memory and runs no C++ constructors, so the C++ members are pointers,
  // made in init and deleted in finalize. The mutex is not recursive: ensure_mux and
  // write_settings expect it held and do not take it.
  std::mutex* mu;
  nlohmann::json* inputs;  // per input pad: its caps and the encoder feeding it
};
struct ZentorWebRtcSinkClass {
  GstBinClass parent_class;
};
G_DEFINE_TYPE(ZentorWebRtcSink, zentor_webrtc_sink, GST_TYPE_BIN)

namespace {

enum { PROP_0, PROP_CC, PROP_FEC, PROP_RTX, PROP_ICE, PROP_META, PROP_SIGNALLER };

// ANY caps let an input be raw or already encoded. request_new_pad tells video from audio by the
// prefix of the template's name.
GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("video_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("audio_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

std::string record_dir() {
  const char* d = g_getenv("ZENTOR_WEBRTCSINK_RECORD_DIR");
  return d ? d : "";
}

// Base name of both output files: a meta name of "cam1" gives cam1.ts and cam1.json. The .ts path
// is fixed at the first pad while the .json path is worked out at each write, so meta has to be
// set before the first pad is requested for the two to match.
std::string stream_name(ZentorWebRtcSink* self) {
  const char* n = self->meta ? gst_structure_get_string(self->meta, "name") : nullptr;
  return n ? n : GST_OBJECT_NAME(self);
}

// The recording mux and file, made on the first pad.
GstElement* ensure_mux(ZentorWebRtcSink* self) {
  // Later pads get the mux made for the first one. A null result tells request_new_pad to discard
  // the input. The caller holds mu, so two simultaneous requests cannot make two muxes.
  if (self->mux || record_dir().empty()) return self->mux;
  GstElement* mux = gst_element_factory_make("mpegtsmux", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  std::string path = record_dir() + "/" + stream_name(self) + ".ts";
  // With async off the filesink does not hold up the change to PAUSED until a first buffer
  // arrives; with sync off it writes data as it comes, not at clock time.
  g_object_set(sink, "location", path.c_str(), "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(self), mux, sink, nullptr);
  gst_element_link(mux, sink);
  // A pad may be requested while the element is already running, so new children are brought to
  // its state by hand, the sink first so that it is ready when the mux pushes.
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(mux);
  self->mux = mux;
  return mux;
}

// Runs when decodebin exposes a decoded stream, and puts an encoder bin between that pad and a new
// mux pad. Anything whose caps do not start with "video/" takes the audio branch.
void on_decoded(GstElement*, GstPad* pad, gpointer data) {
  auto* self = static_cast<ZentorWebRtcSink*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const char* name = caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
  // name points into caps, so the prefix is tested before the unref.
  bool video = g_str_has_prefix(name, "video/");
  if (caps) gst_caps_unref(caps);
  // TRUE exposes the two open ends of the chain as ghost pads named "sink" and "src", which are
  // looked up below. key-int-max=30 puts at most 30 frames between key frames.
  GstElement* enc = gst_parse_bin_from_description(
      video ? "videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h264parse"
            : "audioconvert ! audioresample ! avenc_aac ! aacparse",
      TRUE, nullptr);
  // Each recorded input has its own decodebin, and their callbacks can overlap; the lock makes
  // them add encoders and request mux pads one at a time.
  std::lock_guard lk(*self->mu);
  gst_bin_add(GST_BIN(self), enc);
  GstPad* in = gst_element_get_static_pad(enc, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  GstPad* out = gst_element_get_static_pad(enc, "src");
  GstPad* mpad = gst_element_request_pad_simple(self->mux, "sink_%d");
  gst_pad_link(out, mpad);
  gst_object_unref(out);
  gst_object_unref(mpad);
  gst_element_sync_state_with_parent(enc);
}

GstPadProbeReturn on_input_event(GstPad* pad, GstPadProbeInfo* info, gpointer data);

// Builds the chain behind a new input and puts a ghost pad in front of it. The requested name and
// caps are ignored: names come from the counters, so two video requests and one audio request give
// video_0, video_1 and audio_0.
GstPad* request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar*, const GstCaps*) {
  auto* self = reinterpret_cast<ZentorWebRtcSink*>(element);
  bool video = g_str_has_prefix(GST_PAD_TEMPLATE_NAME_TEMPLATE(templ), "video");
  gchar* name;
  GstElement* head;
  {
    // The lock covers the counters and the mux, and is released before the pad goes live, because
    // on_input_event takes the same mutex.
    std::lock_guard lk(*self->mu);
    name = g_strdup_printf(video ? "video_%u" : "audio_%u", video ? self->video_pads++ : self->audio_pads++);
    GstElement* mux = ensure_mux(self);
    if (mux) {
      head = gst_element_factory_make("queue", nullptr);
      // g_object_set is variadic and converts nothing, so the argument must have the property's
      // 64-bit type. The queue also moves decoding to a thread of its own.
      g_object_set(head, "max-size-time", static_cast<guint64>(GST_SECOND), nullptr);
      GstElement* dec = gst_element_factory_make("decodebin", nullptr);
      g_signal_connect(dec, "pad-added", G_CALLBACK(on_decoded), self);
      gst_bin_add_many(GST_BIN(self), head, dec, nullptr);
      gst_element_link(head, dec);
      gst_element_sync_state_with_parent(dec);
    } else {
      head = gst_element_factory_make("fakesink", nullptr);
      g_object_set(head, "sync", FALSE, "async", FALSE, nullptr);
      gst_bin_add(GST_BIN(self), head);
    }
  }
  GstPad* target = gst_element_get_static_pad(head, "sink");
  GstPad* ghost = gst_ghost_pad_new_from_template(name, target, templ);
  gst_object_unref(target);
  g_free(name);
  // Installed before the pad is active and visible to others, so that the first caps event is
  // caught as well.
  gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_input_event, self, nullptr);
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(element, ghost);
  // The head starts last, when the elements after it have been started and the ghost pad is in
  // place.
  gst_element_sync_state_with_parent(head);
  return ghost;
}

// Called with the element's lock held.
void write_settings(ZentorWebRtcSink* self) {
  // Rewrites the whole file from the current state, so a later call replaces an earlier one. It
  // runs on the way to PAUSED and again on each caps event, which is how inputs fills up after the
  // start.
  if (record_dir().empty()) return;
  gchar* uri = nullptr;
  g_object_get(self->signaller, "uri", &uri, nullptr);
  gchar* meta = self->meta ? gst_structure_to_string(self->meta) : g_strdup("");
  nlohmann::json j = {{"congestion-control", self->congestion_control},
                      {"do-fec", static_cast<bool>(self->do_fec)},
                      {"do-retransmission", static_cast<bool>(self->do_retransmission)},
                      {"ice-transport-policy", self->ice_transport_policy},
                      {"signaller-uri", uri ? uri : ""},
                      {"meta", meta},
                      {"video-pads", self->video_pads},
                      {"audio-pads", self->audio_pads},
                      {"inputs", *self->inputs}};
  // The "impl" key is absent without a meta structure, and empty when the structure has no such
  // string.
  if (self->meta) {
    const char* impl = gst_structure_get_string(self->meta, "impl");
    j["impl"] = impl ? impl : "";
  }
  g_free(uri);
  g_free(meta);
  std::ofstream(record_dir() + "/" + stream_name(self) + ".json") << j.dump();
}

// An encoder's properties that its owner set away from their defaults, as
// text.
nlohmann::json changed_properties(GstElement* e) {
  nlohmann::json out = nlohmann::json::object();
  guint n = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
  for (guint i = 0; i < n; ++i) {
    GParamSpec* spec = specs[i];
    const auto flags = spec->flags;
    // A property must be readable to be compared and writable for an owner to have set it.
    if (!(flags & G_PARAM_READABLE) || !(flags & G_PARAM_WRITABLE) || (flags & G_PARAM_DEPRECATED)) continue;
    if (spec->owner_type == GST_TYPE_OBJECT || spec->owner_type == G_TYPE_OBJECT) continue;  // name, parent
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(e), spec->name, &v);
    // With nicks a=1, b=2 and c=4, the value 5 becomes "a+c". A nick covering several bits is
    // listed when all of them are set; a zero nick is skipped because it would match whatever the
    // value is.
    if (!g_param_value_defaults(spec, &v) && G_VALUE_HOLDS_FLAGS(&v)) {
      // Flags by their nicks, as a launch line writes them.
      auto* klass = static_cast<GFlagsClass*>(g_type_class_ref(spec->value_type));
      std::string text;
      for (guint f = 0; f < klass->n_values; ++f) {
        const GFlagsValue& fv = klass->values[f];
        if (fv.value != 0 && (g_value_get_flags(&v) & fv.value) == fv.value) text += (text.empty() ? "" : "+") + std::string(fv.value_nick);
      }
      g_type_class_unref(klass);
      out[spec->name] = text;
    } else if (!g_param_value_defaults(spec, &v)) {
      // Null means the type has no GStreamer text form; GLib's description of the contents is used
      // then. Both calls return a string to be freed here.
      gchar* text = gst_value_serialize(&v);
      if (text == nullptr) text = g_strdup_value_contents(&v);
      out[spec->name] = text ? text : "";
      g_free(text);
    }
    g_value_unset(&v);
  }
  // The array is ours to free, but the specs in it belong to the class.
  g_free(specs);
  return out;
}

// The first encoder upstream of `pad`, through one-input elements (caps
// filters, parsers, queues); null when the input was not encoded here.
nlohmann::json upstream_encoder(GstPad* pad) {
  // Each round takes the element owning the feeding pad and, unless it is an encoder, steps over
  // it through its single sink pad. The walk ends empty-handed at a source, an element with
  // several inputs, an unlinked pad, or after 12 elements.
  GstPad* peer = gst_pad_get_peer(pad);
  for (int depth = 0; peer != nullptr && depth < 12; ++depth) {
    GstElement* e = gst_pad_get_parent_element(peer);
    // Each peer comes with a reference. Clearing the variable ends the loop unless a further pad
    // is found below.
    gst_object_unref(peer);
    peer = nullptr;
    if (e == nullptr) break;
    GstElementFactory* f = gst_element_get_factory(e);
    const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (klass != nullptr && std::strstr(klass, "Encoder") != nullptr) {
      nlohmann::json j = {{"factory", GST_OBJECT_NAME(f)}, {"properties", changed_properties(e)}};
      gst_object_unref(e);
      return j;
    }
    if (e->numsinkpads == 1) {
      GstPad* in = gst_element_get_static_pad(e, "sink");
      if (in != nullptr) {
        peer = gst_pad_get_peer(in);
        gst_object_unref(in);
      }
    }
    gst_object_unref(e);
  }
  if (peer != nullptr) gst_object_unref(peer);
  // This becomes a JSON null, so the entry reads "encoder": null.
  return nullptr;
}

// Each caps event on an input pad: what the pad was given, kept and written.
GstPadProbeReturn on_input_event(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev == nullptr || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* self = static_cast<ZentorWebRtcSink*>(data);
  GstCaps* caps = nullptr;
  // The event keeps ownership of the caps, so they are not unreffed here.
  gst_event_parse_caps(ev, &caps);
  gchar* text = caps ? gst_caps_to_string(caps) : g_strdup("");
  // The entry is built before the lock is taken, because the upstream walk calls into other
  // elements to read their properties.
  nlohmann::json entry = {{"pad", GST_PAD_NAME(pad)}, {"caps", text}, {"encoder", upstream_encoder(pad)}};
  g_free(text);
  std::lock_guard lk(*self->mu);
  auto& inputs = *self->inputs;
  bool replaced = false;
  for (auto& i : inputs) {
    // When video_0 gets new caps its old entry is overwritten, so inputs holds the latest state of
    // each pad and not a history.
    if (i["pad"] == entry["pad"]) {
      i = entry;
      replaced = true;
    }
  }
  if (!replaced) inputs.push_back(entry);
  write_settings(self);
  return GST_PAD_PROBE_OK;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  // mu is released at the end of this block, before the parent class moves the children: that can
  // set streaming threads going whose callbacks take it.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    auto* self = reinterpret_cast<ZentorWebRtcSink*>(element);
    std::lock_guard lk(*self->mu);
    write_settings(self);
  }
  return GST_ELEMENT_CLASS(zentor_webrtc_sink_parent_class)->change_state(element, transition);
}

void set_property(GObject* obj, guint id, const GValue* v, GParamSpec* spec) {
  auto* self = reinterpret_cast<ZentorWebRtcSink*>(obj);
  switch (id) {
    case PROP_CC: self->congestion_control = g_value_get_enum(v); break;
    case PROP_FEC: self->do_fec = g_value_get_boolean(v); break;
    case PROP_RTX: self->do_retransmission = g_value_get_boolean(v); break;
    case PROP_ICE: self->ice_transport_policy = g_value_get_enum(v); break;
    case PROP_META:
      if (self->meta) gst_structure_free(self->meta);
      // The structure is copied. A null value clears meta, and stream_name then falls back to the
      // element's name.
      self->meta = static_cast<GstStructure*>(g_value_dup_boxed(v));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void get_property(GObject* obj, guint id, GValue* v, GParamSpec* spec) {
  auto* self = reinterpret_cast<ZentorWebRtcSink*>(obj);
  switch (id) {
    case PROP_CC: g_value_set_enum(v, self->congestion_control); break;
    case PROP_FEC: g_value_set_boolean(v, self->do_fec); break;
    case PROP_RTX: g_value_set_boolean(v, self->do_retransmission); break;
    case PROP_ICE: g_value_set_enum(v, self->ice_transport_policy); break;
    case PROP_META: g_value_set_boxed(v, self->meta); break;
    // Hands out the element's own signaller with a reference added, not a copy, so a caller sets
    // the address by writing "uri" on the object it gets.
    case PROP_SIGNALLER: g_value_set_object(v, self->signaller); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, spec);
  }
}
void finalize(GObject* obj) {
  auto* self = reinterpret_cast<ZentorWebRtcSink*>(obj);
  if (self->meta) gst_structure_free(self->meta);
  g_object_unref(self->signaller);
  delete self->mu;
  delete self->inputs;
  G_OBJECT_CLASS(zentor_webrtc_sink_parent_class)->finalize(obj);
}

}  // namespace

static void zentor_webrtc_sink_class_init(ZentorWebRtcSinkClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = set_property;
  oc->get_property = get_property;
  oc->finalize = finalize;
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(oc, PROP_CC,
                                  g_param_spec_enum("congestion-control", "Congestion control", "",
                                                    congestion_control_type(), 2, rw));
  g_object_class_install_property(oc, PROP_FEC, g_param_spec_boolean("do-fec", "FEC", "", TRUE, rw));
  g_object_class_install_property(oc, PROP_RTX,
                                  g_param_spec_boolean("do-retransmission", "Retransmission", "", TRUE, rw));
  g_object_class_install_property(oc, PROP_ICE,
                                  g_param_spec_enum("ice-transport-policy", "ICE transport policy", "",
                                                    ice_policy_type(), 0, rw));
  g_object_class_install_property(oc, PROP_META,
                                  g_param_spec_boxed("meta", "Meta", "Metadata sent to the peers",
                                                     GST_TYPE_STRUCTURE, rw));
  g_object_class_install_property(oc, PROP_SIGNALLER,
                                  g_param_spec_object("signaller", "Signaller", "", G_TYPE_OBJECT,
                                                      static_cast<GParamFlags>(G_PARAM_READABLE |
                                                                               G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template(ec, &video_template);
  gst_element_class_add_static_pad_template(ec, &audio_template);
  ec->request_new_pad = request_new_pad;
  ec->change_state = change_state;
  gst_element_class_set_static_metadata(ec, "WebRTC sink (test stand-in)", "Sink/Network/WebRTC",
                                        "Records what it would publish", "zentor tests");
}

static void zentor_webrtc_sink_init(ZentorWebRtcSink* self) {
  self->mu = new std::mutex;
  self->inputs = new nlohmann::json(nlohmann::json::array());
  // These repeat the defaults declared in class_init, so the two places have to be changed
  // together.
  self->congestion_control = 2;
  self->do_fec = TRUE;
  self->do_retransmission = TRUE;
  self->ice_transport_policy = 0;
  self->meta = nullptr;
  self->signaller = G_OBJECT(g_object_new(zentor_signaller_get_type(), nullptr));
  self->mux = nullptr;
  self->video_pads = 0;
  self->audio_pads = 0;
  // Marks the bin as a sink from the start, before the first request pad puts a sink element
  // inside it.
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SINK);
}
