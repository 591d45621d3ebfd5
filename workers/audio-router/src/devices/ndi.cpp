// NDI input sides: the NDI receiver and demultiplexer, and the fit chain
// that turns whatever the source sends into 16 channels of 32-bit float at
// 48 kHz, running on a silent floor until the source's audio pad appears.
#include <fmt/format.h>

#include "devices_internal.h"
#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::device {

namespace {

// Builds an NDI input in two halves that are joined only when the source's audio appears. The
// front half is receiver, queue and demultiplexer; the fit half converts to the fixed format,
// mixes with silence and ends in the input appsink. build_ndi_input() links each half and leaves
// two gaps, one before the converter and one before the mixer. When the demultiplexer adds a pad,
// on_pad_added() calls link_ndi_audio(), which closes both. Until then the silent floor alone
// feeds the mixer.
constexpr unsigned kFitChannels = 16;
// The channel count here must equal kFitChannels, which sets the number of rows in the mixing
// matrix.
constexpr const char* kFit16 = "audio/x-raw,format=F32LE,rate=48000,channels=16,layout=interleaved";
constexpr const char* kFitOut = "audio/x-raw,format=F32LE,rate=48000,layout=interleaved";

// Each source channel on its own fit channel, the rest silent: GStreamer
// 1.22's audioconvert has no layout of its own for 16 channels.
void set_identity(GstElement* conv, unsigned in_channels) {
  GValue rows = G_VALUE_INIT;
  g_value_init(&rows, GST_TYPE_ARRAY);
  // Rows are outputs and columns are inputs. For a stereo source row 0 is (1, 0), row 1 is (0, 1)
  // and rows 2 to 15 are all zero. Source channels past the sixteenth match no row and are
  // dropped.
  for (unsigned o = 0; o < kFitChannels; ++o) {
    GValue row = G_VALUE_INIT;
    g_value_init(&row, GST_TYPE_ARRAY);
    for (unsigned i = 0; i < in_channels; ++i) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_FLOAT);
      g_value_set_float(&v, i == o ? 1.0f : 0.0f);
      // The array takes over the value's contents, so neither v nor row is unset afterwards; only
      // rows is.
      gst_value_array_append_and_take_value(&row, &v);
    }
    gst_value_array_append_and_take_value(&rows, &row);
  }
  g_object_set_property(G_OBJECT(conv), "mix-matrix", &rows);
  g_value_unset(&rows);
}

// On the fit head's sink pad: the receiver's latency never reaches the
// pipeline, and each new source layout gets its matrix before the
// converter sees the caps.
GstPadProbeReturn fit_head_probe(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  if (info->type & GST_PAD_PROBE_TYPE_QUERY_UPSTREAM) {
    GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY) return GST_PAD_PROBE_OK;
    // Answers as a live source with zero minimum latency and no maximum. HANDLED then ends the
    // query here, so it never travels up to the receiver.
    gst_query_set_latency(q, TRUE, 0, GST_CLOCK_TIME_NONE);
    return GST_PAD_PROBE_HANDLED;
  }
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  // The caps still belong to the event and are not released here.
  gst_event_parse_caps(ev, &caps);
  int channels = 0;
  if (caps && gst_caps_get_size(caps) > 0 && gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &channels) &&
      channels > 0) {
    gst::ObjectUnref unref;
    // The probe sits on the converter's sink pad, so the pad's parent is the converter. The call
    // returns a reference, given back below.
    GstObject* conv = gst_pad_get_parent(pad);
    if (conv) {
      set_identity(GST_ELEMENT(conv), static_cast<unsigned>(channels));
      unref(conv);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Owns references to the fit elements so the signal handler can use them for as long as it stays
// connected. It is deleted together with the handler.
struct Joining {
  std::string ndi_name;
  gst::ElementPtr head;
  gst::ElementPtr caps16;
  gst::ElementPtr fit_mixer;
};

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* j = static_cast<Joining*>(data);
  auto r = link_ndi_audio(pad, j->head.get(), j->caps16.get(), j->fit_mixer.get());
  // A false value inside the result means the pad wasn't audio and was ignored; only a real error
  // is logged. A signal handler has no caller to return it to.
  if (!r) out::elogf("ndi input {}: {}", j->ndi_name, r.error().message);
}

}  // namespace

// The order of the returned vector is a contract: build_ndi_input() addresses converter,
// resampler, 16-channel filter, mixer, second resampler, output filter and sink as 0 to 6.
zentor::Result<std::vector<gst::ElementPtr>> ndi_fit(const std::string& id, std::shared_ptr<routes::Taps> taps,
                                                     std::shared_ptr<Probe> probe) {
  std::vector<gst::ElementPtr> fit;
  auto head = room::make("audioconvert");
  if (!head) return zentor::Error(head.error());
  gst_util_set_object_arg(G_OBJECT(head->get()), "mix-matrix", "<>");
  gst::PadPtr head_sink(gst_element_get_static_pad(head->get(), "sink"));
  if (!head_sink) return zentor::Error("audioconvert has no sink pad");
  gst_pad_add_probe(head_sink.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    fit_head_probe, nullptr, nullptr);
  fit.push_back(std::move(*head));
  auto resample = room::make("audioresample");
  if (!resample) return resample.error();
  fit.push_back(std::move(*resample));
  auto caps16 = room::caps_filter(kFit16);
  if (!caps16) return caps16.error();
  fit.push_back(std::move(*caps16));
  auto mixer = room::make("audiomixer");
  if (!mixer) return zentor::Error(mixer.error());
  // Both values are nanoseconds: output buffers of 10 ms, which is 480 frames at 48 kHz, and 60 ms
  // of latency for late input.
  g_object_set(mixer->get(), "output-buffer-duration", static_cast<guint64>(10'000'000), "latency",
               static_cast<guint64>(60'000'000), nullptr);
  gst::PadPtr mixer_src(gst_element_get_static_pad(mixer->get(), "src"));
  if (!mixer_src) return zentor::Error("audiomixer has no src pad");
  // Watching the mixer's output means the probe reports the fitted format, not the source's. It
  // has to come before probe is moved into input_sink().
  watch_caps(mixer_src.get(), probe);
  fit.push_back(std::move(*mixer));
  auto resample2 = room::make("audioresample");
  if (!resample2) return resample2.error();
  fit.push_back(std::move(*resample2));
  auto caps_out = room::caps_filter(kFitOut);
  if (!caps_out) return caps_out.error();
  fit.push_back(std::move(*caps_out));
  auto sink = input_sink(id, std::move(taps), std::move(probe));
  if (!sink) return sink.error();
  fit.push_back(std::move(*sink));
  return fit;
}

zentor::Result<bool> link_ndi_audio(GstPad* pad, GstElement* head, GstElement* caps16, GstElement* fit_mixer) {
  gst::CharPtr name(gst_pad_get_name(pad));
  // Pads with any other name are left unlinked, and that is not an error.
  if (!name || std::string_view(name.get()) != "audio") return false;
  auto mixer_pad = room::request_mixer_pad(fit_mixer);
  if (!mixer_pad) return zentor::Error(fmt::format("fit could not join the mixer: {}", mixer_pad.error().message));
  // The mixer side is joined first and the demultiplexer's pad last, so the first buffer finds a
  // complete path downstream.
  if (auto joined = room::link_to_pad(caps16, mixer_pad->get()); !joined) {
    // A requested pad that couldn't be linked is handed back, so the mixer isn't left with an
    // input that never gets data.
    gst_element_release_request_pad(fit_mixer, mixer_pad->get());
    return zentor::Error(fmt::format("fit could not join the mixer: {}", joined.error().message));
  }
  gst::PadPtr sink(gst_element_get_static_pad(head, "sink"));
  if (!sink) return zentor::Error("fit head has no sink pad");
  GstPadLinkReturn r = gst_pad_link(pad, sink.get());
  if (r != GST_PAD_LINK_OK) return zentor::Error(fmt::format("audio pad link failed: {}", room::link_text(r)));
  return true;
}

zentor::Result<void> build_ndi_input(GstElement* pipeline, const std::string& id, const Backend& b,
                                     const std::shared_ptr<routes::Taps>& taps, const std::shared_ptr<Probe>& probe) {
  // "ndi:Studio" gives "Studio". The caller has already checked the prefix.
  const std::string ndi_name = id.substr(std::string_view("ndi:").size());
  auto receiver = room::make(b.ndi_source.c_str());
  if (!receiver) return receiver.error();
  GObject* r = G_OBJECT(receiver->get());
  auto has = [r](const char* p) { return g_object_class_find_property(G_OBJECT_GET_CLASS(r), p) != nullptr; };
  if (has("ndi-name")) g_object_set(r, "ndi-name", ndi_name.c_str(), nullptr);
  // Audio only: NDI's audio-only bandwidth, and no timeouts of its own.
  for (auto [prop, value] : {std::pair{"bandwidth", "10"}, {"connect-timeout", "0"}, {"timeout", "0"}, {"do-timestamp", "true"}}) {
    // The values are text that GStreamer parses into each property's own type; properties this
    // receiver lacks are skipped.
    if (has(prop)) gst_util_set_object_arg(r, prop, value);
  }
  // Runs after the properties are set, so a hook can override them.
  if (b.hook) b.hook(receiver->get(), ndi_name);
  auto queue = room::make("queue");
  if (!queue) return queue.error();
  auto demux = room::make(b.ndi_demux.c_str());
  if (!demux) return demux.error();
  GstElement* demux_el = demux->get();
  std::vector<gst::ElementPtr> front;
  front.push_back(std::move(*receiver));
  front.push_back(std::move(*queue));
  front.push_back(std::move(*demux));
  auto front_raw = room::raw(front);
  if (auto ok = room::add_all(pipeline, front_raw); !ok) return ok;
  if (auto ok = room::link_all(front_raw); !ok) return ok;

  auto fit = ndi_fit(id, taps, probe);
  if (!fit) return fit.error();
  auto raw = room::raw(*fit);
  if (auto ok = room::add_all(pipeline, raw); !ok) return ok;
  // Stops at the 16-channel filter, because the link on to the mixer waits for the audio pad.
  if (auto ok = room::link_all({raw[0], raw[1], raw[2]}); !ok) return ok;
  if (auto ok = room::link_all({raw[3], raw[4], raw[5], raw[6]}); !ok) return ok;
  // Gives the mixer a constant input, so the chain runs before any source connects.
  if (auto ok = room::silence_into(pipeline, raw[3], kFit16); !ok) return ok;

  // Each element gets an extra reference, because the Joining outlives the local vector.
  auto* joining = new Joining{ndi_name, gst::ElementPtr(GST_ELEMENT(gst_object_ref(raw[0]))),
                              gst::ElementPtr(GST_ELEMENT(gst_object_ref(raw[2]))),
                              gst::ElementPtr(GST_ELEMENT(gst_object_ref(raw[3])))};
  g_signal_connect_data(demux_el, "pad-added", G_CALLBACK(on_pad_added), joining,
                        [](gpointer d, GClosure*) { delete static_cast<Joining*>(d); }, GConnectFlags(0));
  return zentor::ok();
}

bool ndi_loads(const char* source_factory, const char* sink_factory) {
  GstElementFactory* sink = gst_element_factory_find(sink_factory);
  if (!sink) return false;
  gst_object_unref(sink);
  GstElement* e = gst_element_factory_make(source_factory, nullptr);
  if (!e) return false;
  gst::ElementPtr src = gst::adopt_element(e);
  // A registered factory doesn't prove that the element can start, so the source is actually taken
  // to READY and then back to NULL before its release.
  const bool ready = gst_element_set_state(src.get(), GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_state(src.get(), GST_STATE_NULL);
  return ready;
}

}  // namespace zentor_audio_router::device
