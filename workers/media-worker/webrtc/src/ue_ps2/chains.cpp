// The video chains of a UE PS2 session: what happens when the peer's media
// pads appear on the webrtcbin. SRT transcode or pass-through into the
// session's mpegtsmux, NDI decode into its input-selector, or both from one
// depayloader; every linked chain keeps asking the peer for key frames.
#include <fmt/format.h>
#include <gst/video/video.h>

#include <thread>

#include "ue_ps2/ue_ps2_internal.h"
#include "zentor/core/log.h"
#include "zentor/encoding/encoders.h"

namespace zentor::ue_ps2 {

namespace {

using webrtc::add_all;
using webrtc::link_all;
using webrtc::link_pads;
using webrtc::make;

// What differs between the codecs in the chains below. The caps fix byte-stream format with one
// access unit per buffer, the form handed to the multiplexer and the decoders.
struct Codec {
  const char* depay;
  const char* parse;
  const char* caps;  // coded-stream caps
  const char* name;  // "h264" / "h265"
  const char* label; // "H.264" / "H.265"
};
// Matches the RTP encoding-name exactly, upper case included. "HEVC" and "H265" give the same
// entry; any other name, such as "VP8", gives nothing, and the callers turn that into an error.
std::optional<Codec> codec_of(const std::string& encoding) {
  if (encoding == "H264") {
    return Codec{"rtph264depay", "h264parse", "video/x-h264,stream-format=byte-stream,alignment=au", "h264", "H.264"};
  }
  if (encoding == "H265" || encoding == "HEVC") {
    return Codec{"rtph265depay", "h265parse", "video/x-h265,stream-format=byte-stream,alignment=au", "h265", "H.265"};
  }
  return std::nullopt;
}

// The elements one chain made, in creation order; released on failure,
// with the output pads they were given.
class Chain {
 public:
  // Both the pipeline and the outputs are borrowed. The caller must hold references to them for as
  // long as the Chain lives, as its destructor still uses them.
  Chain(GstElement* pipeline, std::vector<GstElement*> outputs) : pipeline_(pipeline), outputs_(std::move(outputs)) {}
  ~Chain() {
    if (committed_) return;
    // Output pads are found through the links of the chain's own elements, so they are released
    // first. Removing an element from the bin unlinks it, and the pads could then no longer be
    // found.
    for (GstElement* out : outputs_) release_request_pads(out, made_);
    webrtc::remove_all(pipeline_, webrtc::raw(made_));
  }
  // Takes ownership and returns the raw pointer for linking. An error passes through unchanged, so
  // callers can wrap the making of an element straight in this call.
  Result<GstElement*> add(Result<ElementPtr> e) { return webrtc::keep(made_, std::move(e)); }
  Result<GstElement*> capsfilter(const char* caps, std::string_view missing) {
    auto e = add(make("capsfilter", missing));
    if (e) webrtc::set_caps(*e, caps);
    return e;
  }
  Result<GstElement*> queue(std::string_view missing, int ms) {
    auto e = add(make("queue", missing));
    // The property is in nanoseconds: 200 ms becomes 200000000. Only the time limit is changed;
    // the queue's default limits on buffers and bytes still hold and may be reached first.
    if (e) g_object_set(*e, "max-size-time", static_cast<guint64>(ms) * GST_MSECOND, nullptr);
    return e;
  }
  std::vector<GstElement*> all() const { return webrtc::raw(made_); }
  // Ends the Chain's responsibility: the destructor then undoes nothing and the caller owns the
  // elements. Call it after the last step that can fail.
  std::vector<ElementPtr> commit() {
    committed_ = true;
    return std::move(made_);
  }
  GstElement* pipeline() const { return pipeline_; }

 private:
  GstElement* pipeline_;
  std::vector<GstElement*> outputs_;  // the multiplexer and/or the selector
  std::vector<ElementPtr> made_;
  bool committed_ = false;
};


// The parser leaves the timestamp off a unit whose timestamp repeats the one
// before it (a sender that splits a picture into several units, repeating
// the parameter sets between its slices, gives the depayloader one unit per
// part, all with the picture's RTP time). The multiplexer orders its inputs
// by timestamp and never picks a video unit without one while the live
// silent audio always has a unit waiting: video would stop for good at the
// first such unit. Each unit therefore carries the instant of the unit
// before it; units before the first timestamp cannot be placed and are left
// out.
struct LastInstant {
  // Stays invalid until the first stamped unit passes, which is how the probe knows that it has
  // nothing to repeat yet.
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime dts = GST_CLOCK_TIME_NONE;
};

// Runs on the streaming thread for each unit leaving the parser. Units stamped none, 1000, none,
// none, 1040 leave as 1000, 1000, 1000, 1040, the first one being dropped.
GstPadProbeReturn carry_timestamps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* last = static_cast<LastInstant*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_PTS_IS_VALID(buf)) {
    last->pts = GST_BUFFER_PTS(buf);
    // Stored together with the presentation time even when it is invalid, so the two values always
    // belong to the same unit.
    last->dts = GST_BUFFER_DTS(buf);
    return GST_PAD_PROBE_OK;
  }
  if (!GST_CLOCK_TIME_IS_VALID(last->pts)) return GST_PAD_PROBE_DROP;
  // The buffer may be shared, and its fields may be changed only when it is writable. This call
  // can return a different buffer and uses up the old reference.
  buf = gst_buffer_make_writable(buf);
  GST_BUFFER_PTS(buf) = last->pts;
  // A decode time the parser did set is kept; only a missing one is filled in.
  if (!GST_BUFFER_DTS_IS_VALID(buf)) GST_BUFFER_DTS(buf) = last->dts;
  // The pad pushes whatever the probe info points to, so it has to be given the writable buffer.
  // The old pointer may no longer be valid.
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

void keep_timestamps(GstElement* parse) {
  PadPtr out(gst_element_get_static_pad(parse, "src"));
  // The probe owns its LastInstant and deletes it through the notify when the probe goes. Every
  // chain starts with fresh state, so no time from before a reset is carried over.
  gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, carry_timestamps, new LastInstant,
                    [](gpointer d) { delete static_cast<LastInstant*>(d); });
}

}  // namespace

// Gives back the pads that `feeders` hold on `target`, be it the multiplexer or the selector. A
// null target is accepted, so a caller need not check which outputs a session has.
void release_request_pads(GstElement* target, const std::vector<ElementPtr>& feeders) {
  if (target == nullptr) return;
  for (const auto& e : feeders) {
    for (auto& pad : gst::collect<GstPad>(gst_element_iterate_src_pads(e.get()))) {
      PadPtr peer(gst_pad_get_peer(pad.get()));
      // Links inside the chain have the next element as the peer's parent and are passed over. In
      // a combined chain only the SRT queue matches the multiplexer and only the last NDI queue
      // the selector.
      if (!peer || GST_OBJECT_PARENT(peer.get()) != GST_OBJECT(target)) continue;
      gst_pad_unlink(pad.get(), peer.get());
      // Unlinking alone would leave the request pad on the target, which would go on treating it
      // as an input.
      gst_element_release_request_pad(target, peer.get());
    }
  }
}

namespace {

Result<GstElement*> add_parser(Chain& c, const Codec& codec) {
  auto p = c.add(make(codec.parse, fmt::format("{} not found", codec.parse)));
  // Parameter sets are repeated with every key frame, so a receiver or decoder that starts midway
  // has what it needs at the next one.
  if (p) g_object_set(*p, "config-interval", -1, nullptr);
  return p;
}

// Valid only during one pad-added call: the pad is borrowed, and `id` and `dynamic` are
// references. Anything that lives longer, like the key frame timer, must take its own copies or
// references.
struct ChainArgs {
  GstPad* pad;
  std::string encoding;
  const std::string& id;
  RunningFlag running;
  DynamicElements& dynamic;
};

// The log line of each chain's keyframe worker, with the id and whether the
// pad handled the request.
using PliLine = std::string (*)(const std::string& id, bool handled);

// The worker belongs to the session's dynamic elements: a reset or a stop
// ends it. The first request goes 3 s after the link, then one every 2 s.
void start_keyframes(const ChainArgs& a, PliLine line, bool log_end = false) {
  // The timer outlives the pad-added call, so it holds its own reference to the pad. The
  // shared_ptr lets the callback be copied without a second reference on the pad.
  auto pad = std::make_shared<PadPtr>(GST_PAD(gst_object_ref(a.pad)));
  // The flag is shared between the worker record and the callback, so whoever holds the record can
  // end this worker without ending the session.
  KeyframeWorker w{std::make_shared<std::atomic<bool>>(true), {}, {}};
  if (log_end) w.stopped_line = fmt::format("[native-worker] [UE-PS2] Keyframe request thread stopped for {}", a.id);
  w.timer = lifecycle::every(std::chrono::seconds(1), [id = a.id, running = a.running, alive = w.alive, pad, line,
                                                       seconds = 0]() mutable {
    // Returning false ends the timer. `running` covers the whole session and `alive` this one
    // worker, so either is enough.
    if (!running->load(std::memory_order_relaxed) || !alive->load(std::memory_order_relaxed)) return false;
    ++seconds;
    // The timer ticks once a second. Ticks 1 and 2 are skipped, 3 sends, 4 is skipped, 5 sends,
    // and so on.
    if (seconds < 3 || (seconds - 3) % 2 != 0) return true;
    // The event asks for a key frame as soon as possible, with all headers. webrtcbin turns it
    // into an RTCP request to the peer.
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    // Takes ownership of the event, so it is not released here. A false result is only logged; the
    // next request still goes out two seconds later.
    const bool handled = gst_pad_send_event(pad->get(), ev);
    log::line(line(id, handled));
    return true;
  });
  a.dynamic.add_worker(std::move(w));
}

// Links the webrtcbin pad to the depayloader and re-sends negotiated caps.
Result<void> link_input(const ChainArgs& a, GstElement* depay, const char* step, const char* label) {
  // The chains call this last, when everything after the depayloader is linked and started, so the
  // first packets find a working path.
  PadPtr sink(gst_element_get_static_pad(depay, "sink"));
  if (!sink) return Error("depay has no sink pad");
  WEBRTC_TRY(link_pads(a.pad, sink.get(), step));
  // The pad may have no caps yet. Then nothing is re-sent, and they arrive with the stream in the
  // usual way.
  if (gst::CapsPtr caps{gst_pad_get_current_caps(a.pad)}) {
    gst::CharPtr text(gst_caps_to_string(caps.get()));
    std::string t = text.get();
    // Only the log line is cut to 120 characters; the event below carries the full caps.
    log::linef("[native-worker] [UE-PS2] Re-sending caps post-link ({}): {}", label, t.substr(0, 120));
    // The stream start goes first, as sticky events must be ordered.
    if (GstEvent* start = gst_pad_get_sticky_event(a.pad, GST_EVENT_STREAM_START, 0)) gst_pad_send_event(sink.get(), start);
    // The event is built from the pad's own caps, and sending it hands it over to the depayloader.
    gst_pad_send_event(sink.get(), gst_event_new_caps(caps.get()));
  }
  return ok();
}

// A raw decoder for the chain (avdec first, vtdec otherwise).
Result<GstElement*> add_decoder(Chain& c, const Codec& codec, const std::string& found_log_avdec,
                                const std::string& found_log_vtdec, const std::string& missing) {
  // Gives "avdec_h264" or "avdec_h265", the names of the libav decoders.
  std::string avdec = fmt::format("avdec_{}", codec.name);
  // A missing decoder is no error at this point; the next candidate is tried. `missing` is
  // returned only when neither can be made.
  if (auto e = make(avdec.c_str(), missing)) {
    log::line(found_log_avdec);
    return c.add(std::move(e));
  }
  // vtdec is the VideoToolbox decoder of Apple systems, so on other platforms this attempt fails
  // and the error below is returned.
  if (auto e = make("vtdec", missing)) {
    log::line(found_log_vtdec);
    return c.add(std::move(e));
  }
  return Error(missing);
}

// The multiplexer names its pads after their PIDs: the first video chain
// takes the next free one, and every chain after a reset asks for that same
// pad again, so a receiver locked to the video PID keeps its picture.
Result<GstElement*> request_mux_pad_and_link(const ChainArgs& a, GstElement* mux, GstElement* from,
                                             const char* no_pad, const char* no_src, const char* step) {
  std::string name;
  {
    // The lock covers only the copy of the name. It is not held while the multiplexer is called.
    std::lock_guard lk(a.dynamic.mu);
    name = a.dynamic.mux_video_pad;
  }
  // An empty name means no video chain has had a pad yet, and the multiplexer picks one. If it
  // gave "sink_65", later chains ask for "sink_65", which must have been released by then.
  PadPtr mpad(gst_element_request_pad_simple(mux, name.empty() ? "sink_%d" : name.c_str()));
  if (!mpad) return Error(no_pad);
  if (name.empty()) {
    gst::CharPtr got(gst_pad_get_name(mpad.get()));
    std::lock_guard lk(a.dynamic.mu);
    // Kept in the session's shared state rather than in the chain, so it survives the chain. A
    // pass-through that replaces a failed transcode finds it here too.
    a.dynamic.mux_video_pad = got.get();
  }
  PadPtr out(gst_element_get_static_pad(from, "src"));
  if (!out) return Error(no_src);
  WEBRTC_TRY(link_pads(out.get(), mpad.get(), step));
  return from;
}

// Requests a new selector input for each chain, links `from` to it and makes it the one shown.
Result<void> link_to_selector(GstElement* sel, GstElement* from, const char* no_pad, const char* no_src,
                              const char* step) {
  PadPtr spad(gst_element_request_pad_simple(sel, "sink_%u"));
  if (!spad) return Error(no_pad);
  PadPtr out(gst_element_get_static_pad(from, "src"));
  if (!out) return Error(no_src);
  WEBRTC_TRY(link_pads(out.get(), spad.get(), step));
  // Switched only once the link stands, so a failed link leaves the selector on the input it had.
  g_object_set(sel, "active-pad", spad.get(), nullptr);
  return ok();
}

// Hands the coded video to the multiplexer without decoding it. Every early return leaves the
// undoing to the caller's Chain, which still owns the elements.
Result<std::vector<ElementPtr>> link_passthrough_chain(Chain& c, const ChainArgs& a, const Codec& codec,
                                                       GstElement* depay, GstElement* parse, GstElement* mux) {
  WEBRTC_TRY_ELEMENT(filter, c.capsfilter(codec.caps, fmt::format("capsfilter not found ({})", codec.name)));
  WEBRTC_TRY_ELEMENT(q, c.queue("queue not found", 200));
  // Set before the elements are linked, so no unit can reach the multiplexer without passing the
  // probe.
  keep_timestamps(parse);
  std::vector<GstElement*> els{depay, parse, filter, q};
  WEBRTC_TRY(add_all(c.pipeline(), els, "add_many (passthrough) failed"));
  WEBRTC_TRY(link_all(els, "link depay→parse→format_filter→queue"));
  WEBRTC_TRY(request_mux_pad_and_link(a, mux, q, "mpegtsmux did not give a sink pad (passthrough)", "queue has no src pad",
                               "link queue→mux (passthrough)"));
  // Elements added to a running pipeline stay in their old state until they are brought to that of
  // the parent. This comes before the input is linked, or the first buffers would meet elements
  // that do not accept data.
  WEBRTC_TRY(webrtc::sync_all(els));
  WEBRTC_TRY(link_input(a, depay, "link webrtcbin pad → depay (passthrough)", "passthrough"));
  log::linef("[native-worker] [UE-PS2] {} passthrough video chain linked and PLAYING", a.id);
  start_keyframes(
      a, [](const std::string& id, bool h) {
        return fmt::format("[native-worker] [UE-PS2] PLI keyframe request sent for {} (handled={})", id, h);
      },
      true);
  emit_event(a.id, "streaming", nullptr);
  // Nothing after link_input can fail, so the chain is complete and goes to the caller.
  return c.commit();
}

// Decodes, scales if asked to, and encodes again for the multiplexer. It returns any failure as it
// is; the caller decides whether pass-through may take its place.
Result<std::vector<ElementPtr>> build_transcode(Chain& c, const ChainArgs& a, const Codec& codec, GstElement* depay,
                                                GstElement* parse, GstElement* mux,
                                                const std::optional<Resolution>& res,
                                                const std::optional<SrtEncoding>& enc, const std::string& label) {
  WEBRTC_TRY_ELEMENT(in_filter, c.capsfilter(codec.caps, "capsfilter (decode-input) not found"));
  WEBRTC_TRY_ELEMENT(dec, add_decoder(c, codec,
                              fmt::format("[native-worker] [UE-PS2] Using avdec_{} for {} decode (system memory)",
                                          codec.name, codec.label),
                              fmt::format("[native-worker] [UE-PS2] Using vtdec for {} decode", codec.label),
                              fmt::format("No {} software decoder found (tried avdec_{}, vtdec)", codec.label,
                                          codec.name)));
  WEBRTC_TRY_ELEMENT(raw, c.capsfilter("video/x-raw", "capsfilter (post-decode) not found"));
  std::vector<GstElement*> els{depay, parse, in_filter, dec, raw};
  // Scaling is added only for a requested size. The videoconvert in front gives videoscale a pixel
  // format it can handle, whatever the decoder puts out.
  if (res) {
    WEBRTC_TRY_ELEMENT(conv, c.add(make("videoconvert", "videoconvert (pre-scale) not found")));
    WEBRTC_TRY_ELEMENT(scale, c.add(make("videoscale", "videoscale not found")));
    WEBRTC_TRY_ELEMENT(size, c.capsfilter(fmt::format("video/x-raw,width={},height={}", res->first, res->second).c_str(),
                                  "capsfilter (scale) not found"));
    els.insert(els.end(), {conv, scale, size});
  }
  // Without an encoding request the incoming codec is kept: an H.265 stream with only a resolution
  // set is scaled and encoded to H.265 again at 5000000 bits per second.
  std::string out_codec = enc ? enc->codec : codec.name;
  std::uint64_t bitrate = enc ? enc->bitrate : 5000000;
  Json options = Json::object();
  if (enc) {
    // Only fields that were given become options. If none was, a null pointer is passed to the
    // encoder instead of an empty object.
    if (enc->h26x_profile) options["h26x_profile"] = *enc->h26x_profile;
    if (enc->preferred_encoder) options["preferred_encoder"] = *enc->preferred_encoder;
    if (enc->pixel_format) options["pixel_format"] = *enc->pixel_format;
  }
  auto encoder = encoding::create_video_encoder(enc ? enc->profile : "low-latency-live", out_codec, bitrate,
                                                options.empty() ? nullptr : &options);
  if (!encoder) return encoder.error();
  for (auto& e : encoder->elements) {
    // Each encoder element goes to the Chain before anything is added to the pipeline, so a
    // failure further down releases it with the rest.
    WEBRTC_TRY_ELEMENT(x, c.add(std::move(e)));
    els.push_back(x);
  }
  WEBRTC_TRY_ELEMENT(q, c.queue("out_queue not found", 200));
  els.push_back(q);
  WEBRTC_TRY(add_all(c.pipeline(), els, "add_many (transcode path) failed"));
  WEBRTC_TRY(link_all(els, "link transcode chain"));
  WEBRTC_TRY(request_mux_pad_and_link(a, mux, q, "mpegtsmux did not give a sink pad (transcode)", "out_queue has no src pad",
                               "link out_queue→mux (transcode)"));
  WEBRTC_TRY(webrtc::sync_all(els));
  WEBRTC_TRY(link_input(a, depay, "link webrtcbin pad → depay (transcode)", "transcode"));
  log::linef("[native-worker] [UE-PS2] {} transcode path linked ({}, {}, {}bps)", a.id, out_codec, label, bitrate);
  start_keyframes(a, [](const std::string& id, bool h) {
    return fmt::format("[native-worker] [UE-PS2] PLI sent for {} (handled={})", id, h);
  });
  emit_event(a.id, "streaming", nullptr);
  return c.commit();
}

// Uses pass-through when neither a size nor an encoding is set, and transcodes otherwise. A failed
// transcode falls back to pass-through only if a size alone was asked for.
Result<std::vector<ElementPtr>> link_srt_video_chain(GstElement* pipeline, const ChainArgs& a, GstElement* mux,
                                                     const std::optional<Resolution>& res,
                                                     const std::optional<SrtEncoding>& enc) {
  auto codec = codec_of(a.encoding);
  if (!codec) return Error(fmt::format("Unsupported video encoding from UE: {}", a.encoding));
  // Makes a new depayloader and parser for the given Chain. The fallback cannot take over the
  // first pair, because it is released with the failed transcode.
  auto make_pair = [&](Chain& c) -> Result<std::pair<GstElement*, GstElement*>> {
    WEBRTC_TRY_ELEMENT(depay, c.add(make(codec->depay, fmt::format("{} not found", codec->depay))));
    WEBRTC_TRY_ELEMENT(parse, add_parser(c, *codec));
    return std::pair{depay, parse};
  };
  if (!res && !enc) {
    Chain c(pipeline, {mux});
    auto dp = make_pair(c);
    if (!dp) return dp.error();
    return link_passthrough_chain(c, a, *codec, dp->first, dp->second, mux);
  }
  std::string label = res ? fmt::format("{}x{}", res->first, res->second) : "source";
  log::linef("[native-worker] [UE-PS2] Building transcode path for {} (input={}, output={})", a.id, a.encoding, label);
  Result<std::vector<ElementPtr>> done = Error("");
  {
    // The inner scope ends this Chain before the fallback begins. Its multiplexer pad must be free
    // again by then, as the fallback asks for the same pad by name.
    Chain c(pipeline, {mux});
    auto dp = make_pair(c);
    if (!dp) return dp.error();
    done = build_transcode(c, a, *codec, dp->first, dp->second, mux, res, enc, label);
  }  // a failed transcode's elements are released here
  if (done) return done;
  // An explicit encoding is a demand that the untouched stream may not meet, so the error is
  // returned. With only a resolution set, video at its original size is accepted instead.
  if (enc) {
    log::linef("[native-worker] [UE-PS2] Transcode path failed for {}: {}", a.id, done.error().full_text());
    return done.error();
  }
  log::linef("[native-worker] [UE-PS2] Transcode path failed for {}: {} — falling back to passthrough", a.id,
             done.error().full_text());
  Chain c(pipeline, {mux});
  auto dp = make_pair(c);
  if (!dp) return dp.error();
  return link_passthrough_chain(c, a, *codec, dp->first, dp->second, mux);
}

// Decodes the peer's video to raw UYVY for the selector. Unlike the SRT chain it has no
// pass-through to fall back on, so a missing decoder fails the whole chain.
Result<std::vector<ElementPtr>> link_ndi_video_chain(GstElement* pipeline, const ChainArgs& a, GstElement* sel,
                                                     const std::optional<Resolution>& res) {
  log::linef("[native-worker] [UE-PS2] Building NDI video chain for {} ({})", a.id, a.encoding);
  auto codec = codec_of(a.encoding);
  if (!codec) return Error(fmt::format("Unsupported video encoding from UE (NDI path): {}", a.encoding));
  Chain c(pipeline, {sel});
  WEBRTC_TRY_ELEMENT(depay, c.add(make(codec->depay, fmt::format("{} not found", codec->depay))));
  WEBRTC_TRY_ELEMENT(parse, add_parser(c, *codec));
  WEBRTC_TRY_ELEMENT(in_filter, c.capsfilter(codec->caps, "capsfilter (decode-input, NDI) not found"));
  WEBRTC_TRY_ELEMENT(dec, add_decoder(c, *codec, fmt::format("[native-worker] [UE-PS2] NDI: using avdec_{}", codec->name),
                              "[native-worker] [UE-PS2] NDI: using vtdec",
                              fmt::format("No {} decoder found for NDI output (tried avdec_{}, vtdec)", codec->label,
                                          codec->name)));
  WEBRTC_TRY_ELEMENT(raw, c.capsfilter("video/x-raw", "capsfilter (post-decode, NDI) not found"));
  std::vector<GstElement*> els{depay, parse, in_filter, dec, raw};
  // Scaling comes before the conversion to UYVY, so the final caps fix only the pixel format and
  // keep the size chosen here.
  if (res) {
    log::linef("[native-worker] [UE-PS2] NDI scaling {} to {}x{}", a.id, res->first, res->second);
    WEBRTC_TRY_ELEMENT(conv, c.add(make("videoconvert", "videoconvert (pre-scale, NDI) not found")));
    WEBRTC_TRY_ELEMENT(scale, c.add(make("videoscale", "videoscale (NDI) not found")));
    WEBRTC_TRY_ELEMENT(size, c.capsfilter(fmt::format("video/x-raw,width={},height={}", res->first, res->second).c_str(),
                                  "capsfilter (scale, NDI) not found"));
    els.insert(els.end(), {conv, scale, size});
  }
  WEBRTC_TRY_ELEMENT(conv2, c.add(make("videoconvert", "videoconvert (NDI) not found")));
  WEBRTC_TRY_ELEMENT(uyvy, c.capsfilter("video/x-raw,format=UYVY", "capsfilter (UYVY, NDI) not found"));
  WEBRTC_TRY_ELEMENT(q, c.queue("queue (NDI) not found", 500));
  els.insert(els.end(), {conv2, uyvy, q});
  WEBRTC_TRY(add_all(pipeline, els, "add_many (NDI video chain) failed"));
  WEBRTC_TRY(link_all(els, "link NDI video chain"));
  // The selector is switched before the chain gets its input. If a later step fails, the Chain
  // releases this pad again, found through the queue's link.
  WEBRTC_TRY(link_to_selector(sel, q, "input-selector: could not request real-video sink pad", "queue has no src pad",
                       "link queue → input-selector real-video pad"));
  log::linef("[native-worker] [UE-PS2] {} input-selector switched to live UE video", a.id);
  WEBRTC_TRY(webrtc::sync_all(els));
  WEBRTC_TRY(link_input(a, depay, "link webrtcbin pad → depay (NDI)", "NDI"));
  log::linef("[native-worker] [UE-PS2] {} NDI video chain linked and PLAYING", a.id);
  start_keyframes(a, [](const std::string& id, bool h) {
    return fmt::format("[native-worker] [UE-PS2] PLI (NDI) sent for {} (handled={})", id, h);
  });
  emit_event(a.id, "streaming", nullptr);
  return c.commit();
}

// One depayloader and parser feed both outputs through a tee: coded video to the multiplexer,
// decoded video to the selector. Neither branch is scaled or re-encoded, so the session's
// resolution and encoding are not passed in.
Result<std::vector<ElementPtr>> link_combined_video_chain(GstElement* pipeline, const ChainArgs& a, GstElement* mux,
                                                          GstElement* sel) {
  log::linef("[native-worker] [UE-PS2] Building combined SRT+NDI video chain for {} ({})", a.id, a.encoding);
  auto codec = codec_of(a.encoding);
  if (!codec) return Error(fmt::format("Unsupported video encoding from UE (combined path): {}", a.encoding));
  // Both outputs are named, so a failure at any step gives back the multiplexer pad and the
  // selector pad, whichever were already linked.
  Chain c(pipeline, {mux, sel});
  WEBRTC_TRY_ELEMENT(depay, c.add(make(codec->depay, fmt::format("{} not found", codec->depay))));
  WEBRTC_TRY_ELEMENT(parse, add_parser(c, *codec));
  WEBRTC_TRY_ELEMENT(fmt_filter, c.capsfilter(codec->caps, fmt::format("capsfilter (combined {} format) not found",
                                                               codec->name)));
  // Sits ahead of the tee, so both branches see the same filled-in timestamps.
  keep_timestamps(parse);
  WEBRTC_TRY_ELEMENT(tee, c.add(make("tee", "tee element not found (combined)")));
  // Lets the tee go on when one branch is not linked, instead of failing the whole stream.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  // A queue on each tee output gives each branch its own thread, so decoding for NDI does not run
  // on the thread that feeds the multiplexer.
  WEBRTC_TRY_ELEMENT(srt_q, c.queue("srt queue not found", 500));
  WEBRTC_TRY_ELEMENT(ndi_q, c.queue("ndi tee queue not found", 500));
  WEBRTC_TRY_ELEMENT(in_filter, c.capsfilter(codec->caps, "capsfilter (decode-input, combined) not found"));
  WEBRTC_TRY_ELEMENT(dec, add_decoder(c, *codec,
                              fmt::format("[native-worker] [UE-PS2] combined: using avdec_{}", codec->name),
                              fmt::format("[native-worker] [UE-PS2] combined: using vtdec ({})", codec->name),
                              fmt::format("No {} decoder found for combined SRT+NDI output (tried avdec_{}, vtdec)",
                                          codec->label, codec->name)));
  WEBRTC_TRY_ELEMENT(raw, c.capsfilter("video/x-raw", "capsfilter (post-decode, combined) not found"));
  WEBRTC_TRY_ELEMENT(conv, c.add(make("videoconvert", "videoconvert (combined) not found")));
  WEBRTC_TRY_ELEMENT(uyvy, c.capsfilter("video/x-raw,format=UYVY", "capsfilter (UYVY, combined) not found"));
  WEBRTC_TRY_ELEMENT(sel_q, c.queue("queue (ndi selector feed, combined) not found", 500));
  // In creation order, which is good enough for adding and syncing. The links below name their
  // elements one by one, since the chain forks at the tee.
  auto els = c.all();
  WEBRTC_TRY(add_all(pipeline, els, "add_many (combined video chain) failed"));
  WEBRTC_TRY(link_all({depay, parse, fmt_filter, tee}, "link depay→parse→format_filter→tee (combined)"));
  // The tee keeps its request pad when our reference goes at the end of the function.
  PadPtr t1(gst_element_request_pad_simple(tee, "src_%u"));
  if (!t1) return Error("tee: could not request src pad for SRT branch");
  PadPtr srt_in(gst_element_get_static_pad(srt_q, "sink"));
  if (!srt_in) return Error("srt queue has no sink pad");
  WEBRTC_TRY(link_pads(t1.get(), srt_in.get(), "link tee → srt_queue"));
  WEBRTC_TRY(request_mux_pad_and_link(a, mux, srt_q, "mpegtsmux did not give a sink pad (combined SRT branch)",
                               "srt queue has no src pad", "link srt_queue → mpegtsmux (combined)"));
  PadPtr t2(gst_element_request_pad_simple(tee, "src_%u"));
  if (!t2) return Error("tee: could not request src pad for NDI branch");
  PadPtr ndi_in(gst_element_get_static_pad(ndi_q, "sink"));
  if (!ndi_in) return Error("ndi tee queue has no sink pad");
  WEBRTC_TRY(link_pads(t2.get(), ndi_in.get(), "link tee → ndi_tee_queue"));
  // Linked without the selector, whose input is a request pad and is handled separately below.
  WEBRTC_TRY(link_all({ndi_q, in_filter, dec, raw, conv, uyvy, sel_q}, "link NDI branch (combined)"));
  WEBRTC_TRY(link_to_selector(sel, sel_q, "input-selector: could not request real-video sink pad (combined)",
                       "ndi_sel_queue has no src pad", "link ndi_sel_queue → input-selector real-video pad (combined)"));
  log::linef("[native-worker] [UE-PS2] {} (combined) input-selector switched to live UE video", a.id);
  WEBRTC_TRY(webrtc::sync_all(els));
  WEBRTC_TRY(link_input(a, depay, "link webrtcbin pad → depay (combined)", "combined"));
  log::linef("[native-worker] [UE-PS2] {} combined SRT+NDI video chain linked and PLAYING", a.id);
  start_keyframes(a, [](const std::string& id, bool h) {
    return fmt::format("[native-worker] [UE-PS2] PLI (combined) sent for {} (handled={})", id, h);
  });
  emit_event(a.id, "streaming", nullptr);
  return c.commit();
}

// What the handler closure keeps: weak references only.
struct PadContext {
  // The closure belongs to the webrtcbin, which the pipeline keeps alive. Strong references from
  // here back to the pipeline would form a circle, and neither would ever be freed.
  std::unique_ptr<WeakElement> pipeline, selector, mux;
  std::string id;
  std::optional<SrtEncoding> encoding;
  RunningFlag running;
  // Shared ownership, so the list of elements and workers stays valid for a handler that runs
  // while the session is being taken down.
  std::shared_ptr<DynamicElements> dynamic;
  std::optional<Resolution> resolution;
  bool after_reset = false;
  // GLib calls this when the handler is disconnected or the webrtcbin goes away, so nobody else
  // may delete the context.
  static void destroy(gpointer p, GClosure*) { delete static_cast<PadContext*>(p); }
};

// Gives an unwanted pad a place to push to. A pad with no peer would return a not-linked error for
// its data, which can end the receiving stream.
void discard_pad(GstElement* pipeline, GstPad* pad, const std::string& media, const PadContext& ctx,
                 const std::string& name) {
  auto sink = make("fakesink", name, "fakesink not found");
  if (!sink) {
    log::linef("[native-worker] [UE-PS2] Failed to create fakesink for {} pad: {}", media, sink.error().full_text());
    return;
  }
  // Without sync the sink drops data at once instead of waiting for the clock, and with async off
  // it does not hold up the pipeline's state change while waiting for a first buffer.
  g_object_set(sink->get(), "sync", FALSE, "async", FALSE, "silent", TRUE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink->get());
  PadPtr in(gst_element_get_static_pad(sink->get(), "sink"));
  GstPadLinkReturn r = gst_pad_link(pad, in.get());
  // A failed link is logged but does not stop the steps below: the sink is still started and
  // recorded, so it is removed with the session's other elements.
  if (r != GST_PAD_LINK_OK && !ctx.after_reset) {
    log::linef("[native-worker] [UE-PS2] Failed to link {} pad to fakesink: {}", media, gst_pad_link_get_name(r));
  }
  gst_element_sync_state_with_parent(sink->get());
  std::vector<ElementPtr> v;
  v.push_back(std::move(*sink));
  // Recorded among the session's dynamic elements, just like a real chain, so both are cleaned up
  // the same way.
  ctx.dynamic->append(std::move(v));
}

// Called by webrtcbin for each new pad. It finds out what the pad carries, sends video into the
// chain that fits the session's outputs and everything else into a fakesink.
void on_pad_added(GstElement*, GstPad* pad, PadContext* ctx) {
  // The weak references become strong ones for the length of this call, so nothing the chains
  // borrow can vanish while they are built. A null means that the object is already gone.
  ElementPtr pipeline = ctx->pipeline->get();
  ElementPtr sel = ctx->selector ? ctx->selector->get() : nullptr;
  ElementPtr mux = ctx->mux ? ctx->mux->get() : nullptr;
  if (!pipeline || (!sel && !mux)) return;
  // webrtcbin has sink pads for outgoing media as well; only its source pads deliver what the peer
  // sends.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  // A new pad may have no negotiated caps yet. The query then tells what it could carry, which is
  // enough to read the media type.
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  gst::CharPtr pad_name(gst_pad_get_name(pad));
  if (!caps || gst_caps_is_empty(caps.get())) {
    if (ctx->after_reset) {
      log::linef("[native-worker] [UE-PS2] (reset) pad-added on {} but caps empty", pad_name.get());
    } else {
      log::linef("[native-worker] [UE-PS2] pad-added on {} but caps are empty/absent — skipping", pad_name.get());
    }
    return;
  }
  // Caps of type ANY are not empty yet hold no structure, so they pass the test above and must be
  // caught before the first structure is read.
  if (gst_caps_get_size(caps.get()) == 0) {
    gst::CharPtr text(gst_caps_to_string(caps.get()));
    if (!ctx->after_reset) {
      log::linef("[native-worker] [UE-PS2] pad-added on {} but caps have no structure (caps={}) — skipping",
                 pad_name.get(), text.get());
    }
    return;
  }
  const GstStructure* st = gst_caps_get_structure(caps.get(), 0);
  const char* m = gst_structure_get_string(st, "media");
  const char* en = gst_structure_get_string(st, "encoding-name");
  // A missing field becomes an empty string. Without "media" the pad is therefore discarded, and
  // without "encoding-name" the video chain is refused by codec_of.
  std::string media = m ? m : "";
  std::string encoding = en ? en : "";
  if (!ctx->after_reset) {
    gst::CharPtr text(gst_caps_to_string(caps.get()));
    log::linef("[native-worker] [UE-PS2] pad-added on {}: media={} encoding={}, caps={}", pad_name.get(), media,
               encoding, text.get());
  }
  std::string safe = sink_safe_id(ctx->id);
  if (media != "video") {
    // Element names must be unique within a bin. The "_r" sets a sink made after a reset apart
    // from the earlier one: "discard_audio_" plus the id, then the same with "_r".
    discard_pad(pipeline.get(), pad, media, *ctx,
                fmt::format("discard_{}_{}{}", media, safe, ctx->after_reset ? "_r" : ""));
    if (!ctx->after_reset) log::linef("[native-worker] [UE-PS2] {} pad linked to fakesink (discarding)", media);
    return;
  }
  if (!ctx->after_reset) log::linef("[native-worker] [UE-PS2] Video pad added: encoding={}", encoding);
  ChainArgs a{pad, encoding, ctx->id, ctx->running, *ctx->dynamic};
  Result<std::vector<ElementPtr>> chain = Error("");
  // The outputs decide the chain: both present gives the combined one, the multiplexer alone SRT,
  // the selector alone NDI. The check at the top has ruled out neither.
  if (mux && sel) {
    chain = link_combined_video_chain(pipeline.get(), a, mux.get(), sel.get());
  } else if (mux) {
    chain = link_srt_video_chain(pipeline.get(), a, mux.get(), ctx->resolution, ctx->encoding);
  } else {
    chain = link_ndi_video_chain(pipeline.get(), a, sel.get(), ctx->resolution);
  }
  if (chain) {
    // From here the session owns the elements, and a reset or a stop finds them in this list.
    ctx->dynamic->append(std::move(*chain));
    if (ctx->after_reset) log::linef("[native-worker] [UE-PS2] (reset) video pad linked for {}", ctx->id);
    return;
  }
  if (ctx->after_reset) {
    log::linef("[native-worker] [UE-PS2] (reset) video pad link failed for {}: {}", ctx->id,
               chain.error().full_text());
    return;
  }
  log::linef("[native-worker] [UE-PS2] Failed to link video pad for {}: {}", ctx->id, chain.error().full_text());
  // The failed chain has already undone itself, and linking the pad is its last step that can
  // fail, so the pad is free for the fakesink.
  discard_pad(pipeline.get(), pad, "video", *ctx, fmt::format("discard_video_{}", safe));
  log::linef("[native-worker] [UE-PS2] Video pad linked to fakesink as safety net for {}", ctx->id);
  emit_event(ctx->id, "error", {{"message", chain.error().message}});
}

}  // namespace

// Connects the handler for the first webrtcbin and, with `after_reset` set, for its replacement.
// Passing the same `dynamic` both times is what lets a new chain find the old multiplexer pad
// name.
void connect_pad_added(GstElement* webrtcbin, const PadAddedInputs& in, bool after_reset) {
  auto* ctx = new PadContext;
  ctx->pipeline = std::make_unique<WeakElement>(in.pipeline);
  // An output the session lacks stays a null pointer here, which is what on_pad_added goes by when
  // it picks the chain.
  if (in.selector) ctx->selector = std::make_unique<WeakElement>(in.selector);
  if (in.mux) ctx->mux = std::make_unique<WeakElement>(in.mux);
  ctx->id = in.pipeline_id;
  ctx->encoding = in.encoding;
  ctx->running = in.running;
  ctx->dynamic = in.dynamic;
  ctx->resolution = in.resolution;
  ctx->after_reset = after_reset;
  // The closure takes over `ctx` together with its destroy function, so there is no delete here.
  g_signal_connect_data(webrtcbin, "pad-added", G_CALLBACK(on_pad_added), ctx, PadContext::destroy, GConnectFlags(0));
}

}  // namespace zentor::ue_ps2
