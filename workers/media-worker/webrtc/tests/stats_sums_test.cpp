// The sums a P2P "stats" event carries, from a statistics reply shaped as
// webrtcbin writes it: sent counters from outbound-rtp only (the remote
// end's own outbound report must not add to them), losses from the remote
// end's inbound report, the round-trip time of the last report with one.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include "zentor/webrtc/p2p.h"

namespace {

GstStructure* report(const char* name, GstWebRTCStatsType type) {
  return gst_structure_new(name, "type", GST_TYPE_WEBRTC_STATS_TYPE, type, nullptr);
}

void put(GstStructure* reply, GstStructure* st) {
  gst_structure_set(reply, gst_structure_get_name(st), GST_TYPE_STRUCTURE, st, nullptr);
  gst_structure_free(st);
}

TEST(StatsSums, SentFromOutboundLossesFromRemoteInbound) {
  gst_init(nullptr, nullptr);
  GstStructure* reply = gst_structure_new_empty("application/x-webrtc-stats");
  auto* video_out = report("rtp-outbound-stream-stats_1", GST_WEBRTC_STATS_OUTBOUND_RTP);
  gst_structure_set(video_out, "packets-sent", G_TYPE_UINT64, G_GUINT64_CONSTANT(900), "bytes-sent", G_TYPE_UINT64,
                    G_GUINT64_CONSTANT(800000), nullptr);
  put(reply, video_out);
  auto* audio_out = report("rtp-outbound-stream-stats_2", GST_WEBRTC_STATS_OUTBOUND_RTP);
  gst_structure_set(audio_out, "packets-sent", G_TYPE_UINT64, G_GUINT64_CONSTANT(100), "bytes-sent", G_TYPE_UINT64,
                    G_GUINT64_CONSTANT(20000), nullptr);
  put(reply, audio_out);
  // What the far end says it sent us: not ours.
  auto* remote_out = report("rtp-remote-outbound-stream-stats_1", GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP);
  gst_structure_set(remote_out, "packets-sent", G_TYPE_UINT64, G_GUINT64_CONSTANT(5000), "bytes-sent", G_TYPE_UINT64,
                    G_GUINT64_CONSTANT(9999999), nullptr);
  put(reply, remote_out);
  auto* remote_in = report("rtp-remote-inbound-stream-stats_1", GST_WEBRTC_STATS_REMOTE_INBOUND_RTP);
  gst_structure_set(remote_in, "packets-lost", G_TYPE_INT64, G_GINT64_CONSTANT(7), "round-trip-time", G_TYPE_DOUBLE,
                    0.025, nullptr);
  put(reply, remote_in);
  auto* not_stats = gst_structure_new("codec-stats_1", "payload-type", G_TYPE_UINT, 96u, nullptr);  // no "type"
  put(reply, not_stats);

  auto s = zentor::p2p::sum_stats(reply);
  EXPECT_EQ(s.packets_sent, 1000u);
  EXPECT_EQ(s.bytes_sent, 820000u);
  EXPECT_EQ(s.packets_lost, 7u);
  ASSERT_TRUE(s.rtt_ms.has_value());
  EXPECT_DOUBLE_EQ(*s.rtt_ms, 25.0);

  auto empty = zentor::p2p::sum_stats(gst_structure_new_empty("application/x-webrtc-stats"));
  EXPECT_EQ(empty.packets_sent, 0u);
  EXPECT_FALSE(empty.rtt_ms.has_value());
  gst_structure_free(reply);
}

}  // namespace
