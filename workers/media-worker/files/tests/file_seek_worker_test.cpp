// Seeks in the files users bring, through the real worker and the host's
// file-transport commands, seen by srt-live-transmit and read back by
// ffmpeg: every picture carries its frame number, so the recording tells
// where each seek landed (within a frame of the target), whether the first
// new picture is a keyframe, and whether the output kept its frame rate while
// the decode moved (no hole in the stream). The HDR10 description of a file
// (or of the request) reaches an H.265 output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "media_fixtures.h"
#include "worker_process.h"

using zentor::testing::WorkerProcess;
using namespace zentor::testing::media;
using Json = nlohmann::json;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);
const std::string kWorker = ZENTOR_WORKER_BIN;
constexpr double kFrame = 0.04;  // the clips run at 25 fps
const std::string kSeekClips[] = {"ts_numbered", "mpeg2_ts", "mkv_numbered", "webm_numbered"};

struct Worker {
  WorkerProcess w;
  explicit Worker(WorkerProcess::Options o = {}) : w(kWorker, std::move(o)) { EXPECT_TRUE(w.wait_first_line(30s)); }
  ~Worker() {
    if (!::testing::Test::HasFailure()) return;
    std::string err = w.stderr_text();
    std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 12000 ? err.size() - 12000 : 0) << "\n";
  }
  Json ok(Json cmd) {
    auto r = w.request(cmd, 30s);
    EXPECT_TRUE(r && r->contains("data")) << cmd.dump() << " -> " << (r ? r->dump() : "no reply");
    return r ? r->value("data", Json()) : Json();
  }
  bool connected(const std::string& id) {
    Json s = ok({{"command", "srt-consumer-stats"}, {"consumerId", id}});
    return s.value("srtConnected", false) && s.value("bytesSentTotal", 0) > 0;
  }
};

std::string caller(int p) {
  return "srt://127.0.0.1:" + std::to_string(p) + "?mode=caller&latency=" + std::to_string(kSrtLatencyMs);
}

struct Picture {
  double pts = 0;
  bool key = false;
  int code = -1;
};

// Every decoded picture of a recording in order: its time, whether it is a
// keyframe and the frame number it shows.
std::vector<Picture> pictures(const std::filesystem::path& rec) {
  const auto grey = std::filesystem::path(rec).replace_extension(".grey");
  const int w = kCodeBits * kCodeBlock, h = kCodeHeight;
  std::string log = run("ffmpeg -v info -nostats -i '" + rec.string() +
                        "' -map 0:v:0 -fps_mode passthrough -vf crop=" + std::to_string(w) + ":" + std::to_string(h) +
                        ":0:0,showinfo -f rawvideo -pix_fmt gray -y '" + grey.string() + "' 2>&1");
  std::vector<Picture> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto t = line.find(" pts_time:"), k = line.find(" iskey:");
    if (t == std::string::npos || k == std::string::npos) continue;
    Picture p;
    try {
      p.pts = std::stod(line.substr(t + 10));
    } catch (...) {
      continue;
    }
    p.key = line.compare(k + 7, 1, "1") == 0;
    out.push_back(p);
  }
  std::ifstream in(grey, std::ios::binary);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w * h));
  std::size_t i = 0;
  while (i < out.size() && in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
    out[i++].code = read_frame_code(frame.data(), w);
  }
  out.resize(i);
  // What came before the first keyframe is the receiver joining mid-stream.
  auto first_key = std::find_if(out.begin(), out.end(), [](const Picture& p) { return p.key; });
  out.erase(out.begin(), first_key);
  return out;
}

// The places where the picture jumps away from playing on (a frame or two
// repeated, or up to half a second left out by a decode that fell behind on
// a loaded machine, does not count: every seek below moves a second or more).
std::vector<std::size_t> jumps(const std::vector<Picture>& pics) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < pics.size(); ++i) {
    const int next = pics[i - 1].code + 1;
    if (pics[i].code > next + 12 || pics[i].code < next - 3) out.push_back(i);
  }
  return out;
}

std::string describe(const std::vector<Picture>& pics, std::size_t at) {
  std::ostringstream s;
  for (std::size_t i = at > 3 ? at - 3 : 0; i < std::min(pics.size(), at + 4); ++i) {
    s << (i == at ? " [" : " ") << pics[i].code << (pics[i].key ? "K" : "") << "@" << pics[i].pts
      << (i == at ? "]" : "");
  }
  return s.str();
}

// The longest time a growing file did not grow while watched (armed): what
// srt-live-transmit writes is what it delivers, so this is the longest hole
// in the delivery.
class GrowthWatch {
 public:
  explicit GrowthWatch(std::filesystem::path f) : file_(std::move(f)), thread_([this] { run(); }) {}
  ~GrowthWatch() { stop(); }
  void arm(bool on) { armed_ = on; }
  double stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return longest_;
  }

 private:
  void run() {
    std::uintmax_t last = 0;
    auto since = std::chrono::steady_clock::now();
    while (!done_) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file_, ec);
      const auto now = std::chrono::steady_clock::now();
      if (!ec && size != last) {
        last = size;
        since = now;
      }
      if (!armed_) since = now;
      longest_ = std::max(longest_, std::chrono::duration<double>(now - since).count());
      std::this_thread::sleep_for(5ms);
    }
  }
  std::filesystem::path file_;
  std::atomic<bool> done_{false}, armed_{false};
  double longest_ = 0;
  std::thread thread_;
};

class Seeks : public ::testing::TestWithParam<std::string> {};

TEST_P(Seeks, LandOnTheFrameStartOnAKeyframeAndKeepTheOutputFed) {
  const Fixture& f = fixture(GetParam());
  const int n = static_cast<int>(std::find(std::begin(kSeekClips), std::end(kSeekClips), GetParam()) -
                                 std::begin(kSeekClips));
  Worker k;
  const std::string src = "seek-" + f.name, out = src + "-out";
  const auto rec = work_dir() / (out + ".ts");
  SrtRecorder receiver(port(n), rec);
  k.ok({{"command", "file-source-start"}, {"sourceId", src}, {"filePath", f.file}});
  k.ok({{"command", "file-add-srt-consumer"},
        {"sourceId", src},
        {"consumerId", out},
        {"srtUrl", caller(port(n))},
        {"includeAudio", true},
        {"latency", kSrtLatencyMs}});
  Json load = k.ok({{"command", "file-transport-load"}, {"consumerId", out}, {"filePath", f.file}});
  EXPECT_NEAR(load.value("duration", 0.0), f.duration, 0.1);
  ASSERT_TRUE(wait_until([&] { return k.connected(out); }, 15s));
  std::this_thread::sleep_for(1s);
  GrowthWatch delivery(rec);

  // Seeks while playing, forward and back; a speed change and back.
  std::vector<double> targets;
  // The delivery is watched from each seek or speed change until half a
  // second after its answer.
  auto watched = [&](const Json& cmd) {
    delivery.arm(true);
    Json r = k.ok(cmd);
    std::this_thread::sleep_for(500ms);
    delivery.arm(false);
    return r;
  };
  auto seek = [&](double t) {
    Json r = watched({{"command", "file-transport-seek"}, {"consumerId", out}, {"position", t}});
    EXPECT_NEAR(r.value("position", -1.0), t, 0.01);  // the play clock runs on
    targets.push_back(t);
  };
  // (Each leaves more than a second before the end of the 8 s clip.)
  for (double t : {5.0, 1.0, 5.6, 2.4}) {
    seek(t);
    std::this_thread::sleep_for(700ms);
  }
  watched({{"command", "file-transport-set-speed"}, {"consumerId", out}, {"speed", 2.0}});
  std::this_thread::sleep_for(100ms);
  watched({{"command", "file-transport-set-speed"}, {"consumerId", out}, {"speed", 1.0}});
  std::this_thread::sleep_for(500ms);

  // Seeks while paused: the repeated picture is the target's, and the worker
  // reports the decode there.
  k.ok({{"command", "file-transport-pause"}, {"consumerId", out}});
  std::this_thread::sleep_for(600ms);
  for (double t : {3.0, 0.6}) {
    seek(t);
    Json st = k.ok({{"command", "file-transport-get-state"}, {"consumerId", out}});
    EXPECT_NEAR(st.value("wirePosition", -1.0), t, kFrame) << st.dump();
    std::this_thread::sleep_for(500ms);
  }
  k.ok({{"command", "file-transport-play"}, {"consumerId", out}});
  std::this_thread::sleep_for(1s);
  const double hole = delivery.stop();
  k.ok({{"command", "file-remove-consumer"}, {"consumerId", out}});
  receiver.stop();
  // No hole in the delivery longer than the output's SRT latency around a
  // seek.
  EXPECT_LT(hole, kSrtLatencyMs / 1000.0) << "longest time without data at the receiver";

  auto pics = pictures(rec);
  ASSERT_GT(pics.size(), 200u) << rec;
  auto at = jumps(pics);
  std::ostringstream all;
  for (auto i : at) all << "\n  " << describe(pics, i);
  ASSERT_EQ(at.size(), targets.size()) << "jumps:" << all.str();
  for (std::size_t i = 0; i < at.size(); ++i) {
    SCOPED_TRACE("seek to " + std::to_string(targets[i]) + ":" + describe(pics, at[i]));
    EXPECT_NEAR(pics[at[i]].code, std::lround(targets[i] / kFrame), 1);
    EXPECT_TRUE(pics[at[i]].key) << "the first new picture is not a keyframe";
  }
  // One picture every 40 ms throughout (the first half second belongs to
  // the connection's start on a busy machine).
  int holes = 0;
  double worst = 0;
  for (std::size_t i = 1; i < pics.size(); ++i) {
    if (pics[i - 1].pts - pics.front().pts < 0.5) continue;
    double d = pics[i].pts - pics[i - 1].pts;
    worst = std::max(worst, d);
    if (std::fabs(d - kFrame) > 0.002) ++holes;
  }
  EXPECT_EQ(holes, 0) << "longest step " << worst << " s";
}

INSTANTIATE_TEST_SUITE_P(Containers, Seeks, ::testing::ValuesIn(kSeekClips),
                         [](const auto& info) { return info.param; });

// An output that starts paused exactly at the end of the file (the host's
// transport stopped there) shows the last picture, and the decode reports
// itself there, without data flowing ahead of its segment.
TEST(FilePausedStart, AtTheEndOfTheFileShowsTheLastPicture) {
  const Fixture& f = fixture("ts_numbered");
  Worker k(WorkerProcess::Options{{}, {{"GST_DEBUG", "2"}}});
  const auto rec = work_dir() / "paused-end.ts";
  SrtRecorder receiver(port(20), rec);
  k.ok({{"command", "file-source-start"}, {"sourceId", "end"}, {"filePath", f.file}});
  Json added = k.ok({{"command", "file-add-srt-consumer"},
                     {"sourceId", "end"},
                     {"consumerId", "end-out"},
                     {"srtUrl", caller(port(20))},
                     {"latency", kSrtLatencyMs},
                     {"syncPlaying", false},
                     {"syncPosition", f.duration}});
  EXPECT_EQ(added.value("parkedPaused", false), true);
  k.ok({{"command", "file-transport-load"}, {"consumerId", "end-out"}, {"filePath", f.file}});
  Json st = k.ok({{"command", "file-transport-get-state"}, {"consumerId", "end-out"}});
  EXPECT_NEAR(st.value("wirePosition", -1.0), f.duration - 0.25, 0.25) << st.dump();
  ASSERT_TRUE(wait_until([&] { return k.connected("end-out"); }, 15s));
  std::this_thread::sleep_for(2s);
  k.ok({{"command", "file-remove-consumer"}, {"consumerId", "end-out"}});
  receiver.stop();
  auto pics = pictures(rec);
  ASSERT_GT(pics.size(), 20u);
  // One of the last pictures (within the half second a wrong length
  // estimate can take), held.
  const int last = static_cast<int>(std::lround(f.duration / kFrame)) - 1;
  const int held = pics.back().code;
  EXPECT_GE(held, last - 13);
  EXPECT_LE(held, last);
  const auto same = std::count_if(pics.begin(), pics.end(), [&](const Picture& p) { return p.code == held; });
  EXPECT_GE(same, static_cast<long>(pics.size()) - 2) << "the picture changed while parked";
  EXPECT_EQ(k.w.stderr_text().find("data flow before segment event"), std::string::npos);
}

// A variable-rate clip goes out at a standard rate, evenly spaced.
TEST(FileRates, VariableRateClipGoesOutAtTheNearestStandardRate) {
  const Fixture& f = fixture("vfr_phone");
  Worker k;
  const auto rec = work_dir() / "vfr.ts";
  SrtRecorder receiver(port(21), rec);
  k.ok({{"command", "file-source-start"}, {"sourceId", "vfr"}, {"filePath", f.file}, {"loopEnabled", true}});
  k.ok({{"command", "file-add-srt-consumer"},
        {"sourceId", "vfr"},
        {"consumerId", "vfr-out"},
        {"srtUrl", caller(port(21))},
        {"latency", kSrtLatencyMs}});
  ASSERT_TRUE(wait_until([&] { return k.connected("vfr-out"); }, 15s));
  std::this_thread::sleep_for(3s);
  k.ok({{"command", "file-remove-consumer"}, {"consumerId", "vfr-out"}});
  receiver.stop();
  EXPECT_TRUE(k.w.wait_stderr("is no broadcast rate (variable?) \u2014 output vfr-out at 30000/1001", 1s));
  Json p = Json::parse(run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -show_entries "
                           "frame=pts_time -of json '" + rec.string() + "' 2>/dev/null"),
                       nullptr, false);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["streams"][0].value("r_frame_rate", ""), "30000/1001");
  std::vector<double> t;
  for (const auto& fr : p.value("frames", Json::array())) t.push_back(std::stod(fr.value("pts_time", "0")));
  ASSERT_GT(t.size(), 40u);
  int uneven = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i - 1] - t.front() >= 0.5 && std::fabs(t[i] - t[i - 1] - 1.001 / 30) > 0.002) ++uneven;
  }
  EXPECT_EQ(uneven, 0);
}

// What probe-file tells of the formats whose parsers say little: MPEG-2 in
// a transport stream (colour in its sequence display extension, B-frames,
// MPEG-1 Layer II sound) and VP8.
TEST(FileProbe, Mpeg2AndVp8AreDescribedInFull) {
  struct Case {
    const char* fixture;
    Json video;  // the keys expected in "video"
    const char* audio;
  } cases[] = {
      {"mpeg2_ts",
       {{"codec", "mpeg2video"},
        {"pix_fmt", "yuv420p"},
        {"bit_depth", 8},
        {"has_bframes", true},
        {"color_primaries", "bt470bg"},
        {"color_transfer", "bt709"},
        {"color_primaries_code", 5},
        {"color_transfer_code", 1}},
       "mp2"},
      {"webm_numbered", {{"codec", "vp8"}, {"pix_fmt", "yuv420p"}, {"bit_depth", 8}, {"has_bframes", false}}, "vorbis"},
      {"ts_numbered", {{"codec", "h264"}, {"pix_fmt", "yuv420p"}, {"has_bframes", true}}, "aac"},
  };
  Worker k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Json info = k.ok({{"command", "probe-file"}, {"filePath", fixture(c.fixture).file}})["probeInfo"];
    for (const auto& [key, want] : c.video.items()) EXPECT_EQ(info["video"][key], want) << key;
    EXPECT_EQ(info["audio"].value("codec", ""), c.audio);
  }
}

// The HDR10 description an H.265 output carries: the file's own, unless the
// request gives one.
TEST(FileHdr10, OutputCarriesTheFilesOrTheRequestsMasteringDisplayAndLightLevel) {
  const Fixture& f = fixture("hdr10");
  struct Case {
    const char* name;
    Json extra;
    const char *max_luminance, *min_luminance, *red_x;
    int max_content, max_average;
  } cases[] = {
      {"file", Json::object(), "40000000/10000", "50/10000", "35400/50000", 1500, 300},
      {"request",
       {{"masteringDisplay", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(6000000,20)"},
        {"maxCll", "800,200"}},
       "6000000/10000", "20/10000", "34000/50000", 800, 200},
  };
  Worker k;
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = std::string("hdr-") + c.name, out = src + "-out";
    const auto rec = work_dir() / (out + ".ts");
    SrtRecorder receiver(port(n), rec);
    k.ok({{"command", "file-source-start"}, {"sourceId", src}, {"filePath", f.file}, {"loopEnabled", true}});
    Json add{{"command", "file-add-srt-consumer"},
             {"sourceId", src},
             {"consumerId", out},
             {"srtUrl", caller(port(n))},
             {"latency", kSrtLatencyMs},
             {"codec", "h265"},
             {"bitDepth", 10},
             {"hdrMode", "hdr10"},
             {"colorPrimaries", "bt2020"},
             {"colorTransfer", "smpte2084"},
             {"colorMatrix", "bt2020"}};
    add.update(c.extra);
    k.ok(add);
    ASSERT_TRUE(wait_until([&] { return k.connected(out); }, 15s));
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(rec) && std::filesystem::file_size(rec) > 60000; }, 15s));
    k.ok({{"command", "file-remove-consumer"}, {"consumerId", out}});
    k.ok({{"command", "file-source-stop"}, {"sourceId", src}});
    receiver.stop();
    Json p = Json::parse(run("ffprobe -v error -select_streams v:0 -show_frames -read_intervals %+#8 -of json '" +
                             rec.string() + "' 2>/dev/null"),
                         nullptr, false);
    Json md, cll;
    for (const auto& fr : p.value("frames", Json::array())) {
      for (const auto& sd : fr.value("side_data_list", Json::array())) {
        if (md.is_null() && sd.value("side_data_type", "") == "Mastering display metadata") md = sd;
        if (cll.is_null() && sd.value("side_data_type", "") == "Content light level metadata") cll = sd;
      }
    }
    EXPECT_EQ(md.value("max_luminance", ""), c.max_luminance) << md.dump();
    EXPECT_EQ(md.value("min_luminance", ""), c.min_luminance) << md.dump();
    EXPECT_EQ(md.value("red_x", ""), c.red_x) << md.dump();
    EXPECT_EQ(cll.value("max_content", 0), c.max_content) << cll.dump();
    EXPECT_EQ(cll.value("max_average", 0), c.max_average) << cll.dump();
    ++n;
  }
}

}  // namespace
