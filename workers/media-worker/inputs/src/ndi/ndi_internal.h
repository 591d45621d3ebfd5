// The NDI source table shared by the pipeline code and the consumer
// commands.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentor/core/bus_watch.h"
#include "zentor/core/session_table.h"
#include "zentor/inputs/consumer_bins.h"
#include "zentor/inputs/ndi.h"

namespace zentor::ndi {

using inputs::ElementPtr;
using inputs::PadPtr;
using inputs::ref_element;

inline constexpr const char* kTag = "[NDI]";
inline constexpr const char* kIdKind = "ndi";
// How the consumer-id table names an NDI source: this, then its name.
inline constexpr const char* kSourcePrefix = "ndi:";

enum class NdiConsumerState { Starting, Running, Stopping, Stopped, Error };
std::string state_text(NdiConsumerState s, const std::string& error = {});

enum class ConsumerKind { Rtp, Srt, NdiOutput, DecklinkSink };

struct NdiConsumer {
  ConsumerKind kind = ConsumerKind::Rtp;
  ElementPtr video_bin;
  ElementPtr audio_bin;  // RTP feeds only
  inputs::TeeLinks links;
  NdiConsumerState state = NdiConsumerState::Running;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::optional<std::uint16_t> video_port, audio_port;
  ElementPtr srt_sink;
  std::uint64_t bitrate = 0;
};

// Whether the placeholder has given way to the sender's first frame.
struct NdiLiveState {
  std::mutex mu;
  bool live = false;
};

struct NdiSource {
  std::string name;
  std::map<std::string, NdiConsumer> consumers;
  ElementPtr pipeline, video_tee, audio_tee;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  // Consumer builds running outside the table lock on this source; a source
  // with one is not idle. Shared with the builds, which may outlive it.
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
  std::string timestamp_mode;
  std::shared_ptr<NdiLiveState> live;  // pause-hold only
  std::uint64_t instance = 0;  // as the source's events name it
  // When a consumer last joined or left (or the source was built): idle
  // sources beyond kMaxIdleSources go least recently used first.
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  NdiSource() = default;
  NdiSource(const NdiSource&) = delete;
  NdiSource& operator=(const NdiSource&) = delete;
  lifecycle::Watch bus_watch;  // ends when the source is dropped
  // Dropping a source ends its bus watch.
  ~NdiSource() { stop->store(true); }
};
using SourcePtr = std::unique_ptr<NdiSource>;

// Sources by name, with the consumer ids they carry.
struct Registry : lifecycle::SessionTable<NdiSource> {
  Registry() : SessionTable(kIdKind, kSourcePrefix) {}
  // Consumer builds a removal can still cancel: id -> cancelled.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> pending;
  std::uint16_t next_port = 6000;
};
Registry& registry();

// Builds and starts a source, with no table lock held (its pipeline goes to
// PLAYING); the caller commits it under a claim on its name.
Result<SourcePtr> create_ndi_source(const std::string& name, const std::optional<std::string>& url_address,
                                    const std::optional<std::string>& timestamp_mode);

// Under the registry lock: takes a cached source of `name` out of the
// registry (its consumer ids given back) when it is unusable, idle without frames, or has another timing.
// The caller stops what it returns once the lock is released.
SourcePtr evict_stale_source(Registry& reg, const std::string& name, const Params& params);

// Idle sources (no consumers, no build in flight) stay warm for the next add
// of their name, at most this many; each holds a receiver and its threads.
inline constexpr std::size_t kMaxIdleSources = 4;

// Under the registry lock: takes the least recently used idle sources out
// of the registry until at most `keep` idle ones remain, logging each. The
// caller drops what it returns once the lock is released.
std::vector<SourcePtr> take_idle_beyond(Registry& reg, std::size_t keep);

// Stops a source taken out of the registry (which gave its consumer ids
// back), with no table lock held: its pipeline to NULL (bounded), its
// DeckLink outputs released, and, when it still had consumers, an
// "ndi-consumers-dropped" event naming them.
void drop_source(SourcePtr source, const std::string& reason);

// The bus reader of a source's pipeline, on the worker's bus reader; it
// reads nothing more once `stop` is set.
lifecycle::Watch start_bus_watch(const std::string& name, std::shared_ptr<std::atomic<bool>> stop,
                                 GstElement* pipeline, std::shared_ptr<std::atomic<bool>> failed);

// Where the NDI events go (the host's output unless a test swapped it).
void emit_event(const Json& event);

}  // namespace zentor::ndi
