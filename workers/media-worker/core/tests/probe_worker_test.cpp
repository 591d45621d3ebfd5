// "probe-file", "start-preview" and "stop-preview" through the real worker
// binary: every fixture's probe agrees with ffprobe on the same file, bad
// input is named, and the watchdog gives up on probes that hang and refuses
// new ones while too many hang.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "worker_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace zt = zentor::testing;

// GST_REGISTRY names a plugin cache file by process id, so test processes running side by side
// never write the same one, and the blocking type finder stays out of the user's own cache.
zt::WorkerProcess::Options worker_env() {
  zt::WorkerProcess::Options o;
  o.env = {{"GST_PLUGIN_PATH", ZENTOR_STUCK_MEDIA_PLUGIN_DIR},
           {"GST_REGISTRY", (fs::temp_directory_path() / ("zentor-probe-registry-" + std::to_string(getpid()) + ".bin"))
                                .string()}};
  return o;
}

// A time-out is recorded as a failure that does not stop the test, and an empty object comes back.
// The caller's own check for "data" or "error" then fails cleanly, since no optional is left to
// dereference.
json call(zt::WorkerProcess& w, json cmd, std::chrono::milliseconds limit = 30s) {
  auto r = w.request(std::move(cmd), limit);
  if (!r) {
    ADD_FAILURE() << "no reply within the limit";
    return json::object();
  }
  return *r;
}

// The result points into `probe`, so the caller must keep that object alive while using it. It is
// the first video stream, or null when the probe has no stream list or no video in it.
const json* video_stream(const json& probe) {
  if (!probe.is_object() || !probe.contains("streams")) return nullptr;
  for (const auto& s : probe["streams"]) {
    if (s.value("codec_type", "") == "video") return &s;
  }
  return nullptr;
}
// Null is an expected answer here: the fixture comparison takes it to mean that the file has no
// sound.
const json* audio_stream(const json& probe) {
  if (!probe.is_object() || !probe.contains("streams")) return nullptr;
  for (const auto& s : probe["streams"]) {
    if (s.value("codec_type", "") == "audio") return &s;
  }
  return nullptr;
}

// ffprobe writes "unknown" (or leaves the key out) where we write null.
json ffprobe_text(const json& s, const char* key) {
  // The default makes a missing key look like a written "unknown", so both come out as null and
  // any other text passes unchanged.
  const std::string v = s.value(key, "unknown");
  return v == "unknown" ? json(nullptr) : json(v);
}

// GoogleTest builds a new fixture object for each test, so each test has its own worker process.
// The probes left hanging by the watchdog test therefore cannot make another test's probes be
// refused.
class ProbeWorker : public ::testing::Test {
 protected:
  // The worker must have written its first line before a test sends commands. A failed assertion
  // here also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(worker_.wait_first_line(30s).has_value()); }
  zt::WorkerProcess worker_{ZENTOR_WORKER_BIN, worker_env()};
};

TEST_F(ProbeWorker, EveryFixtureAgreesWithFfprobe) {
  for (const auto& f : zt::fixture_table()) {
    SCOPED_TRACE(f.name);
    const fs::path file = zt::fixture(f.name);
    const json ref = zt::ffprobe(file);
    const json* rv = video_stream(ref);
    // `rv` is dereferenced throughout the checks below, so a fixture without video has to stop the
    // test here.
    ASSERT_NE(rv, nullptr) << "ffprobe cannot read the fixture";

    const json reply = call(worker_, {{"command", "probe-file"}, {"filePath", file.string()}});
    // Indexing a const json object with a key it lacks is undefined behaviour, so the key is
    // checked before `reply["data"]` is read.
    ASSERT_TRUE(reply.contains("data")) << reply.dump();
    const json& data = reply["data"];
    EXPECT_EQ(data["success"], true);
    const json& info = data["probeInfo"];
    const json& v = info["video"];

    EXPECT_EQ(v["codec"], (*rv)["codec_name"]);
    EXPECT_EQ(v["width"], (*rv)["width"]);
    EXPECT_EQ(v["height"], (*rv)["height"]);
    EXPECT_EQ(v["pix_fmt"], (*rv)["pix_fmt"]);
    EXPECT_EQ(v["color_primaries"], ffprobe_text(*rv, "color_primaries"));
    EXPECT_EQ(v["color_transfer"], ffprobe_text(*rv, "color_transfer"));
    EXPECT_EQ(v["color_space"], ffprobe_text(*rv, "color_space"));
    const json range = ffprobe_text(*rv, "color_range");
    // ffprobe's "pc" must be "full" in the reply and any other known range "limited". An unknown
    // range stays null and must not turn into "limited".
    EXPECT_EQ(v["color_range"], range.is_null() ? range : json(range == "pc" ? "full" : "limited"));
    // ffprobe gives a count and the worker a yes or no: 2 becomes true, while 0 or a missing key
    // becomes false.
    EXPECT_EQ(v["has_bframes"], (*rv).value("has_b_frames", 0) > 0);
    const std::string rate = (*rv)["r_frame_rate"];
    // The two numbers are joined and compared as text, so the fraction itself must match: 60/2
    // would fail against "30/1" although the rate is equal.
    EXPECT_EQ(fmt::format("{}/{}", v["frame_rate"]["num"].get<int>(), v["frame_rate"]["den"].get<int>()), rate);
    EXPECT_EQ(v["frame_rate"]["source"], "caps");
    const std::string field = (*rv).value("field_order", "progressive");
    // A missing field order counts as progressive. Any other value, such as "tt", must be reported
    // as "interleaved", whichever field comes first.
    EXPECT_EQ(v["interlace"], field == "progressive" ? "progressive" : "interleaved");
    // ffprobe writes the duration as text, so it is parsed first; the two may differ by up to 0.1
    // s.
    EXPECT_NEAR(info["duration"].get<double>(), std::stod(ref["format"]["duration"].get<std::string>()), 0.1);

    const json* ra = audio_stream(ref);
    // A silent file must still carry the "audio" key with null in it; leaving the key out fails.
    if (ra == nullptr) {
      ASSERT_TRUE(info.contains("audio"));
      EXPECT_TRUE(info["audio"].is_null());
    } else {
      ASSERT_TRUE(info["audio"].is_object()) << info.dump();
      EXPECT_EQ(info["audio"]["codec"], (*ra)["codec_name"]);
      // ffprobe writes the sample rate as a string, so the worker's number is turned into text:
      // 48000 must equal "48000".
      EXPECT_EQ(std::to_string(info["audio"]["sample_rate"].get<int>()), (*ra)["sample_rate"].get<std::string>());
      EXPECT_EQ(info["audio"]["channels"], (*ra)["channels"]);
    }
  }
}

TEST_F(ProbeWorker, ReplyShapeAndCodePoints) {
  // The HDR fixture: every key of the reply, with the H.273 code points.
  const json reply =
      call(worker_, {{"command", "probe-file"}, {"filePath", zt::fixture("hevc_10bit.mp4").string()}});
  ASSERT_TRUE(reply.contains("data")) << reply.dump();
  const json& v = reply["data"]["probeInfo"]["video"];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // A json object is walked in sorted key order, so this list must stay alphabetical. It is also
  // complete: a key added to the reply or dropped from it fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"bit_depth", "codec", "color_primaries", "color_primaries_code",
                                            "color_range", "color_range_code", "color_space", "color_space_code",
                                            "color_transfer", "color_transfer_code", "colorimetry",
                                            "content_light_level", "frame_rate", "has_bframes", "height", "interlace",
                                            "mastering_display", "pix_fmt", "width"}));
  EXPECT_EQ(v["bit_depth"], 10);
  EXPECT_EQ(v["color_primaries_code"], 9);
  EXPECT_EQ(v["color_transfer_code"], 16);
  EXPECT_EQ(v["color_space_code"], 9);
  EXPECT_EQ(v["color_range_code"], 1);

  const json full = call(worker_, {{"command", "probe-file"}, {"filePath", zt::fixture("full_range.mp4").string()}});
  // Full range must give 2 where the HDR fixture above gives 1, so the code really follows the
  // file.
  EXPECT_EQ(full["data"]["probeInfo"]["video"]["color_range_code"], 2) << full.dump();
}

// The first `size` bytes of `from`, written to `to`.
void write_head(const fs::path& from, const fs::path& to, std::size_t size) {
  std::ifstream in(from, std::ios::binary);
  std::string head(size, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Only the bytes actually read are written, so a source shorter than `size` gets no padding of
  // zeros. The temporary stream closes at the end of this statement, so the file is complete
  // before a worker opens it.
  std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
}

TEST_F(ProbeWorker, BadInputIsNamed) {
  const fs::path text = fs::temp_directory_path() / ("zentor-not-media-" + std::to_string(getpid()) + ".txt");
  std::ofstream(text) << "this is not a media file\n";
  // A recording cut short: its index (written at the end) never came.
  const fs::path cut = fs::temp_directory_path() / ("zentor-cut-" + std::to_string(getpid()) + ".mp4");
  write_head(zt::fixture("full_range.mp4"), cut, 20000);
  struct Case {
    json params;
    std::string error_prefix;
  };
  // A path of the wrong type is treated like a missing one, but an empty string is a path that is
  // not found. A directory exists and still counts as not found, because only a file can be
  // probed.
  const std::vector<Case> cases = {
      {json::object(), "Missing filePath"},
      {{{"filePath", 42}}, "Missing filePath"},
      {{{"filePath", ""}}, "File not found: "},
      {{{"filePath", "/nonexistent/clip.mp4"}}, "File not found: /nonexistent/clip.mp4"},
      {{{"filePath", fs::temp_directory_path().string()}}, "File not found: "},
      {{{"filePath", text.string()}}, "Failed to probe file"},
      // The cause follows the reply text.
      {{{"filePath", cut.string()}}, "Failed to probe file: Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json cmd = c.params;
    cmd["command"] = "probe-file";
    const auto start = Clock::now();
    const json reply = call(worker_, cmd);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    // Searching backwards from position 0 can match only at the very start, so 0 means "starts
    // with the prefix" and anything else fails.
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << reply["error"];
    EXPECT_LT(Clock::now() - start, 5s);
  }
  fs::remove(text);
  fs::remove(cut);
}

// Where the top-level box `type` of an MP4 file starts (npos when absent).
std::size_t mp4_box_offset(const fs::path& file, std::string_view type) {
  // Walks from box to box by their sizes: a first box of 32 bytes at offset 0 puts the next one at
  // 32. Boxes nested inside others are skipped with their parent.
  std::ifstream in(file, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // MP4 sizes are big-endian, so each byte shifts the earlier ones up: 00 00 01 10 gives 272. The
  // caller must make sure that `at + bytes` lies within the data.
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
    return v;
  };
  for (std::size_t at = 0; at + 8 <= d.size();) {
    std::uint64_t size = be(at, 4);
    // A size of 1 means that the real size is in the 8 bytes after the type, as for media too
    // large for 32 bits.
    if (size == 1 && at + 16 <= d.size()) size = be(at + 8, 8);
    if (std::string_view(d).substr(at + 4, 4) == type) return at;
    // A size counts its own 8-byte header, so a smaller one cannot lead to a next box, and 0 would
    // loop forever. The type is compared first, so a last box with size 0 ("to the end of the
    // file") is still found.
    if (size < 8) break;
    at += size;
  }
  return std::string::npos;
}

// Recordings cut short, as ffmpeg leaves them: an MP4 keeps its index at the
// end and a Matroska file its cues. A file whose streams cannot be found
// fails at once with the demuxer's cause, not with the discoverer's time-out
// (decodebin can lose a demuxer's early error: a race, so each file is asked
// several times at once); a Matroska file that lost only its tail still
// probes.
TEST_F(ProbeWorker, CutRecordingsAnswerWithTheirCause) {
  const fs::path dir = fs::temp_directory_path() / ("zentor-cut-rec-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path mp4 = zt::fixture("h264_aac_bframes.mp4");
  const fs::path mkv = dir / "full.mkv";
  // The streams are copied without encoding them again, so the Matroska file holds the same video
  // and the codec and width checked at the end still apply.
  ASSERT_TRUE(zt::run_capture("ffmpeg -v error -nostdin -y -i " + zt::quote(mp4.string()) + " -c copy " +
                              zt::quote(mkv.string()) + " 2>&1")
                  .second);
  const std::size_t moov = mp4_box_offset(mp4, "moov");
  const std::size_t mdat = mp4_box_offset(mp4, "mdat");
  ASSERT_NE(moov, std::string::npos);
  // The subtraction `moov - mdat` below is unsigned and would wrap if the index came first. A
  // missing "mdat" fails here too, as npos is never below `moov`.
  ASSERT_LT(mdat, moov) << "the fixture's index is expected after its media";
  const std::size_t mkv_size = fs::file_size(mkv);

  struct Cut {
    const char* name;
    fs::path from;
    std::size_t size;
  };
  // With "mdat" at 48 and "moov" at 100048, the first file keeps 100048 bytes (all media, no
  // index), the second 50048 and the third 100248, which ends inside the index.
  const std::vector<Cut> broken = {
      {"index-missing.mp4", mp4, moov},
      {"media-half.mp4", mp4, mdat + (moov - mdat) / 2},
      {"index-half.mp4", mp4, moov + 200},
      {"header-cut.mkv", mkv, 100},
  };
  std::vector<std::pair<std::string, std::int64_t>> asked;
  for (const auto& c : broken) {
    write_head(c.from, dir / c.name, c.size);
    // Nothing is awaited in this loop, so 24 probes are asked for before the first reply is read.
    // Replies are matched by id and may come in any order.
    for (int i = 0; i < 6; ++i) {
      asked.emplace_back(c.name, worker_.send({{"command", "probe-file"}, {"filePath", (dir / c.name).string()}}));
    }
  }
  const std::string prefix = "Failed to probe file: Error: ";
  for (const auto& [name, id] : asked) {
    SCOPED_TRACE(name);
    auto r = worker_.wait_reply(id, 30s);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->contains("error")) << r->dump();
    const std::string error = (*r)["error"];
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The prefix alone is not enough: some text naming the cause must follow it.
    EXPECT_GT(error.size(), prefix.size()) << "no cause: " << error;
  }
  EXPECT_TRUE(worker_.wait_stderr("[media-probe] " + (dir / "index-missing.mp4").string() + ": " + prefix, 5s));

  // Keeps about three quarters of the file: 1000 bytes become 750. The header and the early media
  // survive, and only the end is lost.
  write_head(mkv, dir / "tail-cut.mkv", mkv_size - mkv_size / 4);
  const json reply = call(worker_, {{"command", "probe-file"}, {"filePath", (dir / "tail-cut.mkv").string()}});
  ASSERT_TRUE(reply.contains("data")) << reply.dump();
  EXPECT_EQ(reply["data"]["probeInfo"]["video"]["codec"], "h264");
  EXPECT_EQ(reply["data"]["probeInfo"]["video"]["width"], 320);
  fs::remove_all(dir);
}

TEST_F(ProbeWorker, StartAndStopPreviewAnswerWithoutLookup) {
  const std::string msg =
      "Use get-preview-frame for on-demand frame extraction. Continuous preview not yet implemented.";
  struct Case {
    json params;
    json data;
  };
  // The second case sends a fractional rate, a negative width and a height as text. Each must come
  // back as the default (10, 320, 180), just as when the first case leaves them out, and not as an
  // error.
  const std::vector<Case> cases = {
      {{{"consumerId", "x"}},
       {{"consumerId", "x"}, {"fps", 10}, {"height", 180}, {"message", msg}, {"success", true}, {"width", 320}}},
      {{{"consumerId", "nobody"}, {"fps", 2.5}, {"width", -4}, {"height", "720"}},
       {{"consumerId", "nobody"}, {"fps", 10}, {"height", 180}, {"message", msg}, {"success", true}, {"width", 320}}},
      {{{"consumerId", "cam"}, {"fps", 30}, {"width", 640}, {"height", 360}},
       {{"consumerId", "cam"}, {"fps", 30}, {"height", 360}, {"message", msg}, {"success", true}, {"width", 640}}},
  };
  for (const auto& c : cases) {
    json cmd = c.params;
    cmd["command"] = "start-preview";
    EXPECT_EQ(call(worker_, cmd)["data"], c.data) << c.params.dump();
  }
  EXPECT_EQ(call(worker_, {{"command", "stop-preview"}, {"consumerId", "nobody"}})["data"],
            (json{{"consumerId", "nobody"}, {"success", true}}));
  for (const char* name : {"start-preview", "stop-preview"}) {
    // An id that is not a string is reported as missing; it is not converted to "7".
    EXPECT_EQ(call(worker_, {{"command", name}, {"consumerId", 7}})["error"], "Missing consumerId");
  }
  EXPECT_TRUE(worker_.wait_stderr("[native-worker] start-preview: cam at 30fps (640x360)", 5s));
  EXPECT_TRUE(worker_.wait_stderr("[native-worker] stop-preview: nobody", 5s));
}

// Four probes hang inside GStreamer (a type finder made to block while its
// hold file exists): each is abandoned after 13 s, the fifth is refused at
// once, and releasing one hung probe lets probes through again.
TEST_F(ProbeWorker, WatchdogAbandonsHungProbesAndRefusesWhileFourHang) {
  const fs::path dir = fs::temp_directory_path() / ("zentor-stuck-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<fs::path> holds;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const fs::path hold = dir / ("hold" + std::to_string(i));
    const fs::path media = dir / ("stuck" + std::to_string(i) + ".mp4");
    // The hold file must exist before the probe is sent, because the type finder blocks only while
    // it is there.
    std::ofstream(hold) << "x";
    // Each media file names its own hold file, so one probe can be released while the other three
    // stay stuck.
    std::ofstream(media) << "ZENTOR-STUCK\n" << hold.string() << "\n" << std::string(4096, '\0');
    holds.push_back(hold);
    ids.push_back(worker_.send({{"command", "probe-file"}, {"filePath", media.string()}}));
  }
  const auto started = Clock::now();
  for (auto id : ids) {
    auto r = worker_.wait_reply(id, 20s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["error"], "Probe timed out after 13 s");
  }
  // The clock was started after the four requests were sent, so slightly less than 13 s may be
  // measured.
  EXPECT_GE(Clock::now() - started, 12s);
  EXPECT_TRUE(worker_.wait_stderr("[media-probe] ⚠️ Probe still running after 13s, abandoning its thread", 1s));

  const json good = {{"command", "probe-file"}, {"filePath", zt::fixture("no_audio.mp4").string()}};
  const auto asked = Clock::now();
  // This file is a good one, so the refusal can come only from the four stuck probes. The 1 s
  // limit below shows that it was refused at once and did not wait for a time-out.
  EXPECT_EQ(call(worker_, good)["error"], "Probe unavailable: earlier probes are stuck, restart Zentor");
  EXPECT_LT(Clock::now() - asked, 1s);

  fs::remove(holds[0]);
  bool accepted = false;
  // The worker notices the release some time after the file is gone, so the probe is asked again
  // every 100 ms for up to 10 s. One release is enough, as it takes the stuck probes from four to
  // three.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !accepted;) {
    accepted = call(worker_, good).contains("data");
    if (!accepted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(accepted) << "a released probe did not lower the stuck count";
  // This deletes the three remaining hold files as well, so the other type finders can stop
  // blocking before the fixture destroys the worker.
  fs::remove_all(dir);
}

}  // namespace
