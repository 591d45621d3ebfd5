// The NDI source pipeline: ndisrc -> demux -> videoconvert -> imagefreeze ->
// frame-rate pin -> (placeholder selector) -> video-tee, and the sender's
// audio (joined to a silence mixer under pause-hold) -> audio-tee.
#include <fmt/format.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "../common/caps_report.h"
#include "../common/pipeline_stop.h"
#include "ndi_internal.h"
#include "zentor/inputs/source_pipeline.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/colour/caps_colour_fields.h"
#include "zentor/decklink/decklink_outputs.h"
#include "zentor/outputs/ndi_output_bin.h"

namespace zentor::ndi {

namespace {

using namespace std::chrono_literals;

// Builds the GStreamer pipeline that receives one named NDI sender, and retires such pipelines
// later. create_ndi_source links the fixed elements and starts the pipeline; the demuxer's pads
// appear afterwards, and on_demux_pad_added joins them to the waiting video and audio entries.
// Under pause-hold, black video and silent audio feed the tees until first_frame_probe and
// join_silence_mixer bring in the real streams. Probes and timers run on other threads, so they
// hold weak references and share the live flag under its mutex. Eviction detaches sources under
// the registry lock, and drop_source stops them after it is released.
std::atomic<bool> g_vm_mode{false};
// Starts at 1 and rises by one per creation attempt that passes the element check, so two sources
// built under the same name still carry different instance numbers in their events.
std::atomic<std::uint64_t> g_next_instance{1};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::array<std::string_view, 7> kModes{"auto",      "receive-time-vs-timecode", "receive-time-vs-timestamp",
                                                 "timecode",  "timestamp",                "receive-time",
                                                 "clocked"};

// Trims first and then compares exactly, case included: " clocked\n" gives "clocked", while
// "Clocked" gives nullopt. A nullopt lets resolve_timestamp_mode move on to its next choice.
std::optional<std::string> known_mode(const std::optional<std::string>& candidate) {
  if (!candidate) return std::nullopt;
  std::string t = trim(*candidate);
  for (auto m : kModes) {
    if (t == m) return t;
  }
  return std::nullopt;
}

// Asked before setting properties that the installed plugin may lack, because g_object_set on an
// unknown property only logs a warning and sets nothing.
bool has_property(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

std::string caps_string(const GstCaps* caps) {
  gchar* s = gst_caps_to_string(caps);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A weak reference to a GStreamer object, as the probes and threads of a
// source hold them.
class Weak {
 public:
  // The object records the address of ref_, so a Weak must stay where it was built; that is why
  // copying is deleted and why lambdas share one through a shared_ptr. A null obj is accepted, and
  // get() then returns null.
  explicit Weak(gpointer obj) { g_weak_ref_init(&ref_, obj); }
  ~Weak() { g_weak_ref_clear(&ref_); }
  Weak(const Weak&) = delete;
  Weak& operator=(const Weak&) = delete;
  // A new reference, or null when the object is gone.
  template <typename T = GstObject>
  std::unique_ptr<T, gst::ObjectUnref> get() {
    return std::unique_ptr<T, gst::ObjectUnref>(static_cast<T*>(g_weak_ref_get(&ref_)));
  }

 private:
  GWeakRef ref_;
};

// ---- Flow logs ------------------------------------------------------------------

struct FlowCounter {
  std::string name;
  bool video = true;
  std::atomic<std::uint64_t> count{0};
};

GstPadProbeReturn flow_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<FlowCounter*>(data);
  // fetch_add returns the count before this buffer, so the first buffer is number 0 and is logged
  // at once; video then logs at 30, 60 and so on, audio at 50, 100 and so on.
  std::uint64_t n = c->count.fetch_add(1);
  if (c->video && n % 30 == 0) {
    log::linef("[native-worker] \U0001f4ca [NDI] {} video frames flowing through tee: {}", c->name, n);
  } else if (!c->video && n % 50 == 0) {
    log::linef("[native-worker] \U0001f3b5 [NDI] {} audio buffers flowing through tee: {}", c->name, n);
  }
  return GST_PAD_PROBE_OK;
}

// ---- Frame-rate pin ------------------------------------------------------------------

using Rate = std::optional<std::pair<int, int>>;

std::string rate_text(const Rate& r) { return r ? fmt::format("Some(({}, {}))", r->first, r->second) : "None"; }

// Reads only the first caps structure. A rate with a zero part counts as none, so 0/1, which
// GStreamer uses for a variable rate, gives nullopt, while 30000/1001 is returned as it stands.
Rate usable_rate(const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return std::nullopt;
  gint num = 0, den = 0;
  if (!gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den)) return std::nullopt;
  if (num < 1 || den < 1) return std::nullopt;
  return std::pair{num, den};
}

// Belongs to one demuxer video pad and is freed with its probe. The first caps event sets decided
// and rate; later events are only compared with that rate.
struct PinState {
  std::mutex mu;
  bool decided = false;
  Rate rate;
  std::string name;
  Weak pin;
  explicit PinState(GstElement* pin_element) : pin(pin_element) {}
};

// Runs on the demuxer's video pad, before the caps event reaches videoconvert and imagefreeze, so
// the capsfilter after them already holds the rate when they negotiate. First caps of 30000/1001
// set the filter to video/x-raw at 30000/1001; if 25/1 follows, the change is logged and the
// output rate stays.
GstPadProbeReturn pin_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* s = static_cast<PinState*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  Rate rate = usable_rate(caps);
  std::lock_guard lock(s->mu);
  if (!s->decided) {
    s->decided = true;
    s->rate = rate;
    auto pin = s->pin.get<GstElement>();
    if (!pin) return GST_PAD_PROBE_OK;
    if (rate) {
      GstCaps* pinned = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, rate->first, rate->second,
                                            nullptr);
      g_object_set(pin.get(), "caps", pinned, nullptr);
      gst_caps_unref(pinned);
      log::linef("[native-worker] [NDI] pinned {} to its source rate {}/{} (imagefreeze would default to 25/1)", s->name,
                 rate->first, rate->second);
    } else {
      // ANY caps lift the restriction, including a rate that an earlier video pad left on this
      // same filter.
      GstCaps* any = gst_caps_new_any();
      g_object_set(pin.get(), "caps", any, nullptr);
      gst_caps_unref(any);
      log::linef("[native-worker] [NDI] {} no longer declares a usable framerate \u2014 pin cleared to ANY", s->name);
    }
  } else if (rate != s->rate) {
    log::linef("[native-worker] [NDI] {} now declares {} fps; output stays {} (#594)", s->name, rate_text(rate),
               rate_text(s->rate));
  }
  return GST_PAD_PROBE_OK;
}

// ---- Placeholder -----------------------------------------------------------------------

GstPadProbeReturn strip_multiview(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  // Caps inside an event are shared and must not be edited in place, so the fields are removed
  // from a copy that travels in a new event.
  GstCaps* edited = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(edited); ++i) {
    gst_structure_remove_fields(gst_caps_get_structure(edited, i), "multiview-mode", "multiview-flags", nullptr);
  }
  GstEvent* replaced = gst_event_new_caps(edited);
  gst_caps_unref(edited);
  // The probe owns the event it was handed. Replacing it means releasing the old one and leaving
  // the new reference in the probe info, which passes it downstream; without the unref each caps
  // event would leak.
  gst_event_unref(ev);
  GST_PAD_PROBE_INFO_DATA(info) = replaced;
  return GST_PAD_PROBE_OK;
}

// The data of first_frame_probe, freed when that probe goes. The elements and the pad are held
// weakly because the probe sits inside the pipeline that owns them, and strong references would
// form a cycle.
struct FirstFrame {
  std::string name;
  std::shared_ptr<NdiLiveState> live;
  Weak selector, live_pad, black_src;
  FirstFrame(std::string n, std::shared_ptr<NdiLiveState> l, GstElement* sel, GstPad* pad, GstElement* black)
      : name(std::move(n)), live(std::move(l)), selector(sel), live_pad(pad), black_src(black) {}
};

// Runs on the first buffer leaving the frame-rate pin. imagefreeze puts out nothing until it has
// been given a frame, so this buffer proves that the sender delivers video. The probe then removes
// itself, which makes the switch from black to live happen once per source.
GstPadProbeReturn first_frame_probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* f = static_cast<FirstFrame*>(data);
  {
    // Set before the selector is touched, so that a watchdog firing from here on sees the source
    // as live and leaves the selector alone. evict_stale_source reads the same flag.
    std::lock_guard lock(f->live->mu);
    f->live->live = true;
  }
  auto selector = f->selector.get<GstElement>();
  auto live_pad = f->live_pad.get<GstPad>();
  if (selector && live_pad) {
    GstPad* previous = nullptr;
    g_object_get(selector.get(), "active-pad", &previous, nullptr);
    g_object_set(selector.get(), "active-pad", live_pad.get(), nullptr);
    log::linef("[native-worker] [NDI] first frame from {}", f->name);
    if (previous != live_pad.get()) {
      // The picture changes from black to live in mid-stream, so encoders downstream are asked for
      // a key frame, with headers. The event goes out on the pin's pad after the switch, because
      // the selector then forwards what arrives on the live input.
      gst_pad_push_event(pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                                            GST_CLOCK_TIME_NONE, TRUE, 0));
    }
    if (previous) gst_object_unref(previous);
  }
  if (auto black = f->black_src.get<GstElement>()) {
    // The owning pointer can only be moved; wrapping it in a shared_ptr makes the lambda copyable
    // and keeps the element alive until the stop has run.
    auto held = std::make_shared<gst::ElementPtr>(black.release());
    lifecycle::reap("NDI black source stop", [held] {
      // Locking the state keeps later state changes of the pipeline from reaching the black
      // source, which would otherwise be started again with its parent. The lock has to come
      // before the move to NULL.
      gst_element_set_locked_state(held->get(), TRUE);
      gst_element_set_state(held->get(), GST_STATE_NULL);
      held->reset();
    });
  }
  return GST_PAD_PROBE_REMOVE;
}

// ---- Demultiplexer pads ---------------------------------------------------------------

struct DemuxContext {
  std::string name;
  std::uint64_t instance = 0;
  bool pause_hold = false;
  Weak video_in, pin, live_caps, mixer, audio_entry;
  std::atomic<bool> audio_joined{false};
  DemuxContext(GstElement* vin, GstElement* p, GstElement* lcaps, GstElement* mix, GstElement* aentry)
      : video_in(vin), pin(p), live_caps(lcaps), mixer(mix), audio_entry(aentry) {}
};

void link_to_entry(GstPad* pad, Weak& entry, const char* kind, const char* lower_kind) {
  auto element = entry.get<GstElement>();
  gst::PadPtr sink(element ? gst_element_get_static_pad(element.get(), "sink") : nullptr);
  // A missing element or sink pad is treated as a refused link, so it ends in the same failure log
  // as a link that GStreamer turned down.
  GstPadLinkReturn r = sink ? gst_pad_link(pad, sink.get()) : GST_PAD_LINK_REFUSED;
  if (r == GST_PAD_LINK_OK) {
    log::linef("[native-worker] [NDI] \u2705 {} pad linked", kind);
  } else {
    log::linef("[native-worker] [NDI] Failed to link {} pad: {}", lower_kind, gst_pad_link_get_name(r));
  }
}

// Joins the live audio branch to the silence mixer; false when the audio pad
// must stay unlinked.
bool join_silence_mixer(DemuxContext* ctx) {
  // The live branch ends at this capsfilter, whose source pad stays open until real audio turns
  // up. Requesting the mixer input only now lets the mixer run on silence alone before that.
  auto caps = ctx->live_caps.get<GstElement>();
  auto mixer = ctx->mixer.get<GstElement>();
  if (!caps || !mixer) {
    ctx->audio_joined = false;
    log::linef("[native-worker] [NDI] \u274c silence mixer gone before live audio arrived for {} \u2014 audio pad left "
               "unlinked",
               ctx->name);
    return false;
  }
  gst::PadPtr src(gst_element_get_static_pad(caps.get(), "src"));
  gst::PadPtr sink(gst_element_request_pad_simple(mixer.get(), "sink_%u"));
  GstPadLinkReturn r = src && sink ? gst_pad_link(src.get(), sink.get()) : GST_PAD_LINK_REFUSED;
  if (r != GST_PAD_LINK_OK) {
    ctx->audio_joined = false;
    // A requested pad stays on the mixer until it is released, so a failed link must give it back
    // or the mixer would keep an input that receives nothing.
    if (sink) gst_element_release_request_pad(mixer.get(), sink.get());
    log::linef("[native-worker] [NDI] \u274c live audio could NOT join the silence mixer for {}: {}. Audio pad left "
               "unlinked \u2014 silence keeps the mux alive, but this source's real audio is NOT going out.",
               ctx->name, gst_pad_link_get_name(r));
    return false;
  }
  log::linef("[native-worker] [NDI] pause-hold: live audio joined the silence mixer for {}", ctx->name);
  return true;
}

// Called by the demuxer when it finds a stream, which can be long after create_ndi_source has
// returned. The kind is taken from the start of the pad name, and pads with other names are only
// logged.
void on_demux_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* ctx = static_cast<DemuxContext*>(data);
  gchar* pad_name = gst_pad_get_name(pad);
  std::string name = pad_name ? pad_name : "";
  g_free(pad_name);
  log::linef("[native-worker] [NDI] Pad added: {} for {}", name, ctx->name);
  if (name.starts_with("video")) {
    // The callback captures its own copies of the name and instance. The instance tells a rebuilt
    // source from its predecessor of the same name: instance 7 is reported with sourceKey "ndi:7".
    inputs::install_caps_report(pad, [name = ctx->name, instance = ctx->instance](const GstCaps* caps) {
      Json fields = decklink::caps_colour_fields(caps);
      fields["caps"] = caps_string(caps);
      emit_event(Json{{"caps", fields},
                      {"detectedAt", decklink::now_unix_ms()},
                      {"generation", 1},
                      {"sourceInstance", instance},
                      {"sourceKey", fmt::format("ndi:{}", instance)},
                      {"sourceName", name},
                      {"type", "ndi-colour-metadata"}});
    });
    // The pin probe goes on before the pad is linked, so the first caps that flow through the link
    // pass it.
    if (auto pin = ctx->pin.get<GstElement>()) {
      auto* state = new PinState(pin.get());
      state->name = ctx->name;
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, pin_probe, state,
                        [](gpointer d) { delete static_cast<PinState*>(d); });
    }
    link_to_entry(pad, ctx->video_in, "Video", "video");
  } else if (name.starts_with("audio")) {
    // exchange lets only the first audio pad join the branch to the mixer. A later pad finds true
    // and goes straight to linking with the entry queue, since the rest of the branch is already
    // joined. A failed join resets the flag, so the next audio pad tries again.
    if (ctx->pause_hold && !ctx->audio_joined.exchange(true)) {
      if (!join_silence_mixer(ctx)) return;
    }
    link_to_entry(pad, ctx->audio_entry, "Audio", "audio");
  }
}

// ---- Building ---------------------------------------------------------------------------

class Builder {
 public:
  explicit Builder(GstElement* pipeline) : pipeline_(pipeline) {}

  // Creates an element and adds it to the pipeline (which owns it).
  Result<GstElement*> add(const char* factory, const char* name = nullptr) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) return Error(fmt::format("Failed to create element '{}'", factory));
    if (!gst_bin_add(GST_BIN(pipeline_), e)) return Error(fmt::format("Failed to add element '{}'", factory));
    // The bin has taken ownership, so the pointer is borrowed and stays valid only while the
    // element is in the pipeline.
    return e;
  }

  static Result<void> link(std::initializer_list<GstElement*> chain) { return inputs::link_chain(chain); }

 private:
  GstElement* pipeline_;
};

// Needs a Builder named b in scope and a function that returns a Result, because a failure returns
// from that function. It expands to several statements and declares both var and var_r, so it
// cannot be the body of an if without braces.
#define ZT_ADD(var, ...)                  \
  auto var##_r = b.add(__VA_ARGS__);      \
  if (!var##_r) return var##_r.error();   \
  GstElement* var = *var##_r;
#define ZT_CHECK(expr)                  \
  if (auto r_ = (expr); !r_) return r_.error();

// The one audio format used on both mixer inputs and on its output. The caller owns the returned
// caps; set_caps takes that reference over.
GstCaps* silence_caps() {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, 48000, "channels",
                             G_TYPE_INT, 2, "layout", G_TYPE_STRING, "interleaved", nullptr);
}

void set_caps(GstElement* filter, GstCaps* caps) {
  // The property keeps its own reference, so the caller's is released here and the caps must not
  // be used after the call.
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// The black placeholder and its selector in front of video-tee.
Result<void> build_placeholder(Builder& b, const std::string& name, GstElement* pin, GstElement* video_tee,
                               const std::shared_ptr<NdiLiveState>& live) {
  ZT_ADD(black, "videotestsrc", "ndi-black-src");
  // Parses the value from text, so an enum property can be set by its nick without the plugin's
  // enum type.
  gst_util_set_object_arg(G_OBJECT(black), "pattern", "black");
  g_object_set(black, "is-live", TRUE, nullptr);
  ZT_ADD(black_caps, "capsfilter", "ndi-black-caps");
  set_caps(black_caps, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, 1920,
                                           "height", G_TYPE_INT, 1080, "framerate", GST_TYPE_FRACTION, 25, 1,
                                           "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "interlace-mode",
                                           G_TYPE_STRING, "progressive", "colorimetry", G_TYPE_STRING, "bt709",
                                           nullptr));
  {
    gst::PadPtr src(gst_element_get_static_pad(black_caps, "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, strip_multiview, nullptr, nullptr);
  }
  ZT_ADD(selector, "input-selector", "ndi-black-selector");
  // Inactive inputs are not held back to the running time of the active one, so live video can
  // arrive at its own pace while black is being shown.
  g_object_set(selector, "sync-streams", FALSE, nullptr);
  ZT_CHECK(Builder::link({black, black_caps}));
  gst::PadPtr black_pad(gst_element_request_pad_simple(selector, "sink_%u"));
  if (!black_pad) return Error("Failed to request black selector pad");
  {
    gst::PadPtr src(gst_element_get_static_pad(black_caps, "src"));
    if (gst_pad_link(src.get(), black_pad.get()) != GST_PAD_LINK_OK) return Error("Failed to link the black placeholder");
  }
  gst::PadPtr live_pad(gst_element_request_pad_simple(selector, "sink_%u"));
  if (!live_pad) return Error("Failed to request NDI selector pad");
  {
    gst::PadPtr src(gst_element_get_static_pad(pin, "src"));
    if (gst_pad_link(src.get(), live_pad.get()) != GST_PAD_LINK_OK) return Error("Failed to link the NDI video to the selector");
  }
  ZT_CHECK(Builder::link({selector, video_tee}));
  // Black is selected explicitly, before the pipeline starts, so the tee has a picture while no
  // sender is connected.
  g_object_set(selector, "active-pad", black_pad.get(), nullptr);

  // No-frame watchdog: once, after 2 s.
  auto sel_ref = std::make_shared<Weak>(selector);
  auto black_ref = std::make_shared<Weak>(black_pad.get());
  // Each path returns false, so the repeating timer stops after its first run. It holds the
  // selector and the black pad weakly; if the source is dropped within the 2 s, the references
  // come back null and nothing is done.
  lifecycle::every_while(2s, [name, live, sel_ref, black_ref] {
    {
      std::lock_guard lock(live->mu);
      if (live->live) return false;
    }
    auto sel = sel_ref->get<GstElement>();
    auto pad = black_ref->get<GstPad>();
    if (!sel || !pad) return false;
    g_object_set(sel.get(), "active-pad", pad.get(), nullptr);
    log::linef("[native-worker] [NDI] no frame yet from {} \u2014 sending black", name);
    return false;
  });

  gst::PadPtr pin_src(gst_element_get_static_pad(pin, "src"));
  gst_pad_add_probe(pin_src.get(), GST_PAD_PROBE_TYPE_BUFFER, first_frame_probe,
                    new FirstFrame(name, live, selector, live_pad.get(), black),
                    [](gpointer d) { delete static_cast<FirstFrame*>(d); });
  return ok();
}

struct SilenceMixer {
  GstElement* live_entry = nullptr;  // the queue the NDI audio pad links to
  GstElement* live_caps = nullptr;
  GstElement* mixer = nullptr;
};

Result<SilenceMixer> build_silence_mixer(Builder& b, const std::string& name, GstElement* audio_entry) {
  ZT_ADD(silence, "audiotestsrc", "ndi-silence-src");
  gst_util_set_object_arg(G_OBJECT(silence), "wave", "silence");
  g_object_set(silence, "is-live", TRUE, nullptr);
  ZT_ADD(sconv, "audioconvert", "ndi-silence-convert");
  ZT_ADD(sres, "audioresample", "ndi-silence-resample");
  ZT_ADD(scaps, "capsfilter", "ndi-silence-caps");
  set_caps(scaps, silence_caps());
  ZT_ADD(lqueue, "queue", "ndi-live-audio-queue");
  // Zero turns the buffer and byte limits off, leaving one second of audio as the only bound. With
  // the downstream leak a full queue discards its oldest audio instead of blocking the demuxer.
  g_object_set(lqueue, "max-size-time", static_cast<guint64>(GST_SECOND), "max-size-buffers", 0u, "max-size-bytes", 0u,
               nullptr);
  gst_util_set_object_arg(G_OBJECT(lqueue), "leaky", "downstream");
  ZT_ADD(lconv, "audioconvert", "ndi-live-audio-convert");
  ZT_ADD(lres, "audioresample", "ndi-live-audio-resample");
  ZT_ADD(lcaps, "capsfilter", "ndi-live-audio-caps");
  set_caps(lcaps, silence_caps());
  ZT_ADD(mixer, "audiomixer", "ndi-audio-mixer");
  // Lets the mixer wait up to 40 ms longer for late live audio before it puts out a block without
  // it.
  g_object_set(mixer, "latency", static_cast<guint64>(40 * GST_MSECOND), nullptr);
  // The mixer converts its inputs to whatever its output negotiated, and an
  // output left free settles on the mixer's own choice (S32LE at 44.1 kHz)
  // when it starts before any consumer is linked: an NDI output, which
  // takes 48 kHz float without resampling, then refuses the audio for good.
  ZT_ADD(mcaps, "capsfilter", "ndi-audio-mixer-caps");
  set_caps(mcaps, silence_caps());
  ZT_CHECK(Builder::link({silence, sconv, sres, scaps, mixer, mcaps, audio_entry}));
  // This chain is left open at both ends: the demuxer's audio pad links to the queue, and
  // join_silence_mixer links lcaps to the mixer.
  ZT_CHECK(Builder::link({lqueue, lconv, lres, lcaps}));
  log::linef("[native-worker] [NDI] pause-hold: audio silence-fill mixer engaged for {}", name);
  return SilenceMixer{lqueue, lcaps, mixer};
}

}  // namespace

// ---- Settings -----------------------------------------------------------------------------

void set_vm_mode(bool enabled) {
  g_vm_mode = enabled;
  log::linef("[native-worker] [NDI] VM mode {}", enabled ? "ENABLED (Nutanix/VM optimisations active)" : "DISABLED");
}

// Either switch is enough, so set_vm_mode(false) does not turn the mode off while the variable is
// "1".
bool vm_mode_active() { return g_vm_mode.load() || env("ZENTOR_VM_MODE") == "1"; }

// On by default: only the exact value "0" disables it, so an unset variable, "false" or an empty
// one leaves it on.
bool pause_hold_enabled() { return env("ZENTOR_NDI_PAUSE_HOLD") != "0"; }

// The environment wins over the command, and the command over the default. An unknown mode is
// skipped rather than rejected: with "foo" in the variable and "clocked" in the command, the
// result is "clocked".
std::string resolve_timestamp_mode(const std::optional<std::string>& command_mode) {
  if (auto m = known_mode(env("ZENTOR_NDI_TIMESTAMP_MODE"))) return *m;
  if (auto m = known_mode(command_mode)) return *m;
  return "timestamp";
}

std::string state_text(NdiConsumerState s, const std::string& error) {
  switch (s) {
    case NdiConsumerState::Starting: return "starting";
    case NdiConsumerState::Running: return "running";
    case NdiConsumerState::Stopping: return "stopping";
    case NdiConsumerState::Stopped: return "stopped";
    case NdiConsumerState::Error: return fmt::format("error: {}", error);
  }
  return "";
}

void emit_event(const Json& event) { main::emit_line(event.dump()); }

// ---- Creating a source -------------------------------------------------------------------

Result<SourcePtr> create_ndi_source(const std::string& name, const std::optional<std::string>& url_address,
                                    const std::optional<std::string>& timestamp_mode) {
  if (auto r = output_consumer::require_ndi_elements({"ndisrc", "ndisrcdemux"}); !r) return r.error();
  // The source owns the pipeline from early on, so an early return below releases everything built
  // so far.
  auto src = std::make_unique<NdiSource>();
  src->name = name;
  src->instance = g_next_instance.fetch_add(1);
  log::linef("[native-worker] \U0001f680 Creating NDI Source pipeline for: {} (url_address={})", name,
             url_address ? fmt::format("Some(\"{}\")", *url_address) : std::string("None"));
  const bool vm = vm_mode_active();
  const bool hold = pause_hold_enabled();
  if (vm) {
    log::line("[native-worker] \u26a0\ufe0f  [NDI] VM mode active (ZENTOR_VM_MODE=1) - applying VM-safe pipeline "
              "settings");
  }

  src->pipeline = encoding::adopt_element(gst_pipeline_new(("ndi_src_" + name).c_str()));
  GstElement* pipeline = src->pipeline.get();
  {
    GstClock* c = gst_system_clock_obtain();
    // Fixes the system clock for the pipeline, so that no clock offered by one of its elements is
    // chosen instead.
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), c);
    gst_object_unref(c);
  }
  if (hold) gst_pipeline_set_latency(GST_PIPELINE(pipeline), 300 * GST_MSECOND);

  Builder b(pipeline);
  ZT_ADD(ndisrc, "ndisrc");
  g_object_set(ndisrc, "ndi-name", name.c_str(), nullptr);
  if (has_property(ndisrc, "timeout")) g_object_set(ndisrc, "timeout", vm ? 100u : 0u, nullptr);
  if (has_property(ndisrc, "connect-timeout")) g_object_set(ndisrc, "connect-timeout", hold ? 0u : 15000u, nullptr);
  if (has_property(ndisrc, "initial-audio-channels")) g_object_set(ndisrc, "initial-audio-channels", 2, nullptr);
  // Stored even when ndisrc has no such property, because evict_stale_source compares this text
  // with the mode the next request resolves to.
  src->timestamp_mode = resolve_timestamp_mode(timestamp_mode);
  if (has_property(ndisrc, "timestamp-mode")) {
    gst_util_set_object_arg(G_OBJECT(ndisrc), "timestamp-mode", src->timestamp_mode.c_str());
    log::linef("[native-worker] [NDI] timestamp-mode={} for {}", src->timestamp_mode, name);
  }
  if (hold && has_property(ndisrc, "do-timestamp")) g_object_set(ndisrc, "do-timestamp", TRUE, nullptr);
  if (env("ZENTOR_NDI_NO_DIRECT_ADDR") != "1" && url_address && !url_address->empty() &&
      has_property(ndisrc, "url-address")) {
    g_object_set(ndisrc, "url-address", url_address->c_str(), nullptr);
    log::linef("[native-worker] [NDI] ndisrc url-address={} (direct connect, skipping discovery)", *url_address);
  }

  ZT_ADD(queue, "queue", "queue-before-demux");
  if (vm || hold) {
    // Time is the only limit here: beyond 200 ms the oldest data is dropped, so a stall downstream
    // does not build up delay or block the receiver.
    g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time",
                 static_cast<guint64>(200 * GST_MSECOND), nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  }
  ZT_ADD(demux, "ndisrcdemux", "demux");
  ZT_ADD(vconv, "videoconvert", "videoconvert-before-tee");
  g_object_set(vconv, "n-threads", 4u, nullptr);
  ZT_ADD(freeze, "imagefreeze", "imagefreeze-before-tee");
  // allow-replace lets each new frame take the place of the held one, and is-live paces the output
  // by the clock. The last frame is therefore repeated while the sender is quiet.
  g_object_set(freeze, "allow-replace", TRUE, "is-live", TRUE, nullptr);
  ZT_ADD(pin, "capsfilter", "imagefreeze-framerate-pin");
  ZT_ADD(video_tee, "tee", "video-tee");
  ZT_ADD(audio_tee, "tee", "audio-tee");
  g_object_set(video_tee, "allow-not-linked", TRUE, nullptr);
  g_object_set(audio_tee, "allow-not-linked", TRUE, nullptr);
  ZT_CHECK(Builder::link({ndisrc, queue, demux}));
  ZT_CHECK(Builder::link({vconv, freeze, pin}));
  if (hold) {
    src->live = std::make_shared<NdiLiveState>();
    ZT_CHECK(build_placeholder(b, name, pin, video_tee, src->live));
  } else {
    ZT_CHECK(Builder::link({pin, video_tee}));
  }

  // Gives each tee a permanent branch, so data keeps flowing with no consumer attached. sync off
  // discards buffers at once, and async off keeps these sinks from holding up the pipeline's
  // change of state while they wait for a first buffer.
  for (auto [tee, kind] : {std::pair{video_tee, "video"}, std::pair{audio_tee, "audio"}}) {
    ZT_ADD(q, "queue");
    ZT_ADD(sink, "fakesink");
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    ZT_CHECK(Builder::link({q, sink}));
    gst::PadPtr tp(gst_element_request_pad_simple(tee, "src_%u"));
    if (!tp) return Error(fmt::format("Failed to request {} tee pad", kind));
    gst::PadPtr qs(gst_element_get_static_pad(q, "sink"));
    if (gst_pad_link(tp.get(), qs.get()) != GST_PAD_LINK_OK) return Error(fmt::format("Failed to link the {} keep-alive branch", kind));
  }

  // Moves upstream as stages are put in front of the tee. With audiorate and pause-hold both on,
  // sender audio runs through the live queue, its converters, the mixer and audiorate to
  // audio-tee, and the entry is the live queue.
  GstElement* audio_entry = audio_tee;
  if (env("ZENTOR_NDI_AUDIORATE") == "1") {
    ZT_ADD(arate, "audiorate", "ndi-audiorate");
    ZT_CHECK(Builder::link({arate, audio_tee}));
    audio_entry = arate;
  }
  GstElement* live_caps = nullptr;
  GstElement* mixer = nullptr;
  if (hold) {
    auto m = build_silence_mixer(b, name, audio_entry);
    if (!m) return m.error();
    audio_entry = m->live_entry;
    live_caps = m->live_caps;
    mixer = m->mixer;
  }

  for (auto [tee, video] : {std::pair{video_tee, true}, std::pair{audio_tee, false}}) {
    // src_0 is the pad of the keep-alive branch, the first one requested above. It exists whatever
    // consumers come and go, so each buffer through the tee is counted once.
    gst::PadPtr p(gst_element_get_static_pad(tee, "src_0"));
    if (!p) p.reset(gst_element_get_static_pad(tee, "src"));
    if (!p) return Error(video ? "Failed to get video_tee src pad" : "Failed to get audio_tee src pad");
    auto* counter = new FlowCounter{name, video, {}};
    gst_pad_add_probe(p.get(), GST_PAD_PROBE_TYPE_BUFFER, flow_probe, counter,
                      [](gpointer d) { delete static_cast<FlowCounter*>(d); });
  }

  auto* ctx = new DemuxContext(vconv, pin, live_caps, mixer, audio_entry);
  ctx->name = name;
  ctx->instance = src->instance;
  ctx->pause_hold = hold;
  // Connected before the pipeline starts, because the demuxer can add its pads as soon as data
  // flows. ctx now belongs to the connection and is freed with it.
  g_signal_connect_data(demux, "pad-added", G_CALLBACK(on_demux_pad_added), ctx,
                        [](gpointer d, GClosure*) { delete static_cast<DemuxContext*>(d); }, GConnectFlags(0));

  src->video_tee = ref_element(video_tee);
  src->audio_tee = ref_element(audio_tee);
  // Started before PLAYING so that errors posted during start-up are read as well.
  src->bus_watch = start_bus_watch(name, src->stop, pipeline, src->failed);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // A failed start can leave some elements already running, and GStreamer requires an element to
    // be in NULL before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error(fmt::format("NDI source pipeline for {} failed to change its state to PLAYING", name));
  }
  log::line("[native-worker] [NDI] Pipeline set to PLAYING");
  return src;
}

// ---- Discarding sources -------------------------------------------------------------------

SourcePtr evict_stale_source(Registry& reg, const std::string& name, const Params& params) {
  NdiSource* found = reg.find_locked(name);
  if (!found) return nullptr;
  NdiSource& s = *found;
  const std::string desired = resolve_timestamp_mode(params::get_string(params, "timestampMode"));
  const bool idle = s.consumers.empty() && s.in_flight->load() == 0;
  bool never_live = false;
  // live is set only under pause-hold; without it never_live stays false. The live mutex is taken
  // here inside the registry lock, so code holding the live mutex must not go for the registry
  // lock.
  if (s.live) {
    std::lock_guard lock(s.live->mu);
    never_live = !s.live->live;
  }
  // A query that does not wait.
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(s.pipeline.get(), &current, nullptr, 0);
  const bool failed = s.failed->load();
  // States are ordered, so the comparison covers READY, NULL and the initial VOID_PENDING alike.
  const bool discard = (idle && s.live && never_live) || failed || current < GST_STATE_PAUSED ||
                       (idle && s.timestamp_mode != desired);
  if (!discard) return nullptr;
  log::linef("[native-worker] [NDI] Cached source '{}' is unusable, idle or has other timing (pipeline_failed={}) "
             "\u2014 recreating",
             name, failed);
  SourcePtr taken = reg.take_locked(name);
  taken->stop->store(true);
  return taken;
}

std::vector<SourcePtr> take_idle_beyond(Registry& reg, std::size_t keep) {
  // Candidates are gathered first and taken out afterwards, because removing entries during the
  // loop over the map would upset its iteration.
  std::vector<NdiSource*> idle;
  for (auto& [name, source] : reg.entries) {
    if (source->consumers.empty() && source->in_flight->load() == 0) idle.push_back(source.get());
  }
  std::vector<SourcePtr> taken;
  if (idle.size() <= keep) return taken;
  std::sort(idle.begin(), idle.end(), [](auto a, auto b) { return a->last_used < b->last_used; });
  // With 6 idle sources and keep 4, i runs over 0 and 1, so the two with the oldest last_used go.
  // When keep is not below the idle count, the function has already returned.
  for (std::size_t i = 0; i + keep < idle.size(); ++i) {
    const std::string name = idle[i]->name;
    log::linef("[native-worker] [NDI] Stopping idle source '{}' (least recently used; at most {} idle sources are "
               "kept)",
               name, kMaxIdleSources);
    taken.push_back(reg.take_locked(name));
  }
  return taken;
}

void drop_source(SourcePtr source, const std::string& reason) {
  if (!source) return;
  // Set before the shutdown, so the bus reader stops reading while the pipeline is being taken
  // down.
  source->stop->store(true);
  std::vector<std::string> ids;
  for (auto& [id, c] : source->consumers) {
    ids.push_back(id);
    c.state = NdiConsumerState::Stopped;
  }
  auto r = inputs::stop_pipeline_bounded(
      source->pipeline.get(),
      {"NDI source", kTag, [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); }, {}});
  // An incomplete stop is only logged; the consumers are still reported below. An empty reason
  // suppresses that event, as does a source without consumers.
  if (!r) log::linef("[native-worker] \u26a0\ufe0f [NDI] {} bounded shutdown incomplete: {}", source->name, r.error().full_text());
  if (!ids.empty() && !reason.empty()) {
    emit_event(Json{{"consumerIds", ids}, {"reason", reason}, {"sourceName", source->name}, {"type", "ndi-consumers-dropped"}});
  }
}

}  // namespace zentor::ndi

#undef ZT_ADD
#undef ZT_CHECK
