// Direct RTP bridges of a Row Provider through the real worker: packets
// checked on loopback UDP sockets (payload type, SSRC), the stream decoded by
// ffmpeg from an SDP, replacement, removal, the provider's removal, AV1 and
// bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "row_peers.h"

using namespace zentor::testing::media;
using namespace zentor::testing::row;
using Json = nlohmann::json;

namespace {

// Packets that arrived in the last `seconds`.
std::vector<RtpReceiver::Packet> recent(const RtpReceiver& r, double seconds) {
  std::vector<RtpReceiver::Packet> out;
  const double since = r.now() - seconds;
  for (const auto& p : r.packets()) {
    if (p.at >= since) out.push_back(p);
  }
  return out;
}

// Packets that arrive from a little after now on, over half a second.
std::size_t packets_from_now(const RtpReceiver& r) {
  const double from = r.now() + 0.1;
  std::this_thread::sleep_for(600ms);
  std::size_t n = 0;
  for (const auto& p : r.packets()) n += p.at >= from ? 1 : 0;
  return n;
}

TEST(RowBridgeWorker, RtpToTheSfuPortsWithPayloadTypeAndSsrc) {
  RowWorker k;
  const Fixture& clip = fixture("h264_bframes");
  const std::string id = uid("bridged");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}});  // re-encoded H.264 + AAC
  k.ok({{"command", "set-loop"}, {"consumerId", id}, {"loop", true}});

  RtpReceiver video, audio;
  EXPECT_EQ(k.ok({{"command", "configure-mediasoup-direct"},
                  {"consumerId", id},
                  {"targetPort", video.port()},
                  {"ssrc", 0x12345678},
                  {"needsAudio", true},
                  {"audioPort", audio.port()}}),
            (Json{{"bridgeId", id}, {"consumerId", id}, {"success", true}}));
  ASSERT_TRUE(wait_until([&] { return video.count() > 60 && audio.count() > 30; }, 10s))
      << video.count() << " video, " << audio.count() << " audio packets";
  for (const auto& p : video.packets()) {
    EXPECT_EQ(p.pt, 96);
    EXPECT_EQ(p.ssrc, 0x12345678u);
  }
  const auto audio_packets = audio.packets();
  for (const auto& p : audio_packets) {
    EXPECT_EQ(p.pt, 111);
    EXPECT_EQ(p.ssrc, audio_packets.front().ssrc);
  }

  // A second bridge (an id with ":"), read by ffmpeg from an SDP: H.264 and
  // Opus decode.
  const int port = free_udp_pair();
  const int aport = free_udp_pair();
  ASSERT_GT(port, 0);
  const auto sdp = work_dir() / (id + ".sdp");
  std::ofstream(sdp) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=bridge\nc=IN IP4 127.0.0.1\nt=0 0\n"
                     << "m=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                     << "m=audio " << aport << " RTP/AVP 111\na=rtpmap:111 opus/48000/2\n";
  const std::string frames_file = (work_dir() / (id + ".framemd5")).string();
  auto decoded = std::async(std::launch::async, [&] {
    return run("timeout 20 ffmpeg -nostdin -v error -protocol_whitelist file,udp,rtp -i '" + sdp.string() +
               "' -map 0 -t 3 -f framemd5 '" + frames_file + "' 2>&1");
  });
  std::this_thread::sleep_for(500ms);  // ffmpeg binds its ports
  k.ok({{"command", "configure-mediasoup-direct"},
        {"consumerId", id},
        {"bridgeId", "sdp:1"},
        {"targetPort", port},
        {"needsAudio", true},
        {"audioPort", aport}});
  EXPECT_TRUE(k.w.wait_stderr("Total active bridges for " + id + ": 2", 5s));
  const std::string ffmpeg_errors = decoded.get();
  std::ifstream frames(frames_file);
  int video_frames = 0, audio_frames = 0;
  for (std::string line; std::getline(frames, line);) {
    if (line.rfind("0,", 0) == 0) ++video_frames;
    if (line.rfind("1,", 0) == 0) ++audio_frames;
  }
  EXPECT_GE(video_frames, 25) << ffmpeg_errors;
  EXPECT_GE(audio_frames, 50) << ffmpeg_errors;

  // The same bridge id again: the old pipeline stops (in the background) and
  // the port hears only the new SSRC.
  k.ok({{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", video.port()}, {"ssrc", 0x0BADCAFE}});
  EXPECT_TRUE(k.w.wait_stderr("[native-worker] [bg] Old bridge torn down: " + id, 5s));
  // The new bridge may take a while to start on a busy machine; once its
  // packets come, they are the only ones.
  auto new_ssrc_seen = [&] {
    for (const auto& p : recent(video, 0.5)) {
      if (p.ssrc == 0x0BADCAFEu) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(new_ssrc_seen, 20s)) << "no packet of the new bridge";
  std::this_thread::sleep_for(1s);
  const auto after = recent(video, 0.8);
  ASSERT_GT(after.size(), 10u);
  for (const auto& p : after) EXPECT_EQ(p.ssrc, 0x0BADCAFEu);

  // Removal stops the sending; an unknown bridge is answered all the same.
  EXPECT_EQ(k.ok({{"command", "remove-mediasoup-bridge"}, {"consumerId", id}, {"bridgeId", id}}),
            (Json{{"bridgeId", id}, {"consumerId", id}, {"success", true}}));
  EXPECT_TRUE(k.w.wait_stderr("[native-worker] [bg] Bridge torn down: " + id, 5s));
  EXPECT_EQ(packets_from_now(video), 0u);
  EXPECT_TRUE(k.ok({{"command", "remove-mediasoup-bridge"}, {"consumerId", id}, {"bridgeId", "nope"}})["success"]);
  EXPECT_TRUE(k.w.wait_stderr("Bridge [nope] not found for " + id, 3s));

  // The provider's removal stops its bridges.
  RtpReceiver last;
  k.ok({{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"bridgeId", "last"}, {"targetPort", last.port()}});
  ASSERT_TRUE(wait_until([&] { return last.count() > 10; }, 5s));
  k.ok({{"command", "remove-consumer"}, {"consumerId", id}});
  EXPECT_TRUE(k.w.wait_stderr("[native-worker] [bg] Stopping 2 mediasoup bridge pipeline(s) for: " + id, 5s));
  EXPECT_TRUE(k.w.wait_stderr("[native-worker] [bg] \u2705 Row Provider stopped and cleaned up: " + id, 5s));
  EXPECT_EQ(packets_from_now(last), 0u);
}

TEST(RowBridgeWorker, RefusalsAndAv1) {
  RowWorker k;
  const std::string id = uid("refused");
  const std::string av1 = uid("av1");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", fixture("no_audio").file}, {"fileLowLatency", "off"}});
  k.ok({{"command", "set-loop"}, {"consumerId", id}, {"loop", true}});
  k.ok({{"command", "add-consumer"}, {"consumerId", av1}, {"filePath", fixture("av1").file}});
  struct Bad {
    Json cmd;
    std::string error;
  } bad[] = {
      {{{"command", "configure-mediasoup-direct"}, {"targetPort", 5000}}, "Missing consumerId"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", id}}, "Missing targetPort"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", "5000"}}, "Missing targetPort"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", 70000}},
       "Invalid targetPort: must be a port number 1 to 65535"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", 5000}, {"audioPort", 0}},
       "Invalid audioPort: must be a port number 1 to 65535"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", 5000}, {"ssrc", 1LL << 33}},
       "Invalid ssrc: must be an unsigned 32-bit number"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", uid("ghost")}, {"targetPort", 5000}},
       "Row Provider not found"},
      {{{"command", "configure-mediasoup-direct"}, {"consumerId", av1}, {"targetPort", 5000}},
       "configure-mediasoup-direct: AV1 video cannot be sent as RTP by this build (GStreamer 1.22 has no AV1 RTP "
       "payloader)"},
      {{{"command", "remove-mediasoup-bridge"}, {"bridgeId", "b"}}, "Missing consumerId"},
      {{{"command", "remove-mediasoup-bridge"}, {"consumerId", id}}, "Missing bridgeId"},
      {{{"command", "remove-mediasoup-bridge"}, {"consumerId", uid("ghost")}, {"bridgeId", "b"}},
       "Row Provider not found"},
  };
  for (const auto& b : bad) EXPECT_EQ(k.error(b.cmd), b.error) << b.cmd.dump();

  // Without audio taps (or audio port) a bridge is video only; SSRC 0 leaves
  // the payloader's own.
  RtpReceiver video;
  k.ok({{"command", "configure-mediasoup-direct"}, {"consumerId", id}, {"targetPort", video.port()}, {"ssrc", 0},
        {"needsAudio", true}, {"audioPort", 5004}});
  ASSERT_TRUE(wait_until([&] { return video.count() > 20; }, 5s));
  EXPECT_EQ(k.w.stderr_text().find("Adding audio mediasoup bridge"), std::string::npos);
  EXPECT_NE(video.packets().front().ssrc, 0u);
}

}  // namespace
