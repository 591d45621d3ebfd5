// The DeckLink manager: command keys of the sources, start attempts, build
// and prepare leases, and the ensure procedure that creates, reuses or
// recreates the source of a device.
#include <fmt/format.h>

#include <limits>
#include <thread>

#include "capture/source.h"
#include "capture/threads.h"
#include "capture/timings.h"
#include "consumers/consumers.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"

namespace zentor::decklink {

namespace {

std::atomic<std::uint64_t> g_source_counter{1};

// A card enumeration given by name must be one the installed element knows
// (the capture would otherwise fail later, reported as a busy card).
Result<void> check_card_enum(const char* factory, const char* property, const std::string& nick, const char* key) {
  if (nick == "auto") return ok();
  gst::FactoryPtr found(gst_element_factory_find(factory));
  if (!found) return ok();
  GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(found.get()));
  if (!loaded) return ok();
  GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
  gpointer klass = g_type_class_ref(type);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_CLASS(klass), property);
  bool known = true;
  if (spec && G_IS_PARAM_SPEC_ENUM(spec)) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    known = gst_value_deserialize(&v, nick.c_str());
    g_value_unset(&v);
  }
  g_type_class_unref(klass);
  gst_object_unref(loaded);
  if (!known) return Error(fmt::format("Invalid {}: {} does not know the {} \"{}\"", key, factory, property, nick));
  return ok();
}

}  // namespace

// ---- Command keys -------------------------------------------------------------

Result<std::optional<std::uint16_t>> read_port(const Params& p, const char* key, bool zero_is_none) {
  ZT_TRY(v, params::opt_u64(p, key));
  if (!v || (zero_is_none && *v == 0)) return std::optional<std::uint16_t>{};
  if (*v < 1 || *v > 65535) return Error(fmt::format("Invalid {}: a port must be an integer from 1 to 65535", key));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v));
}

Result<std::optional<std::uint32_t>> read_u32(const Params& p, const char* key) {
  ZT_TRY(v, params::opt_u64(p, key));
  if (!v) return std::optional<std::uint32_t>{};
  if (*v > std::numeric_limits<std::uint32_t>::max()) return Error(fmt::format("Invalid {}: {} is too large", key, *v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

Result<std::uint32_t> read_device_number(const Params& p) {
  auto v = params::get_u64(p, "deviceNumber");
  if (!v) return Error("Missing deviceNumber");
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return Error(fmt::format("Invalid deviceNumber: {} is beyond the device numbers a card can have", *v));
  }
  return static_cast<std::uint32_t>(*v);
}

std::string SourceOptions::tap_mode_text() const { return fmt::format("{}x{}@{}", width, height, framerate); }

Result<SourceOptions> read_source_options(const Params& p) {
  SourceOptions o;
  ZT_TRY(vport, read_port(p, "tapVideoPort"));
  ZT_TRY(aport, read_port(p, "tapAudioPort"));
  if (vport && aport) {
    o.tap = true;
    o.tap_video_port = *vport;
    o.tap_audio_port = *aport;
  }
  for (auto [key, out] : {std::pair{"width", &o.width}, std::pair{"height", &o.height},
                          std::pair{"framerate", &o.framerate}, std::pair{"audioChannels", &o.audio_channels}}) {
    ZT_TRY(v, read_u32(p, key));
    if (v) *out = *v;
  }
  for (auto [key, out] : {std::pair{"videoConnection", &o.video_connection}, std::pair{"videoMode", &o.video_mode},
                          std::pair{"audioConnection", &o.audio_connection}}) {
    ZT_TRY(v, params::opt_string(p, key));
    if (v) *out = *v;
  }
  if (!o.tap) {
    for (auto r : {check_card_enum("decklinkvideosrc", "connection", o.video_connection, "videoConnection"),
                   check_card_enum("decklinkvideosrc", "mode", o.video_mode, "videoMode"),
                   check_card_enum("decklinkaudiosrc", "connection", o.audio_connection, "audioConnection")}) {
      if (!r) return r.error();
    }
  }
  return o;
}

Result<AttemptKeys> read_attempt_keys(const Params& p) {
  AttemptKeys k;
  ZT_TRY(id, params::opt_string(p, "consumerId"));
  ZT_TRY(attempt, params::opt_u64(p, "attemptId"));
  k.consumer_id = std::move(id);
  k.attempt = attempt.value_or(0);
  return k;
}

// ---- Manager ------------------------------------------------------------------

DeckLinkManager& manager() {
  static DeckLinkManager m;
  return m;
}

std::string next_source_key(std::uint32_t device) {
  return fmt::format("decklink:{}:{}", device, g_source_counter.fetch_add(1));
}

std::uint64_t source_creation_fence() {
  const std::uint64_t next = g_source_counter.load();
  return next > 0 ? next - 1 : 0;
}

// ---- Leases -------------------------------------------------------------------

namespace {

// Gives one lease count back; stops the source when that left it idle.
void release_prepare_lease(std::uint32_t device) {
  StopList stops;
  {
    auto& m = manager();
    std::lock_guard lock(m.mu);
    auto it = m.lease_counts.find(device);
    if (it != m.lease_counts.end() && --it->second == 0) m.lease_counts.erase(it);
    retire_if_idle(m, device, stops);
  }
  stop_sources(stops);
}

struct LeaseTable {
  std::mutex mu;
  std::map<std::pair<std::string, std::uint64_t>, PrepareLeasePtr> leases;
};
LeaseTable& lease_table() {
  static LeaseTable t;
  return t;
}

// Runs `release` once `hold` has passed: the wait is a timer on the bus watch
// thread (no thread sleeps through it, and the shutdown does not wait for
// it); the release, which may stop a source, is a "dl-prepare-lease" job.
void after_lease_time(Ms hold, std::function<void()> release) {
  lifecycle::every_while(hold, [release = std::move(release)] {
    spawn_named("dl-prepare-lease", release);
    return false;
  });
}

}  // namespace

BuildLease::~BuildLease() {
  if (!held_) return;
  const std::uint32_t device = device_;
  // With no thread to be had the job runs right here: hence no lease is
  // dropped with the manager lock held.
  (void)spawn_named(fmt::format("dl-build-end-{}", device), [device] { release_prepare_lease(device); });
}

void release_leases(std::vector<PrepareLeasePtr>& taken) {
  for (auto& l : taken) l->release();
  taken.clear();
}

void PrepareLease::release() {
  std::optional<BuildLease> taken;
  {
    std::lock_guard lock(mu_);
    if (lease_) {
      taken.emplace(std::move(*lease_));
      lease_.reset();
    }
  }
}

void release_prepare_leases(const std::string& consumer_id, std::uint64_t up_to) {
  std::vector<PrepareLeasePtr> taken;
  {
    auto& t = lease_table();
    std::lock_guard lock(t.mu);
    for (auto it = t.leases.begin(); it != t.leases.end();) {
      if (it->first.first == consumer_id && it->first.second <= up_to) {
        taken.push_back(std::move(it->second));
        it = t.leases.erase(it);
      } else {
        ++it;
      }
    }
  }
  release_leases(taken);
}

std::vector<PrepareLeasePtr> retain_prepare_lease_locked(const std::string& consumer_id, std::uint64_t attempt,
                                                         PrepareLeasePtr lease) {
  std::vector<PrepareLeasePtr> taken;
  const auto key = std::pair{consumer_id, attempt};
  {
    auto& t = lease_table();
    std::lock_guard lock(t.mu);
    for (auto it = t.leases.begin(); it != t.leases.end();) {
      if (it->first.first == consumer_id) {
        taken.push_back(std::move(it->second));
        it = t.leases.erase(it);
      } else {
        ++it;
      }
    }
    t.leases.emplace(key, lease);
  }
  const Ms hold = timings().prepare_lease;
  std::weak_ptr<PrepareLease> weak = lease;
  after_lease_time(hold, [key, weak] {
    PrepareLeasePtr mine;
    {
      auto& t = lease_table();
      std::lock_guard lock(t.mu);
      auto it = t.leases.find(key);
      auto still = weak.lock();
      if (it != t.leases.end() && still && it->second == still) {
        mine = std::move(it->second);
        t.leases.erase(it);
      }
    }
    if (mine) mine->release();
  });
  return taken;
}

void retain_anonymous_prepare_lease(PrepareLeasePtr lease) {
  const Ms hold = timings().prepare_lease;
  after_lease_time(hold, [lease] { lease->release(); });
}

// ---- Start attempts -----------------------------------------------------------

Result<std::uint64_t> check_start_attempt(DeckLinkManager& m, const std::string& consumer_id, std::uint64_t attempt) {
  auto it = m.start_attempts.find(consumer_id);
  if (it != m.start_attempts.end() && it->second > attempt) {
    return Error(fmt::format("DeckLink start for {} attempt {} was superseded by attempt {}", consumer_id, attempt,
                             it->second));
  }
  m.start_attempts[consumer_id] = attempt;
  m.removed_attempts.erase(consumer_id);
  return attempt;
}

bool is_current_attempt(const DeckLinkManager& m, const std::string& consumer_id, std::uint64_t attempt) {
  auto it = m.start_attempts.find(consumer_id);
  return (it == m.start_attempts.end() ? 0 : it->second) == attempt;
}

// ---- Retiring -------------------------------------------------------------------

SourcePtr take_source_locked(DeckLinkManager& m, std::uint32_t device) {
  // Set aside while the table takes the entry, which would give them back.
  std::vector<std::pair<std::string, std::uint32_t>> kept;
  std::erase_if(m.consumer_index, [&](const auto& e) {
    if (e.second != device) return false;
    kept.emplace_back(e);
    return true;
  });
  SourcePtr s = m.take_locked(device);
  m.consumer_index.insert(kept.begin(), kept.end());
  return s;
}

void retire_source(SourcePtr source, StopList& stops) {
  if (!source) return;
  stopping_devices().mark(source->device);
  stops.push_back(std::move(source));
}

void retire_if_idle(DeckLinkManager& m, std::uint32_t device, StopList& stops) {
  DeckLinkSource* s = m.find_locked(device);
  if (!s || m.lease_counts.count(device) || !s->consumers.empty() || s->starting) return;
  retire_source(take_source_locked(m, device), stops);
}

// ---- Ensure -------------------------------------------------------------------

namespace {

using Lock = std::unique_lock<std::mutex>;

// The manager lock, taken once the device is neither claimed for a source
// being built nor carrying a source whose first capture is still awaited:
// an ensure then sees the outcome as it would have behind the lock.
Lock lock_settled(DeckLinkManager& m, std::uint32_t device) {
  Lock lock = m.lock_unclaimed(device);
  for (DeckLinkSource* s = m.find_locked(device); s && s->starting; s = m.find_locked(device)) {
    const lifecycle::Completion started = s->started;
    lock.unlock();
    while (!started.wait_for(std::chrono::seconds(1))) {
    }
    lock.lock();
    m.building.wait_unclaimed(lock, device);
  }
  return lock;
}

// What the locked part decided: reuse the source in the table (with a
// lease), or build a new one (the device is claimed for it meanwhile).
enum class Decision { Reuse, Create };

Result<Decision> ensure_source_locked(DeckLinkManager& m, std::uint32_t device, const SourceOptions& o,
                                      const AttemptKeys& a, StopList& stops) {
  if (a.consumer_id && !is_current_attempt(m, *a.consumer_id, a.attempt)) {
    return Error(fmt::format("DeckLink start for {} attempt {} was superseded", *a.consumer_id, a.attempt));
  }
  if (stopping_devices().contains(device)) return Error(kRetryMarker);
  DeckLinkSource* existing = m.find_locked(device);

  if (o.tap) {
    if (existing) {
      const DeckLinkSource& s = *existing;
      if (s.tap && s.tap_video_port == o.tap_video_port && s.tap_audio_port == o.tap_audio_port) {
        return Decision::Reuse;
      }
      // New tap ports replace the source whatever hangs on it: its consumers'
      // bins go down with the old pipeline, and their ids are free again.
      for (const auto& [id, rec] : s.consumers) {
        log::linef("[native-worker] [DeckLink] consumer {} dropped: device {} switched to tap ports video:{}, audio:{}",
                   id, device, o.tap_video_port, o.tap_audio_port);
        if (auto idx = m.consumer_index.find(id); idx != m.consumer_index.end() && idx->second == device) {
          m.forget_consumer_locked(id);
        }
      }
      log::linef("[native-worker] [DeckLink] Recreating tap source for device {} (tap ports changed)", device);
      retire_source(take_source_locked(m, device), stops);
      return Error(kRetryMarker);
    }
    return Decision::Create;
  }

  if (existing) {
    const DeckLinkSource& s = *existing;
    SourceOptions current;
    current.video_connection = s.video_connection;
    current.video_mode = s.video_mode;
    current.audio_connection = s.audio_connection;
    current.audio_channels = s.audio_channels;
    if (!s.tap && current.same_direct_config(o)) return Decision::Reuse;
    if (m.lease_counts.count(device) || !s.consumers.empty()) {
      log::linef("[native-worker] [DeckLink] device {} config mismatch IGNORED \u2014 source has {} live consumer(s); "
                 "reusing existing capture ({}/{} {} {}ch vs requested {}/{} {} {}ch)",
                 device, s.consumers.size(), s.video_connection, s.video_mode, s.audio_connection, s.audio_channels,
                 o.video_connection, o.video_mode, o.audio_connection, o.audio_channels);
      return Decision::Reuse;
    }
    log::linef("[native-worker] [DeckLink] Recreating source for device {} (direct config changed or tap\u2192direct "
               "switch; no live consumers)",
               device);
    retire_source(take_source_locked(m, device), stops);
    return Error(kRetryMarker);
  }
  return Decision::Create;
}

// A new direct source in the table whose first capture is awaited.
struct StartingSource {
  std::uint64_t instance = 0;
  std::shared_ptr<CaptureHealth> health;
  lifecycle::Completion started;
};

// With `lock` held and the device free: builds and starts the source with
// the lock released (the device claimed meanwhile) and commits it. A tap
// source is then ready and leased; a direct one is marked starting.
Result<std::optional<StartingSource>> create_claimed_source(DeckLinkManager& m, Lock& lock, std::uint32_t device,
                                                            const SourceOptions& o) {
  ZT_TRY(source, m.build_locked(lock, device, [&] {
           return o.tap ? create_tap_source(device, o) : create_decklink_source(device, o);
         }));
  if (o.tap) {
    ++m.lease_counts[device];
    return std::optional<StartingSource>();
  }
  source->starting = true;
  return std::optional<StartingSource>(StartingSource{m.instance_locked(device), source->health, source->started});
}

// Waits, without the manager lock, for the first capture of a new source:
// until it attached, an attach failed, or the capture-up wait ran out. Other
// commands go on meanwhile; ensures of the same device wait for the outcome
// (the source is marked starting until it is decided).
Result<void> await_first_capture(DeckLinkManager& m, std::uint32_t device, const StartingSource& pending,
                                 StopList& stops) {
  // Whatever happens below, the ensures waiting for the outcome look again.
  std::shared_ptr<void> decided(nullptr, [started = pending.started](void*) { started.set(); });
  CaptureHealth& health = *pending.health;
  const Ms limit = timings().capture_up_wait;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (health.capture_attached.load() || health.attach_failures.load() != 0) break;
    std::this_thread::sleep_for(Ms(20));
  }
  std::lock_guard lock(m.mu);
  DeckLinkSource* source = m.find_locked(device, pending.instance);
  if (!source) {
    return Error(fmt::format("DeckLink source for device {} was released while its capture was starting", device));
  }
  source->starting = false;
  if (health.capture_attached.load()) {
    ++m.lease_counts[device];
    return ok();
  }
  retire_source(take_source_locked(m, device), stops);
  if (health.open_blocked.load()) {
    return Error(fmt::format("DeckLink input device {} did not open: the card's driver has not returned from opening "
                             "it",
                             device));
  }
  if (health.attach_failures.load() != 0) {
    const std::string failure = health.last_failure_text();
    if (failure.empty() || failure.starts_with("the card is busy")) {
      return Error(fmt::format("DeckLink input device {} is busy or unavailable; another application may be using it",
                               device));
    }
    return Error(fmt::format("DeckLink input device {} could not be opened: {}", device, failure));
  }
  return Error(fmt::format("DeckLink input device {} did not start its capture within {}s", device,
                           std::chrono::duration<double>(limit).count()));
}

}  // namespace

Result<BuildLease> ensure_source(std::uint32_t device, const SourceOptions& options, const AttemptKeys& attempt) {
  const Timings t = timings();
  std::optional<std::chrono::steady_clock::time_point> budget_began;
  auto budget_end = [&] { return *budget_began + t.release_wait; };
  const std::string released_late =
      fmt::format("DeckLink source for device {} did not release within {}ms", device, t.release_wait.count());
  for (;;) {
    if (auto pending = stopping_devices().pending_for(device)) {
      if (*pending >= t.wedge_after) {
        return Error(fmt::format("DeckLink device {} is wedged: a previous source stop has been stuck {} for {}s and "
                                 "the device cannot be reopened until the worker restarts",
                                 device, stopping_devices().phase(device),
                                 std::chrono::duration_cast<std::chrono::seconds>(*pending).count()));
      }
      if (!budget_began) budget_began = std::chrono::steady_clock::now();
      if (!stopping_devices().wait_free(device, budget_end())) return Error(released_late);
      continue;
    }
    StopList stops;
    Result<void> r = ok();
    std::optional<StartingSource> starting;
    auto& m = manager();
    {
      Lock lock = lock_settled(m, device);
      auto decided = ensure_source_locked(m, device, options, attempt, stops);
      if (!decided) {
        r = decided.error();
      } else if (*decided == Decision::Reuse) {
        ++m.lease_counts[device];
      } else if (auto created = create_claimed_source(m, lock, device, options); !created) {
        r = created.error();
      } else {
        starting = std::move(*created);
      }
    }
    if (r && starting) r = await_first_capture(m, device, *starting, stops);
    stop_sources(stops);
    if (r) return BuildLease(device);
    if (r.error().message.find(kRetryMarker) == std::string::npos) return r.error();
    if (!budget_began) budget_began = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() >= budget_end() && stopping_devices().contains(device)) {
      return Error(released_late);
    }
  }
}

Result<BuildLease> ensure_source_with_lease(std::uint32_t device, const SourceOptions& options,
                                            const AttemptKeys& attempt) {
  auto lease = ensure_source(device, options, attempt);
  if (lease && attempt.consumer_id) release_prepare_leases(*attempt.consumer_id, attempt.attempt);
  return lease;
}

}  // namespace zentor::decklink
