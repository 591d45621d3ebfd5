// The consumer commands of DeckLink sources: the local RTP feed for the
// Vexor compositor, SRT, NDI and DeckLink playout outputs, their removal, and
// the lookups of the introspection and statistics commands. Every add ensures
// its source itself, takes part in the start attempts, and discards what it
// built when the source changed while it was building.
#include <fmt/format.h>

#include "capture/source.h"
#include "consumers/consumers.h"
#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/decklink/decklink.h"
#include "zentor/inputs/consumer_scope.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/ndi_output_bin.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::decklink {

namespace {

using Lock = std::unique_lock<std::mutex>;

// Passed to wait_prior_teardown by the playout add alone; the SRT and NDI adds call it without a
// bound and so take its default.
constexpr std::chrono::milliseconds kPlayoutTeardownWait{5000};

// What every add reads first.
struct AddKeys {
  // The key for the manager's consumer index, the start attempts and the teardown signals alike.
  std::string id;
  AttemptKeys attempt;
  // The capture device. The card a playout output plays on is a separate number, held in that
  // output's own config.
  std::uint32_t device = 0;
  SourceOptions options;
};

// The first key that fails to read ends the call with its error. Nothing here touches the manager,
// so a malformed request changes no source or consumer.
Result<AddKeys> read_add_keys(const Params& p) {
  AddKeys k;
  ZT_TRY(id, params::required_string(p, "consumerId"));
  ZT_TRY(device, read_device_number(p));
  ZT_TRY(attempt, read_attempt_keys(p));
  ZT_TRY(options, read_source_options(p));
  k.id = std::move(id);
  k.device = device;
  k.attempt = std::move(attempt);
  k.options = std::move(options);
  return k;
}

// Manager lock held: takes the consumer off another device's source (which
// is retired when that leaves it idle) and off this one.
void place_locked(DeckLinkManager& m, const AddKeys& k, StopList& stops, FeedRemovals& feeds, bool log_move) {
  if (auto idx = m.consumer_index.find(k.id); idx != m.consumer_index.end()) {
    // Copied out first, because forget_consumer may drop the index entry, after which idx must not
    // be read.
    const std::uint32_t old = idx->second;
    if (old != k.device && log_move) {
      log::linef("[native-worker] [DeckLink] Moving consumer {} from device {} -> {}", k.id, old, k.device);
    }
    forget_consumer(m, old, k.id, feeds);
    // Only another device's source is offered for retirement. This device's source is about to
    // take the consumer, so it has to stay even if it is empty for the moment.
    if (old != k.device) retire_if_idle(m, old, stops);
  }
  // Catches a record the index did not lead to. When the block above already took the consumer off
  // this same device, the count is 0 and nothing happens here.
  if (DeckLinkSource* s = m.find_locked(k.device); s && s->consumers.count(k.id)) {
    forget_consumer(m, k.device, k.id, feeds);
  }
}

// The references an output is built against.
struct Placed {
  // These references are taken under the manager lock and used after it is released, so the
  // elements stay valid even if the source is retired while an output is being built.
  ElementPtr pipeline;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  // Shared with the source. Its mutex and `stopping` flag decide whether the pipeline may still be
  // changed once the manager lock is gone.
  GuardPtr guard;
};

// Reads the source's members, so the caller must hold the manager lock. The result may be used
// after the lock is released; the DeckLinkSource pointer may not.
Placed placed_on(const DeckLinkSource& s) {
  return Placed{ref_element(s.pipeline.get()), ref_element(s.video_tee.get()), ref_element(s.audio_tee.get()), s.guard};
}

// Work a change under the manager lock left for after it: the consumers'
// local feeds taken out, then the sources retired stopped.
void finish_unlocked(FeedRemovals& feeds, StopList& stops) {
  // Feeds go first: remove_feeds skips a feed whose source guard is already stopping. Call this
  // without the manager lock, since taking feeds out waits for the guard mutex, which an add holds
  // while it starts its bin.
  remove_feeds(feeds);
  stop_sources(stops);
}

// A bin started in the source pipeline but not recorded goes down in the
// background, unless the source's stop already began: then it goes down
// with the pipeline, and nothing else may set it to NULL.
void discard_started_consumer(const AddKeys& k, const Placed& at, GstElement* bin) {
  // Registered under the consumer id before anything is scheduled, so a later add of the same id
  // has a signal to wait for.
  auto signal = output_consumer::register_teardown_signal(k.id);
  if (!at.guard->add_teardown(signal)) {
    // No teardown gets scheduled on this path, so the signal is set here; otherwise a waiter for
    // this id would wait on something nobody completes.
    signal.set();
    return;
  }
  output_consumer::schedule_background_teardown_with_signal(k.id, {bin}, at.pipeline.get(), kTag, signal);
}

// Runs `start`, which puts a consumer bin into the source pipeline, unless
// the source's stop began: then the source changed under the add.
template <typename F>
auto start_in_pipeline(const Placed& at, const std::string& changed, F&& start) -> decltype(start()) {
  // Held for the whole of start(), not just for the check, so `stopping` cannot change under this
  // mutex between the test and the bin being in the pipeline. remove_feeds takes the same mutex
  // before it takes a feed out.
  std::lock_guard lock(at.guard->mu);
  if (at.guard->stopping) return Error(changed);
  return start();
}

// Steps 2 to 5 of an output add: the start attempt, the source with a lease,
// the consumer placed on it.
Result<std::pair<BuildLease, Placed>> begin_output_add(const AddKeys& k) {
  auto& m = manager();
  {
    std::lock_guard lock(m.mu);
    // Tested before the source is ensured, so that an attempt already overtaken ends here and does
    // not open a capture device for nothing.
    ZT_TRY(attempt, check_start_attempt(m, k.id, k.attempt.attempt));
    (void)attempt;
  }
  // Runs without the manager lock. The lease is passed on to the caller, which keeps it while it
  // builds, a time in which the source may have no recorded consumer.
  ZT_TRY(lease, ensure_source_with_lease(k.device, k.options, {k.id, k.attempt.attempt}));
  StopList stops;
  FeedRemovals feeds;
  // A placeholder error; each of the three branches below replaces it.
  Result<Placed> placed = Error("");
  {
    std::lock_guard lock(m.mu);
    // Checked a second time because the lock was free while the source was ensured: a newer add or
    // a removal of this id may have come in between.
    auto checked = check_start_attempt(m, k.id, k.attempt.attempt);
    const DeckLinkSource* s = m.find_locked(k.device);
    if (!checked) {
      placed = checked.error();
    } else if (!s) {
      placed = Error(fmt::format("DeckLink source for device {} went away before consumer {} could join it", k.device,
                                 k.id));
    } else {
      // Reached only after both checks pass, so an overtaken attempt cannot take a running
      // consumer off its source.
      place_locked(m, k, stops, feeds, false);
      placed = placed_on(*s);
    }
  }
  // Done before the error is returned and outside the lock. If placing failed, both lists are
  // empty and this does nothing.
  finish_unlocked(feeds, stops);
  if (!placed) return placed.error();
  return std::pair<BuildLease, Placed>(std::move(lease), std::move(*placed));
}

// Step 7: records the consumer when its attempt is still the newest, the
// source is still the one it was built on and nobody took the id meanwhile.
bool commit_locked(DeckLinkManager& m, const AddKeys& k, GstElement* pipeline, ConsumerRecord& rec) {
  // Looked up anew, as a pointer from an earlier locked block may be stale. The pipeline address
  // identifies the source: the caller still holds a reference to the pipeline it built on, so a
  // replacement cannot have the same address.
  DeckLinkSource* s = m.find_locked(k.device);
  // The order matters. index_consumer_locked comes last because it is the step that records
  // something; the tests before it only read, so a refused commit leaves no index entry behind.
  if (!is_current_attempt(m, k.id, k.attempt.attempt) || !s || s->pipeline.get() != pipeline ||
      s->consumers.count(k.id) || !m.index_consumer_locked(k.id, k.device)) {
    return false;
  }
  rec.added = std::chrono::steady_clock::now();
  // The record is moved from only here, on success. After a false return the caller still owns its
  // links, bin or feed and must discard them.
  s->consumers.emplace(k.id, std::move(rec));
  return true;
}

// With kind_text "SRT consumer" and device 2 the text starts "DeckLink source 2 changed during SRT
// consumer start". Used both when the source is stopping before the start and when the commit is
// refused.
std::string output_changed_text(const AddKeys& k, const std::string& kind_text) {
  return fmt::format("DeckLink source {} changed during {} start (removed/replaced, or consumer {} re-added) "
                     "\u2014 consumer discarded",
                     k.device, kind_text, k.id);
}

// An output bin (SRT or NDI) put on the tees and recorded, or discarded in
// the background when its source changed meanwhile.
Result<void> commit_output(const AddKeys& k, const Placed& at, ConsumerRecord rec, const std::string& kind_text) {
  auto& m = manager();
  {
    std::lock_guard lock(m.mu);
    if (commit_locked(m, k, at.pipeline.get(), rec)) return ok();
  }
  // Reached with the manager lock released and rec still whole. The tee pads are let go before the
  // bin's teardown is scheduled, the same order remove_consumer_bin keeps.
  rec.links.release_when_idle();
  discard_started_consumer(k, at, rec.bin.get());
  return Error(output_changed_text(k, kind_text));
}

// An output bin (kind "SRT" or "NDI") linked to the source's tees and
// recorded.
Result<void> attach_and_commit(const AddKeys& k, const Placed& at, ConsumerRecord rec, GstPad* video_sink,
                               GstPad* audio_sink, const std::string& kind) {
  // Makes remove_consumer_bin tear down rec.bin in the background. Without it the removal would
  // queue rec.feed, which an output never fills, and the bin would stay in the pipeline.
  rec.background_teardown = true;
  ZT_TRY(links, start_in_pipeline(at, output_changed_text(k, kind + " consumer"), [&] {
           return inputs::attach_output_bin(
               k.id, at.pipeline.get(), rec.bin.get(), at.video_tee.get(), video_sink, at.audio_tee.get(), audio_sink,
               {fmt::format("[DeckLink] {} consumer {} failed to sync state", kind, k.id),
                fmt::format("Failed to request video_tee pad for DeckLink {} consumer", kind),
                fmt::format("Failed to request audio_tee pad for DeckLink {} consumer", kind), kTag});
         }));
  // Stored before the commit, so that commit_output can release the tee pads if it has to discard
  // the bin.
  rec.links = std::move(links);
  return commit_output(k, at, std::move(rec), kind + " consumer");
}

// Every add calls this before it touches the manager, so an id in use by another kind of input is
// refused while its present consumer is still untouched.
Result<void> refuse_other_kinds(const std::string& id) {
  return inputs::refuse_id_of_other_kind(id, kIdKind, "[DeckLink]");
}

}  // namespace

// ---- "decklink-add-consumer" (the Vexor RTP feed) ----------------------------------------

HandlerResult add_vexor_consumer(const Params& p) {
  // All keys are read and checked before anything changes, so a bad request leaves a running
  // consumer of the same id in place.
  ZT_TRY(k, read_add_keys(p));
  ZT_TRY(host, params::opt_string(p, "targetHost"));
  ZT_TRY(target_port, read_port(p, "targetPort", false));
  ZT_TRY(audio_port_key, read_port(p, "audioPort", true));
  // Audio is on unless the request turns it off: a missing needsAudio counts as true.
  const bool needs_audio = params::get_bool(p, "needsAudio").value_or(true);
  ZT_TRY(width, read_u32(p, "width"));
  ZT_TRY(height, read_u32(p, "height"));
  ZT_TRY(framerate, read_u32(p, "framerate"));
  ZT_TRY(bitrate, params::opt_u64(p, "bitrate"));
  ZT_TRY(ssrc, params::opt_u64(p, "ssrc"));
  ZT_TRY(primaries, params::opt_string(p, "colorPrimaries", true));
  ZT_TRY(transfer, params::opt_string(p, "colorTransfer", true));
  ZT_TRY(matrix_text, params::opt_string(p, "colorMatrix", true));
  ZT_TRY(matrix, output_consumer::check_output_matrix(matrix_text, "DeckLink Vexor output"));
  if (auto r = refuse_other_kinds(k.id); !r) return r.error();

  auto& m = manager();
  {
    std::lock_guard lock(m.mu);
    ZT_TRY(attempt, check_start_attempt(m, k.id, k.attempt.attempt));
    (void)attempt;
  }
  // Named rather than dropped so that it lives to the end of the function, through the build and
  // the commit.
  ZT_TRY(lease, ensure_source_with_lease(k.device, k.options, {k.id, k.attempt.attempt}));
  (void)lease;

  // Under the lock: the consumer placed and its ports taken. The feed is
  // built and started in the pipeline outside it, then recorded when the
  // source is still the one it joined.
  StopList stops;
  FeedRemovals feeds;
  // Declared outside the locked block because the request is filled under the lock, but read again
  // by the attach step and by the reply.
  inputs::RtpFeedRequest req;
  std::optional<std::uint16_t> audio_port;
  Result<Placed> placed = Error("");
  {
    std::lock_guard lock(m.mu);
    // The lambda lets ZT_TRY and the early returns leave only this block. finish_unlocked below
    // then runs on every outcome.
    placed = [&]() -> Result<Placed> {
      ZT_TRY(attempt, check_start_attempt(m, k.id, k.attempt.attempt));
      (void)attempt;
      const DeckLinkSource* s = m.find_locked(k.device);
      if (!s) return Error("DeckLink source missing after ensure");
      place_locked(m, k, stops, feeds, true);
      log::linef("[native-worker] [DeckLink] Received encoding parameters for {}: width={}, height={}, framerate={}, "
                 "bitrate={}",
                 k.id, log::debug_opt(width), log::debug_opt(height), log::debug_opt(framerate), log::debug_opt(bitrate));
      log::linef("[native-worker] [DeckLink] Adding consumer {} to device {} (colorimetry p={} t={} m={})", k.id,
                 k.device, inputs::some_text(primaries), inputs::some_text(transfer), inputs::some_text(matrix));
      req.owner = inputs::FeedOwner::DeckLink;
      req.consumer_id = k.id;
      req.host = host.value_or("127.0.0.1");
      // Works on m.vexor_port, which all feeds of the manager share, and therefore has to stay
      // under the manager lock. The audio port it returns is kept for the reply.
      audio_port = inputs::take_feed_ports(req, target_port, audio_port_key, needs_audio, m.vexor_port);
      inputs::set_feed_encoding(req, ssrc, width, height, framerate, bitrate);
      const std::string fields = output_consumer::colour_caps_fields(primaries, transfer, matrix);
      // The fields are joined straight onto the media type, so they must bring their own leading
      // comma. With no colour given, the encoder input caps are left unset.
      if (!fields.empty()) req.encoder_input_caps = "video/x-raw" + fields;
      return placed_on(*s);
    }();
  }
  finish_unlocked(feeds, stops);
  if (!placed) return placed.error();
  const Placed& at = *placed;
  const std::string changed = output_changed_text(k, "Vexor consumer");
  ZT_TRY(feed, start_in_pipeline(at, changed, [&] {
           return inputs::attach_rtp_feed(at.pipeline.get(), at.video_tee.get(), at.audio_tee.get(), req);
         }));
  // Unlike the outputs, this record does not ask for background teardown; its removal goes through
  // a FeedRemoval and remove_feeds.
  ConsumerRecord rec;
  rec.kind = ConsumerKind::Vexor;
  rec.feed = std::move(feed);
  bool same_source = false;
  {
    std::lock_guard lock(m.mu);
    if (commit_locked(m, k, at.pipeline.get(), rec)) {
      log::linef("[native-worker] [DeckLink] Consumer {} added successfully", k.id);
      return Json{{"audioPort", audio_port ? Json(*audio_port) : Json(nullptr)},
                  {"consumerId", k.id},
                  {"deviceNumber", k.device},
                  {"status", "active"},
                  {"videoPort", req.video_port}};
    }
    // Tells the reasons for a refused commit apart under the same lock. If attempt and pipeline
    // are both unchanged, the source is not to blame and the id was taken by someone else.
    const DeckLinkSource* s = m.find_locked(k.device);
    same_source = is_current_attempt(m, k.id, k.attempt.attempt) && s && s->pipeline.get() == at.pipeline.get();
  }
  FeedRemovals discarded;
  // The feed is still in rec because commit_locked moves it only on success. remove_feeds takes it
  // out at once, or leaves it to the source's stop if that has begun.
  discarded.push_back(FeedRemoval{ref_element(at.pipeline.get()), at.guard, std::move(rec.feed)});
  remove_feeds(discarded);
  // The most specific cause is reported first: an id now held by another kind, then a changed
  // source or newer attempt, and last an id already present on DeckLink.
  if (auto r = refuse_other_kinds(k.id); !r) return r.error();
  if (!same_source) return Error(changed);
  return Error(fmt::format("[DeckLink] consumer {} already exists", k.id));
}

// ---- "decklink-add-srt-consumer" ---------------------------------------------------------------

HandlerResult add_srt_consumer(const Params& p) {
  ZT_TRY(k, read_add_keys(p));
  ZT_TRY(out, inputs::read_srt_output_keys(p, k.id, fmt::format("[DeckLink {}]", k.device), inputs::card_srt_keys()));
  if (auto r = refuse_other_kinds(k.id); !r) return r.error();
  ZT_TRY(started, begin_output_add(k));
  // Both names refer into `started`, so the lease is held until the function returns.
  auto& [lease, at] = started;
  // begin_output_add may just have sent the previous output of this id into background teardown.
  // The wait comes after that step, and without the manager lock, so other commands can go on
  // meanwhile.
  output_consumer::wait_prior_teardown(k.id, kTag);
  // The masked form goes into both the log and the reply; the bin itself is built from the full
  // settings in `out`.
  const std::string url = output_consumer::mask_passphrases(out.srt_url);
  ZT_TRY(built, inputs::build_card_srt_output(out, "[DeckLink]", k.id, k.device));
  ConsumerRecord rec;
  rec.kind = ConsumerKind::Srt;
  rec.bin = std::move(built.bin);
  // Kept in the record so that scope_of can hand it to the SRT statistics lookup.
  rec.srt_sink = std::move(built.srt_sink);
  if (auto r = attach_and_commit(k, at, std::move(rec), built.video_sink.get(), built.audio_sink.get(), "SRT"); !r) {
    return r.error();
  }
  log::linef("[native-worker] [DeckLink] SRT consumer {} setup complete -> {}", k.id, url);
  return Json{{"consumerId", k.id}, {"deviceNumber", k.device}, {"srtUrl", url}, {"status", "active"}};
}

// ---- "decklink-add-ndi-consumer" ---------------------------------------------------------------

HandlerResult add_ndi_consumer(const Params& p) {
  ZT_TRY(k, read_add_keys(p));
  ZT_TRY(name, params::required_string(p, "ndiOutputName"));
  ZT_TRY(clock_video, params::opt_bool(p, "clockVideo", false));
  ZT_TRY(clock_audio, params::opt_bool(p, "clockAudio", false));
  ZT_TRY(format, params::opt_string(p, "ndiSinkFormat"));
  std::optional<colour::ocio::OcioTransform> transform;
  if (params::given(p, "ocioTransform")) {
    // Parsed before the source is ensured, so a transform that does not parse ends the add with
    // nothing to undo.
    ZT_TRY(t, colour::ocio::parse_ocio_transform(&p.at("ocioTransform")));
    transform = std::move(t);
  }
  if (auto r = refuse_other_kinds(k.id); !r) return r.error();
  ZT_TRY(started, begin_output_add(k));
  auto& [lease, at] = started;
  output_consumer::wait_prior_teardown(k.id, kTag);
  log::linef("[native-worker] [DeckLink] Adding NDI consumer {} to device {} -> NDI '{}' (format={})", k.id, k.device,
             name, inputs::some_text(format));
  // The builder gets a pointer into the local optional, or null when no ocioTransform was given.
  ZT_TRY(built, output_consumer::build_ndi_output_bin(k.id, name, clock_video, clock_audio, format,
                                                      transform ? &*transform : nullptr, kTag, true));
  ConsumerRecord rec;
  rec.kind = ConsumerKind::Ndi;
  rec.bin = std::move(built.bin);
  if (auto r = attach_and_commit(k, at, std::move(rec), built.video_sink.get(), built.audio_sink.get(), "NDI"); !r) {
    return r.error();
  }
  log::linef("[native-worker] [DeckLink] NDI consumer {} setup complete -> {}", k.id, name);
  return Json{{"consumerId", k.id}, {"deviceNumber", k.device}, {"ndiOutputName", name}, {"status", "active"}};
}

// ---- "decklink-add-decklink-sink-consumer" -----------------------------------------------------

HandlerResult add_decklink_sink_consumer(const Params& p) {
  ZT_TRY(k, read_add_keys(p));
  auto output = p.find("output");
  // A missing key and a value that is not an object give the same error.
  if (output == p.end() || !output->is_object()) return Error("Missing output");
  ZT_TRY(config, output_consumer::parse_decklink_output_config(*output));
  // Only the check counts here. The config keeps its own matrix text, which is what the output is
  // built from.
  ZT_TRY(matrix, output_consumer::check_output_matrix(config.color_matrix, "DeckLink card output"));
  (void)matrix;
  if (auto r = refuse_other_kinds(k.id); !r) return r.error();
  log::linef("[native-worker] [DeckLink] DeckLink sink consumer request: {} capture device {} \u2192 out device {} mode {}",
             k.id, k.device, config.device_number, config.mode);
  ZT_TRY(started, begin_output_add(k));
  auto& [lease, at] = started;
  // The output this id had before holds its card until its sink closed: a
  // re-add of the id waits for that (a card close may take longer than the
  // usual bound on a loaded machine), rather than be refused as in use.
  output_consumer::wait_prior_teardown(k.id, kTag, kPlayoutTeardownWait);
  const std::string sink_changed =
      fmt::format("DeckLink source {} changed during sink start (removed/replaced, or consumer {} re-added "
                  "concurrently) \u2014 sink discarded",
                  k.device, k.id);
  ZT_TRY(sink, start_in_pipeline(at, sink_changed, [&] {
           return output_consumer::add_decklink_output_consumer(at.pipeline.get(), at.video_tee.get(),
                                                                at.audio_tee.get(), config, kTag, k.id);
         }));
  ConsumerRecord rec;
  rec.kind = ConsumerKind::DecklinkSink;
  rec.background_teardown = true;
  // A reference of the record's own, since `sink` is moved from further down while the record goes
  // on needing the bin.
  rec.bin = ref_element(sink.sink_bin.get());
  rec.links = inputs::links_of(sink);
  auto& m = manager();
  {
    // A unique_lock, unlike the other blocks, because the failure branch must release the manager
    // lock before it starts tearing down.
    Lock lock(m.mu);
    if (!commit_locked(m, k, at.pipeline.get(), rec)) {
      lock.unlock();
      sink.registration.take_over();
      GstElement* bin = sink.sink_bin.get();
      // Takes a reference before `sink` is moved into release_tee_pads; the raw pointer alone
      // would not keep the bin alive until discard_started_consumer uses it.
      gst::ElementPtr held = ref_element(bin);
      output_consumer::release_tee_pads(std::move(sink));
      discard_started_consumer(k, at, held.get());
      return Error(sink_changed);
    }
  }
  // Reached only once the consumer is recorded; a discarded sink returns above and is not
  // registered.
  output_consumer::register_decklink_output(std::move(sink.registration));
  log::linef("[native-worker] [DeckLink] DeckLink sink consumer {} setup complete -> out device {} mode {}", k.id,
             config.device_number, config.mode);
  return Json{{"consumerId", k.id},
              {"deviceNumber", k.device},
              {"mode", config.mode},
              {"outputDeviceNumber", config.device_number},
              {"status", "active"}};
}

// ---- "decklink-remove-consumer" --------------------------------------------------------------------

HandlerResult remove_consumer(const Params& p) {
  ZT_TRY(id, params::required_string(p, "consumerId"));
  ZT_TRY(attempt, params::opt_u64(p, "attemptId"));
  // A removal without an attemptId counts as attempt 0, which any recorded higher attempt
  // overrides.
  const std::uint64_t this_attempt = attempt.value_or(0);
  auto& m = manager();
  StopList stops;
  {
    std::lock_guard lock(m.mu);
    auto newest = m.start_attempts.find(id);
    auto removed = m.removed_attempts.find(id);
    // If the newest attempt is 7, a removal for 5 is late and is ignored. A repeat of the last
    // removal is let through: removing 5 stores 6 below, so without the second test the same
    // removal sent again would look superseded.
    if (newest != m.start_attempts.end() && newest->second > this_attempt &&
        (removed == m.removed_attempts.end() || removed->second != this_attempt)) {
      return Json{{"consumer", id}, {"ignored", "superseded-attempt"}, {"success", true}};
    }
    m.removed_attempts[id] = this_attempt;
    // The largest value has no successor, and adding 1 would wrap to 0, so the entry is erased
    // instead.
    if (this_attempt == std::numeric_limits<std::uint64_t>::max()) {
      m.start_attempts.erase(id);
    } else {
      // Moves the newest attempt past this one, so an add still building under the removed attempt
      // fails its check at commit and discards its bin.
      m.start_attempts[id] = this_attempt + 1;
    }
  }
  // Called between the two locked blocks, and before retire_if_idle below judges whether the
  // source is idle.
  release_prepare_leases(id, this_attempt);
  FeedRemovals feeds;
  {
    std::lock_guard lock(m.mu);
    std::optional<std::uint32_t> device;
    // The index decides; the request's deviceNumber serves only for an id that is not indexed. The
    // range test stops the cast from cutting a number down to another device: 4294967297 would
    // become 1.
    if (auto idx = m.consumer_index.find(id); idx != m.consumer_index.end()) {
      device = idx->second;
    } else if (auto d = params::get_u64(p, "deviceNumber"); d && *d <= UINT32_MAX) {
      device = static_cast<std::uint32_t>(*d);
    }
    if (!device) {
      log::linef("[native-worker] [DeckLink] Warning: Consumer {} not found in map", id);
      // An unknown consumer is a success, so a removal can be repeated without an error.
      return Json{{"consumer", id}, {"success", true}};
    }
    forget_consumer(m, *device, id, feeds);
    if (const DeckLinkSource* s = m.find_locked(*device); s && s->consumers.empty()) {
      log::linef("[native-worker] [DeckLink] Source for device {} has no consumers - releasing capture device", *device);
      retire_if_idle(m, *device, stops);
    }
  }
  finish_unlocked(feeds, stops);
  return Json{{"consumer", id}, {"success", true}};
}

// ---- Lookups -----------------------------------------------------------------------------------------

namespace {

// The manager lock is held only while the scope is gathered, not while the caller inspects the
// pipeline. A Vexor consumer fills the feed's two bins and an output fills `bin`; the unfilled
// ones go in as null.
std::optional<inputs::ConsumerScope> scope_of(const std::string& consumer_id) {
  auto& m = manager();
  std::lock_guard lock(m.mu);
  return inputs::consumer_scope_in(m.of_consumer_locked(consumer_id), consumer_id, [](const ConsumerRecord& c) {
    // DeckLink consumers report no configured bitrate.
    return inputs::ConsumerParts{{c.bin.get(), c.feed.video_bin.get(), c.feed.audio_bin.get()}, c.srt_sink.get(),
                                 c.added, 0};
  });
}

}  // namespace

std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id) {
  return inputs::describe_scope(scope_of(consumer_id));
}

std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits) {
  return inputs::override_scope(scope_of(consumer_id), edits);
}

std::optional<Json> consumer_srt_stats(const std::string& consumer_id) {
  auto stats = inputs::srt_stats_of(scope_of(consumer_id));
  // Without statistics the caller gets no value rather than an empty object.
  if (!stats) return std::nullopt;
  return ndi::consumer_stats_json(consumer_id, *stats);
}

}  // namespace zentor::decklink
