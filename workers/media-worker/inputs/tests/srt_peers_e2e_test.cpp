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
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "live_peers.h"
#include "loopback.h"
#include "outside_peers.h"

namespace fs = std::filesystem;
using zentor::testing::free_udp_port;
using zentor::testing::udp_port_in_use;
using zentor::testing::Peer;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace peers = zentor::testing;

namespace {

constexpr int kClipSeconds = 4;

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
  std::string video;  // "h264", "h265"
  std::string audio;  // "aac", "mp2", "opus", "none"
  Rate rate;
  std::string name() const {
    return video + "-" + audio + "-" + std::to_string(rate.num) + "-" + std::to_string(rate.den);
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
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     "color=c=0x202020:s=320x240:r=" + std::string(c.rate.text) +
                         ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n\\," + std::to_string(n) +
                         ")\\," + std::to_string(first) + ")'"});
  if (c.audio != "none") {
    if (live) a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "aevalsrc='if(lt(mod(t+" + std::to_string(period - t0) + "\\," + std::to_string(period) +
                           ")\\,0.04)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:c=stereo"});
  }
  a.insert(a.end(), {"-t", std::to_string(kClipSeconds), "-pix_fmt", "yuv420p", "-b:v", "400k"});
  if (c.video == "h264") {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", std::to_string(n)});
  } else {
    a.insert(a.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                       "keyint=" + std::to_string(n) + ":log-level=error"});
  }
  if (c.audio == "aac") a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k"});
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
  // srt-live-transmit as a listening receiver recording to `file`.
  void receive(int port, const fs::path& file) {
    start({"srt-live-transmit", "-q", "srt://:" + std::to_string(port) + "?mode=listener", "file://con"},
          file.string());
    ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(port); }, 10s)) << "receiver on " << port;
  }
  // Waits until every file stopped growing for a second.
  void wait_recordings_settle(const std::vector<fs::path>& files) {
    std::map<fs::path, std::uintmax_t> last;
    auto since = std::chrono::steady_clock::now();
    peers::eventually(
        [&] {
          bool grew = false;
          for (const auto& f : files) {
            std::error_code ec;
            auto n = fs::file_size(f, ec);
            if (!ec && n != last[f]) grew = true, last[f] = n;
          }
          if (grew) since = std::chrono::steady_clock::now();
          return std::chrono::steady_clock::now() - since > 1s;
        },
        20s);
  }

  fs::path dir_;
  zentor::testing::live::Worker k_;
  zentor::testing::WorkerProcess& w_ = k_.process();
  std::vector<std::unique_ptr<Peer>> peers_;
};

// What a recording must show: it decodes without errors, keeps the picture
// rate without holes, carries the expected audio, and each flash has its
// beep within one picture.
void expect_recording(const fs::path& file, const std::string& video_codec, const Rate& rate,
                      const std::string& audio_codec, bool beeps, int min_pictures) {
  SCOPED_TRACE(file.filename().string());
  const std::string f = file.string();
  EXPECT_EQ(peers::decode_errors(f), "");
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
  auto offsets = peers::flash_to_beep(frames, peers::beep_onsets(f));
  EXPECT_GE(offsets.size(), 2u) << "flashes with their beep";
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
  receive(out_t, rec_t);
  receive(out_p, rec_p);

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
      ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in); }, 10s));
      src = srt(in, "caller");
      break;
    case Sender::CopyThroughRelay:
      start({"srt-live-transmit", "-q", "srt://:" + std::to_string(in) + "?mode=listener",
             "srt://:" + std::to_string(relay_out) + "?mode=listener"});
      ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in) && udp_port_in_use(relay_out); }, 10s));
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
    ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in); }, 10s));
  }
  if (!sender) sender = &start(sender_args(srt(in, "caller")));

  // While it flows, the statistics show a connected input and pictures.
  EXPECT_TRUE(peers::eventually([&] { return stats("tc").value("framesOut", 0) > 10; }, 20s)) << stats("tc").dump();
  Json s = stats("tc");
  EXPECT_EQ(s.value("inputConnected", false), true) << s.dump();
  EXPECT_EQ(s.value("inputStatus", ""), "connected") << s.dump();

  EXPECT_TRUE(sender->wait(30s)) << "the sender ends with its clip";
  wait_recordings_settle({rec_t, rec_p});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "tc"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  peers_.clear();

  const int min_pictures = (kClipSeconds - 2) * c.clip.rate.per_second();
  const bool beeps = c.clip.audio != "none";
  auto ffprobe_name = [](const std::string& codec) { return codec == "h265" ? std::string("hevc") : codec; };
  expect_recording(rec_t, ffprobe_name(c.output_codec), c.clip.rate, "aac", beeps, min_pictures);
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
  ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in); }, 10s));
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
    ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in); }, 10s));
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
  ASSERT_TRUE(peers::eventually([&] { return udp_port_in_use(in); }, 10s));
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

}  // namespace
