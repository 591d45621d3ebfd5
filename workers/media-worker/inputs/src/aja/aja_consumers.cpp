// The AJA commands: preparing tap sources, adding, removing and listing their
// consumers, the lookups of the introspection and statistics commands, and
// the shutdown clean-up.
#include <fmt/format.h>

#include "zentor/inputs/consumer_scope.h"
#include "../common/param_reader.h"
#include "aja_internal.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/log.h"
#include "zentor/output_consumer.h"
#include "zentor/colour/names.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/introspection.h"
#include "zentor/outputs/ndi_output_bin.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::aja {

namespace read = inputs::read;

// One table serves all the commands. A function-local static is built on first use, and C++ makes
// that construction thread-safe; the contents are still guarded by `mu`, which callers lock
// themselves.
Registry& registry() {
  static Registry r;
  return r;
}

namespace {

using Lock = std::unique_lock<std::mutex>;

// The range test comes before the cast, which would otherwise wrap: 4294967295 is accepted, while
// 4294967296 is refused instead of turning into device 0.
Result<std::uint32_t> device_number(const Params& p) {
  auto v = params::get_u64(p, "deviceNumber");
  if (!v) return Error("Missing deviceNumber");
  if (*v > UINT32_MAX) return Error(fmt::format("Invalid deviceNumber: {} is too large", *v));
  return static_cast<std::uint32_t>(*v);
}

Result<void> check_other_kinds(const std::string& id) {
  return inputs::refuse_id_of_other_kind(id, kIdKind, "[Aja]");
}

// With `lock` held and no claim on `device`: claims the device and connects a
// new source with the lock released. Only once it is up does it take the
// place of the old source of `device` (which leaves with its consumers),
// which is then stopped outside the lock: a tap that does not answer leaves
// the working source running and never holds up the commands of other
// devices. Null when the new source went again while the old one stopped.
Result<AjaTapSource*> start_claimed(Registry& reg, Lock& lock, std::uint32_t device, std::uint16_t video,
                                    std::uint16_t audio) {
  // The claim marks the device as being connected while the lock is away, so commands that call
  // `wait_unclaimed` for it hold back, and those for other devices go on.
  auto claim = reg.building.claim_locked(device);
  lock.unlock();
  auto created = create_tap_source(device, video, audio);
  lock.lock();
  // The claim ends under the lock again and before the result is looked at, so a failed connection
  // also frees the device for the commands waiting on it. That failure returns with the old source
  // still in the table.
  claim.release_locked();
  if (!created) return created.error();
  // The old source leaves the table before the new one is committed under the same device number.
  // Both steps happen in one locked stretch, so no other command sees the device without a source
  // in between.
  SourcePtr stale = reg.take_locked(device);
  ZT_TRY(committed, reg.commit_locked(device, std::move(*created)));
  if (!stale) return committed;
  // The instance number is kept because the pointer in `committed` may dangle once the lock is
  // released: another command can remove or replace the source while the old one is being stopped.
  // The lookup by number afterwards gives either this very source or null.
  const std::uint64_t instance = reg.instance_locked(device);
  lock.unlock();
  stop_source(stale);
  lock.lock();
  return reg.find_locked(device, instance);
}

// With `lock` held: the source of `device` with these tap ports, reused when
// its ports match and its tap still streams, else (re)created. The new
// connection is made first: a tap that does not answer leaves the old
// source running.
Result<AjaTapSource*> ensure_tap_source(Registry& reg, Lock& lock, std::uint32_t device, std::uint16_t video,
                                        std::uint16_t audio) {
  // Waiting comes before the lookup, because another command may be replacing the source of this
  // device; a pointer fetched earlier could be to a source that has since gone.
  reg.building.wait_unclaimed(lock, device);
  AjaTapSource* current = reg.find_locked(device);
  const bool exists = current != nullptr;
  const bool same_ports = exists && current->video_port == video && current->audio_port == audio;
  // Both conditions are needed for reuse. A source on ports 5001/5002 serves a request for
  // 5001/5002 while its tap streams, but a request for 5001/5003, or a set `tap_ended`, leads to a
  // new connection.
  if (same_ports && !current->tap_ended->load()) return current;
  if (exists) {
    log::linef("[native-worker] [Aja] Recreating tap source for device {} ({})", device,
               same_ports ? "tap stream ended" : "tap ports changed");
  }
  return start_claimed(reg, lock, device, video, audio);
}

// Takes one consumer out of its source; false when it was not there.
bool remove_consumer_from_source(Registry& reg, AjaTapSource& source, const std::string& id) {
  auto it = source.consumers.find(id);
  if (it == source.consumers.end()) return false;
  // The consumer is moved out before its map entry is erased, so its bins and tee links stay alive
  // for the teardown below.
  AjaConsumer c = std::move(it->second);
  source.consumers.erase(it);
  // The index entry goes only when it points at this source's device. An entry for another device
  // belongs to a consumer there and must survive this removal.
  if (auto idx = reg.consumer_index.find(id); idx != reg.consumer_index.end() && idx->second == source.device) {
    reg.forget_consumer_locked(id);
  }
  log::linef("[native-worker] [Aja] Removing consumer {}", id);
  if (c.kind == ConsumerKind::OutputBin) {
    c.links.release_when_idle();
    // The signal is registered before the teardown is scheduled, so a command that adds the same
    // id again and calls `wait_prior_teardown` has something to wait for. The bin goes in the
    // background, because callers hold the table lock here; an RTP feed is taken down at once.
    auto signal = output_consumer::register_teardown_signal(id);
    output_consumer::schedule_background_teardown_with_signal(id, {c.bin.get()}, source.pipeline.get(), kTag, signal);
  } else {
    inputs::remove_rtp_feed(source.pipeline.get(), c.feed);
  }
  log::linef("[native-worker] [Aja] Consumer {} removed", id);
  return true;
}

// A consumer id indexed under another device leaves that device first.
void move_from_other_device(Registry& reg, const std::string& id, std::uint32_t device, bool log_move) {
  auto idx = reg.consumer_index.find(id);
  if (idx == reg.consumer_index.end() || idx->second == device) return;
  // The device number is copied out first, since both branches below can erase the index entry and
  // leave `idx` invalid.
  const std::uint32_t old = idx->second;
  if (log_move) log::linef("[native-worker] [Aja] Moving consumer {} from device {} -> {}", id, old, device);
  if (AjaTapSource* source = reg.find_locked(old)) {
    remove_consumer_from_source(reg, *source, id);
  } else {
    // An index entry without a source has nothing to tear down, but left in place it would make
    // `record` refuse the id on the new device.
    reg.forget_consumer_locked(id);
  }
}

// Records the consumer on `source` once its id is claimed for the source;
// false (nothing recorded) when the id is held anywhere.
bool record(Registry& reg, AjaTapSource& source, const std::string& id, AjaConsumer& c) {
  // The id is claimed before `c` is moved from. On false the caller therefore still holds the
  // whole consumer and can take its bins down, as `add_consumer` and `commit_output` do.
  if (!reg.index_consumer_locked(id, source.device)) return false;
  // Overwrites the time set when the struct was made, so the listed uptime counts from the moment
  // of recording and leaves out the time spent building.
  c.start = std::chrono::steady_clock::now();
  source.consumers.insert_or_assign(id, std::move(c));
  return true;
}

std::string masked(const std::string& url) { return output_consumer::mask_passphrases(url); }

}  // namespace

// ---- "aja-prepare-source" ------------------------------------------------------------

HandlerResult prepare_source(const Params& p) {
  // Leaves a connected source without consumers in the table, ready for a later add on the same
  // ports. Asking again with those ports returns the same `sourceInstance` while the tap streams;
  // a changed number tells the host that the source was replaced.
  ZT_TRY(device, device_number(p));
  ZT_TRY(video, read::required_port(p, "tapVideoPort"));
  ZT_TRY(audio, read::required_port(p, "tapAudioPort"));
  auto& reg = registry();
  Lock lock(reg.mu);
  ZT_TRY(source, ensure_tap_source(reg, lock, device, video, audio));
  // Null means the new source was removed or replaced while the old one was stopping, so there is
  // no instance to report.
  if (!source) return Error("Prepared AJA source is unavailable");
  return Json{{"deviceNumber", device}, {"sourceInstance", source->instance}, {"status", "prepared"}};
}

// ---- "aja-add-consumer" (the Vexor RTP feed) ---------------------------------------------

HandlerResult add_consumer(const Params& p) {
  // The parameters are read before the lock is taken, so a malformed request leaves the table and
  // an existing consumer with this id as they were.
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(device, device_number(p));
  ZT_TRY(host, read::opt_string(p, "targetHost"));
  const bool needs_audio = read::flag_or(p, "needsAudio", true);
  ZT_TRY(ssrc, read::opt_u64(p, "ssrc"));
  ZT_TRY(width, read::opt_u32(p, "width"));
  ZT_TRY(height, read::opt_u32(p, "height"));
  ZT_TRY(framerate, read::opt_u32(p, "framerate"));
  ZT_TRY(bitrate, read::opt_u64(p, "bitrate"));
  const bool tap_mode = read::flag(p, "useTapMode");
  ZT_TRY(tap_video, read::opt_port(p, "tapVideoPort"));
  ZT_TRY(tap_audio, read::opt_port(p, "tapAudioPort"));
  ZT_TRY(target_port, read::opt_port(p, "targetPort"));
  ZT_TRY(audio_port_key, read::opt_port(p, "audioPort"));
  if (tap_mode && tap_video && tap_audio) {
    log::linef("[native-worker] [Aja] Using TCP TAP mode for {} on ports video:{}, audio:{}", id, *tap_video,
               *tap_audio);
  }
  log::linef("[native-worker] [Aja] Received encoding parameters for {}: width={}, height={}, framerate={}, bitrate={}",
             id, log::debug_opt(width), log::debug_opt(height), log::debug_opt(framerate), log::debug_opt(bitrate));
  if (auto r = check_other_kinds(id); !r) return r.error();

  auto& reg = registry();
  Lock lock(reg.mu);
  // The wait may let other commands run, so it comes before the move and the source lookup, which
  // both depend on the current state of the table.
  reg.building.wait_unclaimed(lock, device);
  move_from_other_device(reg, id, device, true);

  inputs::RtpFeedRequest req;
  req.owner = inputs::FeedOwner::Aja;
  req.consumer_id = id;
  req.host = host.value_or("127.0.0.1");
  // `next_rtp_port` is shared by the feeds of all devices, so ports are taken with the lock held.
  // The result is empty when the feed has no audio port, and the reply then carries null.
  const auto audio_port = inputs::take_feed_ports(req, target_port, audio_port_key, needs_audio, reg.next_rtp_port);
  inputs::set_feed_encoding(req, ssrc, width, height, framerate, bitrate);

  AjaTapSource* current = reg.find_locked(device);
  const bool exists = current != nullptr;
  // A running source is compared with the requested ports only when `useTapMode` is set and a
  // video port is given; otherwise it is used as it is. A missing audio port compares unequal to
  // any number, so video 5001 alone against a source on 5001/5002 counts as a change and is then
  // refused for lack of an audio port.
  const bool ports_changed =
      exists && tap_mode && tap_video && (current->video_port != *tap_video || tap_audio != current->audio_port);
  // Looked at only when the ports are unchanged, so that newly requested ports win over the old
  // ones of a source whose tap has ended.
  const bool ended = exists && !ports_changed && current->tap_ended->load();
  if (!exists || ports_changed || ended) {
    // A source whose tap ended reconnects on its own ports.
    if (ended) {
      // The ports of the request are overwritten even when given. A request without ports can thus
      // revive a source on 5001/5002, with the same pair used again.
      tap_video = current->video_port;
      tap_audio = current->audio_port;
    }
    // Reached when the device has no source or its ports changed. An ended source has just
    // supplied both ports and passes.
    if (!tap_video || !tap_audio) {
      return Error(fmt::format("[Aja] consumer {} requires tap mode (tapVideoPort/tapAudioPort) \u2014 AJA has no "
                               "direct-device worker path",
                               id));
    }
    // Connected before the old source goes, which a refused connection
    // leaves running.
    if (ports_changed) {
      log::linef("[native-worker] [Aja] Tap ports changed for device {} (video: {}->{}) - recreating source for fresh "
                 "connections",
                 device, log::debug_opt(std::optional<std::uint16_t>(current->video_port)), log::debug_opt(tap_video));
    } else if (ended) {
      log::linef("[native-worker] [Aja] Tap stream ended for device {} - recreating source for fresh connections",
                 device);
    }
    if (exists) log::linef("[native-worker] [Aja] Stopping stale source for device {}", device);
    // The lock is released while this connects, and on success the old source is gone with its
    // other consumers, which have to be added again. `current` must be set anew from the result,
    // as the old pointer is no longer valid.
    ZT_TRY(created, start_claimed(reg, lock, device, *tap_video, *tap_audio));
    if (!created) return Error("Aja tap source missing after ensure_tap_source");
    current = created;
  }
  AjaTapSource& source = *current;
  log::linef("[native-worker] [Aja] Adding consumer {} to device {}", id, device);
  // Adding an id twice replaces the first consumer instead of failing. The test comes after the
  // source is settled, since another command may have added the id while the lock was away.
  if (source.consumers.count(id)) {
    log::linef("[native-worker] [Aja] Consumer {} already exists, removing first...", id);
    remove_consumer_from_source(reg, source, id);
  }
  // The feed is attached with the lock held, unlike the output adders, so the source cannot be
  // removed between here and `record`. If attaching fails, an earlier feed of the same id is
  // already gone.
  ZT_TRY(feed, inputs::attach_rtp_feed(source.pipeline.get(), source.video_tee.get(), source.audio_tee.get(), req));
  AjaConsumer c;
  c.kind = ConsumerKind::VexorFeed;
  c.feed = std::move(feed);
  if (!record(reg, source, id, c)) {
    // `record` left `c` untouched, so the feed just attached can be taken off the tees again.
    inputs::remove_rtp_feed(source.pipeline.get(), c.feed);
    // Asked a second time because another kind of input may have taken the id since the first
    // check; its error is more exact than the general one below.
    if (auto r = check_other_kinds(id); !r) return r.error();
    return Error(fmt::format("[Aja] consumer {} already exists", id));
  }
  log::linef("[native-worker] [Aja] Consumer {} added successfully", id);
  return Json{{"audioPort", audio_port ? Json(*audio_port) : Json(nullptr)},
              {"consumerId", id},
              {"deviceNumber", device},
              {"status", "active"},
              {"videoPort", req.video_port}};
}

// ---- Output adders (SRT, NDI, DeckLink) ------------------------------------------------------

namespace {

// What the output adders read before anything is built.
struct OutputTarget {
  std::string id;
  std::uint32_t device = 0;
  std::uint16_t tap_video = 0, tap_audio = 0;
};

// Both tap ports are required here, whereas `add_consumer` can fall back on a running source.
// `what` only completes the error text, as in "Missing tapVideoPort (Aja SRT output requires tap
// mode)".
Result<OutputTarget> read_output_target(const Params& p, const std::string& what) {
  OutputTarget t;
  ZT_TRY(id, read::required_string(p, "consumerId"));
  ZT_TRY(device, device_number(p));
  ZT_TRY(video, read::required_port(p, "tapVideoPort", fmt::format("Missing tapVideoPort ({} requires tap mode)", what)));
  ZT_TRY(audio, read::required_port(p, "tapAudioPort", fmt::format("Missing tapAudioPort ({} requires tap mode)", what)));
  t.id = std::move(id);
  t.device = device;
  t.tap_video = video;
  t.tap_audio = audio;
  return t;
}

// Step 2 of the output adders, under the lock: the consumer leaves another
// device and any earlier self, and the tap source is ensured.
struct Prepared {
  // What an output is built on after the lock is released. The element references of its own keep
  // pipeline and tees alive even if the source is removed meanwhile, and `instance` lets the
  // commit find out that this happened.
  std::uint64_t instance = 0;
  ElementPtr pipeline, video_tee, audio_tee;
};

Result<Prepared> prepare_output(const OutputTarget& t) {
  auto& reg = registry();
  Lock lock(reg.mu);
  // The id leaves its old device before the new source is known to be up, so a failed connection
  // leaves it without a consumer on either device.
  move_from_other_device(reg, t.id, t.device, false);
  ZT_TRY(source, ensure_tap_source(reg, lock, t.device, t.tap_video, t.tap_audio));
  if (!source) return Error("Aja tap source missing after ensure_tap_source");
  // The result is ignored, because false just means that the id is new here. Removing an earlier
  // output starts its background teardown, which the adders wait for before they build the next
  // one.
  remove_consumer_from_source(reg, *source, t.id);
  // The references are taken before the lock goes; `source` itself must not be used after that.
  return Prepared{reg.instance_locked(t.device), ref_element(source->pipeline.get()),
                  ref_element(source->video_tee.get()), ref_element(source->audio_tee.get())};
}

// Step 7 and 8: records the output when the source is still the one it was
// built on and the id is still free; otherwise the output is discarded.
Result<void> commit_output(const OutputTarget& t, const Prepared& pre, AjaConsumer c, const std::string& kind_text) {
  auto& reg = registry();
  Lock lock(reg.mu);
  // The lookup asks for the exact source. If the output was built on instance 4 and the device has
  // since reconnected as instance 5, the result is null, although the device does have a source.
  AjaTapSource* source = reg.find_locked(t.device, pre.instance);
  // The order matters: null is ruled out first, then an id added again in the meantime, and only
  // then does `record` claim the id and move from `c`. In each failing case `c` is still whole for
  // the teardown.
  if (!source || source->consumers.count(t.id) || !record(reg, *source, t.id, c)) {
    lock.unlock();
    c.links.release_when_idle();
    auto signal = output_consumer::register_teardown_signal(t.id);
    // Uses the pipeline reference from `pre`, since the source may no longer exist. The lock is
    // not needed, as `c` and `pre` hold what is torn down.
    output_consumer::schedule_background_teardown_with_signal(t.id, {c.bin.get()}, pre.pipeline.get(), kTag, signal);
    return Error(fmt::format("Aja source {} changed during {} start (removed/replaced, or consumer {} re-added) \u2014 "
                             "consumer discarded",
                             t.device, kind_text, t.id));
  }
  return ok();
}

}  // namespace

HandlerResult add_srt_consumer(const Params& p) {
  ZT_TRY(t, read_output_target(p, "Aja SRT output"));
  ZT_TRY(out, inputs::read_srt_output_keys(p, t.id, kTag, inputs::card_srt_keys()));
  // Checked before `prepare_output`, which removes an earlier consumer with this id and may
  // replace the source. A refused request thus changes nothing.
  if (auto r = check_other_kinds(t.id); !r) return r.error();
  ZT_TRY(pre, prepare_output(t));
  // The previous bin for this id may still be going down in the background. The wait and the build
  // run without the table lock, so a slow teardown or connection does not stop commands for other
  // devices.
  output_consumer::wait_prior_teardown(t.id, kTag);
  const std::string url = masked(out.srt_url);
  ZT_TRY(built, inputs::build_card_srt_output(out, "[Aja]", t.id, t.device));
  AjaConsumer c;
  c.kind = ConsumerKind::OutputBin;
  c.bin = std::move(built.bin);
  // The sink and the bitrate are kept with the consumer, because the statistics lookup takes them
  // from there through `scope_of`.
  c.srt_sink = std::move(built.srt_sink);
  c.bitrate = built.bitrate;
  ZT_TRY(links, inputs::attach_output_bin(t.id, pre.pipeline.get(), c.bin.get(), pre.video_tee.get(),
                                          built.video_sink.get(), pre.audio_tee.get(), built.audio_sink.get(),
                                          {fmt::format("[Aja] SRT consumer {} failed to sync state", t.id),
                                           "Failed to request video_tee pad for Aja SRT consumer",
                                           "Failed to request audio_tee pad for Aja SRT consumer", kTag}));
  c.links = std::move(links);
  // The source may have changed since `prepare_output`, so success is reported only after the
  // commit has accepted the consumer.
  if (auto r = commit_output(t, pre, std::move(c), "SRT consumer"); !r) return r.error();
  log::linef("[native-worker] [Aja] SRT consumer {} setup complete -> {}", t.id, url);
  return Json{{"consumerId", t.id}, {"deviceNumber", t.device}, {"srtUrl", url}, {"status", "active"}};
}

HandlerResult add_ndi_consumer(const Params& p) {
  ZT_TRY(t, read_output_target(p, "Aja NDI output"));
  ZT_TRY(name, read::required_string(p, "ndiOutputName"));
  ZT_TRY(format, read::opt_string(p, "ndiSinkFormat"));
  std::optional<colour::ocio::OcioTransform> transform;
  // The transform is parsed before `prepare_output`, so an invalid one is refused while an earlier
  // consumer with this id still runs. Without the key the bin builder gets a null pointer.
  if (read::given(p, "ocioTransform")) {
    ZT_TRY(tr, colour::ocio::parse_ocio_transform(&p.at("ocioTransform")));
    transform = std::move(tr);
  }
  if (auto r = check_other_kinds(t.id); !r) return r.error();
  ZT_TRY(pre, prepare_output(t));
  output_consumer::wait_prior_teardown(t.id, kTag);
  log::linef("[native-worker] [Aja] Adding NDI consumer {} to device {} -> NDI '{}' (format={})", t.id, t.device, name,
             inputs::some_text(format));
  ZT_TRY(built, output_consumer::build_ndi_output_bin(t.id, name, read::flag(p, "clockVideo"), read::flag(p, "clockAudio"),
                                                      format, transform ? &*transform : nullptr, kTag, true));
  // `srt_sink` and `bitrate` keep their defaults, null and 0, since this output has no SRT side to
  // report on.
  AjaConsumer c;
  c.kind = ConsumerKind::OutputBin;
  c.bin = std::move(built.bin);
  ZT_TRY(links, inputs::attach_output_bin(t.id, pre.pipeline.get(), c.bin.get(), pre.video_tee.get(),
                                          built.video_sink.get(), pre.audio_tee.get(), built.audio_sink.get(),
                                          {fmt::format("[Aja] NDI consumer {} failed to sync state", t.id),
                                           "Failed to request video_tee pad for Aja NDI consumer",
                                           "Failed to request audio_tee pad for Aja NDI consumer", kTag}));
  c.links = std::move(links);
  if (auto r = commit_output(t, pre, std::move(c), "NDI consumer"); !r) return r.error();
  log::linef("[native-worker] [Aja] NDI consumer {} setup complete -> {}", t.id, name);
  return Json{{"consumerId", t.id}, {"deviceNumber", t.device}, {"ndiOutputName", name}, {"status", "active"}};
}

HandlerResult add_decklink_sink_consumer(const Params& p) {
  ZT_TRY(t, read_output_target(p, "Aja output"));
  auto output = p.find("output");
  if (output == p.end() || !output->is_object()) return Error("Missing output");
  ZT_TRY(config, output_consumer::parse_decklink_output_config(*output));
  // Only the success of the check matters; the value it yields is not used.
  ZT_TRY(matrix, output_consumer::check_output_matrix(config.color_matrix, "DeckLink card output"));
  (void)matrix;
  if (auto r = check_other_kinds(t.id); !r) return r.error();
  ZT_TRY(pre, prepare_output(t));
  output_consumer::wait_prior_teardown(t.id, kTag);
  log::linef("[native-worker] [Aja] DeckLink sink consumer request: {} aja capture device {} \u2192 out device {} mode {}",
             t.id, t.device, config.device_number, config.mode);
  // Builds the output and links it to the tees in one call, so there is no separate attach step as
  // for SRT and NDI. The result also carries the registration, which is held back until the
  // consumer is recorded.
  ZT_TRY(sink, output_consumer::add_decklink_output_consumer(pre.pipeline.get(), pre.video_tee.get(),
                                                             pre.audio_tee.get(), config, kTag, t.id));
  AjaConsumer c;
  c.kind = ConsumerKind::OutputBin;
  // The consumer takes a reference of its own, because `sink` keeps the bin as well and is needed
  // whole for the clean-up if the record is refused.
  c.bin = ref_element(sink.sink_bin.get());
  c.links = inputs::links_of(sink);
  auto& reg = registry();
  Lock lock(reg.mu);
  AjaTapSource* source = reg.find_locked(t.device, pre.instance);
  // The same three tests as in `commit_output`, written out here because a refused output goes
  // back through `release_tee_pads`, and an accepted one must be registered under the same lock.
  if (!source || source->consumers.count(t.id) || !record(reg, *source, t.id, c)) {
    lock.unlock();
    output_consumer::release_tee_pads(std::move(sink));
    return Error(fmt::format("[Aja] source {} changed during DeckLink sink start (removed/replaced, or consumer {} "
                             "re-added) \u2014 sink discarded",
                             t.device, t.id));
  }
  // Registered before the lock is released. A command that removes the source needs the lock to
  // take it, so `stop_source`, which releases the DeckLink outputs in the pipeline, cannot run
  // between the record and this step.
  output_consumer::register_decklink_output(std::move(sink.registration));
  lock.unlock();
  log::linef("[native-worker] [Aja] DeckLink sink consumer {} setup complete -> out device {} mode {}", t.id,
             config.device_number, config.mode);
  return Json{{"consumerId", t.id},
              {"deviceNumber", t.device},
              {"mode", config.mode},
              {"outputDeviceNumber", config.device_number},
              {"status", "active"}};
}

// ---- Removal and listing --------------------------------------------------------------------

HandlerResult remove_consumer(const Params& p) {
  ZT_TRY(id, read::required_string(p, "consumerId"));
  auto& reg = registry();
  // Declared outside the locked block so that the source outlives it and is stopped after the lock
  // is released. It stays null when the source keeps other consumers.
  SourcePtr emptied;
  {
    std::lock_guard lock(reg.mu);
    std::optional<std::uint32_t> device;
    // The index decides, and `deviceNumber` is a fallback for ids it does not hold: an id indexed
    // under device 2 is removed there even if the request says 1. A missing or too large number
    // leaves `device` empty.
    if (auto it = reg.consumer_index.find(id); it != reg.consumer_index.end()) {
      device = it->second;
    } else if (auto d = params::get_u64(p, "deviceNumber"); d && *d <= UINT32_MAX) {
      device = static_cast<std::uint32_t>(*d);
    }
    AjaTapSource* source = device ? reg.find_locked(*device) : nullptr;
    // An unknown consumer is answered with success, so the host can repeat a removal without
    // getting an error.
    if (!source) {
      log::linef("[native-worker] [Aja] Warning: Consumer {} not found in map", id);
      return Json{{"consumerId", id}, {"success", true}};
    }
    // A source left without consumers goes, also one that was only prepared
    // (the host releases a device that way after its tap restarted).
    remove_consumer_from_source(reg, *source, id);
    // Tested even when the id was not on the source, so a fallback by device number can release a
    // source that has no consumers, yet leaves one that still serves others.
    if (source->consumers.empty()) {
      log::linef("[native-worker] [Aja] Tap-mode source for device {} has no consumers - removing source to allow "
                 "clean reconnection",
                 *device);
      emptied = reg.take_locked(*device);
    }
  }
  stop_source(emptied);
  return Json{{"consumerId", id}, {"success", true}};
}

HandlerResult list_consumers(const Params&) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  Json out = Json::array();
  // Read once, so the uptimes in one reply refer to the same instant. The steady clock keeps them
  // free of changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  // Sources that were prepared but carry no consumers add no rows.
  for (const auto& [device, source] : reg.entries) {
    for (const auto& [id, c] : source->consumers) {
      out.push_back(Json{{"consumerId", id},
                         {"deviceNumber", device},
                         {"sourceInstance", source->instance},
                         {"uptime", std::chrono::duration<double>(now - c.start).count()}});
    }
  }
  return Json{{"consumers", out}};
}

// ---- Lookups ------------------------------------------------------------------------------------

namespace {

std::optional<inputs::ConsumerScope> scope_of(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  // The raw pointers given by the lambda are read while the lock keeps the consumer in place. An
  // output fills `bin`, a feed fills the video and audio bins, and the remaining entries are null.
  return inputs::consumer_scope_in(reg.of_consumer_locked(consumer_id), consumer_id, [](const AjaConsumer& c) {
    return inputs::ConsumerParts{{c.bin.get(), c.feed.video_bin.get(), c.feed.audio_bin.get()}, c.srt_sink.get(),
                                 c.start, c.bitrate};
  });
}

}  // namespace

// `scope_of` has released the lock by the time it returns, so the pipeline is described without
// holding up the table. The override and statistics lookups work the same way.
std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id) {
  return inputs::describe_scope(scope_of(consumer_id));
}

std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits) {
  return inputs::override_scope(scope_of(consumer_id), edits);
}

// An AJA SRT output reports the bitrate its bin was built with.
std::optional<ndi::SrtSinkStats> consumer_srt_stats(const std::string& consumer_id) {
  return inputs::srt_stats_of(scope_of(consumer_id));
}

std::optional<Json> consumer_stats(const std::string& consumer_id) {
  auto s = consumer_srt_stats(consumer_id);
  // Empty when the SRT lookup finds nothing to report for this id.
  if (!s) return std::nullopt;
  return ndi::consumer_stats_json(consumer_id, *s);
}

void cleanup_all_sources() {
  log::line("[native-worker] [Aja] Cleaning up all Aja sources...");
  auto& reg = registry();
  Registry::Entries taken;
  {
    Lock lock(reg.mu);
    // A source still being connected is taken with the others.
    taken = reg.take_all(lock);
  }
  // Stopped one after another outside the lock, since each stop can take a while. By now the
  // sources are out of the table, so other commands can no longer find them.
  for (auto& [device, source] : taken) stop_source(source);
}

}  // namespace zentor::aja
