// The preview tap on a file source's own decode feeding the worker core's
// preview frame server, and the file glue the dispatcher calls: transport
// state for new outputs, mirroring, and the preview upgrade after a start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../src/file_source_internal.h"
#include "media_fixtures.h"
#include "zentor/core/consumer_guard.h"
#include "zentor/core/dispatcher.h"
#include "zentor/core/frame_server.h"
#include "zentor/files/file_freeze_bridge.h"
#include "zentor/files/file_source.h"
#include "zentor/files/file_transport.h"
#include "zentor/files/glue.h"
#include "zentor/files/register.h"

using namespace zentor;
using namespace zentor::testing::media;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr int kPreviewQuality = 60;  // the frame server's JPEG quality

// RGB bytes of a JPEG as ffmpeg decodes it.
std::string decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  auto path = work_dir() / "frame.jpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                              static_cast<std::streamsize>(jpeg.size()));
  return run("ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// The file's frame `index` (from 0) as ffmpeg decodes it, scaled to w x h.
std::string reference_frame(const std::string& file, int index, int w, int h) {
  return run("ffmpeg -v error -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 -s " +
             std::to_string(w) + "x" + std::to_string(h) + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// The presentation times (ns) of the file's first `frames` video frames as a
// separate GStreamer process decodes them, in order: GStreamer's timeline of
// the file may be shifted against ffmpeg's (an MP4 with B-frames starts two
// frames late), so a frame is named by its index between the two.
std::vector<std::uint64_t> gstreamer_frame_times(const std::string& file, int frames) {
  std::istringstream out(run("gst-launch-1.0 -v filesrc location='" + file +
                             "' ! decodebin ! video/x-raw ! identity silent=false eos-after=" + std::to_string(frames) +
                             " ! fakesink 2>&1"));
  std::vector<std::uint64_t> times;
  for (std::string line; std::getline(out, line);) {
    if (line.find("chain") == std::string::npos) continue;
    unsigned h = 0, m = 0, sec = 0, ns = 0;
    auto at = line.find("pts: ");
    if (at != std::string::npos && std::sscanf(line.c_str() + at, "pts: %u:%u:%u.%u", &h, &m, &sec, &ns) == 4) {
      times.push_back(((h * 60ull + m) * 60ull + sec) * 1'000'000'000ull + ns);
    }
  }
  std::sort(times.begin(), times.end());
  return times;
}

// `rgb` (w x h) through a JPEG of the given quality and back: 4:2:0 with
// the JPEG's full-range BT.601 YCbCr, encoded by libjpeg in a separate
// GStreamer process and decoded by ffmpeg.
std::string jpeg_round_trip(const std::string& rgb, int w, int h, int quality) {
  auto raw = work_dir() / "picture.rgb";
  auto jpg = work_dir() / "picture.jpg";
  std::ofstream(raw, std::ios::binary).write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  run("gst-launch-1.0 -q filesrc location='" + raw.string() + "' ! rawvideoparse format=rgb width=" + std::to_string(w) +
      " height=" + std::to_string(h) + " 'plane-strides=<" + std::to_string(w * 3) +
      ">' framerate=1/1 ! videoconvert ! 'video/x-raw,format=I420,colorimetry=(string)1:4:0:0' ! jpegenc quality=" +
      std::to_string(quality) + " ! filesink location='" + jpg.string() + "' 2>&1");
  std::ifstream in(jpg, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_jpeg(bytes);
}

double mean_abs_error(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  }
  return sum / static_cast<double>(a.size());
}

std::optional<frame_server::Frame> next_frame(frame_server::PreviewSender& s, std::chrono::milliseconds limit = 5s) {
  std::optional<frame_server::Frame> f;
  wait_until([&] { return (f = s.cells->mailbox.take()).has_value(); }, limit);
  return f;
}

constexpr std::uint64_t kHalfFrame = 20'000'000;  // at 25 fps

// The tap's newest frame, asked for until one within half a frame of `at_ns`
// or past it comes (a frame from before a seek may still be on its way and
// come first); `seen` gets the times of all that came.
std::optional<frame_server::Frame> frame_from(const std::string& id, frame_server::PreviewSender& sender,
                                              std::uint64_t at_ns, std::vector<std::uint64_t>& seen) {
  std::optional<frame_server::Frame> frame;
  wait_until(
      [&] {
        if (!file_source::send_preview_frame(id)) return false;
        auto f = next_frame(sender, 1s);
        if (f) seen.push_back(f->pts_ns);
        if (f && f->pts_ns + kHalfFrame > at_ns) frame = std::move(f);
        return frame.has_value();
      },
      30s);
  return frame;
}

// The frame number written into a preview picture (RGB, `width` wide).
int frame_number(const std::string& rgb, int width) {
  std::vector<std::uint8_t> green(rgb.size() / 3);
  for (std::size_t i = 0; i < green.size(); ++i) green[i] = static_cast<std::uint8_t>(rgb[i * 3 + 1]);
  return read_frame_code(green.data(), width);
}

// Keeps the preview queue's own thread away right after each flush, as a busy
// machine can: the thread stands on the segment that goes ahead of the first
// picture after the flush until five pictures have come to the queue behind
// it, or four and the fourth waited 300 ms for room (at most 5 s), while the
// decode runs on into the keep-alive branch.
class StarvedPreviewQueue {
 public:
  explicit StarvedPreviewQueue(GstElement* queue)
      : sink_(gst_element_get_static_pad(queue, "sink")), src_(gst_element_get_static_pad(queue, "src")) {
    sink_probe_ = gst_pad_add_probe(
        sink_.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto& s = *static_cast<Shared*>(data);
          std::lock_guard lock(s.mu);
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            if (++s.arrived == 4) s.fourth = std::chrono::steady_clock::now();
            s.cv.notify_all();
          } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
            s.arrived = 0;
            s.armed = true;
          }
          return GST_PAD_PROBE_OK;
        },
        &shared_, nullptr);
    src_probe_ = gst_pad_add_probe(
        src_.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto& s = *static_cast<Shared*>(data);
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
          std::unique_lock lock(s.mu);
          if (!s.armed) return GST_PAD_PROBE_OK;
          s.armed = false;
          const auto limit = std::chrono::steady_clock::now() + 5s;
          for (;;) {
            const auto until = s.arrived == 4 ? std::min(limit, s.fourth + 300ms) : limit;
            if (s.arrived >= 5 || std::chrono::steady_clock::now() >= until) break;
            s.cv.wait_until(lock, until);
          }
          return GST_PAD_PROBE_OK;
        },
        &shared_, nullptr);
  }
  ~StarvedPreviewQueue() {
    gst_pad_remove_probe(sink_.get(), sink_probe_);
    gst_pad_remove_probe(src_.get(), src_probe_);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;  // pictures at the queue since the last flush
    bool armed = false;
    std::chrono::steady_clock::time_point fourth;
  };
  Shared shared_;
  gst::PadPtr sink_, src_;
  gulong sink_probe_ = 0, src_probe_ = 0;
};

TEST(PreviewTap, OddWidthFramesMatchFfmpegsDecode) {
  const Fixture& f = fixture("odd_width");
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", "pv"}, {"filePath", f.file}}));
  // The start answers after a few seconds even when a busy machine has not
  // prerolled yet; a seek needs the prerolled pipeline.
  ASSERT_TRUE(wait_until(
      [] {
        auto s = file_source::file_source_status("pv");
        return s && (*s)["pipelineState"] == "Paused";
      },
      60s));
  EXPECT_FALSE(file_source::send_preview_frame("pv"));  // no tap yet
  EXPECT_FALSE(file_source::preview_is_current("pv"));

  auto server = frame_server::FrameServer::create();
  ASSERT_TRUE(server);
  (*server)->attach_shared_decode(f.file);
  frame_server::PreviewSender sender = (*server)->sender_handles();
  auto fitted = frame_server::fit_preview_size(854, 480, 1280, 720);
  ASSERT_EQ(fitted.width, 854u);  // kept: rows of 2562 bytes, padded to 2564
  StderrCopy err;
  ASSERT_TRUE(file_source::attach_file_preview("pv", fitted.width, fitted.height, sender));
  EXPECT_TRUE(err.wait_for("pv: preview attached to video_tee (854x480) \u2014 one decode"));
  EXPECT_TRUE(file_source::preview_is_current("pv"));
  // Attaching again keeps the first bin and its size.
  EXPECT_TRUE(file_source::attach_file_preview("pv", 320, 180, sender));
  EXPECT_EQ(err.count("preview attached to video_tee"), 1u);

  // A paused seek shows the frame there: the one whose time is 1 s.
  ASSERT_TRUE(file_source::mirror_seek("pv", 1.0));
  constexpr std::uint64_t kAt = 1'000'000'000;
  std::vector<std::uint64_t> seen;
  std::optional<frame_server::Frame> frame = frame_from("pv", sender, kAt, seen);
  ASSERT_TRUE(frame) << "frame times seen: " << ::testing::PrintToString(seen);
  // Which frame of the file that is, counted in frames from the start;
  // the file's frame at 1 s is its 26th (25 fps).
  const auto times = gstreamer_frame_times(f.file, 40);
  const auto it = std::find_if(times.begin(), times.end(),
                               [&](std::uint64_t t) { return t + kHalfFrame > frame->pts_ns && t < frame->pts_ns + kHalfFrame; });
  ASSERT_NE(it, times.end()) << frame->pts_ns << " is no frame's time: " << ::testing::PrintToString(times);
  const int index = static_cast<int>(it - times.begin());
  EXPECT_EQ(index, 25) << "the seek to 1 s showed the frame at " << frame->pts_ns << " ns";
  std::string got = decode_jpeg(frame->jpeg);
  ASSERT_EQ(got.size(), 854u * 480 * 3) << "not a JPEG of the fitted size";
  // Against ffmpeg's decode of that frame, the preview may be off by what a
  // JPEG of its quality costs on this picture, and by half as much again
  // for GStreamer's conversion to RGB and another encoder's choices (a
  // neighbouring frame is off by more than twice the JPEG's cost).
  const std::string reference = reference_frame(f.file, index, 854, 480);
  const double codec = mean_abs_error(jpeg_round_trip(reference, 854, 480, kPreviewQuality), reference);
  ASSERT_LT(codec, 50.0) << "the reference JPEG was not made";
  EXPECT_LT(mean_abs_error(got, reference), codec * 1.5)
      << "mean error per channel against ffmpeg's frame " << index << "; a JPEG of the same quality costs " << codec;

  // Playing: frames keep coming with their positions, judged by how far
  // the pictures get past the paused one (a busy machine may look only once
  // the rest of the file has played).
  ASSERT_TRUE(file_source::mirror_playback_control("pv", "play"));
  const std::uint64_t paused_at = frame->pts_ns;
  std::optional<frame_server::Frame> later;
  std::vector<std::uint64_t> playing;
  EXPECT_TRUE(wait_until(
      [&] {
        later = next_frame(sender, 1s);
        if (later) playing.push_back(later->pts_ns);
        return later && later->pts_ns > paused_at + 3 * kHalfFrame;
      },
      30s))
      << "after " << paused_at << " only " << ::testing::PrintToString(playing);
  EXPECT_GT(sender.cells->position_ns.load(), 1'000'000'000u);

  // A replaced source pipeline orphans the tap; attaching rebinds it.
  ASSERT_TRUE(file_source::mirror_playback_control("pv", "pause"));
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", "pv"}, {"filePath", fixture("h264_bframes").file}}));
  EXPECT_FALSE(file_source::preview_is_current("pv"));
  ASSERT_TRUE(file_source::attach_file_preview("pv", 320, 240, sender));
  EXPECT_TRUE(err.wait_for("pv: preview was bound to a replaced pipeline \u2014 rebinding"));
  EXPECT_TRUE(file_source::preview_is_current("pv"));

  EXPECT_TRUE(file_source::detach_file_preview("pv"));
  EXPECT_FALSE(file_source::detach_file_preview("pv"));
  EXPECT_FALSE(file_source::preview_is_current("pv"));
  EXPECT_FALSE(file_source::send_preview_frame("pv"));
  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", "pv"}}));
}

// A paused seek leaves the preview on the picture at the target, also when
// the preview's queue gets to run only after the decode has brought it more
// pictures than it holds, and the preview stays there while the decode runs
// on ahead.
TEST(PreviewTap, PausedSeekShowsTheTargetWhenThePreviewFallsBehind) {
  const Fixture& f = fixture("mp4_numbered");
  const std::string id = "pv-behind";
  ASSERT_TRUE(file_source::start_file_source({{"sourceId", id}, {"filePath", f.file}}));
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = file_source::file_source_status(id);
        return s && (*s)["pipelineState"] == "Paused";
      },
      60s));
  auto server = frame_server::FrameServer::create();
  ASSERT_TRUE(server);
  (*server)->attach_shared_decode(f.file);
  frame_server::PreviewSender sender = (*server)->sender_handles();
  ASSERT_TRUE(file_source::attach_file_preview(id, 320, 240, sender));
  const auto h = file_source::take_handle(id);
  ASSERT_TRUE(h);
  gst::ElementPtr queue(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), ("file-preview-q-" + id).c_str()));
  ASSERT_TRUE(queue);
  StarvedPreviewQueue starved(queue.get());

  // The file's frame times as this decode counts them: its first picture's
  // time is position 0.
  const auto times = gstreamer_frame_times(f.file, 150);
  ASSERT_GT(times.size(), 100u);
  struct Case {
    double seconds;
    int frame;
  };
  // On a keyframe, and between two (decoded from the keyframe before and
  // clipped to the target); in order, so that an older picture still on its
  // way is never taken for the new one.
  for (const Case c : {Case{2.0, 50}, Case{3.52, 88}}) {
    SCOPED_TRACE(::testing::Message() << "seek to " << c.seconds << " s");
    ASSERT_TRUE(file_source::mirror_seek(id, c.seconds));
    std::vector<std::uint64_t> seen;
    auto frame = frame_from(id, sender, times[static_cast<std::size_t>(c.frame)], seen);
    ASSERT_TRUE(frame) << "frame times seen: " << ::testing::PrintToString(seen);
    EXPECT_EQ(frame_number(decode_jpeg(frame->jpeg), 320), c.frame) << "shown at " << frame->pts_ns << " ns";
    // The decode fills the keep-alive branch meanwhile; the picture stays.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(file_source::send_preview_frame(id));
    auto again = next_frame(sender);
    ASSERT_TRUE(again);
    EXPECT_EQ(frame_number(decode_jpeg(again->jpeg), 320), c.frame) << "then shown at " << again->pts_ns << " ns";
  }

  EXPECT_TRUE(file_source::detach_file_preview(id));
  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", id}}));
}

// The worker core's file glue, served from this folder's transports and
// sources through the real dispatcher.
class Glue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files::register_files(main::owners()); }
};

TEST_F(Glue, StartMirrorsTheTransportAndUpgradesThePreview) {
  const Fixture& f = fixture("h264_bframes");
  const std::string id = "glue";
  {
    auto& table = file_transport::transports();
    std::lock_guard lock(table.mu);
    auto& e = table.entries[id];
    ASSERT_TRUE(e.transport.load_file(f.file, file_transport::probe_for_load));
    e.transport.set_in_point(0.5);
    e.transport.set_out_point(3.5);
    e.transport.set_loop(true);
    e.transport.set_keep_pitch(false);
    e.transport.set_speed(1.5);
    e.transport.seek(1.25);
    auto s = e.transport.get_state();
    EXPECT_EQ(s.width, 320u);
    EXPECT_NEAR(s.duration, 4.0, 0.1);
    EXPECT_EQ(s.codec, "h264");
  }
  // A preview server decoding the file itself, as a load leaves it.
  {
    auto server = frame_server::FrameServer::create();
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->start(f.file, 320, 240));
    frame_server::table().lock()->emplace(id, std::move(*server));
  }
  auto started = main::dispatch_command("file-source-start", {{"sourceId", id}, {"filePath", f.file}});
  ASSERT_TRUE(started) << started.error().full_text();
  auto h = file_source::take_handle(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cells->in_point.load(), 500'000'000u);
  EXPECT_EQ(h->cells->out_point.load(), 3'500'000'000u);
  EXPECT_TRUE(h->cells->loop_enabled.load());
  EXPECT_FALSE(h->cells->keep_pitch->load());
  EXPECT_EQ(h->cells->speed.load(), 1.5);
  EXPECT_TRUE(file_source::preview_is_current(id));
  {
    auto t = frame_server::table().lock();
    auto& server = *t->at(id);
    EXPECT_TRUE(server.shared_decode());
    EXPECT_FALSE(server.has_pipeline());
  }

  // A new output starts where the transport stands (paused at 1.25 s).
  auto added = main::dispatch_command("file-add-srt-consumer", {{"sourceId", id},
                                                               {"consumerId", "glue-out"},
                                                               {"srtUrl", "srt://127.0.0.1:" + std::to_string(port(5)) +
                                                                              "?mode=caller"},
                                                               {"syncPlaying", true},
                                                               {"syncPosition", 0.0}});
  ASSERT_TRUE(added) << added.error().full_text();
  EXPECT_EQ((*added)["parkedPaused"], true);
  auto m = file_source::mirror_state(id);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->decode_playing);
  EXPECT_NEAR(m->position, 1.25, 0.05);
  EXPECT_TRUE(m->has_consumers);
  auto h2 = file_source::take_handle(id);
  ASSERT_EQ(h2->bridges.size(), 1u);
  EXPECT_TRUE(file_freeze_bridge::is_frozen(h2->bridges[0]));

  ASSERT_TRUE(main::dispatch_command("file-remove-consumer", {{"consumerId", "glue-out"}}));
  // The bridge stops in the background; the process must not end (and take
  // the SRT library's state with it) while its sink is still closing.
  file_freeze_bridge::wait_prior_teardown("glue-out");
  ASSERT_TRUE(main::dispatch_command("file-source-stop", {{"sourceId", id}}));
  frame_server::table().lock()->erase(id);
  std::lock_guard lock(file_transport::transports().mu);
  file_transport::transports().entries.erase(id);
}

}  // namespace
