#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "srt_decode.h"
#include "srt_input_status.h"
#include "common/pipeline_stop.h"
#include "srt_source_internal.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/gst_segment.h"
#include "zentor/inputs/source_pipeline.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/redact.h"

namespace zentor::srt_source {

namespace {

using namespace std::chrono_literals;

std::string url_up_to_query(const std::string& url) { return url.substr(0, url.find('?')); }

std::atomic<std::uint64_t> g_next_instance{1};

// 16 MiB: several seconds of any contribution stream (2.7 s at 50 Mbit/s).
constexpr guint kInputQueueBytes = 16u * 1024u * 1024u;

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}
EventSink& event_sink() {
  static EventSink sink = [](std::string line) { main::emit_line(std::move(line)); };
  return sink;
}
EventSink current_event_sink() {
  std::lock_guard lock(sink_mu());
  EventSink s = event_sink();
  return [s](std::string line) {
    if (s) s(std::move(line));
  };
}

}  // namespace

void set_colour_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mu());
  event_sink() = std::move(sink);
}

// ---- Identity --------------------------------------------------------------

std::string passphrase_digest(std::string_view passphrase) {
  static const std::string key = [] {
    std::random_device rd;
    std::string k(32, '\0');
    for (auto& c : k) c = static_cast<char>(rd() & 0xFF);
    return k;
  }();
  gchar* hex = g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
                                       reinterpret_cast<const guchar*>(passphrase.data()), passphrase.size());
  std::string out(hex, 16);
  g_free(hex);
  return out;
}

SrtSourceKey source_key(std::string_view src_url, const std::optional<std::string>& src_passphrase) {
  SrtSourceKey k;
  std::optional<std::string> in_url;
  auto q = src_url.find('?');
  if (q == std::string_view::npos) {
    k.url = std::string(src_url);
  } else {
    std::string kept;
    std::string_view query = src_url.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t amp = query.find('&', start);
      std::string_view param = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      auto eq = param.find('=');
      // Any spelling the SRT elements would take as the passphrase
      // ("pass%70hrase=", "PASSPHRASE=") leaves the identity too.
      if (eq != std::string_view::npos && srt_endpoint::is_passphrase_param(param.substr(0, eq))) {
        in_url = std::string(param.substr(eq + 1));
      } else if (!param.empty()) {
        if (!kept.empty()) kept += '&';
        kept += param;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    k.url = std::string(src_url.substr(0, q));
    if (!kept.empty()) k.url += "?" + kept;
  }
  if (src_passphrase && !src_passphrase->empty()) {
    k.passphrase = src_passphrase;
  } else if (in_url) {
    k.passphrase = in_url;
  }
  k.key = k.url + "#" + (k.passphrase ? passphrase_digest(*k.passphrase) : std::string("0"));
  return k;
}

// ---- Lifecycle permits -------------------------------------------------------

struct PermitGuard::Permit {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

PermitGuard::~PermitGuard() {
  if (!permit_) return;
  {
    std::lock_guard lock(permit_->mu);
    permit_->busy = false;
  }
  permit_->cv.notify_one();
}

Result<PermitPtr> acquire_lifecycle_permit(const std::string& key) {
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<PermitGuard::Permit>> table;
  std::shared_ptr<PermitGuard::Permit> p;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_shared<PermitGuard::Permit>();
    p = slot;
  }
  std::unique_lock lock(p->mu);
  if (!p->cv.wait_for(lock, 2s, [&] { return !p->busy; })) {
    return Error("SRT source lifecycle wait timed out after 2s");
  }
  p->busy = true;
  return std::make_unique<PermitGuard>(p);
}

// ---- Registry ----------------------------------------------------------------

Registry& registry() {
  static Registry r;
  return r;
}

std::vector<SourceView> list_sources() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  std::vector<SourceView> out;
  for (const auto& [key, src] : reg.entries) {
    SourceView v{key, src->instance, {}};
    for (const auto& c : src->consumers) v.consumers.push_back(c.first);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- Pipeline ----------------------------------------------------------------

namespace {

struct DecodeContext {
  std::string id;
  GstElement* video_in;  // owned by the pipeline
  GstElement* audio_in;
  std::shared_ptr<ColourTracker> colour;
  std::shared_ptr<SilenceFeeder> silence;
  // The decoded audio stream that feeds the audio tee and its PID.
  std::mutex audio_mu;
  GstPad* audio_pad = nullptr;  // weak: cleared when decodebin removes it
  std::optional<unsigned> audio_pid;
};

// Which of the programme's audio streams feeds the outputs: the first in PID
// order, whichever the decoder happens to expose first. After damage the
// decoder re-creates its pads in any order; a stream with a lower PID than
// the linked one takes its place, so the choice is the same every time and
// outputs never swap, say, a stereo track for a 5.1 one.
void link_decoded_audio(DecodeContext& ctx, GstPad* pad) {
  const auto pid = stream_pid(pad);
  GstPad* sink = gst_element_get_static_pad(ctx.audio_in, "sink");
  if (!sink) return;
  std::lock_guard lock(ctx.audio_mu);
  GstPad* peer = gst_pad_get_peer(sink);
  if (peer) {
    const bool replace = peer == ctx.audio_pad && audio_stream_comes_first(pid, ctx.audio_pid);
    if (!replace) {
      log::linef("[native-worker] [SRT-SRC] {} audio sink already linked — ignoring extra audio pad", ctx.id);
      gst_object_unref(peer);
      gst_object_unref(sink);
      return;
    }
    log::linef("[native-worker] [SRT-SRC] {} audio stream PID {:#x} comes first in the programme: it replaces PID {:#x}",
               ctx.id, *pid, ctx.audio_pid.value_or(0));
    gst_pad_unlink(peer, sink);
    gst_object_unref(peer);
  }
  const GstPadLinkReturn r = gst_pad_link(pad, sink);
  if (r == GST_PAD_LINK_OK) {
    ctx.audio_pad = pad;
    ctx.audio_pid = pid;
    log::linef("[native-worker] [SRT-SRC] {} \u2705 audio pad linked", ctx.id);
  } else {
    log::linef("[native-worker] [SRT-SRC] {} \u274c audio link failed: {}", ctx.id, gst_pad_link_get_name(r));
  }
  gst_object_unref(sink);
}

void on_decode_pad_removed(GstElement*, GstPad* pad, gpointer data) {
  auto* ctx = static_cast<DecodeContext*>(data);
  std::lock_guard lock(ctx->audio_mu);
  if (ctx->audio_pad != pad) return;
  ctx->audio_pad = nullptr;
  ctx->audio_pid.reset();
}

void link_decoded(const DecodeContext& ctx, GstPad* pad, GstElement* target, const char* kind) {
  GstPad* sink = gst_element_get_static_pad(target, "sink");
  if (!sink) return;
  if (gst_pad_is_linked(sink)) {
    log::linef("[native-worker] [SRT-SRC] {} {} sink already linked \u2014 ignoring extra {} pad", ctx.id, kind, kind);
  } else {
    GstPadLinkReturn r = gst_pad_link(pad, sink);
    if (r == GST_PAD_LINK_OK) {
      log::linef("[native-worker] [SRT-SRC] {} \u2705 {} pad linked", ctx.id, kind);
    } else {
      log::linef("[native-worker] [SRT-SRC] {} \u274c {} link failed: {}", ctx.id, kind, gst_pad_link_get_name(r));
    }
  }
  gst_object_unref(sink);
}

void on_decode_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* ctx = static_cast<DecodeContext*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) {
    log::linef("[native-worker] [SRT-SRC] {} decodebin pad-added with no caps yet (ignored)", ctx->id);
    return;
  }
  const char* media = gst_caps_get_size(caps) > 0 ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
  gchar* text = gst_caps_to_string(caps);
  log::linef("[native-worker] [SRT-SRC] {} decodebin pad-added: media={} caps={}", ctx->id, media, text ? text : "");
  g_free(text);
  if (g_str_has_prefix(media, "video/")) {
    ctx->colour->install_decoded_caps_probe(pad);
    link_decoded(*ctx, pad, ctx->video_in, "video");
  } else if (g_str_has_prefix(media, "audio/")) {
    ctx->silence->stop();
    link_decoded_audio(*ctx, pad);
  } else {
    log::linef("[native-worker] [SRT-SRC] {} decodebin pad-added: unhandled media-type {}", ctx->id, media);
  }
  gst_caps_unref(caps);
}

void on_decode_no_more_pads(GstElement*, gpointer data) {
  static_cast<DecodeContext*>(data)->silence->on_no_more_pads();
}

// A probe whose data is a shared object: the probe keeps it alive for as
// long as the pad has the probe (a quarantined pipeline outlives its input).
template <typename T, typename Fn>
void add_shared_probe(GstPad* pad, GstPadProbeType mask, std::shared_ptr<T> object, Fn) {
  static_assert(std::is_empty_v<Fn>, "a captureless callable");
  gst_pad_add_probe(
      pad, mask,
      [](GstPad* p, GstPadProbeInfo* info, gpointer data) {
        Fn{}(p, info, **static_cast<std::shared_ptr<T>*>(data));
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<T>(std::move(object)), [](gpointer d) { delete static_cast<std::shared_ptr<T>*>(d); });
}

// A stream that comes back on the same timeline (a sender restart the
// demuxer maps onto the running one) repeats the segment it had. Passed on,
// the consumers would take it for a new stream and start over: the rate
// stage fills from the segment's start again, sending time backwards. The
// repeat is dropped, and the consumers see one stream with a gap.
GstPadProbeReturn drop_repeated_segment(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  GstEvent* current = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!current) return GST_PAD_PROBE_OK;
  const GstSegment* a = nullptr;
  const GstSegment* b = nullptr;
  gst_event_parse_segment(ev, &a);
  gst_event_parse_segment(current, &b);
  const bool same = a && b && gst_segment_is_equal(a, b);
  gst_event_unref(current);
  return same ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The pipeline clock's running time now, as seen by `element`.
std::optional<GstClockTime> running_time_now(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (!clock) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return std::nullopt;
  return now - base;
}

// Tells the follower when a picture arrived against its running time.
void observe_drift(GstPad* pad, GstBuffer* buf, ClockDriftFollower& drift) {
  if (!buf) return;
  GstObject* parent = gst_pad_get_parent(pad);
  if (!parent) return;
  auto now = running_time_now(GST_ELEMENT(parent));
  gst_object_unref(parent);
  auto rt = gst::running_time(pad, GST_BUFFER_PTS(buf));
  if (now && rt) {
    drift.observe(static_cast<std::int64_t>(*now), static_cast<std::int64_t>(*rt),
                  GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT));
  }
}

// Moves a decoded buffer by the drift correction (never before its segment).
void apply_drift(GstPadProbeInfo* info, GstPad* pad, std::int64_t correction) {
  if (correction == 0) return;
  GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  const GstClockTime floor = gst::segment_start(pad);
  auto moved = [&](GstClockTime t) {
    const auto v = static_cast<std::int64_t>(t) + correction;
    return static_cast<GstClockTime>(std::max<std::int64_t>(v, static_cast<std::int64_t>(floor)));
  };
  if (GST_BUFFER_PTS_IS_VALID(buf)) GST_BUFFER_PTS(buf) = moved(GST_BUFFER_PTS(buf));
  if (GST_BUFFER_DTS_IS_VALID(buf)) GST_BUFFER_DTS(buf) = moved(GST_BUFFER_DTS(buf));
  GST_PAD_PROBE_INFO_DATA(info) = buf;
}

struct FlowCounter {
  std::string id;  // the source key: outside text, never part of a format
  bool video = true;
  std::atomic<std::uint64_t> count{0};
};

GstPadProbeReturn flow_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<FlowCounter*>(data);
  std::uint64_t n = c->count.fetch_add(1);
  if (n % 30 != 0) return GST_PAD_PROBE_OK;
  if (c->video) {
    log::linef("[native-worker] \U0001f4ca [SRT-SRC] {} video frames flowing through tee: {}", c->id, n);
  } else {
    log::linef("[native-worker] \U0001f3b5 [SRT-SRC] {} audio buffers flowing through tee: {}", c->id, n);
  }
  return GST_PAD_PROBE_OK;
}

struct BusSyncContext {
  std::string srtsrc_name;
  std::shared_ptr<ColourTracker> colour;
  std::shared_ptr<InputStatus> status;
};

GstBusSyncReply bus_sync(GstBus*, GstMessage* msg, gpointer data) {
  auto* ctx = static_cast<BusSyncContext*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
    const GstStructure* st = gst_message_get_structure(msg);
    if (st && gst_structure_has_name(st, "connection-removed") && GST_MESSAGE_SRC(msg) &&
        ctx->srtsrc_name == GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) {
      ctx->colour->on_connection_removed();
      ctx->status->on_connection_removed();
    }
  }
  return GST_BUS_PASS;
}

bool from_element(GstMessage* msg, const std::string& name) {
  return GST_MESSAGE_SRC(msg) && name == GST_OBJECT_NAME(GST_MESSAGE_SRC(msg));
}

// The consumer whose bin holds the element that posted `msg`, by the bin
// names the adders give ("srt_consumer_bin_" + id and the like).
std::optional<std::string> consumer_of(GstMessage* msg) {
  static constexpr std::string_view kBins[] = {"srt_consumer_bin_", "srt_pt_bin_", "srt_ndi_bin_", "srt_vexor_bin_"};
  GstObject* o = GST_MESSAGE_SRC(msg) ? GST_OBJECT(gst_object_ref(GST_MESSAGE_SRC(msg))) : nullptr;
  std::optional<std::string> found;
  while (o && !found) {
    gchar* name = gst_object_get_name(o);
    const std::string_view text = name ? name : "";
    for (auto prefix : kBins) {
      if (!found && text.substr(0, prefix.size()) == prefix) found = std::string(text.substr(prefix.size()));
    }
    g_free(name);
    GstObject* parent = gst_object_get_parent(o);
    gst_object_unref(o);
    o = parent;
  }
  if (o) gst_object_unref(o);
  return found;
}

// An output that failed (its encoder refused the stream, its sink gave up)
// stops while the input and the other outputs go on: the host is told once
// per output, so it can remove and add it again.
Json consumer_failed_event(const std::string& source_id, std::uint64_t instance, const std::string& consumer_id,
                           GstMessage* msg, const std::string& error) {
  return Json{{"consumerId", consumer_id},
              {"element", GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : ""},
              {"message", redact::mask_secrets(error)},
              {"sourceId", source_id},
              {"sourceInstance", instance},
              {"type", "srt-consumer-failed"}};
}

// About once a second: whether each transcoding output keeps up with the
// pictures its input delivers; the host hears when one falls behind (the
// encoder is too slow for the machine: its output repeats pictures) and
// when it caught up again.
void check_output_rates(const std::string& id, std::uint64_t instance, std::map<std::string, RateWatch>& watches,
                        const EventSink& events) {
  std::vector<std::pair<std::string, Json>> changes;
  {
    auto& reg = registry();
    // Never waits for the table: a command that holds it may be stopping
    // this very input and waiting for this thread. The next look comes.
    std::unique_lock lock(reg.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const SrtSource* s = reg.find_locked(id);
    if (!s || s->instance != instance || !s->input_frames) return;
    const double input = s->input_frames->rate();
    std::map<std::string, RateWatch> kept;
    for (const auto& [cid, rec] : s->consumers) {
      if (!rec.frames_encoded) continue;
      RateWatch& w = kept[cid] = watches[cid];
      const double encoded = rec.frames_encoded->rate();
      if (auto change = w.look(encoded, input)) {
        changes.emplace_back(cid, consumer_rate_event(id, instance, cid, *change, encoded, input));
      }
    }
    watches.swap(kept);
  }
  for (auto& [cid, ev] : changes) {
    if (ev.value("behind", false)) {
      log::linef("[native-worker] \u26a0\ufe0f [SRT-SRC] {} consumer {} falls behind: it encodes {} of the {} pictures "
                 "a second its input delivers",
                 id, cid, ev.value("fpsEncoded", 0.0), ev.value("fpsInput", 0.0));
    } else {
      log::linef("[native-worker] [SRT-SRC] {} consumer {} keeps up with its input again", id, cid);
    }
    if (events) events(ev.dump());
  }
}

// The input's bus reader: the messages of its pipeline, and every 100 ms
// the stall checks and (about once a second) the outputs' rates.
struct BusReader {
  std::string id;
  std::uint64_t instance = 0;
  std::string srtsrc_name;
  std::shared_ptr<ColourTracker> colour;
  std::shared_ptr<InputStatus> status;
  EventSink events;
  std::set<std::string> failed;  // consumers already reported
  std::map<std::string, RateWatch> rates;
  std::chrono::steady_clock::time_point next_rate_look = std::chrono::steady_clock::now() + 1s;

  void tick() {
    colour->stall_check();
    status->check_stall();
    if (std::chrono::steady_clock::now() >= next_rate_look) {
      next_rate_look += 1s;
      check_output_rates(id, instance, rates, events);
    }
  }

  void on_message(GstMessage* msg) {
    auto problem = lifecycle::read_problem(msg);
    if (!problem) return;
    // srtsrc says what the SRT layer refused (a wrong or missing passphrase,
    // a peer that does not answer) in warnings while it keeps retrying.
    if (from_element(msg, srtsrc_name)) status->on_srt_message(problem->message);
    if (!problem->error) return;
    // The SRT elements may quote their URI in these texts: the log masks
    // its passphrase.
    log::linef("[native-worker] \u274c [SRT-SRC] {} bus error from {}: {} (debug: {})", id, problem->from,
               problem->message, problem->debug);
    if (auto consumer = consumer_of(msg); consumer && failed.insert(*consumer).second && events) {
      log::linef("[native-worker] \u274c [SRT-SRC] {} consumer {} stopped; the input and its other outputs go on", id,
                 *consumer);
      events(consumer_failed_event(id, instance, *consumer, msg, problem->message).dump());
    }
  }
};

GstElement* make(const char* factory, const char* name) {
  GstElement* e = gst_element_factory_make(factory, name);
  return e;
}

}  // namespace

Result<SourcePtr> create_srt_source(const std::string& id, const std::string& url,
                                    const std::optional<std::string>& passphrase, std::uint32_t latency_ms) {
  log::linef("[native-worker] \U0001f680 [SRT-SRC] Creating SRT input pipeline {} \u2192 {}", id, url_up_to_query(url));
  auto src = std::make_unique<SrtSource>();
  src->id = id;

  std::string pname = "srt_src_" + id;
  GstElement* pipeline = gst_pipeline_new(pname.c_str());
  if (!pipeline) return Error("failed to create pipeline " + pname);
  src->pipeline = encoding::adopt_element(pipeline);
  {
    GstClock* c = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), c);
    gst_object_unref(c);
  }

  // Creates and adds in one go; the pipeline owns what it holds.
  auto add = [&](const char* factory, const char* name) -> Result<GstElement*> {
    GstElement* e = make(factory, name);
    if (!e) return Error(fmt::format("failed to create {} element{}", factory, name ? fmt::format(" {}", name) : ""));
    gst_bin_add(GST_BIN(pipeline), e);
    return e;
  };
#define ZT_ADD(var, factory, name)         \
  auto var##_r = add(factory, name);       \
  if (!var##_r) return var##_r.error();    \
  GstElement* var = *var##_r;

  ZT_ADD(srtsrc, "srtsrc", nullptr);
  g_object_set(srtsrc, "uri", srt_endpoint::gst_uri_text(url).c_str(), "latency", static_cast<gint>(latency_ms), "auto-reconnect", TRUE,
               "keep-listening", TRUE, nullptr);
  if (passphrase && !passphrase->empty()) g_object_set(srtsrc, "passphrase", passphrase->c_str(), nullptr);
  log::linef("[native-worker] [SRT-SRC] {} srtsrc reconnect hardening: auto-reconnect=true keep-listening=true (uri={})",
             id, url_up_to_query(url));
  // The decoder's own queue, on its branch of the transport-stream tee: srtsrc
  // feeds the tee directly, so a decoder that falls behind (a busy machine,
  // a burst after a stall) never holds up the tee or makes a queue that
  // pass-through outputs share drop what SRT delivered.
  // Bounded by bytes only: a queue bounded by time measures the spread of
  // the arrival timestamps, so a sender that pauses and then sends a burst
  // (ffmpeg's "-re -c copy" does, with gaps up to ~300 ms) looks "full" with
  // two packets in it and the packet before the pause is dropped. Only a
  // decoder stalled for seconds makes it leak.
  ZT_ADD(queue, "queue", "srt-queue-before-decode");
  g_object_set(queue, "max-size-time", static_cast<guint64>(0), "max-size-buffers", 0u, "max-size-bytes",
               kInputQueueBytes, nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  ZT_ADD(ts_tee, "tee", "srt-ts-tee");
  g_object_set(ts_tee, "allow-not-linked", TRUE, nullptr);
  ZT_ADD(gate, "valve", "srt-colour-gate");
  ZT_ADD(decode, "decodebin", "srt-decode");
  auto pictures = std::make_shared<PictureDemand>();
  auto sound = std::make_shared<SoundDemand>();
  configure_decoder(decode, pictures, sound);
  ZT_ADD(cqueue, "queue", "srt-colour-queue");
  g_object_set(cqueue, "max-size-time", static_cast<guint64>(200000000), nullptr);
  gst_util_set_object_arg(G_OBJECT(cqueue), "leaky", "downstream");
  ZT_ADD(demux, "tsdemux", "srt-colour-tsdemux");
  ZT_ADD(p264, "h264parse", "srt-colour-h264parse");
  ZT_ADD(p265, "h265parse", "srt-colour-h265parse");
  g_object_set(p264, "config-interval", 1, nullptr);
  g_object_set(p265, "config-interval", 1, nullptr);
  ZT_ADD(cf264, "capsfilter", nullptr);
  ZT_ADD(cf265, "capsfilter", nullptr);
  {
    GstCaps* c1 = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    GstCaps* c2 = gst_caps_from_string("video/x-h265,stream-format=byte-stream,alignment=au");
    g_object_set(cf264, "caps", c1, nullptr);
    g_object_set(cf265, "caps", c2, nullptr);
    gst_caps_unref(c1);
    gst_caps_unref(c2);
  }
  ZT_ADD(fs264, "fakesink", nullptr);
  ZT_ADD(fs265, "fakesink", nullptr);
  for (GstElement* f : {fs264, fs265}) g_object_set(f, "sync", FALSE, "async", FALSE, nullptr);

  src->instance = g_next_instance.fetch_add(1);
  src->colour = std::make_shared<ColourTracker>(id, src->instance, current_event_sink());
  src->status = std::make_shared<InputStatus>(id, src->instance, current_event_sink());
  if (auto r = src->colour->install_branch({pipeline, gate, p264, p265}, demux); !r) return r.error();

  auto* dctx = new DecodeContext{id, nullptr, nullptr, src->colour, nullptr};
  ZT_ADD(vconv, "videoconvert", "srt-videoconvert-before-tee");
  g_object_set(vconv, "n-threads", 4u, nullptr);
  ZT_ADD(video_tee, "tee", "srt-video-tee");
  g_object_set(video_tee, "allow-not-linked", TRUE, nullptr);
  ZT_ADD(aconv, "audioconvert", "srt-audioconvert-before-tee");
  ZT_ADD(ares, "audioresample", "srt-audioresample-before-tee");
  ZT_ADD(arate, "audiorate", "srt-audiorate-before-tee");
  // Gaps inside the stream are filled; the time before its first sample is
  // not (that would be a burst of silence ahead of the picture).
  g_object_set(arate, "skip-to-first", TRUE, nullptr);
  ZT_ADD(audio_tee, "tee", "srt-audio-tee");
  g_object_set(audio_tee, "allow-not-linked", TRUE, nullptr);
  dctx->video_in = vconv;
  dctx->audio_in = aconv;
  src->silence = std::make_shared<SilenceFeeder>(id, pipeline, aconv);
  dctx->silence = src->silence;
  g_signal_connect(decode, "no-more-pads", G_CALLBACK(on_decode_no_more_pads), dctx);
  g_signal_connect(decode, "pad-removed", G_CALLBACK(on_decode_pad_removed), dctx);
  g_signal_connect_data(decode, "pad-added", G_CALLBACK(on_decode_pad_added), dctx,
                        [](gpointer d, GClosure*) { delete static_cast<DecodeContext*>(d); }, GConnectFlags(0));
  if (GstPad* vin = gst_element_get_static_pad(vconv, "sink")) {
    add_shared_probe(vin, GST_PAD_PROBE_TYPE_BUFFER, src->silence,
                     [](GstPad* p, GstPadProbeInfo* info, SilenceFeeder& feeder) {
                       if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info)) feeder.on_video(p, buf);
                     });
    gst_object_unref(vin);
  }
#undef ZT_ADD

  using inputs::link_chain;
  for (auto r : {link_chain({srtsrc, ts_tee}), link_chain({queue, decode}), link_chain({gate, cqueue, demux}), link_chain({p264, cf264, fs264}),
                 link_chain({p265, cf265, fs265}), link_chain({vconv, video_tee}),
                 link_chain({aconv, ares, arate, audio_tee})}) {
    if (!r) return r.error();
  }

  auto link_request = [](GstElement* tee, GstElement* target, const char* no_tee_pad,
                         const char* no_sink) -> Result<void> {
    GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
    if (!tp) return Error(no_tee_pad);
    GstPad* sp = gst_element_get_static_pad(target, "sink");
    if (!sp) {
      gst_object_unref(tp);
      return Error(no_sink);
    }
    GstPadLinkReturn lr = gst_pad_link(tp, sp);
    gst_object_unref(tp);
    gst_object_unref(sp);
    if (lr != GST_PAD_LINK_OK) return Error(gst_pad_link_get_name(lr));
    return ok();
  };
  if (auto r = link_request(ts_tee, queue, "Failed to request ts_tee pad for decodebin", "decodebin has no sink pad");
      !r) {
    return r.error();
  }
  if (auto r = link_request(ts_tee, gate, "ts_tee has no colour pad", "colour gate has no sink pad"); !r) {
    return r.error();
  }
  if (auto r = src->colour->install_epoch_probes(srtsrc, ts_tee); !r) return r.error();
  if (GstPad* out = gst_element_get_static_pad(srtsrc, "src")) {
    add_shared_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                     src->status, [](GstPad*, GstPadProbeInfo*, InputStatus& status) { status.on_data(); });
    gst_object_unref(out);
  }

  for (auto [tee, kind] : {std::pair{video_tee, "video"}, std::pair{audio_tee, "audio"}}) {
    std::string qn = fmt::format("srt-{}-ka-queue", kind), sn = fmt::format("srt-{}-ka-sink", kind);
    GstElement* q = make("queue", qn.c_str());
    GstElement* s = make("fakesink", sn.c_str());
    if (!q || !s) {
      if (q) gst_object_unref(gst_object_ref_sink(q));
      if (s) gst_object_unref(gst_object_ref_sink(s));
      return Error("failed to create keepalive branch");
    }
    g_object_set(s, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), q, s, nullptr);
    if (auto r = link_request(tee, q, "Failed to request keepalive tee pad", "keepalive queue has no sink pad"); !r) {
      return r.error();
    }
    if (!gst_element_link(q, s)) return Error("failed to link keepalive queue -> fakesink");
  }
  // From here on every pad of the tees is an output's.
  pictures->watch_tee(video_tee);
  pictures->watch_tee(audio_tee);
  sound->watch_tee(audio_tee);

  src->input_fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  src->input_frames = std::make_shared<output_consumer::FrameMeter>();
  if (GstPad* in = gst_element_get_static_pad(video_tee, "sink")) {
    fps_state::install_caps_probe(in, "[SRT-SRC " + id + " input]", src->input_fps);
    add_shared_probe(in, GST_PAD_PROBE_TYPE_BUFFER, src->input_frames,
                     [](GstPad*, GstPadProbeInfo*, output_consumer::FrameMeter& meter) { meter.add(1); });
    gst_object_unref(in);
  }

  src->drift = std::make_shared<ClockDriftFollower>();
  for (GstElement* tee : {video_tee, audio_tee}) {
    GstPad* in = gst_element_get_static_pad(tee, "sink");
    if (!in) return Error("tee has no sink pad");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_repeated_segment, nullptr, nullptr);
    if (tee == video_tee) {
      // The pictures tell how late they arrive; both streams move alike.
      add_shared_probe(in, GST_PAD_PROBE_TYPE_BUFFER, src->drift,
                       [](GstPad* pad, GstPadProbeInfo* info, ClockDriftFollower& drift) {
                         observe_drift(pad, GST_PAD_PROBE_INFO_BUFFER(info), drift);
                         apply_drift(info, pad, drift.correction());
                       });
    } else {
      add_shared_probe(in, GST_PAD_PROBE_TYPE_BUFFER, src->drift,
                       [](GstPad* pad, GstPadProbeInfo* info, ClockDriftFollower& drift) {
                         apply_drift(info, pad, drift.correction());
                       });
    }
    gst_object_unref(in);
  }

  for (auto [tee, video, err] : {std::tuple{video_tee, true, "video_tee has no src pad"},
                                 std::tuple{audio_tee, false, "audio_tee has no src pad"}}) {
    GstPad* p = gst_element_get_static_pad(tee, "src_0");
    if (!p) return Error(err);
    auto* counter = new FlowCounter{id, video, {}};
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, flow_probe, counter,
                      [](gpointer d) { delete static_cast<FlowCounter*>(d); });
    gst_object_unref(p);
  }

  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return Error("pipeline has no bus");
  gst_bus_set_sync_handler(bus, bus_sync, new BusSyncContext{GST_OBJECT_NAME(srtsrc), src->colour, src->status},
                           [](gpointer d) { delete static_cast<BusSyncContext*>(d); });
  gst_object_unref(bus);

  src->srtsrc = ref_element(srtsrc);
  src->ts_tee = ref_element(ts_tee);
  src->video_tee = ref_element(video_tee);
  src->audio_tee = ref_element(audio_tee);
  auto reader = std::make_shared<BusReader>();
  reader->id = id;
  reader->instance = src->instance;
  reader->srtsrc_name = GST_OBJECT_NAME(srtsrc);
  reader->colour = src->colour;
  reader->status = src->status;
  reader->events = current_event_sink();
  src->bus_watch = lifecycle::watch_bus(pipeline, [reader](GstMessage* msg) { reader->on_message(msg); });
  src->bus_checks = lifecycle::every(100ms, [reader] {
    reader->tick();
    return true;
  });

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("Element failed to change its state");
  }
  log::linef("[native-worker] [SRT-SRC] {} pipeline \u2192 PLAYING", id);
  src->status->announce();
  return src;
}

// ---- Stopping ----------------------------------------------------------------

Result<void> stop_srt_source_bounded(SrtSource& s, PermitPtr permit) {
  if (s.stopping->exchange(true)) return ok();
  if (s.colour) s.colour->set_stopping();
  if (!s.pipeline) return ok();
  if (GstBus* bus = gst_element_get_bus(s.pipeline.get())) {
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
  }
  s.bus_checks.reset();
  s.bus_watch.reset();
  gst_element_send_event(s.pipeline.get(), gst_event_new_flush_start());
  return inputs::stop_pipeline_bounded(s.pipeline.get(), {"SRT source", "[SRT-SRC]",
                                                         [](GstElement* p) {
                                                           if (const auto& release = decklink_release_hook()) release(p);
                                                         },
                                                         std::shared_ptr<PermitGuard>(std::move(permit))});
}

SrtSource::~SrtSource() {
  auto r = stop_srt_source_bounded(*this, nullptr);
  if (!r) log::linef("[native-worker] \u26a0\ufe0f [SRT-SRC] {} bounded shutdown incomplete: {}", id, r.error().full_text());
}

void cleanup_all_sources() {
  auto& reg = registry();
  Registry::Entries taken;
  {
    std::unique_lock lock(reg.mu);
    // An input still being built is taken with the others.
    taken = reg.take_all(lock);
  }
  for (auto& [key, src] : taken) {
    log::linef("[native-worker] [SRT-SRC] cleanup source {}", key);
    log::linef("[native-worker] [SRT-SRC] Stopping source {}", src->id);
    (void)stop_srt_source_bounded(*src, nullptr);
  }
  taken.clear();
}

}  // namespace zentor::srt_source

namespace zentor::srt_source {
std::function<void(GstElement*)>& decklink_release_hook() {
  static std::function<void(GstElement*)> hook;
  return hook;
}
}  // namespace zentor::srt_source
