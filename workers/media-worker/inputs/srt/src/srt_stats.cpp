/*
 * Turns the statistics structure of a GStreamer SRT sink into plain counters, and those into the
 * JSON a consumer's stats reply carries. Two paths do this: one fills an SrtSinkStats record that
 * is turned into JSON later, the other reads the sink and builds the JSON in one go, adding frame
 * rate and timecode. Both fetch the sink's "stats" property, run it through the same lookups and
 * free it before they return. Figures may sit at the top level or in one nested structure per
 * caller, so the connection and loss lookups check both places. Missing structures and fields give
 * defaults, not errors.
 */
#include "zentor/inputs/srt_stats.h"

#include <algorithm>
#include <vector>

namespace zentor {

namespace {

// The structures of a listening sink's "callers" array (a GStreamer or a
// GLib value array).
std::vector<const GstStructure*> caller_stats(const GstStructure* stats) {
  // The pointers are borrowed from stats, so they must not be used after the caller frees that
  // structure.
  std::vector<const GstStructure*> out;
  const GValue* v = stats ? gst_structure_get_value(stats, "callers") : nullptr;
  auto take = [&](const GValue* e) {
    if (e && GST_VALUE_HOLDS_STRUCTURE(e)) out.push_back(gst_value_get_structure(e));
  };
  if (v && GST_VALUE_HOLDS_ARRAY(v)) {
    for (guint i = 0; i < gst_value_array_get_size(v); ++i) take(gst_value_array_get_value(v, i));
    return out;
  }
  // GValueArray is deprecated in GLib; the macros keep its use here from raising warnings.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (v && G_VALUE_HOLDS(v, G_TYPE_VALUE_ARRAY)) {
    if (auto* arr = static_cast<GValueArray*>(g_value_get_boxed(v))) {
      for (guint i = 0; i < arr->n_values; ++i) take(g_value_array_get_nth(arr, i));
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

}  // namespace

namespace srt_endpoint {

// The presence of the round-trip field decides, not its value, so a link that reports 0 ms still
// counts as connected. One caller that has the field is enough.
bool srt_stats_connected(const GstStructure* stats) {
  if (stats == nullptr) return false;
  if (gst_structure_has_field(stats, "rtt-ms")) return true;
  for (const GstStructure* caller : caller_stats(stats)) {
    if (gst_structure_has_field(caller, "rtt-ms")) return true;
  }
  return false;
}

// GStreamer's typed getters do not convert, so a field stored as any other integer type gives
// nullopt, just like an absent one.
std::optional<std::uint64_t> stats_u64(const GstStructure* stats, const char* field) {
  if (stats == nullptr) return std::nullopt;
  guint64 v = 0;
  if (gst_structure_get_uint64(stats, field, &v)) return v;
  return std::nullopt;
}

}  // namespace srt_endpoint

namespace ndi {

namespace {

// A count of any integer type GStreamer versions use for it (1.22 writes
// "packets-sent-lost" as a 32-bit int); a negative count reads as 0.
std::optional<std::uint64_t> stats_count(const GstStructure* stats, const char* field) {
  if (auto v = srt_endpoint::stats_u64(stats, field)) return v;
  if (stats == nullptr) return std::nullopt;
  gint64 i64 = 0;
  gint i32 = 0;
  guint u32 = 0;
  // Clamped before the cast, since -1 would otherwise become 18446744073709551615.
  if (gst_structure_get_int64(stats, field, &i64)) return static_cast<std::uint64_t>(std::max<gint64>(i64, 0));
  if (gst_structure_get_int(stats, field, &i32)) return static_cast<std::uint64_t>(std::max(i32, 0));
  if (gst_structure_get_uint(stats, field, &u32)) return u32;
  return std::nullopt;
}

}  // namespace

// The first source that has a figure wins, even if that figure is 0: a 64-bit "packets-sent-lost",
// then "send-drop-total", then a narrower "packets-sent-lost", then the callers. Two callers with
// 3 and 4 lost packets give 7.
std::uint64_t packets_sent_lost(const GstStructure* stats) {
  if (auto v = srt_endpoint::stats_u64(stats, "packets-sent-lost")) return *v;
  if (auto v = srt_endpoint::stats_u64(stats, "send-drop-total")) return *v;
  if (auto v = stats_count(stats, "packets-sent-lost")) return *v;
  // A listening sink keeps the figures of each caller apart.
  std::uint64_t sum = 0;
  for (const GstStructure* caller : caller_stats(stats)) sum += stats_count(caller, "packets-sent-lost").value_or(0);
  return sum;
}

std::uint64_t uptime_ms_since(std::chrono::steady_clock::time_point added) {
  auto d = std::chrono::steady_clock::now() - added;
  // A time point later than now gives a negative duration, which would wrap to a huge value in the
  // unsigned cast.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

SrtSinkStats read_srt_sink_stats(GstElement* srtsink, std::chrono::steady_clock::time_point added,
                                 std::uint64_t configured_bitrate) {
  SrtSinkStats out;
  out.uptime_ms = uptime_ms_since(added);
  out.configured_bitrate = configured_bitrate;
  GstStructure* stats = nullptr;
  if (srtsink) g_object_get(srtsink, "stats", &stats, nullptr);
  out.bytes_sent_total = srt_endpoint::stats_u64(stats, "bytes-sent-total").value_or(0);
  out.packets_sent_lost = packets_sent_lost(stats);
  out.connected = srt_endpoint::srt_stats_connected(stats);
  // g_object_get hands over a copy of the structure, so it is freed here, once the last lookup has
  // run.
  if (stats) gst_structure_free(stats);
  return out;
}

Json consumer_stats_json(const std::string& consumer_id, const SrtSinkStats& s) {
  return Json{{"bitrateBpsConfigured", s.configured_bitrate},
              {"bytesSentTotal", s.bytes_sent_total},
              {"consumerId", consumer_id},
              {"fpsApprox", 0.0},
              {"fpsDen", 1},
              {"fpsNum", 0},
              {"packetsSentLost", s.packets_sent_lost},
              {"srtConnected", s.connected},
              {"tc", nullptr},
              {"uptimeMs", s.uptime_ms}};
}

Json encoded_consumer_stats_json(const std::string& consumer_id, GstElement* srtsink,
                                 const fps_state::SharedFpsState& fps,
                                 const std::shared_ptr<Guarded<std::optional<std::string>>>& last_timecode,
                                 std::uint64_t configured_bitrate, std::uint64_t uptime_ms) {
  std::uint64_t bytes = 0, lost = 0;
  // Without a sink element the consumer reports as connected with zero counters, whereas
  // read_srt_sink_stats reports a null sink as not connected.
  bool connected = true;
  if (srtsink) {
    GstStructure* stats = nullptr;
    g_object_get(srtsink, "stats", &stats, nullptr);
    bytes = srt_endpoint::stats_u64(stats, "bytes-sent-total").value_or(0);
    lost = packets_sent_lost(stats);
    connected = srt_endpoint::srt_stats_connected(stats);
    if (stats) gst_structure_free(stats);
  }
  fps_state::Resolved resolved;
  if (fps) resolved = fps->lock()->resolve();
  // Keeps the division below away from zero: 30000/1001 gives about 29.97, while an unresolved 0/0
  // becomes 0/1 and reads as 0.0.
  std::uint32_t den = resolved.den > 1 ? resolved.den : 1;
  Json tc = nullptr;
  if (last_timecode) {
    // The slot keeps the timecode locked while its text is copied into tc; an empty slot leaves tc
    // as JSON null.
    auto slot = last_timecode->lock();
    if (*slot) tc = **slot;
  }
  return Json{{"bitrateBpsConfigured", configured_bitrate},
              {"bytesSentTotal", bytes},
              {"consumerId", consumer_id},
              {"fpsApprox", static_cast<double>(resolved.num) / static_cast<double>(den)},
              {"fpsDen", den},
              {"fpsNum", resolved.num},
              {"packetsSentLost", lost},
              {"srtConnected", connected},
              {"tc", tc},
              {"uptimeMs", uptime_ms}};
}

}  // namespace ndi

}  // namespace zentor
