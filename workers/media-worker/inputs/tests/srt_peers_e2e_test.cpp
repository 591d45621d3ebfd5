// The SRT road with senders and receivers nobody here wrote. ffmpeg sends
// (as caller and as listener, "-re -c copy" of a generated file or encoding
// live), srt-live-transmit relays and receives, and the real worker sits in
// the middle with a transcoding and a pass-through output on one input.
// Every recording is read back with ffprobe and decoded with ffmpeg.
//
// The generated pictures are dark with one white picture a second (a flash)
// and the sound is silent with a 1 kHz beep starting at the same instant, so
// the distance between a flash and its beep in a recording is how far audio
// leads or lags video there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "live_peers.h"
#include "lossy_gate.h"
#include "loopback.h"
#include "outside_peers.h"

namespace fs = std::filesystem;
using zentor::testing::free_udp_port;
using zentor::testing::Peer;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace peers = zentor::testing;
namespace ports = zentor::testing::ports;

namespace {

constexpr int kClipSeconds = 4;

// The SRT latency of the link from an output to the receiver that records
// it. The link is measuring equipment, not the road under
// test, and a receiver drops what comes later than its latency: with the
// controls' 400 ms, a machine that stood every process still for over a
// second made the pass-through's receiver drop 1,700 packets ("delayed for
// 890 ms") that the worker had sent, while the control, on one link, lost
// a few hundred in the same stall. A receiver holds its latency's worth of
// the stream in a buffer of 8,192 SRT packets, under three seconds at
// 30 Mbit/s: a latency near that leaves no room and drops what comes in.
constexpr int kMeasuringLatencyMs = 1500;

std::string srt(int port, const std::string& mode, const std::string& extra = "") {
  return "srt://127.0.0.1:" + std::to_string(port) + "?mode=" + mode + extra;
}

// ---- Generated media ----

struct Rate {
  const char* text;  // as ffmpeg and ffprobe write it
  int num, den;
  double fps() const { return static_cast<double>(num) / den; }
  int per_second() const { return static_cast<int>(std::lround(fps())); }
};
const Rate k25{"25/1", 25, 1}, k50{"50/1", 50, 1}, k5994{"60000/1001", 60000, 1001};

struct Clip {
  std::string video;  // "h264", "h265", "mpeg2-422" (1080 lines at 30 Mbit/s)
  std::string audio;  // "aac", "mp2", "opus", "none"
  Rate rate;
  int seconds = kClipSeconds;
  bool ac3_51 = false;  // a second audio track: AC-3 5.1 with a steady tone
  std::string name() const {
    return video + "-" + audio + "-" + std::to_string(rate.num) + "-" + std::to_string(rate.den) + "-" +
           std::to_string(seconds) + (ac3_51 ? "-ac3" : "");
  }
};

// The ffmpeg arguments that make a clip: lavfi sources (paced like a live
// encoder with `live`), the codecs, no output.
std::vector<std::string> clip_args(const Clip& c, bool live) {
  const int n = c.rate.per_second();  // pictures between flashes
  const int first = n / 2;            // the first flash, half a period in
  const double period = static_cast<double>(n) * c.rate.den / c.rate.num;
  const double t0 = static_cast<double>(first) * c.rate.den / c.rate.num;
  std::vector<std::string> a{"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y"};
  if (live) a.push_back("-re");
  const bool mpeg2 = c.video == "mpeg2-422";
  // The high-rate picture is busy everywhere (and so costly to decode).
  const std::string picture = mpeg2 ? "testsrc2=s=1920x1080:r=" + std::string(c.rate.text)
                                    : "color=c=0x202020:s=320x240:r=" + std::string(c.rate.text);
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     picture + ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\," +
                         std::to_string(n) + ")\\," + std::to_string(first) + ")'"});
  if (c.audio != "none") {
    if (live) a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "aevalsrc='if(lt(mod(t+" + std::to_string(period - t0) + "\\," + std::to_string(period) +
                           ")\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:c=stereo"});
  }
  if (c.ac3_51) {
    if (live) a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i", "aevalsrc=0.2*sin(2*PI*440*t):s=48000:c=5.1"});
  }
  a.insert(a.end(), {"-t", std::to_string(c.seconds)});
  if (c.ac3_51) a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-map", "2:a"});
  if (mpeg2) {
    a.insert(a.end(), {"-pix_fmt", "yuv422p", "-c:v", "mpeg2video", "-b:v", "30M", "-minrate", "30M", "-maxrate",
                       "30M", "-bufsize", "4M", "-g", "12"});
  } else {
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-b:v", "400k"});
  }
  if (c.video == "h264") {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", std::to_string(n)});
  } else if (c.video == "h265") {
    a.insert(a.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                       "keyint=" + std::to_string(n) + ":log-level=error"});
  }
  if (c.audio == "aac") a.insert(a.end(), {"-c:a:0", "aac", "-b:a:0", "128k"});
  if (c.ac3_51) a.insert(a.end(), {"-c:a:1", "ac3", "-b:a:1", "384k"});
  if (c.audio == "mp2") a.insert(a.end(), {"-c:a", "mp2", "-b:a", "192k"});
  if (c.audio == "opus") a.insert(a.end(), {"-c:a", "libopus", "-b:a", "96k"});
  a.insert(a.end(), {"-f", "mpegts"});
  return a;
}

// A clip file, made once for every test process of this binary.
std::string clip_file(const Clip& c) {
  const fs::path dir = ZENTOR_TEST_CLIP_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / (c.name() + ".ts");
  if (fs::exists(file)) return file.string();
  const fs::path part = dir / (c.name() + "." + std::to_string(getpid()) + ".part");
  auto args = clip_args(c, false);
  args.push_back(part.string());
  auto r = peers::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  fs::rename(part, file);  // whole or not at all, for a test running beside
  return file.string();
}

// ---- One test's peers, worker and recordings ----

class SrtPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("srt-peers-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    peers_.clear();
    // The worker ends first, so a worker that does not end cleanly keeps
    // the recordings too.
    w_.close_stdin();
    EXPECT_EQ(w_.wait_exit(30s), 0);
    if (HasFailure()) {
      std::cerr << "worker stderr (end):\n" << k_.stderr_tail() << "\n";
      std::cerr << "recordings kept in " << dir_ << "\n";
    } else {
      fs::remove_all(dir_);
    }
  }

  Json ok(Json cmd) { return k_.ok(std::move(cmd)); }
  Json stats(const std::string& id) { return ok({{"command", "srt-consumer-stats"}, {"consumerId", id}}); }

  Peer& start(const std::vector<std::string>& argv, const std::string& out = "") {
    const std::string err = (dir_ / ("peer-" + std::to_string(peers_.size()) + ".err")).string();
    peers_.push_back(std::make_unique<Peer>(argv, out, err));
    return *peers_.back();
  }
  // Waits until `peer` itself listens on each port of `on`. A peer that ends
  // first (its port taken) fails the test with what it said and who holds
  // the port.
  void await_listening(std::size_t peer, const std::vector<int>& on) {
    Peer& p = *peers_.at(peer);
    auto listening = [&] {
      return std::all_of(on.begin(), on.end(), [&](int port) { return ports::udp_port_held_by(p.pid(), port); });
    };
    if (peers::eventually([&] { return listening() || p.wait(0ms); }, 10s) && listening()) return;
    std::ifstream err(dir_ / ("peer-" + std::to_string(peer) + ".err"));
    std::stringstream said;
    said << err.rdbuf();
    std::string held;
    for (int port : on) held += std::to_string(port) + ": " + ports::udp_port_holders(port) + "\n";
    FAIL() << "peer " << peer << " does not listen on its ports; it said:\n" << said.str() << "holders:\n" << held;
  }
  // Waits until the worker itself listens on `port`.
  bool worker_listening(int port) {
    return peers::eventually([&] { return ports::udp_port_held_by(w_.pid(), port); }, 10s);
  }
  // srt-live-transmit as a listening receiver recording to `file`
  // (`extra`: more of its URL's query).
  void receive(int port, const fs::path& file, const std::string& extra = "") {
    start({"srt-live-transmit", "-q", "srt://:" + std::to_string(port) + "?mode=listener" + extra, "file://con"},
          file.string());
    await_listening(peers_.size() - 1, {port});
  }
  // Waits until every file stopped growing, and the encoder of every
  // output named in `encoding` stopped giving out pictures, for `quiet`. A
  // machine too busy for an encoder stands it still for over a second while
  // it still holds the end of the clip; an output removed then never sends
  // it.
  void wait_recordings_settle(const std::vector<fs::path>& files, const std::vector<std::string>& encoding = {},
                              std::chrono::milliseconds quiet = 1s) {
    std::map<fs::path, std::uintmax_t> last;
    std::map<std::string, std::int64_t> pictures;
    auto since = std::chrono::steady_clock::now();
    peers::eventually(
        [&] {
          bool grew = false;
          for (const auto& f : files) {
            std::error_code ec;
            auto n = fs::file_size(f, ec);
            if (!ec && n != last[f]) grew = true, last[f] = n;
          }
          for (const auto& id : encoding) {
            const std::int64_t n = stats(id).value("framesOut", std::int64_t{0});
            if (n != pictures[id]) grew = true, pictures[id] = n;
          }
          if (grew) since = std::chrono::steady_clock::now();
          else std::this_thread::sleep_for(50ms);
          return std::chrono::steady_clock::now() - since > quiet;
        },
        60s);
  }

  fs::path dir_;
  zentor::testing::live::Worker k_;
  zentor::testing::WorkerProcess& w_ = k_.process();
  std::vector<std::unique_ptr<Peer>> peers_;
};

// What a recording must show: it decodes without errors (up to where the
// stream was cut when its sender left), keeps the picture
// rate without holes, carries the expected audio with its beeps a whole
// number of flash periods apart (no sound lost or added), and each flash
// has its beep within one picture. With `every_flash`, at least two
// flashes are there; without, the output may have left out source pictures
// (an encoder that could not keep up repeats the picture before), so some
// flashes may be missing, but those it shows are on time.
void expect_recording(const fs::path& file, const std::string& video_codec, const Rate& rate,
                      const std::string& audio_codec, bool beeps, int min_pictures, bool every_flash = true) {
  SCOPED_TRACE(file.filename().string());
  const std::string f = file.string();
  EXPECT_EQ(peers::decode_errors_before_cut(f), "");
  Json st = peers::streams(f);
  std::map<std::string, Json> by_type;
  for (const auto& s : st) by_type.emplace(s.value("codec_type", ""), s);
  ASSERT_TRUE(by_type.count("video")) << st.dump();
  EXPECT_EQ(by_type["video"].value("codec_name", ""), video_codec);
  EXPECT_EQ(by_type["video"].value("r_frame_rate", ""), rate.text);
  if (audio_codec.empty()) {
    EXPECT_FALSE(by_type.count("audio")) << st.dump();
  } else {
    ASSERT_TRUE(by_type.count("audio")) << st.dump();
    EXPECT_EQ(by_type["audio"].value("codec_name", ""), audio_codec);
  }

  auto frames = peers::video_frames(f);
  ASSERT_GE(static_cast<int>(frames.size()), min_pictures);
  const double period = 1.0 / rate.fps();
  double widest = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) widest = std::max(widest, frames[i].pts - frames[i - 1].pts);
  EXPECT_LT(widest, 1.5 * period) << "a hole in the pictures";
  const double measured = (frames.size() - 1) / (frames.back().pts - frames.front().pts);
  EXPECT_NEAR(measured, rate.fps(), rate.fps() * 0.005);

  if (!beeps) {
    if (!audio_codec.empty()) {
      EXPECT_TRUE(peers::beep_onsets(f).empty()) << "silence expected";
    }
    return;
  }
  const auto onsets = peers::beep_onsets(f);
  ASSERT_GE(onsets.size(), 2u) << "beeps";
  const double flash_period = rate.per_second() * period;
  for (std::size_t i = 1; i < onsets.size(); ++i) {
    const double periods = (onsets[i] - onsets[i - 1]) / flash_period;
    EXPECT_LT(std::fabs(periods - std::round(periods)) * flash_period, 0.005)
        << "beep " << i << " " << onsets[i] - onsets[i - 1] << " s after the one before";
  }
  auto offsets = peers::flash_to_beep(frames, onsets);
  if (every_flash) EXPECT_GE(offsets.size(), 2u) << "flashes with their beep";
  for (double o : offsets) EXPECT_LT(std::fabs(o), period) << "audio " << o * 1000 << " ms from its picture";
}

// ---- Senders, relays and outputs ----

enum class Sender {
  CopyListener,      // ffmpeg -re -c copy of the file, listening; the worker calls
  CopyCaller,        // the same, calling the listening worker
  CopyThroughRelay,  // ffmpeg calls srt-live-transmit, which the worker calls
  LiveListener,      // ffmpeg encoding live, listening
  LiveCaller,        // ffmpeg encoding live, calling
};

struct RoadCase {
  const char* name;
  Clip clip;
  Sender sender;
  const char* output_codec;  // of the transcoding output
};

const RoadCase kRoads[] = {
    {"H264_AAC_25_CopyListener", {"h264", "aac", k25}, Sender::CopyListener, "h264"},
    {"H264_AAC_5994_CopyCaller", {"h264", "aac", k5994}, Sender::CopyCaller, "h264"},
    {"H265_MP2_25_CopyThroughRelay", {"h265", "mp2", k25}, Sender::CopyThroughRelay, "h265"},
    {"H264_Opus_50_LiveListener", {"h264", "opus", k50}, Sender::LiveListener, "h264"},
    {"H264_MP2_5994_LiveListener", {"h264", "mp2", k5994}, Sender::LiveListener, "h265"},
    {"H264_NoAudio_25_CopyListener", {"h264", "none", k25}, Sender::CopyListener, "h264"},
    {"H265_AAC_5994_LiveCaller", {"h265", "aac", k5994}, Sender::LiveCaller, "h265"},
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class SrtPeerRoad : public SrtPeers, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(SrtPeerRoad, TranscodeAndPassThroughKeepRateAudioAndSync) {
  const RoadCase& c = GetParam();
  const bool live = c.sender == Sender::LiveListener || c.sender == Sender::LiveCaller;
  const std::string clip = live ? std::string() : clip_file(c.clip);
  const int in = free_udp_port(), relay_out = free_udp_port(), out_t = free_udp_port(), out_p = free_udp_port();
  const fs::path rec_t = dir_ / "transcode.ts", rec_p = dir_ / "passthrough.ts";
  receive(out_t, rec_t, "&latency=" + std::to_string(kMeasuringLatencyMs));
  receive(out_p, rec_p, "&latency=" + std::to_string(kMeasuringLatencyMs));

  auto sender_args = [&](const std::string& url) {
    std::vector<std::string> a;
    if (live) {
      a = clip_args(c.clip, true);
    } else {
      a = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "mpegts"};
    }
    a.push_back(url + "&latency=120000");
    return a;
  };
  const bool worker_listens = c.sender == Sender::CopyCaller || c.sender == Sender::LiveCaller;
  std::string src;
  Peer* sender = nullptr;
  switch (c.sender) {
    case Sender::CopyListener:
    case Sender::LiveListener:
      sender = &start(sender_args(srt(in, "listener")));
      ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
      src = srt(in, "caller");
      break;
    case Sender::CopyThroughRelay:
      start({"srt-live-transmit", "-q", "srt://:" + std::to_string(in) + "?mode=listener",
             "srt://:" + std::to_string(relay_out) + "?mode=listener"});
      ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in, relay_out}));
      src = srt(relay_out, "caller");
      break;
    case Sender::CopyCaller:
    case Sender::LiveCaller:
      src = srt(in, "listener");
      break;
  }

  // The pass-through output first, so it has the stream from its start.
  Json pt = ok({{"command", "srt-add-srt-consumer"},
                {"consumerId", "pt"},
                {"srcUrl", src},
                {"srtUrl", srt(out_p, "caller")},
                {"passThrough", true}});
  Json tc = ok({{"command", "srt-add-srt-consumer"},
                {"consumerId", "tc"},
                {"srcUrl", src},
                {"srtUrl", srt(out_t, "caller")},
                {"codec", c.output_codec},
                {"includeAudio", true}});
  ASSERT_EQ(tc.value("status", ""), "ok") << tc.dump();
  ASSERT_EQ(pt.value("sourceId", ""), tc.value("sourceId", ""));

  if (worker_listens) {
    ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  }
  if (!sender) sender = &start(sender_args(srt(in, "caller")));

  // While the sender sends, the statistics show a connected input; and
  // pictures go out. Each is judged on its own: the clip is short, and on a
  // busy machine the sender may have left (and the input rightly turned
  // "disconnected") before the transcode's encoder gave out its first
  // pictures.
  Json s;
  EXPECT_TRUE(peers::eventually(
      [&] {
        s = stats("tc");
        return s.value("inputConnected", false) && s.value("inputStatus", "") == "connected";
      },
      20s))
      << s.dump();
  EXPECT_TRUE(peers::eventually([&] { return stats("tc").value("framesOut", 0) > 10; }, 20s)) << stats("tc").dump();
  // The pictures really encoded a second show once a whole second passed.
  EXPECT_TRUE(peers::eventually([&] { return stats("tc").value("fpsEncoded", 0.0) > 0.0; }, 10s))
      << stats("tc").dump();
  // The pass-through output sends the input's pictures: their rate is the
  // input's.
  Json ps = stats("pt");
  EXPECT_EQ(ps.value("fpsNum", 0), c.clip.rate.num) << ps.dump();
  EXPECT_EQ(ps.value("fpsDen", 0), c.clip.rate.den) << ps.dump();
  EXPECT_EQ(ps.value("droppedBuffers", -1), 0) << ps.dump();

  // Until the clip ends: whether the transcode took every source picture.
  // On a machine too busy for its encoder it leaves some out and repeats the
  // picture before in their place: its statistics then count fewer source
  // pictures a second than pictures out, and the worker may report that it
  // fell behind.
  double fewest_encoded = 1.0;  // source pictures per picture out
  // The input's byte count, read while the sender sends: once it has left,
  // the input counts from nothing again.
  std::uint64_t received = 0;
  std::optional<int> ended;
  for (const auto give_up = std::chrono::steady_clock::now() + 30s;
       !(ended = sender->wait(200ms)) && std::chrono::steady_clock::now() < give_up;) {
    received = std::max(received,
                        ok({{"command", "source-rx-stats"}, {"srcUrl", src}}).value("rxBytesTotal", std::uint64_t{0}));
    const Json t = stats("tc");
    if (const double out = t.value("fpsMeasured", 0.0); out > 0) {
      fewest_encoded = std::min(fewest_encoded, t.value("fpsEncoded", 0.0) / out);
    }
  }
  EXPECT_TRUE(ended) << "the sender ends with its clip";
  // The transcode's encoder may still be working through the end of the
  // clip long after the sender left.
  wait_recordings_settle({rec_t, rec_p}, {"tc"}, 3s);
  // What the sender and the input say of the link, for whatever fails below.
  SCOPED_TRACE("sender exit status " + (ended ? std::to_string(*ended) : std::string("none")) + "; the input had " +
               std::to_string(received) + " bytes while it sent; transcode " + stats("tc").dump());
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();
  bool fell_behind = fewest_encoded < 0.9;
  for (const auto& e : k_.events("srt-consumer-rate")) {
    fell_behind |= e.value("consumerId", "") == "tc" && e.value("behind", false);
  }
  if (fell_behind) {
    std::cerr << "the transcode left source pictures out (at times " << fewest_encoded * 100
              << " % of its pictures were the source's): its flashes are checked where it shows them\n";
  }

  const int min_pictures = (kClipSeconds - 2) * c.clip.rate.per_second();
  const bool beeps = c.clip.audio != "none";
  auto ffprobe_name = [](const std::string& codec) { return codec == "h265" ? std::string("hevc") : codec; };
  expect_recording(rec_t, ffprobe_name(c.output_codec), c.clip.rate, "aac", beeps, min_pictures, !fell_behind);
  expect_recording(rec_p, ffprobe_name(c.clip.video), c.clip.rate, beeps ? c.clip.audio : "", beeps, min_pictures);
}

INSTANTIATE_TEST_SUITE_P(Roads, SrtPeerRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A sender that restarts ----

// ffmpeg sends the clip, ends, and sends it again from its start (its
// timestamps jump back): the transcoded output goes on as one stream, time
// never runs backwards, and the pictures after the restart still have their
// sound within a picture.
TEST_F(SrtPeers, ASenderRestartKeepsTheTranscodeGoingInSync) {
  Clip clip{"h264", "aac", k25};
  const std::string file = clip_file(clip);
  const int in = free_udp_port(), out = free_udp_port();
  const fs::path rec = dir_ / "restart.ts";
  receive(out, rec);
  const std::vector<std::string> send{"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-re", "-i", file,
                                      "-c", "copy", "-f", "mpegts", srt(in, "listener", "&latency=120000")};
  Peer& first = start(send);
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
  ok({{"command", "srt-add-srt-consumer"},
      {"consumerId", "r"},
      {"srcUrl", srt(in, "caller")},
      {"srtUrl", srt(out, "caller")},
      {"includeAudio", true}});
  EXPECT_TRUE(first.wait(30s));
  // The input notices the sender left, then the sender comes back.
  EXPECT_TRUE(w_.wait_event(
      [](const Json& e) { return e.value("type", "") == "srt-status" && e.value("status", "") == "disconnected"; },
      15s));
  Peer& second = start(send);
  EXPECT_TRUE(second.wait(30s));
  wait_recordings_settle({rec});
  Json s = stats("r");
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "r"}});
  peers_.clear();

  EXPECT_EQ(peers::decode_errors(rec.string()), "");
  auto frames = peers::video_frames(rec.string());
  ASSERT_GE(frames.size(), 2u * (kClipSeconds - 2) * 25);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].pts, frames[i - 1].pts) << "time runs backwards at picture " << i;
  }
  // Nor does the multiplex: each stream's packets leave in decoding order
  // (a muxer or player downstream refuses a step back, however small).
  for (const char* stream : {"v:0", "a:0"}) {
    const auto dts = peers::packet_dts(rec.string(), stream);
    EXPECT_GE(dts.size(), 2u) << stream;
    for (std::size_t i = 1; i < dts.size(); ++i) {
      ASSERT_GT(dts[i], dts[i - 1]) << stream << " decoding time runs backwards at packet " << i << " by "
                                    << (dts[i - 1] - dts[i]) * 1000 << " ms";
    }
  }
  // Flashes of both sendings have their beep (the gap between them is
  // bridged with repeated pictures, which the check skips).
  auto offsets = peers::flash_to_beep(frames, peers::beep_onsets(rec.string()));
  EXPECT_GE(offsets.size(), 4u);
  for (double o : offsets) EXPECT_LT(std::fabs(o), 0.040) << "audio " << o * 1000 << " ms from its picture";
  EXPECT_GE(s.value("framesOut", 0), 2 * (kClipSeconds - 2) * 25) << s.dump();
}

// ---- Honest failures ----

struct FailureCase {
  const char* name;
  const char* sender_passphrase;  // ffmpeg listens with it; null: no sender at all
  const char* input_passphrase;   // "srcPassphrase"; null: none
  const char* input_mode;         // how the worker's input connects
  const char* status;             // the "srt-status" the host is told
  const char* message;            // part of the SRT layer's words, or null
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"WrongPassphrase", "sender-secret-1", "not-the-secret", "caller", "error", "Incorrect passphrase"},
    {"MissingPassphrase", "sender-secret-1", nullptr, "caller", "error", "Password required"},
    {"SenderNeverAppears", nullptr, nullptr, "caller", "error", "Connection timeout"},
    {"NoCallerEverComes", nullptr, nullptr, "listener", "connecting", nullptr},
};

class SrtPeerFailure : public SrtPeers, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SrtPeerFailure, TheHostIsToldAndTheStatisticsShowNothingFlows) {
  const FailureCase& c = GetParam();
  const int in = free_udp_port(), out = free_udp_port();
  receive(out, dir_ / "nothing.ts");
  if (c.sender_passphrase) {
    auto args = clip_args({"h264", "aac", k25}, true);
    args.push_back(srt(in, "listener", std::string("&passphrase=") + c.sender_passphrase));
    start(args);
    ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
  }
  Json add{{"command", "srt-add-srt-consumer"},
           {"consumerId", "f"},
           {"srcUrl", srt(in, c.input_mode)},
           {"srtUrl", srt(out, "caller")},
           {"includeAudio", true}};
  if (c.input_passphrase) add["srcPassphrase"] = c.input_passphrase;
  Json r = ok(add);
  ASSERT_EQ(r.value("status", ""), "ok") << "the output exists and waits for its input";

  auto told = w_.wait_event(
      [&](const Json& e) {
        return e.value("type", "") == "srt-status" && e.value("sourceId", "") == r.value("sourceId", "") &&
               e.value("status", "") == c.status &&
               (!c.message || e.value("message", Json()).dump().find(c.message) != std::string::npos);
      },
      15s);
  ASSERT_TRUE(told) << "no srt-status " << c.status;
  // Give a wrong input the time a right one needs to deliver pictures.
  std::this_thread::sleep_for(2s);
  Json s = stats("f");
  EXPECT_EQ(s.value("inputConnected", true), false) << s.dump();
  EXPECT_EQ(s.value("inputStatus", ""), c.status) << s.dump();
  if (c.message) {
    EXPECT_NE(s.value("inputMessage", Json()).dump().find(c.message), std::string::npos) << s.dump();
  }
  EXPECT_EQ(s.value("framesOut", -1), 0) << s.dump();
  EXPECT_EQ(s.value("fpsMeasured", -1.0), 0.0) << s.dump();
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "f"}});
  for (const char* secret : {c.sender_passphrase, c.input_passphrase}) {
    if (secret) {
      EXPECT_EQ(w_.stderr_text().find(secret), std::string::npos) << "a passphrase in the log";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, SrtPeerFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Timecode per picture ----

std::int64_t frame_count(const std::string& tc, int per_second) {
  int h = 0, m = 0, s = 0, f = 0;
  char sep = 0;
  std::istringstream in(tc);
  in >> h >> sep >> m >> sep >> s >> sep >> f;
  return ((static_cast<std::int64_t>(h) * 60 + m) * 60 + s) * per_second + f;
}

// A live 25 fps sender for twelve seconds; three outputs stamp timecode from
// the application clock (H.264), the internal count (H.265) and the wall
// clock (H.264). ffprobe reads each picture's timecode back.
TEST_F(SrtPeers, TimecodeAdvancesOneFramePerFrameFromEverySource) {
  const int in = free_udp_port();
  Clip clip{"h264", "none", k25};
  auto args = clip_args(clip, true);
  for (auto& a : args) {
    if (a == std::to_string(kClipSeconds)) a = "12";
  }
  args.push_back(srt(in, "listener", "&latency=120000"));
  Peer& sender = start(args);
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
  Json clock = ok({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "10:00:00:00"}, {"fps", 25}});
  ASSERT_EQ(clock.value("ok", false), true) << clock.dump();

  struct Output {
    const char* id;
    const char* source;
    const char* codec;
    fs::path file;
  };
  std::vector<Output> outputs{{"app", "app", "h264", dir_ / "app.ts"},
                              {"internal", "internal", "h265", dir_ / "internal.ts"},
                              {"rtc", "rtc", "h264", dir_ / "rtc.ts"}};
  const auto wall_before = std::chrono::system_clock::now();
  for (auto& o : outputs) {
    const int port = free_udp_port();
    receive(port, o.file);
    ok({{"command", "srt-add-srt-consumer"},
        {"consumerId", o.id},
        {"srcUrl", srt(in, "caller")},
        {"srtUrl", srt(port, "caller")},
        {"codec", o.codec},
        {"tcMode", "stamp"},
        {"tcStamperSource", o.source}});
  }
  EXPECT_TRUE(sender.wait(40s));
  std::vector<fs::path> files;
  for (const auto& o : outputs) files.push_back(o.file);
  wait_recordings_settle(files);
  for (const auto& o : outputs) ok({{"command", "srt-remove-consumer"}, {"consumerId", o.id}});
  peers_.clear();

  for (const auto& o : outputs) {
    SCOPED_TRACE(o.id);
    auto tcs = peers::timecodes(o.file.string());
    ASSERT_GE(tcs.size(), 250u) << "a few hundred pictures with a timecode";
    std::map<std::int64_t, int> steps;
    for (std::size_t i = 1; i < tcs.size(); ++i) ++steps[frame_count(tcs[i], 25) - frame_count(tcs[i - 1], 25)];
    EXPECT_EQ(steps, (std::map<std::int64_t, int>{{1, static_cast<int>(tcs.size() - 1)}}))
        << tcs.front() << " .. " << tcs.back();
    if (std::string(o.codec) == "h264") {
      // The timecode travels in picture timing; H.264 defines no time-code
      // SEI (payload 136).
      auto sei = peers::sei_payload_types(o.file.string());
      EXPECT_TRUE(sei.count(1)) << "picture timing";
      EXPECT_FALSE(sei.count(136));
    }
    if (std::string(o.source) == "app") {
      EXPECT_EQ(tcs.front().rfind("10:00:0", 0), 0u) << tcs.front();
    }
    if (std::string(o.source) == "rtc") {
      // The first picture's wall-clock time of day: within seconds of when
      // the outputs were added.
      std::time_t t = std::chrono::system_clock::to_time_t(wall_before);
      std::tm local{};
      localtime_r(&t, &local);
      const std::int64_t now = ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 25;
      EXPECT_LT(std::llabs(frame_count(tcs.front(), 25) - now), 10 * 25) << tcs.front();
    }
  }
}


// ---- Lossy links, several audio tracks, high rates, HDR sources ----

namespace lossy {

std::size_t lines(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || i + 1 == text.size()) ++n;
  }
  return n;
}

// Pictures further apart than one and a half periods.
int holes(const std::vector<peers::VideoFrame>& frames, double period) {
  int n = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) n += frames[i].pts - frames[i - 1].pts > 1.5 * period;
  return n;
}

// What a recording shows against a control receiver of the same sender.
struct Count {
  std::size_t pictures = 0;
  int holes = 0;
  std::size_t decode_errors = 0;
  std::size_t lost_packets = 0;
  double first = 0, last = 0;  // the first and last picture (stream time, s)
};

// Transport packets missing from a recording, by the continuity counter of
// each stream that carries payload.
std::size_t lost_packets(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::map<int, int> last;
  std::size_t lost = 0;
  unsigned char p[188];
  while (in.read(reinterpret_cast<char*>(p), sizeof p)) {
    if (p[0] != 0x47) continue;
    const int pid = ((p[1] & 0x1f) << 8) | p[2];
    if (pid == 0x1fff || !(p[3] & 0x10)) continue;
    const int cc = p[3] & 0x0f;
    if (auto it = last.find(pid); it != last.end()) lost += static_cast<std::size_t>((cc - it->second - 1 + 16) % 16);
    last[pid] = cc;
  }
  return lost;
}

// The pictures and holes up to `until` (stream time, s) only.
Count count(const fs::path& file, double period, double until = INFINITY) {
  Count c;
  auto frames = peers::video_frames(file.string());
  if (!frames.empty()) c.first = frames.front().pts, c.last = frames.back().pts;
  std::erase_if(frames, [&](const peers::VideoFrame& f) { return f.pts > until; });
  c.pictures = frames.size();
  c.holes = holes(frames, period);
  c.decode_errors = lines(peers::decode_errors_before_cut(file.string()));
  c.lost_packets = lost_packets(file);
  return c;
}
std::ostream& operator<<(std::ostream& os, const Count& c) {
  return os << c.pictures << " pictures, " << c.holes << " holes, " << c.decode_errors << " decode errors, "
            << c.lost_packets << " packets missing, pictures from " << c.first << " s to " << c.last << " s";
}
// The better of two receivers on each count.
Count best(const Count& a, const Count& b) {
  return {std::max(a.pictures, b.pictures), std::min(a.holes, b.holes), std::min(a.decode_errors, b.decode_errors),
          std::min(a.lost_packets, b.lost_packets)};
}
// The worse of two receivers on each count.
Count worst(const Count& a, const Count& b) {
  return {std::min(a.pictures, b.pictures), std::max(a.holes, b.holes), std::max(a.decode_errors, b.decode_errors),
          std::max(a.lost_packets, b.lost_packets)};
}

// Where the comparison of receivers ends: half a second before the last
// picture of the controls. A receiver whose sender hangs up loses what it
// still held for the SRT latency (0.4 s here), more of it the busier its
// machine; the worker's input is such a receiver.
double compared_until(const std::vector<fs::path>& controls) {
  double end = 0;
  for (const auto& f : controls) {
    auto frames = peers::video_frames(f.string());
    if (!frames.empty()) end = std::max(end, frames.back().pts);
  }
  return end - 0.5;
}

// ffmpeg sending `clip` (paced) to several SRT destinations at once, as
// one sender feeding the worker and a control receiver.
std::vector<std::string> copy_to(const std::string& clip, const std::vector<std::string>& urls) {
  std::vector<std::string> a{"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-re", "-i", clip};
  for (const auto& u : urls) a.insert(a.end(), {"-map", "0", "-c", "copy", "-f", "mpegts", u});
  return a;
}

}  // namespace lossy

// A sender with two audio tracks (AAC stereo with the beeps on the first
// audio PID, AC-3 5.1 on the next) reaches the worker through a gate that
// loses a tenth of the data packets for two seconds, and all of them for
// longer than the input's SRT latency, twice; then the link is clean. The
// transcoded output keeps the stereo track whatever the decoder exposes
// first after the damage, keeps flowing, and is back in sync within a
// picture once the losses stop; the pass-through output gets no less than
// the control receivers of the same sender behind identical gates.
//
// Two controls: srt-live-transmit, and a gst-launch srtsrc (the receiving
// element the worker uses, standing alone). The gates lose the same packets
// of the sender on every link; what is lost for good then depends only on
// whether a receiver's retransmissions came back within its latency, which
// a stall of the machine can spoil for one receiver and not another. The
// worker must drop nothing it received and lose no more than the worse
// control by more than two SRT packets: a queue that leaks loses hundreds.
//
// The pass-through's recording crosses a second SRT link, from the worker to
// its receiver, which the controls do not: that link only measures, so it
// gets a latency no stall of a loaded machine outlasts (see
// kMeasuringLatencyMs), and its receiver has answered before the sender
// starts, as the controls' have (an output whose receiver has not answered
// yet holds the stream and starts it at the next key frame).
TEST_F(SrtPeers, TwoAudioTracksOverALossyLinkKeepEveryOutputFlowing) {
  const Clip clip{"h264", "aac", k25, 12, true};
  const std::string file = clip_file(clip);
  const int in = free_udp_port(), ctl = free_udp_port(), gate_in = free_udp_port(), gate_ctl = free_udp_port();
  const int out_t = free_udp_port(), out_p = free_udp_port();
  const fs::path rec_t = dir_ / "transcode.ts", rec_p = dir_ / "passthrough.ts", rec_c = dir_ / "control.ts";
  receive(out_t, rec_t);
  receive(out_p, rec_p, "&latency=" + std::to_string(kMeasuringLatencyMs));
  start({"srt-live-transmit", "-q", "srt://:" + std::to_string(ctl) + "?mode=listener&latency=400", "file://con"},
        rec_c.string());
  const int gst = free_udp_port(), gate_gst = free_udp_port();
  const fs::path rec_g = dir_ / "control-srtsrc.ts";
  start({"gst-launch-1.0", "-q", "srtsrc", "uri=srt://:" + std::to_string(gst) + "?mode=listener", "latency=400", "!",
         "filesink", "location=" + rec_g.string()});
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 2, {ctl}));
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {gst}));

  // Lossy from 1 s to 3 s and from 4 s to 6 s (0.7 s of them lost whole),
  // clean from then on. The tenth that is lost is the same on every link:
  // every tenth packet as the sender first sent it. What a receiver asks to
  // have sent again passes, except in the blackouts; counted in with the
  // rest, it made each link lose other packets after a blackout, as many
  // more as its receiver had asked for, and a receiver behind one gate
  // could lose a handful that one behind another got.
  auto blackout = [](double t) { return (t >= 1.6 && t < 2.3) || (t >= 4.6 && t < 5.3); };
  auto rule = [blackout](double t, std::uint64_t n) {
    const bool lossy = (t >= 1 && t < 3) || (t >= 4 && t < 6);
    return blackout(t) || (lossy && n % 10 == 0);
  };
  zentor::testing::LossyGate to_worker(gate_in, in, true, rule, blackout),
      to_control(gate_ctl, ctl, true, rule, blackout), to_srtsrc(gate_gst, gst, true, rule, blackout);

  const std::string src = "srt://:" + std::to_string(in) + "?mode=listener";
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "pt"}, {"srcUrl", src}, {"srtUrl", srt(out_p, "caller")},
      {"passThrough", true}, {"latency", kMeasuringLatencyMs}});
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "tc"}, {"srcUrl", src}, {"srtUrl", srt(out_t, "caller")},
      {"codec", "h264"}, {"includeAudio", true}});
  ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  ASSERT_TRUE(peers::eventually([&] { return stats("pt").value("srtConnected", false); }, 20s))
      << "the pass-through's receiver answers";
  Peer& sender = start(lossy::copy_to(file, {srt(gate_in, "caller", "&latency=400000"),
                                             srt(gate_ctl, "caller", "&latency=400000"),
                                             srt(gate_gst, "caller", "&latency=400000")}));
  EXPECT_TRUE(sender.wait(60s)) << "the sender ends with its clip";
  wait_recordings_settle({rec_t, rec_p, rec_c, rec_g});
  Json s = stats("tc");
  Json sp = stats("pt");
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();
  EXPECT_GT(to_worker.lost(), 0);

  EXPECT_TRUE(k_.events("srt-consumer-failed").empty()) << k_.events("srt-consumer-failed").front().dump();
  EXPECT_GE(s.value("framesOut", 0), (clip.seconds - 3) * 25) << s.dump();

  // The transcode carries the first audio track, the stereo one.
  Json st = peers::streams(rec_t.string());
  bool stereo_aac = false;
  for (const auto& x : st) {
    if (x.value("codec_type", "") == "audio") stereo_aac = x.value("codec_name", "") == "aac" && x.value("channels", 0) == 2;
  }
  EXPECT_TRUE(stereo_aac) << st.dump();
  // It flows to the end, and once the losses stopped (the last five seconds
  // of the clip are clean) every picture is there with its beep.
  const double period = 1.0 / 25;
  auto frames = peers::video_frames(rec_t.string());
  ASSERT_GE(frames.size(), 100u);
  EXPECT_GE(frames.back().pts - frames.front().pts, clip.seconds - 3.0);
  std::vector<peers::VideoFrame> tail;
  for (const auto& f : frames) {
    if (f.pts >= frames.back().pts - 4.0) tail.push_back(f);
  }
  EXPECT_EQ(lossy::holes(tail, period), 0);
  EXPECT_GE(tail.size(), 95u);
  auto offsets = peers::flash_to_beep(tail, peers::beep_onsets(rec_t.string()));
  EXPECT_GE(offsets.size(), 3u) << "flashes with their beep after the losses";
  for (double o : offsets) EXPECT_LT(std::fabs(o), period) << "audio " << o * 1000 << " ms from its picture";

  // What arrived passes through whole: never worse than the controls.
  const double until = lossy::compared_until({rec_c, rec_g});
  const auto pt = lossy::count(rec_p, period, until), control = lossy::count(rec_c, period, until),
             control_srtsrc = lossy::count(rec_g, period, until);
  SCOPED_TRACE(::testing::Message() << "pass-through: " << pt << "; control: " << control
                                    << "; srtsrc control: " << control_srtsrc << "; pass-through output: " << sp.dump());
  EXPECT_EQ(sp.value("droppedBuffers", -1), 0);
  const auto best = lossy::best(control, control_srtsrc), worst = lossy::worst(control, control_srtsrc);
  EXPECT_GT(best.pictures, 0u);
  EXPECT_GE(pt.pictures + 3, best.pictures);
  // Two SRT packets more than the worse control may each damage a picture
  // (a hole, and about three lines of decoder errors).
  EXPECT_LE(pt.holes, worst.holes + 2);
  EXPECT_LE(pt.lost_packets, worst.lost_packets + 14) << "two SRT packets of seven transport packets";
  EXPECT_LE(pt.decode_errors, worst.decode_errors + 6);
}

// A 30 Mbit/s MPEG-2 4:2:2 picture of 1080 lines: the decoder of the
// transcoding output is busy (on a loaded machine, behind), and the
// pass-through output still hands on every packet, as a receiver fed
// directly by the same sender gets them.
TEST_F(SrtPeers, AHighRatePassThroughLosesNothingWhileTheDecoderIsBusy) {
  const Clip clip{"mpeg2-422", "mp2", k25, 6};
  const std::string file = clip_file(clip);
  const int in = free_udp_port(), ctl = free_udp_port(), out_t = free_udp_port(), out_p = free_udp_port();
  const fs::path rec_t = dir_ / "transcode.ts", rec_p = dir_ / "passthrough.ts", rec_c = dir_ / "control.ts";
  receive(out_t, rec_t);
  receive(out_p, rec_p, "&latency=" + std::to_string(kMeasuringLatencyMs));
  start({"srt-live-transmit", "-q", "srt://:" + std::to_string(ctl) + "?mode=listener&latency=400", "file://con"},
        rec_c.string());
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {ctl}));

  // The pass-through's own link only measures (see the lossy test).
  const std::string src = "srt://:" + std::to_string(in) + "?mode=listener";
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "pt"}, {"srcUrl", src}, {"srtUrl", srt(out_p, "caller")},
      {"passThrough", true}, {"latency", kMeasuringLatencyMs}});
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "tc"}, {"srcUrl", src}, {"srtUrl", srt(out_t, "caller")},
      {"codec", "h264"}, {"targetWidth", 320}, {"targetHeight", 180}, {"includeAudio", true}});
  ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  ASSERT_TRUE(peers::eventually([&] { return stats("pt").value("srtConnected", false); }, 20s))
      << "the pass-through's receiver answers";
  Peer& sender = start(lossy::copy_to(file, {srt(in, "caller", "&latency=400000"), srt(ctl, "caller", "&latency=400000")}));
  EXPECT_TRUE(sender.wait(60s)) << "the sender ends with its clip";
  wait_recordings_settle({rec_t, rec_p, rec_c});
  Json s = stats("pt");
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();

  EXPECT_EQ(s.value("droppedBuffers", -1), 0) << s.dump();
  const double period = 1.0 / 25;
  const double until = lossy::compared_until({rec_c});
  const auto pt = lossy::count(rec_p, period, until), control = lossy::count(rec_c, period, until);
  SCOPED_TRACE(::testing::Message() << "pass-through: " << pt << "; control: " << control);
  EXPECT_GE(control.pictures, static_cast<std::size_t>((clip.seconds - 1.5) * 25));
  // The recordings end when the sender does; the last picture may be cut
  // short in either.
  EXPECT_GE(pt.pictures + 1, control.pictures);
  EXPECT_LE(pt.lost_packets, control.lost_packets);
  EXPECT_LE(pt.holes, control.holes);
  EXPECT_LE(pt.decode_errors, control.decode_errors);
  EXPECT_GT(peers::video_frames(rec_t.string()).size(), 25u) << "the transcode flows too";
}

// ---- HDR10 static metadata ----

// The mastering display and light level of the first picture that has one.
struct HdrSeen {
  Json display, light;
};
HdrSeen hdr_of(const fs::path& file) {
  auto r = peers::run({"ffprobe", "-v", "error", "-of", "json", "-show_frames", "-select_streams", "v:0",
                       "-read_intervals", "%+#50", file.string()});
  HdrSeen seen;
  Json probed = Json::parse(r.out, nullptr, false);
  if (!probed.is_object()) return seen;
  for (const auto& fr : probed.value("frames", Json::array())) {
    for (const auto& sd : fr.value("side_data_list", Json::array())) {
      const std::string type = sd.value("side_data_type", "");
      if (type == "Mastering display metadata" && seen.display.is_null()) seen.display = sd;
      if (type == "Content light level metadata" && seen.light.is_null()) seen.light = sd;
    }
  }
  return seen;
}

// An HDR10 HEVC source with its own mastering display and light level, and
// two HDR10 outputs: one with the command's own values, which go out as
// given, and one without, which carries the source's (as the worker's
// colour event reports them), not defaults.
TEST_F(SrtPeers, Hdr10OutputsCarryTheirOwnKeysElseTheSourcesStaticMetadata) {
  const std::string source_display = "G(8500,39850)B(6550,2300)R(35400,14600)WP(15635,16450)L(12000000,200)";
  const std::string own_display = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(40000000,50)";
  const fs::path clip = dir_ / "hdr10.ts";
  auto made = peers::run({"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                          "testsrc2=s=320x240:r=25", "-t", "6", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
                          "-preset", "ultrafast", "-x265-params",
                          "keyint=25:log-level=error:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:"
                          "colormatrix=bt2020nc:master-display=" + source_display + ":max-cll=800,200",
                          "-f", "mpegts", clip.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  const int in = free_udp_port(), out_own = free_udp_port(), out_src = free_udp_port();
  const fs::path rec_own = dir_ / "own.ts", rec_src = dir_ / "source.ts";
  receive(out_own, rec_own);
  receive(out_src, rec_src);
  const std::string src = "srt://:" + std::to_string(in) + "?mode=listener";
  const Json hdr{{"command", "srt-add-srt-consumer"}, {"srcUrl", src},          {"codec", "h265"},
                 {"hdrMode", "hdr10"},                 {"bitDepth", 10},        {"colorPrimaries", "bt2020"},
                 {"colorTransfer", "smpte2084"},       {"colorMatrix", "bt2020"}};
  Json own = hdr;
  own.update({{"consumerId", "own"}, {"srtUrl", srt(out_own, "caller")}, {"masteringDisplay", own_display},
              {"maxCll", "1500,300"}});
  Json follow = hdr;
  follow.update({{"consumerId", "follow"}, {"srtUrl", srt(out_src, "caller")}, {"masteringDisplay", ""}});
  ok(own);
  ok(follow);
  ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  Peer& sender = start(lossy::copy_to(clip.string(), {srt(in, "caller", "&latency=120000")}));
  auto told = k_.event("srt-colour-metadata", [](const Json& e) {
    return e.value("sei", Json::object()).is_object() && e["sei"].value("maxCll", 0) == 800;
  });
  ASSERT_TRUE(told) << "the worker's colour event reports the source's light level";
  EXPECT_EQ((*told)["sei"].value("masteringDisplay", ""), source_display) << told->dump();
  EXPECT_TRUE(sender.wait(60s));
  wait_recordings_settle({rec_own, rec_src});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "own"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "follow"}});
  peers_.clear();

  struct Want {
    fs::path file;
    const char* red_x;
    const char* max_luminance;
    const char* min_luminance;
    int max_content, max_average;
  };
  for (const Want& w : {Want{rec_own, "34000/50000", "40000000/10000", "50/10000", 1500, 300},
                        Want{rec_src, "35400/50000", "12000000/10000", "200/10000", 800, 200}}) {
    SCOPED_TRACE(w.file.filename().string());
    HdrSeen seen = hdr_of(w.file);
    EXPECT_EQ(seen.display.value("red_x", ""), w.red_x) << seen.display.dump();
    EXPECT_EQ(seen.display.value("max_luminance", ""), w.max_luminance) << seen.display.dump();
    EXPECT_EQ(seen.display.value("min_luminance", ""), w.min_luminance) << seen.display.dump();
    EXPECT_EQ(seen.light.value("max_content", 0), w.max_content) << seen.light.dump();
    EXPECT_EQ(seen.light.value("max_average", 0), w.max_average) << seen.light.dump();
  }
}

// ---- An encoder that cannot keep up ----

// Every thread of `pid` on the first processor; threads it starts later
// inherit that.
bool pin_to_one_processor(pid_t pid) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  bool all = true;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    all &= sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one) == 0;
  }
  return all;
}

// A 25 fps sender and an output that encodes H.265 at 3840x2160 on a worker
// held to one processor: the encoder falls behind the pictures its input
// delivers. The host hears it from the worker ("srt-consumer-rate" with
// "behind"), and the statistics report the rate really encoded, below the
// input's.
TEST_F(SrtPeers, AnOutputThatFallsBehindItsInputIsReported) {
  Clip clip{"h264", "none", k25, 40};
  const int in = free_udp_port(), out = free_udp_port();
  receive(out, dir_ / "slow.ts");
  ASSERT_TRUE(pin_to_one_processor(w_.pid()));
  const std::string src = "srt://:" + std::to_string(in) + "?mode=listener";
  Json add = ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "slow"}, {"srcUrl", src},
                 {"srtUrl", srt(out, "caller")}, {"codec", "h265"}, {"targetWidth", 3840}, {"targetHeight", 2160}});
  ASSERT_EQ(add.value("status", ""), "ok") << add.dump();
  ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  auto args = clip_args(clip, true);
  args.push_back(srt(in, "caller", "&latency=400000"));
  start(args);

  auto behind = w_.wait_event(
      [](const Json& e) {
        return e.value("type", "") == "srt-consumer-rate" && e.value("consumerId", "") == "slow" &&
               e.value("behind", false);
      },
      60s);
  ASSERT_TRUE(behind) << "no srt-consumer-rate event; stats: " << stats("slow").dump();
  EXPECT_EQ(behind->value("sourceId", ""), add.value("sourceId", "")) << behind->dump();
  EXPECT_LT(behind->value("fpsEncoded", 0.0), 0.9 * behind->value("fpsInput", 0.0)) << behind->dump();
  EXPECT_GT(behind->value("fpsInput", 0.0), 20.0) << "the input delivers its pictures: " << behind->dump();
  // Once the encoder is under way (pictures leave it) the statistics still
  // report fewer source pictures encoded than the input delivers, and the
  // output never counts as caught up.
  Json s;
  EXPECT_TRUE(peers::eventually([&] { return (s = stats("slow")).value("framesOut", 0) > 25; }, 60s)) << s.dump();
  EXPECT_LT(s.value("fpsEncoded", 25.0), 0.9 * clip.rate.fps()) << s.dump();
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "slow"}});
  for (const auto& e : k_.events("srt-consumer-rate")) {
    EXPECT_TRUE(e.value("behind", false)) << "caught up? " << e.dump();
  }
}

// ---- An even flow out ----

// How long a file stood still, each time, while it was watched.
class GrowthWatch {
 public:
  explicit GrowthWatch(fs::path file) : file_(std::move(file)) {}
  void look(std::chrono::steady_clock::time_point now) {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    if (!last_) last_ = now;
    if (!ec && size != size_) {
      stills_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_));
      size_ = size;
      last_ = now;
    }
  }
  void end(std::chrono::steady_clock::time_point now) {
    if (last_) stills_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_));
  }
  std::chrono::milliseconds widest() const {
    return stills_.empty() ? std::chrono::milliseconds{0} : *std::max_element(stills_.begin(), stills_.end());
  }
  std::size_t longer_than(std::chrono::milliseconds limit) const {
    return static_cast<std::size_t>(std::count_if(stills_.begin(), stills_.end(), [&](auto d) { return d > limit; }));
  }
  std::uintmax_t size() const { return size_; }

 private:
  fs::path file_;
  std::uintmax_t size_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::vector<std::chrono::milliseconds> stills_;
};

// A live ffmpeg sender, whose multiplexer packs quiet sound into PES packets
// of about a third of a second (so the sound of an instant arrives up to that
// long after its picture), and a transcode with audio: the output leaves
// evenly, not in bursts held back for the sound (which stood it still for
// ~0.35 s twenty-odd times in ten seconds). Two receivers record as they go:
// that transcode, and one of the same input without audio, which shows how
// often a loaded machine stands the worker's pictures still anyway (the
// receivers write in 4 KiB steps, so only outputs of the same bitrate are
// watched alike). Over ten seconds the transcode with audio stands still for
// more than 250 ms at most twice more often than the one without.
TEST_F(SrtPeers, ATranscodeWithAudioLeavesEvenly) {
  Clip clip{"h264", "aac", k25, 20};
  const int in = free_udp_port(), out = free_udp_port(), control = free_udp_port();
  const fs::path rec = dir_ / "even.ts", same = dir_ / "no-audio.ts";
  receive(out, rec);
  receive(control, same);
  auto args = clip_args(clip, true);
  args.push_back(srt(in, "listener", "&latency=120000"));
  start(args);
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "even"}, {"srcUrl", srt(in, "caller")},
      {"srtUrl", srt(out, "caller")}, {"includeAudio", true}});
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "same"}, {"srcUrl", srt(in, "caller")},
      {"srtUrl", srt(control, "caller")}});
  // Once pictures flow and the outputs have settled.
  for (const char* id : {"even", "same"}) {
    ASSERT_TRUE(peers::eventually([&] { return stats(id).value("framesOut", 0) > 3 * 25; }, 30s)) << stats(id).dump();
  }
  using Clock = std::chrono::steady_clock;
  GrowthWatch transcode(rec), pictures_only(same);
  const auto start_watch = Clock::now();
  while (Clock::now() - start_watch < 10s) {
    const auto now = Clock::now();
    transcode.look(now);
    pictures_only.look(now);
    std::this_thread::sleep_for(10ms);
  }
  transcode.end(Clock::now());
  pictures_only.end(Clock::now());
  const auto still = transcode.longer_than(250ms), alone = pictures_only.longer_than(250ms);
  std::cerr << "stood still over 250 ms: with audio " << still << " times (widest " << transcode.widest().count()
            << " ms), without " << alone << " times (widest " << pictures_only.widest().count() << " ms)\n";
  EXPECT_GT(transcode.size(), 0u);
  EXPECT_GT(pictures_only.size(), 0u);
  EXPECT_LE(still, alone + 2) << "the output with audio stood still " << still << " times, the one without " << alone
                              << " times";
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "even"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "same"}});
  // Holding the pictures for the sound kept them with it.
  wait_recordings_settle({rec});
  auto frames = peers::video_frames(rec.string());
  auto offsets = peers::flash_to_beep(frames, peers::beep_onsets(rec.string()));
  EXPECT_GE(offsets.size(), 5u) << "flashes with their beep";
  for (double o : offsets) EXPECT_LT(std::fabs(o), 1.0 / clip.rate.fps()) << "audio " << o * 1000 << " ms from its picture";
}

// ---- Gaps in the input ----

namespace gaps {

// The stream time of each flash (a bright picture after a dark one).
std::vector<double> flashes(const std::vector<peers::VideoFrame>& frames) {
  std::vector<double> out;
  bool bright_before = true;
  for (const auto& f : frames) {
    const bool bright = f.luma > 150;
    if (bright && !bright_before) out.push_back(f.pts);
    bright_before = bright;
  }
  return out;
}

enum class Gap {
  SenderPaused,  // the sender stops for two seconds, then sends what it owes in a burst
  LinkBlackout,  // the link loses everything for two seconds, far longer than the SRT latency
};
struct GapCase {
  const char* name;
  Gap gap;
};
void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }
const GapCase kGaps[] = {{"SenderPaused", Gap::SenderPaused}, {"LinkBlackout", Gap::LinkBlackout}};

}  // namespace gaps

class SrtPeerGap : public SrtPeers, public ::testing::WithParamInterface<gaps::GapCase> {};

// A sender's flashes come once a second, each with its beep. After a gap in
// the input the transcoded output is back on the source's timeline: its
// flashes stay whole seconds apart (as in the pass-through recording, which
// carries the source's own timestamps) and each beep is within a picture of
// its flash.
TEST_P(SrtPeerGap, TheTranscodeKeepsTheSourceTimelineAfterAGap) {
  const gaps::GapCase& c = GetParam();
  const Clip clip{"h264", "aac", k25, 14};
  const int in = free_udp_port(), gate_in = free_udp_port(), out_t = free_udp_port(), out_p = free_udp_port();
  const fs::path rec_t = dir_ / "transcode.ts", rec_p = dir_ / "passthrough.ts";
  receive(out_t, rec_t);
  receive(out_p, rec_p);
  std::optional<zentor::testing::LossyGate> gate;
  std::vector<std::string> send;
  if (c.gap == gaps::Gap::SenderPaused) {
    send = clip_args(clip, true);
    send.push_back(srt(in, "caller", "&latency=400000"));
  } else {
    gate.emplace(gate_in, in, true, [](double t, std::uint64_t) { return t >= 5 && t < 7; });
    send = lossy::copy_to(clip_file(clip), {srt(gate_in, "caller", "&latency=400000")});
  }
  // A pass-through output (the source's own timestamps) and a transcode.
  for (const auto& [id, port, pass] : {std::tuple{"pt", out_p, true}, std::tuple{"tc", out_t, false}}) {
    ok({{"command", "srt-add-srt-consumer"}, {"consumerId", id},
        {"srcUrl", "srt://:" + std::to_string(in) + "?mode=listener"}, {"srtUrl", srt(port, "caller")},
        {"passThrough", pass}, {"includeAudio", !pass}});
  }
  ASSERT_TRUE(worker_listening(in)) << ports::udp_port_holders(in);
  Peer& sender = start(send);
  if (c.gap == gaps::Gap::SenderPaused) {
    // Five seconds of pictures out, then the sender stops for two.
    ASSERT_TRUE(peers::eventually([&] { return stats("tc").value("framesOut", 0) >= 5 * 25; }, 30s))
        << stats("tc").dump();
    ASSERT_EQ(kill(sender.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(kill(sender.pid(), SIGCONT), 0);
  }
  EXPECT_TRUE(sender.wait(60s)) << "the sender ends with its clip";
  wait_recordings_settle({rec_t, rec_p});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();
  if (gate) {
    EXPECT_GT(gate->lost(), 0);
  }

  const double period = 1.0 / 25;
  for (const fs::path& rec : {rec_p, rec_t}) {
    SCOPED_TRACE(rec.filename().string());
    auto frames = peers::video_frames(rec.string());
    auto flashes = gaps::flashes(frames);
    std::ostringstream shown;
    for (double f : flashes) shown << f << " ";
    SCOPED_TRACE("flashes at " + shown.str());
    ASSERT_GE(flashes.size(), 8u);
    // Whole seconds apart, to within a picture, across the gap too.
    for (std::size_t i = 1; i < flashes.size(); ++i) {
      const double apart = flashes[i] - flashes[i - 1];
      EXPECT_GE(apart, 1.0 - period) << "flash " << i;
      EXPECT_LT(std::fabs(apart - std::round(apart)), period)
          << "flash " << i << " " << apart << " s after the one before";
    }
    auto offsets = peers::flash_to_beep(frames, peers::beep_onsets(rec.string()));
    EXPECT_GE(offsets.size() + 2, flashes.size()) << "flashes with their beep";
    for (double o : offsets) {
      EXPECT_LT(std::fabs(o), period) << "audio " << o * 1000 << " ms from its picture";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gaps, SrtPeerGap, ::testing::ValuesIn(gaps::kGaps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sound that nobody takes ----

struct AudioFrame {
  double pts = 0;  // seconds
  double seconds = 0;
};
// Every decoded frame of the first audio stream.
std::vector<AudioFrame> audio_frames(const fs::path& file) {
  Json probed = Json::parse(peers::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "frame=pts_time,nb_samples,sample_rate", "-of", "json", file.string()})
                                .out,
                            nullptr, false);
  std::vector<AudioFrame> out;
  if (!probed.is_object()) return out;
  for (const auto& f : probed.value("frames", Json::array())) {
    out.push_back({std::stod(f.value("pts_time", "0")),
                   f.value("nb_samples", 0) / std::stod(f.value("sample_rate", "48000"))});
  }
  return out;
}

// The highest count of the input's "audio buffers flowing through tee" log
// lines so far (-1 before the first).
int audio_flow_logged(const std::string& log) {
  static const std::string kNeedle = "audio buffers flowing through tee: ";
  int highest = -1;
  for (auto at = log.find(kNeedle); at != std::string::npos; at = log.find(kNeedle, at + 1)) {
    highest = std::max(highest, std::atoi(log.c_str() + at + kNeedle.size()));
  }
  return highest;
}

// An input whose only output passes its stream on decodes no sound (the
// decoder gets frames only until it knows the decoded caps). A transcode
// with audio added seconds later gets the sound from the moment it joins:
// its audio starts with its pictures, runs without holes or overlaps
// (sample counts against timestamps), carries no silence for the seconds
// nobody took the sound, and keeps each beep with its flash.
TEST_F(SrtPeers, SoundNobodyTakesIsNotDecodedAndAnOutputJoiningLaterGetsItContinuous) {
  Clip clip{"h264", "aac", k25, 30};
  const int in = free_udp_port(), out_p = free_udp_port(), out_t = free_udp_port();
  const fs::path rec_t = dir_ / "joined.ts", rec_p = dir_ / "passthrough.ts";
  receive(out_p, rec_p);
  receive(out_t, rec_t);
  auto args = clip_args(clip, true);
  args.push_back(srt(in, "listener", "&latency=120000"));
  start(args);
  ASSERT_NO_FATAL_FAILURE(await_listening(peers_.size() - 1, {in}));
  const std::string src = srt(in, "caller");
  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "pt"}, {"srcUrl", src},
      {"srtUrl", srt(out_p, "caller")}, {"passThrough", true}});
  // The decoder gave out the first sound (its caps are read), then nothing
  // more while the stream goes on (three seconds: ~140 frames; a busy
  // machine that sends less only makes this weaker). The count is logged
  // every 30 buffers. What reaches the decoder until it knows its caps comes
  // in whole demuxer frames of several sound frames each, and a busy machine
  // takes a few of them to set the decoder up: up to 90 buffers is that,
  // more is sound decoded for nobody.
  ASSERT_TRUE(k_.logged("audio buffers flowing through tee: 0", 30s)) << k_.stderr_tail();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(audio_flow_logged(w_.stderr_text()), 60) << "sound was decoded for nobody";

  ok({{"command", "srt-add-srt-consumer"}, {"consumerId", "tc"}, {"srcUrl", src},
      {"srtUrl", srt(out_t, "caller")}, {"includeAudio", true}});
  ASSERT_TRUE(peers::eventually([&] { return stats("tc").value("framesOut", 0) > 5 * 25; }, 30s)) << stats("tc").dump();
  EXPECT_GT(audio_flow_logged(w_.stderr_text()), 90) << "the output's sound is decoded";
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  wait_recordings_settle({rec_t});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();

  const auto frames = peers::video_frames(rec_t.string());
  const auto sound = audio_frames(rec_t);
  ASSERT_GE(frames.size(), 3u * 25u);
  ASSERT_FALSE(sound.empty()) << "no sound in the joined output";
  EXPECT_LT(std::fabs(sound.front().pts - frames.front().pts), 0.5)
      << "sound starts at " << sound.front().pts << " s, pictures at " << frames.front().pts << " s";
  double samples = 0;
  for (std::size_t i = 1; i < sound.size(); ++i) {
    samples += sound[i - 1].seconds;
    const double step = sound[i].pts - sound[i - 1].pts;
    EXPECT_NEAR(step, sound[i - 1].seconds, 0.002) << "audio frame " << i << " at " << sound[i].pts << " s";
  }
  EXPECT_NEAR(samples, sound.back().pts - sound.front().pts, 0.01) << "sample count against timestamps";
  EXPECT_NEAR(sound.back().pts, frames.back().pts, 0.5) << "the sound lasts as long as the pictures";
  auto offsets = peers::flash_to_beep(frames, peers::beep_onsets(rec_t.string()));
  EXPECT_GE(offsets.size(), 2u) << "flashes with their beep";
  for (double o : offsets) EXPECT_LT(std::fabs(o), 1.0 / clip.rate.fps()) << "audio " << o * 1000 << " ms from its picture";
}

}  // namespace
