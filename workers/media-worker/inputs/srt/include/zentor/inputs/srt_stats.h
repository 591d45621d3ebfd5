// Statistics of SRT elements: the peer test on an element's "stats"
// structure, the record read from one output consumer's srtsink, and the
// reply object of "srt-consumer-stats" built from it.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/guarded.h"

namespace zentor::srt_endpoint {

// True when the statistics show a live peer: a top-level "rtt-ms", or an
// entry of the "callers" array that has one.
bool srt_stats_connected(const GstStructure* stats);

// An unsigned 64-bit field of a statistics structure; nothing when absent or
// of another type.
std::optional<std::uint64_t> stats_u64(const GstStructure* stats, const char* field);

}  // namespace zentor::srt_endpoint

namespace zentor::ndi {

struct SrtSinkStats {
  std::uint64_t uptime_ms = 0;
  std::uint64_t bytes_sent_total = 0;
  std::uint64_t packets_sent_lost = 0;
  std::uint64_t configured_bitrate = 0;
  bool connected = false;
};

// "packets-sent-lost" (unsigned), else "send-drop-total", else
// "packets-sent-lost" (signed), else 0.
std::uint64_t packets_sent_lost(const GstStructure* stats);

// Reads the srtsink's "stats" once. `added` is when the consumer was added.
SrtSinkStats read_srt_sink_stats(GstElement* srtsink, std::chrono::steady_clock::time_point added,
                                 std::uint64_t configured_bitrate);

// Milliseconds since `added`, truncated.
std::uint64_t uptime_ms_since(std::chrono::steady_clock::time_point added);

// The "srt-consumer-stats" reply for a consumer of an NDI, DeckLink or AJA
// input: the sink's figures, no frame rate, no timecode.
Json consumer_stats_json(const std::string& consumer_id, const SrtSinkStats& stats);

// The "srt-consumer-stats" reply of an output with its own encoder: the
// sink's figures, the resolved frame rate and the last timecode written
// (null before the first).
Json encoded_consumer_stats_json(const std::string& consumer_id, GstElement* srtsink,
                                 const fps_state::SharedFpsState& fps,
                                 const std::shared_ptr<Guarded<std::optional<std::string>>>& last_timecode,
                                 std::uint64_t configured_bitrate, std::uint64_t uptime_ms);

}  // namespace zentor::ndi
