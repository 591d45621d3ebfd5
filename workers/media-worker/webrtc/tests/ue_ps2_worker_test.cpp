// UE PS2 ingest through the real worker: a test peer (webrtcbin) offers
// H.264 + Opus + a data channel, the worker answers through "ue-ps2-signal"
// and republishes to SRT listeners that are not GStreamer (srt-live-transmit);
// ffprobe and ffmpeg read the recordings. Runs in a network namespace of
// its own (see in_netns.sh).
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>

#include "signal_peers.h"
#include "webrtc_peer.h"
#include "worker_test.h"

namespace {

using namespace std::chrono_literals;
using zentor::testing::WorkerProcess;
using zentor::testing::webrtc_peer::Peer;
using zentor::testing::webrtc_peer::sender_description;
namespace peers = zentor::testing::signal_peers;
using Json = nlohmann::json;

int port(int n) { return 24000 + static_cast<int>(getpid() % 300) * 10 + n; }

// The stand-in NDI senders of this test process live in a directory of
// their own; the worker inherits the setting.
const peers::fs::path kNdiSenders = [] {
  auto d = peers::scratch_dir("ue-ndi") / "senders";
  setenv("ZENTOR_NDI_STANDIN_DIR", d.c_str(), 1);
  return d;
}();

class UePs2Worker : public zentor::testing::WorkerTest {
 protected:
  UePs2Worker() : WorkerTest(ZENTOR_WORKER_PATH) {}

  // Carries signalling both ways until `done` holds or `limit` passes.
  bool relay(Peer& peer, const std::string& id, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (auto m = peer.next_outgoing()) {
        Json msg = (*m)["type"] == "offer"
                       ? Json{{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", (*m)["sdp"]}}}}
                       : Json{{"type", "iceCandidate"},
                              {"candidate", {{"candidate", (*m)["candidate"]}, {"sdpMLineIndex", (*m)["sdpMLineIndex"]}}}};
        auto r = w.request({{"command", "ue-ps2-signal"}, {"pipelineId", id}, {"message", msg}});
        if (!r || !r->contains("data")) {
          ADD_FAILURE() << "signal refused: " << (r ? r->dump() : "no reply");
          return false;
        }
      }
      auto ev = w.events();
      for (; seen_ < ev.size(); ++seen_) {
        const Json& e = ev[seen_];
        if (e.value("type", "") != "ue-ps2-event" || e.value("pipelineId", "") != id) continue;
        mine_.push_back(e);
        if (e["event"] == "answer") {
          answer_ = e["data"]["sdp"];
          peer.set_remote("answer", answer_);
        } else if (e["event"] == "ice-candidate") {
          peer.add_candidate(e["data"]["sdpMLineIndex"].get<unsigned>(), e["data"]["candidate"]);
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : mine_) n += e["event"] == event;
    return n;
  }

  std::size_t seen_ = 0;
  std::vector<Json> mine_;
  std::string answer_;
};

Json probe_streams(const peers::fs::path& file) {
  auto text = peers::run("ffprobe -v error -show_streams -of json '" + file.string() + "'");
  auto j = Json::parse(text, nullptr, false);
  return j.is_object() ? j.value("streams", Json::array()) : Json::array();
}
// Frames ffprobe decodes over all video streams of a recording (a reset
// adds a stream).
int decoded_frames(const peers::fs::path& file) {
  auto out = peers::run("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
                        "-of csv=p=0 '" + file.string() + "'");
  int total = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) total += std::atoi(line.c_str());
  return total;
}

struct IngestCase {
  const char* name;
  Json extra;              // added to "ue-ps2-start"
  const char* codec;       // what ffprobe reads back
  const char* chain_log;   // the chain's success line
  const char* pli_log;     // its keyframe request line
  const char* passphrase;  // "" = none
};

// Pass-through and transcode (H.265 at 256x144 through the encoding
// settings), one with a passphrase that must never reach the log.
TEST_F(UePs2Worker, PeerVideoReachesSrtListenersThroughResetAndStop) {
  const IngestCase cases[] = {
      {"passthrough", Json::object(), "h264", "passthrough video chain linked and PLAYING",
       "PLI keyframe request sent for", ""},
      {"transcode",
       {{"srtEncoding", {{"codec", "HEVC"}, {"bitrateBps", 600000}, {"preferredEncoder", "x265enc"}}},
        {"targetWidth", 256},
        {"targetHeight", 144}},
       "hevc", "transcode path linked (h265, 256x144, 600000bps)", "PLI sent for", "wrongly-logged-secret"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = w.events().size();
    mine_.clear();
    auto dir = peers::scratch_dir(std::string("ue-") + c.name);
    const int p = port(n++);
    std::string pass = *c.passphrase ? std::string("&passphrase=") + c.passphrase : "";
    peers::SrtRecorder rec(p, dir / "out.ts", c.passphrase);
    std::string id = std::string("ue-") + c.name;
    Json start = {{"command", "ue-ps2-start"},
                  {"pipelineId", id},
                  {"srtUrls", {"srt://127.0.0.1:" + std::to_string(p) + "?mode=caller" + pass, 7}}};
    start.update(c.extra);
    ASSERT_EQ(ok(start), (Json{{"pipelineId", id}, {"status", "started"}}));

    Peer peer(sender_description());
    peer.play();
    peer.create_data_channel("ue-input");
    peer.make_offer();
    ASSERT_TRUE(relay(peer, id, [&] { return count("streaming") >= 1; }, 30s)) << w.stderr_text();
    // The data channel is refused in the answer; audio and video accepted.
    EXPECT_NE(answer_.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << answer_;
    EXPECT_NE(answer_.find("m=video 9"), std::string::npos);
    EXPECT_TRUE(w.wait_stderr(c.chain_log, 5s));
    EXPECT_TRUE(w.wait_stderr(std::string(c.pli_log) + " " + id + " (handled=true)", 10s));
    EXPECT_TRUE(w.wait_stderr("audio pad linked to fakesink (discarding)", 1s));
    ASSERT_TRUE(relay(peer, id, [&] { return peers::size_of(dir / "out.ts") > 60000; }, 20s));

    if (std::string(c.name) == "passthrough") {
      // A reset takes a new offer on a fresh webrtcbin; the listener keeps
      // its connection and gets the new peer's video.
      ASSERT_EQ(ok({{"command", "ue-ps2-reset"}, {"pipelineId", id}}), (Json{{"pipelineId", id}, {"status", "reset"}}));
      Peer again(sender_description());
      again.play();
      again.make_offer();
      ASSERT_TRUE(relay(again, id, [&] { return count("webrtc-reset") == 1 && count("streaming") == 2; }, 30s));
      EXPECT_TRUE(w.wait_stderr("(reset) video pad linked for " + id, 5s));
      const auto before = peers::size_of(dir / "out.ts");
      ASSERT_TRUE(relay(again, id, [&] { return peers::size_of(dir / "out.ts") > before + 40000; }, 20s));
    }
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}}), (Json{{"pipelineId", id}, {"status", "stopped"}}));
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "not_found");
    rec.stop();

    auto streams = probe_streams(dir / "out.ts");
    std::set<std::string> codecs;
    for (const auto& s : streams) codecs.insert(s.value("codec_name", ""));
    EXPECT_TRUE(codecs.count(c.codec)) << streams.dump();
    EXPECT_TRUE(codecs.count("aac")) << streams.dump();
    for (const auto& s : streams) {
      if (s.value("codec_type", "") == "video" && std::string(c.name) == "transcode") {
        EXPECT_EQ(s.value("width", 0), 256);
        EXPECT_EQ(s.value("height", 0), 144);
      }
    }
    EXPECT_GT(decoded_frames(dir / "out.ts"), 25);
    // Every event line has its keys in order and the data only where due.
    for (const auto& e : mine_) {
      EXPECT_EQ(e.contains("data"), e["event"] != "streaming" && e["event"] != "webrtc-reset") << e.dump();
    }
  }
  EXPECT_EQ(w.stderr_text().find("wrongly-logged-secret"), std::string::npos);
  EXPECT_NE(w.stderr_text().find("passphrase=***"), std::string::npos);
}

// NDI outputs (through the NDI stand-in elements): the decoded peer video
// replaces the black placeholder on the NDI output, scaled when asked, and
// with SRT outputs as well one depayloader feeds both. The worker takes its
// own NDI output back in and sends it to an SRT listener that is not
// GStreamer, so ffprobe reads what NDI receivers got.
TEST_F(UePs2Worker, PeerVideoReachesNdiAloneAndBesideSrt) {
  struct Case {
    const char* name;
    bool with_srt;
    Json extra;
    int ndi_width;  // what comes back from the NDI output
    const char* chain_log;
  };
  const Case cases[] = {
      {"ndi", false, {{"targetWidth", 256}, {"targetHeight", 144}}, 256, "NDI video chain linked and PLAYING"},
      {"combined", true, Json::object(), 320, "combined SRT+NDI video chain linked and PLAYING"},
  };
  int n = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = w.events().size();
    mine_.clear();
    auto dir = peers::scratch_dir(std::string("ue-ndi-") + c.name);
    const int direct = port(n++), back = port(n++);
    std::optional<peers::SrtRecorder> direct_rec;
    if (c.with_srt) direct_rec.emplace(direct, dir / "srt.ts");
    std::string id = std::string("ue-ndi-") + c.name;
    std::string ndi_name = std::string("UE ") + c.name;
    Json start = {{"command", "ue-ps2-start"}, {"pipelineId", id}, {"ndiOutputName", ndi_name}};
    if (c.with_srt) start["srtUrls"] = {"srt://127.0.0.1:" + std::to_string(direct) + "?mode=caller"};
    start.update(c.extra);
    ASSERT_EQ(ok(start)["status"], "started");
    EXPECT_TRUE(w.wait_stderr("NDI placeholder video (black) linked for " + id, 5s));

    Peer peer(sender_description());
    peer.play();
    peer.make_offer();
    ASSERT_TRUE(relay(peer, id, [&] { return count("streaming") >= 1; }, 30s)) << w.stderr_text();
    EXPECT_TRUE(w.wait_stderr(c.chain_log, 5s));

    peers::SrtRecorder back_rec(back, dir / "ndi.ts");
    ok({{"command", "ndi-add-srt-consumer"},
        {"consumerId", id + "-back"},
        {"ndiSource", ndi_name},
        {"srtUrl", "srt://127.0.0.1:" + std::to_string(back) + "?mode=caller"},
        {"bitrate", 500000},
        {"includeAudio", false}});
    ASSERT_TRUE(relay(peer, id, [&] {
      return peers::size_of(dir / "ndi.ts") > 60000 && (!c.with_srt || peers::size_of(dir / "srt.ts") > 60000);
    }, 40s)) << peers::size_of(dir / "ndi.ts");
    ok({{"command", "ndi-remove-consumer"}, {"consumerId", id + "-back"}});
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "stopped");
    back_rec.stop();
    if (direct_rec) direct_rec->stop();

    for (const auto& s : probe_streams(dir / "ndi.ts")) {
      if (s.value("codec_type", "") == "video") EXPECT_EQ(s.value("width", 0), c.ndi_width);
    }
    EXPECT_GT(decoded_frames(dir / "ndi.ts"), 25);
    if (c.with_srt) EXPECT_GT(decoded_frames(dir / "srt.ts"), 25);
  }
}

// Commands that are refused or answered without touching a session.
TEST_F(UePs2Worker, RefusalsAndLenientSignals) {
  struct Case {
    Json cmd;
    std::string error;  // empty: the reply's data must equal `data`
    Json data;
  };
  const Case cases[] = {
      {{{"command", "ue-ps2-start"}}, "Missing pipelineId", {}},
      {{{"command", "ue-ps2-start"}, {"pipelineId", "x"}, {"srtUrls", {1, 2}}, {"ndiOutputName", "  "}},
       "ue-ps2-start: at least one SRT URL or an NDI output name is required", {}},
      {{{"command", "ue-ps2-start"}, {"pipelineId", "x"}, {"srtUrls", {"srt://"}}}, "", {}},
      {{{"command", "ue-ps2-signal"}, {"pipelineId", "nope"}, {"message", {{"type", "offer"}}}},
       "UE PS2 pipeline not found: nope", {}},
      {{{"command", "ue-ps2-reset"}, {"pipelineId", "nope"}}, "UE PS2 pipeline not found for reset: nope", {}},
      {{{"command", "ue-ps2-stop"}, {"pipelineId", "nope"}}, "", {{"pipelineId", "nope"}, {"status", "not_found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    if (c.error.empty() && c.data.is_null()) {
      EXPECT_NE(error(c.cmd).rfind("<no error", 0), 0u);  // a malformed URL is refused
    } else if (c.error.empty()) {
      EXPECT_EQ(ok(c.cmd), c.data);
    } else {
      EXPECT_EQ(error(c.cmd), c.error);
    }
  }
  const int p = port(8);
  ASSERT_EQ(ok({{"command", "ue-ps2-start"},
                {"pipelineId", "lenient"},
                {"srtUrls", {"srt://127.0.0.1:" + std::to_string(p) + "?mode=caller"}}})["status"],
            "started");
  const Json processed = {{"status", "processed"}};
  const Json lenient[] = {
      {{"type", "iceCandidate"}, {"candidate", "candidate:1 1 UDP 1 10.0.0.1 9 typ host"}},
      {{"type", "iceCandidate"}, {"candidate", {{"candidate", ""}}}},
      {{"type", "renegotiate"}},
  };
  for (const auto& m : lenient) {
    EXPECT_EQ(ok({{"command", "ue-ps2-signal"}, {"pipelineId", "lenient"}, {"message", m}}), processed) << m.dump();
  }
  EXPECT_EQ(error({{"command", "ue-ps2-signal"},
                   {"pipelineId", "lenient"},
                   {"message", {{"type", "offer"}, {"sdp", "this is not a session description"}}}}),
            "Failed to parse SDP offer");
  EXPECT_TRUE(w.wait_stderr("Unknown signal type 'renegotiate' for lenient", 2s));
  // A second start with the same id stops the running session first; one
  // that fails leaves no session behind.
  ASSERT_EQ(ok({{"command", "ue-ps2-start"},
                {"pipelineId", "lenient"},
                {"srtUrls", {"srt://127.0.0.1:" + std::to_string(p) + "?mode=caller"}}})["status"],
            "started");
  EXPECT_TRUE(w.wait_stderr("[UE-PS2] Stopping pipeline lenient", 2s));
  EXPECT_NE(error({{"command", "ue-ps2-start"}, {"pipelineId", "lenient"}, {"srtUrls", {"srt://"}}}).rfind("<no error", 0),
            0u);
  EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", "lenient"}})["status"], "not_found");
  // Sessions still running at shutdown are stopped by the clean-up.
  ASSERT_EQ(ok({{"command", "ue-ps2-start"},
                {"pipelineId", "left"},
                {"srtUrls", {"srt://127.0.0.1:" + std::to_string(p) + "?mode=caller"}}})["status"],
            "started");
  w.close_stdin();
  EXPECT_TRUE(w.wait_stderr("[UE-PS2] Cleaning up 1 session(s)", 10s));
}

}  // namespace
