// The outputs of generator streams: SRT, NDI and DeckLink playout outputs
// built by the output services, the Vexor RTP preview feed, their removal
// and their statistics.
#include <fmt/format.h>

#include "generator_internal.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/ndi_output_bin.h"
#include "zentor/outputs/srt_output_keys.h"
#include "zentor/outputs/vexor_keyframe.h"
#include "zentor/outputs/vexor_rtp_bin.h"

namespace zentor::generator {

namespace {

constexpr const char* kTag = "[GEN]";

#define GEN_TRY(var, expr)              \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r);

struct ConsumerKeys {
  std::string consumer_id;
  std::string stream_id;
};

Result<ConsumerKeys> read_consumer_keys(const Params& p) {
  GEN_TRY(id, params::required_string(p, "consumerId"));
  GEN_TRY(stream, read_stream_id(p));
  return ConsumerKeys{std::move(id), std::move(stream)};
}

// A consumer id names one consumer on every stream and every other kind of
// source: refused when any of them holds it.
Result<void> check_id_free(const GeneratorRegistry& reg, const ConsumerKeys& k) {
  if (auto it = reg.consumer_index.find(k.consumer_id); it != reg.consumer_index.end()) {
    return Error(fmt::format("[GEN] consumer {} already exists on source {}", k.consumer_id, it->second));
  }
  if (auto holder = main::consumer_id_holder(k.consumer_id)) {
    return Error(fmt::format("[GEN] consumer {} already exists on source {}", k.consumer_id, holder->source));
  }
  return ok();
}

// Records the consumer under the caller's lock of `reg`, with its claim on
// the id; false (nothing recorded) when the id was taken meanwhile.
bool record_locked(GeneratorRegistry& reg, GeneratorStream& stream, const ConsumerKeys& k, GeneratorConsumer& c) {
  if (!reg.index_consumer_locked(k.consumer_id, k.stream_id)) return false;
  stream.consumers.emplace(k.consumer_id, std::move(c));
  return true;
}

// What an add needs of its stream once the table's lock is released.
struct Attached {
  ElementPtr pipeline;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  std::int32_t tc_offset = 0;
  std::uint32_t tc_rate = 25;
  bool global_tc = false;
  bool pq = false;
};

Attached attached_to(const GeneratorStream& s) {
  return Attached{ref_element(s.pipeline.get()), ref_element(s.video_tee.get()), ref_element(s.audio_tee.get()),
                  s.tc_offset, s.tc_rate, s.global_tc, s.pq};
}

// Creates the stream when it is missing (built outside the table's lock),
// refuses an id in use and hands back what the add needs.
Result<Attached> attach(const ConsumerKeys& k, const Params& p) {
  auto& reg = registry();
  std::unique_lock lock(reg.mu);
  GEN_TRY(stream, ensure_generator_source(reg, lock, k.stream_id, p));
  if (auto free = check_id_free(reg, k); !free) return free.error();
  return attached_to(*stream);
}

// Requests a tee pad and links it to `sink`.
Result<PadPtr> link_tee(GstElement* tee, GstPad* sink, const std::string& no_pad) {
  PadPtr pad(gst_element_request_pad_simple(tee, "src_%u"));
  if (!pad) return Error(no_pad);
  GstPadLinkReturn r = gst_pad_link(pad.get(), sink);
  if (r != GST_PAD_LINK_OK) {
    gst_element_release_request_pad(tee, pad.get());
    return Error(fmt::format("{}: {}", no_pad, gst_pad_link_get_name(r)));
  }
  return pad;
}

// Gives back what a consumer holds: its tee pads when idle, then the bin
// (removed from the pipeline and set to NULL) in the background.
void detach(const std::string& id, GeneratorConsumer& c, GstElement* pipeline) {
  if (c.video_pad) output_consumer::release_tee_pad_when_idle(c.video_tee.get(), c.video_pad.release());
  if (c.audio_pad) output_consumer::release_tee_pad_when_idle(c.audio_tee.get(), c.audio_pad.release());
  if (!c.bin) return;
  GstObject* parent = gst_object_get_parent(GST_OBJECT(c.bin.get()));
  GstElement* owner = parent == GST_OBJECT(pipeline) ? pipeline : nullptr;
  if (parent) gst_object_unref(parent);
  output_consumer::schedule_background_teardown(id, {c.bin.get()}, owner, kTag);
}

// Adds the bin to the stream's pipeline, syncs it and links the tees to its
// inputs (audio only when the bin has an audio input). `kind` names the
// output in the pad errors ("SRT", "NDI", "Vexor"); a failed sync is
// `sync_error` and its reason. On failure the consumer is given back.
Result<void> hang_on_tees(const std::string& id, const Attached& a, GeneratorConsumer& c, GstPad* video_sink,
                          GstPad* audio_sink, const std::string& sync_error, const std::string& kind) {
  auto hang = [&]() -> Result<void> {
    if (!gst_bin_add(GST_BIN(a.pipeline.get()), c.bin.get())) {
      return Error("failed to add the consumer bin to the stream");
    }
    if (!gst_element_sync_state_with_parent(c.bin.get())) return Error(sync_error + ": state change failure");
    GEN_TRY(vp, link_tee(a.video_tee.get(), video_sink, "Failed to request video_tee pad for GEN " + kind + " consumer"));
    c.video_tee = ref_element(a.video_tee.get());
    c.video_pad = std::move(vp);
    if (audio_sink) {
      GEN_TRY(ap, link_tee(a.audio_tee.get(), audio_sink, "Failed to request audio_tee pad for GEN " + kind + " consumer"));
      c.audio_tee = ref_element(a.audio_tee.get());
      c.audio_pad = std::move(ap);
    }
    return ok();
  };
  auto r = hang();
  if (!r) detach(id, c, a.pipeline.get());
  return r;
}

// Records the consumer when its stream still runs the pipeline it was built
// on and the id is still free; false otherwise.
bool commit(const ConsumerKeys& k, const Attached& a, GeneratorConsumer& c) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.entries.find(k.stream_id);
  if (it == reg.entries.end() || it->second->pipeline.get() != a.pipeline.get()) return false;
  return record_locked(reg, *it->second, k, c);
}

std::string changed_text(const ConsumerKeys& k, const char* kind) {
  return fmt::format("[GEN] source {} changed during {} consumer start (removed/replaced, or consumer {} re-added) "
                     "\u2014 consumer discarded",
                     k.stream_id, kind, k.consumer_id);
}

}  // namespace

// ---- SRT ---------------------------------------------------------------------------

HandlerResult add_generator_srt_consumer(const Params& p) {
  GEN_TRY(k, read_consumer_keys(p));
  GEN_TRY(keys, output_consumer::read_srt_output_keys(
                    p, {.include_audio_default = true, .include_audio_any_type = true}));
  GEN_TRY(a, attach(k, p));

  output_consumer::SrtOutputParams o = keys.params;
  o.consumer_id = k.consumer_id;
  o.tag = kTag;
  o.timecode_offset = a.tc_offset;
  if (!o.frame_rate_hint) o.frame_rate_hint = a.tc_rate;
  // A stream that follows the application clock carries that clock's
  // timecode on every frame: the output writes it rather than a count of
  // its own.
  if (a.global_tc && o.tc_stamper_source == encoding::TcStamperSource::Internal) {
    o.tc_stamper_source = encoding::TcStamperSource::App;
  }
  GEN_TRY(b, output_consumer::build_srt_output_bin(o));
  fps_state::install_caps_probe(b.video_input.get(), "[GEN " + k.consumer_id + "]", b.fps);
  // A sink joining a playing live pipeline must not preroll it again.
  if (b.srt_sink) g_object_set(b.srt_sink.get(), "async", FALSE, nullptr);

  GeneratorConsumer c;
  c.kind = ConsumerKind::Srt;
  c.bin = std::move(b.bin);
  c.srt_sink = std::move(b.srt_sink);
  c.bitrate = o.bitrate;
  c.fps = b.fps;
  c.last_timecode = b.last_timecode;
  if (auto r = hang_on_tees(k.consumer_id, a, c, b.video_sink.get(), o.include_audio ? b.audio_sink.get() : nullptr,
                            "[GEN] consumer " + k.consumer_id + " failed to sync state", "SRT");
      !r) {
    return r.error();
  }
  const std::string shown_url = srt_endpoint::url_without_query(o.srt_url);
  log::linef("[native-worker] [GEN] SRT consumer {} setup complete -> {}", k.consumer_id, shown_url);
  if (!commit(k, a, c)) {
    detach(k.consumer_id, c, a.pipeline.get());
    return Error(changed_text(k, "SRT"));
  }
  // The reply names the destination, never its passphrase.
  return Json{{"consumerId", k.consumer_id},
              {"srtUrl", output_consumer::mask_passphrases(o.srt_url)},
              {"status", "ok"},
              {"streamId", k.stream_id}};
}

// ---- NDI and DeckLink ----------------------------------------------------------------

HandlerResult add_generator_ndi_consumer(const Params& p) {
  GEN_TRY(k, read_consumer_keys(p));
  GEN_TRY(name, params::required_string(p, "ndiOutputName"));
  const bool clock_video = params::get_bool(p, "clockVideo") == std::optional<bool>(true);
  const bool clock_audio = params::get_bool(p, "clockAudio") == std::optional<bool>(true);
  std::optional<std::string> sink_format = params::get_string(p, "ndiSinkFormat");
  if (sink_format && sink_format->empty()) sink_format.reset();
  std::optional<colour::ocio::OcioTransform> transform;
  if (params::given(p, "ocioTransform")) {
    GEN_TRY(t, colour::ocio::parse_ocio_transform(&p.at("ocioTransform")));
    transform = std::move(t);
  }
  GEN_TRY(a, attach(k, p));
  GEN_TRY(b, output_consumer::build_ndi_output_bin(k.consumer_id, name, clock_video, clock_audio, sink_format,
                                                   transform ? &*transform : nullptr, kTag));
  GeneratorConsumer c;
  c.kind = ConsumerKind::Ndi;
  c.bin = std::move(b.bin);
  c.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  c.last_timecode = output_consumer::new_last_timecode();
  if (auto r = hang_on_tees(k.consumer_id, a, c, b.video_sink.get(), b.audio_sink.get(),
                            "[GEN] NDI consumer " + k.consumer_id + " failed to sync state", "NDI");
      !r) {
    return r.error();
  }
  log::linef("[native-worker] [GEN] NDI consumer {} setup complete -> {}", k.consumer_id, name);
  if (!commit(k, a, c)) {
    detach(k.consumer_id, c, a.pipeline.get());
    return Error(changed_text(k, "NDI"));
  }
  return Json{{"consumerId", k.consumer_id}, {"ndiOutputName", name}, {"status", "ok"}, {"streamId", k.stream_id}};
}

HandlerResult add_generator_decklink_consumer(const Params& p) {
  GEN_TRY(k, read_consumer_keys(p));
  GEN_TRY(config, output_consumer::parse_decklink_output_config(p));
  GEN_TRY(a, attach(k, p));
  GEN_TRY(sink, output_consumer::add_decklink_output_consumer(a.pipeline.get(), a.video_tee.get(), a.audio_tee.get(),
                                                              config, kTag, k.consumer_id));
  auto ref_pad = [](const PadPtr& pad) { return PadPtr(pad ? GST_PAD(gst_object_ref(pad.get())) : nullptr); };
  GeneratorConsumer c;
  c.kind = ConsumerKind::DeckLink;
  c.bin = ref_element(sink.sink_bin.get());
  c.video_tee = ref_element(sink.video_tee.get());
  c.video_pad = ref_pad(sink.video_pad);
  if (sink.audio_pad) {
    c.audio_tee = ref_element(sink.audio_tee.get());
    c.audio_pad = ref_pad(sink.audio_pad);
  }
  c.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  c.last_timecode = output_consumer::new_last_timecode();
  log::linef("[native-worker] [GEN] DeckLink sink consumer {} setup complete -> device {} mode {}", k.consumer_id,
             config.device_number, config.mode);
  if (!commit(k, a, c)) {
    output_consumer::release_tee_pads(std::move(sink));
    return Error(fmt::format("[GEN] source {} changed during DeckLink sink start (removed/replaced, or consumer {} "
                             "re-added) \u2014 sink discarded",
                             k.stream_id, k.consumer_id));
  }
  output_consumer::register_decklink_output(std::move(sink.registration));
  return Json{{"consumerId", k.consumer_id},
              {"deviceNumber", config.device_number},
              {"mode", config.mode},
              {"status", "ok"},
              {"streamId", k.stream_id}};
}

// ---- Vexor RTP -------------------------------------------------------------------------

namespace {

// "1" or "true" in any letter case.
bool pq_sdr_forced() {
  const char* v = std::getenv("ZENTOR_VEXOR_PQ_SDR");
  if (!v) return false;
  std::string s(v);
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s == "1" || s == "true";
}

std::string targets_text(const std::vector<output_consumer::RtpTarget>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    out += fmt::format("{}{}:{}", i ? ", " : "", targets[i].port, targets[i].ssrc);
  }
  return out + "]";
}

}  // namespace

HandlerResult add_generator_vexor_consumer(const Params& p) {
  GEN_TRY(k, read_consumer_keys(p));
  GEN_TRY(vp, output_consumer::read_vexor_rtp_keys(p, k.consumer_id, kTag, "gen_", "gen_"));
  vp.build_both_branches = true;

  GEN_TRY(a, attach(k, p));
  log::linef("[native-worker] [GEN] Adding Vexor RTP consumer {} -> {} video={} audio={} bitrate={}kbps",
             k.consumer_id, vp.host, targets_text(vp.video_targets), targets_text(vp.audio_targets), vp.bitrate_kbps);
  if (vp.video_targets.empty() && vp.audio_targets.empty()) {
    return Error(fmt::format("[GEN] Vexor RTP consumer {} has no target ports", k.consumer_id));
  }
  if (a.pq) {
    if (pq_sdr_forced()) {
      vp.video_raw_caps = "video/x-raw,format=NV12,colorimetry=bt709";
      log::linef("[native-worker] [GEN] {} PQ vexor feed pinned BT.709 (SDR) \u2014 ZENTOR_VEXOR_PQ_SDR is set",
                 k.consumer_id);
    } else {
      log::linef("[native-worker] [GEN] {} PQ vexor feed keeps BT.2020/PQ HDR colorimetry (Electron 37 composites it "
                 "like HLG; set ZENTOR_VEXOR_PQ_SDR=1 to force SDR)",
                 k.consumer_id);
    }
  }
  // Built and started outside the table's lock, recorded under it when the
  // stream is still the one it was built on.
  GEN_TRY(b, output_consumer::build_vexor_rtp_bin(vp));
  GeneratorConsumer c;
  c.kind = ConsumerKind::VexorRtp;
  c.bin = std::move(b.bin);
  c.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  c.last_timecode = output_consumer::new_last_timecode();
  if (auto r = hang_on_tees(k.consumer_id, a, c, b.video_sink.get(), b.audio_sink.get(),
                            "[GEN] Vexor RTP consumer " + k.consumer_id + " failed to sync state", "Vexor");
      !r) {
    return r.error();
  }
  if (!commit(k, a, c)) {
    detach(k.consumer_id, c, a.pipeline.get());
    return Error(changed_text(k, "Vexor RTP"));
  }
  vexor_keyframe::register_encoder(k.consumer_id, b.video_tee.get());
  log::linef("[native-worker] [GEN] Vexor RTP consumer {} setup complete", k.consumer_id);
  return Json{{"consumerId", k.consumer_id}, {"status", "ok"}, {"streamId", k.stream_id}};
}

// ---- Removal and statistics ---------------------------------------------------------------

HandlerResult remove_generator_consumer(const Params& p) {
  GEN_TRY(id, params::required_string(p, "consumerId"));
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto stream_id = reg.forget_consumer_locked(id);
  if (!stream_id) return Error(fmt::format("[GEN] no consumer {} known", id));
  if (GeneratorStream* found = reg.find_locked(*stream_id)) {
    GeneratorStream& s = *found;
    if (auto cit = s.consumers.find(id); cit != s.consumers.end()) {
      GeneratorConsumer c = std::move(cit->second);
      s.consumers.erase(cit);
      log::linef("[native-worker] [GEN] Detaching consumer {}", id);
      detach(id, c, s.pipeline.get());
    }
  }
  return Json{{"consumerId", id}, {"status", "removed"}};
}

std::optional<Json> generator_consumer_stats(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  GeneratorStream* s = reg.of_consumer_locked(consumer_id);
  if (!s) return std::nullopt;
  auto cit = s->consumers.find(consumer_id);
  if (cit == s->consumers.end()) return std::nullopt;
  const GeneratorConsumer& c = cit->second;
  return ndi::encoded_consumer_stats_json(consumer_id, c.srt_sink.get(), c.fps, c.last_timecode, c.bitrate,
                                          ndi::uptime_ms_since(c.added));
}

}  // namespace zentor::generator
