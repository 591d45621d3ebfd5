// The consumer commands of SRT inputs: adders, removal, metadata taps and
// statistics.
#include <fmt/format.h>

#include <cmath>

#include "srt_input_status.h"
#include "srt_source_internal.h"
#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/encoding/encoders.h"
#include "zentor/encoding/settings.h"
#include "zentor/inputs/consumer_bins.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/metadata_tap.h"
#include "zentor/outputs/ndi_output_bin.h"
#include "zentor/outputs/srt_output_bin.h"
#include "zentor/outputs/srt_output_keys.h"
#include "zentor/outputs/vexor_keyframe.h"
#include "zentor/outputs/vexor_rtp_bin.h"

namespace zentor::srt_source {

namespace {

using namespace std::chrono_literals;
// Each parse_srt_url call gets this budget of its own. A pass-through add makes two such calls,
// one for the input URL and one for the output URL.
constexpr auto kResolveBudget = 2000ms;
constexpr const char* kTag = "[SRT-SRC]";

// ---- Parameter readers -------------------------------------------------------

using params::given;
using params::opt_bool;
using params::opt_number;
using params::opt_string;
using params::opt_u64;
using params::required_string;
using inputs::link_tee_pad;

// Declares two names in the enclosing scope: ZT_TRY(id, ...) makes id_r, which holds the result,
// and id, which takes the value moved out of it. On an error the enclosing function returns at
// once, so its return type must be constructible from that error. As it expands to several
// statements, it can't be the unbraced body of an if, and a name can be used once per scope.
#define ZT_TRY(var, expr)            \
  auto var##_r = (expr);             \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r);

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0. A
// missing value stays missing, so the caller can still apply its own default.
std::optional<std::uint32_t> to_u32(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }
std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }
// Used for URLs in log lines, so that query parameters, which may carry a passphrase, stay out of
// the log. Without a '?' find returns npos and substr then yields the whole URL.
std::string url_up_to_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

struct SourceParams {
  std::string consumer_id;
  std::string src_url;
  SrtSourceKey key;
  // Reaches create_srt_source only when the add has to build the input. An add that joins a
  // running input leaves that input's latency as it was.
  std::uint32_t src_latency = 400;
};

// Runs before a permit or lock is taken, so a request with a missing id, a bad port or a bad
// passphrase fails with nothing to undo. The key is computed only after both checks have passed.
Result<SourceParams> read_source_params(const Params& p) {
  SourceParams s;
  ZT_TRY(id, required_string(p, "consumerId"));
  ZT_TRY(url, required_string(p, "srcUrl"));
  ZT_TRY(pass, opt_string(p, "srcPassphrase"));
  ZT_TRY(latency, opt_u64(p, "srcLatency"));
  if (auto r = srt_endpoint::check_srt_port(url, "srcUrl"); !r) return r.error();
  if (auto r = srt_endpoint::check_srt_passphrase(pass, "srcPassphrase", url, "srcUrl"); !r) return r.error();
  s.consumer_id = std::move(id);
  s.src_url = std::move(url);
  s.key = source_key(s.src_url, pass);
  s.src_latency = to_u32(latency).value_or(400);
  return s;
}

// ---- Finding and creating inputs --------------------------------------------

// What a consumer build outside the lock needs of its input, taken under
// the lock: the input's instance in the table and its elements.
struct Attached {
  // Tells discard_created_input whether this add is the one that started the input. An input that
  // was already running must survive a failed add.
  bool created = false;
  // Tells this input from a later one under the same key. commit_consumer and
  // discard_created_input look the input up by key and instance, so neither touches a replacement.
  std::uint64_t instance = 0;
  // References of the add's own: the SrtSource pointer may be used only under the lock, but these
  // elements are used while the bin is built without it.
  ElementPtr pipeline, ts_tee, video_tee, audio_tee;
  fps_state::SharedFpsState input_fps;  // the rate of the input's pictures
};

// Step 6 of an add (the caller holds the key's permit). A consumer id is
// unique over all SRT inputs. A missing input is built and started under a
// claim on its key, with the lock released.
Result<Attached> find_or_create(Registry& reg, const SourceParams& sp, const std::string& resolved_url) {
  const std::string& key = sp.key.key;
  // The lock is granted once no other thread has a claim on this key, so the lookup below sees
  // either a finished input or none, never one that is half built.
  auto lock = reg.lock_unclaimed(key);
  // Checked before an input is built, so a duplicate id costs nothing. The answer can go stale
  // once the lock is released, which is why commit_consumer checks the id again.
  if (auto it = reg.consumer_index.find(sp.consumer_id); it != reg.consumer_index.end()) {
    return Error(fmt::format("[SRT-SRC] consumer {} already exists on source {}", sp.consumer_id, it->second));
  }
  // Consumer ids are unique over every source kind, not only SRT inputs.
  if (auto holder = main::consumer_id_holder(sp.consumer_id)) {
    return Error(fmt::format("[SRT-SRC] consumer {} already exists on source {}", sp.consumer_id, holder->source));
  }
  Attached a;
  SrtSource* s = reg.find_locked(key);
  if (!s) {
    // The create call runs only when the key has no input. On failure nothing has been attached
    // yet, so the error goes straight back to the caller.
    auto created = reg.build_locked(
        lock, key, [&] { return create_srt_source(key, resolved_url, sp.key.passphrase, sp.src_latency); });
    if (!created) return created.error();
    s = *created;
    a.created = true;
  }
  // Read after the possible build and under the same lock as the elements below, so the instance
  // number and the references describe the same input.
  a.instance = reg.instance_locked(key);
  a.pipeline = ref_element(s->pipeline.get());
  a.ts_tee = ref_element(s->ts_tee.get());
  a.video_tee = ref_element(s->video_tee.get());
  a.audio_tee = ref_element(s->audio_tee.get());
  a.input_fps = s->input_fps;
  return a;
}

// Stops an input that this add created when it ended up without consumers,
// so a failed add never leaves an input running (and holding its port) that
// no command could remove.
void discard_created_input(const Attached& a, const std::string& key, PermitPtr& permit) {
  if (!a.created) return;
  auto& reg = registry();
  SourcePtr taken;
  {
    // The input leaves the table under the lock but is stopped after the lock is released, so a
    // slow shutdown doesn't hold up commands for other inputs. It stays if it has been replaced or
    // has gained a consumer.
    std::lock_guard lock(reg.mu);
    SrtSource* s = reg.find_locked(key, a.instance);
    if (s && s->consumers.empty()) taken = reg.take_locked(key);
  }
  if (!taken) return;
  // Taps sit on the input's pipeline, so they are stopped before the pipeline is. remove_consumer
  // keeps the same order.
  metadata_tap::stop_taps_for_source(key);
  log::linef("[native-worker] [SRT-SRC] Stopping source {}", key);
  // The permit moves into the shutdown, so the caller must not count on holding it afterwards. A
  // failed shutdown is only logged, because the caller is about to return the error that made it
  // give up.
  auto r = stop_srt_source_bounded(*taken, std::move(permit));
  if (!r) log::linef("[native-worker] \u26a0\ufe0f [SRT-SRC] {} bounded shutdown incomplete: {}", key, r.error().full_text());
}

// Releases what a consumer holds on the tees and tears its bin down.
void detach_consumer(const std::string& id, ConsumerRecord& rec, GstElement* pipeline, bool log_pads) {
  // Works on a record filled to any stage: a pad that was never linked is null and is skipped.
  // Pads go before the bin, so the tee stops feeding the bin before it is torn down. release()
  // hands the pad reference over, so the record no longer owns it.
  if (rec.video_pad) {
    output_consumer::release_tee_pad_when_idle(rec.video_tee.get(), rec.video_pad.release());
    if (log_pads) log::linef("[native-worker] [SRT-SRC] consumer {} video tee pad released (idle-probe)", id);
  }
  if (rec.audio_pad) {
    output_consumer::release_tee_pad_when_idle(rec.audio_tee.get(), rec.audio_pad.release());
    if (log_pads) log::linef("[native-worker] [SRT-SRC] consumer {} audio tee pad released (idle-probe)", id);
  }
  // This is the case of an add whose bin could not be built: its record has no pads and no bin,
  // and there is nothing to tear down.
  if (!rec.bin) return;
  // A bin that never made it into the pipeline is only set to NULL.
  GstObject* parent = gst_object_get_parent(GST_OBJECT(rec.bin.get()));
  // Only the address of the parent is compared, so the reference from gst_object_get_parent can be
  // dropped right away. The owner pointer is borrowed from the caller, who must hold the pipeline
  // during this call.
  GstElement* owner = parent == GST_OBJECT(pipeline) ? pipeline : nullptr;
  if (parent) gst_object_unref(parent);
  // A re-add of the id waits (bounded) for this teardown: until it is done
  // the old bin holds the id's element names and its listener port.
  output_consumer::schedule_background_teardown_with_signal(id, {rec.bin.get()}, owner, kTag,
                                                            output_consumer::register_teardown_signal(id));
}

// Before building a consumer: lets the teardown of an earlier consumer with
// this id finish first (at most 1.5 s; the add goes on either way).
void wait_for_earlier(const std::string& id) { (void)output_consumer::wait_prior_teardown(id, kTag); }

// SourceChanged means that the input was removed or replaced during the build, IdTaken that
// another add got the id first. The Vexor adder reports them separately, the other adders share
// one message for both.
enum class Commit { Done, SourceChanged, IdTaken };

// Step 8: records the consumer when the input is still the one it was built
// on and the id is still free.
Commit commit_consumer(const std::string& key, std::uint64_t instance, const std::string& id, ConsumerRecord& rec) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  // Looking up by instance matters here: a new input under the same key has other tees and another
  // pipeline, and the consumer's bin is not part of it.
  SrtSource* s = reg.find_locked(key, instance);
  if (!s) return Commit::SourceChanged;
  // The order of the two tests matters: the index is written only when the input's own map is free
  // of the id, so the index and the map change together or not at all.
  if (s->consumers.count(id) || !reg.index_consumer_locked(id, key)) return Commit::IdTaken;
  // The record is moved from only on success. With any other result the caller still holds it
  // whole and can pass it to detach_consumer.
  s->consumers.emplace(id, std::move(rec));
  return Commit::Done;
}

// ---- SRT outputs -------------------------------------------------------------

struct SrtRequest {
  SourceParams src;
  output_consumer::SrtOutputKeys out;
  // Chooses between the two builders: true sends the transport stream on unchanged from ts_tee,
  // false decodes and encodes through the video and audio tees.
  bool pass_through = false;

  const output_consumer::SrtOutputParams& o() const { return out.params; }
  // A colour transform needs decoded pictures, so add_srt_consumer refuses a request where this
  // and pass_through are both true.
  bool ocio() const { return out.params.colour_transform != nullptr; }
};

Result<SrtRequest> read_srt_request(const Params& p) {
  SrtRequest r;
  ZT_TRY(src, read_source_params(p));
  r.src = std::move(src);
  ZT_TRY(out, output_consumer::read_srt_output_keys(p));
  r.out = std::move(out);
  ZT_TRY(pt, opt_bool(p, "passThrough", false));
  r.pass_through = pt;
  return r;
}

// Works on a copy, so the request stays as it was read. The id and log tag are filled in here
// because the key reader doesn't know them, and hold_across_gaps is set for each transcode of an
// SRT input, whatever the request holds.
output_consumer::SrtOutputParams transcode_params(const SrtRequest& r) {
  output_consumer::SrtOutputParams o = r.o();
  o.consumer_id = r.src.consumer_id;
  o.tag = kTag;
  o.hold_across_gaps = true;
  return o;
}

// A bin added to an input pipeline, with its tee pads, until it is recorded.
struct BuiltConsumer {
  ConsumerRecord rec;
};

// Adds `bin` to the pipeline and brings it to the pipeline's state; a failed
// sync is `sync_error` followed by the reason. (The consumer id is part of
// that text, so it is never used as a format string.)
Result<void> add_and_sync(GstElement* pipeline, GstElement* bin, const std::string& sync_error) {
  // The bin has to be in the pipeline first, because syncing takes the state from the parent. If
  // the sync fails the bin is still in the pipeline; the callers then run detach_consumer, which
  // finds that parent and has the bin taken out of it.
  if (!gst_bin_add(GST_BIN(pipeline), bin)) return Error("failed to add consumer bin to the source pipeline");
  if (!gst_element_sync_state_with_parent(bin)) return Error(sync_error + ": state change failure");
  return ok();
}

Result<ConsumerRecord> build_transcode(const SrtRequest& r, const Attached& a) {
  const std::string& id = r.src.consumer_id;
  log::linef("[native-worker] [SRT-SRC] Adding SRT consumer {} to source {} -> {} (target={}x{}, depth={}, chroma={}, "
             "primaries={}, transfer={}, matrix={}, ocio={})",
             id, r.src.key.key, url_up_to_query(r.o().srt_url), r.o().target_width.value_or(0), r.o().target_height.value_or(0),
             log::debug_opt(r.o().bit_depth), opt_text(r.o().chroma), opt_text(r.o().colour_primaries),
             opt_text(r.o().colour_transfer), opt_text(r.o().colour_matrix), yes_no(r.ocio()));
  auto built = output_consumer::build_srt_output_bin(transcode_params(r));
  if (!built) return built.error();
  // A reference into the build result. The bin and sink are moved from it into the record below,
  // while its video_sink and audio_sink pads stay here for linking to the tees.
  output_consumer::SrtOutputBin& b = *built;
  // The probe gets the same shared b.fps that the record keeps, which is how a rate found in the
  // caps gets to consumer_stats.
  fps_state::install_caps_probe(b.video_input.get(), "[SRT-SRC " + id + "]", b.fps);
  // A sink joining a playing live pipeline must not preroll: an async state
  // change would take the whole input (and every other output) back to
  // PAUSED until this sink got its first buffer.
  if (b.srt_sink) g_object_set(b.srt_sink.get(), "async", FALSE, nullptr);

  ConsumerRecord rec;
  rec.kind = ConsumerKind::SrtTranscode;
  rec.bin = std::move(b.bin);
  rec.srt_sink = std::move(b.srt_sink);
  rec.bitrate = r.o().bitrate;
  rec.fps = b.fps;
  rec.last_timecode = b.last_timecode;
  // Both counters are shared with the bin, so consumer_stats sees them advance. Only this builder
  // sets them, and their absence is what leaves the measured rates out of the statistics of other
  // kinds.
  rec.frames_out = b.frames_out;
  rec.frames_encoded = b.frames_encoded;
  // Undoes whatever the record holds at the time of the call, since it captures the record by
  // reference. The input is not its concern: add_srt_consumer discards a newly created one when
  // this error reaches it.
  auto fail = [&](Error e) -> Result<ConsumerRecord> {
    detach_consumer(id, rec, a.pipeline.get(), false);
    return e;
  };
  // The bin is started before it is linked to a tee. In the other order the tee could push into
  // pads that are not active yet, and the refused buffer would come back to the input's streaming
  // thread as a flow error.
  if (auto s = add_and_sync(a.pipeline.get(), rec.bin.get(), "[SRT-SRC] consumer " + id +
                                                                 " failed to sync state with parent");
      !s) {
    return fail(s.error());
  }
  auto vp = link_tee_pad(a.video_tee.get(), b.video_sink.get(), "Failed to request video_tee pad for SRT consumer");
  if (!vp) return fail(vp.error());
  // The tee is stored along with the pad, because detach_consumer needs both to release the
  // request pad.
  rec.video_tee = ref_element(a.video_tee.get());
  rec.video_pad = std::move(*vp);
  // Audio is linked only if the request asks for it and the bin has an audio pad. In the other
  // cases the record's audio fields stay null and detach_consumer skips them.
  if (r.o().include_audio && b.audio_sink) {
    auto ap = link_tee_pad(a.audio_tee.get(), b.audio_sink.get(), "Failed to request audio_tee pad for SRT consumer");
    if (!ap) return fail(ap.error());
    rec.audio_tee = ref_element(a.audio_tee.get());
    rec.audio_pad = std::move(*ap);
  }
  return rec;
}

// 16 MiB: 2.7 s at 50 Mbit/s.
constexpr guint kPassThroughQueueBytes = 16u * 1024u * 1024u;

// Counts what a pass-through queue dropped (what went in, less what came
// out and what it still holds) and says so in the log, at most every 5 s.
struct DropWatch {
  // Not counted as a reference on purpose: the queue's own probes and signal handler hold the
  // DropWatch, so a reference back would make a cycle that keeps both alive.
  GstElement* queue = nullptr;  // weak: lives as long as the bin
  std::string id;
  // Atomic because the two sides of a queue run on different threads: one pushes into it, another
  // takes data out, and a statistics command reads both.
  std::atomic<std::uint64_t> in{0}, out{0};
  // Steady-clock time of the last warning in nanoseconds; 0 means that none has been logged yet,
  // so the first overrun is reported at once.
  std::atomic<std::int64_t> last_log_ns{0};
};

// A buffer list counts as its length, so a list of 7 adds 7. This keeps the totals in the same
// unit as the queue's current-level-buffers, which is subtracted from them.
std::uint64_t buffers_of(GstPadProbeInfo* info) {
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) return gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  return 1;
}

// Runs on the thread that pushes into the queue, which is the input's own streaming thread, so it
// must stay short. The limit of one warning in 5 s also keeps a lasting overload from flooding the
// log.
void on_pass_through_overrun(GstElement* q, gpointer d) {
  DropWatch* w = static_cast<std::shared_ptr<DropWatch>*>(d)->get();
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto last = w->last_log_ns.load();
  if (last != 0 && now - last < 5'000'000'000) return;
  // If two calls get past the time check together, only the one whose exchange succeeds goes on to
  // log.
  if (!w->last_log_ns.compare_exchange_strong(last, now)) return;
  guint level = 0;
  g_object_get(q, "current-level-buffers", &level, nullptr);
  const std::uint64_t in = w->in.load(), out = w->out.load();
  // The three values are read one after another while data flows, so out plus level can briefly
  // exceed in, and the unsigned subtraction would then wrap to a huge number. With in 1000, out
  // 900 and level 40 the result is 60; with in 100, out 70 and level 31 it is 0.
  const std::uint64_t dropped = in > out + level ? in - out - level : 0;
  log::linef("[native-worker] \u26a0\ufe0f [SRT-SRC] passthrough consumer {} cannot send as fast as the input "
             "arrives: its queue is full and drops the oldest data ({} buffers so far)",
             w->id, dropped);
}

// Counts on both sides of the queue and returns the object through which consumer_stats reads the
// loss. The two probes, the signal handler and the count function each hold a shared_ptr to one
// DropWatch, so it lives until the last of them is gone, in whatever order they go.
std::shared_ptr<PassThroughDrops> watch_pass_through_drops(GstElement* queue, const std::string& id) {
  auto drops = std::make_shared<PassThroughDrops>();
  auto w = std::make_shared<DropWatch>();
  w->queue = queue;
  w->id = id;
  const auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  PadPtr sink(gst_element_get_static_pad(queue, "sink"));
  PadPtr src(gst_element_get_static_pad(queue, "src"));
  if (!sink || !src) return drops;
  using Shared = std::shared_ptr<DropWatch>;
  // Each probe owns a shared_ptr allocated on the heap, and GStreamer calls this when the probe
  // goes away. Without it the DropWatch would never be freed.
  auto release = [](gpointer d) { delete static_cast<Shared*>(d); };
  // A probe on the sink pad sees data before the queue decides what to drop, so this total
  // includes buffers that are lost later.
  gst_pad_add_probe(
      sink.get(), mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        (*static_cast<Shared*>(d))->in += buffers_of(info);
        return GST_PAD_PROBE_OK;
      },
      new Shared(w), release);
  // Sees only what leaves the queue towards the SRT sink. Dropped buffers never pass here, and the
  // gap between the two totals shows them.
  gst_pad_add_probe(
      src.get(), mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        (*static_cast<Shared*>(d))->out += buffers_of(info);
        return GST_PAD_PROBE_OK;
      },
      new Shared(w), release);
  // The closure's destroy function frees the handler's shared_ptr when the signal is disconnected
  // or the queue is finalized.
  g_signal_connect_data(queue, "overrun", G_CALLBACK(on_pass_through_overrun), new Shared(w),
                        [](gpointer d, GClosure*) { delete static_cast<Shared*>(d); }, GConnectFlags(0));
  // What is still queued is not lost: the count leaves it out. (Read only
  // while the consumer is recorded, so while its bin and queue exist.)
  drops->count = [w]() {
    guint level = 0;
    g_object_get(w->queue, "current-level-buffers", &level, nullptr);
    const std::uint64_t in = w->in.load(), out = w->out.load();
    return in > out + level ? in - out - level : std::uint64_t{0};
  };
  return drops;
}

Result<ConsumerRecord> build_pass_through(const SrtRequest& r, const std::string& resolved_out, const Attached& a) {
  const std::string& id = r.src.consumer_id;
  log::linef("[native-worker] [SRT-SRC] Adding PASSTHROUGH consumer {} -> {}", id, url_up_to_query(r.o().srt_url));
  std::string bin_name = "srt_pt_bin_" + id;
  GstElement* bin = gst_bin_new(bin_name.c_str());
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* sink = gst_element_factory_make("srtsink", nullptr);
  ConsumerRecord rec;
  rec.kind = ConsumerKind::SrtPassThrough;
  // The record holds the bin from here on, so the plain error returns below need no cleanup for
  // it. The raw pointer stays usable as long as the record does.
  rec.bin = encoding::adopt_element(bin);
  if (!queue || !sink) {
    // A new element has only a floating reference. Sinking it first turns it into a real one, and
    // dropping that frees the element. At most one of the two exists here, and no bin has taken it
    // yet.
    if (queue) gst_object_unref(gst_object_ref_sink(queue));
    if (sink) gst_object_unref(gst_object_ref_sink(sink));
    return Error(!queue ? "failed to create queue element" : "failed to create srtsink element");
  }
  // The transport-stream tee runs on srtsrc's thread and must never wait for
  // one destination, so the queue drops its oldest data when full; sized
  // for a 50 Mbit/s contribution stream held up for seconds, not for a
  // number of packets (200 SRT messages were 70 ms at 30 Mbit/s).
  // Bounded by bytes only: until the first buffer has left, a queue counts
  // its time level from the start of the stream's segment, so on an input
  // whose sender came more than its time bound after the pipeline started,
  // a second buffer arriving before the first had left (a busy machine)
  // found it "full" and the first one, with the stream's tables and key
  // frame, was dropped.
  g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", kPassThroughQueueBytes, "max-size-time",
               guint64{0}, nullptr);
  // In a GStreamer queue "downstream" means that the leak is at the output end, so the oldest data
  // goes. With "upstream" the newest data would be refused and the receiver would get an ever
  // staler stream.
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  // Attached before the queue carries data, so the totals start from the first buffer and the
  // difference between them is exact.
  rec.pass_through_drops = watch_pass_through_drops(queue, id);
  // With wait-for-connection off the sink takes data while no receiver is connected, and with sync
  // off it sends on arrival instead of by timestamp. async is off for the reason given in
  // build_transcode: a joining sink must not pull the live pipeline back to PAUSED.
  g_object_set(sink, "uri", srt_endpoint::gst_uri_text(resolved_out).c_str(), "latency", static_cast<gint>(r.o().latency_ms), "wait-for-connection",
               FALSE, "sync", FALSE, "async", FALSE, nullptr);
  if (r.o().passphrase) g_object_set(sink, "passphrase", r.o().passphrase->c_str(), nullptr);
  // The bin takes over the floating references of the queue and sink, so from here both are freed
  // with the bin and need no cleanup of their own.
  gst_bin_add_many(GST_BIN(bin), queue, sink, nullptr);
  if (!gst_element_link(queue, sink)) return Error("failed to link passthrough queue -> srtsink");
  output_consumer::hold_until_first_call_ends(sink, std::string(kTag) + " " + id, nullptr);
  GstPad* qsink = gst_element_get_static_pad(queue, "sink");
  // The pad is called video_sink although it carries the whole transport stream. The lookup by
  // name further down relies on this exact name.
  auto ghost = output_consumer::make_ghost_pad(qsink, "video_sink");
  gst_object_unref(qsink);
  if (!ghost) return ghost.error();
  gst_pad_set_active(*ghost, TRUE);
  gst_element_add_pad(bin, *ghost);
  rec.srt_sink = ref_element(sink);
  // Nothing is encoded on this path, so there is no target bitrate for consumer_stats to report.
  rec.bitrate = 0;
  // The stream leaves as it came: its rate is the input's.
  rec.fps = a.input_fps ? a.input_fps : fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  rec.last_timecode = output_consumer::new_last_timecode();

  auto fail = [&](Error e) -> Result<ConsumerRecord> {
    detach_consumer(id, rec, a.pipeline.get(), false);
    return e;
  };
  if (auto s = add_and_sync(a.pipeline.get(), bin, "[SRT-SRC] passthrough consumer " + id + " failed to sync state");
      !s) {
    return fail(s.error());
  }
  GstPad* vs = gst_element_get_static_pad(bin, "video_sink");
  if (!vs) return fail(Error("video_sink ghost pad missing"));
  auto tp = link_tee_pad(a.ts_tee.get(), vs, "Failed to request ts_tee pad for passthrough consumer");
  // Dropped before the result is checked, so the reference from gst_element_get_static_pad is
  // released on both paths.
  gst_object_unref(vs);
  if (!tp) return fail(tp.error());
  // The record has no separate field for the transport-stream tee. detach_consumer releases
  // whatever the video fields name, so ts_tee and its pad go there.
  rec.video_tee = ref_element(a.ts_tee.get());
  rec.video_pad = std::move(*tp);
  return rec;
}

}  // namespace

// Goes from request to running output in a fixed order: read the parameters, take the key's
// permit, resolve the URLs, find or create the input, build the bin, record it. What can fail
// cheaply comes first; once the input may have been created, each failure path has to call
// discard_created_input.
HandlerResult add_srt_consumer(const Params& p) {
  ZT_TRY(r, read_srt_request(p));
  const std::string& id = r.src.consumer_id;
  const std::string& key = r.src.key.key;
  // Held to the end of the function unless a shutdown takes it over. Adds, removals and taps on
  // one input take turns on it, so the input isn't stopped by another command while this
  // consumer's bin is being built.
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  wait_for_earlier(id);
  log::linef("[native-worker] [SRT-SRC] consumer request: {} src={} \u2192 out={} bitrate={} codec={} profile={} "
             "preferredEncoder={} pixelFormat={} h26xProfile={} bitDepth={} chroma={} colorPrimaries={} "
             "colorTransfer={} colorMatrix={} tcMode={} tcSource={} tcFpsHint={} includeAudio={} passthrough={} "
             "ocio={}",
             id, url_up_to_query(r.src.src_url), url_up_to_query(r.o().srt_url), r.o().bitrate, r.o().codec,
             r.o().profile, opt_text(r.o().preferred_encoder), opt_text(r.o().pixel_format),
             opt_text(r.o().h26x_profile), log::debug_opt(r.o().bit_depth), opt_text(r.o().chroma),
             opt_text(r.o().colour_primaries), opt_text(r.o().colour_transfer), opt_text(r.o().colour_matrix),
             opt_text(r.o().timecode_mode), r.out.tc_source_text, log::debug_opt(r.out.tc_fps), yes_no(r.o().include_audio),
             yes_no(r.pass_through), yes_no(r.ocio()));
  // Refused before the input is looked up, so a request that can't be served never starts one.
  if (r.pass_through && r.ocio()) {
    return Error(fmt::format("[SRT-SRC] consumer {}: a colour transform requires the transcode path, but passThrough "
                             "was requested. Clear passThrough to transform this output.",
                             id));
  }
  // Resolved before find_or_create, which runs under the registry lock, so a slow name lookup
  // doesn't block other commands. A failure here also leaves nothing to undo.
  auto src_url = srt_endpoint::parse_srt_url(r.src.key.url, kResolveBudget);
  if (!src_url) return Error(src_url.error().display());
  std::string resolved_out;
  // Only the pass-through builder takes a resolved output address. A transcode hands its output
  // parameters to build_srt_output_bin as they were read.
  if (r.pass_through) {
    auto out = srt_endpoint::parse_srt_url(r.o().srt_url, kResolveBudget);
    if (!out) return Error(out.error().display());
    resolved_out = out.value().url;
  }

  auto att = find_or_create(registry(), r.src, src_url.value().url);
  if (!att) return att.error();
  Attached& a = *att;

  auto rec = r.pass_through ? build_pass_through(r, resolved_out, a) : build_transcode(r, a);
  // The builder has already detached what it had attached, so only the input remains to be dealt
  // with here.
  if (!rec) {
    discard_created_input(a, key, permit);
    return rec.error();
  }
  // The bin is already running at this point, so a refused commit has to detach it first and then
  // discard the input, if this add created it.
  if (commit_consumer(key, a.instance, id, *rec) != Commit::Done) {
    detach_consumer(id, *rec, a.pipeline.get(), false);
    discard_created_input(a, key, permit);
    return Error(fmt::format("[SRT-SRC] source {} changed during SRT consumer start (removed/replaced, or consumer {} "
                             "re-added) \u2014 consumer discarded",
                             key, id));
  }
  if (r.pass_through) {
    log::linef("[native-worker] [SRT-SRC] passthrough consumer {} setup complete -> {}", id, url_up_to_query(r.o().srt_url));
  } else {
    log::linef("[native-worker] [SRT-SRC] consumer {} setup complete -> {}", id, url_up_to_query(r.o().srt_url));
  }
  // The reply shows the output URL with passphrases masked, since the request's URL may carry one
  // in its query.
  return Json{{"consumerId", id}, {"passThrough", r.pass_through}, {"sourceId", key}, {"srtUrl", output_consumer::mask_passphrases(r.o().srt_url)},
              {"status", "ok"}};
}

HandlerResult add_ndi_consumer(const Params& p) {
  ZT_TRY(src, read_source_params(p));
  ZT_TRY(ndi_name, required_string(p, "ndiOutputName"));
  ZT_TRY(clock_v, opt_bool(p, "clockVideo", false));
  ZT_TRY(clock_a, opt_bool(p, "clockAudio", false));
  ZT_TRY(format_opt, opt_string(p, "ndiSinkFormat"));
  const std::string format = format_opt.value_or("UYVY");
  std::optional<colour::ocio::OcioTransform> transform;
  // The transform is parsed before the permit is taken, so a malformed one fails with nothing to
  // undo. Without the key the optional stays empty and the bin builder gets a null pointer.
  if (given(p, "ocioTransform")) {
    ZT_TRY(t, colour::ocio::parse_ocio_transform(&p.at("ocioTransform")));
    transform = std::move(t);
  }
  const std::string& id = src.consumer_id;
  const std::string& key = src.key.key;
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  log::linef("[native-worker] [SRT-SRC] NDI consumer request: {} src={} \u2192 ndi='{}' clockV={} clockA={} "
             "sinkFormat={}",
             id, url_up_to_query(src.src_url), ndi_name, clock_v, clock_a, format);
  auto src_url = srt_endpoint::parse_srt_url(src.key.url, kResolveBudget);
  if (!src_url) return Error(src_url.error().display());

  auto att = find_or_create(registry(), src, src_url.value().url);
  if (!att) return att.error();
  Attached& a = *att;
  // Does both undo steps in one, unlike the fail helpers inside the SRT builders, because here the
  // build and the commit are in the same function.
  auto fail = [&](ConsumerRecord& rec, Error e) -> HandlerResult {
    detach_consumer(id, rec, a.pipeline.get(), false);
    discard_created_input(a, key, permit);
    return e;
  };

  log::linef("[native-worker] [SRT-SRC] Adding NDI consumer {} -> NDI name='{}' sink_format={}", id, ndi_name, format);
  // Created before the bin, so that fail has a record to work on even if the build fails.
  // detach_consumer finds it empty and does nothing.
  ConsumerRecord rec;
  rec.kind = ConsumerKind::Ndi;
  rec.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  rec.last_timecode = output_consumer::new_last_timecode();
  // The pointer refers to the local optional above, which lives until this function returns.
  auto built = output_consumer::build_srt_input_ndi_bin(id, ndi_name, format, transform ? &*transform : nullptr);
  if (!built) return fail(rec, built.error());
  rec.bin = std::move(built->bin);
  if (auto s = add_and_sync(a.pipeline.get(), rec.bin.get(), "[SRT-SRC] NDI consumer " + id + " failed to sync state");
      !s) {
    return fail(rec, s.error());
  }
  auto vp =
      link_tee_pad(a.video_tee.get(), built->video_sink.get(), "Failed to request video_tee pad for NDI consumer");
  if (!vp) return fail(rec, vp.error());
  rec.video_tee = ref_element(a.video_tee.get());
  rec.video_pad = std::move(*vp);
  // Unlike an SRT transcode, this consumer always links audio, and an add that can't get its audio
  // pad fails as a whole.
  auto ap =
      link_tee_pad(a.audio_tee.get(), built->audio_sink.get(), "Failed to request audio_tee pad for NDI consumer");
  if (!ap) return fail(rec, ap.error());
  rec.audio_tee = ref_element(a.audio_tee.get());
  rec.audio_pad = std::move(*ap);
  if (commit_consumer(key, a.instance, id, rec) != Commit::Done) {
    return fail(rec, Error(fmt::format("[SRT-SRC] source {} changed during NDI consumer start (removed/replaced, or "
                                       "consumer {} re-added) \u2014 consumer discarded",
                                       key, id)));
  }
  log::linef("[native-worker] [SRT-SRC] NDI consumer {} setup complete (clock_v={}, clock_a={})", id, clock_v, clock_a);
  return Json{{"consumerId", id}, {"sourceId", key}, {"status", "ok"}};
}

HandlerResult add_decklink_sink_consumer(const Params& p) {
  ZT_TRY(config, output_consumer::parse_decklink_output_config(p));
  ZT_TRY(src, read_source_params(p));
  const std::string& id = src.consumer_id;
  const std::string& key = src.key.key;
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  wait_for_earlier(id);
  log::linef("[native-worker] [SRT-SRC] DeckLink sink consumer request: {} src={} \u2192 device {} mode {}", id,
             url_up_to_query(src.src_url), config.device_number, config.mode);
  auto src_url = srt_endpoint::parse_srt_url(src.key.url, kResolveBudget);
  if (!src_url) return Error(src_url.error().display());

  auto att = find_or_create(registry(), src, src_url.value().url);
  if (!att) return att.error();
  Attached& a = *att;

  // One call builds the sink, adds it and links the tees. If it fails there is no record to
  // detach, so only an input created by this add is discarded.
  auto attached = output_consumer::add_decklink_output_consumer(a.pipeline.get(), a.video_tee.get(),
                                                                a.audio_tee.get(), config, kTag, id);
  if (!attached) {
    discard_created_input(a, key, permit);
    return attached.error();
  }
  output_consumer::DecklinkAttachment& sink = *attached;
  // Gives the record references of its own and leaves the attachment's set intact. The attachment
  // is still needed in full if the commit is refused. A null pad stays null.
  auto ref_pad = [](const PadPtr& pad) { return PadPtr(pad ? GST_PAD(gst_object_ref(pad.get())) : nullptr); };
  ConsumerRecord rec;
  rec.kind = ConsumerKind::DecklinkSink;
  rec.bin = ref_element(sink.sink_bin.get());
  rec.video_tee = ref_element(sink.video_tee.get());
  rec.video_pad = ref_pad(sink.video_pad);
  if (sink.audio_pad) {
    rec.audio_tee = ref_element(sink.audio_tee.get());
    rec.audio_pad = ref_pad(sink.audio_pad);
  }
  rec.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  rec.last_timecode = output_consumer::new_last_timecode();
  rec.device_number = config.device_number;
  rec.mode = config.mode;
  if (commit_consumer(key, a.instance, id, rec) != Commit::Done) {
    // The undo goes through the attachment, which still holds its pads, and not through
    // detach_consumer as in the other adders.
    output_consumer::release_tee_pads(std::move(sink));
    discard_created_input(a, key, permit);
    return Error(fmt::format("[SRT-SRC] source {} changed during DeckLink sink start (removed/replaced, or consumer {} "
                             "re-added) \u2014 sink discarded",
                             key, id));
  }
  // Done only after the commit, so a sink that was discarded is never listed as a running output.
  output_consumer::register_decklink_output(std::move(sink.registration));
  log::linef("[native-worker] [SRT-SRC] DeckLink sink consumer {} setup complete -> device {} mode {}", id,
             config.device_number, config.mode);
  return Json{{"consumerId", id},
              {"deviceNumber", config.device_number},
              {"mode", config.mode},
              {"sourceId", key},
              {"status", "ok"}};
}

// ---- Vexor RTP -----------------------------------------------------------------

HandlerResult add_vexor_rtp_consumer(const Params& p) {
  ZT_TRY(src, read_source_params(p));
  ZT_TRY(vp, output_consumer::read_vexor_rtp_keys(p, src.consumer_id, kTag, "srt_", ""));
  const std::string& id = src.consumer_id;
  const std::string& key = src.key.key;
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  wait_for_earlier(id);
  log::linef("[native-worker] [SRT-SRC] Vexor RTP consumer request: {} src={} \u2192 {} video={} audio={}", id,
             url_up_to_query(src.src_url), vp.host, vp.video_targets.size(), vp.audio_targets.size());
  // One kind of target is enough, so a video-only or audio-only request passes. With neither the
  // add is refused before an input is started for it.
  if (vp.video_targets.empty() && vp.audio_targets.empty()) {
    return Error(fmt::format("[SRT-SRC] Vexor RTP consumer {} has no target ports", id));
  }
  auto src_url = srt_endpoint::parse_srt_url(src.key.url, kResolveBudget);
  if (!src_url) return Error(src_url.error().display());

  auto att = find_or_create(registry(), src, src_url.value().url);
  if (!att) return att.error();
  Attached& a = *att;
  auto fail = [&](ConsumerRecord& rec, Error e) -> HandlerResult {
    detach_consumer(id, rec, a.pipeline.get(), false);
    discard_created_input(a, key, permit);
    return e;
  };

  log::linef("[native-worker] [SRT-SRC] Adding Vexor RTP consumer {} -> {} video_targets={} audio_targets={} "
             "bitrate={}kbps",
             id, vp.host, vp.video_targets.size(), vp.audio_targets.size(), vp.bitrate_kbps);
  ConsumerRecord rec;
  rec.kind = ConsumerKind::VexorRtp;
  rec.fps = fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  rec.last_timecode = output_consumer::new_last_timecode();
  auto built = output_consumer::build_vexor_rtp_bin(vp);
  if (!built) return fail(rec, built.error());
  rec.bin = std::move(built->bin);
  if (auto s =
          add_and_sync(a.pipeline.get(), rec.bin.get(), "[SRT-SRC] Vexor RTP consumer " + id + " failed to sync state");
      !s) {
    return fail(rec, s.error());
  }
  // The bin has a pad only for the kinds it sends, so either branch may be skipped. The matching
  // record fields then stay null and detach_consumer passes over them.
  if (built->video_sink) {
    auto tp =
        link_tee_pad(a.video_tee.get(), built->video_sink.get(), "Failed to request video_tee pad for Vexor consumer");
    if (!tp) return fail(rec, tp.error());
    rec.video_tee = ref_element(a.video_tee.get());
    rec.video_pad = std::move(*tp);
    // This is the tee inside the consumer's bin, not the input's video_tee. It is registered under
    // the consumer id, which is how a later keyframe request can find this encoder.
    vexor_keyframe::register_encoder(id, built->video_tee.get());
  }
  if (built->audio_sink) {
    auto tp =
        link_tee_pad(a.audio_tee.get(), built->audio_sink.get(), "Failed to request audio_tee pad for Vexor consumer");
    if (!tp) return fail(rec, tp.error());
    rec.audio_tee = ref_element(a.audio_tee.get());
    rec.audio_pad = std::move(*tp);
  }
  switch (commit_consumer(key, a.instance, id, rec)) {
    case Commit::Done:
      break;
    case Commit::IdTaken:
      return fail(rec, Error(fmt::format("[SRT-SRC] consumer {} already exists on another source", id)));
    case Commit::SourceChanged:
      return fail(rec, Error(fmt::format("[SRT-SRC] source {} changed during Vexor RTP consumer start (removed/replaced, "
                                         "or consumer {} re-added) \u2014 consumer discarded",
                                         key, id)));
  }
  log::linef("[native-worker] [SRT-SRC] Vexor RTP consumer {} setup complete", id);
  return Json{{"consumerId", id}, {"sourceId", key}, {"status", "ok"}};
}

// ---- Removal -------------------------------------------------------------------

HandlerResult remove_consumer(const Params& p) {
  // Works in three stages: find the input's key, take the consumer out of the tables under the
  // permit and lock, then stop the input if that was its last consumer.
  ZT_TRY(id, required_string(p, "consumerId"));
  auto& reg = registry();
  std::string key;
  {
    // This first look only learns the key, because the permit can't be asked for without it. The
    // lock is released before waiting for the permit, so other commands can go on meanwhile.
    std::lock_guard lock(reg.mu);
    auto it = reg.consumer_index.find(id);
    if (it == reg.consumer_index.end()) return Error(fmt::format("[SRT-SRC] no consumer {} known", id));
    key = it->second;
  }
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  SourcePtr last;
  {
    auto lock = reg.lock_unclaimed(key);
    auto it = reg.consumer_index.find(id);
    // While this command waited, the consumer may have been removed or added again on another
    // input. Going on with the old key would then act on the wrong input, so the command gives up.
    if (it == reg.consumer_index.end() || it->second != key) {
      return Error(fmt::format("[SRT-SRC] consumer {} changed while waiting for source lifecycle", id));
    }
    // The index entry and the record in the input's map go under the same lock, so no other
    // command sees one without the other.
    reg.forget_consumer_locked(id);
    if (SrtSource* s = reg.find_locked(key)) {
      auto cit = s->consumers.find(id);
      if (cit != s->consumers.end()) {
        // Moved out before the erase, because the pads and the bin in the record are still needed
        // for detaching.
        ConsumerRecord rec = std::move(cit->second);
        s->consumers.erase(cit);
        log::linef("[native-worker] [SRT-SRC] Detaching consumer {} (state: {})", id, rec.state);
        rec.state = "stopping";
        // Kept as a separate reference, because the input may leave the table below while
        // detach_consumer still needs its pipeline.
        ElementPtr pipeline = ref_element(s->pipeline.get());
        // Taken out here, stopped once the lock is released.
        if (s->consumers.empty()) last = reg.take_locked(key);
        detach_consumer(id, rec, pipeline.get(), true);
      }
    }
  }
  // Set only when the input lost its last consumer. The stop runs without the registry lock, which
  // a shutdown would otherwise hold for all inputs.
  if (last) {
    metadata_tap::stop_taps_for_source(key);
    log::linef("[native-worker] [SRT-SRC] Stopping source {}", key);
    // The shutdown takes the permit over. The consumer has already left the tables here, so if
    // this returns an error, repeating the command reports the id as unknown.
    auto r = stop_srt_source_bounded(*last, std::move(permit));
    if (!r) return r.error();
    log::linef("[native-worker] [SRT-SRC] source {} stopped after its final consumer left", key);
  }
  return Json{{"consumerId", id}, {"status", "removed"}};
}

// ---- Metadata taps -----------------------------------------------------------------

namespace {

// Both tap commands take this permit first and a source permit second. Code that takes both has to
// keep that order, or two commands could wait for each other.
Result<PermitPtr> acquire_tap_permit(const std::string& tap_id) {
  // Tap ids get their own permit table, apart from the source keys.
  return acquire_lifecycle_permit("\x01tap:" + tap_id);
}

// tapId wins when both are given. The fallback lets a tap be named after a consumer, which
// start_metadata_tap then uses to find the input.
Result<std::string> read_tap_id(const Params& p) {
  if (auto t = params::get_string(p, "tapId")) return *t;
  if (auto c = params::get_string(p, "consumerId")) return *c;
  return Error("Missing tapId");
}

// Stops a tap under the permit of the input it sits on. The caller must hold the tap's own permit.
// False means that there was no such tap, that its input's permit could not be had, or that the
// tap was already gone.
bool stop_tap_of(const std::string& tap_id) {
  for (;;) {
    auto source = metadata_tap::tap_source_id(tap_id);
    if (!source) return false;
    auto permit = acquire_lifecycle_permit(*source);
    if (!permit) return false;
    // The input was looked up before its permit was held, so the tap may have moved or ended
    // meanwhile. If the answer differs, the permit is dropped at the end of this round and the
    // search starts again.
    if (metadata_tap::tap_source_id(tap_id) != source) continue;
    return metadata_tap::stop_tap(tap_id);
  }
}

}  // namespace

// Replaces a tap that already runs under the same id: the tap permit is held throughout, so no
// other command can start or stop this id between the old tap's end and the new one's
// registration.
HandlerResult start_metadata_tap(const Params& p) {
  ZT_TRY(tap_id, read_tap_id(p));
  ZT_TRY(out_dir, required_string(p, "outDir"));
  ZT_TRY(fps, opt_number(p, "fps"));
  ZT_TRY(source_id, opt_string(p, "sourceId"));
  ZT_TRY(tap_permit, acquire_tap_permit(tap_id));
  (void)stop_tap_of(tap_id);

  auto& reg = registry();
  std::string key;
  {
    std::lock_guard lock(reg.mu);
    // Tries an explicit sourceId, then the input of a consumer with the tap's id, then the only
    // input there is. With two inputs and no other hint the choice would be a guess, so the
    // request is refused.
    if (source_id) {
      key = *source_id;
    } else if (auto it = reg.consumer_index.find(tap_id); it != reg.consumer_index.end()) {
      key = it->second;
    } else if (reg.entries.size() == 1) {
      key = reg.entries.begin()->first;
    } else {
      return Error(fmt::format("[SRT-SRC] metadata tap: can't resolve source for {} (pass sourceId; {} distinct SRT "
                               "inputs)",
                               tap_id, reg.entries.size()));
    }
  }
  // stop_tap_of has already given back the source permit it took, so this can be granted even if
  // the old tap sat on the same input.
  ZT_TRY(permit, acquire_lifecycle_permit(key));
  // The input's elements, taken under the lock; the tap joins the pipeline
  // after it (the key's permit keeps the input in place meanwhile).
  ElementPtr pipeline, video_tee;
  {
    auto lock = reg.lock_unclaimed(key);
    SrtSource* s = reg.find_locked(key);
    // An explicit sourceId has not been checked against the table until now, and an input found
    // above may have stopped while this command waited for its permit.
    if (!s) return Error(fmt::format("[SRT-SRC] metadata tap: source {} not running", key));
    pipeline = ref_element(s->pipeline.get());
    video_tee = ref_element(s->video_tee.get());
  }
  auto tap = metadata_tap::start_tap(pipeline.get(), video_tee.get(), tap_id, out_dir,
                                     fps.value_or(metadata_tap::kDefaultTapFps));
  if (!tap) return tap.error();
  metadata_tap::register_tap(tap_id, key, std::move(*tap));
  log::linef("[native-worker] [SRT-SRC] metadata tap started for {}", tap_id);
  return Json{{"outDir", out_dir}, {"status", "ok"}, {"tapId", tap_id}};
}

HandlerResult stop_metadata_tap(const Params& p) {
  ZT_TRY(tap_id, read_tap_id(p));
  ZT_TRY(tap_permit, acquire_tap_permit(tap_id));
  // A tap that isn't running is no error: the reply is still ok, with stopped set to false, so the
  // command can be repeated.
  bool stopped = stop_tap_of(tap_id);
  log::linef("[native-worker] [SRT-SRC] metadata tap stop {} (was active: {})", tap_id, stopped);
  return Json{{"status", "ok"}, {"stopped", stopped}, {"tapId", tap_id}};
}

// ---- Statistics ------------------------------------------------------------------

std::optional<Json> consumer_stats(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  SrtSource* source = reg.of_consumer_locked(consumer_id);
  if (!source) return std::nullopt;
  auto cit = source->consumers.find(consumer_id);
  if (cit == source->consumers.end()) return std::nullopt;
  // The reference points into the input's map, so the lock is held until the whole reply has been
  // put together.
  const ConsumerRecord& rec = cit->second;
  // Only the two SRT builders set srt_sink; for the NDI, DeckLink and Vexor kinds the pointer
  // passed here is null.
  Json out = ndi::encoded_consumer_stats_json(consumer_id, rec.srt_sink.get(), rec.fps, rec.last_timecode, rec.bitrate,
                                              ndi::uptime_ms_since(rec.added));
  // What really flows: the input's connection as the SRT layer reports it,
  // and the pictures that left this output's encoder.
  if (source->status) {
    auto in = source->status->snapshot();
    out["inputConnected"] = in.receiving;
    out["inputStatus"] = InputStatus::name(in.state);
    out["inputMessage"] = in.message ? Json(*in.message) : Json(nullptr);
  }
  // Present only for pass-through consumers. Its count function reads the queue through a raw
  // pointer, which is valid because the consumer is still recorded while the lock is held.
  if (rec.pass_through_drops) out["droppedBuffers"] = rec.pass_through_drops->count();
  if (rec.frames_out) {
    out["framesOut"] = rec.frames_out->total();
    // Rounded to two decimals: a rate of 29.97003 becomes 2997.003, then 2997, and is reported as
    // 29.97.
    out["fpsMeasured"] = std::round(rec.frames_out->rate() * 100.0) / 100.0;
  }
  // The source pictures really encoded a second (without the repeats that
  // fill in for those an overloaded encoder could not take).
  if (rec.frames_encoded) out["fpsEncoded"] = std::round(rec.frames_encoded->rate() * 100.0) / 100.0;
  return out;
}

// The first lookup that answers decides the reply. An id that none of them knows is not an error:
// the reply carries notFound, so a poller can tell a vanished consumer from a failed command.
HandlerResult srt_consumer_stats(const Params& p, const std::vector<main::StatsLookup>& lookups) {
  ZT_TRY(id, required_string(p, "consumerId"));
  for (const auto& lookup : lookups) {
    if (auto r = lookup(id)) return std::move(*r);
  }
  return Json{{"consumerId", id}, {"notFound", true}};
}

HandlerResult source_rx_stats(const Params& p) {
  ZT_TRY(url, required_string(p, "srcUrl"));
  ZT_TRY(pass, opt_string(p, "passphrase", true));
  // Built the same way as in the adders, so both the URL and the passphrase have to match those of
  // the add for the input to be found.
  SrtSourceKey key = source_key(url, pass);
  auto& reg = registry();
  // An input being built is answered once it is in the table.
  auto lock = reg.lock_unclaimed(key.key);
  SrtSource* s = reg.find_locked(key.key);
  // Stays 0 when there is no input or no statistics. The found field in the reply tells a missing
  // input from one that has received nothing.
  std::uint64_t rx = 0;
  if (s && s->srtsrc) {
    GstStructure* stats = nullptr;
    g_object_get(s->srtsrc.get(), "stats", &stats, nullptr);
    rx = srt_endpoint::stats_u64(stats, "bytes-received-total").value_or(0);
    // Reading a boxed property returns a copy that belongs to the caller, so it has to be freed
    // here. The pointer stays null if the element has no statistics to give.
    if (stats) gst_structure_free(stats);
  }
  return Json{{"found", s != nullptr}, {"rxBytesTotal", rx}, {"srcUrl", output_consumer::mask_passphrases(url)}};
}

// ---- Introspection -----------------------------------------------------------------

namespace {
// The input pipeline that holds a consumer, that consumer's bin and the bins
// of the input's other consumers, taken under the registry lock and used
// outside it.
std::optional<output_consumer::ConsumerScope> consumer_scope(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  SrtSource* source = reg.of_consumer_locked(consumer_id);
  if (!source) return std::nullopt;
  output_consumer::ConsumerScope scope;
  scope.pipeline = ref_element(source->pipeline.get());
  for (const auto& [id, rec] : source->consumers) {
    // A record without a bin has nothing to show. The other bins go into a list of their own, so
    // the helpers can tell this consumer's elements from those of its neighbours.
    if (!rec.bin) continue;
    (id == consumer_id ? scope.own : scope.others).push_back(ref_element(rec.bin.get()));
  }
  return scope;
}
}  // namespace

// Passes consumer_scope as a function, so the helper fetches the pipeline and bins itself and the
// registry lock is not held while it describes them.
std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id) {
  return output_consumer::describe_consumer(consumer_scope, consumer_id);
}

// Finds the consumer through the same consumer_scope as the description above, so edits are
// resolved against the same set of bins that a description shows.
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits) {
  return output_consumer::override_consumer(consumer_scope, consumer_id, edits);
}

}  // namespace zentor::srt_source
