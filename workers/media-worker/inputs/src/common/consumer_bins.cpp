/*
 * Connects consumer branches to the tees of a source pipeline and takes them off again. A bin
 * built elsewhere goes through attach_output_bin, while attach_rtp_feed builds its own encode,
 * payload and UDP branches; both bring a bin to the pipeline's state before link_tee_pad lets data
 * in. The tee pads obtained are kept in TeeLinks, because a request pad has to be given back to
 * the tee it came from. Undoing differs: output bins are released when idle and torn down in the
 * background, RTP feeds are cut at once by remove_rtp_feed. The remaining functions fill in RTP
 * feed requests and turn SRT command keys into output bins.
 */
#include "zentor/inputs/consumer_bins.h"

#include <fmt/format.h>

#include <vector>

#include "param_reader.h"
#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/log.h"
#include "zentor/encoding/encoders.h"
#include "zentor/encoding/settings.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/srt_output_keys.h"

namespace zentor::inputs {

// release() hands each pad over and leaves its field null, so a second call does nothing and a
// half-filled TeeLinks is fine. The tee fields must still be set at this point, since they are
// passed along with the pads.
void TeeLinks::release_when_idle() {
  if (video_pad) output_consumer::release_tee_pad_when_idle(video_tee.get(), video_pad.release());
  if (audio_pad) output_consumer::release_tee_pad_when_idle(audio_tee.get(), audio_pad.release());
}

// Passes when the id is free or its holder is of the same kind, so a duplicate within one kind is
// not caught here and remains for the caller to handle.
Result<void> refuse_id_of_other_kind(const std::string& id, std::string_view kind, std::string_view tag) {
  auto holder = main::consumer_id_holder(id);
  if (!holder || holder->kind == kind) return ok();
  return Error(fmt::format("{} consumer {} already exists on source {}", tag, id, holder->source));
}

// The result holds pad references of its own, so it can be released independently of the
// attachment it was made from. The audio half stays empty unless the attachment has an audio pad.
TeeLinks links_of(const output_consumer::DecklinkAttachment& a) {
  // PadPtr drops a reference when it dies, so a borrowed pad needs an extra one first; a null pad
  // stays null.
  auto ref_pad = [](const PadPtr& pad) { return PadPtr(pad ? GST_PAD(gst_object_ref(pad.get())) : nullptr); };
  TeeLinks links;
  links.video_tee = ref_element(a.video_tee.get());
  links.video_pad = ref_pad(a.video_pad);
  if (a.audio_pad) {
    links.audio_tee = ref_element(a.audio_tee.get());
    links.audio_pad = ref_pad(a.audio_pad);
  }
  return links;
}

// Success returns the requested tee pad, which the caller must later release on the same tee. The
// no_pad text is the whole error when a pad is missing and the prefix of the error when the link
// is refused.
Result<PadPtr> link_tee_pad(GstElement* tee, GstPad* sink, const std::string& no_pad) {
  if (!tee || !sink) return Error(no_pad);
  GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
  if (!tp) return Error(no_pad);
  PadPtr pad(tp);
  GstPadLinkReturn r = gst_pad_link(tp, sink);
  if (r != GST_PAD_LINK_OK) {
    // Dropping our reference would not take the pad off the tee; without this release, each
    // refused link would leave an unlinked output behind.
    gst_element_release_request_pad(tee, tp);
    return Error(fmt::format("{}: {}", no_pad, gst_pad_link_get_name(r)));
  }
  return pad;
}

// Either the bin is in the pipeline and following its state, or it is out of the pipeline again
// and an error is returned. Callers therefore have nothing to remove after a failure here.
Result<void> add_and_sync(GstElement* pipeline, GstElement* bin, const std::string& sync_error) {
  if (!gst_bin_add(GST_BIN(pipeline), bin)) {
    return Error(fmt::format("{}: the bin could not join the source pipeline", sync_error));
  }
  if (!gst_element_sync_state_with_parent(bin)) {
    // An element must be in NULL before its last reference goes, and the removal on the next line
    // may drop that one.
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), bin);
    return Error(fmt::format("{}: state change failure", sync_error));
  }
  return ok();
}

// The bin is running before either tee pad is linked, so the first buffer finds active pads. A
// failure in add_and_sync returns directly because that function has already cleaned up; later
// failures go through undo.
Result<TeeLinks> attach_output_bin(const std::string& consumer_id, GstElement* pipeline, GstElement* bin,
                                   GstElement* video_tee, GstPad* video_sink, GstElement* audio_tee,
                                   GstPad* audio_sink, const OutputBinLinks& texts) {
  if (auto s = add_and_sync(pipeline, bin, texts.sync_error); !s) return s.error();
  TeeLinks links;
  // Works at whichever step the attach stopped: links holds just the pads linked so far, and these
  // are handed over for release before the bin's teardown is scheduled.
  auto undo = [&](Error e) -> Result<TeeLinks> {
    links.release_when_idle();
    output_consumer::schedule_background_teardown(consumer_id, {bin}, pipeline, texts.tag);
    return e;
  };
  auto vp = link_tee_pad(video_tee, video_sink, texts.video_pad_error);
  if (!vp) return undo(vp.error());
  links.video_tee = ref_element(video_tee);
  links.video_pad = std::move(vp.value());
  // A null audio_sink means a video-only output, in which case audio_tee is not looked at.
  if (audio_sink) {
    auto ap = link_tee_pad(audio_tee, audio_sink, texts.audio_pad_error);
    if (!ap) return undo(ap.error());
    links.audio_tee = ref_element(audio_tee);
    links.audio_pad = std::move(ap.value());
  }
  return links;
}

// ---- Local RTP feed ------------------------------------------------------------

namespace {

// An empty name becomes null, which makes GStreamer generate a unique name, so unnamed queues and
// sinks do not clash.
Result<ElementPtr> make(const char* factory, const std::string& name = {}) {
  ElementPtr e = encoding::adopt_element(gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str()));
  if (!e) return Error(fmt::format("Failed to create element '{}'", factory));
  return e;
}

// Consumes the caller's reference to caps, whether or not the element could be made; the
// capsfilter keeps a reference of its own. Callers can thus pass freshly created caps inline.
Result<ElementPtr> make_capsfilter(const std::string& name, GstCaps* caps) {
  auto f = make("capsfilter", name);
  if (f) g_object_set(f->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  return f;
}

// Adds `chain` to a new bin, links it in order, ghosts the first element's
// sink pad as "sink" and adds the bin to the pipeline.
Result<ElementPtr> bin_of(GstElement* pipeline, const std::string& bin_name, std::vector<ElementPtr>& chain,
                          const std::string& tag, const std::string& id, bool log_links) {
  ElementPtr bin = encoding::adopt_element(gst_bin_new(bin_name.c_str()));
  // The bin takes its own reference to each element, so the pointers in chain stay usable for the
  // linking below.
  for (auto& e : chain) gst_bin_add(GST_BIN(bin.get()), e.get());
  if (log_links) log::linef("[native-worker] {} Linking {} elements in sequence for {}", tag, chain.size(), id);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    GstElement* a = chain[i - 1].get();
    GstElement* b = chain[i].get();
    if (log_links) log::linef("[native-worker] {} Linking {} -> {} for {}", tag, GST_OBJECT_NAME(a), GST_OBJECT_NAME(b), id);
    if (!gst_element_link(a, b)) {
      return Error(fmt::format("Failed to link {} -> {}", GST_OBJECT_NAME(a), GST_OBJECT_NAME(b)));
    }
  }
  if (log_links) {
    log::linef("[native-worker] {} Successfully linked all video elements for {}", tag, id);
    log::linef("[native-worker] {} Creating ghost pad for bin {}", tag, id);
  }
  PadPtr target(gst_element_get_static_pad(chain.front().get(), "sink"));
  if (!target) return Error("the consumer's queue has no sink pad");
  auto ghost = output_consumer::make_ghost_pad(target.get(), "sink");
  if (!ghost) return ghost.error();
  gst_pad_set_active(*ghost, TRUE);
  gst_element_add_pad(bin.get(), *ghost);
  // Joining the pipeline comes last, so the earlier error returns simply drop a bin that the
  // pipeline has never seen.
  if (!gst_bin_add(GST_BIN(pipeline), bin.get())) return Error("the consumer bin could not join the source pipeline");
  return bin;
}

// Accepts a null bin, and one that has already left the pipeline: the removal happens only while
// the pipeline is its direct parent. gst_object_get_parent returns a new reference, hence the
// unref.
void drop_bin(GstElement* pipeline, ElementPtr& bin) {
  if (!bin) return;
  gst_element_set_state(bin.get(), GST_STATE_NULL);
  GstObject* parent = gst_object_get_parent(GST_OBJECT(bin.get()));
  if (parent) {
    if (parent == GST_OBJECT(pipeline)) gst_bin_remove(GST_BIN(pipeline), bin.get());
    gst_object_unref(parent);
  }
  bin.reset();
}

// The chain's video encoder (the element whose class says "Encoder/Video")
// takes `caps` fields over whatever caps reach it.
Result<void> impose_encoder_caps(const std::vector<ElementPtr>& chain, const std::string& caps_text,
                                 const std::string& tag) {
  const std::string owner = tag == "[DeckLink]" ? "DeckLink" : tag;
  GstElement* encoder = nullptr;
  // The loop does not stop at a match, so with several video encoders in the chain the last one is
  // used. Elements without a factory are skipped.
  for (const auto& e : chain) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (klass && std::string_view(klass).find("Encoder/Video") != std::string_view::npos) encoder = e.get();
  }
  if (!encoder) return Error(fmt::format("{} Vexor encoder chain has no video encoder", owner));
  PadPtr sink(gst_element_get_static_pad(encoder, "sink"));
  if (!sink) return Error(fmt::format("{} Vexor video encoder has no sink pad", owner));
  encoding::CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
  if (!caps) return Error(fmt::format("{} Vexor colour caps do not parse: {}", owner, caps_text));
  output_consumer::install_caps_override_probe(sink.get(), caps.get());
  return ok();
}

}  // namespace

// Works on a partly built feed and can be repeated, since missing pads and bins are skipped and
// released ones are reset. In each half the tee pad goes before the bin: a bin set to NULL while
// still linked would answer "flushing" to the tee. Unlike TeeLinks::release_when_idle, this does
// not wait for the pad to be idle.
void remove_rtp_feed(GstElement* pipeline, RtpFeed& feed) {
  auto release = [](ElementPtr& tee, PadPtr& pad) {
    if (!pad) return;
    if (GstPad* peer = gst_pad_get_peer(pad.get())) {
      gst_pad_unlink(pad.get(), peer);
      gst_object_unref(peer);
    }
    gst_element_release_request_pad(tee.get(), pad.get());
    pad.reset();
  };
  release(feed.links.video_tee, feed.links.video_pad);
  drop_bin(pipeline, feed.video_bin);
  release(feed.links.audio_tee, feed.links.audio_pad);
  drop_bin(pipeline, feed.audio_bin);
}

// With a target port, the caller's ports are used and the counter does not move. Without one, a
// consecutive pair is taken and any audio_port passed in is replaced: a counter of 5000 gives
// video 5000 and audio 5001, and becomes 5002. The returned audio port is the chosen one even when
// needs_audio is false.
std::optional<std::uint16_t> take_feed_ports(RtpFeedRequest& req, std::optional<std::uint16_t> target_port,
                                             std::optional<std::uint16_t> audio_port, bool needs_audio,
                                             std::uint16_t& port_counter) {
  if (target_port) {
    req.video_port = *target_port;
  } else {
    req.video_port = port_counter;
    audio_port = static_cast<std::uint16_t>(port_counter + 1);
    port_counter = static_cast<std::uint16_t>(port_counter + 2);
  }
  // Left unset, req.audio_port makes attach_rtp_feed build no audio branch.
  if (needs_audio) req.audio_port = audio_port;
  return audio_port;
}

void set_feed_encoding(RtpFeedRequest& req, std::optional<std::uint64_t> ssrc, std::optional<std::uint32_t> width,
                       std::optional<std::uint32_t> height, std::optional<std::uint32_t> framerate,
                       std::optional<std::uint64_t> bitrate_kbps) {
  if (ssrc) req.ssrc = static_cast<std::uint32_t>(*ssrc);
  req.width = width;
  req.height = height;
  req.framerate = framerate;
  // Requests carry kbps and the encoder takes bits per second: the default of 2500 becomes
  // 2500000.
  req.bitrate_bps = bitrate_kbps.value_or(2500) * 1000;
}

// Builds the video chain as loose elements, wraps it in a bin, starts it and only then links it to
// the tee; the audio branch repeats this in a second bin when an audio port is set. An error in
// the audio half also removes the finished video half, so the caller gets a whole feed or none.
Result<RtpFeed> attach_rtp_feed(GstElement* pipeline, GstElement* video_tee, GstElement* audio_tee,
                                const RtpFeedRequest& r) {
  const bool ndi = r.owner == FeedOwner::Ndi;
  // A leaky queue drops its oldest buffers when full, so a slow encoder loses frames instead of
  // blocking the tee. The Aja feed keeps a blocking queue and so passes back-pressure to the
  // source.
  const bool leaky = r.owner != FeedOwner::Aja;
  const std::string tag = ndi ? "[NDI]" : r.owner == FeedOwner::Aja ? "[Aja]" : "[DeckLink]";
  const std::string& id = r.consumer_id;
  RtpFeed feed;
  // Needed from the moment video_bin is in the pipeline. Before that, plain error returns are
  // enough, because the elements are still owned by local variables.
  auto fail = [&](Error e) -> Result<RtpFeed> {
    remove_rtp_feed(pipeline, feed);
    return e;
  };

  std::vector<ElementPtr> video;
  {
    auto q = make("queue");
    if (!q) return q.error();
    // Only the buffer limit is changed; the queue's default byte and time limits still apply, so
    // large raw frames can fill it before ten are waiting.
    g_object_set(q->get(), "max-size-buffers", 10u, nullptr);
    if (leaky) gst_util_set_object_arg(G_OBJECT(q->get()), "leaky", "downstream");
    video.push_back(std::move(q.value()));
  }
  if (!ndi) {
    auto conv = make("videoconvert", "videoconvert-enc-" + id);
    if (!conv) return conv.error();
    g_object_set(conv->get(), "n-threads", 4u, nullptr);
    video.push_back(std::move(conv.value()));
  }
  // Scaling needs both dimensions; a width or height on its own is ignored.
  if (r.width && r.height) {
    log::linef("[native-worker] {} Configuring resolution override for {}: {}x{}", tag, id, *r.width, *r.height);
    auto scale = make("videoscale", "videoscale-" + id);
    if (!scale) return scale.error();
    auto caps = make_capsfilter("capsfilter-res-" + id,
                                gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, static_cast<int>(*r.width),
                                                    "height", G_TYPE_INT, static_cast<int>(*r.height), nullptr));
    if (!caps) return caps.error();
    video.push_back(std::move(scale.value()));
    video.push_back(std::move(caps.value()));
  }
  // The rate is a whole number of frames per second, so 30 becomes the fraction 30/1. videorate
  // drops or repeats frames to meet it.
  if (r.framerate) {
    log::linef("[native-worker] {} Configuring framerate override for {}: {} fps", tag, id, *r.framerate);
    auto rate = make("videorate", "videorate-" + id);
    if (!rate) return rate.error();
    auto caps = make_capsfilter("capsfilter-fps-" + id,
                                gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION,
                                                    static_cast<int>(*r.framerate), 1, nullptr));
    if (!caps) return caps.error();
    video.push_back(std::move(rate.value()));
    video.push_back(std::move(caps.value()));
  }
  auto enc = encoding::create_video_encoder("low-latency-live", "h264", r.bitrate_bps, nullptr);
  if (!enc) {
    if (ndi) {
      log::linef("[native-worker] [NDI] Failed to create encoder via encoding module: {}", enc.error().full_text());
      return Error(fmt::format("Encoder creation failed: {}", enc.error().full_text()));
    }
    return Error(fmt::format("{} Encoder creation failed for {}: {}", tag, id, enc.error().full_text()));
  }
  // Has to happen before the loop below moves the elements out of enc, as the encoder is searched
  // for in that list.
  if (r.encoder_input_caps) {
    if (auto imposed = impose_encoder_caps(enc->elements, *r.encoder_input_caps, tag); !imposed) return imposed.error();
  }
  if (ndi) {
    log::linef("[native-worker] [NDI] Created encoder via encoding module for {} (bitrate: {} kbps, {} elements)", id,
               r.bitrate_bps / 1000, enc->elements.size());
  }
  for (auto& e : enc->elements) video.push_back(std::move(e));
  {
    auto pay = make("rtph264pay");
    if (!pay) return pay.error();
    g_object_set(pay->get(), "config-interval", 1, "pt", 96u, nullptr);
    if (r.ssrc) {
      g_object_set(pay->get(), "ssrc", *r.ssrc, nullptr);
      log::linef("[native-worker] {} Setting SSRC for {}: {}", tag, id, *r.ssrc);
    } else {
      log::linef("[native-worker] {} No SSRC provided for {}, rtppay will generate random SSRC", tag, id);
    }
    // Not async: a sink joining a playing pipeline must not make it wait
    // for a preroll (and hold every other branch) until its first buffer.
    auto sink = make("udpsink");
    if (!sink) return sink.error();
    // With sync off, packets leave as soon as they are encoded instead of waiting for their clock
    // time.
    g_object_set(sink->get(), "host", r.host.c_str(), "port", static_cast<int>(r.video_port), "sync", FALSE, "async", FALSE,
                 nullptr);
    video.push_back(std::move(pay.value()));
    video.push_back(std::move(sink.value()));
  }
  auto vbin = bin_of(pipeline, "consumer_bin_" + id, video, tag, id, true);
  if (!vbin) return vbin.error();
  feed.video_bin = std::move(vbin.value());
  // The branch runs before the tee feeds it: a buffer reaching pads that are
  // not active yet answers "flushing" up the tee and stops the source's
  // streaming thread, and with it every other output of the source.
  log::linef("[native-worker] {} Syncing bin state with parent pipeline for {}", tag, id);
  if (!gst_element_sync_state_with_parent(feed.video_bin.get())) {
    return fail(Error(fmt::format("{} consumer {} failed to sync state with parent pipeline", tag, id)));
  }
  log::linef("[native-worker] {} Requesting video tee pad and linking to bin for {}", tag, id);
  {
    PadPtr ghost(gst_element_get_static_pad(feed.video_bin.get(), "sink"));
    auto vp = link_tee_pad(video_tee, ghost.get(), "Failed to request video tee pad");
    if (!vp) return fail(vp.error());
    feed.links.video_tee = ref_element(video_tee);
    feed.links.video_pad = std::move(vp.value());
  }
  log::linef("[native-worker] {} Video branch setup complete for {}", tag, id);

  // Without an audio port the feed is complete here, with the audio fields of feed empty.
  if (!r.audio_port) return feed;
  log::linef("[native-worker] {} Adding audio branch for {}", tag, id);
  std::vector<ElementPtr> audio;
  {
    auto q = make("queue");
    if (!q) return fail(q.error());
    g_object_set(q->get(), "max-size-buffers", 10u, nullptr);
    if (leaky) gst_util_set_object_arg(G_OBJECT(q->get()), "leaky", "downstream");
    audio.push_back(std::move(q.value()));
  }
  auto aenc = encoding::create_audio_encoder("opus", 128000);
  if (!aenc) return fail(Error(fmt::format("{} Audio encoder creation failed for {}: {}", tag, id, aenc.error().full_text())));
  for (auto& e : *aenc) audio.push_back(std::move(e));
  {
    auto pay = make("rtpopuspay");
    if (!pay) return fail(pay.error());
    g_object_set(pay->get(), "pt", 111u, nullptr);
    // Audio takes the SSRC after the video's, so that the two streams can be told apart: video
    // 1000 gives audio 1001. With none given, each payloader picks its own.
    if (r.ssrc) g_object_set(pay->get(), "ssrc", static_cast<guint>(*r.ssrc + 1u), nullptr);
    auto sink = make("udpsink");
    if (!sink) return fail(sink.error());
    g_object_set(sink->get(), "host", r.host.c_str(), "port", static_cast<int>(*r.audio_port), "sync", FALSE, "async",
                 FALSE, nullptr);
    audio.push_back(std::move(pay.value()));
    audio.push_back(std::move(sink.value()));
  }
  auto abin = bin_of(pipeline, "consumer_audio_bin_" + id, audio, tag, id, false);
  if (!abin) return fail(abin.error());
  feed.audio_bin = std::move(abin.value());
  // As with video, the bin follows the pipeline's state before the audio tee is linked to it.
  if (!gst_element_sync_state_with_parent(feed.audio_bin.get())) {
    return fail(Error(fmt::format("{} consumer {} failed to sync the audio branch with the parent pipeline", tag, id)));
  }
  {
    PadPtr ghost(gst_element_get_static_pad(feed.audio_bin.get(), "sink"));
    auto ap = link_tee_pad(audio_tee, ghost.get(), "Failed to request audio tee pad");
    if (!ap) return fail(ap.error());
    feed.links.audio_tee = ref_element(audio_tee);
    feed.links.audio_pad = std::move(ap.value());
  }
  return feed;
}

// ---- SRT output keys --------------------------------------------------------------

SrtKeyDialect card_srt_keys() {
  // These settings tell the shared SRT key reader how card outputs spell and default their keys.
  // Changing one alters how existing commands are read, not just how the output is built.
  SrtKeyDialect d;
  d.passphrase_key = "srtPassphrase";
  d.bitrate_in_kbps = true;
  // Expressed in bits per second although the command's key is in kbps: 6000000 here equals 6000
  // in the key's unit.
  d.default_bitrate_bps = 6000000;
  d.tc_fps_key = "tcFpsHint";
  d.reads_stamper_source = false;
  d.reads_pixel_format = false;
  d.reads_audio_level = false;
  d.include_audio_default = true;
  d.include_audio_any_type = true;
  d.auto_encoder_is_none = true;
  d.none_hdr_is_none = true;
  d.check_colour_first = true;
  return d;
}

// Log form of an optional text: a value prints as Some("bt709"), an absent one as None, which
// keeps an empty string distinguishable from no value.
std::string some_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

Result<output_consumer::SrtOutputBin> build_joining_srt_output(const output_consumer::SrtOutputParams& out,
                                                               const std::string& fps_label) {
  // ZT_TRY declares built in this scope and, on an error, returns that error from the enclosing
  // function.
  ZT_TRY(built, output_consumer::build_srt_output_bin(out));
  fps_state::install_caps_probe(built.video_input.get(), fps_label, built.fps);
  // An async sink would make the already playing pipeline wait for its preroll when the bin joins.
  if (built.srt_sink) g_object_set(built.srt_sink.get(), "async", FALSE, nullptr);
  return built;
}

// The URL is logged only after mask_passphrases, since an SRT URL can carry its passphrase in the
// query.
Result<output_consumer::SrtOutputBin> build_card_srt_output(const output_consumer::SrtOutputParams& out,
                                                            std::string_view owner, const std::string& id,
                                                            std::uint32_t device) {
  log::linef("[native-worker] {} Adding SRT consumer {} to device {} -> {} (target={}x{}, depth={}, chroma={}, "
             "primaries={}, transfer={}, matrix={}, hdr={})",
             owner, id, device, output_consumer::mask_passphrases(out.srt_url), log::debug_opt(out.target_width),
             log::debug_opt(out.target_height), log::debug_opt(out.bit_depth), some_text(out.chroma),
             some_text(out.colour_primaries), some_text(out.colour_transfer), some_text(out.colour_matrix),
             some_text(out.hdr_mode));
  // Drops the owner's closing bracket to fit the id inside it: "[DeckLink]" with id c1 gives
  // "[DeckLink c1]". The owner must therefore end in a bracket.
  return build_joining_srt_output(out, fmt::format("{} {}]", owner.substr(0, owner.size() - 1), id));
}

// Adds to the shared reader what the command's keys do not supply: the consumer id and the log
// tag, both chosen by the caller.
Result<output_consumer::SrtOutputParams> read_srt_output_keys(const Params& p, const std::string& consumer_id,
                                                              const std::string& tag, const SrtKeyDialect& d) {
  ZT_TRY(keys, output_consumer::read_srt_output_keys(p, d));
  output_consumer::SrtOutputParams o = std::move(keys.params);
  o.consumer_id = consumer_id;
  o.tag = tag;
  return o;
}

}  // namespace zentor::inputs
