// A file played to an SRT output through its freeze bridge, received by
// srt-live-transmit and read back by ffprobe and ffmpeg: while the file is
// paused the receiver keeps getting the last frame at the frame rate and
// silence, with rising timestamps; playing again starts on a keyframe; a
// speed change keeps the pitch unless told otherwise.
#include <gst/base/gstbasesink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "../src/file_source_internal.h"
#include "media_fixtures.h"
#include "zentor/files/file_source.h"

using namespace zentor;
using namespace zentor::testing::media;
using Json = nlohmann::json;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

struct VideoFrame {
  double pts = 0;
  bool key = false;
};

std::vector<VideoFrame> video_frames(const std::filesystem::path& f) {
  std::vector<VideoFrame> out;
  std::istringstream in(run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 '" +
                            f.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      out.push_back({std::stod(line.substr(comma + 1)), line.substr(0, comma) == "1"});
    } catch (...) {
    }
  }
  return out;
}

// Whether the picture shown at `t` (seconds of the recording) is a keyframe.
bool keyframe_at(const std::vector<VideoFrame>& frames, double t) {
  return std::any_of(frames.begin(), frames.end(), [&](const VideoFrame& fr) {
    const double d = fr.pts - t;
    return fr.key && d >= -0.005 && d <= 0.045;
  });
}

std::vector<double> audio_packet_times(const std::filesystem::path& f) {
  std::vector<double> out;
  std::istringstream in(
      run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 '" + f.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    try {
      out.push_back(std::stod(line));
    } catch (...) {
    }
  }
  return out;
}

// (start, end) pairs of what an ffmpeg detector filter reports.
std::vector<std::pair<double, double>> detected(const std::filesystem::path& f, const std::string& filter,
                                                const std::string& stream, const std::string& what) {
  std::string text = run("ffmpeg -v info -nostats -copyts -i '" + f.string() + "' -map 0:" + stream + " -" + stream + "f " +
                         filter + " -f null - 2>&1");
  std::vector<std::pair<double, double>> out;
  const std::regex marks(what + "_(start|end): ?([0-9.]+)");
  double s = -1;
  for (std::sregex_iterator it(text.begin(), text.end(), marks), stop;
       it != stop; ++it) {
    double v = std::stod((*it)[2]);
    if ((*it)[1] == "start") {
      s = v;
    } else if (s >= 0) {
      out.emplace_back(s, v);
      s = -1;
    }
  }
  return out;
}

// The frequency of the tone in [from, from + seconds) of the recording
// (timestamps as recorded), by zero crossings of the audio decoded by ffmpeg.
double tone_frequency(const std::filesystem::path& f, double from, double seconds) {
  std::string pcm = run("ffmpeg -v error -copyts -i '" + f.string() + "' -map 0:a -af atrim=start=" +
                        std::to_string(from) + ":end=" + std::to_string(from + seconds) +
                        " -ac 1 -ar 48000 -f s16le - 2>/dev/null");
  const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.data());
  std::size_t n = pcm.size() / 2;
  if (n < 48000 / 2) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(n) / 48000.0);
}

Json add_consumer(const std::string& source, const std::string& id, int port, const Json& extra = Json::object()) {
  Json p{{"sourceId", source},
         {"consumerId", id},
         {"srtUrl", "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller"},
         {"includeAudio", true},
         {"latency", kSrtLatencyMs},
         {"profile", "file-playout"}};
  p.update(extra);
  auto r = file_source::add_file_srt_consumer(p);
  EXPECT_TRUE(r) << (r ? "" : r.error().full_text());
  return r ? *r : Json();
}

// Threads of this process whose name begins with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

bool connected(const std::string& id) {
  auto s = file_source::file_consumer_stats(id);
  return s && (*s)["srtConnected"] == true && (*s)["bytesSentTotal"].get<std::uint64_t>() > 0;
}

std::uint64_t bytes_sent(const std::string& id) {
  auto s = file_source::file_consumer_stats(id);
  return s ? (*s)["bytesSentTotal"].get<std::uint64_t>() : 0;
}

// The first new picture after a pause can be lost on its way to the
// encoder (the output's raw-picture queue drops when the machine falls
// behind): the keyframe then goes with the next new picture, not with the
// repeat of the frozen one still in the rate stage.
TEST(FreezeBridge, KeyframeGoesWithANewPictureWhenTheFirstIsLost) {
  const Fixture& f = fixture("h264_bframes");
  StderrCopy err;
  auto rec = work_dir() / "lost-first.ts";
  SrtRecorder receiver(port(3), rec);
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", "kf"}, {"filePath", f.file}}));
  add_consumer("kf", "kf-out", port(3));
  ASSERT_TRUE(wait_until([] { return connected("kf-out"); }, 10s));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(file_source::mirror_playback_control("kf-out", "pause"));
  std::this_thread::sleep_for(1500ms);
  // The first picture the bridge sends after the pause (the one marked as
  // a new start) never reaches the output.
  auto h = file_source::take_handle("kf");
  ASSERT_TRUE(h && !h->bridges.empty());
  auto lost = std::make_shared<std::atomic<int>>(0);
  gst::PadPtr out(gst_element_get_static_pad(h->bridges.front().video_src.get(), "src"));
  gst_pad_add_probe(
      out.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        auto& n = **static_cast<std::shared_ptr<std::atomic<int>>*>(d);
        if (!GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DISCONT) || n.exchange(1) != 0) {
          return GST_PAD_PROBE_OK;
        }
        return GST_PAD_PROBE_DROP;
      },
      new std::shared_ptr<std::atomic<int>>(lost),
      [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(d); });
  ASSERT_TRUE(file_source::mirror_playback_control("kf-out", "play"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lost->load(), 1) << "no picture was dropped";
  ASSERT_TRUE(file_source::remove_file_consumer({{"consumerId", "kf-out"}}));
  EXPECT_TRUE(err.wait_for("Consumer kf-out torn down (pipeline NULLed, srtsink socket closed)"));
  receiver.stop();
  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", "kf"}}));

  auto frames = video_frames(rec);
  ASSERT_GT(frames.size(), 60u) << rec;
  auto freezes = detected(rec, "freezedetect=n=-50dB:d=1", "v", "lavfi.freezedetect.freeze");
  ASSERT_EQ(freezes.size(), 1u);
  EXPECT_TRUE(keyframe_at(frames, freezes[0].second)) << "no keyframe at " << freezes[0].second;
}

// A seek while the file plays pauses the decode without waiting for the
// picture on its way to the bridge, so that picture can reach the bridge
// after the keyframe request of the seek and before the seek's flush. Here
// it is held back until the seek's flush comes, and the flush until the
// bridge has seen it and its freeze thread has had time to send: a picture
// from before the target must not go out after the seek (nor take the
// keyframe of the new position), and the output stays fed meanwhile.
TEST(FreezeBridge, PictureOnItsWayWhenASeekPausesTheDecodeNeverGoesOutAfterIt) {
  const Fixture& f = fixture("h264_bframes");
  StderrCopy err;
  auto rec = work_dir() / "seek-race.ts";
  SrtRecorder receiver(port(5), rec);
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", "race"}, {"filePath", f.file}}));
  add_consumer("race", "race-out", port(5));
  ASSERT_TRUE(wait_until([] { return connected("race-out"); }, 10s));
  std::this_thread::sleep_for(1000ms);
  auto h = file_source::take_handle("race");
  ASSERT_TRUE(h && !h->bridges.empty());
  gst::ElementPtr queue(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-bridge-video-q-race-out"));
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-bridge-video-sink-race-out"));
  ASSERT_TRUE(queue && sink);

  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    int phase = 0;              // 1 armed, 2 a picture held, 3 the seek's flush came
    GstBuffer* held = nullptr;  // kept, so its memory is never reused
    GstElement* sink = nullptr;
    std::atomic<int> sent_while_seeking{0};
    std::atomic<int> old_sent_after{0};
    ~Race() {
      if (held) gst_buffer_unref(held);
    }
  };
  auto race = std::make_shared<Race>();
  race->sink = sink.get();
  auto keep = [](const std::shared_ptr<Race>& r) -> gpointer { return new std::shared_ptr<Race>(r); };
  auto drop = [](gpointer d) { delete static_cast<std::shared_ptr<Race>*>(d); };
  gst::PadPtr queue_out(gst_element_get_static_pad(queue.get(), "src"));
  gst_pad_add_probe(
      queue_out.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        Race& r = **static_cast<std::shared_ptr<Race>*>(d);
        std::unique_lock lock(r.mu);
        if (r.phase != 1) return GST_PAD_PROBE_OK;
        r.phase = 2;
        r.held = gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info));
        r.cv.notify_all();
        r.cv.wait_for(lock, 10s, [&] { return r.phase == 3; });
        return GST_PAD_PROBE_OK;
      },
      keep(race), drop);
  gst::PadPtr queue_in(gst_element_get_static_pad(queue.get(), "sink"));
  gst_pad_add_probe(
      queue_in.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        Race& r = **static_cast<std::shared_ptr<Race>*>(d);
        {
          std::lock_guard lock(r.mu);
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_START || r.phase != 2) {
            return GST_PAD_PROBE_OK;
          }
          r.phase = 3;
          r.cv.notify_all();
        }
        // The held picture reaches the sink, paused now (it waits there as
        // the sink's preroll), ...
        GstBaseSink* base = GST_BASE_SINK(r.sink);
        for (int i = 0; i < 2000; ++i) {
          GST_BASE_SINK_PREROLL_LOCK(base);
          const bool there = base->have_preroll;
          GST_BASE_SINK_PREROLL_UNLOCK(base);
          if (there) break;
          std::this_thread::sleep_for(1ms);
        }
        // ... and the bridge's freeze thread sends a few times before the
        // flush goes on.
        const int before = r.sent_while_seeking.load();
        for (int i = 0; i < 2000 && r.sent_while_seeking.load() < before + 3; ++i) std::this_thread::sleep_for(1ms);
        return GST_PAD_PROBE_OK;
      },
      keep(race), drop);
  gst::PadPtr bridge_out(gst_element_get_static_pad(h->bridges.front().video_src.get(), "src"));
  gst_pad_add_probe(
      bridge_out.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        Race& r = **static_cast<std::shared_ptr<Race>*>(d);
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(r.mu);
        if (r.phase < 3) return GST_PAD_PROBE_OK;
        ++r.sent_while_seeking;
        if (gst_buffer_n_memory(buf) > 0 && gst_buffer_n_memory(r.held) > 0 &&
            gst_buffer_peek_memory(buf, 0) == gst_buffer_peek_memory(r.held, 0)) {
          ++r.old_sent_after;
        }
        return GST_PAD_PROBE_OK;
      },
      keep(race), drop);

  {
    std::unique_lock lock(race->mu);
    race->phase = 1;
    ASSERT_TRUE(race->cv.wait_for(lock, 5s, [&] { return race->phase == 2; })) << "no picture reached the bridge";
  }
  EXPECT_TRUE(file_source::mirror_seek("race", 3.0));
  {
    std::lock_guard lock(race->mu);
    EXPECT_EQ(race->phase, 3) << "the seek's flush never reached the bridge";
    race->phase = 3;  // (the held picture goes in any case)
    race->cv.notify_all();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(race->sent_while_seeking.load(), 3) << "the output was not fed through the seek";
  EXPECT_EQ(race->old_sent_after.load(), 0) << "a picture from before the seek went out after it";

  ASSERT_TRUE(file_source::remove_file_consumer({{"consumerId", "race-out"}}));
  EXPECT_TRUE(err.wait_for("Consumer race-out torn down (pipeline NULLed, srtsink socket closed)"));
  receiver.stop();
  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", "race"}}));
}

TEST(FreezeBridge, PausedOutputRepeatsTheFrameWithSilenceAndResumesOnAKeyframe) {
  const Fixture& f = fixture("h264_bframes");
  StderrCopy err;
  setenv("ZENTOR_FLOW_DEBUG", "1", 1);
  auto rec = work_dir() / "paused.ts";
  SrtRecorder receiver(port(0), rec);
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", "fz"}, {"filePath", f.file}}));
  Json added = add_consumer("fz", "fz-out", port(0));
  unsetenv("ZENTOR_FLOW_DEBUG");
  EXPECT_EQ(added["bridged"], true);
  EXPECT_FALSE(added.contains("parkedPaused"));
  ASSERT_TRUE(wait_until([] { return connected("fz-out"); }, 10s));
  // The bridge repeats frames from a thread of its own only while paused.
  EXPECT_EQ(threads_named("file-freeze-"), 0) << "a freeze thread while the file plays";

  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(file_source::mirror_playback_control("fz-out", "pause"));  // a consumer id names its source
  EXPECT_TRUE(err.wait_for("[FILE-BRIDGE] fz-out mode=Paused (freeze on)"));
  EXPECT_EQ(threads_named("file-freeze-"), 1);
  std::uint64_t before = bytes_sent("fz-out");
  std::this_thread::sleep_for(2500ms);
  EXPECT_GT(bytes_sent("fz-out"), before + 5000) << "the output went quiet while paused";
  ASSERT_TRUE(file_source::mirror_playback_control("fz", "play"));
  EXPECT_TRUE(err.wait_for("[FILE-BRIDGE] fz-out mode=Live (freeze off)"));
  EXPECT_EQ(threads_named("file-freeze-"), 0) << "the freeze thread outlived the pause";
  std::this_thread::sleep_for(1200ms);

  auto stats = file_source::file_consumer_stats("fz-out");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["fpsNum"], 25);
  EXPECT_EQ((*stats)["fpsDen"], 1);
  EXPECT_EQ((*stats)["bitrateBpsConfigured"], 5000000);
  EXPECT_GT((*stats)["uptimeMs"].get<std::uint64_t>(), 4000u);

  auto removed = file_source::remove_file_consumer({{"consumerId", "fz-out"}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["status"], "removed");
  EXPECT_EQ(file_source::file_consumer_stats("fz-out"), std::nullopt);
  EXPECT_TRUE(err.wait_for("Consumer fz-out torn down (pipeline NULLed, srtsink socket closed)"));
  receiver.stop();
  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", "fz"}}));

  // The flow diagnostics saw the re-sent frames while paused.
  // (The last paused line: an earlier one may cover the start.)
  std::string text = err.text();
  const std::regex paused_line(R"(\[FLOW\] fz-out mode=Paused vsrc=\d+\(\+(\d+)\))");
  int resent = -1;
  for (std::sregex_iterator it(text.begin(), text.end(), paused_line), end; it != end; ++it) resent = std::stoi((*it)[1]);
  EXPECT_NEAR(resent, 50, 6) << "frames re-sent in 2 s while paused";
  // While bytes go out, the muxer's output and the sink's input count them
  // (the muxer pushes them in buffer lists).
  const std::regex counts_line(R"(\[FLOW\] fz-out .* muxout=(\d+) sink=(\d+)\(\+\d+\) wire=(\d+))");
  int lines_with_bytes = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), counts_line), end; it != end; ++it) {
    if (std::stoull((*it)[3]) == 0) continue;
    ++lines_with_bytes;
    EXPECT_GT(std::stoull((*it)[1]), 0u) << it->str();
    EXPECT_GT(std::stoull((*it)[2]), 0u) << it->str();
  }
  EXPECT_GT(lines_with_bytes, 0);
  EXPECT_NE(text.find("[FLOW-TOPO] fz-out "), std::string::npos);
  EXPECT_NE(text.find("[FLOW-MUXSEG] "), std::string::npos);

  // The receiver's recording, read by ffprobe: one frame every 40 ms
  // throughout, the pause included.
  // (The first half second belongs to the connection's start on a busy
  // machine.)
  auto frames = video_frames(rec);
  ASSERT_GT(frames.size(), 90u) << rec;
  int irregular = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i - 1].pts - frames.front().pts < 0.5) continue;
    if (std::fabs(frames[i].pts - frames[i - 1].pts - 0.040) > 0.002) ++irregular;
  }
  EXPECT_EQ(irregular, 0) << frames.size() << " frames";

  // ffmpeg sees the frozen picture for the length of the pause, and the
  // first frame after it is a keyframe.
  auto freezes = detected(rec, "freezedetect=n=-50dB:d=1", "v", "lavfi.freezedetect.freeze");
  ASSERT_EQ(freezes.size(), 1u);
  EXPECT_NEAR(freezes[0].second - freezes[0].first, 2.5, 0.3);
  // (The keyframe goes with the file's first new picture, not with a
  // repeat of the frozen one before it.)
  EXPECT_TRUE(keyframe_at(frames, freezes[0].second)) << "no keyframe at " << freezes[0].second;

  // Silence for the pause, and audio timestamps that keep rising.
  auto silences = detected(rec, "silencedetect=n=-50dB:d=1", "a", "silence");
  ASSERT_EQ(silences.size(), 1u);
  EXPECT_NEAR(silences[0].second - silences[0].first, 2.5, 0.3);
  EXPECT_NEAR(silences[0].first, freezes[0].first, 0.3);
  // (What arrived before the first picture belongs to the connection's
  // start, not to the file.)
  auto audio = audio_packet_times(rec);
  ASSERT_GT(audio.size(), 100u);
  double worst_gap = 0;
  for (std::size_t i = 1; i < audio.size(); ++i) {
    EXPECT_GT(audio[i], audio[i - 1]);
    if (audio[i - 1] >= frames.front().pts) worst_gap = std::max(worst_gap, audio[i] - audio[i - 1]);
  }
  EXPECT_LT(worst_gap, 0.05);
}

TEST(FreezeBridge, SpeedKeepsThePitchOnlyWhenAsked) {
  const Fixture& f = fixture("h264_bframes");
  struct Case {
    bool keep_pitch;
    double tone;
  } cases[] = {{true, 440.0}, {false, 880.0}};
  int n = 1;
  for (const auto& k : cases) {
    const std::string src = "pitch" + std::to_string(n), id = "pitch-out" + std::to_string(n);
    auto rec = work_dir() / (id + ".ts");
    SrtRecorder receiver(port(n), rec);
    ASSERT_TRUE(file_source::start_file_source({{"sourceId", src}, {"filePath", f.file}, {"loopEnabled", true}}));
    EXPECT_TRUE(file_source::mirror_set_keep_pitch(src, k.keep_pitch));
    EXPECT_TRUE(file_source::mirror_set_speed(src, 2.0));
    add_consumer(src, id, port(n));
    ASSERT_TRUE(wait_until([&] { return connected(id); }, 10s));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(file_source::remove_file_consumer({{"consumerId", id}}));
    receiver.stop();
    ASSERT_TRUE(file_source::stop_file_source({{"sourceId", src}}));
    auto frames = video_frames(rec);
    ASSERT_GT(frames.size(), 40u);
    EXPECT_NEAR(tone_frequency(rec, frames.front().pts + 0.2, 1.0), k.tone, k.tone * 0.08)
        << "keepPitch " << k.keep_pitch;
    ++n;
  }
}

}  // namespace
