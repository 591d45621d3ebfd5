// The file-transport commands through the real worker: loading a file (the
// play clock, its preview server and the deferred preview seek), the state
// queries, a preview picture read back by ffprobe, every control driving the
// play clock and the Row Provider of the same id (frames on its tap stop and
// go), the legacy fallback to a Row Provider alone, stale generations and
// refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <fstream>
#include <future>

#include "row_peers.h"

using namespace zentor::testing::media;
using namespace zentor::testing::row;
using Json = nlohmann::json;

namespace {

bool accepts_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  std::vector<std::uint8_t> out(data, data + size);
  g_free(data);
  return out;
}

TEST(RowTransportWorker, LoadStateSnapshotAndPreviewPicture) {
  RowWorker k;
  const Fixture& clip = fixture("h264_bframes");  // 4 s, 25 fps, AAC
  const std::string id = uid("load");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", "off"}});

  const Json load = k.ok({{"command", "file-transport-load"},
                          {"consumerId", id},
                          {"filePath", clip.file},
                          {"generation", 2},
                          {"loop", true}});
  EXPECT_EQ(load["consumerId"], id);
  EXPECT_NEAR(load["duration"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(load["width"], 320);
  EXPECT_EQ(load["height"], 240);
  EXPECT_EQ(load["frameRate"], 25.0);
  EXPECT_EQ(load["codec"], "h264");
  EXPECT_EQ(load["hasAudio"], true);
  EXPECT_EQ(load["loop"], true);
  EXPECT_EQ(load["playing"], true) << "the Row Provider of the id plays";
  EXPECT_EQ(load["resynced"], false);
  EXPECT_EQ(load["inPoint"], nullptr);
  EXPECT_EQ(load["probeInfo"]["video"]["pix_fmt"], "yuv420p");
  EXPECT_EQ(load["probeInfo"]["video"]["frame_rate"]["num"], 25);
  EXPECT_TRUE(load["probeInfo"]["video"].contains("color_range"));
  const int port = load["frameServerPort"].get<int>();
  EXPECT_TRUE(accepts_tcp(port));
  // The preview's own decode is brought to the transport once it runs.
  EXPECT_TRUE(k.w.wait_stderr("[native-worker] frame_server deferred seek \u2192", 5s));

  // The same file again: no new probe, and the same preview server.
  const std::size_t loads = k.count("[FileTransport] Loading file:");
  const Json again = k.ok({{"command", "file-transport-load"}, {"consumerId", id}, {"filePath", clip.file}});
  EXPECT_EQ(again["resynced"], true);
  EXPECT_EQ(again["frameServerPort"], port);
  EXPECT_EQ(k.count("[FileTransport] Loading file:"), loads);

  const Json state = k.ok({{"command", "file-transport-get-state"}, {"consumerId", id}});
  for (const char* key : {"codec", "duration", "filePath", "frameRate", "height", "inPoint", "keepPitch", "loopEnabled",
                          "outPoint", "playing", "position", "speed", "width", "previewAttached",
                          "previewSentPosition"}) {
    EXPECT_TRUE(state.contains(key)) << key;
  }
  EXPECT_EQ(state["previewAttached"], false);
  EXPECT_EQ(state["filePath"], clip.file);
  EXPECT_FALSE(state.contains("wirePosition")) << "no file source of this id";
  const Json snap = k.ok({{"command", "file-transport-snapshot"}, {"consumerId", id}});
  EXPECT_EQ(snap["authority"], "transport");
  EXPECT_GE(snap["position"].get<double>(), 0.0);
  EXPECT_LE(snap["position"].get<double>(), 4.0);

  // A picture past the end is the last frame; the default size 640 x 360.
  const Json preview =
      k.ok({{"command", "file-transport-get-preview"}, {"consumerId", id}, {"timestamp", 100.0}});
  EXPECT_NEAR(preview["timestamp"].get<double>(), 4.0 - 1.0 / 25, 1e-6);
  EXPECT_EQ(preview["width"], 640);
  EXPECT_EQ(preview["height"], 360);
  EXPECT_EQ(preview["format"], "jpeg");
  const auto jpeg = base64_decode(preview["data"].get<std::string>());
  const auto file = work_dir() / (id + ".jpg");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                              static_cast<std::streamsize>(jpeg.size()));
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file.string() + "'"),
            "mjpeg,640,360\n");
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1"), "");
  EXPECT_EQ(k.error({{"command", "file-transport-get-preview"}, {"consumerId", id}, {"width", 0}}),
            "Invalid width: must be 1 to 8192");

  // Released: the transport and its preview server go.
  k.ok({{"command", "remove-consumer"}, {"consumerId", id}, {"release", true}, {"generation", 2}});
  EXPECT_EQ(k.error({{"command", "file-transport-get-state"}, {"consumerId", id}}), "Player not found");
  EXPECT_TRUE(wait_until([&] { return !accepts_tcp(port); }, 3s));
  EXPECT_EQ(k.error({{"command", "file-transport-load"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 2}}),
            "file-transport-load superseded: " + id + " was released at generation 2 (load was 2)");
  k.ok({{"command", "file-transport-load"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 3}});
  EXPECT_EQ(k.error({{"command", "file-transport-seek"}, {"consumerId", id}, {"position", 1}, {"generation", 1}}),
            "command superseded: " + id + " retired at generation Some(2), rebuilt at Some(3) (command was 1)");
}

// A preview-only player (no Row Provider, no file source): the host resyncs
// by loading the same file again, which keeps the transport's own playing
// flag and position.
TEST(RowTransportWorker, ReloadingTheSameFileKeepsAPreviewOnlyPlayerPlayingOrPaused) {
  RowWorker k;
  const Fixture& clip = fixture("h264_bframes");  // 4 s
  const std::string id = uid("resync");
  auto cmd = [&](Json c) {
    c["consumerId"] = id;
    return k.ok(c);
  };
  const Json load = cmd({{"command", "file-transport-load"}, {"filePath", clip.file}});
  EXPECT_EQ(load["playing"], false);
  cmd({{"command", "file-transport-seek"}, {"position", 1.0}});
  cmd({{"command", "file-transport-play"}});

  const Json again = cmd({{"command", "file-transport-load"}, {"filePath", clip.file}});
  EXPECT_EQ(again["resynced"], true);
  EXPECT_EQ(again["playing"], true) << again.dump();
  EXPECT_GE(again["position"].get<double>(), 1.0);
  std::this_thread::sleep_for(400ms);
  const Json state = cmd({{"command", "file-transport-get-state"}});
  EXPECT_EQ(state["playing"], true) << state.dump();
  EXPECT_GT(state["position"].get<double>(), again["position"].get<double>()) << "the play clock stood still";

  const Json paused = cmd({{"command", "file-transport-pause"}});
  const Json reloaded = cmd({{"command", "file-transport-load"}, {"filePath", clip.file}});
  EXPECT_EQ(reloaded["playing"], false);
  EXPECT_NEAR(reloaded["position"].get<double>(), paused["pausedAt"].get<double>(), 1e-6);
}

TEST(RowTransportWorker, ControlsDriveThePlayClockAndTheRowProvider) {
  RowWorker k;
  const Fixture& clip = fixture("h264_bframes");
  const std::string id = uid("ctl");
  TapReader video(tap(id, "_srt_video"), work_dir() / (id + ".h264"));
  auto started = std::async(std::launch::async, [&] { return video.start(); });
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", "off"}});
  ASSERT_TRUE(started.get());
  k.ok({{"command", "file-transport-load"}, {"consumerId", id}, {"filePath", clip.file}});
  auto cmd = [&](Json c) {
    c["consumerId"] = id;
    return k.ok(c);
  };
  auto row = [&] { return cmd({{"command", "query-state"}}); };
  auto flowing = [&](std::chrono::milliseconds wait) {
    const std::size_t before = video.count();
    std::this_thread::sleep_for(wait);
    return video.count() - before;
  };

  std::this_thread::sleep_for(300ms);
  const Json paused = cmd({{"command", "file-transport-pause"}});
  EXPECT_EQ(paused["playing"], false);
  const double at = paused["pausedAt"].get<double>();
  EXPECT_NEAR(at * 25, std::round(at * 25), 1e-6) << "on the frame grid";
  EXPECT_FALSE(row()["playing"].get<bool>());
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(flowing(500ms), 1u);

  EXPECT_EQ(cmd({{"command", "file-transport-play"}}),
            (Json{{"playing", true}, {"restartedFromEnd", false}, {"success", true}}));
  EXPECT_TRUE(row()["playing"].get<bool>());
  EXPECT_GT(flowing(500ms), 5u);

  // While playing the clock has moved on a little by the time it answers.
  EXPECT_NEAR(cmd({{"command", "file-transport-seek"}, {"position", 2.0}})["position"].get<double>(), 2.0, 0.05);
  const double row_at = row()["position"].get<double>();
  EXPECT_GE(row_at, 1.9);
  EXPECT_LT(row_at, 2.8);

  EXPECT_EQ(cmd({{"command", "file-transport-set-speed"}, {"speed", 8}})["speed"], 4.0);
  EXPECT_EQ(row()["speed"], 4.0);
  EXPECT_EQ(cmd({{"command", "file-transport-set-speed"}, {"speed", 1}})["speed"], 1.0);
  EXPECT_EQ(cmd({{"command", "file-transport-set-loop"}}), (Json{{"loop", false}, {"success", true}}));
  EXPECT_EQ(cmd({{"command", "file-transport-set-keep-pitch"}}), (Json{{"keepPitch", true}, {"success", true}}));
  EXPECT_EQ(cmd({{"command", "file-transport-set-keep-pitch"}, {"enabled", false}})["keepPitch"], false);

  // An in point without a position is the clock's position; the Row
  // Provider's is cleared.
  cmd({{"command", "set-in-point"}, {"inPoint", 1.0}});
  EXPECT_TRUE(cmd({{"command", "file-transport-set-in-point"}})["inPoint"].is_number());
  EXPECT_FALSE(row().contains("inPoint"));
  EXPECT_EQ(cmd({{"command", "file-transport-set-out-point"}, {"position", 3.5}})["outPoint"], 3.5);
  EXPECT_EQ(row()["outPoint"], 3.5);
  EXPECT_EQ(cmd({{"command", "file-transport-clear-in-out"}}),
            (Json{{"inPoint", nullptr}, {"outPoint", nullptr}, {"success", true}}));
  EXPECT_FALSE(row().contains("outPoint"));

  // Jumps and frame steps of the play clock; steps stop at the duration.
  cmd({{"command", "file-transport-pause"}});
  EXPECT_NEAR(cmd({{"command", "file-transport-go-to-end"}})["position"].get<double>(), 3.9, 1e-9);
  EXPECT_NEAR(cmd({{"command", "file-transport-step-forward"}})["position"].get<double>(), 3.94, 1e-9);
  cmd({{"command", "file-transport-step-forward"}});
  cmd({{"command", "file-transport-step-forward"}});
  EXPECT_NEAR(cmd({{"command", "file-transport-step-forward"}})["position"].get<double>(), 4.0, 1e-9);
  EXPECT_NEAR(cmd({{"command", "file-transport-step-backward"}})["position"].get<double>(), 3.96, 1e-9);
  // Play at the end starts over.
  EXPECT_EQ(cmd({{"command", "file-transport-play"}})["restartedFromEnd"], true);
  EXPECT_TRUE(k.w.wait_stderr("play at end \u2014 restarting from 0.000s", 3s));
  EXPECT_GT(flowing(500ms), 5u);
  EXPECT_NEAR(cmd({{"command", "file-transport-go-to-start"}})["position"].get<double>(), 0.0, 0.05);

  EXPECT_EQ(cmd({{"command", "file-transport-stop"}}), (Json{{"position", 0.0}, {"success", true}}));
  const Json stopped = row();
  EXPECT_TRUE(stopped["stopped"].get<bool>());
  EXPECT_FALSE(stopped["playing"].get<bool>());
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(flowing(500ms), 1u);

  // The play clock running past the end (no loop, no file source): the
  // state query holds it at the end.
  cmd({{"command", "file-transport-seek"}, {"position", 3.7}});
  cmd({{"command", "file-transport-play"}});
  std::this_thread::sleep_for(700ms);
  const Json ended = cmd({{"command", "file-transport-get-state"}});
  EXPECT_FALSE(ended["playing"].get<bool>());
  EXPECT_NEAR(ended["position"].get<double>(), 4.0, 0.1);

  struct Bad {
    Json cmd;
    std::string error;
  } bad[] = {
      {{{"command", "file-transport-play"}}, "Missing consumerId"},
      {{{"command", "file-transport-load"}, {"consumerId", id}}, "Missing filePath"},
      {{{"command", "file-transport-seek"}, {"consumerId", id}}, "Missing position"},
      {{{"command", "file-transport-set-speed"}, {"consumerId", id}}, "Missing speed"},
      {{{"command", "file-transport-pause"}, {"consumerId", uid("ghost")}}, "Player not found"},
      {{{"command", "file-transport-get-preview"}, {"consumerId", uid("ghost")}}, "Player not found"},
      {{{"command", "file-transport-snapshot"}, {"consumerId", uid("ghost")}}, "Row Provider not found"},
  };
  for (const auto& b : bad) EXPECT_EQ(k.error(b.cmd), b.error) << b.cmd.dump();
  video.stop();
}

TEST(RowTransportWorker, LegacyFallbackDrivesARowProviderAlone) {
  RowWorker k;
  const std::string id = uid("legacy");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", fixture("no_audio").file}, {"generation", 4}});
  auto cmd = [&](Json c) {
    c["consumerId"] = id;
    return k.ok(c);
  };
  EXPECT_EQ(k.error({{"command", "file-transport-pause"}, {"consumerId", id}}), "Player not found");
  EXPECT_EQ(cmd({{"command", "file-transport-pause"}, {"legacyFallback", true}}),
            (Json{{"accepted", true}, {"success", true}}));
  // Carried out at once: the answer comes after the pipeline paused.
  EXPECT_FALSE(cmd({{"command", "query-state"}})["playing"].get<bool>());
  EXPECT_EQ(cmd({{"command", "file-transport-set-loop"}, {"legacyFallback", true}, {"enabled", true}}),
            (Json{{"loop", true}, {"success", true}}));
  EXPECT_TRUE(cmd({{"command", "query-state"}})["loop"].get<bool>());
  EXPECT_EQ(cmd({{"command", "file-transport-seek"}, {"legacyFallback", true}, {"position", 1.0}})["position"], 1.0);
  EXPECT_EQ(cmd({{"command", "file-transport-set-keep-pitch"}, {"legacyFallback", true}})["keepPitch"], true);
  EXPECT_EQ(k.error({{"command", "file-transport-play"}, {"consumerId", id}, {"legacyFallback", true}, {"generation", 3}}),
            "command superseded: " + id + " retired at generation None, rebuilt at Some(4) (command was 3)");
  cmd({{"command", "file-transport-play"}, {"legacyFallback", true}});
  EXPECT_TRUE(cmd({{"command", "query-state"}})["playing"].get<bool>());
  const Json snap = cmd({{"command", "file-transport-snapshot"}});
  EXPECT_EQ(snap["authority"], "rowProvider");
  EXPECT_TRUE(snap.contains("scrubbing"));
}

}  // namespace
