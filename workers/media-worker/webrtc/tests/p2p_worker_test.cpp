// P2P sessions through the real worker: the worker offers, a test answerer
// (webrtcbin) decodes the frames it receives. Video comes from RTP sent by
// ffmpeg, from an NDI sender (the worker's own test-signal generator, through
// the stand-in NDI elements) or from the test card. Runs in a network
// namespace of its own.
#include <gtest/gtest.h>

#include "ffmpeg_rtp.h"
#include "signal_peers.h"
#include "webrtc_peer.h"
#include "worker_test.h"

namespace {

using namespace std::chrono_literals;
using zentor::testing::webrtc_peer::Peer;
namespace peers = zentor::testing::signal_peers;
using zentor::testing::FfmpegRtp;
using Json = nlohmann::json;

int port(int n) { return 26000 + static_cast<int>(getpid() % 300) * 10 + n; }

// The stand-in NDI senders of this test process live in a directory of
// their own; the worker inherits the setting.
const bool kNdiDir = [] {
  setenv("ZENTOR_NDI_STANDIN_DIR", (peers::scratch_dir("p2p-ndi") / "senders").c_str(), 1);
  return true;
}();

class P2pWorker : public zentor::testing::WorkerTest {
 protected:
  P2pWorker() : WorkerTest(ZENTOR_WORKER_PATH) {}

  // Carries signalling both ways until `done` holds or `limit` passes.
  bool relay(Peer& peer, const std::string& id, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = w.events();
      for (; seen_ < ev.size(); ++seen_) {
        const Json& e = ev[seen_];
        if (e.value("type", "") != "p2p-signal" || e.value("sessionId", "") != id) continue;
        mine_.push_back(e);
        if (e["event"] == "offer") {
          peer.set_remote("offer", e["data"]["sdp"]);
        } else if (e["event"] == "ice-candidate") {
          peer.add_candidate(e["data"]["sdpMLineIndex"].get<unsigned>(), e["data"]["candidate"]);
        }
      }
      while (auto m = peer.next_outgoing()) {
        Json msg = (*m)["type"] == "answer"
                       ? Json{{"type", "set-remote-description"}, {"sdp", (*m)["sdp"]}}
                       : Json{{"type", "add-ice-candidate"},
                              {"candidate", (*m)["candidate"]},
                              {"sdpMLineIndex", (*m)["sdpMLineIndex"]}};
        auto r = w.request({{"command", "p2p-process-signaling"}, {"sessionId", id}, {"message", msg}});
        if (!r || !r->contains("data")) {
          ADD_FAILURE() << "signal refused: " << (r ? r->dump() : "no reply");
          return false;
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<Json> last(const std::string& event) const {
    for (auto it = mine_.rbegin(); it != mine_.rend(); ++it) {
      if ((*it)["event"] == event) return *it;
    }
    return std::nullopt;
  }
  bool connected() const {
    for (const auto& e : mine_) {
      if (e["event"] == "connection-state-changed" &&
          (e["data"]["state"] == "connected" || e["data"]["state"] == "completed")) {
        return true;
      }
    }
    return false;
  }

  std::size_t seen_ = 0;
  std::vector<Json> mine_;
};

// The answerer's frames have the size of the feed, not of the test card the
// session falls back to (1280x720 by default, 160x120 for NDI).
TEST_F(P2pWorker, AnswererDecodesVideoFromRtpNdiOrTheTestCard) {
  enum class Feed { Rtp, Ndi, Card };
  struct Case {
    const char* name;
    Json params;
    Feed feed;
  };
  const int video_port = port(0);
  const std::string ndi_name = "P2P program";
  const Case cases[] = {
      {"rtp", {{"codec", "h264"}, {"bitrate", 500000}, {"rtpIngest", {{"videoPort", video_port}}}}, Feed::Rtp},
      // UYVY frames from NDI go through the session's converter to I420.
      {"ndi", {{"ndiSourceName", ndi_name}, {"width", 160}, {"height", 120}, {"framerate", 25}, {"bitrate", 300000}},
       Feed::Ndi},
      {"card", {{"useTestCard", true}, {"width", 320}, {"height", 240}, {"framerate", 25}, {"bitrate", 300000},
                {"rtpIngest", {{"videoPort", port(1)}}}}, Feed::Card},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = w.events().size();
    mine_.clear();
    std::optional<FfmpegRtp> sender;
    if (c.feed == Feed::Rtp) sender.emplace(video_port, false);
    if (c.feed == Feed::Ndi) {
      ASSERT_EQ(ok({{"command", "generator-add-ndi-consumer"},
                    {"consumerId", "p2p-ndi-sender"},
                    {"streamId", "p2p-ndi"},
                    {"width", 320},
                    {"height", 240},
                    {"signal", peers::kBt709},
                    {"ndiOutputName", ndi_name}})
                    .value("status", ""),
                "ok");
    }
    std::string id = std::string("p2p-") + c.name;
    Json create = {{"command", "p2p-session-create"}, {"sessionId", id}};
    create.update(c.params);
    ASSERT_EQ(ok(create), (Json{{"sessionId", id}, {"status", "created"}}));
    // A second create leaves the running session alone.
    EXPECT_EQ(ok(create), (Json{{"status", "exists"}}));
    if (c.feed == Feed::Rtp) {
      // The RTP input listens on loopback only, on a port of its own.
      auto sockets = peers::run("ss -Hlun 'sport = :" + std::to_string(video_port) + "'");
      EXPECT_NE(sockets.find("127.0.0.1:" + std::to_string(video_port)), std::string::npos) << sockets;
      EXPECT_EQ(sockets.find("0.0.0.0:" + std::to_string(video_port)), std::string::npos) << sockets;
    }

    Peer answerer("webrtcbin name=peer bundle-policy=max-bundle");
    answerer.play();
    const std::pair<int, int> size{320, 240};
    ASSERT_TRUE(relay(answerer, id, [&] { return connected() && answerer.frames() > 40 && answerer.frame_size() == size; },
                      40s))
        << "frames " << answerer.frames() << " of " << answerer.frame_size().first << "x"
        << answerer.frame_size().second << " stats " << (last("stats") ? last("stats")->dump() : "none") << "\n"
        << w.stderr_text();
    // Statistics from the reports that carry them: sent counters grow.
    ASSERT_TRUE(relay(answerer, id, [&] {
      auto s = last("stats");
      return s && (*s)["data"]["packetsSent"].get<std::uint64_t>() > 50 && (*s)["data"]["bitrate"].get<std::uint64_t>() > 0;
    }, 10s));
    auto stats = last("stats")->at("data");
    EXPECT_GT(stats["bytesSent"].get<std::uint64_t>(), stats["packetsSent"].get<std::uint64_t>() * 100) << stats;
    EXPECT_TRUE(stats.contains("packetsLost") && stats.contains("rttMs")) << stats;
    if (c.feed == Feed::Rtp) {
      EXPECT_TRUE(w.wait_stderr("[P2P] Negotiation needed for " + id, 1s));
    }
    if (c.feed == Feed::Ndi) {
      EXPECT_TRUE(w.wait_stderr("[P2P] Linked NDI video pad: video", 1s));
    }
    EXPECT_EQ(ok({{"command", "p2p-session-stop"}, {"sessionId", id}}), (Json{{"status", "stopped"}}));
    EXPECT_EQ(ok({{"command", "p2p-session-stop"}, {"sessionId", id}}), (Json{{"status", "not_found"}}));
    if (c.feed == Feed::Ndi) {
      EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "p2p-ndi-sender"}}).value("status", ""),
                "removed");
    }
  }
}

TEST_F(P2pWorker, SignallingRefusals) {
  ASSERT_EQ(ok({{"command", "p2p-session-create"}, {"sessionId", "sig"}, {"useTestCard", true}, {"width", 160},
                {"height", 120}})["status"],
            "created");
  struct Case {
    Json cmd;
    std::string error;  // empty: answered "processed"
  };
  const Case cases[] = {
      {{{"command", "p2p-session-create"}}, "Missing sessionId"},
      {{{"command", "p2p-session-stop"}, {"sessionId", 5}}, "Missing sessionId"},
      {{{"command", "p2p-process-signaling"}, {"sessionId", "nope"}, {"message", {{"type", "x"}}}},
       "Session not found: nope"},
      {{{"command", "p2p-process-signaling"}, {"sessionId", "sig"}, {"message", Json::object()}}, "Missing type"},
      {{{"command", "p2p-process-signaling"}, {"sessionId", "sig"}, {"message", {{"type", "set-remote-description"}}}},
       "Missing sdp"},
      {{{"command", "p2p-process-signaling"},
        {"sessionId", "sig"},
        {"message", {{"type", "set-remote-description"}, {"sdp", "garbage"}}}},
       "Failed to parse SDP"},
      {{{"command", "p2p-process-signaling"}, {"sessionId", "sig"}, {"message", {{"type", "add-ice-candidate"}}}},
       "Missing candidate"},
      {{{"command", "p2p-process-signaling"}, {"sessionId", "sig"}, {"message", {{"type", "renegotiate"}}}}, ""},
      {{{"command", "p2p-process-signaling"},
        {"sessionId", "sig"},
        {"message", {{"type", "add-ice-candidate"}, {"candidate", "candidate:1 1 UDP 1 10.0.0.9 9 typ host"}}}},
       ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(ok(c.cmd), (Json{{"status", "processed"}})) << c.cmd.dump();
    } else {
      EXPECT_EQ(error(c.cmd), c.error) << c.cmd.dump();
    }
  }
  EXPECT_TRUE(w.wait_stderr("[P2P] Unknown signaling message: renegotiate", 2s));
  // A session the host never stopped goes down with the worker.
  w.close_stdin();
  EXPECT_TRUE(w.wait_stderr("[P2P] Cleaning up all sessions...", 10s));
}

}  // namespace
