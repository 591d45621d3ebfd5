// UE PS2 ingest through the real worker: an outside sender in its own
// process (a GStreamer webrtcbin program, or headless Chromium) offers video,
// Opus and a data channel, the worker answers through "ue-ps2-signal" and
// republishes to SRT listeners that are not GStreamer (srt-live-transmit);
// ffprobe reads the recordings. Runs in a network namespace of its own (see
// in_netns.sh).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "signal_peers.h"
#include "test_ports.h"
#include "worker_test.h"

namespace {

using namespace std::chrono_literals;
using zentor::testing::WorkerProcess;
namespace peers = zentor::testing::signal_peers;
using Json = nlohmann::json;

int port(int n) { return zentor::testing::ports::fixed(n); }

// The stand-in NDI senders of this test process live in a directory of
// their own; the worker inherits the setting.
const peers::fs::path kNdiSenders = [] {
  auto d = peers::scratch_dir("ue-ndi") / "senders";
  setenv("ZENTOR_NDI_STANDIN_DIR", d.c_str(), 1);
  return d;
}();

// An outside WebRTC sender in a process of its own, nobody's code in the
// worker: webrtc_sender_peer.py (its own GStreamer webrtcbin) or
// webrtc_chromium_peer.py (headless Chromium through chromedriver). Both
// speak JSON lines: offer and candidates out, answer and candidates in, then
// "sent" with the number of pictures they put on the wire.
class SenderProcess {
 public:
  explicit SenderProcess(std::vector<std::string> args)
      : p_("/usr/bin/python3", WorkerProcess::Options{std::move(args), {}, false, false}) {}
  static std::vector<std::string> gstreamer(int seconds, const std::string& codec = "H264") {
    return {std::string(ZENTOR_WEBRTC_TEST_DIR) + "/webrtc_sender_peer.py", "--seconds", std::to_string(seconds),
            "--codec", codec, "--data-channel"};
  }
  static std::vector<std::string> chromium(int seconds) {
    return {std::string(ZENTOR_WEBRTC_TEST_DIR) + "/webrtc_chromium_peer.py", "--seconds", std::to_string(seconds),
            "--port", std::to_string(zentor::testing::ports::next_free(SOCK_STREAM)), "--width", "1280", "--height",
            "720"};
  }
  // The sender's lines not handed out yet.
  std::vector<Json> take() {
    auto all = p_.events();
    std::vector<Json> out(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return out;
  }
  void send(const Json& msg) { p_.send_line(msg.dump()); }
  void close() { p_.close_stdin(); }
  bool gone(std::chrono::milliseconds limit) { return p_.wait_exit(limit).has_value(); }

 private:
  WorkerProcess p_;
  std::size_t seen_ = 0;
};

class UePs2Worker : public zentor::testing::WorkerTest {
 protected:
  UePs2Worker() : WorkerTest(ZENTOR_WORKER_PATH) {}

  // Carries signalling both ways (and notes what the sender reports) until
  // `done` holds, or until nothing new happened for `quiet`.
  bool relay(SenderProcess& peer, const std::string& id, const std::function<bool()>& done,
             std::chrono::seconds quiet = 30s) {
    auto last_news = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_news < quiet) {
      for (const Json& m : peer.take()) {
        last_news = std::chrono::steady_clock::now();
        const std::string type = m.value("type", "");
        Json msg;
        if (type == "offer") {
          msg = {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", m["sdp"]}}}};
        } else if (type == "candidate") {
          msg = {{"type", "iceCandidate"},
                 {"candidate", {{"candidate", m["candidate"]}, {"sdpMLineIndex", m["sdpMLineIndex"]}}}};
        } else {
          if (type == "sent") sent_ = m;
          if (type == "error") ADD_FAILURE() << "sender: " << m.dump();
          continue;
        }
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
        last_news = std::chrono::steady_clock::now();
        mine_.push_back(e);
        if (e["event"] == "answer") {
          answer_ = e["data"]["sdp"];
          peer.send({{"type", "answer"}, {"sdp", answer_}});
        } else if (e["event"] == "ice-candidate") {
          peer.send({{"type", "candidate"},
                     {"candidate", e["data"]["candidate"]},
                     {"sdpMLineIndex", e["data"]["sdpMLineIndex"]}});
        }
      }
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Relays until the sender has sent all its pictures, then lets the last
  // of them reach the receivers.
  int send_all(SenderProcess& peer, const std::string& id) {
    sent_ = Json();
    EXPECT_TRUE(relay(peer, id, [&] { return !sent_.is_null(); })) << "the sender never finished";
    relay(peer, id, [] { return false; }, 2s);
    return sent_.value("videoFrames", 0);
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : mine_) n += e["event"] == event;
    return n;
  }
  std::vector<Json> with_event(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : mine_) {
      if (e["event"] == event) out.push_back(e);
    }
    return out;
  }

  std::size_t seen_ = 0;
  std::vector<Json> mine_;
  std::string answer_;
  Json sent_;
};

// What a receiver got, read by ffprobe: the distinct picture instants of
// the video (a sender may split one picture into several units, which
// decode as repeats of one instant), and the audio packets' instants.
struct Timeline {
  std::vector<double> video;  // sorted, distinct
  std::vector<double> audio;
  bool first_is_key = false;

  static Timeline of(const peers::fs::path& file) {
    Timeline t;
    auto read = [&](const char* what) {
      std::vector<double> out;
      std::istringstream in(peers::run(std::string("ffprobe -v error ") + what + " -of csv=p=0 '" + file.string() +
                                       "'"));
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line != "N/A") out.push_back(std::atof(line.c_str()));
      }
      return out;
    };
    t.video = read("-select_streams v:0 -show_entries frame=pts_time");
    std::sort(t.video.begin(), t.video.end());
    t.video.erase(std::unique(t.video.begin(), t.video.end()), t.video.end());
    t.audio = read("-select_streams a:0 -show_entries packet=pts_time");
    // The first picture the decoder gives (a unit that cannot be decoded
    // alone gives none).
    auto first = peers::run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                            file.string() + "'");
    t.first_is_key = first.rfind("1", 0) == 0;
    return t;
  }
  double largest_gap() const {
    double gap = 0;
    for (std::size_t i = 1; i < video.size(); ++i) gap = std::max(gap, video[i] - video[i - 1]);
    return gap;
  }
  // Pictures in each second of the session, from the first picture on.
  std::string per_second() const {
    if (video.empty()) return "(no video)";
    std::vector<int> n(static_cast<std::size_t>(video.back() - video.front()) + 1, 0);
    for (double v : video) ++n[static_cast<std::size_t>(v - video.front())];
    std::string out;
    for (int c : n) out += std::to_string(c) + " ";
    return out;
  }
  std::size_t from(double t) const {
    return static_cast<std::size_t>(video.end() - std::lower_bound(video.begin(), video.end(), t));
  }
};

Json probe_streams(const peers::fs::path& file) {
  auto text = peers::run("ffprobe -v error -show_streams -of json '" + file.string() + "'");
  auto j = Json::parse(text, nullptr, false);
  return j.is_object() ? j.value("streams", Json::array()) : Json::array();
}
// Frames ffprobe decodes over all video streams of a recording.
int decoded_frames(const peers::fs::path& file) {
  auto out = peers::run("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames "
                        "-of csv=p=0 '" + file.string() + "'");
  int total = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) total += std::atoi(line.c_str());
  return total;
}

// A steady picture: at least 90 % of what the sender sent, no second
// without a picture, and the audio track beside it for the whole span.
void expect_steady(const Timeline& t, int sent, const std::string& what) {
  SCOPED_TRACE(what + ": pictures per second " + t.per_second());
  ASSERT_GT(sent, 0);
  EXPECT_GE(static_cast<double>(t.video.size()), 0.9 * sent) << t.video.size() << " of " << sent;
  EXPECT_LE(t.largest_gap(), 1.0);
  ASSERT_FALSE(t.audio.empty()) << "no audio";
  ASSERT_FALSE(t.video.empty());
  EXPECT_LE(t.audio.front(), t.video.front() + 1.0);
  EXPECT_GE(t.audio.back(), t.video.back() - 1.0);
}

std::string srt_url(int port) { return "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller"; }

struct IngestCase {
  const char* name;
  Json extra;             // added to "ue-ps2-start"
  const char* codec;      // what ffprobe reads back
  const char* chain_log;  // the chain's success line
  const char* pli_log;    // its keyframe request line
  const char* passphrase; // "" = none
};

// Pass-through and transcode (H.265 at 256x144 through the encoding
// settings; with a passphrase that must never reach the log): an outside
// sender's 16 s of pictures all reach the SRT receiver, second by second.
TEST_F(UePs2Worker, SrtReceiverGetsEveryPictureOfTheSession) {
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
    const int p = zentor::testing::ports::fixed(n++);
    std::string pass = *c.passphrase ? std::string("&passphrase=") + c.passphrase : "";
    peers::SrtRecorder rec(p, dir / "out.ts", c.passphrase);
    std::string id = std::string("ue-") + c.name;
    Json start = {{"command", "ue-ps2-start"}, {"pipelineId", id}, {"srtUrls", {srt_url(p) + pass, 7}}};
    start.update(c.extra);
    ASSERT_EQ(ok(start), (Json{{"pipelineId", id}, {"status", "started"}}));

    SenderProcess peer(SenderProcess::gstreamer(16));
    const int sent = send_all(peer, id);
    // The data channel is refused in the answer; audio and video accepted.
    EXPECT_NE(answer_.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << answer_;
    EXPECT_NE(answer_.find("m=video 9"), std::string::npos);
    EXPECT_EQ(count("streaming"), 1);
    EXPECT_EQ(count("error"), 0);
    EXPECT_TRUE(w.wait_stderr(c.chain_log, 1s));
    EXPECT_TRUE(w.wait_stderr(std::string(c.pli_log) + " " + id + " (handled=true)", 1s));
    EXPECT_TRUE(w.wait_stderr("audio pad linked to fakesink (discarding)", 1s));
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}}), (Json{{"pipelineId", id}, {"status", "stopped"}}));
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "not_found");
    peer.close();
    rec.stop();

    auto streams = probe_streams(dir / "out.ts");
    std::set<std::string> codecs;
    for (const auto& s : streams) codecs.insert(s.value("codec_name", ""));
    EXPECT_TRUE(codecs.count(c.codec)) << streams.dump();
    for (const auto& s : streams) {
      if (s.value("codec_type", "") == "video" && std::string(c.name) == "transcode") {
        EXPECT_EQ(s.value("width", 0), 256);
        EXPECT_EQ(s.value("height", 0), 144);
      }
    }
    expect_steady(Timeline::of(dir / "out.ts"), sent, c.name);
    // Every event line has its keys in order and the data only where due.
    for (const auto& e : mine_) {
      EXPECT_EQ(e.contains("data"), e["event"] != "streaming" && e["event"] != "webrtc-reset") << e.dump();
    }
  }
  EXPECT_EQ(w.stderr_text().find("wrongly-logged-secret"), std::string::npos);
  EXPECT_NE(w.stderr_text().find("passphrase=***"), std::string::npos);
}

// A reset takes a new offer on a fresh webrtcbin while the receiver stays
// connected: the new peer's video arrives on the PID the first one used
// (one video stream in the programme), and nothing of the old chain is
// left asking the gone peer for key frames.
TEST_F(UePs2Worker, ResetKeepsThePictureOnItsPidAndLeavesNothingOfTheOldChain) {
  auto dir = peers::scratch_dir("ue-reset");
  const int p = zentor::testing::ports::fixed(4);
  peers::SrtRecorder rec(p, dir / "out.ts");
  const std::string id = "ue-reset";
  ASSERT_EQ(ok({{"command", "ue-ps2-start"}, {"pipelineId", id}, {"srtUrls", {srt_url(p)}}})["status"], "started");
  int sent = 0;
  {
    SenderProcess first(SenderProcess::gstreamer(6));
    sent += send_all(first, id);
    ASSERT_TRUE(w.wait_stderr("PLI keyframe request sent for " + id + " (handled=true)", 5s));
    ASSERT_EQ(ok({{"command", "ue-ps2-reset"}, {"pipelineId", id}}), (Json{{"pipelineId", id}, {"status", "reset"}}));
    first.close();
  }
  SenderProcess again(SenderProcess::gstreamer(8));
  sent += send_all(again, id);
  EXPECT_EQ(count("webrtc-reset"), 1);
  EXPECT_EQ(count("streaming"), 2);
  EXPECT_TRUE(w.wait_stderr("(reset) video pad linked for " + id, 1s));
  // The new chain's worker asks from 3 s on; an old one would be refused.
  EXPECT_TRUE(w.wait_stderr("PLI keyframe request sent for " + id + " (handled=true)", 1s));
  EXPECT_EQ(w.stderr_text().find("(handled=false)"), std::string::npos);
  EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "stopped");
  EXPECT_TRUE(w.wait_stderr("Keyframe request thread stopped for " + id, 1s));
  again.close();
  rec.stop();

  std::vector<std::string> video_pids;
  for (const auto& s : probe_streams(dir / "out.ts")) {
    if (s.value("codec_type", "") == "video") video_pids.push_back(s.value("id", ""));
  }
  EXPECT_EQ(video_pids.size(), 1u) << ::testing::PrintToString(video_pids);
  // Both peers' pictures, with the renegotiation between them: what the
  // second peer sends before its chain is linked (up to its first key frame)
  // is not expected, so this bound leaves room for that one gap.
  Timeline t = Timeline::of(dir / "out.ts");
  EXPECT_GE(static_cast<double>(t.video.size()), 0.8 * sent) << t.per_second();
}

// Three destinations: one listening from the start, one whose listener comes
// up 5 s into the session, one nobody ever answers. The first gets the whole
// session; the late one gets everything from its first picture (a key
// frame) on; the dead one only makes the host hear that it waits.
TEST_F(UePs2Worker, EachDestinationCallsOnItsOwn) {
  auto dir = peers::scratch_dir("ue-dest");
  const int live = zentor::testing::ports::fixed(5), late = zentor::testing::ports::fixed(6),
            dead = zentor::testing::ports::fixed(7);
  peers::SrtRecorder live_rec(live, dir / "live.ts");
  const std::string id = "ue-dest";
  ASSERT_EQ(ok({{"command", "ue-ps2-start"},
                {"pipelineId", id},
                {"srtUrls", {srt_url(live), srt_url(late), srt_url(dead) + "&passphrase=never-shown-anywhere"}}})["status"],
            "started");
  SenderProcess peer(SenderProcess::gstreamer(16));
  ASSERT_TRUE(relay(peer, id, [&] { return count("streaming") == 1; }));
  const auto streaming = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay(peer, id, [&] { return std::chrono::steady_clock::now() - streaming >= 5s; }));
  std::optional<peers::SrtRecorder> late_rec;
  late_rec.emplace(late, dir / "late.ts");
  const int sent = send_all(peer, id);
  EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "stopped");
  peer.close();
  live_rec.stop();
  late_rec->stop();

  EXPECT_EQ(count("error"), 0) << w.stderr_text();
  std::set<int> waiting, connected;
  for (const auto& e : with_event("srt-destination-waiting")) waiting.insert(e["data"]["index"].get<int>());
  for (const auto& e : with_event("srt-destination-connected")) connected.insert(e["data"]["index"].get<int>());
  // The listening destination is held too when the first data comes before
  // its handshake is through (a busy machine); then it is answered like the
  // late one.
  if (waiting.count(0)) {
    EXPECT_TRUE(connected.count(0)) << "the listening destination was held and never answered";
    waiting.erase(0);
    connected.erase(0);
  }
  EXPECT_EQ(waiting, (std::set<int>{1, 2}));
  EXPECT_EQ(connected, (std::set<int>{1}));
  for (const auto& e : with_event("srt-destination-waiting")) {
    if (e["data"]["index"] == 2) {
      EXPECT_EQ(e["data"]["url"], "srt://127.0.0.1:" + std::to_string(dead));
    }
  }
  EXPECT_EQ(w.stderr_text().find("never-shown-anywhere"), std::string::npos);

  Timeline whole = Timeline::of(dir / "live.ts");
  expect_steady(whole, sent, "listening from the start");
  Timeline joined = Timeline::of(dir / "late.ts");
  ASSERT_FALSE(joined.video.empty()) << "the late listener got no picture";
  EXPECT_TRUE(joined.first_is_key);
  // Same multiplexer, same timestamps: from its first picture on it has what
  // the first destination had, and it joined well before the end.
  EXPECT_GE(static_cast<double>(joined.video.size()), 0.9 * static_cast<double>(whole.from(joined.video.front())))
      << joined.per_second();
  EXPECT_LE(joined.largest_gap(), 1.0) << joined.per_second();
  EXPECT_LE(joined.video.front(), whole.video.back() - 5.0);
  EXPECT_FALSE(joined.audio.empty());
}

// Headless Chromium with its fake camera and microphone offers its own
// default codecs (VP8 first, H.264 among the others) and header
// extensions: the answer takes H.264 and keeps transport-wide congestion
// control, and Chromium's pictures reach the SRT receiver.
TEST_F(UePs2Worker, ChromiumSendsH264WithItsCongestionControl) {
  auto dir = peers::scratch_dir("ue-chromium");
  const int p = zentor::testing::ports::fixed(8);
  peers::SrtRecorder rec(p, dir / "out.ts");
  const std::string id = "ue-chromium";
  ASSERT_EQ(ok({{"command", "ue-ps2-start"}, {"pipelineId", id}, {"srtUrls", {srt_url(p)}}})["status"], "started");
  SenderProcess chromium(SenderProcess::chromium(12));
  const int sent = send_all(chromium, id);
  EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "stopped");
  chromium.close();
  EXPECT_TRUE(chromium.gone(30s));
  rec.stop();

  // The answer's video section: H.264 alone, with the extension.
  auto video_at = answer_.find("m=video");
  ASSERT_NE(video_at, std::string::npos) << answer_;
  std::string video = answer_.substr(video_at, answer_.find("m=", video_at + 1) - video_at);
  EXPECT_NE(video.find(" H264/90000"), std::string::npos) << video;
  EXPECT_EQ(video.find(" VP8/90000"), std::string::npos) << video;
  EXPECT_NE(video.find("transport-wide-cc-extensions-01"), std::string::npos) << video;
  EXPECT_EQ(sent_.value("codec", ""), "video/H264") << sent_.dump();
  EXPECT_EQ(count("error"), 0);
  Timeline t = Timeline::of(dir / "out.ts");
  SCOPED_TRACE("pictures per second " + t.per_second());
  EXPECT_GE(static_cast<double>(t.video.size()), 0.9 * sent) << sent_.dump();
  EXPECT_LE(t.largest_gap(), 1.0);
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
  int n = 10;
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

    SenderProcess peer(SenderProcess::gstreamer(16));
    ASSERT_TRUE(relay(peer, id, [&] { return count("streaming") >= 1; })) << w.stderr_text();
    EXPECT_TRUE(w.wait_stderr(c.chain_log, 5s));

    peers::SrtRecorder back_rec(back, dir / "ndi.ts");
    ok({{"command", "ndi-add-srt-consumer"},
        {"consumerId", id + "-back"},
        {"ndiSource", ndi_name},
        {"srtUrl", "srt://127.0.0.1:" + std::to_string(back) + "?mode=caller"},
        {"bitrate", 500000},
        {"includeAudio", false}});
    const int sent = send_all(peer, id);
    ok({{"command", "ndi-remove-consumer"}, {"consumerId", id + "-back"}});
    EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}})["status"], "stopped");
    peer.close();
    back_rec.stop();
    if (direct_rec) direct_rec->stop();

    for (const auto& s : probe_streams(dir / "ndi.ts")) {
      if (s.value("codec_type", "") == "video") {
        EXPECT_EQ(s.value("width", 0), c.ndi_width);
      }
    }
    EXPECT_GT(decoded_frames(dir / "ndi.ts"), 25);
    // The SRT branch of the combined chain carries the coded pictures as
    // they came.
    if (c.with_srt) expect_steady(Timeline::of(dir / "srt.ts"), sent, "combined SRT branch");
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
  // A destination port out of range is refused by name, as every SRT
  // output's is, and the refused start leaves the running session alone.
  EXPECT_EQ(error({{"command", "ue-ps2-start"},
                   {"pipelineId", "lenient"},
                   {"srtUrls", {"srt://127.0.0.1:" + std::to_string(p) + "?mode=caller", "srt://127.0.0.1:70000"}}}),
            "srtUrls[1]: Invalid srtUrl: port \"70000\" is not a number from 1 to 65535");
  EXPECT_EQ(ok({{"command", "ue-ps2-signal"}, {"pipelineId", "lenient"}, {"message", {{"type", "x"}}}}), processed);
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
