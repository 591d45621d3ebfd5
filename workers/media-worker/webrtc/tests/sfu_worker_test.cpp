// SFU publisher through the real worker and the webrtcsink stand-in, which
// records what it would publish; ffprobe reads the recordings. RTP inputs
// are fed by ffmpeg.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ffmpeg_rtp.h"
#include "signal_peers.h"
#include "test_ports.h"
#include "worker_test.h"

namespace {

using namespace std::chrono_literals;
namespace peers = zentor::testing::signal_peers;
using zentor::testing::FfmpegRtp;
using Json = nlohmann::json;
using zentor::testing::WorkerProcess;

// The RTP inputs bind on this machine's loopback, beside other test processes.
int port(int n) { return zentor::testing::ports::fixed(n); }

// The directory is made on the first call and kept in a static, so the path handed to the worker
// and the path the tests read from are the same.
peers::fs::path record_dir() {
  static const auto dir = peers::scratch_dir("sfu-record");
  return dir;
}

// The recording directory reaches the sink through the worker's environment, so it has to be set
// before the process starts; that is why it goes into the constructor options of the fixture.
WorkerProcess::Options recording() {
  WorkerProcess::Options o;
  o.env.emplace_back("ZENTOR_WEBRTCSINK_RECORD_DIR", record_dir().string());
  return o;
}


class SfuWorker : public zentor::testing::WorkerTest {
 protected:
  SfuWorker() : WorkerTest(ZENTOR_WORKER_PATH, recording()) {}
};

// Counting frames makes ffprobe decode the whole file. Parsing runs with exceptions off: if
// ffprobe prints nothing usable, the result is an empty array, and the caller's frame count stays
// 0 and fails there.
Json probe(const peers::fs::path& file) {
  auto j = Json::parse(peers::run("ffprobe -v error -count_frames -show_streams -of json '" + file.string() + "'"),
                       nullptr, false);
  return j.is_object() ? j.value("streams", Json::array()) : Json::array();
}

// Creates three publishers side by side, lets them record, stops them and only then inspects the
// files. For a stream id such as "card-h264" the sink leaves two: card-h264.json with its settings
// and inputs, and card-h264.ts with the recorded media.
TEST_F(SfuWorker, PublishesTestCardAndLocalRtpThroughWebrtcsink) {
  struct Case {
    const char* id;
    Json params;
    const char* impl;
    // Decides three expectations together: one audio pad on the sink, raw audio arriving at it,
    // and an audio stream in the recording.
    bool audio;
    int width;
    const char* video_caps;  // what the sink's video pad is given
    Json encoder;            // the encoder in front of it and what was set away from its defaults; null: none
  };
  const Case cases[] = {
      // The low-latency live H.264 settings at 400 kbit/s.
      {"card-h264",
       {{"resolution", {{"width", 320}, {"height", 240}}}, {"framerate", 25}, {"bitrate", 400000}},
       "SFU1",
       false,
       320,
       "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au",
       {{"factory", "x264enc"},
        {"properties",
         {{"bitrate", "400"}, {"key-int-max", "30"}, {"speed-preset", "superfast"}, {"tune", "zerolatency"},
          {"vbv-buf-capacity", "200"}}}}},
      // VP8 at the default 2500 kbit/s, real-time deadline, fastest.
      {"card-vp8",
       {{"codec", "vp8"}, {"resolution", {{"width", 256}, {"height", 144}}}, {"framerate", 25}},
       "SFU1",
       false,
       256,
       "video/x-vp8",
       {{"factory", "vp8enc"}, {"properties", {{"target-bitrate", "2500000"}, {"deadline", "1"}, {"cpu-used", "8"}}}}},
      // The sender's H.264 passes through: nothing here encodes it.
      {"rtp-ndi",
       {{"sourceType", "ndi"},
        {"includeAudio", true},
        {"ndiEndpoint", {{"videoPort", port(0)}, {"audioPort", port(1)}}}},
       "SFU2",
       true,
       320,
       "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au",
       nullptr},
  };
  // Both senders run until the test ends, though only the "rtp-ndi" case takes its input from
  // them. The video has a key frame every 25 pictures at 25 per second, so a receiver that joins
  // late waits about a second for one.
  FfmpegRtp video(port(0), false);
  FfmpegRtp audio(port(1), true);
  for (const auto& c : cases) {
    Json cmd = {{"command", "sfu-create"}, {"streamId", c.id}};
    cmd.update(c.params);
    ASSERT_EQ(ok(cmd), (Json{{"status", "created"}, {"streamId", c.id}})) << c.id;
  }
  // The repeated id asks for VP8 on purpose: the encoder check further down still expects x264enc
  // for "card-h264", so a create that replaced the running pipeline would be noticed.
  EXPECT_EQ(ok({{"command", "sfu-create"}, {"streamId", "card-h264"}, {"codec", "vp8"}}),
            (Json{{"status", "exists"}, {"streamId", "card-h264"}}));
  auto listed = ok({{"command", "sfu-list"}})["pipelines"];
  EXPECT_EQ(listed.size(), 3u) << listed;
  for (const auto& e : listed) EXPECT_GE(e["uptime"].get<double>(), 0.0);

  // The RTP inputs listen on loopback only.
  auto sockets = peers::run("ss -Hlun 'sport = :" + std::to_string(port(0)) + "'");
  EXPECT_NE(sockets.find("127.0.0.1:" + std::to_string(port(0))), std::string::npos) << sockets;

  for (const auto& c : cases) {
    auto file = record_dir() / (std::string(c.id) + ".ts");
    // Each stream gets its own 20 s limit. Running out of time is not a failure here; a recording
    // that stayed too short shows up in the frame count below.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (peers::size_of(file) < 150000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(ok({{"command", "sfu-stop"}, {"streamId", c.id}}), (Json{{"status", "stopped"}, {"streamId", c.id}}));
  }
  // A second stop finds no entry, which shows that the first one removed the stream and did not
  // merely halt it.
  EXPECT_EQ(ok({{"command", "sfu-stop"}, {"streamId", "card-h264"}})["status"], "not_found");
  EXPECT_EQ(ok({{"command", "sfu-list"}}), (Json{{"pipelines", Json::array()}}));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::ifstream in(record_dir() / (std::string(c.id) + ".json"));
    Json settings = Json::parse(in, nullptr, false);
    EXPECT_EQ(settings.value("impl", ""), c.impl) << settings;
    EXPECT_EQ(settings.value("signaller-uri", ""), "ws://127.0.0.1:19001");
    // The fallback values here and for do-fec are deliberately wrong ones: a setting missing from
    // the record reads as -1 or true and fails, instead of passing as disabled.
    EXPECT_EQ(settings.value("congestion-control", -1), 0);  // disabled
    EXPECT_EQ(settings.value("do-fec", true), false);
    EXPECT_EQ(settings.value("audio-pads", 0), c.audio ? 1 : 0);
    // What the sink was given, before its own re-encode for the recording.
    const Json inputs = settings.value("inputs", Json::array());
    // Points into `inputs`, which therefore has to stay alive and unchanged until the last use of
    // `video`.
    const Json* video = nullptr;
    for (const auto& i : inputs) {
      if (i.value("pad", "") == "video_0") video = &i;
    }
    ASSERT_NE(video, nullptr) << settings;
    const std::string caps = video->value("caps", "");
    // A prefix comparison, because the caps may go on with further fields such as the size.
    EXPECT_EQ(caps.rfind(c.video_caps, 0), 0u) << caps;
    if (c.encoder.is_null()) {
      EXPECT_TRUE((*video)["encoder"].is_null()) << *video;
    } else {
      EXPECT_EQ((*video)["encoder"].value("factory", ""), c.encoder["factory"]) << *video;
      // Only the listed properties are compared, and others in the record are ignored. One left at
      // its default is absent, reads as "(default)" and fails. Values are strings in the encoder's
      // own unit: 400000 bit/s is "400" for x264enc, which counts in kbit/s, while vp8enc takes
      // bit/s and shows "2500000".
      for (const auto& [name, value] : c.encoder["properties"].items()) {
        EXPECT_EQ((*video)["encoder"]["properties"].value(name, "(default)"), value) << name << " in " << *video;
      }
    }
    bool audio_in = false;
    for (const auto& i : inputs) {
      // The sender delivers Opus, so raw caps on this pad mean that the audio was decoded before
      // it reached the sink, unlike the H.264 video, which is passed on as it came.
      if (i.value("pad", "") == "audio_0") audio_in = i.value("caps", "").rfind("audio/x-raw", 0) == 0;
    }
    EXPECT_EQ(audio_in, c.audio) << inputs;
    auto streams = probe(record_dir() / (std::string(c.id) + ".ts"));
    bool saw_audio = false;
    int frames = 0;
    for (const auto& s : streams) {
      if (s.value("codec_type", "") == "audio") saw_audio = true;
      if (s.value("codec_type", "") == "video") {
        EXPECT_EQ(s.value("width", 0), c.width);
        // ffprobe writes this count as a JSON string, hence the conversion; a stream without it
        // counts as 0.
        frames = std::atoi(s.value("nb_read_frames", "0").c_str());
      }
    }
    // More than one second of pictures at 25 per second.
    EXPECT_GT(frames, 25) << streams;
    EXPECT_EQ(saw_audio, c.audio) << streams;
  }
}

// Goes from requests refused for their parameters to one that fails only when its pipeline is
// started. The empty list at the end covers them together: none of the ids "a" to "e" may stay
// registered, not even "e", which got furthest.
TEST_F(SfuWorker, RefusedCreationsLeaveNothingBehind) {
  struct Case {
    Json params;
    std::string error;
  };
  // Case "b" gives its port as the string "5000", which is treated like a missing port: the worker
  // wants a JSON number. Case "c" leaves out the socket path altogether, and the error names the
  // full key.
  const Case cases[] = {
      {Json::object(), "Missing streamId"},
      {{{"streamId", "a"}, {"sourceType", "carrier-pigeon"}}, "Unsupported source type: carrier-pigeon"},
      {{{"streamId", "b"}, {"sourceType", "rtp-udp"}, {"rtpIngest", {{"videoPort", "5000"}}}},
       "No video port found in config"},
      {{{"streamId", "c"}, {"sourceType", "rtp-file"}}, "Missing fileSfuSocketPaths.videoSfuSocketPath in config"},
      {{{"streamId", "d"}, {"sourceType", "rtp-file"}, {"fileSfuSocketPaths", {{"videoSfuSocketPath", ""}}}},
       "FILE source has no shared-memory taps on this platform"},
  };
  for (const auto& c : cases) {
    Json cmd = {{"command", "sfu-create"}};
    cmd.update(c.params);
    EXPECT_EQ(error(cmd), c.error) << cmd.dump();
  }
  // A file tap that is not there: the reply keeps its text, and the log of
  // the failed command carries the cause the pipeline reported.
  EXPECT_EQ(error({{"command", "sfu-create"},
                   {"streamId", "e"},
                   {"sourceType", "rtp-file"},
                   {"fileSfuSocketPaths", {{"videoSfuSocketPath", "/nonexistent/sfu-video.sock"}}}}),
            "Failed to set pipeline to PLAYING");
  // The reply above has to match exactly and so ends at PLAYING; the colon and space after the
  // same text in the log are what show that a cause is appended there.
  EXPECT_TRUE(w.wait_stderr("command=sfu-create error=Failed to set pipeline to PLAYING: ", 5s));
  EXPECT_EQ(ok({{"command", "sfu-list"}}), (Json{{"pipelines", Json::array()}}));
  EXPECT_EQ(error({{"command", "sfu-stop"}}), "Missing streamId");
}

}  // namespace
