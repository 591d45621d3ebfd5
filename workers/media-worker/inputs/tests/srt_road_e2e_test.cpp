// The SRT main road end to end through the real worker: a live H.264 + AAC
// sender feeds the worker's SRT input, the app timecode clock runs freerun
// from a known start, and two transcoding SRT outputs (H.264, and H.265 in
// HDR10) reach two listeners that record what they get. ffprobe then reads
// each recording back: codec, decoded frames, audio, the timecode SEI and,
// for HDR10, the colour description and static metadata.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "outside_peer.h"
#include "srt_loopback.h"
#include "worker_process.h"

using zentor::testing::WorkerProcess;
using namespace zentor::testing::srt_loopback;
using zentor::testing::outside::run;
using zentor::testing::outside::size_of;
using Json = nlohmann::json;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;

// What ffprobe says about a recording: its streams and the decoded video
// frames (with their side data), or a discarded value when ffprobe failed.
Json probe(const std::filesystem::path& file) {
  return Json::parse(run("ffprobe -v error -of json -show_streams -show_frames -select_streams v:0 '" +
                         file.string() + "' 2>/dev/null"),
                     nullptr, false);
}

// True when the file has an audio stream.
bool has_audio(const std::filesystem::path& file) {
  return run("ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 '" + file.string() +
             "' 2>/dev/null")
             .find("audio") != std::string::npos;
}

// Timecode values of the frames' timecode side data, in frame order.
std::vector<std::string> timecodes(const Json& probed) {
  std::vector<std::string> tcs;
  for (const auto& fr : probed.value("frames", Json::array())) {
    for (const auto& sd : fr.value("side_data_list", Json::array())) {
      for (const auto& tc : sd.value("timecodes", Json::array())) tcs.push_back(tc.value("value", ""));
    }
  }
  return tcs;
}

// The first frame side data of a type, or null.
Json first_side_data(const Json& probed, const std::string& type) {
  for (const auto& fr : probed.value("frames", Json::array())) {
    for (const auto& sd : fr.value("side_data_list", Json::array())) {
      if (sd.value("side_data_type", "") == type) return sd;
    }
  }
  return Json();
}

// Side-data types seen on any frame.
std::set<std::string> side_data_types(const Json& probed) {
  std::set<std::string> types;
  for (const auto& fr : probed.value("frames", Json::array())) {
    for (const auto& sd : fr.value("side_data_list", Json::array())) types.insert(sd.value("side_data_type", ""));
  }
  return types;
}

TEST(SrtRoad, AppTimecodeAndHdr10ReachTwoRecordedListeners) {
  WorkerProcess w{kWorker};
  ASSERT_TRUE(w.wait_first_line(30s));
  auto ok = [&](Json cmd) {
    auto r = w.request(cmd, 30s);
    if (!r || !r->contains("data")) {
      ADD_FAILURE() << cmd.dump() << " -> " << (r ? r->dump() : "no reply");
      return Json();
    }
    return (*r)["data"];
  };

  const auto dir = std::filesystem::temp_directory_path() / ("srt-road-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto rec264 = dir / "h264.ts", rec265 = dir / "h265.ts";
  const int in = port(0), out264 = port(1), out265 = port(2);

  auto snd = sender(in);
  auto record = [&](int p, const std::filesystem::path& file) {
    auto r = std::make_unique<Pipeline>("srtsrc latency=120 uri=\"" + url(p, "listener") +
                                        "\" ! queue ! filesink name=out sync=false async=false location=\"" +
                                        file.string() + "\"");
    r->play();
    return r;
  };
  auto r264 = record(out264, rec264);
  auto r265 = record(out265, rec265);

  Json clock = ok({{"command", "set-app-tc"}, {"mode", "freerun"}, {"startTc", "10:00:00:00"}, {"fps", 25}});
  EXPECT_EQ(clock.value("source", ""), "freerun") << clock.dump();

  const std::string src = url(in, "caller");
  const Json tc{{"includeAudio", true}, {"tcMode", "app"}, {"tcStamperSource", "app"}};
  Json a = tc;
  a.update({{"command", "srt-add-srt-consumer"},
            {"consumerId", "road264"},
            {"srcUrl", src},
            {"srtUrl", url(out264, "caller")},
            {"codec", "h264"}});
  Json b = tc;
  b.update({{"command", "srt-add-srt-consumer"},
            {"consumerId", "road265"},
            {"srcUrl", src},
            {"srtUrl", url(out265, "caller")},
            {"codec", "h265"},
            {"hdrMode", "hdr10"},
            {"bitDepth", 10},
            {"colorPrimaries", "bt2020"},
            {"colorTransfer", "smpte2084"},
            {"colorMatrix", "bt2020"}});
  EXPECT_EQ(ok(a).value("status", ""), "ok");
  EXPECT_EQ(ok(b).value("status", ""), "ok");

  // Both listeners record until each file holds a few seconds of video.
  const std::uintmax_t enough = 150 * 1024;
  EXPECT_TRUE(wait_until([&] { return size_of(rec264) > enough && size_of(rec265) > enough; }, 60s))
      << "h264 " << size_of(rec264) << " bytes, h265 " << size_of(rec265) << " bytes";

  Json s264a = ok({{"command", "srt-consumer-stats"}, {"consumerId", "road264"}});
  Json s265a = ok({{"command", "srt-consumer-stats"}, {"consumerId", "road265"}});
  std::this_thread::sleep_for(1500ms);
  Json s264b = ok({{"command", "srt-consumer-stats"}, {"consumerId", "road264"}});
  Json s265b = ok({{"command", "srt-consumer-stats"}, {"consumerId", "road265"}});
  for (auto [before, after] : {std::pair{&s264a, &s264b}, std::pair{&s265a, &s265b}}) {
    SCOPED_TRACE(after->dump());
    EXPECT_EQ(after->value("srtConnected", false), true);
    EXPECT_GT(after->value("bytesSentTotal", std::uint64_t{0}), before->value("bytesSentTotal", std::uint64_t{0}));
    EXPECT_GT(after->value("uptimeMs", std::uint64_t{0}), before->value("uptimeMs", std::uint64_t{0}));
  }

  std::this_thread::sleep_for(1500ms);  // a few seconds recorded in all
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "road264"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "road265"}});
  r264->stop();
  r265->stop();
  snd->stop();

  struct Expect {
    std::filesystem::path file;
    std::string codec;
  };
  for (const auto& [file, codec] : {Expect{rec264, "h264"}, Expect{rec265, "hevc"}}) {
    SCOPED_TRACE(file.string());
    Json p = probe(file);
    ASSERT_TRUE(p.is_object()) << "ffprobe could not read the recording";
    ASSERT_FALSE(p.value("streams", Json::array()).empty());
    const Json& v = p["streams"][0];
    EXPECT_EQ(v.value("codec_name", ""), codec);
    EXPECT_GT(p.value("frames", Json::array()).size(), 0u) << "no decoded video frames";
    EXPECT_TRUE(has_audio(file));
    auto tcs = timecodes(p);
    std::cout << file.filename().string() << ": " << codec << " " << v.value("pix_fmt", "") << ", "
              << p["frames"].size() << " frames, timecodes " << (tcs.empty() ? "none" : tcs.front() + " .. " + tcs.back())
              << ", side data " << Json(side_data_types(p)).dump() << "\n";
    ASSERT_FALSE(tcs.empty()) << "no timecode SEI";
    EXPECT_EQ(tcs.front().rfind("10:00:", 0), 0u) << "first timecode " << tcs.front();
    if (codec == "hevc") {
      EXPECT_EQ(v.value("color_primaries", ""), "bt2020");
      EXPECT_EQ(v.value("color_transfer", ""), "smpte2084");
      EXPECT_EQ(v.value("pix_fmt", "").find("10le") != std::string::npos, true) << v.value("pix_fmt", "");
      // This command takes no mastering display or light level of its own:
      // the encoder carries the default BT.2020 / 1000-nit description.
      Json md = first_side_data(p, "Mastering display metadata");
      EXPECT_EQ(md.value("red_x", ""), "34000/50000") << md.dump();
      EXPECT_EQ(md.value("white_point_y", ""), "16450/50000") << md.dump();
      EXPECT_EQ(md.value("max_luminance", ""), "10000000/10000") << md.dump();
      EXPECT_EQ(md.value("min_luminance", ""), "1/10000") << md.dump();
      Json cll = first_side_data(p, "Content light level metadata");
      EXPECT_EQ(cll.value("max_content", 0), 1000) << cll.dump();
      EXPECT_EQ(cll.value("max_average", 0), 400) << cll.dump();
    }
  }

  if (::testing::Test::HasFailure()) {
    std::string err = w.stderr_text();
    std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 6000 ? err.size() - 6000 : 0) << "\n";
  } else {
    std::filesystem::remove_all(dir);
  }
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(30s), 0);
}

}  // namespace
