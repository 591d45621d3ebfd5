// Row Providers through the real worker: every codec class on its six
// shared-memory taps read as the host's senders read them (what arrives is
// checked for pace and read back by ffprobe and ffmpeg), the player commands
// driving real playback, the "state-changed" events, stale generations and
// the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

#include "row_peers.h"

using namespace zentor::testing::media;
using namespace zentor::testing::row;
using Json = nlohmann::json;

namespace {

const char* const kSuffixes[] = {"_srt_video", "_sfu_video", "_monitor_video",
                                 "_srt_audio", "_sfu_audio", "_monitor_audio"};

// The bytes from the first sequence header / parameter set on: a reader that
// joins a running stream can only decode from there.
void cut_to_first_header(const std::filesystem::path& file, const std::string& format) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = std::string::npos;
  if (format == "obu") {
    // A temporal delimiter followed by a sequence header.
    at = data.find(std::string("\x12\x00\x0a", 3));
  } else {
    for (std::size_t i = 0; i + 4 < data.size() && at == std::string::npos; ++i) {
      if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
      const auto h = static_cast<unsigned char>(data[i + 3]);
      const bool header = format == "h264" ? (h & 0x1f) == 7 : ((h >> 1) & 0x3f) == 32;
      if (header) at = i > 0 && data[i - 1] == 0 ? i - 1 : i;
    }
  }
  ASSERT_NE(at, std::string::npos) << "no sequence header in " << file;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data() + at, static_cast<std::streamsize>(data.size() - at));
}

struct Probed {
  std::string codec;
  int channels = 0;  // audio
  int frames = 0;  // decoded video or audio frames
  int b_frames = 0;
  std::string errors;  // what the decoder said
};

// One ffprobe pass that decodes every frame.
Probed probe(const std::filesystem::path& file, const std::string& format) {
  Probed p;
  const std::string f = format.empty() ? "" : "-f " + format + " ";
  std::istringstream out(run("ffprobe -v error " + f +
                             "-show_entries stream=codec_name,channels:frame=pict_type,pkt_size -of compact '" +
                             file.string() + "' 2>&1"));
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("stream|codec_name=", 0) == 0) {
      std::istringstream fields(line.substr(7));
      for (std::string kv; std::getline(fields, kv, '|');) {
        if (kv.rfind("codec_name=", 0) == 0) p.codec = kv.substr(11);
        if (kv.rfind("channels=", 0) == 0) p.channels = std::atoi(kv.c_str() + 9);
      }
    } else if (line.rfind("frame|", 0) == 0) {
      ++p.frames;
      if (line.find("pict_type=B") != std::string::npos) ++p.b_frames;
    } else if (!line.empty()) {
      p.errors += line + "\n";
    }
  }
  return p;
}

// ---- every codec class on its taps ------------------------------------------

// No buffer on any tap for this long: the playback stalled.
constexpr auto kStall = 10s;

struct CodecCase {
  const char* fixture;
  const char* mode;        // "fileLowLatency"
  const char* video;       // ffprobe's name of what the video taps carry
  const char* raw_format;  // ffmpeg's raw format of it
  bool b_frames;           // B-frames on the wire
  const char* audio;       // ffprobe's name of the audio taps; null: no audio taps
  const char* audio_ext;
  int channels = 0;        // of the audio taps, when it matters
};

TEST(RowProviderWorker, EveryCodecOnItsSixTapsAtRealTime) {
  const CodecCase cases[] = {
      // H.264 with B-frames: re-encoded without them, or passed through.
      {"h264_bframes", "auto", "h264", "h264", false, "aac", ".aac"},
      {"h264_bframes", "off", "h264", "h264", true, "aac", ".aac"},
      // HEVC with B-frames: re-encoded to HEVC.
      {"hevc_10bit", "auto", "hevc", "hevc", false, "aac", ".aac"},
      // ProRes is never streamable: H.264; its PCM audio gets no taps.
      {"prores", "off", "h264", "h264", false, nullptr, ""},
      {"opus_audio", "auto", "h264", "h264", false, "opus", ".ogg"},
      // A transport stream named .mp4.
      {"mp3_ts", "auto", "h264", "h264", false, "mp3", ".mp3"},
      {"av1", "auto", "av1", "obu", false, "aac", ".aac"},
      // 5.1 AAC whose MP4 sample entry says 2 channels: all six on the taps.
      {"aac_51", "off", "h264", "h264", false, "aac", ".aac", 6},
      // Matroska and WebM: VP9 and VP8 re-encoded; Opus carried, Vorbis not.
      {"vp9_mkv", "auto", "h264", "h264", false, "opus", ".ogg"},
      {"vp8_webm", "auto", "h264", "h264", false, nullptr, ""},
      // MPEG-2 video in a transport stream is re-encoded; its MP2 carried.
      {"mpeg2_in_ts", "auto", "h264", "h264", false, "mp2", ".mp2"},
  };
  RowWorker k;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.mode);
    const Fixture& clip = fixture(c.fixture);
    const std::string id = uid("codec" + std::to_string(n++));
    const int taps = c.audio ? 6 : 3;
    std::vector<std::unique_ptr<TapReader>> readers;
    for (int i = 0; i < taps; ++i) {
      const bool video = i < 3;
      const std::string ext = video ? std::string(".") + c.raw_format : c.audio_ext;
      const std::string tail = !video && std::string(c.audio) == "opus"
                                   ? "audio/x-opus,channel-mapping-family=0 ! opusparse ! oggmux !"
                                   : "";
      // Each AV1 buffer is a temporal unit; the file format wants a temporal
      // delimiter before each.
      const std::string prefix = video && std::string(c.raw_format) == "obu" ? std::string("\x12\x00", 2) : "";
      readers.push_back(
          std::make_unique<TapReader>(tap(id, kSuffixes[i]), work_dir() / (id + kSuffixes[i] + ext), tail, prefix));
    }
    const std::size_t ends = k.count("Loop disabled, stopping playback");
    std::vector<std::future<bool>> started;
    for (auto& r : readers) started.push_back(std::async(std::launch::async, [&r] { return r->start(); }));
    Json reply = k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", c.mode}});
    for (auto& s : started) EXPECT_TRUE(s.get());

    EXPECT_EQ(reply["consumerId"], id);
    EXPECT_EQ(reply["videoSrtSocketPath"], tap(id, "_srt_video"));
    EXPECT_EQ(reply["videoSfuSocketPath"], tap(id, "_sfu_video"));
    EXPECT_EQ(reply["audioSrtSocketPath"], c.audio ? Json(tap(id, "_srt_audio")) : Json());
    EXPECT_EQ(reply["audioSfuSocketPath"], c.audio ? Json(tap(id, "_sfu_audio")) : Json());
    EXPECT_NEAR(reply["probeInfo"]["duration"].get<double>(), clip.duration, 0.1);
    EXPECT_EQ(reply["probeInfo"]["video"]["width"], clip.width);
    EXPECT_TRUE(reply["probeInfo"]["video"].contains("hdr"));
    for (int i = 0; i < taps; ++i) {
      struct stat st {};
      ASSERT_EQ(::lstat(tap(id, kSuffixes[i]).c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u) << kSuffixes[i] << ": owner only";
      EXPECT_EQ(st.st_uid, ::geteuid());
    }

    // The file plays once (no loop) and holds at its end. A re-encode on a
    // busy machine runs behind the clock: the wait lasts while buffers keep
    // arriving on the taps, and ends when none has come for ten seconds.
    auto arrived = [&] {
      std::size_t n = 0;
      for (auto& r : readers) n += r->count();
      return static_cast<double>(n);
    };
    EXPECT_TRUE(wait_for_media([&] { return k.count("Loop disabled, stopping playback") > ends; }, arrived, 1e9, kStall))
        << arrived() << " buffers on the taps";
    for (auto& r : readers) r->stop();
    k.ok({{"command", "remove-consumer"}, {"consumerId", id}});
    EXPECT_TRUE(wait_until([&] {
      for (const char* s : kSuffixes) {
        if (std::filesystem::exists(tap(id, s))) return false;
      }
      return true;
    })) << "socket files left behind";

    // ffprobe decodes every file, all at once.
    std::vector<std::future<Probed>> probes;
    for (int i = 0; i < taps; ++i) {
      const bool video = i < 3;
      if (video) cut_to_first_header(readers[i]->file(), c.raw_format);
      probes.push_back(std::async(std::launch::async, probe, readers[i]->file(), video ? c.raw_format : ""));
    }
    const int frames = static_cast<int>(std::lround(clip.duration * 25));
    for (int i = 0; i < taps; ++i) {
      SCOPED_TRACE(kSuffixes[i]);
      const bool video = i < 3;
      const auto arrivals = readers[i]->arrivals();
      const Probed p = probes[i].get();
      ASSERT_GT(arrivals.size(), 10u);
      // Paced by the clock, not delivered in a burst. A machine that cannot
      // keep real time only spreads the buffers out further, so there is no
      // upper bound on the span. The audio is held to the clock while the
      // video path starts; when a re-encode starts late, the held audio
      // comes out together and waits as long as the video did, so only its
      // span is judged; the video taps, paced by the clock pacer, are judged
      // for stalls and bursts too.
      const double span = arrivals.back() - arrivals.front();
      EXPECT_GT(span, clip.duration * 0.8 - 0.2);
      const auto video_arrivals = readers[0]->arrivals();
      const bool kept_time = video_arrivals.size() > 1 &&
                             video_arrivals.back() - video_arrivals.front() <= clip.duration * 1.5;
      if (video) {
        double gap = 0.0;
        for (std::size_t a = 1; a < arrivals.size(); ++a) gap = std::max(gap, arrivals[a] - arrivals[a - 1]);
        EXPECT_LT(gap, std::chrono::duration<double>(kStall).count()) << "a tap stalled";
        EXPECT_LT(arrivals_between(arrivals, arrivals.front(), arrivals.front() + clip.duration / 2),
                  arrivals.size() * 9 / 10);
      }
      EXPECT_EQ(p.errors, "");
      if (video) {
        // The taps do not wait for a reader: one that connects late (a
        // machine behind real time) misses the first frames, which the
        // decoded count from the first keyframe on still bounds.
        if (kept_time) {
          EXPECT_GE(static_cast<int>(arrivals.size()), frames - 3);
        }
        EXPECT_EQ(p.codec, c.video);
        EXPECT_GE(p.frames, frames - 30) << "from the first keyframe on";
        EXPECT_EQ(p.b_frames > 0, c.b_frames) << p.b_frames << " B-frames";
      } else {
        EXPECT_EQ(p.codec, c.audio);
        EXPECT_GT(p.frames, 20);
        if (c.channels) {
          EXPECT_EQ(p.channels, c.channels);
        }
      }
    }
  }
  // The demultiplexer follows the content, and pass-through or re-encode
  // follows the mode.
  const std::string log = k.w.stderr_text();
  EXPECT_NE(log.find("B-FRAME REMOVAL: Mode='auto', file has B-frames, and codec is h264"), std::string::npos);
  EXPECT_NE(log.find("B-FRAME HANDLING: Mode='off' - using pass-through (file has B-frames"), std::string::npos);
  EXPECT_NE(log.find("CODEC TRANSCODING: prores requires decode"), std::string::npos);
  EXPECT_NE(log.find("Video pipeline: filesrc \u2192 tsdemux"), std::string::npos);
  EXPECT_NE(log.find("Video pipeline: filesrc \u2192 matroskademux"), std::string::npos);
  EXPECT_NE(log.find("No audio branch: the pcm audio"), std::string::npos);
}

// ---- a reader that attaches on the reply ------------------------------------------

TEST(RowProviderWorker, ReadersThatAttachOnTheReplyDecodeFromTheFirstKeyFrame) {
  // One key frame in six seconds, passed through: the taps run before the
  // host can attach, and the next key frame would be far away.
  const Fixture& clip = fixture("long_gop");
  RowWorker k;
  const std::string id = uid("late");
  const std::size_t ends = k.count("Loop disabled, stopping playback");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", "off"}});
  ASSERT_NE(k.w.stderr_text().find("Mode='off' - using pass-through"), std::string::npos);
  // Past the first key frame on the taps before the readers come.
  std::this_thread::sleep_for(1500ms);
  std::vector<std::unique_ptr<TapReader>> readers;
  for (const char* suffix : {"_srt_video", "_sfu_video"}) {
    readers.push_back(std::make_unique<TapReader>(tap(id, suffix), work_dir() / (id + suffix + ".h264")));
    ASSERT_TRUE(readers.back()->start());
  }
  EXPECT_TRUE(wait_until([&] { return k.count("Loop disabled, stopping playback") > ends; },
                         std::chrono::milliseconds(static_cast<int>(clip.duration * 1000) + 8000)));
  for (auto& r : readers) r->stop();
  k.ok({{"command", "remove-consumer"}, {"consumerId", id}});
  const int frames = static_cast<int>(std::lround(clip.duration * 25));
  for (auto& r : readers) {
    SCOPED_TRACE(r->file().string());
    // As written, from its first byte: no cut to a later header.
    const Probed p = probe(r->file(), "h264");
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_GE(p.frames, frames - 3) << "every frame from the file's first key frame";
  }
}

// ---- one consumer id, two workers ----------------------------------------------

// The taps are named after the consumer id alone, in a directory every
// process shares. A second worker adding the same id is refused and leaves
// the running provider's sockets alone, also when it exits; once the first
// provider has stopped, the id builds there.
TEST(RowProviderWorker, ASecondWorkerLeavesARunningProvidersTapsAlone) {
  const Fixture& clip = fixture("h264_bframes");
  const std::string id = uid("shared");
  const Json add{{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", "off"}};
  RowWorker first;
  first.ok(add);
  first.ok({{"command", "set-loop"}, {"consumerId", id}, {"loop", true}});
  {
    RowWorker second;
    EXPECT_EQ(second.error(add), "Shared-memory socket " + tap(id, "_srt_video") +
                                     " is in use: another Row Provider with consumer id " + id +
                                     " is running on this machine");
    second.ok({{"command", "remove-consumer"}, {"consumerId", id}});
  }  // the second worker exits and cleans up
  for (const char* suffix : kSuffixes) EXPECT_TRUE(is_socket(tap(id, suffix))) << suffix;
  // A reader that comes now reads the first worker's provider.
  TapReader sfu(tap(id, "_sfu_video"), work_dir() / (id + "_sfu.h264"));
  ASSERT_TRUE(sfu.start());
  EXPECT_TRUE(wait_until([&] { return sfu.count() >= 10; }, 10s)) << sfu.count() << " pictures";
  sfu.stop();
  EXPECT_TRUE(first.ok({{"command", "query-state"}, {"consumerId", id}})["playing"].get<bool>());

  first.ok({{"command", "remove-consumer"}, {"consumerId", id}});
  ASSERT_TRUE(first.w.wait_stderr("[native-worker] [bg] \u2705 Row Provider stopped and cleaned up: " + id, 15s));
  RowWorker third;
  third.ok(add);
  for (const char* suffix : kSuffixes) EXPECT_TRUE(is_socket(tap(id, suffix))) << suffix;
}

// ---- refusals ------------------------------------------------------------------

TEST(RowProviderWorker, RefusalsNameTheFieldAndTouchNoPath) {
  RowWorker k;
  const Fixture& clip = fixture("no_audio");
  // An id that walks out of /tmp would have its "socket files" deleted: with
  // a directory /tmp/row_<hop>, "<hop>/../../<dir>/x" names <dir>/x_srt_video.
  const auto victim_dir = work_dir() / "victim";
  std::filesystem::create_directories(victim_dir);
  const std::string hop = "hop" + std::to_string(getpid());
  std::filesystem::create_directories("/tmp/row_" + hop);
  const auto victim = victim_dir / "x_srt_video";
  std::ofstream(victim) << "keep me";
  const std::string walking_id = hop + "/../.." + victim_dir.string() + "/x";
  const std::string invalid =
      "Invalid consumerId: it names the shared-memory sockets, so it must be 1 to 83 letters, digits, '-', '_', '.' "
      "or ':' and must not begin with '.'";

  struct Bad {
    Json cmd;
    std::string error;
  } bad[] = {
      {{{"command", "add-consumer"}}, "Missing filePath"},
      {{{"command", "add-consumer"}, {"filePath", clip.file}}, "Missing consumerId"},
      {{{"command", "add-consumer"}, {"filePath", clip.file}, {"consumerId", walking_id}}, invalid},
      {{{"command", "add-consumer"}, {"filePath", clip.file}, {"consumerId", "a/b"}}, invalid},
      {{{"command", "add-consumer"}, {"filePath", clip.file}, {"consumerId", ".."}}, invalid},
      {{{"command", "add-consumer"}, {"filePath", clip.file}, {"consumerId", ""}}, invalid},
      {{{"command", "add-consumer"}, {"filePath", clip.file}, {"consumerId", std::string(84, 'a')}}, invalid},
      {{{"command", "add-consumer"}, {"filePath", "/no/such/file.mp4"}, {"consumerId", uid("nofile")}}, ""},
      {{{"command", "remove-consumer"}}, "Missing consumerId"},
      {{{"command", "query-state"}, {"consumerId", uid("ghost")}}, "Row Provider not found"},
      {{{"command", "seek"}, {"consumerId", uid("ghost")}}, "Missing position"},
      {{{"command", "seek"}, {"consumerId", uid("ghost")}, {"position", 1}}, "Row Provider not found"},
      {{{"command", "set-speed"}, {"consumerId", uid("ghost")}}, "Missing speed"},
      {{{"command", "set-loop"}, {"consumerId", uid("ghost")}, {"loop", "yes"}}, "Missing loop"},
      {{{"command", "playback-control"}, {"consumerId", uid("ghost")}}, "Missing action"},
      {{{"command", "playback-control"}, {"consumerId", uid("ghost")}, {"action", "rewind"}}, "Unknown action: rewind"},
      {{{"command", "start-scrub"}}, "Missing consumerId"},
  };
  for (const auto& b : bad) {
    const std::string e = k.error(b.cmd);
    if (b.error.empty()) {
      EXPECT_FALSE(e.empty()) << b.cmd.dump();
    } else {
      EXPECT_EQ(e, b.error) << b.cmd.dump();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(victim)) << "a refused id deleted a file outside /tmp";
  // The longest plain id names sockets that fit a socket address.
  const std::string longest = uid("L") + std::string(83 - uid("L").size(), 'x');
  k.ok({{"command", "add-consumer"}, {"consumerId", longest}, {"filePath", clip.file}});
  EXPECT_TRUE(is_socket(tap(longest, "_monitor_video")));
  EXPECT_EQ(k.ok({{"command", "remove-consumer"}, {"consumerId", uid("ghost")}}),
            (Json{{"success", true}, {"consumerId", uid("ghost")}}));
  EXPECT_TRUE(k.w.wait_stderr("WARNING: Row Provider not found for removal: " + uid("ghost"), 5s));
  std::filesystem::remove_all("/tmp/row_" + hop);
}

// ---- the player commands --------------------------------------------------------

double position_of(RowWorker& k, const std::string& id) {
  return k.ok({{"command", "query-state"}, {"consumerId", id}})["position"].get<double>();
}

TEST(RowProviderWorker, PlayerCommandsDriveRealPlayback) {
  RowWorker k;
  const Fixture& clip = fixture("h264_bframes");  // 4 s, keyframe every second
  const std::string id = uid("player");
  TapReader video(tap(id, "_srt_video"), work_dir() / (id + ".h264"));
  auto started = std::async(std::launch::async, [&] { return video.start(); });
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"fileLowLatency", "off"}});
  ASSERT_TRUE(started.get());
  auto cmd = [&](Json c) {
    c["consumerId"] = id;
    return k.ok(c);
  };
  auto count_after = [&](std::chrono::milliseconds wait) {
    const std::size_t before = video.count();
    std::this_thread::sleep_for(wait);
    return video.count() - before;
  };
  // Whether `n` more pictures come while they keep coming (none for 3 s
  // ends the wait): the encoder behind the tap holds some pictures before
  // it gives its first, and a busy machine lets them out in bursts, so a
  // count over a fixed short time does not tell playing from stalled.
  auto flows = [&](std::size_t n) {
    const std::size_t want = video.count() + n;
    std::size_t seen = video.count();
    auto news = SteadyClock::now();
    while (video.count() < want) {
      if (video.count() != seen) {
        seen = video.count();
        news = SteadyClock::now();
      } else if (SteadyClock::now() - news > 3s) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  // Plays: the position moves with the clock, frames keep coming.
  EXPECT_TRUE(wait_until([&] { return position_of(k, id) > 0.3; }, 5s));
  EXPECT_TRUE(flows(6));

  // Pause: answered before the pipeline acts; then nothing flows.
  EXPECT_EQ(cmd({{"command", "playback-control"}, {"action", "pause"}}), (Json{{"accepted", true}, {"success", true}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(count_after(500ms), 1u);
  const Json paused = cmd({{"command", "query-state"}});
  EXPECT_FALSE(paused["playing"].get<bool>());
  EXPECT_FALSE(paused.contains("inPoint"));
  EXPECT_EQ(cmd({{"command", "playback-control"}, {"action", "play"}})["accepted"], true);
  EXPECT_TRUE(flows(6));

  // Frame steps move one frame of this 25 fps file and pause.
  const double s0 = cmd({{"command", "step-forward"}})["position"].get<double>();
  const double s1 = cmd({{"command", "step-forward"}})["position"].get<double>();
  EXPECT_NEAR(s1 - s0, 0.04, 0.005);
  const double s2 = cmd({{"command", "step-backward"}})["position"].get<double>();
  EXPECT_NEAR(s1 - s2, 0.04, 0.005);
  EXPECT_FALSE(cmd({{"command", "query-state"}})["playing"].get<bool>());
  EXPECT_NEAR(cmd({{"command", "seek"}, {"position", 0.0}})["position"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(cmd({{"command", "step-backward"}})["position"], 0.0);

  // Scrubbing: paused while scrubbing, playing again on resume.
  EXPECT_EQ(cmd({{"command", "start-scrub"}}), (Json{{"scrubbing", true}, {"success", true}}));
  EXPECT_TRUE(cmd({{"command", "query-state"}})["scrubbing"].get<bool>());
  EXPECT_EQ(cmd({{"command", "scrub-to"}, {"time", 1.5}})["position"], 1.5);
  EXPECT_EQ(cmd({{"command", "end-scrub"}, {"resume", true}}),
            (Json{{"playing", true}, {"scrubbing", false}, {"success", true}}));
  EXPECT_TRUE(flows(5));

  // Seek near the end without loop: one second of frames from the keyframe
  // at 3 s, then the provider holds at the end.
  const std::size_t before_seek = video.count();
  EXPECT_EQ(cmd({{"command", "seek"}, {"position", 3.0}, {"time", 0.5}})["position"], 3.0);
  EXPECT_TRUE(wait_until([&] { return cmd({{"command", "query-state"}})["stopped"].get<bool>(); }, 5s));
  const std::size_t tail = video.count() - before_seek;
  EXPECT_GE(tail, 22u);
  EXPECT_LE(tail, 32u);
  const Json at_end = cmd({{"command", "query-state"}});
  EXPECT_FALSE(at_end["playing"].get<bool>());
  EXPECT_NEAR(at_end["position"].get<double>(), 4.0, 0.1);

  // Loop with an in point: the end of the file starts over at 1 s.
  EXPECT_EQ(cmd({{"command", "set-in-point"}, {"inPoint", 1.0}}), (Json{{"inPoint", 1.0}, {"success", true}}));
  EXPECT_EQ(cmd({{"command", "set-out-point"}}), (Json{{"outPoint", nullptr}, {"success", true}}));
  EXPECT_EQ(cmd({{"command", "set-loop"}, {"loop", true}}), (Json{{"loop", true}, {"success", true}}));
  cmd({{"command", "seek"}, {"position", 3.0}});
  cmd({{"command", "playback-control"}, {"action", "play"}});
  EXPECT_TRUE(k.w.wait_stderr("Loop enabled, seeking to 1", 5s));
  EXPECT_TRUE(wait_until([&] { return cmd({{"command", "query-state"}})["playing"].get<bool>(); }, 3s));
  EXPECT_TRUE(flows(6));
  EXPECT_EQ(cmd({{"command", "query-state"}})["inPoint"], 1.0);
  EXPECT_EQ(cmd({{"command", "clear-in-out-points"}}),
            (Json{{"inPoint", nullptr}, {"outPoint", nullptr}, {"success", true}}));

  // Double speed: twice the frames per second of wall time.
  EXPECT_EQ(cmd({{"command", "set-speed"}, {"speed", 2.0}})["speed"], 2.0);
  std::this_thread::sleep_for(300ms);
  const std::size_t fast = count_after(1000ms);
  EXPECT_GT(fast, 40u);
  EXPECT_LT(fast, 60u);
  k.ok({{"command", "query-state"}, {"consumerId", id}});
  EXPECT_TRUE(k.w.wait_stderr("[query_state] non-1x: NO FFMPEG PLAYER, fallback paced_position=", 3s));
  cmd({{"command", "set-speed"}, {"speed", 1.0}});
  std::this_thread::sleep_for(300ms);
  const std::size_t normal = count_after(1000ms);
  EXPECT_GT(normal, 18u);
  EXPECT_LT(normal, 32u);

  // Stop: back to the start, stopped, nothing flows.
  cmd({{"command", "playback-control"}, {"action", "stop"}});
  EXPECT_TRUE(wait_until([&] { return cmd({{"command", "query-state"}})["stopped"].get<bool>(); }, 3s));
  EXPECT_LE(count_after(500ms), 2u);
  EXPECT_LT(cmd({{"command", "query-state"}})["position"].get<double>(), 0.2);
  video.stop();
}

// ---- events, generations, re-adds --------------------------------------------

TEST(RowProviderWorker, StateEventsStaleGenerationsAndReadds) {
  RowWorker k;
  const Fixture& clip = fixture("no_audio");
  const std::string id = uid("gen");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 5}});
  k.ok({{"command", "set-loop"}, {"consumerId", id}, {"loop", true}});

  // "state-changed" every 250 ms, keys in their declared order.
  std::this_thread::sleep_for(2100ms);
  std::vector<std::string> lines;
  for (const auto& l : k.w.stdout_lines()) {
    if (l.find("\"state-changed\"") != std::string::npos && l.find(id) != std::string::npos) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 8u);
  // The 2 s clip loops about now, and its pipeline is PAUSED for a moment
  // while the loop's seek prerolls: the latest line may say "playing":false.
  const std::string head = R"({"type":"state-changed","consumerId":")" + id + R"(","state":{"playing":true,"stopped":false,"scrubbing":false,"position":)";
  auto playing = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  ASSERT_NE(playing, lines.rend()) << lines.back();
  EXPECT_LT(playing - lines.rbegin(), 3) << lines.back();
  EXPECT_NE(playing->find(R"("loop":true},"generation":5})"), std::string::npos) << *playing;
  std::vector<Json> events;
  for (const auto& e : k.w.events()) {
    if (e.value("type", "") == "state-changed" && e.value("consumerId", "") == id) events.push_back(e);
  }
  ASSERT_GE(events.size(), 8u);
  // About four a second, with a moving position.
  EXPECT_LE(events.size(), 14u);
  EXPECT_NE(events[events.size() - 1]["state"]["position"], events[events.size() - 3]["state"]["position"]);

  // Stale commands are refused; the current generation passes.
  const std::string stale = "command superseded: " + id + " retired at generation None, rebuilt at Some(5) (command was 4)";
  EXPECT_EQ(k.error({{"command", "seek"}, {"consumerId", id}, {"position", 1}, {"generation", 4}}), stale);
  EXPECT_EQ(k.error({{"command", "playback-control"}, {"consumerId", id}, {"action", "stop"}, {"generation", 4}}), stale);
  k.ok({{"command", "seek"}, {"consumerId", id}, {"position", 1}, {"generation", 5}});
  k.ok({{"command", "seek"}, {"consumerId", id}, {"position", 1}, {"generation", "4"}});  // not a number: no generation
  EXPECT_EQ(k.error({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 3}}),
            "add-consumer superseded: " + id + " already runs generation 5 (add was 3)");
  // An older removal keeps the running provider.
  k.ok({{"command", "remove-consumer"}, {"consumerId", id}, {"generation", 4}});
  EXPECT_TRUE(k.w.wait_stderr("keeping newer generation 5 (remove was 4)", 3s));
  k.ok({{"command", "query-state"}, {"consumerId", id}});

  // Removed at 5: commands and adds of 5 are stale, 6 builds again at once
  // (the add waits for the stop of the old pipeline).
  k.ok({{"command", "remove-consumer"}, {"consumerId", id}, {"generation", 5}});
  EXPECT_EQ(k.error({{"command", "seek"}, {"consumerId", id}, {"position", 1}, {"generation", 5}}),
            "command superseded: " + id + " retired at generation Some(5), rebuilt at None (command was 5)");
  EXPECT_EQ(k.error({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 5}}),
            "add-consumer superseded: " + id + " was removed at generation 5 (add was 5)");
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 6}});
  EXPECT_TRUE(is_socket(tap(id, "_srt_video")));
  // Adding the same id again replaces the provider with fresh sockets: a
  // reader of the old socket hears no more, a new reader gets the new stream.
  TapReader old_reader(tap(id, "_srt_video"), work_dir() / (id + "-old.h264"));
  ASSERT_TRUE(old_reader.start());
  EXPECT_TRUE(wait_until([&] { return old_reader.count() > 5; }, 5s));
  k.ok({{"command", "add-consumer"}, {"consumerId", id}, {"filePath", clip.file}, {"generation", 6}});
  EXPECT_TRUE(k.w.wait_stderr("\u2705 Old pipeline cleaned up", 3s));
  TapReader new_reader(tap(id, "_srt_video"), work_dir() / (id + "-new.h264"));
  ASSERT_TRUE(new_reader.start());
  const std::size_t old_count = old_reader.count();
  EXPECT_TRUE(wait_until([&] { return new_reader.count() > 5; }, 5s));
  EXPECT_EQ(old_reader.count(), old_count);
  old_reader.stop();
  new_reader.stop();

  // Shutdown stops every provider and its sockets go.
  k.w.close_stdin();
  EXPECT_EQ(k.w.wait_exit(10s), 0);
  EXPECT_NE(k.w.stderr_text().find("[Native Worker] Cleaning up Row Provider: " + id), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tap(id, "_srt_video")));
}

}  // namespace
