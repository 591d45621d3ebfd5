// The file-source commands through the real worker: start, reuse and
// replacement, SRT outputs received by srt-live-transmit (the hold at the end
// of the file keeps the receiver fed), paused starts, statistics, consumer
// ids unique across source kinds, refusals that name the field, secrets kept
// out of the log, and the shutdown clean-up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media_fixtures.h"
#include "worker_process.h"

using zentor::testing::WorkerProcess;
using namespace zentor::testing::media;
using Json = nlohmann::json;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);
const std::string kWorker = ZENTOR_WORKER_BIN;

struct Worker {
  WorkerProcess w{kWorker};
  Worker() { EXPECT_TRUE(w.wait_first_line(30s)); }
  Json reply(Json cmd) {
    auto r = w.request(std::move(cmd), 30s);
    return r ? *r : Json();
  }
  Json ok(Json cmd) {
    Json r = reply(cmd);
    EXPECT_TRUE(r.contains("data")) << cmd.dump() << " -> " << r.dump();
    return r.value("data", Json());
  }
  std::string error(Json cmd) {
    Json r = reply(cmd);
    EXPECT_TRUE(r.contains("error")) << cmd.dump() << " -> " << r.dump();
    return r.value("error", "");
  }
};

std::string caller(int p, const std::string& extra = "") {
  return "srt://127.0.0.1:" + std::to_string(p) + "?mode=caller&latency=" + std::to_string(kSrtLatencyMs) + extra;
}

std::vector<double> frame_times(const std::filesystem::path& f) {
  std::vector<double> out;
  std::istringstream in(
      run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of default=nw=1:nk=1 '" + f.string() +
          "' 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    try {
      out.push_back(std::stod(line));
    } catch (...) {
    }
  }
  return out;
}

// The luma PSNR in dB of the last picture of `recording` against picture
// `n` of `file`, as ffmpeg decodes both; 0 when it cannot tell. (The read
// starts 1.5 s before the end, so that it holds a keyframe of the output.)
double last_picture_psnr(const std::filesystem::path& recording, const std::string& file, int n) {
  const std::string out =
      run("ffmpeg -v info -nostats -sseof -1.5 -i '" + recording.string() + "' -i '" + file +
          "' -filter_complex \"[0:v]reverse,trim=end_frame=1,setpts=PTS-STARTPTS[a];[1:v]select=eq(n\\," + std::to_string(n) +
          "),setpts=PTS-STARTPTS[b];[a][b]psnr\" -f null - 2>&1");
  const auto at = out.find("PSNR y:");
  if (at == std::string::npos) return 0;
  try {
    return std::stod(out.substr(at + 7));
  } catch (...) {
    return 0;
  }
}

// One frame every 40 ms once the output has settled (the first half second
// belongs to the connection's start on a busy machine).
void expect_steady_frames(const std::vector<double>& times) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i - 1] - times.front() < 0.5) continue;
    EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.002) << "at " << times[i] - times.front() << " s of the recording";
  }
}

TEST(FileWorker, CommandsOutputsAndRefusals) {
  Worker k;
  const Fixture& clip = fixture("odd_width");  // 2 s
  const Fixture& other = fixture("prores");
  // A file of no known format: the start names why it failed.
  const auto blank = work_dir() / "blank.mp4";
  std::ofstream(blank, std::ios::binary) << std::string(20000, '\0');

  struct Bad {
    Json cmd;
    std::string error;
  } bad[] = {
      {{{"command", "file-source-start"}, {"filePath", clip.file}}, "Missing sourceId"},
      {{{"command", "file-source-start"}, {"sourceId", "a"}}, "Missing filePath"},
      {{{"command", "file-source-start"}, {"sourceId", "a"}, {"filePath", "/no/such.mp4"}}, "File not found: /no/such.mp4"},
      {{{"command", "file-source-start"}, {"sourceId", "a"}, {"filePath", blank.string()}},
       "File source a failed to start: preroll to Paused failed: Could not determine type of stream."},
      {{{"command", "file-source-stop"}}, "Missing sourceId"},
      {{{"command", "file-add-srt-consumer"}, {"sourceId", "a"}, {"srtUrl", caller(1)}}, "Missing consumerId"},
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"srtUrl", caller(1)}}, "Missing sourceId"},
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"sourceId", "a"}, {"srtUrl", ""}}, "Missing srtUrl"},
      // The keys every SRT output command shares are checked alike.
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"sourceId", "a"}, {"srtUrl", "srt://127.0.0.1:0"}},
       "Invalid srtUrl: port \"0\" is not a number from 1 to 65535"},
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"sourceId", "a"}, {"srtUrl", caller(1)},
        {"passphrase", "nine-char"}},
       "Invalid passphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"sourceId", "a"}, {"srtUrl", caller(1)},
        {"latency", 4294967296ull}},
       "Invalid latency: 4294967296 is too large"},
      {{{"command", "file-add-srt-consumer"}, {"consumerId", "c"}, {"sourceId", "nope"}, {"srtUrl", caller(1)}},
       "[FILE-SRC] source nope not found \u2014 call file-source-start first"},
      {{{"command", "file-remove-consumer"}}, "Missing consumerId"},
  };
  for (const auto& b : bad) EXPECT_EQ(k.error(b.cmd), b.error) << b.cmd.dump();
  EXPECT_TRUE(k.w.wait_stderr("[FILE-SRC] a failed to start: preroll to Paused failed: Could not determine type of "
                              "stream. from typefind (debug: ",
                              5s));

  Json started = k.ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}});
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["metadata"]["width"], 854);
  EXPECT_EQ(started["metadata"]["pipelineState"], "Paused");
  Json again = k.ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}, {"loopEnabled", true}});
  EXPECT_EQ(again["status"], "exists");
  EXPECT_EQ(again["metadata"]["loopEnabled"], true);
  k.ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}});  // loop back off

  // An output to srt-live-transmit; the file ends after 2 s and the output
  // goes on with the last frame.
  auto rec = work_dir() / "hold.ts";
  SrtRecorder receiver(port(0), rec);
  Json added = k.ok({{"command", "file-add-srt-consumer"},
                     {"sourceId", "film"},
                     {"consumerId", "out1"},
                     {"srtUrl", caller(port(0))},
                     {"includeAudio", true}});
  EXPECT_EQ(added, (Json{{"bridged", true}, {"consumerId", "out1"}, {"sourceId", "film"}, {"srtUrl", caller(port(0))},
                         {"status", "ok"}}));

  // Consumer ids are unique across source kinds and sources.
  EXPECT_EQ(k.error({{"command", "file-add-srt-consumer"}, {"sourceId", "film"}, {"consumerId", "out1"},
                     {"srtUrl", caller(port(1))}}),
            "[FILE-SRC] consumer out1 already exists on source film");
  EXPECT_EQ(k.error({{"command", "srt-add-srt-consumer"}, {"consumerId", "out1"},
                     {"srcUrl", "srt://127.0.0.1:" + std::to_string(port(2)) + "?mode=caller"},
                     {"srtUrl", caller(port(3))}}),
            "[SRT-SRC] consumer out1 already exists on source film");
  EXPECT_EQ(k.error({{"command", "file-add-srt-consumer"}, {"sourceId", "out1"}, {"consumerId", "c2"},
                     {"srtUrl", caller(port(1))}}),
            "[FILE-SRC] source out1 not found \u2014 call file-source-start first");
  EXPECT_EQ(k.error({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", other.file}}),
            "Cannot change FILE source film while SRT consumers are attached \u2014 stop the stream first");

  // The file source answers the statistics of its output.
  ASSERT_TRUE(wait_until([&] {
    Json s = k.ok({{"command", "srt-consumer-stats"}, {"consumerId", "out1"}});
    return s.value("srtConnected", false) && s.value("bytesSentTotal", 0) > 0;
  }, 10s));
  Json stats = k.ok({{"command", "srt-consumer-stats"}, {"consumerId", "out1"}});
  EXPECT_EQ(stats["fpsNum"], 25);
  EXPECT_EQ(stats["bitrateBpsConfigured"], 5000000);

  // Past the end of the file: held, and the receiver still gets frames.
  EXPECT_TRUE(k.w.wait_stderr("[FILE-SRC] film EOS (decode reached end; holding)", 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(k.ok({{"command", "file-remove-consumer"}, {"consumerId", "out1"}})["status"], "removed");
  EXPECT_EQ(k.ok({{"command", "file-remove-consumer"}, {"consumerId", "out1"}})["status"], "not-found");
  receiver.stop();
  auto times = frame_times(rec);
  ASSERT_GT(times.size(), 70u) << rec;
  EXPECT_GT(times.back() - times.front(), 2.6) << "the output stopped with the file";
  expect_steady_frames(times);
  // The held picture is the file's last one, line for line: the width of 854
  // gives the decoder's pictures a wider row than the picture itself.
  EXPECT_GT(last_picture_psnr(rec, clip.file, static_cast<int>(clip.duration * 25) - 1), 30.0) << rec;

  // The id is free again; a paused start parks the decode there.
  Json parked = k.ok({{"command", "file-add-srt-consumer"},
                      {"sourceId", "film"},
                      {"consumerId", "out1"},
                      {"srtUrl", caller(port(4))},
                      {"syncPlaying", false},
                      {"syncPosition", 1.0}});
  EXPECT_EQ(parked["parkedPaused"], true);
  Json status = k.ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}});
  EXPECT_EQ(status["metadata"]["decodePlaying"], false);
  EXPECT_EQ(status["metadata"]["consumerCount"], 1);

  // A passphrase, in its key or in the URL (in any spelling), never reaches
  // the log or the reply.
  Json secret_reply = k.ok({{"command", "file-add-srt-consumer"},
                            {"sourceId", "film"},
                            {"consumerId", "secret-out"},
                            {"srtUrl", caller(port(5), "&pass%70hrase=UrlSecret4567")},
                            {"passphrase", "KeySecret1234"}});
  EXPECT_EQ(secret_reply.value("srtUrl", ""), caller(port(5), "&pass%70hrase=***"));
  EXPECT_TRUE(k.w.wait_stderr("SRT consumer secret-out bridge setup complete", 10s));

  EXPECT_EQ(k.ok({{"command", "file-source-stop"}, {"sourceId", "film"}})["status"], "stopped");
  EXPECT_EQ(k.ok({{"command", "file-source-stop"}, {"sourceId", "film"}})["status"], "not-found");
  EXPECT_EQ(k.ok({{"command", "srt-consumer-stats"}, {"consumerId", "out1"}}).value("notFound", false), true);

  // Shutdown with a source and an output running.
  k.ok({{"command", "file-source-start"}, {"sourceId", "late"}, {"filePath", clip.file}});
  k.ok({{"command", "file-add-srt-consumer"}, {"sourceId", "late"}, {"consumerId", "late-out"},
        {"srtUrl", caller(port(6))}});
  k.w.close_stdin();
  EXPECT_EQ(k.w.wait_exit(10s), 0);
  std::string log = k.w.stderr_text();
  EXPECT_NE(log.find("[FILE-SRC] cleanup source late"), std::string::npos);
  EXPECT_EQ(log.find("UrlSecret4567"), std::string::npos);
  EXPECT_EQ(log.find("KeySecret1234"), std::string::npos);
}

// Transport streams, whose demultiplexer behind the decode's queue can only
// guess their length: file-source-start reports the length the transport's
// load and probe-file report (one number for one file), and it is the
// file's length as ffprobe reads it, within a frame.
TEST(FileWorker, TransportStreamLengthIsTheSameForEveryCommand) {
  Worker k;
  for (const char* name : {"ts_numbered", "mpeg2_ts", "mpeg2_in_ts", "mp3_ts"}) {
    SCOPED_TRACE(name);
    const Fixture& f = fixture(name);
    const std::string id = std::string("len-") + name;
    const double ffprobe = std::stod(
        run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + f.file + "' 2>/dev/null"));
    Json started = k.ok({{"command", "file-source-start"}, {"sourceId", id}, {"filePath", f.file}});
    const double start = started["metadata"].value("durationSecs", -1.0);
    const double load =
        k.ok({{"command", "file-transport-load"}, {"consumerId", id}, {"filePath", f.file}}).value("duration", -2.0);
    const double probe =
        k.ok({{"command", "probe-file"}, {"filePath", f.file}})["probeInfo"].value("duration", -3.0);
    EXPECT_EQ(start, load);
    EXPECT_EQ(start, probe);
    EXPECT_NEAR(start, ffprobe, 0.04);
    k.ok({{"command", "file-source-stop"}, {"sourceId", id}});
  }
}

// A command for a source whose start is still building its pipeline waits
// for that start and acts on what it built: a stop leaves nothing running
// under the id (for a first start as for a replacement), an output joins
// the new source.
TEST(FileWorker, CommandsDuringAStartActOnWhatItBuilds) {
  Worker k;
  const Fixture& clip = fixture("odd_width");
  const Fixture& other = fixture("prores");
  auto start = [](const std::string& id, const Fixture& f) {
    return Json{{"command", "file-source-start"}, {"sourceId", id}, {"filePath", f.file}};
  };
  struct Case {
    std::string id;
    const Fixture* before;  // the source the start replaces, if any
    const Fixture& after;
    bool stop;  // else an output is added
  } cases[] = {{"fresh", nullptr, clip, true}, {"swap", &clip, other, true}, {"joined", nullptr, clip, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.before) {
      ASSERT_EQ(k.ok(start(c.id, *c.before))["status"], "started");
    }
    const auto started = k.w.send(start(c.id, c.after));
    ASSERT_TRUE(k.w.wait_stderr("[FILE-SRC] Creating file decode pipeline " + c.id + " \u2192 " + c.after.file, 10s));
    if (c.stop) {
      EXPECT_EQ(k.ok({{"command", "file-source-stop"}, {"sourceId", c.id}})["status"], "stopped");
    } else {
      EXPECT_EQ(k.ok({{"command", "file-add-srt-consumer"}, {"sourceId", c.id}, {"consumerId", c.id + "-out"},
                      {"srtUrl", caller(port(7))}})["status"],
                "ok");
    }
    auto reply = k.w.wait_reply(started, 30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("data", Json()).value("status", ""), "started") << reply->dump();
    Json after = k.ok(start(c.id, c.after));
    EXPECT_EQ(after["status"], c.stop ? "started" : "exists");
    EXPECT_EQ(after["metadata"]["consumerCount"], c.stop ? 0 : 1);
    k.ok({{"command", "file-source-stop"}, {"sourceId", c.id}});
  }
}

// A file without sound, looped, to an output that asked for audio: the
// receiver gets continuous pictures across the loop restarts and a silent
// audio track (not a multiplexer waiting for sound that never comes).
TEST(FileWorker, SoundlessFileStillFeedsAnOutputWithAudio) {
  Worker k;
  const Fixture& clip = fixture("no_audio");
  auto rec = work_dir() / "soundless.ts";
  SrtRecorder receiver(port(10), rec);
  k.ok({{"command", "file-source-start"}, {"sourceId", "mute"}, {"filePath", clip.file}, {"loopEnabled", true}});
  k.ok({{"command", "file-add-srt-consumer"}, {"sourceId", "mute"}, {"consumerId", "mute-out"},
        {"srtUrl", caller(port(10))}, {"includeAudio", true}});
  EXPECT_TRUE(k.w.wait_stderr("[FILE-SRC] mute EOS \u2014 guarded loop restart", 10s));
  // Well into the second pass (the recording is read while it grows).
  EXPECT_TRUE(wait_until([&] { return frame_times(rec).size() > 75; }, 10s));
  k.ok({{"command", "file-source-stop"}, {"sourceId", "mute"}});
  receiver.stop();
  auto times = frame_times(rec);
  ASSERT_GT(times.size(), 70u);
  expect_steady_frames(times);
  std::string volume = run("ffmpeg -v info -nostats -i '" + rec.string() + "' -map 0:a -af volumedetect -f null - 2>&1");
  auto at = volume.find("max_volume: ");
  ASSERT_NE(at, std::string::npos) << "no audio track";
  EXPECT_LT(std::stod(volume.substr(at + 12)), -80.0);
}

}  // namespace
