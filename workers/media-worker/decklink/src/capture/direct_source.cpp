// The direct DeckLink source: a pipeline that never depends on the card. A
// no-signal placeholder (black video with a caption, silence) feeds two input
// selectors ahead of the tees; the capture bin with the card's elements is
// added beside it by the watchdog, which switches the selectors.
#include <fmt/format.h>

#include <gst/audio/audio.h>

#include <initializer_list>

#include "capture/capture.h"
#include "capture/threads.h"
#include "capture/timings.h"
#include "status/colour_report.h"
#include "zentor/core/log.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/inputs/source_pipeline.h"

namespace zentor::decklink {

namespace {

using encoding::pipeline::ElementSpec;
using inputs::add_element;
using inputs::link_chain;

// One counter serves every device and is never set back, so a replacement bin can't share element
// names with one still being detached; a GStreamer bin refuses a second child of the same name. If
// device 0 opens first and device 1 next, their bins are "dl-capture-bin-0-0" and
// "dl-capture-bin-1-1".
std::atomic<std::uint64_t> g_capture_bins{0};

// Requests a sink pad of `selector` and links `from`'s "src" pad to it.
Result<PadPtr> link_to_selector(GstElement* from, GstElement* selector, const char* no_pad) {
  PadPtr sel_pad(gst_element_request_pad_simple(selector, "sink_%u"));
  if (!sel_pad) return Error(no_pad);
  PadPtr src(gst_element_get_static_pad(from, "src"));
  if (!src || gst_pad_link(src.get(), sel_pad.get()) != GST_PAD_LINK_OK) {
    // Dropping our reference would leave the requested pad on the selector, so it is released
    // explicitly. On success the caller keeps the pad, because it is the value that "active-pad"
    // takes later.
    gst_element_release_request_pad(selector, sel_pad.get());
    return Error(fmt::format("{}: link refused", no_pad));
  }
  return sel_pad;
}

// Capture probes: the frame time and the colour of what the card delivers.
// They live on a pad inside the source pipeline, so they hold nothing that
// holds the pipeline (the capture context's elements do): the pipeline would
// keep itself alive, with its bus and threads, after its stop.
struct ProbeContext {
  // Shared by every capture bin of one source, as it comes from the capture context; a new bin
  // carries on from the time the previous one left here.
  std::shared_ptr<std::atomic<std::uint64_t>> last_frame;
  ColourScope scope;
};

GstPadProbeReturn last_frame_time_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  // Runs on the streaming thread for each buffer, so it does no more than one atomic store and
  // takes no lock.
  static_cast<ProbeContext*>(data)->last_frame->store(mono_ms());
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn capture_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The probe sees all serialized and other downstream events, such as stream-start, segment and
  // tags; the picture format travels in the caps event alone. Returning OK lets each of them pass.
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  const ProbeContext& ctx = *static_cast<ProbeContext*>(data);
  const std::uint64_t last = ctx.last_frame->load();
  // Zero means that no frame has come yet and is tested first, so it is not taken for a very old
  // time. Caps travel ahead of the buffers they describe: the first caps of a new source find 0
  // here and are reported without signal, while a format change during running capture finds a
  // fresh time.
  const bool has_signal = last != 0 && age_ms(mono_ms(), last) < static_cast<std::uint64_t>(timings().signal_fresh.count());
  GstCaps* caps = nullptr;
  // The caps stay owned by the event, so they are not unreffed here and are valid only while the
  // event is.
  gst_event_parse_caps(event, &caps);
  emit_colour_metadata_current(ctx.scope, has_signal, caps);
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::string placeholder_caption(std::uint32_t device) {
  // Widened to 64 bits before the addition, so the highest device number can't wrap to 0. Device 0
  // is shown as "DeckLink 1".
  return fmt::format("DeckLink {}: No Signal", static_cast<std::uint64_t>(device) + 1);
}

// Nothing means that the "channels" property is left unset. An unsupported count does not fail the
// source: with 6, the card captures its default while the caps filter ahead of the audio tee still
// asks for 6, and audioconvert has to bridge the two.
std::optional<std::string> audio_channels_nick(std::uint32_t channels) {
  switch (channels) {
    case 2: return std::nullopt;
    case 8: return "8";
    case 16: return "16";
    case 0: return "max";
    default:
      log::linef("[native-worker] [DeckLink] Warning: Unsupported audio channel count {}, using default (2)", channels);
      return std::nullopt;
  }
}

std::optional<std::uint64_t> multichannel_mask(std::uint32_t channels) {
  if (channels != 8 && channels != 16) return std::nullopt;
  const std::uint64_t fallback = gst_audio_channel_get_fallback_mask(static_cast<gint>(channels));
  // A mask needs as many set bits as there are channels. Without a standard layout the lowest bits
  // are taken: 8 channels give 0x100 - 1 = 0xff and 16 give 0xffff. The 64-bit one keeps the shift
  // in the type of the mask.
  return fallback != 0 ? fallback : (std::uint64_t{1} << channels) - 1;
}

// The whole text is rebuilt on each call, so an empty status also removes a second line set
// earlier.
void set_placeholder_text(const CaptureContext& ctx, std::string_view status) {
  std::string text = placeholder_caption(ctx.device);
  if (!status.empty()) text = fmt::format("{}\n{}", text, status);
  g_object_set(ctx.elements->overlay.get(), "text", text.c_str(), nullptr);
}

void switch_to_placeholder(const CaptureContext& ctx) {
  const CaptureElements& el = *ctx.elements;
  g_object_set(el.video_selector.get(), "active-pad", el.placeholder_video_pad.get(), nullptr);
  g_object_set(el.audio_selector.get(), "active-pad", el.placeholder_audio_pad.get(), nullptr);
  ctx.health->signal_present.store(false);
  // `fetch_add` returns the old value, so one is added to get the generation this call made: from
  // 4 the report carries 5. Loading the counter again instead could pick up a later bump by
  // another thread.
  const std::uint64_t g = ctx.generation->fetch_add(1) + 1;
  emit_placeholder_report(ctx.colour_scope(), g);
}

// Moves the selectors and nothing else: `signal_present` and the generation are left to the
// caller, unlike in `switch_to_placeholder`. The capture must have joined the pipeline and not
// been detached, since the live pads are null before and after that.
void switch_to_live(const CaptureContext& ctx, const AttachedCapture& attached) {
  const CaptureElements& el = *ctx.elements;
  g_object_set(el.video_selector.get(), "active-pad", attached.live_video_pad.get(), nullptr);
  g_object_set(el.audio_selector.get(), "active-pad", attached.live_audio_pad.get(), nullptr);
}

// ---- Capture bin ------------------------------------------------------------------

namespace {

void on_card_signal(GObject* src, GParamSpec*, gpointer data) {
  gboolean present = FALSE;
  // The notification carries no value, so the property is read back from the element.
  g_object_get(src, "signal", &present, nullptr);
  static_cast<std::shared_ptr<std::atomic<int>>*>(data)->get()->store(present ? 1 : 0);
}

// The first error a bin without a parent posted on its own bus.
std::optional<std::pair<std::string, bool>> bus_error(GstBus* bus) {
  // Popping with a filter discards the other messages queued ahead of the error. The bool in the
  // result tells whether the resource was busy, which `open_capture_bin` words differently from
  // other failures.
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    // The text is copied into the pair before the GError that owns it is freed.
    std::pair<std::string, bool> out{err ? err->message : "unknown error",
                                     err && err->domain == GST_RESOURCE_ERROR && err->code == GST_RESOURCE_ERROR_BUSY};
    if (err) g_error_free(err);
    gst_message_unref(m);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Up to the READY step an early return needs no clean-up: the elements are still in NULL and
// belong to the bin, which goes when `attached` does.
Result<AttachedPtr> open_capture_bin(const CaptureContext& ctx) {
  const std::uint32_t n = ctx.device;
  const std::uint64_t k = g_capture_bins.fetch_add(1);
  auto name = [&](const char* what) { return fmt::format("dl-capture-{}-{}-{}", what, n, k); };
  auto attached = std::make_shared<AttachedCapture>();
  attached->bin = gst::adopt_element(gst_bin_new(name("bin").c_str()));
  GstElement* bin = attached->bin.get();

  // With "drop-no-signal-frames" the element pushes no frames while the card has no input. The
  // buffer probe below then stops updating `last_frame`, so the age of that time tells whether a
  // picture is arriving.
  ElementSpec vsrc = ElementSpec::new_("decklinkvideosrc")
                         .with_name(name("videosrc"))
                         .with_int("device-number", static_cast<std::int32_t>(n))
                         .with_uint("buffer-size", 8)
                         .with_bool("do-timestamp", true)
                         .with_bool("drop-no-signal-frames", true);
  // "auto" leaves the property unset, so the element's own default applies; `check_card_enum` in
  // the manager skips the same word.
  if (ctx.video_connection != "auto") vsrc = std::move(vsrc).with_str("connection", ctx.video_connection);
  if (ctx.video_mode != "auto") vsrc = std::move(vsrc).with_str("mode", ctx.video_mode);
  ElementSpec asrc = ElementSpec::new_("decklinkaudiosrc")
                         .with_name(name("audiosrc"))
                         .with_int("device-number", static_cast<std::int32_t>(n))
                         .with_uint("buffer-size", 8)
                         .with_bool("do-timestamp", true);
  if (ctx.audio_connection != "auto") asrc = std::move(asrc).with_str("connection", ctx.audio_connection);
  if (auto nick = audio_channels_nick(ctx.audio_channels)) asrc = std::move(asrc).with_str("channels", *nick);

  auto v = add_element(bin, std::move(vsrc));
  if (!v) return v.error();
  // Leaking downstream drops the oldest buffers when the queue is full, so a slow pipeline costs
  // frames instead of blocking the card's streaming thread. The queue's default byte and time
  // limits apply beside the count, and large frames can fill it before there are 8.
  auto vq = add_element(bin, ElementSpec::new_("queue").with_name(name("vqueue")).with_uint("max-size-buffers", 8).with_str("leaky", "downstream"));
  if (!vq) return vq.error();
  auto a = add_element(bin, std::move(asrc));
  if (!a) return a.error();
  auto aq = add_element(bin, ElementSpec::new_("queue").with_name(name("aqueue")).with_uint("max-size-buffers", 32).with_str("leaky", "downstream"));
  if (!aq) return aq.error();
  // A card delivers 8 or 16 embedded channels without positions, and
  // GStreamer cannot mix such channels into another count: a stereo output
  // of the capture would refuse them and hold the whole audio path. The
  // channels are given positions here (channels 1 and 2 front left and
  // right), so every output can take them.
  GstElement* apositions = nullptr;
  if (auto mask = multichannel_mask(ctx.audio_channels)) {
    // Joining without replacing merges the mask into the caps that arrive and keeps their format,
    // rate and channel count. For a count of 0 ("max") there is no mask, hence no setter, and the
    // audio passes as delivered.
    auto setter = add_element(bin, ElementSpec::new_("capssetter")
                                       .with_name(name("apositions"))
                                       .with_string("caps", fmt::format("audio/x-raw,channel-mask=(bitmask){:#x}", *mask))
                                       .with_bool("join", true)
                                       .with_bool("replace", false));
    if (!setter) return setter.error();
    apositions = *setter;
  }
  for (auto r : {link_chain({*v, *vq}), apositions ? link_chain({*a, apositions, *aq}) : link_chain({*a, *aq})}) {
    if (!r) return r.error();
  }
  // `join_capture_bin` looks these two ghost pads up by name, so the names must stay the same in
  // both places.
  for (auto [queue, ghost_name] : {std::pair{*vq, "video_src"}, std::pair{*aq, "audio_src"}}) {
    PadPtr target(gst_element_get_static_pad(queue, "src"));
    GstPad* ghost = gst_ghost_pad_new(ghost_name, target.get());
    if (!ghost || !gst_element_add_pad(bin, ghost)) return Error(fmt::format("failed to expose {}", ghost_name));
  }
  {
    // The pad lies behind the video queue, so the probes see frames that leave the queue, not
    // those it dropped. Each probe gets its own heap copy of the context, deleted by its destroy
    // callback; the copies still share one `last_frame`.
    PadPtr vghost(gst_element_get_static_pad(bin, "video_src"));
    const ProbeContext probe{ctx.last_frame, ctx.colour_scope()};
    gst_pad_add_probe(vghost.get(), GST_PAD_PROBE_TYPE_BUFFER, last_frame_time_probe, new ProbeContext(probe),
                      [](gpointer d) { delete static_cast<ProbeContext*>(d); });
    gst_pad_add_probe(vghost.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, capture_caps_probe, new ProbeContext(probe),
                      [](gpointer d) { delete static_cast<ProbeContext*>(d); });
  }
  // The installed element may lack this property; `card_signal` then stays at -1. The handler owns
  // a copy of the shared pointer, so a late notification still has a valid place to store to.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(*v), "signal")) {
    g_signal_connect_data(*v, "notify::signal", G_CALLBACK(on_card_signal),
                          new std::shared_ptr<std::atomic<int>>(attached->card_signal),
                          [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(d); },
                          GConnectFlags(0));
  }

  // The card opens here, away from the source pipeline: a driver that blocks
  // in its open holds only this thread.
  gst::BusPtr bus(gst_bus_new());
  // A bin outside a pipeline has no bus of its own, and the reason for a failed open would be
  // lost. This temporary one collects it and is taken off again before the bin joins, where the
  // pipeline supplies its own.
  gst_element_set_bus(bin, bus.get());
  const bool opened = gst_element_set_state(bin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  auto error = bus_error(bus.get());
  if (!opened) {
    // Elements must be back in NULL before their last reference goes, also after a failed change
    // to READY, as some of them may have got there.
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_element_set_bus(bin, nullptr);
    // `await_first_capture` tests the last failure text for the beginning "the card is busy" to
    // choose its message, so this wording can't be changed alone.
    if (error && error->second) return Error(fmt::format("the card is busy: {}", error->first));
    return Error(fmt::format("the card failed to open: {}", error ? error->first : "Element failed to change its state"));
  }
  gst_element_set_bus(bin, nullptr);
  return attached;
}

// Accepts a null capture or bin. The bin object itself stays until the last holder of `attached`
// lets go.
void close_unjoined_bin(const AttachedPtr& attached) {
  if (attached && attached->bin) gst_element_set_state(attached->bin.get(), GST_STATE_NULL);
}

Result<void> join_capture_bin(const CaptureContext& ctx, const AttachedPtr& attached) {
  GstElement* bin = attached->bin.get();
  const CaptureElements& el = *ctx.elements;
  // Held for the whole join. `detach_capture_bin` takes the same lock, so the two can't change the
  // pipeline and the selectors of one source at the same time.
  std::lock_guard lock(ctx.guard->mu);
  if (ctx.guard->stopping) {
    close_unjoined_bin(attached);
    return Error("the source is stopping");
  }
  if (!gst_bin_add(GST_BIN(el.pipeline.get()), bin)) {
    close_unjoined_bin(attached);
    return Error("failed to add the capture bin to the source pipeline");
  }
  // From here on a failure takes the bin out again.
  auto undo = [&](Error e) -> Result<void> {
    // The bin is stopped before it leaves the pipeline, and `attached` keeps it alive through the
    // removal. A pad not yet requested is null and skipped: when the video link fails, only the
    // video pad is given back. Resetting the pads keeps a failed capture from looking like a live
    // one.
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(el.pipeline.get()), bin);
    for (auto [pad, selector] : {std::pair{&attached->live_video_pad, el.video_selector.get()},
                                 std::pair{&attached->live_audio_pad, el.audio_selector.get()}}) {
      if (*pad) gst_element_release_request_pad(selector, pad->get());
      pad->reset();
    }
    return e;
  };
  PadPtr vghost(gst_element_get_static_pad(bin, "video_src"));
  PadPtr aghost(gst_element_get_static_pad(bin, "audio_src"));
  // The new pads stand beside the placeholder's, which remain active, so the output does not
  // change until `switch_to_live` is called.
  attached->live_video_pad.reset(gst_element_request_pad_simple(el.video_selector.get(), "sink_%u"));
  if (!attached->live_video_pad) return undo(Error("Failed to request live video selector pad"));
  if (gst_pad_link(vghost.get(), attached->live_video_pad.get()) != GST_PAD_LINK_OK) {
    return undo(Error("Failed to link the capture video to its selector pad"));
  }
  attached->live_audio_pad.reset(gst_element_request_pad_simple(el.audio_selector.get(), "sink_%u"));
  if (!attached->live_audio_pad) return undo(Error("Failed to request live audio selector pad"));
  if (gst_pad_link(aghost.get(), attached->live_audio_pad.get()) != GST_PAD_LINK_OK) {
    return undo(Error("Failed to link the capture audio to its selector pad"));
  }
  // Started after both links are made: a source that pushes into an unlinked pad gets a not-linked
  // error and stops streaming.
  if (!gst_element_sync_state_with_parent(bin)) {
    return undo(Error(fmt::format("capture bin {} failed to start: {}", GST_OBJECT_NAME(bin),
                                  "Element failed to change its state")));
  }
  GstState state = GST_STATE_VOID_PENDING;
  // A timeout of 0 makes this a look, not a wait, so the guard isn't held while the card starts. A
  // change still in progress is accepted; a failure already known is undone.
  if (gst_element_get_state(bin, &state, nullptr, 0) == GST_STATE_CHANGE_FAILURE) {
    return undo(Error(fmt::format("capture bin {} failed to start: {}", GST_OBJECT_NAME(bin),
                                  "Element failed to change its state")));
  }
  return ok();
}

// The open runs before the guard is taken, so a slow driver doesn't hold it. If the join fails it
// has already closed the bin, and nothing is left to do here.
Result<AttachedPtr> build_decklink_capture_bin(const CaptureContext& ctx) {
  ZT_TRY(attached, open_capture_bin(ctx));
  if (auto r = join_capture_bin(ctx, attached); !r) return r.error();
  return attached;
}

void detach_capture_bin(const CaptureContext& ctx, const AttachedPtr& attached) {
  if (!attached || !attached->bin) return;
  GstElement* bin = attached->bin.get();
  const CaptureElements& el = *ctx.elements;
  std::lock_guard lock(ctx.guard->mu);
  if (ctx.guard->stopping) return;
  // The guard stays locked while the driver closes the card, so a join for the same source waits
  // until this is done.
  gst_element_set_state(bin, GST_STATE_NULL);
  // The parent is null for a bin that never joined or was already removed. A repeated call
  // therefore finds no parent and null pads, and changes nothing in the pipeline.
  if (GstObject* parent = gst_object_get_parent(GST_OBJECT(bin))) {
    gst_bin_remove(GST_BIN(parent), bin);
    gst_object_unref(parent);
  }
  for (auto [pad, selector] : {std::pair{&attached->live_video_pad, el.video_selector.get()},
                               std::pair{&attached->live_audio_pad, el.audio_selector.get()}}) {
    if (!*pad) continue;
    // A link may remain after the bin's removal and is undone before the pad goes back to the
    // selector. The peer comes with a reference of its own, which must be dropped.
    if (GstPad* peer = gst_pad_get_peer(pad->get())) {
      gst_pad_unlink(peer, pad->get());
      gst_object_unref(peer);
    }
    gst_element_release_request_pad(selector, pad->get());
    pad->reset();
  }
}

void spawn_detach(const CaptureContext& ctx, AttachedPtr attached) {
  // The job holds copies of the context and the capture, so the elements and pads it works on live
  // until it ends, even if the caller drops its own at once.
  if (!spawn_named(fmt::format("dl-detach-{}", ctx.device), [ctx, attached] { detach_capture_bin(ctx, attached); })) {
    log::linef("[native-worker] [DeckLink] device {} could not start a detach thread; the capture bin stays until "
               "the source stops",
               ctx.device);
  }
}

// ---- The pipeline ---------------------------------------------------------------

Result<SourcePtr> create_decklink_source(std::uint32_t device, const SourceOptions& o) {
  // Success means that the placeholder is playing, not that the card works: the card is not opened
  // here. What becomes of the capture shows later in `health`, which `await_first_capture`
  // watches.
  auto s = std::make_unique<DeckLinkSource>();
  s->source_key = next_source_key(device);
  s->video_connection = o.video_connection;
  s->video_mode = o.video_mode;
  s->audio_connection = o.audio_connection;
  s->device = device;
  s->audio_channels = o.audio_channels;
  log::linef("[native-worker] \U0001f680 Creating DeckLink Source pipeline for device {}", device);

  const std::string pname = fmt::format("decklink_src_{}", device);
  s->pipeline = gst::adopt_element(inputs::new_source_pipeline(pname));
  if (!s->pipeline) return Error("failed to create pipeline " + pname);
  GstElement* pipeline = s->pipeline.get();
  auto named = [&](const char* what) { return fmt::format("{}-{}", what, device); };
  // "audioChannels" 0 ("max") is only known once the card delivers: the
  // caps filter leaves the channel count free then.
  const std::string audio_caps =
      o.audio_channels == 0 ? std::string("audio/x-raw,rate=48000")
                            : fmt::format("audio/x-raw,rate=48000,channels={}", o.audio_channels);
  struct Made {
    ElementSpec spec;
    GstElement** out;
  };
  // The live test sources run at clock pace like a card, and with "sync-streams" off a switch
  // doesn't wait for the two inputs to line up. Audio reaches its tee at 48000 Hz whichever input
  // is active. Video has no fixed caps behind its selector, so its size and rate can change with
  // the switch.
  GstElement *ph_vsrc, *ph_overlay, *ph_vcaps, *ph_vqueue, *vselector, *vconvert, *vtee, *ph_asrc, *ph_aqueue,
      *aselector, *aconvert, *aresample, *acaps, *atee;
  // Taken by value because the entries of an initializer list are const; the spec can then be
  // moved out of the copy. The order of the entries does not set the data path, which the link
  // chains below do.
  for (Made m : std::initializer_list<Made>{
           {ElementSpec::new_("videotestsrc").with_name(named("ph-videosrc")).with_str("pattern", "black").with_bool("is-live", true), &ph_vsrc},
           {ElementSpec::new_("textoverlay")
                .with_name(named("ph-overlay"))
                .with_string("text", placeholder_caption(device))
                .with_str("valignment", "center")
                .with_str("halignment", "center")
                .with_str("font-desc", "Sans Bold 16"),
            &ph_overlay},
           {ElementSpec::new_("capsfilter")
                .with_name(named("ph-vcaps"))
                .with_str("caps", "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1"),
            &ph_vcaps},
           {ElementSpec::new_("queue").with_name(named("ph-vqueue")), &ph_vqueue},
           {ElementSpec::new_("input-selector").with_name(named("dl-vselector")).with_bool("sync-streams", false), &vselector},
           {ElementSpec::new_("videoconvert").with_name("videoconvert-before-tee").with_uint("n-threads", 4), &vconvert},
           {ElementSpec::new_("tee").with_name("video-tee").with_bool("allow-not-linked", true), &vtee},
           {ElementSpec::new_("audiotestsrc").with_name(named("ph-audiosrc")).with_str("wave", "silence").with_bool("is-live", true), &ph_asrc},
           {ElementSpec::new_("queue").with_name(named("ph-aqueue")), &ph_aqueue},
           {ElementSpec::new_("input-selector").with_name(named("dl-aselector")).with_bool("sync-streams", false), &aselector},
           {ElementSpec::new_("audioconvert").with_name("audioconvert-before-tee"), &aconvert},
           {ElementSpec::new_("audioresample").with_name("audioresample-before-tee"), &aresample},
           {ElementSpec::new_("capsfilter").with_name("audio-capsfilter-before-tee").with_string("caps", audio_caps), &acaps},
           {ElementSpec::new_("tee").with_name("audio-tee").with_bool("allow-not-linked", true), &atee},
       }) {
    auto e = add_element(pipeline, std::move(m.spec));
    if (!e) return e.error();
    *m.out = *e;
  }
  // Each placeholder chain ends at its queue and each output chain begins at its selector. The gap
  // between them is closed by the requested pads below.
  for (auto r : {link_chain({ph_vsrc, ph_overlay, ph_vcaps, ph_vqueue}), link_chain({vselector, vconvert, vtee}),
                 link_chain({ph_asrc, ph_aqueue}), link_chain({aselector, aconvert, aresample, acaps, atee})}) {
    if (!r) return r.error();
  }
  auto vpad = link_to_selector(ph_vqueue, vselector, "Failed to request video selector placeholder pad");
  if (!vpad) return vpad.error();
  auto apad = link_to_selector(ph_aqueue, aselector, "Failed to request audio selector placeholder pad");
  if (!apad) return apad.error();
  // Chosen explicitly, so both outputs start on the placeholder before any capture pad exists.
  g_object_set(vselector, "active-pad", vpad->get(), nullptr);
  g_object_set(aselector, "active-pad", apad->get(), nullptr);

  for (GstElement* tee : {vtee, atee}) {
    if (auto r = inputs::add_keepalive_branch(pipeline, tee); !r) return r.error();
  }
  if (auto r = inputs::install_tee_flow_log(vtee, "[DeckLink]", device); !r) return r.error();

  // The local pointers are borrowed from the pipeline, so what the source keeps gets references of
  // its own.
  s->video_tee = ref_element(vtee);
  s->audio_tee = ref_element(atee);
  s->health = std::make_shared<CaptureHealth>();

  // Started before the pipeline plays, so that errors posted during start-up are read too. The
  // thread holds a pipeline reference and runs until `bus_stop` is set: each failure return after
  // this point must set it, or the thread would keep the pipeline alive.
  if (!spawn_named(fmt::format("dl-bus-{}", device),
                   [device, p = ref_element(pipeline), h = s->health, stop = s->bus_stop]() mutable {
                     capture_bus_watch_thread(device, std::move(p), std::move(h), std::move(stop));
                   })) {
    return Error("failed to spawn DeckLink bus watch");
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    s->bus_stop->store(true);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error(fmt::format("DeckLink source pipeline for device {} failed to start: Element failed to change its "
                             "state",
                             device));
  }
  log::linef("[native-worker] [DeckLink] Core pipeline PLAYING for device {} (placeholder active; watchdog owns "
             "capture attach)",
             device);

  // The watchdog's copy shares the source's counters, health, colour slot and guard, and holds its
  // own element references. It therefore needs no pointer to the source object, which is handed to
  // the caller.
  CaptureContext ctx;
  ctx.source_key = s->source_key;
  ctx.video_connection = s->video_connection;
  ctx.video_mode = s->video_mode;
  ctx.audio_connection = s->audio_connection;
  ctx.generation = s->generation;
  auto el = std::make_shared<CaptureElements>();
  el->pipeline = ref_element(pipeline);
  el->video_selector = ref_element(vselector);
  el->audio_selector = ref_element(aselector);
  // Moved out of the results: from here on the context owns the placeholder pads, which
  // `switch_to_placeholder` needs for each return from live capture.
  el->placeholder_video_pad = std::move(*vpad);
  el->placeholder_audio_pad = std::move(*apad);
  el->overlay = ref_element(ph_overlay);
  ctx.elements = std::move(el);
  ctx.health = s->health;
  ctx.colour = s->colour;
  ctx.guard = s->guard;
  ctx.device = device;
  ctx.audio_channels = s->audio_channels;
  // The last step that can fail, so no error path has to stop a running watchdog. By now the
  // pipeline is playing and the context is complete, and the thread may attach a capture at once.
  if (!spawn_named(fmt::format("dl-watchdog-{}", device), [ctx] { watchdog_thread(ctx); })) {
    s->bus_stop->store(true);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error("failed to spawn DeckLink capture watchdog");
  }
  return s;
}

}  // namespace zentor::decklink
