// UE PS2 sessions: the table, start, reset, stop, the fixed part of each
// pipeline (webrtcbin, NDI side with its black placeholder, SRT multiplexer
// with silent AAC) and the bus watch.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "ue_ps2/ue_ps2_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/srt_output_bin.h"
#include "zentor/outputs/srt_output_keys.h"

namespace zentor::ue_ps2 {

using webrtc::add_all;
using webrtc::keep;
using webrtc::link_all;
using webrtc::link_pads;
using webrtc::make;
using webrtc::set_arg;

// The table is built on the first call, and C++ makes that first construction thread-safe. Start,
// reset, stop and cleanup all reach the same object through this reference and lock its mu before
// they look at entries.
SessionTable& table() {
  static SessionTable t;
  return t;
}

// A null data value leaves the "data" key out of the line altogether, which is how reset_session
// reports an event that has nothing to add.
void emit_event(const std::string& pipeline_id, const char* event, const Json& data) {
  Json line = {{"event", event}, {"pipelineId", pipeline_id}, {"type", "ue-ps2-event"}};
  if (!data.is_null()) line["data"] = data;
  webrtc::emit_json(line);
}

// Only dashes change: "cam-1-a" becomes "cam_1_a", and every other character passes through as it
// is.
std::string sink_safe_id(const std::string& id) {
  std::string out = id;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Releasing a session is enough to bring it down. After an explicit stop() this second call
// returns at once on stopped_.
UePs2Session::~UePs2Session() { stop(); }

// Runs its work once, and has to cope with a session whose build ended early: running, dynamic,
// pipeline and bus_watch may each still be empty here, so each is tested before use.
void UePs2Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The flag is shared with the pad-added handlers through pad_inputs, so it falls before the
  // workers are stopped and before the pipeline goes down.
  if (running) running->store(false, std::memory_order_relaxed);
  if (dynamic) dynamic->stop_workers();
  log::linef("[native-worker] [UE-PS2] Stopping pipeline {}", pipeline_id);
  if (!pipeline) return;
  // A failed or slow change to NULL is logged and the teardown goes on. The bus watch is still in
  // place at this point and is dropped only afterwards.
  auto r = webrtc::set_state_checked(pipeline.get(), GST_STATE_NULL, std::chrono::seconds(5));
  if (!r) log::linef("[native-worker] [UE-PS2] set_state(Null) error for {}: {}", pipeline_id, r.error().full_text());
  if (bus_watch) {
    bus_watch.reset();
    log::linef("[native-worker] [UE-PS2] Bus watcher stopped for {}", pipeline_id);
  }
}

namespace {

// An absent or non-object srtEncoding gives nullopt, meaning no encoding was asked for. Once the
// object is there a value always comes back, with defaults for whatever it lacks.
std::optional<SrtEncoding> parse_encoding(const std::string& id, const Params& p) {
  auto it = p.find("srtEncoding");
  if (it == p.end() || !it->is_object()) return std::nullopt;
  const Json& e = *it;
  SrtEncoding enc;
  std::string codec = params::get_string(e, "codec").value_or("h264");
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII text.
  std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char c) { return std::tolower(c); });
  // After lowercasing, "HEVC" and "H265" both end as "h265". Any other text, such as "av1", falls
  // back to "h264" without an error.
  enc.codec = (codec == "h265" || codec == "hevc") ? "h265" : "h264";
  // The snake_case key wins when both spellings are given. With neither, the bitrate keeps the
  // value SrtEncoding starts with.
  if (auto b = params::get_u64(e, "bitrate_bps")) {
    enc.bitrate = *b;
  } else if (auto b2 = params::get_u64(e, "bitrateBps")) {
    enc.bitrate = *b2;
  }
  // Tries key a and turns to key b only when a yields no string, so the snake_case spelling takes
  // precedence for the text fields too.
  auto first_text = [&](const char* a, const char* b) -> std::optional<std::string> {
    if (auto v = params::get_string(e, a)) return v;
    return params::get_string(e, b);
  };
  enc.profile = first_text("encoding_profile", "encodingProfile").value_or("low-latency-live");
  enc.h26x_profile = first_text("h26x_profile", "h26xProfile");
  enc.preferred_encoder = first_text("preferred_encoder", "preferredEncoder");
  enc.pixel_format = first_text("pixel_format", "pixelFormat");
  auto opt = [](const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; };
  log::linef(
      "[native-worker] [UE-PS2] SRT encoding requested for {}: codec={} bitrate={} profile={} h26x_profile={} "
      "preferred_encoder={} pixel_format={}",
      id, enc.codec, enc.bitrate, enc.profile, opt(enc.h26x_profile), opt(enc.preferred_encoder),
      opt(enc.pixel_format));
  return enc;
}

// The sink is given the URL that parse_srt_url returns, not the text passed in. A URL that does
// not parse ends the build before any element is made.
Result<ElementPtr> build_srt_sink(const std::string& url, const std::string& name) {
  auto resolved = srt_endpoint::parse_srt_url(url, std::chrono::seconds(2));
  if (!resolved) return resolved.error().to_error();
  auto sink = make("srtsink", name, "srtsink not found — ensure GStreamer SRT plugin is loaded");
  if (!sink) return sink;
  // "uri" first: it resets the properties a URI can carry.
  g_object_set(sink->get(), "uri", resolved->url.c_str(), nullptr);
  // These keep an absent receiver from holding up the pipeline: wait-for-connection off stops the
  // sink blocking until someone connects, async off lets the pipeline reach PLAYING without a
  // first buffer here, and sync off sends data as it arrives instead of waiting for the clock.
  // Latency is in milliseconds.
  g_object_set(sink->get(), "latency", 200, "wait-for-connection", FALSE, "async", FALSE, "sync", FALSE, nullptr);
  return sink;
}


// Puts an input-selector in front of the combiner's video pad, so the picture can change between
// the black placeholder and a later camera chain without relinking the NDI sink. Silent audio goes
// straight to the combiner.
Result<void> build_ndi_side(UePs2Session& s, const std::string& ndi_name) {
  GstElement* pipe = s.pipeline.get();
  std::vector<ElementPtr> m;  // made in order; added and linked below
  WEBRTC_TRY_ELEMENT(combiner, keep(m, make("ndisinkcombiner", "ue_ndi_combiner",
                                  "ndisinkcombiner not found — ensure GStreamer NDI plugin is loaded")));
  WEBRTC_TRY_ELEMENT(sink, keep(m, make("ndisink", "ndisink not found — ensure GStreamer NDI plugin is loaded")));
  g_object_set(sink, "ndi-name", ndi_name.c_str(), "sync", FALSE, nullptr);
  WEBRTC_TRY_ELEMENT(sel, keep(m, make("input-selector", "ue_ndi_video_sel",
                             "input-selector not found — ensure GStreamer coreelements plugin is loaded")));
  // GStreamer links only elements that share a parent, so here and below each add_all comes before
  // the link_all or link_pads that uses its elements.
  if (auto r = add_all(pipe, {combiner, sink, sel}, "add NDI side"); !r) return r;
  if (auto r = link_all({combiner, sink}, "link ndisinkcombiner → ndisink"); !r) return r;
  // Copes with a pad that is made on request as well as one the element already has. Both calls
  // hand over a reference, which PadPtr then owns; a null result is left for the caller to test.
  auto pad_of = [](GstElement* e, const char* name) {
    GstPad* p = gst_element_request_pad_simple(e, name);
    if (p == nullptr) p = gst_element_get_static_pad(e, name);
    return PadPtr(p);
  };
  PadPtr video = pad_of(combiner, "video");
  if (!video) return Error("ndisinkcombiner: could not obtain video pad");
  PadPtr sel_src(gst_element_get_static_pad(sel, "src"));
  if (!sel_src) return Error("input-selector has no src pad");
  if (auto r = link_pads(sel_src.get(), video.get(), "link input-selector.src → ndisinkcombiner.video"); !r) return r;

  WEBRTC_TRY_ELEMENT(ph_src, keep(m, make("videotestsrc", "videotestsrc (placeholder) not found")));
  // The NDI sink runs with sync off and so does not pace its input. A live source produces frames
  // at clock speed instead of as fast as they are taken.
  g_object_set(ph_src, "is-live", TRUE, nullptr);
  set_arg(ph_src, "pattern", "black");
  WEBRTC_TRY_ELEMENT(ph_caps, keep(m, make("capsfilter", "capsfilter (placeholder UYVY) not found")));
  // Only the pixel format is fixed; size and frame rate are left to negotiation.
  webrtc::set_caps(ph_caps, "video/x-raw,format=UYVY");
  WEBRTC_TRY_ELEMENT(ph_q, keep(m, make("queue", "queue (placeholder) not found")));
  // The property is a 64-bit count of nanoseconds, here 200,000,000. g_object_set is variadic and
  // converts nothing, so the cast makes sure an argument of the right type is passed.
  g_object_set(ph_q, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), nullptr);
  if (auto r = add_all(pipe, {ph_src, ph_caps, ph_q}, "link placeholder video chain"); !r) return r;
  if (auto r = link_all({ph_src, ph_caps, ph_q}, "link placeholder video chain"); !r) return r;
  // The first pad requested from a fresh input-selector is named sink_0. reset_session finds the
  // placeholder by that name, so this request must stay ahead of any other on the selector.
  PadPtr sink0(gst_element_request_pad_simple(sel, "sink_%u"));
  if (!sink0) return Error("input-selector: could not request sink_0");
  PadPtr ph_out(gst_element_get_static_pad(ph_q, "src"));
  if (!ph_out) return Error("placeholder queue has no src pad");
  if (auto r = link_pads(ph_out.get(), sink0.get(), "link placeholder queue → input-selector.sink_0"); !r) return r;
  // Choosing the pad explicitly puts the placeholder on air from the start, before any camera pad
  // exists.
  g_object_set(sel, "active-pad", sink0.get(), nullptr);
  log::linef("[native-worker] [UE-PS2] NDI placeholder video (black) linked for {} — waiting for UE cam", s.pipeline_id);

  WEBRTC_TRY_ELEMENT(a_src, keep(m, make("audiotestsrc", "audiotestsrc not found")));
  set_arg(a_src, "wave", "silence");
  g_object_set(a_src, "is-live", TRUE, nullptr);
  WEBRTC_TRY_ELEMENT(a_conv, keep(m, make("audioconvert", "audioconvert not found")));
  WEBRTC_TRY_ELEMENT(a_res, keep(m, make("audioresample", "audioresample not found")));
  WEBRTC_TRY_ELEMENT(a_caps, keep(m, make("capsfilter", "capsfilter not found")));
  webrtc::set_caps(a_caps, "audio/x-raw,format=F32LE,rate=48000,channels=2");
  WEBRTC_TRY_ELEMENT(a_q, keep(m, make("queue", "queue not found")));
  g_object_set(a_q, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), nullptr);
  // The vector's order is the link order, source first and queue last, and the same list serves
  // both adding and linking.
  std::vector<GstElement*> audio{a_src, a_conv, a_res, a_caps, a_q};
  if (auto r = add_all(pipe, audio, "link silent audio chain (NDI)"); !r) return r;
  if (auto r = link_all(audio, "link silent audio chain (NDI)"); !r) return r;
  PadPtr apad = pad_of(combiner, "audio");
  if (!apad) return Error("ndisinkcombiner: could not obtain audio sink pad (tried request then static)");
  PadPtr a_out(gst_element_get_static_pad(a_q, "src"));
  if (!a_out) return Error("audio queue has no src pad");
  if (auto r = link_pads(a_out.get(), apad.get(), "link audio queue → ndisinkcombiner.audio"); !r) return r;
  log::linef("[native-worker] [UE-PS2] Silent F32LE 48 kHz stereo audio linked to NDI combiner for {}", s.pipeline_id);
  // The session takes a reference of its own beside the pipeline's. It is set last, so a non-null
  // ndi_selector means the whole NDI side was built and linked.
  s.ndi_selector = ElementPtr(GST_ELEMENT(gst_object_ref(sel)));
  return ok();
}

// Each destination calls on its own: while its receiver does not answer, the
// data meant for it stops in front of its sink and it calls again every few
// seconds (as every SRT output of the worker does), so a destination that is
// down or comes up late never fails the others. The host hears which one
// waits, and when it is answered; its first picture is then a key frame.
void watch_destination(GstElement* sink, const std::string& id, std::size_t index, const std::string& url) {
  // Built once and copied into both callbacks, which can run after this function has returned and
  // its string references are gone.
  const Json data = {{"index", index}, {"url", url}};
  auto connected = [sink, id, data] {
    emit_event(id, "srt-destination-connected", data);
    // Upstream from the sink: through the multiplexer to the encoder or,
    // in pass-through, to the webrtcbin, which asks the peer.
    gst_element_call_async(
        sink,
        [](GstElement* e, gpointer) {
          // GST_CLOCK_TIME_NONE asks for the key frame as soon as possible, and TRUE asks for the
          // stream headers with it, so a receiver that has just joined can begin decoding there.
          gst_element_send_event(e, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        },
        nullptr, nullptr);
  };
  auto held = [id, data] { emit_event(id, "srt-destination-waiting", data); };
  output_consumer::hold_until_first_call_ends(sink, fmt::format("[UE-PS2] {} srtsink{}", id, index), connected,
                                              held);
}

// Expects at least one URL. A single destination hangs directly on the multiplexer; several share
// it through a tee with one queue each. Video is not linked here: the chain made when the peer's
// media arrives does that through s.mux.
Result<void> build_srt_side(UePs2Session& s, const std::vector<std::string>& urls) {
  GstElement* pipe = s.pipeline.get();
  std::vector<ElementPtr> m;  // made in order; added and linked below
  WEBRTC_TRY_ELEMENT(mux, keep(m, make("mpegtsmux", "mpegtsmux not found — ensure GStreamer MPEG-TS plugin is loaded")));
  // Groups seven transport stream packets per buffer: 7 × 188 = 1316 bytes, the usual payload of
  // one SRT packet.
  g_object_set(mux, "alignment", 7, nullptr);
  if (auto r = add_all(pipe, {mux}, "add mpegtsmux"); !r) return r;
  std::vector<GstElement*> sinks;
  if (urls.size() == 1) {
    WEBRTC_TRY_ELEMENT(sink, keep(m, build_srt_sink(urls[0], "srtsink0")));
    if (auto r = add_all(pipe, {sink}, "add srtsink0"); !r) return r;
    if (auto r = link_all({mux, sink}, "link mpegtsmux → srtsink0"); !r) return r;
    sinks.push_back(sink);
  } else {
    WEBRTC_TRY_ELEMENT(tee, keep(m, make("tee", "tee element not found")));
    // Lets the tee accept data while it has no linked branch instead of returning a not-linked
    // error upstream.
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    if (auto r = add_all(pipe, {tee}, "add tee"); !r) return r;
    if (auto r = link_all({mux, tee}, "link mpegtsmux → tee"); !r) return r;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      WEBRTC_TRY_ELEMENT(q, keep(m, make("queue", "queue not found")));
      g_object_set(q, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), nullptr);
      // A full queue throws away its oldest data instead of blocking. Without this, one stalled
      // destination would stop the tee and with it every other branch.
      set_arg(q, "leaky", "downstream");
      WEBRTC_TRY_ELEMENT(sink, keep(m, build_srt_sink(urls[i], fmt::format("srtsink{}", i))));
      if (auto r = add_all(pipe, {q, sink}, "add SRT branch"); !r) return r;
      if (auto r = link_all({tee, q, sink}, "link tee → queue → srtsink"); !r) return r;
      sinks.push_back(sink);
    }
  }
  // sinks was filled in URL order in both cases above, so index i names the same destination in
  // both lists. When a URL has no '?', find gives npos and substr keeps all of it.
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    // The URL as the host gave it, without its query (where a passphrase
    // would be).
    watch_destination(sinks[i], s.pipeline_id, i, urls[i].substr(0, urls[i].find('?')));
  }
  WEBRTC_TRY_ELEMENT(a_src, keep(m, make("audiotestsrc", "audiotestsrc not found")));
  set_arg(a_src, "wave", "silence");
  g_object_set(a_src, "is-live", TRUE, nullptr);
  WEBRTC_TRY_ELEMENT(a_conv, keep(m, make("audioconvert", "audioconvert not found")));
  WEBRTC_TRY_ELEMENT(a_res, keep(m, make("audioresample", "audioresample not found")));
  WEBRTC_TRY_ELEMENT(a_caps, keep(m, make("capsfilter", "capsfilter not found")));
  // Unlike the NDI chain, no sample format is fixed, so audioconvert can supply whichever one the
  // chosen AAC encoder takes.
  webrtc::set_caps(a_caps, "audio/x-raw,rate=48000,channels=2");
  const char* aac = nullptr;
  // The lookup only tests whether the encoder is installed. It returns a reference that has to be
  // given back, and fdkaacenc is preferred when both are present.
  if (GstElementFactory* f = gst_element_factory_find("fdkaacenc")) {
    gst_object_unref(f);
    aac = "fdkaacenc";
    log::line("[native-worker] [UE-PS2] Silent audio: using fdkaacenc");
  } else if (GstElementFactory* f2 = gst_element_factory_find("avenc_aac")) {
    gst_object_unref(f2);
    aac = "avenc_aac";
    log::line("[native-worker] [UE-PS2] Silent audio: using avenc_aac");
  } else {
    return Error("No AAC encoder found — install gstreamer-libav (avenc_aac) or gst-plugins-bad (fdkaacenc)");
  }
  WEBRTC_TRY_ELEMENT(a_enc, keep(m, make(aac, "AAC encoder not found")));
  WEBRTC_TRY_ELEMENT(a_parse, keep(m, make("aacparse", "aacparse not found")));
  WEBRTC_TRY_ELEMENT(a_q, keep(m, make("queue", "queue not found")));
  g_object_set(a_q, "max-size-time", static_cast<guint64>(200 * GST_MSECOND), nullptr);
  std::vector<GstElement*> audio{a_src, a_conv, a_res, a_caps, a_enc, a_parse, a_q};
  if (auto r = add_all(pipe, audio, "link silent audio chain (SRT)"); !r) return r;
  if (auto r = link_all(audio, "link silent audio chain (SRT)"); !r) return r;
  // The template name leaves the choice of pad number to the multiplexer. The audio pad is taken
  // now, while the pipeline is being built.
  PadPtr mpad(gst_element_request_pad_simple(mux, "sink_%d"));
  if (!mpad) return Error("mpegtsmux did not give an audio sink pad");
  PadPtr a_out(gst_element_get_static_pad(a_q, "src"));
  if (!a_out) return Error("audio queue has no src pad");
  if (auto r = link_pads(a_out.get(), mpad.get(), "link audio queue → mux"); !r) return r;
  log::linef("[native-worker] [UE-PS2] Silent AAC audio track added for {} (48 kHz stereo)", s.pipeline_id);
  // As with the selector, an extra reference is stored only after everything on this side has
  // succeeded.
  s.mux = ElementPtr(GST_ELEMENT(gst_object_ref(mux)));
  return ok();
}

// A message of the session's bus, on the worker's bus watch thread.
void on_bus_message(const std::string& id, main::LogThrottle& throttle, GstMessage* msg) {
  // A message may come without a source, so the name is tested before it becomes a std::string,
  // which cannot be made from a null pointer.
  const char* src_name = GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : nullptr;
  std::string src = src_name ? src_name : "(unknown)";
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gst_message_parse_warning(msg, &err, nullptr);
      // The wrapper frees the GError on leaving the case, so the text is copied out and err stays
      // valid until then.
      gst::ErrorPtr owned(err);
      std::string text = err ? err->message : "";
      // The key joins source and text, so repeats are counted per element and message. An empty
      // result drops the line; otherwise the returned suffix is added to it.
      if (auto suffix = throttle.check(fmt::format("{}: {}", src, text))) {
        log::linef("[native-worker] [UE-PS2] Pipeline WARNING {} (src={}): {}{}", id, src, text, *suffix);
      }
      break;
    }
    // End of stream is only logged. The session stays in the table until it is stopped or
    // replaced.
    case GST_MESSAGE_EOS:
      log::linef("[native-worker] [UE-PS2] Pipeline EOS for {}", id);
      break;
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(msg, &err, &debug);
      gst::ErrorPtr owned(err);
      gst::CharPtr owned_debug(debug);
      std::string dbg = debug ? debug : "";
      std::string detail = fmt::format("{} (src={}, debug={})", err ? err->message : "", src, dbg);
      // Both marks are needed: the bin's name in the debug text, and "not-negotiated" anywhere in
      // the full detail, which includes the debug text. Such an error is logged but sends no event
      // to the host.
      if (dbg.find("TransportReceiveBin") != std::string::npos && detail.find("not-negotiated") != std::string::npos) {
        log::linef("[native-worker] [UE-PS2] Non-fatal webrtcbin data-channel error for {} (suppressed): {}", id,
                   detail);
      } else {
        log::linef("[native-worker] [UE-PS2] *** PIPELINE ERROR *** {}: {}", id, detail);
        // The host is told, and what follows is its decision: nothing here stops or resets the
        // session.
        emit_event(id, "error", {{"message", detail}});
      }
      break;
    }
    default:
      break;
  }
}

// Start and reset share this, so both get the same settings and the same element name. A bin
// refuses two children of one name, so a reset has to remove the old webrtcbin before adding the
// new one.
Result<ElementPtr> new_webrtcbin(std::string_view missing) {
  auto w = make("webrtcbin", "webrtcrecv", missing);
  if (!w) return w;
  g_object_set(w->get(), "latency", 0, nullptr);
  set_arg(w->get(), "bundle-policy", "max-bundle");
  // Pictures keep the peer's own spacing (its RTP timestamps from the first
  // packet's arrival on). In the default mode a receive held up for more than
  // a second (a busy machine) starts the timing over from arrival times, and
  // the pictures that waited meanwhile all leave on one instant.
  if (ElementPtr rtpbin{gst_bin_get_by_name(GST_BIN(w->get()), "rtpbin")}) {
    set_arg(rtpbin.get(), "buffer-mode", "synced");
  }
  return w;
}

// Gathers what a pad-added handler needs. Call it after the output sides are built, because the
// selector or multiplexer pointer is null for an output not yet made. A reset calls it again,
// since the handler belongs to one webrtcbin.
PadAddedInputs pad_inputs(const UePs2Session& s) {
  return PadAddedInputs{s.pipeline.get(), s.ndi_selector.get(), s.mux.get(), s.pipeline_id, s.encoding,
                        s.running,        s.dynamic,            s.resolution};
}

Result<std::unique_ptr<UePs2Session>> start_ue_ps2(const std::string& id, const std::vector<std::string>& urls,
                                                   const std::optional<std::string>& ndi_name,
                                                   std::optional<Resolution> resolution,
                                                   std::optional<SrtEncoding> encoding) {
  if (urls.empty() && !ndi_name) {
    return Error("ue-ps2-start: at least one SRT URL or an NDI output name is required");
  }
  // Masked copies serve the log line only; the unmasked URLs go on to the sinks.
  std::vector<std::string> shown;
  for (const auto& u : urls) shown.push_back(output_consumer::mask_passphrases(u));
  log::linef("[native-worker] [UE-PS2] Creating session {} -> srt={} ndi={}", id, fmt::format("{}", shown),
             ndi_name ? fmt::format("Some(\"{}\")", *ndi_name) : "None");
  auto s = std::make_unique<UePs2Session>();
  s->pipeline_id = id;
  s->encoding = std::move(encoding);
  s->resolution = resolution;
  s->running = std::make_shared<std::atomic<bool>>(true);
  s->dynamic = std::make_shared<DynamicElements>();
  s->pipeline = gst::adopt_element(gst_pipeline_new(("ue_ps2_" + id).c_str()));
  auto w = new_webrtcbin("webrtcbin element not found — ensure GStreamer WebRTC plugin is loaded");
  if (!w) return w.error();
  s->webrtcbin = std::move(*w);
  if (auto r = add_all(s->pipeline.get(), {s->webrtcbin.get()}, "add webrtcbin"); !r) return r.error();
  if (ndi_name) {
    if (auto r = build_ndi_side(*s, *ndi_name); !r) return r.error();
    s->has_ndi_output = true;
  }
  if (!urls.empty()) {
    if (auto r = build_srt_side(*s, urls); !r) return r.error();
    s->has_srt_output = true;
  }
  // With both outputs the selector is chosen; the multiplexer is the target only when there is no
  // NDI side. The pointer is borrowed from the session's own references.
  s->video_target = s->ndi_selector ? s->ndi_selector.get() : s->mux.get();
  if (s->video_target == nullptr) return Error("UE PS2: neither SRT nor NDI output path was constructed");
  // Handlers and bus watch are attached while the pipeline is still in NULL, so no signal or
  // message from its start is missed.
  connect_start_handlers(s->webrtcbin.get(), id);
  connect_pad_added(s->webrtcbin.get(), pad_inputs(*s), false);
  // The callback holds a copy of the id and a shared throttle, not the session, so it never
  // reaches into a session that is being changed or released. One throttle lasts as long as the
  // watch.
  s->bus_watch = lifecycle::watch_bus(s->pipeline.get(), [id, throttle = std::make_shared<main::LogThrottle>()](
                                                            GstMessage* msg) { on_bus_message(id, *throttle, msg); });
  if (!s->bus_watch) return Error("Failed to get pipeline bus");
  if (auto r = webrtc::set_state_checked(s->pipeline.get(), GST_STATE_PLAYING, std::chrono::seconds(5)); !r) {
    return r.error();
  }
  log::linef("[native-worker] [UE-PS2] Pipeline started for {} (waiting for offer + media)", id);
  return s;
}

}  // namespace

// Parses and checks everything without the table lock, then replaces any session of the same id.
// Starting an id that already runs is therefore a restart, not an error.
HandlerResult start_session(const Params& p) {
  auto id = params::get_string(p, "pipelineId");
  if (!id) return Error("Missing pipelineId");
  std::vector<std::string> urls;
  if (auto it = p.find("srtUrls"); it != p.end() && it->is_array()) {
    for (const auto& u : *it) {
      // Entries that are not strings are skipped, so later indexes count the kept ones: from ["a",
      // 5, "b"], "b" becomes srtUrls[1] in errors and events.
      if (u.is_string()) urls.push_back(u.get<std::string>());
    }
  }
  std::optional<std::string> ndi;
  if (auto n = params::get_string(p, "ndiOutputName")) {
    // A name of nothing but whitespace counts as no NDI output. Any other name is kept exactly as
    // given, including spaces at its ends.
    if (n->find_first_not_of(" \t\r\n\v\f") != std::string::npos) ndi = *n;
  }
  // Each destination is checked as every SRT output's URL is, before any
  // running session with this id is touched.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto keys = output_consumer::read_srt_output_keys(Params{{"srtUrl", urls[i]}});
    if (!keys) return Error(fmt::format("srtUrls[{}]: {}", i, keys.error().message));
  }
  auto encoding = parse_encoding(*id, p);
  std::optional<Resolution> resolution;
  auto tw = params::get_u64(p, "targetWidth");
  auto th = params::get_u64(p, "targetHeight");
  // The override needs both sides, non-zero and within 32 bits, which makes the casts below
  // lossless. 1280 by 0, or a width alone, is ignored and the start goes on without an override.
  if (tw && th && *tw != 0 && *th != 0 && *tw <= UINT32_MAX && *th <= UINT32_MAX) {
    resolution = Resolution{static_cast<std::uint32_t>(*tw), static_cast<std::uint32_t>(*th)};
    log::linef("[native-worker] [UE-PS2] Output resolution override requested for {}: {}x{}", *id, *tw, *th);
  }
  auto& t = table();
  std::unique_lock lk(t.mu);
  // Waits while another call is building or resetting this id, so two requests for one id run one
  // after the other.
  t.building.wait_unclaimed(lk, *id);
  // The old session leaves the table in the lambda's capture, while the lock is held. It is
  // stopped before the new one starts, so the two never use the same outputs at once. If the new
  // start fails, the old session is already gone.
  auto built = t.build_locked(lk, *id, [&, old = t.take_locked(*id)]() mutable {
    if (old) old->stop();
    old.reset();
    // A partly built session stops as it is released.
    return start_ue_ps2(*id, urls, ndi, resolution, std::move(encoding));
  });
  if (!built) return built.error();
  return Json{{"pipelineId", *id}, {"status", "started"}};
}

namespace {

// Replaces the webrtcbin of a session taken out of the table.
HandlerResult reset_session(UePs2Session& s, const std::optional<std::string>& id) {
  log::linef("[native-worker] [UE-PS2] reset_webrtc starting for {} (ndi={})", *id, s.has_ndi_output);
  if (s.has_ndi_output && s.ndi_selector) {
    // Despite its name, gst_element_get_static_pad also finds request pads that already exist.
    // Moving to the placeholder first keeps the NDI picture going while the camera's chain is
    // taken away.
    if (PadPtr sink0{gst_element_get_static_pad(s.ndi_selector.get(), "sink_0")}) {
      g_object_set(s.ndi_selector.get(), "active-pad", sink0.get(), nullptr);
      log::linef("[native-worker] [UE-PS2] {} input-selector → placeholder during reset", *id);
    }
  }
  std::vector<ElementPtr> old;
  {
    // The lock covers only the swap, which leaves an empty list for the next chain. The slower
    // state changes below work on the local copy without it.
    std::lock_guard dlk(s.dynamic->mu);
    old.swap(s.dynamic->elements);
  }
  // The chains go down first: a webrtcbin streaming thread blocked in a full
  // chain queue would otherwise hold its pad while the webrtcbin deactivates
  // it. Their keyframe workers end with them, and their multiplexer and
  // selector pads are given back so neither waits on them (the next chain
  // asks for the same multiplexer pad, keeping the video's PID).
  s.dynamic->stop_workers();
  release_request_pads(s.mux.get(), old);
  release_request_pads(s.ndi_selector.get(), old);
  // GStreamer expects an element to be in NULL before it is disposed of, so the states change
  // before the removals below drop the references.
  for (const auto& e : old) gst_element_set_state(e.get(), GST_STATE_NULL);
  gst_element_set_state(s.webrtcbin.get(), GST_STATE_NULL);
  // After an earlier reset that failed, s.webrtcbin can still point to an element already taken
  // out of the pipeline, and gst_bin_remove accepts only the bin's own children.
  if (GST_OBJECT_PARENT(s.webrtcbin.get()) == GST_OBJECT(s.pipeline.get())) {
    gst_bin_remove(GST_BIN(s.pipeline.get()), s.webrtcbin.get());
  }
  webrtc::remove_all(s.pipeline.get(), webrtc::raw(old));
  log::linef("[native-worker] [UE-PS2] {} removed old webrtcbin + {} dynamic element(s)", *id, old.size());
  auto w = new_webrtcbin("webrtcbin element not found (reset)");
  if (!w) return w.error();
  if (auto r = add_all(s.pipeline.get(), {w->get()}, "add webrtcbin (reset)"); !r) return r.error();
  connect_reset_handlers(w->get(), *id);
  PadAddedInputs in = pad_inputs(s);
  connect_pad_added(w->get(), in, true);
  // The pipeline is already running but a newly added element starts in NULL, so it must be
  // brought up by hand. Its handlers are connected first so that they see its first signals.
  if (!gst_element_sync_state_with_parent(w->get())) return Error("Failed to sync state with parent");
  // The session switches to the new element only once every step has succeeded; the assignment
  // drops its reference to the old one.
  s.webrtcbin = std::move(*w);
  log::linef("[native-worker] [UE-PS2] reset_webrtc complete for {} — awaiting new offer", *id);
  emit_event(*id, "webrtc-reset", nullptr);
  return Json{{"pipelineId", *id}, {"status", "reset"}};
}

}  // namespace

HandlerResult reset_webrtc(const Params& p) {
  auto id = params::get_string(p, "pipelineId");
  if (!id) return Error("Missing pipelineId");
  auto& t = table();
  std::unique_lock lk(t.mu);
  t.building.wait_unclaimed(lk, *id);
  // The lock stays held from this check to take_locked below, so the lambda can rely on s being
  // non-null.
  if (!t.find_locked(*id)) return Error(fmt::format("UE PS2 pipeline not found for reset: {}", *id));
  // The session is out of the table, its id claimed, while its pipeline
  // changes; it goes back whatever the outcome.
  HandlerResult result = Error("reset did not run");
  auto back = t.build_locked(lk, *id, [&, s = t.take_locked(*id)]() mutable -> Result<std::unique_ptr<UePs2Session>> {
    // The outcome travels through result, while the lambda itself always returns the session. A
    // failed reset is thus reported to the caller and still leaves the session in the table, where
    // it can be stopped or reset again.
    result = reset_session(*s, id);
    return std::move(s);
  });
  if (!back) return back.error();
  return result;
}

// An unknown id is answered with the status "not_found" rather than an error, so stopping twice is
// harmless to the caller.
HandlerResult stop_session(const Params& p) {
  auto id = params::get_string(p, "pipelineId");
  if (!id) return Error("Missing pipelineId");
  // Declared outside the block so that stop() runs after the lock is released. It may wait up to
  // five seconds for the pipeline, which would otherwise hold up calls for other ids.
  std::unique_ptr<UePs2Session> s;
  {
    auto& t = table();
    std::unique_lock lk(t.mu);
    t.building.wait_unclaimed(lk, *id);
    s = t.take_locked(*id);
  }
  if (!s) return Json{{"pipelineId", *id}, {"status", "not_found"}};
  s->stop();
  return Json{{"pipelineId", *id}, {"status", "stopped"}};
}

void cleanup_all_sessions() {
  SessionTable::Entries taken;
  {
    auto& t = table();
    std::unique_lock lk(t.mu);
    // Empties the table in one step under the lock; the stops then run without it.
    taken = t.take_all(lk);
  }
  log::linef("[native-worker] [UE-PS2] Cleaning up {} session(s)", taken.size());
  // Sessions stop one after another, so slow pipelines add up their waits. When taken is released,
  // each destructor finds its session already stopped.
  for (auto& [id, s] : taken) s->stop();
}

}  // namespace zentor::ue_ps2
