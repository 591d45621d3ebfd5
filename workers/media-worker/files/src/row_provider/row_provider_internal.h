// The Row Provider table and what the row-player commands, the file-transport
// commands, the RTP bridges and the provider's threads share of it.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/bus_watch.h"
#include "zentor/core/command.h"
#include "zentor/core/consumer_guard.h"
#include "zentor/core/frame_server.h"
#include "zentor/core/guarded.h"
#include "zentor/core/media_probe.h"
#include "zentor/core/session_table.h"
#include "zentor/gst_owners.h"

namespace zentor::row_provider {

using gst::ElementPtr;
inline constexpr std::uint64_t kNoPts = UINT64_MAX;

using gst::ref_element;
// Sets the "caps" of a capsfilter from caps text.
inline void set_caps(GstElement* capsfilter, const char* text) {
  gst::CapsPtr caps(gst_caps_from_string(text));
  g_object_set(capsfilter, "caps", caps.get(), nullptr);
}

// What the pipeline's probes share with the commands and the provider's
// threads. Times are nanoseconds.
struct RowCells {
  std::atomic<std::uint64_t> position_ns{0};  // paced position: PTS - first paced PTS; 0 = unknown
  std::atomic<std::uint64_t> first_pts{kNoPts};
  std::atomic<std::uint64_t> last_paced_pts{0};
  std::atomic<std::uint64_t> last_pts_ns{0};  // PTS of the last buffer at the pacer; 0 = unknown
  std::atomic<double> speed{1.0};
  // Rate check of the pacer.
  std::atomic<std::uint64_t> paced_buffers{0};
  std::atomic<std::int64_t> first_wall_us{0};
  // The first error any reader of the bus saw (the bus watch and the
  // preroll wait both read the one bus).
  Guarded<std::optional<std::string>> first_error;
};
using RowCellsPtr = std::shared_ptr<RowCells>;

// Socket files of the shared-memory taps; empty video paths: no taps.
struct TapPaths {
  std::string video_srt, video_sfu, video_monitor;
  std::optional<std::string> audio_srt, audio_sfu, audio_monitor;
};

// One Row Provider: a file played for one consumer id of the host's row
// player into shared-memory taps.
struct RowProvider {
  std::string id;
  std::string file_path;
  std::optional<std::uint64_t> generation;
  ElementPtr pipeline;
  RowCellsPtr cells = std::make_shared<RowCells>();
  // The pipeline's bus reader once the add's preroll is over; it ends with
  // the record.
  lifecycle::Watch bus_watch;

  // Player state.
  std::optional<double> in_point, out_point;
  double position = 0.0;
  double duration = 0.0;
  double speed = 1.0;
  double frame_rate = 24.0;
  bool playing = false, stopped = false, scrubbing = false, loop = false;

  // Probe facts the reply, the steps and the bridges use.
  std::string video_codec;
  std::optional<std::string> audio_codec;  // of the audio tap; none without one
  bool transcodes = false;                 // video decoded and re-encoded
  TapPaths taps;

  // Direct RTP bridges by bridge id.
  std::map<std::string, ElementPtr> bridges;
};

// The player state: {"playing", "stopped", "scrubbing", "position",
// "duration", "speed", "loop", ["inPoint"], ["outPoint"]}; an ordered JSON
// keeps this order (the event), a plain one sorts the keys (the reply).
template <typename J>
J player_state(const RowProvider& rp, double position) {
  J s = J::object();
  s["playing"] = rp.playing;
  s["stopped"] = rp.stopped && !rp.playing;
  s["scrubbing"] = rp.scrubbing;
  s["position"] = position;
  s["duration"] = rp.duration;
  s["speed"] = rp.speed;
  s["loop"] = rp.loop;
  if (rp.in_point) s["inPoint"] = *rp.in_point;
  if (rp.out_point) s["outPoint"] = *rp.out_point;
  return s;
}

// Row Providers by consumer id. Work done outside the lock commits only
// into the record it began with: the one still under the instance number it
// took (a rebuild under the same id is a new instance). A provider carries
// no output consumers, so it claims no consumer id: its id names the file
// source, transport and preview of the same consumer as well.
struct RowTable : lifecycle::SessionTable<RowProvider> {};
RowTable& providers();

// What a command or a provider thread takes of a record before it lets go
// of the table.
struct RowRef {
  gst::ElementPtr pipeline;
  RowCellsPtr cells;
  std::uint64_t instance = 0;
};
// With the table lock held: a reference to the record of `id`, if any.
std::optional<RowRef> ref_locked(RowTable& t, const std::string& id);

// Teardown completions of removed providers, by consumer id.
struct PendingTeardowns {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<main::TeardownDone>> entries;
};
PendingTeardowns& pending_teardowns();
// A fresh completion for `id`, replacing an older one.
std::shared_ptr<main::TeardownDone> register_teardown(const std::string& id);
// Waits at most `limit` until no unfinished teardown is registered for `id`.
bool wait_teardowns(const std::string& id, std::chrono::milliseconds limit);

// Hands a removed provider (pipeline, bridges, socket files) to a background
// stop that sets `done` at its end.
void stop_in_background(std::unique_ptr<RowProvider> rp, std::shared_ptr<main::TeardownDone> done);
// Test hook: runs on the stop's thread before anything is stopped.
void set_stop_hook(std::function<void(const std::string& id)> hook);

// Runs `f` on the consumer's preview frame server, if it has one, holding
// that server with the frame-server table released (its decode's seeks hold
// up no other consumer). Call it with no table locked.
void with_frame_server(const std::string& id, const std::function<void(frame_server::FrameServer&)>& f);

// ---- pipeline ----
struct BuildInput {
  std::string consumer_id;
  std::string file_path;
  // The container as type-finding names it from the file's first bytes
  // ("video/mpegts", "video/x-matroska", "video/quicktime", ...; empty when
  // unknown): it chooses the demultiplexer.
  std::string container;
  const media_probe::MediaProbeInfo* probe = nullptr;
  std::string bframe_mode;
  std::optional<std::uint64_t> generation;
  bool has_shmsink = true;
};
// The pipeline "row_provider_" + id with its taps; its state is not changed.
Result<std::unique_ptr<RowProvider>> build_row_provider_pipeline(const BuildInput& in);

// A consumer id the taps can be named after: 1 to 83 letters, digits, '-',
// '_', '.' or ':', not beginning with '.', so the socket paths stay single
// names in /tmp and fit a socket address.
Result<void> check_consumer_id(const std::string& id);
// "/tmp/row_" + id + suffix.
std::string socket_path(const std::string& id, std::string_view suffix);

// ---- threads ----
// The bus watch of the record committed as `instance` (nothing when it is
// gone), and the player-state poller, which ends once that record is gone.
void start_bus_watch(const std::string& id, std::uint64_t instance);
void start_state_poller(const std::string& id, RowCellsPtr cells, std::uint64_t instance);
void start_position_monitor(const std::string& id, GstElement* pipeline);

// ---- player bodies (the caller holds the consumer lock) ----
HandlerResult seek_body(const std::string& id, const Params& p);
HandlerResult set_speed_body(const std::string& id, const Params& p);
// "play", "pause" or "stop"; `at_once` does the pipeline work on this thread.
HandlerResult playback_control_action(const std::string& id, const std::string& action, bool at_once);
// The set-loop step with the value already decided.
Result<void> apply_loop(const std::string& id, bool loop);
HandlerResult query_state_body(const std::string& id);
// Row Provider guard for `id` with the command's parameters.
Result<void> check_generation(const std::string& id, const Params& p);

// Seconds to nanoseconds, truncated; negative and non-finite values give 0.
std::uint64_t to_ns(double seconds);

}  // namespace zentor::row_provider
