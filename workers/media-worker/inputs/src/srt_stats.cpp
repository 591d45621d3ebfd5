/*
 * Answers two questions about an SRT element from its "stats" structure: is a peer there, and how
 * much was sent and lost. The endpoint helpers read single fields and accept a null structure, so
 * the readers below can pass on whatever the element gave them. The two reply builders produce the
 * same set of keys, one from an SrtSinkStats record already taken, the other by querying the sink
 * itself and adding frame rate and timecode.
 */
#include "zentor/inputs/srt_stats.h"

namespace zentor::srt_endpoint {

namespace {

// Accepts the list in either of two container types, GST_TYPE_ARRAY or the older GValueArray. One
// entry with "rtt-ms" is enough; an empty list, or entries that are not structures, count as no
// peer.
bool array_has_rtt(const GValue* v) {
  if (v == nullptr) return false;
  if (GST_VALUE_HOLDS_ARRAY(v)) {
    guint n = gst_value_array_get_size(v);
    for (guint i = 0; i < n; ++i) {
      const GValue* e = gst_value_array_get_value(v, i);
      if (e && GST_VALUE_HOLDS_STRUCTURE(e) && gst_structure_has_field(gst_value_get_structure(e), "rtt-ms")) {
        return true;
      }
    }
    return false;
  }
  // GValueArray is deprecated in GLib, so the warnings are silenced for this branch only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(v, G_TYPE_VALUE_ARRAY)) {
    auto* arr = static_cast<GValueArray*>(g_value_get_boxed(v));
    if (arr == nullptr) return false;
    for (guint i = 0; i < arr->n_values; ++i) {
      const GValue* e = g_value_array_get_nth(arr, i);
      if (e && GST_VALUE_HOLDS_STRUCTURE(e) && gst_structure_has_field(gst_value_get_structure(e), "rtt-ms")) {
        return true;
      }
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return false;
}

}  // namespace

bool srt_stats_connected(const GstStructure* stats) {
  if (stats == nullptr) return false;
  if (gst_structure_has_field(stats, "rtt-ms")) return true;
  // A structure without "callers" yields a null value here, which array_has_rtt takes as no peer.
  return array_has_rtt(gst_structure_get_value(stats, "callers"));
}

std::optional<std::uint64_t> stats_u64(const GstStructure* stats, const char* field) {
  if (stats == nullptr) return std::nullopt;
  guint64 v = 0;
  // The getter fails on a signed field of the same name instead of converting it, which is why
  // packets_sent_lost asks again with the signed getter.
  if (gst_structure_get_uint64(stats, field, &v)) return v;
  return std::nullopt;
}

}  // namespace zentor::srt_endpoint

namespace zentor::ndi {

std::uint64_t packets_sent_lost(const GstStructure* stats) {
  // A present field wins even when it is 0: with "packets-sent-lost" 0 and "send-drop-total" 12
  // the result is 0.
  if (auto v = srt_endpoint::stats_u64(stats, "packets-sent-lost")) return *v;
  if (auto v = srt_endpoint::stats_u64(stats, "send-drop-total")) return *v;
  gint64 s = 0;
  if (stats && gst_structure_get_int64(stats, "packets-sent-lost", &s)) return static_cast<std::uint64_t>(s);
  return 0;
}

std::uint64_t uptime_ms_since(std::chrono::steady_clock::time_point added) {
  auto d = std::chrono::steady_clock::now() - added;
  // A start time still ahead of the clock gives 0; cast to unsigned, the negative span would
  // become a huge uptime.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

SrtSinkStats read_srt_sink_stats(GstElement* srtsink, std::chrono::steady_clock::time_point added,
                                 std::uint64_t configured_bitrate) {
  SrtSinkStats out;
  out.uptime_ms = uptime_ms_since(added);
  out.configured_bitrate = configured_bitrate;
  GstStructure* stats = nullptr;
  // g_object_get hands over a structure the caller owns, so it is freed below once the last field
  // is read. With no sink it stays null and the figures become 0, 0 and not connected.
  if (srtsink) g_object_get(srtsink, "stats", &stats, nullptr);
  out.bytes_sent_total = srt_endpoint::stats_u64(stats, "bytes-sent-total").value_or(0);
  out.packets_sent_lost = packets_sent_lost(stats);
  out.connected = srt_endpoint::srt_stats_connected(stats);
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
  // Stays true when there is no srtsink to ask, unlike read_srt_sink_stats, which reports false
  // then.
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
  // Keeps the divisor at 1 or more, so an unresolved rate cannot divide by zero. 30000 over 1001
  // gives an fpsApprox of about 29.97.
  std::uint32_t den = resolved.den > 1 ? resolved.den : 1;
  Json tc = nullptr;
  if (last_timecode) {
    auto slot = last_timecode->lock();
    // The slot exists before a timecode does, so the pointer and the optional inside it are tested
    // separately; otherwise "tc" stays null.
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

}  // namespace zentor::ndi
