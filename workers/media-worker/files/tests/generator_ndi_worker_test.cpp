// A generator stream published as NDI through the real worker, with the
// stand-in NDI elements (GST_PLUGIN_PATH) that find senders by name: the
// worker takes its own NDI output back in as an NDI input and sends it to an
// SRT listener (srt-live-transmit); ffprobe and ffmpeg read the recording.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "signal_peers.h"
#include "srt_loopback.h"
#include "worker_test.h"

using zentor::testing::WorkerProcess;
using namespace zentor::testing::signal_peers;
using zentor::testing::srt_loopback::port;
using zentor::testing::srt_loopback::wait_until;
using namespace std::chrono_literals;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;

// The stand-in NDI senders of this test process live in a directory of
// their own; the worker inherits the setting.
const fs::path kSenders = [] {
  fs::path d = scratch_dir("gen-ndi") / "senders";
  setenv("ZENTOR_NDI_STANDIN_DIR", d.c_str(), 1);
  return d;
}();

class GeneratorNdi : public zentor::testing::WorkerTest {
 protected:
  GeneratorNdi() : WorkerTest(kWorker) {}
};

TEST_F(GeneratorNdi, TheStreamIsPublishedAsNdiWithItsTone) {
  Json added = ok({{"command", "generator-add-ndi-consumer"},
                   {"consumerId", "gndi"},
                   {"streamId", "gn"},
                   {"width", 320},
                   {"height", 240},
                   {"signal", kBt709},
                   {"ndiOutputName", "Gen program"}});
  EXPECT_EQ(added,
            (Json{{"consumerId", "gndi"}, {"ndiOutputName", "Gen program"}, {"status", "ok"}, {"streamId", "gn"}}));
  EXPECT_TRUE(w.wait_stderr("[GEN] NDI consumer gndi setup complete -> Gen program", 5s));

  // The NDI output comes back in as an NDI input and leaves over SRT.
  const auto file = scratch_dir("gen-ndi-rec") / "out.ts";
  const int out = port(0);
  SrtRecorder recorder(out, file);
  ok({{"command", "ndi-add-srt-consumer"},
      {"consumerId", "back"},
      {"ndiSource", "Gen program"},
      {"srtUrl", "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller"},
      {"bitrate", 500000},
      {"includeAudio", true}});
  EXPECT_TRUE(wait_until([&] { return size_of(file) > 100 * 1024; }, 40s)) << size_of(file) << " bytes";

  // An NDI output has no SRT sink: no bytes, no loss, and the fallback rate.
  Json s = ok({{"command", "srt-consumer-stats"}, {"consumerId", "gndi"}});
  s.erase("uptimeMs");
  EXPECT_EQ(s, (Json{{"bitrateBpsConfigured", 0},
                     {"bytesSentTotal", 0},
                     {"consumerId", "gndi"},
                     {"fpsApprox", 25.0},
                     {"fpsDen", 1},
                     {"fpsNum", 25},
                     {"packetsSentLost", 0},
                     {"srtConnected", true},
                     {"tc", nullptr}}));

  ok({{"command", "ndi-remove-consumer"}, {"consumerId", "back"}});
  recorder.stop();
  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "gndi"}}).value("status", ""), "removed");

  EXPECT_EQ(stream_types(file), (std::vector<std::string>{"video", "audio"}));
  Json p = probe_frames(file);
  ASSERT_TRUE(p.is_object());
  ASSERT_FALSE(p.value("frames", Json::array()).empty());
  EXPECT_EQ(p["frames"].back().value("width", 0), 320);
  EXPECT_EQ(p["frames"].back().value("height", 0), 240);
  // ffmpeg decodes the frames ffprobe lists.
  const Decoded decoded = decode_video(file);
  EXPECT_GE(decoded.frames * 10, p["frames"].size() * 9) << decoded.errors;
  if (!decoded.errors.empty()) std::cout << "ffmpeg reported: " << decoded.errors;
}

TEST_F(GeneratorNdi, RefusalsNameTheKey) {
  EXPECT_EQ(error({{"command", "generator-add-ndi-consumer"}, {"consumerId", "n"}, {"streamId", "s"}}),
            "Missing ndiOutputName");
  EXPECT_EQ(error({{"command", "generator-add-ndi-consumer"},
                   {"consumerId", "n"},
                   {"streamId", "s"},
                   {"ndiOutputName", "x"},
                   {"ocioTransform", 5}}),
            "ocioTransform must be an object");
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "s"}}).value("status", ""), "not-found");
}

}  // namespace
