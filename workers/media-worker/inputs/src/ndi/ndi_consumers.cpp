// The command side of NDI inputs: consumers added to, removed from and
// listed on NDI sources, the lookups of the introspection and statistics
// commands, and the shutdown clean-up.
#include <fmt/format.h>
#include <pthread.h>

#include <thread>

#include "zentor/inputs/consumer_scope.h"
#include "../common/param_reader.h"
#include "ndi_internal.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/ndi_output_bin.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::ndi {

namespace read = inputs::read;

// Built on first use, with initialisation that is thread-safe by the language. Its mutex guards
// the source table, the consumer index and the pending builds.
Registry& registry() {
  static Registry r;
  return r;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// A consumer id another kind of source already uses.
Result<void> check_other_kinds(const std::string& id) {
  return inputs::refuse_id_of_other_kind(id, kIdKind, "[NDI]");
}

// A consumer taken out of its source, to be torn down outside the lock.
struct Detached {
  std::string id;
  NdiConsumer consumer;
  // An own reference, so the pipeline stays valid for the teardown even if the source is dropped
  // in between.
  ElementPtr pipeline;
};

// Under the lock: takes the consumer out of the index and its source,
// releases its tee pads at the next idle moment and registers the teardown a
// re-add of the id waits for.
std::optional<Detached> detach_consumer(Registry& reg, const std::string& id) {
  // The index entry goes first and is not restored, so an id whose source or consumer can no
  // longer be found is still cleared from the index, with nothing left to tear down.
  const auto name = reg.forget_consumer_locked(id);
  if (!name) return std::nullopt;
  NdiSource* source = reg.find_locked(*name);
  if (!source) return std::nullopt;
  auto cit = source->consumers.find(id);
  if (cit == source->consumers.end()) return std::nullopt;
  // The consumer is moved out before the erase, which would otherwise destroy its bins and links
  // while the lock is held.
  Detached d{id, std::move(cit->second), ref_element(source->pipeline.get())};
  source->consumers.erase(cit);
  source->last_used = std::chrono::steady_clock::now();
  log::linef("[native-worker] [NDI] Detaching consumer {} (state: {})", id, state_text(d.consumer.state));
  d.consumer.state = NdiConsumerState::Stopping;
  d.consumer.links.release_when_idle();
  return d;
}

// After the lock: the bins go to the background teardown.
void teardown_detached(std::optional<Detached> d) {
  // Empty input is accepted, so callers can pass on the result of a detach that found nothing.
  if (!d) return;
  std::vector<GstElement*> bins;
  for (auto* b : {d->consumer.video_bin.get(), d->consumer.audio_bin.get()}) {
    // Bins that were not built are left out. SRT, NDI and DeckLink consumers fill only video_bin,
    // while an RTP consumer can have both.
    if (b) bins.push_back(b);
  }
  // The signal is registered before the work is scheduled. A caller that re-adds the id must
  // therefore call wait_prior_teardown after this function, or it could miss the teardown it has
  // to wait for.
  auto signal = output_consumer::register_teardown_signal(d->id);
  output_consumer::schedule_background_teardown_with_signal(d->id, bins, d->pipeline.get(), kTag, signal);
}

// Stops sources taken out of the registry, with `lock` released meanwhile.
void drop_unlocked(Lock& lock, std::vector<SourcePtr> sources, const std::string& reason) {
  // With nothing to drop, the lock is never let go and pointers looked up earlier stay valid.
  // Otherwise other threads may change the table in the meantime, so a caller must look everything
  // up again.
  if (sources.empty()) return;
  lock.unlock();
  for (auto& s : sources) drop_source(std::move(s), reason);
  lock.lock();
}

// Steps 1 to 3 of every add, under `lock` (held on entry and on return): a
// stale source is discarded, then the source is found or built. A new
// source first makes room among the idle ones, as it is idle itself until
// its consumer lands. Stops and the build run with the lock released (the
// build under a claim on the name), after which the table is looked at
// again.
Result<NdiSource*> common_start(Lock& lock, const std::string& name, const Params& p,
                                const std::optional<std::string>& url_address) {
  auto& reg = registry();
  for (;;) {
    // Another thread may be building the same name. Waiting for it lets this add share that source
    // instead of starting a second one.
    reg.building.wait_unclaimed(lock, name);
    if (SourcePtr stale = evict_stale_source(reg, name, p)) {
      std::vector<SourcePtr> dropped;
      dropped.push_back(std::move(stale));
      drop_unlocked(lock, std::move(dropped), "source discarded and rebuilt");
      // The lock was released for the drop, so the search starts over: by now another add may have
      // built the source or claimed its name.
      continue;
    }
    if (NdiSource* found = reg.find_locked(name)) return found;
    // One place fewer than the limit is kept. If the limit were 3, the idle sources would be cut
    // to 2 so that the new one makes 3.
    if (auto idle = take_idle_beyond(reg, kMaxIdleSources - 1); !idle.empty()) {
      drop_unlocked(lock, std::move(idle), "");
      continue;
    }
    // The returned pointer, like the one found above, may be used only while the lock stays held.
    // The URL address matters only on this path, since a source that already exists is returned
    // without looking at it.
    return reg.build_locked(lock, name, [&] {
      return create_ndi_source(name, url_address, params::get_string(p, "timestampMode"));
    });
  }
}

// An existing consumer with this id, on any NDI source, leaves before the
// add builds; the add then waits (bounded) for its teardown.
void replace_existing(const std::string& id, const char* log_format_kind) {
  auto& reg = registry();
  // Declared outside the locked block so that the teardown runs after the lock is released.
  std::optional<Detached> d;
  {
    std::lock_guard lock(reg.mu);
    if (reg.consumer_index.count(id)) {
      log::linef("[native-worker] [NDI] {} {} already exists, removing first...", log_format_kind, id);
      d = detach_consumer(reg, id);
    }
  }
  teardown_detached(std::move(d));
}

// Keeps a build counted on its source until it ends.
class InFlight {
 public:
  // The counter is held by shared pointer, so the decrement stays valid even if the source has
  // gone by the time the build ends.
  explicit InFlight(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~InFlight() { --*count_; }
  // A copy would lower the count a second time without having raised it.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// What a build outside the lock needs of its source, taken under the lock:
// the source's instance in the table, its elements, and the count that
// keeps it from being dropped as idle meanwhile.
struct BuildTarget {
  // A source rebuilt under the same name gets a different instance, which is how the commit
  // recognises that the elements it built on belong to a source no longer in the table.
  std::uint64_t instance = 0;
  ElementPtr pipeline, video_tee, audio_tee;
  std::optional<InFlight> in_flight;
};

// Must run in the same lock hold in which common_start returned the source. From then on a build
// uses only these references and never the NdiSource pointer, which another thread may invalidate.
void target_locked(BuildTarget& t, const std::string& name, const NdiSource& s) {
  t.instance = registry().instance_locked(name);
  t.pipeline = ref_element(s.pipeline.get());
  t.video_tee = ref_element(s.video_tee.get());
  t.audio_tee = ref_element(s.audio_tee.get());
  // Constructed in place because InFlight can be neither copied nor default-built. The count falls
  // again when the target is destroyed, so every early return of an add is covered.
  t.in_flight.emplace(s.in_flight);
}

// The consumer is moved from only on Done. After the other two results it is still whole, and the
// caller has to take it apart.
enum class Commit { Done, SourceChanged, IdTaken };

// The last step of a build outside the lock: records the consumer when the
// source is still the one built on and the id is still free. Under the lock.
Commit commit_locked(Registry& reg, const std::string& name, const BuildTarget& t, const std::string& id,
                     NdiConsumer& consumer) {
  NdiSource* source = reg.find_locked(name, t.instance);
  if (!source) return Commit::SourceChanged;
  // The source's own map is tested first, so the index gains an entry only when that map is free.
  // The index then catches an id in use on a different source.
  if (source->consumers.count(id) || !reg.index_consumer_locked(id, name)) return Commit::IdTaken;
  consumer.state = NdiConsumerState::Running;
  // Uptime counts from this commit, not from the request, so build time is left out.
  consumer.created = std::chrono::steady_clock::now();
  source->last_used = consumer.created;
  source->consumers.emplace(id, std::move(consumer));
  return Commit::Done;
}

// For consumers whose whole output sits in video_bin. Callers release the registry lock first. The
// tee pads are let go before the bin is torn down, so the running source stops feeding it.
void discard_built(const std::string& id, NdiConsumer& consumer, GstElement* pipeline) {
  consumer.links.release_when_idle();
  std::vector<GstElement*> bins;
  if (consumer.video_bin) bins.push_back(consumer.video_bin.get());
  output_consumer::schedule_background_teardown(id, bins, pipeline, kTag);
}

// A consumer build a removal can cancel while it runs outside the lock.
class Pending {
 public:
  Pending(Registry& reg, std::string id, std::shared_ptr<std::atomic<bool>> cancelled)
      : reg_(reg), id_(std::move(id)), cancelled_(std::move(cancelled)) {}
  // Takes the registry lock, so it must never run on a thread that already holds it, as std::mutex
  // is not recursive.
  ~Pending() {
    std::lock_guard lock(reg_.mu);
    auto it = reg_.pending.find(id_);
    // A later add of the same id may have put its own flag in the table. Comparing the pointers
    // keeps this build from erasing that newer entry.
    if (it != reg_.pending.end() && it->second == cancelled_) reg_.pending.erase(it);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  bool cancelled() const { return cancelled_->load(); }

 private:
  Registry& reg_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Everything that puts an SRT address into a log line, an event or a reply goes through here
// first.
std::string masked(const std::string& url) { return output_consumer::mask_passphrases(url); }

}  // namespace

// ---- "ndi-add-consumer" ------------------------------------------------------------

HandlerResult add_rtp_consumer(const Params& p) {
  // ZT_TRY returns at the first error. All parameters are read before any shared state is touched,
  // so a malformed request leaves a running consumer with the same id as it was.
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(name, read::required_string(p, "ndiSource"));
  ZT_TRY(host, read::opt_string(p, "targetHost"));
  ZT_TRY(target_port, read::opt_port(p, "targetPort"));
  ZT_TRY(audio_port_key, read::opt_port(p, "audioPort"));
  const bool needs_audio = read::flag(p, "needsAudio");
  ZT_TRY(ssrc, read::opt_u64(p, "ssrc"));
  ZT_TRY(width, read::opt_u32(p, "width"));
  ZT_TRY(height, read::opt_u32(p, "height"));
  ZT_TRY(framerate, read::opt_u32(p, "framerate"));
  ZT_TRY(bitrate, read::opt_u64(p, "bitrate"));
  log::linef("[native-worker] [NDI] Received encoding parameters for {}: width={}, height={}, framerate={}, bitrate={}",
             id, log::debug_opt(width), log::debug_opt(height), log::debug_opt(framerate), log::debug_opt(bitrate));
  // Checked before the replacement below, so a refused id costs no existing consumer.
  if (auto r = check_other_kinds(id); !r) return r.error();
  replace_existing(id, "Consumer");
  // Waits without the lock, so other commands carry on meanwhile.
  output_consumer::wait_prior_teardown(id, kTag);

  auto& reg = registry();
  inputs::RtpFeedRequest req;
  req.owner = inputs::FeedOwner::Ndi;
  req.consumer_id = id;
  req.host = host.value_or("127.0.0.1");
  BuildTarget t;
  std::optional<Detached> earlier;
  auto pending = std::make_shared<std::atomic<bool>>(false);
  {
    Lock lock(reg.mu);
    // The automatic port counter is shared by the adds, hence the lock. The returned value
    // replaces the requested audio port and is what the reply reports.
    audio_port_key = inputs::take_feed_ports(req, target_port, audio_port_key, needs_audio, reg.next_port);
    inputs::set_feed_encoding(req, ssrc, width, height, framerate, bitrate);
    ZT_TRY(source, common_start(lock, name, p, std::nullopt));
    log::linef("[native-worker] [NDI] Adding consumer {} to source {}", id, name);
    // The lock has been free since replace_existing, and common_start may release it too, so
    // another thread can have added the id again.
    if (source->consumers.count(id)) {
      log::linef("[native-worker] [NDI] Consumer {} already exists, removing first...", id);
      earlier = detach_consumer(reg, id);
    }
    target_locked(t, name, *source);
    // Registered in the same lock hold that fixes the target, so a removal arriving during the
    // build finds a flag to set.
    reg.pending.insert_or_assign(id, pending);
  }
  // Created after the locked block because its destructor takes the same mutex. From here every
  // return, failed or not, withdraws the pending entry.
  Pending build(reg, id, pending);
  teardown_detached(std::move(earlier));

  // The feed's bins join the running pipeline outside the lock.
  ZT_TRY(feed, inputs::attach_rtp_feed(t.pipeline.get(), t.video_tee.get(), t.audio_tee.get(), req));
  NdiConsumer c;
  c.kind = ConsumerKind::Rtp;
  c.video_bin = std::move(feed.video_bin);
  c.audio_bin = std::move(feed.audio_bin);
  c.links = std::move(feed.links);
  c.video_port = req.video_port;
  c.audio_port = req.audio_port;
  // Declared after the pending guard on purpose: locals are destroyed in reverse order, so this
  // lock is released before the guard's destructor asks for the mutex.
  Lock lock(reg.mu);
  // The flag is read under the lock under which remove_consumer sets it, so no removal can slip in
  // between this test and the commit.
  const Commit committed = build.cancelled() ? Commit::SourceChanged : commit_locked(reg, name, t, id, c);
  if (committed != Commit::Done) {
    lock.unlock();
    // A failed commit has moved nothing out of the consumer, so its parts go back into the feed,
    // which remove_rtp_feed takes as a whole. The lock is released first.
    feed.video_bin = std::move(c.video_bin);
    feed.audio_bin = std::move(c.audio_bin);
    feed.links = std::move(c.links);
    inputs::remove_rtp_feed(t.pipeline.get(), feed);
    // Tested before the commit result, because a cancelled build was folded into SourceChanged
    // above and would otherwise be reported as a changed source.
    if (build.cancelled()) {
      return Error(fmt::format("[NDI] consumer {} was removed while it was being built \u2014 consumer discarded", id));
    }
    if (committed == Commit::SourceChanged) {
      return Error(fmt::format("[NDI] source {} changed during consumer start (removed/replaced) \u2014 consumer "
                               "discarded",
                               name));
    }
    // The id may have been taken by another kind of source during the build. That error is
    // preferred, and the general one covers an id taken by another NDI consumer.
    if (auto r = check_other_kinds(id); !r) return r.error();
    return Error(fmt::format("[NDI] consumer {} already exists", id));
  }
  lock.unlock();
  log::linef("[native-worker] [NDI] Consumer {} added successfully", id);
  Json audio_port = audio_port_key ? Json(*audio_port_key) : Json(nullptr);
  return Json{{"audioPort", audio_port},
              {"consumerId", id},
              {"ndiSource", name},
              {"status", "active"},
              {"videoPort", req.video_port}};
}

// ---- "ndi-add-srt-consumer" ----------------------------------------------------------

namespace {

// Used by both the early check and the later build, so the two readings of the same parameters
// follow the same rules. Bitrates are in bits per second here, which makes the default 5 Mbit/s.
inputs::SrtKeyDialect ndi_srt_keys() {
  inputs::SrtKeyDialect d;
  d.passphrase_key = "passphrase";
  d.bitrate_in_kbps = false;
  d.default_bitrate_bps = 5000000;
  d.tc_fps_key = "tcFps";
  d.include_audio_default = false;
  d.include_audio_any_type = true;
  d.reads_audio_level = true;
  return d;
}

// Runs on the setup thread. The two dereferences below rely on add_srt_consumer having already
// refused a request without these keys.
Result<void> build_srt_consumer(const Params& p, const std::shared_ptr<std::atomic<bool>>& cancelled) {
  const std::string id = *params::get_string(p, "consumerId");
  const std::string name = *params::get_string(p, "ndiSource");
  ZT_TRY(out, inputs::read_srt_output_keys(p, id, "[NDI SRT " + id + "]", ndi_srt_keys()));
  const std::string url = masked(out.srt_url);
  log::linef("[native-worker] [NDI] SRT consumer request: {} source={} url={} bitrate={} codec={} profile={} "
             "preferredEncoder={} pixelFormat={} h26xProfile={} latency={} tcMode={} tcSource={} tcFpsHint={} "
             "includeAudio={} target={}x{} depth={} chroma={} primaries={} transfer={} matrix={} ocio={}",
             id, name, url, out.bitrate, out.codec, out.profile, inputs::some_text(out.preferred_encoder),
             inputs::some_text(out.pixel_format), inputs::some_text(out.h26x_profile), out.latency_ms,
             inputs::some_text(out.timecode_mode), params::get_string(p, "tcStamperSource").value_or("internal"),
             log::debug_opt(out.frame_rate_hint), out.include_audio, log::debug_opt(out.target_width),
             log::debug_opt(out.target_height), log::debug_opt(out.bit_depth), inputs::some_text(out.chroma),
             inputs::some_text(out.colour_primaries), inputs::some_text(out.colour_transfer),
             inputs::some_text(out.colour_matrix), out.colour_transform != nullptr);

  auto& reg = registry();
  BuildTarget t;
  std::optional<Detached> earlier;
  {
    Lock lock(reg.mu);
    ZT_TRY(source, common_start(lock, name, p, params::get_string(p, "urlAddress")));
    // The index is asked rather than this source's own map, so a consumer with the same id on a
    // different NDI source is found and replaced as well.
    if (reg.consumer_index.count(id)) {
      log::linef("[native-worker] [NDI] SRT Consumer {} already exists, removing first...", id);
      earlier = detach_consumer(reg, id);
    }
    target_locked(t, name, *source);
    log::linef("[native-worker] [NDI] Adding SRT consumer {} to source {} -> {}", id, name, url);
  }
  // Order matters: this registers the teardown that the next line waits for. Both run outside the
  // lock, since the wait can take a while.
  teardown_detached(std::move(earlier));
  output_consumer::wait_prior_teardown(id, kTag);

  ZT_TRY(built, inputs::build_joining_srt_output(out, "[NDI SRT " + id + "]"));
  NdiConsumer c;
  c.kind = ConsumerKind::Srt;
  c.video_bin = std::move(built.bin);
  c.srt_sink = std::move(built.srt_sink);
  c.bitrate = built.bitrate;
  // A null audio sink is passed when audio is not included. The bin joins the live pipeline here,
  // before the registry knows the consumer, so each failure further down has to take it out again.
  ZT_TRY(links, inputs::attach_output_bin(
                    id, t.pipeline.get(), c.video_bin.get(), t.video_tee.get(), built.video_sink.get(),
                    t.audio_tee.get(), out.include_audio ? built.audio_sink.get() : nullptr,
                    {fmt::format("[NDI] SRT consumer {} failed to sync state with parent pipeline", id),
                     "Failed to request video tee pad for SRT consumer", "Failed to request audio tee pad for SRT consumer",
                     kTag}));
  c.links = std::move(links);
  log::linef("[native-worker] [NDI] SRT consumer {} bin state synced with parent", id);
  if (c.srt_sink) {
    // The counter lives on the heap with its own copies of the id and the masked address, because
    // the probe outlasts this function. The notify function given to the probe deletes it when the
    // probe goes.
    struct Counter {
      std::string id, url;
      std::atomic<std::uint64_t> n{0};
    };
    gst::PadPtr sink_pad(gst_element_get_static_pad(c.srt_sink.get(), "sink"));
    gst_pad_add_probe(
        sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          auto* k = static_cast<Counter*>(d);
          // fetch_add returns the old value, so the first buffer logs 0 and the next line, showing
          // 30, comes with the 31st.
          std::uint64_t n = k->n.fetch_add(1);
          if (n % 30 == 0) log::linef("[native-worker] [NDI] SRT consumer {} packets sent: {} -> {}", k->id, n, k->url);
          return GST_PAD_PROBE_OK;
        },
        new Counter{id, url, {}}, [](gpointer d) { delete static_cast<Counter*>(d); });
  }
  log::linef("[native-worker] [NDI] SRT consumer {} setup complete -> {}", id, url);

  Lock lock(reg.mu);
  // As in the RTP add, the flag is read under the lock and before the commit, so a removal either
  // cancels the build here or finds the consumer in the index.
  if (cancelled->load()) {
    lock.unlock();
    discard_built(id, c, t.pipeline.get());
    return Error(fmt::format("[NDI] SRT consumer {} was removed while it was being built \u2014 consumer discarded", id));
  }
  // A changed source and a taken id share one outcome and one message here. The lock is released
  // before the discard.
  if (commit_locked(reg, name, t, id, c) != Commit::Done) {
    lock.unlock();
    discard_built(id, c, t.pipeline.get());
    return Error(fmt::format("[NDI] source {} changed during SRT consumer start (removed/replaced, or consumer {} "
                             "re-added) \u2014 consumer discarded",
                             name, id));
  }
  log::linef("[native-worker] [NDI] SRT consumer {} added successfully", id);
  return ok();
}

// The command was answered before this work ends, so a failure can reach the client only as the
// event sent below. The parameters are taken by value because the request may be gone by now.
void srt_consumer_setup_thread(Params p, std::shared_ptr<std::atomic<bool>> cancelled) {
  pthread_setname_np(pthread_self(), "ndi-srt-add");
  const std::string id = *params::get_string(p, "consumerId");
  const std::string name = *params::get_string(p, "ndiSource");
  // Outlives the call below, so the registry lock taken inside the build is free again when this
  // guard withdraws the entry.
  Pending build(registry(), id, cancelled);
  auto r = build_srt_consumer(p, cancelled);
  if (r) {
    log::linef("[native-worker] [NDI] \u2705 SRT consumer {} attached", id);
  } else {
    // Error text can quote the SRT address, and it goes to both the log and the event, so it is
    // masked once for both.
    std::string text = masked(r.error().full_text());
    log::linef("[native-worker] [NDI] \u274c SRT consumer {} setup failed: {}", id, text);
    emit_event(Json{{"consumerId", id}, {"error", text}, {"ndiSource", name}, {"type", "ndi-srt-consumer-failed"}});
  }
}

}  // namespace

// Answers "starting" as soon as the settings are accepted. Success is only logged later, while
// failure arrives as "ndi-srt-consumer-failed".
HandlerResult add_srt_consumer(const Params& p) {
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(name, read::required_string(p, "ndiSource"));
  ZT_TRY(url, read::required_string(p, "srtUrl"));
  // Settings are checked here so that bad input is answered at once; the
  // build reads them again on its own thread.
  ZT_TRY(checked, inputs::read_srt_output_keys(p, id, kTag, ndi_srt_keys()));
  (void)checked;
  if (auto r = check_other_kinds(id); !r) return r.error();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    // The flag is registered before the thread starts, so a removal sent right after the reply
    // already finds something to cancel. Registry and thread share ownership of it.
    reg.pending.insert_or_assign(id, cancelled);
  }
  // The parameters are copied into the task because the reference belongs to the caller.
  lifecycle::reap("NDI SRT consumer setup " + id,
                  [params = Params(p), cancelled] { srt_consumer_setup_thread(params, cancelled); });
  return Json{{"consumerId", id}, {"ndiSource", name}, {"srtUrl", masked(url)}, {"status", "starting"}};
}

// ---- "ndi-add-ndi-consumer" ---------------------------------------------------------

HandlerResult add_ndi_output(const Params& p) {
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(name, read::required_string(p, "ndiSource"));
  ZT_TRY(output_name, read::required_string(p, "ndiOutputName"));
  const bool clock_video = read::flag(p, "clockVideo");
  const bool clock_audio = read::flag(p, "clockAudio");
  ZT_TRY(sink_format, read::opt_string(p, "ndiSinkFormat"));
  const bool include_audio = read::flag_or(p, "includeAudio", true);
  std::optional<colour::ocio::OcioTransform> transform;
  // Left out, the transform stays empty and the output builder gets a null pointer; given but
  // unreadable, it fails the request before any source is started.
  if (read::given(p, "ocioTransform")) {
    ZT_TRY(t, colour::ocio::parse_ocio_transform(&p.at("ocioTransform")));
    transform = std::move(t);
  }
  log::linef("[native-worker] [NDI] NDI output consumer request: {} source={} \u2192 ndi='{}' clockV={} clockA={} "
             "sinkFormat={} includeAudio={} ocio={}",
             id, name, output_name, clock_video, clock_audio, sink_format.value_or("none"), include_audio,
             transform.has_value());
  if (auto r = check_other_kinds(id); !r) return r.error();
  // Refused before a receiver for the name is started.
  if (output_name == name) {
    return Error(
        fmt::format("[NDI] refusing NDI output name '{}' identical to the NDI source name (loopback)", output_name));
  }

  auto& reg = registry();
  BuildTarget t;
  std::optional<Detached> earlier;
  {
    Lock lock(reg.mu);
    ZT_TRY(source, common_start(lock, name, p, std::nullopt));
    // Looked up across all NDI sources, so an id can move from one source to another by being
    // added again.
    if (reg.consumer_index.count(id)) {
      log::linef("[native-worker] [NDI] NDI output consumer {} already exists, removing first...", id);
      earlier = detach_consumer(reg, id);
    }
    target_locked(t, name, *source);
  }
  teardown_detached(std::move(earlier));
  output_consumer::wait_prior_teardown(id, kTag);

  // The bin is built outside the lock. The transform is passed by address and stays alive for the
  // call because it is a local of this function.
  ZT_TRY(built, output_consumer::build_ndi_output_bin(id, output_name, clock_video, clock_audio, sink_format,
                                                      transform ? &*transform : nullptr, kTag, include_audio));
  NdiConsumer c;
  c.kind = ConsumerKind::NdiOutput;
  c.video_bin = std::move(built.bin);
  ZT_TRY(links, inputs::attach_output_bin(
                    id, t.pipeline.get(), c.video_bin.get(), t.video_tee.get(), built.video_sink.get(),
                    t.audio_tee.get(), built.audio_sink.get(),
                    {fmt::format("[NDI] NDI output consumer {} failed to sync state with parent pipeline", id),
                     "Failed to request video tee pad for NDI output consumer",
                     "Failed to request audio tee pad for NDI output consumer", kTag}));
  c.links = std::move(links);
  log::linef("[native-worker] [NDI] NDI output consumer {} setup complete -> '{}'", id, output_name);

  Lock lock(reg.mu);
  // Source and id are checked again because both could change while the lock was free. The bin is
  // already in the pipeline by then, so it is discarded rather than just forgotten.
  if (commit_locked(reg, name, t, id, c) != Commit::Done) {
    lock.unlock();
    discard_built(id, c, t.pipeline.get());
    return Error(fmt::format("[NDI] source {} changed during NDI output start (removed/replaced, or consumer {} "
                             "re-added) \u2014 output discarded",
                             name, id));
  }
  log::linef("[native-worker] [NDI] NDI output consumer {} added successfully", id);
  return Json{{"consumerId", id}, {"ndiOutputName", output_name}, {"ndiSource", name}, {"status", "active"}};
}

// ---- "ndi-add-decklink-sink-consumer" -------------------------------------------------

HandlerResult add_decklink_sink_consumer(const Params& p) {
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(name, read::required_string(p, "ndiSource"));
  ZT_TRY(config, output_consumer::parse_decklink_output_config(p));
  log::linef("[native-worker] [NDI] DeckLink sink consumer request: {} source={} \u2192 device {} mode {}", id, name,
             config.device_number, config.mode);
  if (auto r = check_other_kinds(id); !r) return r.error();

  auto& reg = registry();
  BuildTarget t;
  {
    Lock lock(reg.mu);
    ZT_TRY(source, common_start(lock, name, p, std::nullopt));
    // A DeckLink add never replaces: a card output is not taken over by id.
    if (auto idx = reg.consumer_index.find(id); idx != reg.consumer_index.end()) {
      // Returns before any element is touched, and names the source that holds the id, which may
      // differ from the requested one.
      return Error(fmt::format("[NDI] consumer {} already exists on source {}", id, idx->second));
    }
    target_locked(t, name, *source);
  }
  // Although nothing is replaced here, a consumer with this id may have been removed a moment ago
  // and still be shutting down.
  output_consumer::wait_prior_teardown(id, kTag);

  ZT_TRY(sink, output_consumer::add_decklink_output_consumer(t.pipeline.get(), t.video_tee.get(), t.audio_tee.get(),
                                                             config, kTag, id));
  NdiConsumer c;
  c.kind = ConsumerKind::DecklinkSink;
  // Takes a second reference and leaves the sink its own, because the failure path below hands the
  // complete sink to release_tee_pads.
  c.video_bin = ref_element(sink.sink_bin.get());
  c.links = inputs::links_of(sink);
  Lock lock(reg.mu);
  if (commit_locked(reg, name, t, id, c) != Commit::Done) {
    lock.unlock();
    output_consumer::release_tee_pads(std::move(sink));
    return Error(fmt::format("[NDI] source {} changed during DeckLink sink start (removed/replaced, or consumer {} "
                             "re-added) \u2014 sink discarded",
                             name, id));
  }
  // Registered only after the commit, so a discarded sink never appears as an output. The lock is
  // still held, which keeps a removal from coming between the two steps.
  output_consumer::register_decklink_output(std::move(sink.registration));
  lock.unlock();
  log::linef("[native-worker] [NDI] DeckLink sink consumer {} setup complete -> device {} mode {}", id,
             config.device_number, config.mode);
  return Json{{"consumerId", id},
              {"deviceNumber", config.device_number},
              {"mode", config.mode},
              {"ndiSource", name},
              {"status", "active"}};
}

// ---- Removal and listing ----------------------------------------------------------------

HandlerResult remove_consumer(const Params& p) {
  // Removing an unknown id only logs a warning and still reports success, so a client can repeat
  // the command.
  ZT_TRY(id, read::required_string(p, "consumerId"));
  auto& reg = registry();
  std::optional<Detached> d;
  std::vector<SourcePtr> idle;
  {
    std::lock_guard lock(reg.mu);
    if (!reg.consumer_index.count(id)) {
      auto pending = reg.pending.find(id);
      if (pending != reg.pending.end()) {
        // Nothing is torn down here. The build sees the flag when it is about to commit and
        // discards its own work.
        pending->second->store(true);
        log::linef("[native-worker] [NDI] Consumer {} is still being built \u2014 it will be discarded when the build "
                   "finishes",
                   id);
      } else {
        log::linef("[native-worker] [NDI] Warning: Consumer {} not found in map", id);
      }
    } else {
      d = detach_consumer(reg, id);
      // The detach may have left the source idle, so the surplus is collected in the same lock
      // hold. The full limit applies, as no new source is about to need a place.
      idle = take_idle_beyond(reg, kMaxIdleSources);
    }
  }
  // The consumer's teardown is handed over before any source is dropped; it holds its own pipeline
  // reference in case its source is among them.
  teardown_detached(std::move(d));
  for (auto& s : idle) drop_source(std::move(s), "");
  return Json{{"consumerId", id}, {"success", true}};
}

// Shows committed consumers only, so one that is still being built is missing. Uptime is in
// seconds with fractions, measured against a single reading of the clock.
HandlerResult list_consumers(const Params&) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  Json out = Json::array();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [name, source] : reg.entries) {
    for (const auto& [id, c] : source->consumers) {
      out.push_back(Json{{"consumerId", id},
                         {"ndiSource", name},
                         {"uptime", std::chrono::duration<double>(now - c.created).count()}});
    }
  }
  return Json{{"consumers", out}};
}

// ---- Lookups ------------------------------------------------------------------------------

namespace {

// The lock covers only the gathering of the consumer's parts. The callers below inspect or change
// them after it is released, so slow element queries do not hold up other commands.
std::optional<inputs::ConsumerScope> scope_of(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return inputs::consumer_scope_in(reg.of_consumer_locked(consumer_id), consumer_id, [](const NdiConsumer& c) {
    return inputs::ConsumerParts{{c.video_bin.get(), c.audio_bin.get()}, c.srt_sink.get(), c.created, c.bitrate};
  });
}

}  // namespace

std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id) {
  return inputs::describe_scope(scope_of(consumer_id));
}

// Edits are applied to the elements of the running consumer and are not recorded in the registry
// here, so a consumer added again starts from its request parameters.
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits) {
  return inputs::override_scope(scope_of(consumer_id), edits);
}

// Of the adds in this file, only the SRT one sets srt_sink; the other kinds reach this lookup with
// a null sink.
std::optional<SrtSinkStats> consumer_srt_stats(const std::string& consumer_id) {
  return inputs::srt_stats_of(scope_of(consumer_id));
}

// An absent result is passed on as such, not as empty statistics.
std::optional<Json> consumer_stats(const std::string& consumer_id) {
  auto s = consumer_srt_stats(consumer_id);
  if (!s) return std::nullopt;
  return consumer_stats_json(consumer_id, *s);
}

void cleanup_all_sources() {
  log::line("[native-worker] [NDI] Cleaning up all NDI sources...");
  auto& reg = registry();
  // Filled under the lock but emptied after it, so the sources are stopped while the registry is
  // free for threads that still need it to finish.
  Registry::Entries taken;
  {
    Lock lock(reg.mu);
    // A source still being built is taken with the others.
    taken = reg.take_all(lock);
  }
  for (auto& [name, source] : taken) {
    log::linef("[native-worker] [NDI] Stopping source {}", name);
    drop_source(std::move(source), "");
  }
}

}  // namespace zentor::ndi
