/*
 * Checks the generation of test media, both through ensure_test_file in this process and through
 * the generate command of the built binary. The files go into a directory per test and are then
 * judged from outside the generator: play decodes them with a pipeline of its own and counts
 * buffers, and run_command reads what ffprobe says. Also covered are the file names, the reuse of
 * an existing file, refused codecs and paths, and a generator killed midway, where the .part name
 * marks unfinished output.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/test_media.h"
#include "run_binary.h"

namespace media = kelvo_verdask::test_media;
namespace gst = kelvo_verdask::gst;
namespace fs = std::filesystem;
using kelvo_verdask::testing::run_binary;

namespace {

// The result of one playback. The error is the parser's text when no pipeline could be built,
// otherwise what the wait on the bus returned.
struct Played {
  bool eos = false;
  std::string error;
  guint64 video_frames = 0;
  guint64 audio_buffers = 0;
};

// Runs on GStreamer's streaming threads. Video and audio sit behind separate queues and have a
// counter each, so no two threads write the same one, and play hands them out only after the
// pipeline has gone to NULL. Returning OK lets the buffer pass on.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer user) {
  ++*static_cast<guint64*>(user);
  return GST_PAD_PROBE_OK;
}

// Decodes the file to the end with an independent pipeline, counting the
// decoded video frames and, when asked, the audio buffers.
Played play(const fs::path& file, bool audio) {
  // Zero switches a queue limit off. With limits, one branch could fill up while the other still
  // waits for its first data, and the demuxer would stall.
  std::string d = "filesrc location=" + file.string() +
                  " ! matroskademux name=d d.video_0 ! queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! decodebin ! fakesink name=v sync=false";
  // There is no decoder in this branch, so it counts buffers as they were stored; the number says
  // that audio is present, not how long it is.
  if (audio) d += " d.audio_0 ! queue max-size-time=0 max-size-buffers=0 max-size-bytes=0 ! fakesink name=a sync=false";
  Played p;
  gst::ElementPtr pipe = gst::parse_launch(d, &p.error);
  if (!pipe) return p;
  for (auto [name, counter] : {std::pair{"v", &p.video_frames}, std::pair{"a", &p.audio_buffers}}) {
    gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipe.get()), name));
    // Without the audio branch there is no sink named "a", and its counter stays zero.
    if (!sink) continue;
    gst::PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    // The probes must be in place before the pipeline plays, or the first buffers would go
    // uncounted.
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count, counter, nullptr);
  }
  gst::BusPtr bus(gst_element_get_bus(pipe.get()));
  gst_element_set_state(pipe.get(), GST_STATE_PLAYING);
  const auto outcome = gst::wait_eos_or_error(bus.get(), 120 * GST_SECOND);
  p.eos = outcome.end == gst::BusEnd::Eos;
  p.error = outcome.error;
  gst::set_null(pipe.get());
  return p;
}

class VerdaskTestMedia : public kelvo_verdask::testing::TempDirTest {};

// Standard output of a shell command.
std::string run_command(const std::string& command) {
  std::string out;
  // If the command cannot be started the result is empty, which a caller comparing the text sees
  // as a mismatch.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST(VerdaskTestMediaPath, NamesByCodecAndSize) {
  EXPECT_EQ(media::test_file_path("h264", 1920, 1080, "."), "./test_h264_1920x1080.mkv");
  EXPECT_EQ(media::test_file_path("av1", 640, 360, "/m"), "/m/test_av1_640x360.mkv");
}

TEST_F(VerdaskTestMedia, GeneratesAPlayableFileAndReusesIt) {
  // Two frames per second: 600 frames, five minutes of media.
  const auto made = media::ensure_test_file("h264", 160, 120, 2, 200, dir_.string(), 0, true);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, (dir_ / "test_h264_160x120.mkv").string());
  EXPECT_FALSE(fs::exists(*made + ".part"));
  const Played p = play(*made, true);
  EXPECT_TRUE(p.eos) << p.error;
  EXPECT_EQ(p.video_frames, 600u);
  EXPECT_GT(p.audio_buffers, 0u);

  // Same codec and size with other settings: the same file, untouched.
  const auto time = fs::last_write_time(*made);
  const auto again = media::ensure_test_file("h264", 160, 120, 30, 9000, dir_.string(), 1, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(fs::last_write_time(*made), time);
}

TEST_F(VerdaskTestMedia, RefusalsCreateNothing) {
  const auto vp9 = media::ensure_test_file("vp9", 160, 120, 2, 200, dir_.string(), 0, false);
  ASSERT_FALSE(vp9);
  EXPECT_EQ(vp9.error().display(), "Test file generation failed: Unsupported codec: vp9");

  const fs::path spaced = dir_ / "with space";
  fs::create_directories(spaced);
  const auto bad = media::ensure_test_file("h264", 160, 120, 2, 200, spaced.string(), 0, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Test file generation failed: Path or option contains disallowed character for pipeline: ' '");
  // Empty means that not even a .part file was begun: the path is refused before anything is
  // written.
  EXPECT_TRUE(fs::is_empty(spaced));

  // An existing file of the name is reused whatever it holds.
  std::ofstream(dir_ / "test_vp9_160x120.mkv");
  // The same vp9 request was refused above. It succeeds now because an existing file of that name
  // is accepted before the codec matters.
  const auto existing = media::ensure_test_file("vp9", 160, 120, 2, 200, dir_.string(), 0, false);
  ASSERT_TRUE(existing);
  EXPECT_EQ(fs::file_size(*existing), 0u);
}

TEST_F(VerdaskTestMedia, GenerateCommandWritesAtomically) {
  const auto r = run_binary("generate h264 --resolution 160x120 --fps 1 --bitrate 100 --output-dir '" +
                                dir_.string() + "'",
                            dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  Ready: " + (dir_ / "test_h264_160x120.mkv").string() + "\n");
  EXPECT_TRUE(play(dir_ / "test_h264_160x120.mkv", false).eos);

  // A failure is reported and makes the run fail.
  const auto vp9 = run_binary("generate vp9 --output-dir '" + dir_.string() + "'", dir_);
  EXPECT_EQ(vp9.status, 1);
  EXPECT_EQ(vp9.err, "  Failed for vp9: Test file generation failed: Unsupported codec: vp9\n");
}

TEST_F(VerdaskTestMedia, H265TestFilesAreFourTwoZero) {
  const auto r = run_binary("generate h265 --resolution 160x120 --fps 1 --bitrate 100 --output-dir '" +
                                dir_.string() + "'",
                            dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path file = dir_ / "test_h265_160x120.mkv";
  // Read back by a reader of our own making: ffprobe.
  const auto probe = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt "
                                 "-of csv=p=0 '" + file.string() + "'");
  // ffprobe calls H.265 "hevc", and yuv420p is 8-bit video with 4:2:0 chroma.
  EXPECT_EQ(probe, "hevc,yuv420p\n");
}

TEST_F(VerdaskTestMedia, KilledGenerationLeavesNothingToReuse) {
  const fs::path final_name = dir_ / "test_h264_1280x720.mkv";
  const fs::path partial = final_name.string() + ".part";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string out = dir_.string();
    execl(KELVO_VERDASK_BIN, KELVO_VERDASK_BIN, "generate", "h264", "--resolution", "1280x720", "--output-dir",
          out.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Kill it once it has written part of the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline && !(fs::exists(partial, ec) && fs::file_size(partial, ec) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // SIGKILL cannot be caught, so the generator gets no chance to tidy up after itself.
  kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child, so it is certain to be gone before the directory is looked at.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(fs::exists(partial)) << "generation never started writing";
  EXPECT_FALSE(fs::exists(final_name));

  // The next request generates a complete file instead of reusing a torn one.
  const auto made = media::ensure_test_file("h264", 1280, 720, 1, 500, dir_.string(), 0, false);
  ASSERT_TRUE(made) << made.error().display();
  const Played p = play(final_name, false);
  EXPECT_TRUE(p.eos) << p.error;
  // One frame per second over five minutes gives 300 frames; a torn file would give fewer.
  EXPECT_EQ(p.video_frames, 300u);
  EXPECT_FALSE(fs::exists(partial));
}
