// DeckLink capture sources of this process: the one manager of sources by
// device number with the consumer bookkeeping, the records of a source and
// of its capture health, the leases that keep an idle source open, the
// stopping table that fences devices whose old source has not let go, and
// the operations that create, reuse, retire and stop sources.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/core/session_table.h"
#include "zentor/gst_owners.h"
#include "zentor/inputs/consumer_bins.h"
#include "zentor/output_consumer.h"

// Unwraps a Result into `var`, or returns its error.
#ifndef ZT_TRY
#define ZT_TRY(var, expr)               \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = std::move(*var##_r);
#endif

namespace zentor::decklink {

using gst::ElementPtr;
using gst::PadPtr;

using inputs::ref_element;

inline constexpr const char* kRetryMarker = "decklink-retry-after-source-stop";
// The kind under which DeckLink sources claim consumer ids, and how the claim
// names the source of a device: this, then the device number.
inline constexpr const char* kIdKind = "decklink";
inline constexpr const char* kSourcePrefix = "decklink:";

// ---- Command keys -------------------------------------------------------------

// "deviceNumber": "Missing deviceNumber" when absent or not an unsigned
// integer; numbers the card elements cannot address are refused.
Result<std::uint32_t> read_device_number(const Params& p);

// A port (1 to 65535; 0 counts as absent when `zero_is_none`) and an
// unsigned 32-bit number, absent when not given, refused naming the key.
Result<std::optional<std::uint16_t>> read_port(const Params& p, const char* key, bool zero_is_none = false);
Result<std::optional<std::uint32_t>> read_u32(const Params& p, const char* key);

// The source options every prepare and consumer command carries.
struct SourceOptions {
  bool tap = false;  // both tap ports given
  std::uint16_t tap_video_port = 0;
  std::uint16_t tap_audio_port = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t framerate = 30;
  std::string video_connection = "auto";
  std::string video_mode = "auto";
  std::string audio_connection = "embedded";
  std::uint32_t audio_channels = 2;

  // "1920x1080@30": the mode a tap source reports.
  std::string tap_mode_text() const;
  bool same_direct_config(const SourceOptions& o) const {
    return video_connection == o.video_connection && video_mode == o.video_mode &&
           audio_connection == o.audio_connection && audio_channels == o.audio_channels;
  }
};
Result<SourceOptions> read_source_options(const Params& p);

// "consumerId" (optional here) and "attemptId" (0 when absent).
struct AttemptKeys {
  std::optional<std::string> consumer_id;
  std::uint64_t attempt = 0;
};
Result<AttemptKeys> read_attempt_keys(const Params& p);

// ---- Records ------------------------------------------------------------------

// Written by the watchdog, the capture probes and the bus watch; read by
// the status. Times are monotonic milliseconds (mono_ms), 0 = none.
struct CaptureHealth {
  std::atomic<std::uint64_t> last_buffer_ms{0};
  std::atomic<std::uint64_t> attach_failures{0};
  std::atomic<std::uint64_t> abandoned_attach_threads{0};
  std::atomic<bool> capture_error{false};
  std::atomic<bool> signal_present{false};
  std::atomic<bool> capture_attached{false};
  std::atomic<bool> had_successful_attach{false};
  std::atomic<bool> stop_requested{false};
  // An attach thread is blocked opening the card right now.
  std::atomic<bool> open_blocked{false};

  // The newest attach failure, as logged.
  void set_last_failure(std::string text) {
    std::lock_guard lock(failure_mu);
    last_failure = std::move(text);
  }
  std::string last_failure_text() {
    std::lock_guard lock(failure_mu);
    return last_failure;
  }

 private:
  std::mutex failure_mu;
  std::string last_failure;
};

// The last "decklink-colour-metadata" event sent for a source.
struct ColourSlot {
  std::mutex mu;
  std::optional<Json> last;
};

// What a colour report needs of its source.
struct ColourScope {
  std::uint32_t device = 0;
  std::string source_key;
  std::string connection;
  std::string mode;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<ColourSlot> slot;
};

// Orders everything that adds to, takes from or stops one source pipeline:
// a capture bin joining or leaving it, a consumer bin being started in it or
// discarded, and the source's stop. Whoever changes the pipeline's contents
// holds `mu` and first checks `stopping`; the stop sets `stopping` under it
// (so it waits for a change in progress) and then sets the pipeline to NULL
// alone. Consumer teardowns still running are listed so that the stop lets
// them finish first: no two threads ever set the same bin to NULL.
struct PipelineGuard {
  std::mutex mu;
  bool stopping = false;  // written with `mu` and `list_mu` held

  // A teardown of a bin of this pipeline that the stop is to wait for; false
  // (nothing listed) when the stop already began: the bin then goes down with
  // the pipeline. Never waits for `mu`.
  bool add_teardown(output_consumer::TeardownSignal signal);
  // The stop: waits for a change in progress, then lists the teardowns.
  std::vector<output_consumer::TeardownSignal> begin_stop();

 private:
  std::mutex list_mu;
  std::vector<output_consumer::TeardownSignal> teardowns;
};
using GuardPtr = std::shared_ptr<PipelineGuard>;

enum class ConsumerKind { Vexor, Srt, Ndi, DecklinkSink };

// One consumer on a source's tees: an output bin (SRT, NDI, DeckLink
// playout; torn down in the background) or the local RTP feed (Vexor; taken
// out at once).
struct ConsumerRecord {
  ConsumerKind kind = ConsumerKind::Vexor;
  ElementPtr bin;
  inputs::TeeLinks links;
  inputs::RtpFeed feed;
  std::chrono::steady_clock::time_point added = std::chrono::steady_clock::now();
  bool background_teardown = false;
  ElementPtr srt_sink;
};

struct DeckLinkSource {
  std::string source_key;
  std::string video_connection;
  std::string video_mode;
  std::string audio_connection;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  ElementPtr pipeline;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  std::map<std::string, ConsumerRecord> consumers;
  std::shared_ptr<ColourSlot> colour = std::make_shared<ColourSlot>();
  std::shared_ptr<CaptureHealth> health;  // direct only
  std::shared_ptr<std::atomic<bool>> bus_stop = std::make_shared<std::atomic<bool>>(false);
  bool tap = false;
  std::uint16_t tap_video_port = 0;
  std::uint16_t tap_audio_port = 0;
  std::uint32_t device = 0;
  std::uint32_t audio_channels = 2;
  std::shared_ptr<std::atomic<bool>> tap_signal = std::make_shared<std::atomic<bool>>(false);
  GuardPtr guard = std::make_shared<PipelineGuard>();
  // A new direct source is in the manager while the ensure that created it
  // waits for its first capture (table lock): meanwhile other ensures of the
  // device wait for `started`, and the source is not retired as idle.
  bool starting = false;
  lifecycle::Completion started;

  ColourScope colour_scope() const { return {device, source_key, video_connection, video_mode, generation, colour}; }

  DeckLinkSource() = default;
  DeckLinkSource(const DeckLinkSource&) = delete;
  DeckLinkSource& operator=(const DeckLinkSource&) = delete;
  // Ends the bus watch (within its 100 ms pop).
  ~DeckLinkSource() { bus_stop->store(true); }
};
using SourcePtr = std::unique_ptr<DeckLinkSource>;
// Sources taken out of the manager, to be stopped once its lock is released.
using StopList = std::vector<SourcePtr>;

// The sources by device number, with the consumer ids they carry (the
// table's index, each id claimed as held by "decklink:<device>") and the
// start-attempt and lease bookkeeping of the commands. A device whose source
// is being built is claimed in the table meanwhile.
struct DeckLinkManager : lifecycle::SessionTable<DeckLinkSource, std::uint32_t> {
  DeckLinkManager() : SessionTable(kIdKind, kSourcePrefix) {}
  std::map<std::string, std::uint64_t> start_attempts;
  std::map<std::string, std::uint64_t> removed_attempts;
  std::map<std::uint32_t, std::uint64_t> lease_counts;
  std::uint16_t vexor_port = 7000;
};
DeckLinkManager& manager();

// The key of the next source of `device` ("decklink:<device>:<n>").
std::string next_source_key(std::uint32_t device);
// The newest n handed out (0 before any source).
std::uint64_t source_creation_fence();

// ---- Leases -------------------------------------------------------------------

// One count in the lease counts of a device; dropping it gives the count
// back on a thread of its own, which stops the source when it is left idle.
// The give-back takes the manager lock and may run on the dropping thread
// (when no thread can be had): never drop one with that lock held.
class BuildLease {
 public:
  explicit BuildLease(std::uint32_t device) : device_(device) {}
  BuildLease(BuildLease&& o) noexcept : device_(o.device_), held_(std::exchange(o.held_, false)) {}
  BuildLease& operator=(BuildLease&&) = delete;
  BuildLease(const BuildLease&) = delete;
  ~BuildLease();
  std::uint32_t device() const { return device_; }

 private:
  std::uint32_t device_;
  bool held_ = true;
};

// A cell holding a build lease that several places may release.
class PrepareLease {
 public:
  explicit PrepareLease(BuildLease lease) : lease_(std::move(lease)) {}
  void release();

 private:
  std::mutex mu_;
  std::optional<BuildLease> lease_;
};
using PrepareLeasePtr = std::shared_ptr<PrepareLease>;

// Takes out and releases every prepare lease of `consumer_id` whose attempt
// is not newer than `up_to`.
void release_prepare_leases(const std::string& consumer_id, std::uint64_t up_to);
// Manager lock held: stores a prepare lease under (consumer id, attempt) and
// keeps it for the prepare lease time. Returns the id's leases of other
// attempts, taken out: the caller releases them (release_leases) once it has
// let go of the manager lock, which a release takes.
[[nodiscard]] std::vector<PrepareLeasePtr> retain_prepare_lease_locked(const std::string& consumer_id,
                                                                       std::uint64_t attempt, PrepareLeasePtr lease);
// Releases and clears `taken`; the manager lock not held.
void release_leases(std::vector<PrepareLeasePtr>& taken);
// Keeps a lease without a consumer id for the prepare lease time.
void retain_anonymous_prepare_lease(PrepareLeasePtr lease);

// ---- Start attempts -----------------------------------------------------------

// Manager lock held.
Result<std::uint64_t> check_start_attempt(DeckLinkManager& m, const std::string& consumer_id, std::uint64_t attempt);
bool is_current_attempt(const DeckLinkManager& m, const std::string& consumer_id, std::uint64_t attempt);

// ---- Ensure -------------------------------------------------------------------

// Creates, reuses or recreates the source of `device` and holds a lease on
// it. Waits (bounded) for a pending stop of the device.
Result<BuildLease> ensure_source(std::uint32_t device, const SourceOptions& options, const AttemptKeys& attempt);
// The same, then releases the prepare leases the consumer holds up to its
// attempt (the consumer keeps the source open from now on).
Result<BuildLease> ensure_source_with_lease(std::uint32_t device, const SourceOptions& options,
                                            const AttemptKeys& attempt);

// Manager lock held: takes the source of `device` out of the table (null
// when there is none). The ids of the consumers indexed on the device stay
// claimed until the host removes them: their bins go down with the pipeline.
SourcePtr take_source_locked(DeckLinkManager& m, std::uint32_t device);
// Manager lock held: fences the device of a source taken out and lists it
// for a stop once the lock is released.
void retire_source(SourcePtr source, StopList& stops);
// Manager lock held: retires the device's source when it has no lease and
// no consumer.
void retire_if_idle(DeckLinkManager& m, std::uint32_t device, StopList& stops);

// ---- Pipelines ----------------------------------------------------------------

// The direct capture pipeline with its placeholder, bus watch and watchdog.
Result<SourcePtr> create_decklink_source(std::uint32_t device, const SourceOptions& options);
// The pipeline fed by another process's loopback tap.
Result<SourcePtr> create_tap_source(std::uint32_t device, const SourceOptions& options);

// ---- Stopping -----------------------------------------------------------------

// The phase of a stop that sits in the card driver's close.
inline constexpr const char* kPhaseDriver = "in the driver";

// Devices whose retired source has not finished stopping.
class StoppingDevices {
 public:
  using Clock = std::chrono::steady_clock;
  void mark(std::uint32_t device);
  void unmark(std::uint32_t device);
  bool contains(std::uint32_t device);
  // How long the oldest pending stop of the device has been running.
  std::optional<Clock::duration> pending_for(std::uint32_t device);
  // Waits until the device has no pending stop or `deadline`; true when free.
  bool wait_free(std::uint32_t device, Clock::time_point deadline);
  // Every device whose oldest pending stop is `threshold` old, by device.
  std::vector<std::pair<std::uint32_t, Clock::duration>> stuck(Clock::duration threshold);
  // What the stop of the device is waiting for now, as a phrase ("in the
  // driver", ...), for the texts that report a stuck stop.
  void set_phase(std::uint32_t device, std::string phase);
  std::string phase(std::uint32_t device);

 private:
  struct Entry {
    std::uint64_t count = 0;
    Clock::time_point oldest;
    std::string phase;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Entry> entries_;
};
StoppingDevices& stopping_devices();

// Stops a retired source on a "dl-stop-" thread and waits for it at most the
// stop wait; a stop that takes longer goes on by itself.
void stop_source_bounded(SourcePtr source);
void stop_sources(StopList& stops);

// ---- Consumers ------------------------------------------------------------------

// A local RTP feed taken off its source under the manager lock, whose
// elements leave the pipeline once the lock is released.
struct FeedRemoval {
  ElementPtr pipeline;
  GuardPtr guard;
  inputs::RtpFeed feed;
};
using FeedRemovals = std::vector<FeedRemoval>;
// Takes the feeds' elements out of their pipelines (not of one whose stop
// began: they go down with it).
void remove_feeds(FeedRemovals& feeds);

// Manager lock held: takes the consumer out of the source and hands its bins
// to their teardown: an output bin's in the background, a local RTP feed's
// to `feeds` (nothing when the source does not have it).
void remove_consumer_bin(DeckLinkSource& source, const std::string& consumer_id, FeedRemovals& feeds);
// Manager lock held: forgets the consumer everywhere: its bin on the source
// of `device` (when there is one), its index entry and its claimed id.
void forget_consumer(DeckLinkManager& m, std::uint32_t device, const std::string& consumer_id, FeedRemovals& feeds);
// A consumer whose bin posted an error is taken out of the source of
// `device` (when that is still the source of `pipeline`).
void self_heal_consumer(std::uint32_t device, GstElement* pipeline, const std::string& consumer_id);

}  // namespace zentor::decklink
