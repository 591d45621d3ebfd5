// The pictures of generator streams read back raw from the stream's video
// tee, against the same pattern, timecode stamper and time overlay run by a
// separate gst-launch-1.0 process: outside the rows of the burnt-in
// timecode a pattern is exactly what videotestsrc draws (the still ones
// frame after frame as the stream's buffers come back for reuse; smpte with
// its changing noise patch), and the burnt-in text reads as the frame's own
// timecode, not as its neighbours'.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../src/signals/generator_internal.h"
#include "outside_peers.h"
#include "zentor/files/generator.h"

namespace {

using namespace zentor;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kW = 640, kH = 360, kFrames = 60;
constexpr std::size_t kLuma = static_cast<std::size_t>(kW) * kH;
constexpr std::size_t kFrameBytes = kLuma * 3 / 2;  // I420
const Json kBt709 = Json::parse(R"({"descriptor":{"primaries":1,"transfer":1,"matrix":1,"range":"limited"},
                                    "precision":8,"chroma":"4:2:0"})");

struct Picture {
  std::vector<std::uint8_t> bytes;  // I420, tightly packed
  long long tc_frames = -1;         // frames since midnight of its time code
};

fs::path work_dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("gen-picture-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// What gst-launch-1.0 makes of `pattern` with the time overlay from
// 01:00:00:00: kFrames pictures.
std::vector<std::vector<std::uint8_t>> launched(const std::string& pattern) {
  const fs::path out = work_dir() / (pattern + ".yuv");
  const std::string caps = "video/x-raw,format=I420,width=" + std::to_string(kW) + ",height=" + std::to_string(kH) +
                           ",framerate=25/1,colorimetry=bt709";
  auto r = zentor::testing::run({"gst-launch-1.0", "-q", "videotestsrc", "pattern=" + pattern,
                         "num-buffers=" + std::to_string(kFrames), "!", caps, "!", "timecodestamper", "source=internal",
                         "set=always", "timecode-offset=90000", "drop-frame=false", "!", "timeoverlay",
                         "time-mode=time-code", "valignment=center", "halignment=center", "font-desc=Monospace 36",
                         "color=4294967295", "!", "filesink", "location=" + out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream f(out, std::ios::binary);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> b(kFrameBytes);
    if (!f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()))) break;
    frames.push_back(std::move(b));
  }
  return frames;
}

// `count` pictures of the stream `id`, taken from its video tee.
std::vector<Picture> pictures(const std::string& id, int count) {
  GstElement* pipeline = nullptr;
  GstElement* tee = nullptr;
  {
    auto& reg = generator::registry();
    std::lock_guard lock(reg.mu);
    auto it = reg.streams.find(id);
    if (it == reg.streams.end()) return {};
    pipeline = GST_ELEMENT(gst_object_ref(it->second->pipeline.get()));
    tee = GST_ELEMENT(gst_object_ref(it->second->video_tee.get()));
  }
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 200u, "drop", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), queue, sink, nullptr);
  gst_element_link(queue, sink);
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(queue);
  GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
  GstPad* qs = gst_element_get_static_pad(queue, "sink");
  gst_pad_link(tp, qs);
  gst_object_unref(qs);
  std::vector<Picture> out;
  while (static_cast<int>(out.size()) < count) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    if (!s) break;
    GstVideoInfo info;
    GstVideoFrame vf;
    GstBuffer* buf = gst_sample_get_buffer(s);
    Picture p;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(s)) && gst_video_frame_map(&vf, &info, buf, GST_MAP_READ)) {
      for (guint plane = 0; plane < 3; ++plane) {
        const int w = plane ? kW / 2 : kW, h = plane ? kH / 2 : kH;
        const auto* d = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, plane));
        for (int y = 0; y < h; ++y) {
          p.bytes.insert(p.bytes.end(), d + y * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, plane),
                         d + y * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, plane) + w);
        }
      }
      gst_video_frame_unmap(&vf);
    }
    if (GstVideoTimeCodeMeta* m = gst_buffer_get_video_time_code_meta(buf)) {
      p.tc_frames = static_cast<long long>(gst_video_time_code_frames_since_daily_jam(&m->tc));
    }
    gst_sample_unref(s);
    out.push_back(std::move(p));
  }
  gst_element_release_request_pad(tee, tp);
  gst_object_unref(tp);
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_element_set_state(queue, GST_STATE_NULL);
  gst_bin_remove_many(GST_BIN(pipeline), queue, sink, nullptr);
  gst_object_unref(tee);
  gst_object_unref(pipeline);
  return out;
}

// Sum of |a − b| over the luma rows [y0, y1), b moved by (dx, dy).
long long luma_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int y0, int y1, int dx,
                        int dy) {
  long long sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = 16; x < kW - 16; ++x) {
      const int by = std::clamp(y + dy, 0, kH - 1);
      sum += std::abs(int(a[static_cast<std::size_t>(y) * kW + x]) - int(b[static_cast<std::size_t>(by) * kW + x + dx]));
    }
  }
  return sum;
}

class GeneratorPicture : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(GeneratorPicture, PatternStaysExactAndTheTimecodeReadsAsTheFramesOwn) {
  const std::string pattern = GetParam();
  const auto reference = launched(pattern);
  ASSERT_EQ(reference.size(), static_cast<std::size_t>(kFrames));
  const std::string id = "pic-" + pattern;
  auto created = generator::generator_create(Json{{"streamId", id},
                                                  {"pattern", pattern},
                                                  {"width", kW},
                                                  {"height", kH},
                                                  {"signal", kBt709},
                                                  {"startTc", "01:00:00:00"}});
  ASSERT_TRUE(created) << created.error().full_text();
  // Enough pictures for the stream's buffers to come back and be used again.
  const auto got = pictures(id, 45);
  EXPECT_TRUE(generator::stop_generator(Json{{"streamId", id}}));
  ASSERT_EQ(got.size(), 45u);

  // Where the overlay draws: the rows in which gst-launch's first picture
  // differs from its own pattern drawn by the worker outside the text.
  int band_from = kH, band_to = 0;
  for (const auto& p : got) {
    ASSERT_EQ(p.bytes.size(), kFrameBytes);
    ASSERT_GE(p.tc_frames, 90000);
    const auto n = static_cast<std::size_t>(p.tc_frames - 90000);
    if (n >= reference.size()) continue;
    for (int y = 0; y < kH; ++y) {
      if (std::memcmp(&p.bytes[static_cast<std::size_t>(y) * kW], &reference[n][static_cast<std::size_t>(y) * kW], kW) != 0) {
        band_from = std::min(band_from, y);
        band_to = std::max(band_to, y + 1);
      }
    }
    // Chroma outside the text rows is the pattern's, byte for byte.
    for (std::size_t plane = 0; plane < 2; ++plane) {
      const std::size_t base = kLuma + plane * kLuma / 4;
      for (int y = 0; y < kH / 2; ++y) {
        if (y * 2 + 1 >= kH / 2 - kH / 5 && y * 2 <= kH / 2 + kH / 5) continue;
        ASSERT_EQ(std::memcmp(&p.bytes[base + static_cast<std::size_t>(y) * kW / 2],
                              &reference[n][base + static_cast<std::size_t>(y) * kW / 2], kW / 2),
                  0)
            << pattern << " chroma row " << y << " of the picture at " << p.tc_frames;
      }
    }
  }
  // Every luma row outside the middle, where the text sits, is exactly the
  // pattern's in every picture.
  EXPECT_GE(band_from, kH / 2 - kH / 5) << pattern;
  EXPECT_LE(band_to, kH / 2 + kH / 5) << pattern;
  ASSERT_LT(band_from, band_to) << pattern << ": no timecode drawn";

  if (const char* dump = std::getenv("ZENTOR_TEST_DUMP_PICTURES")) {
    const auto& p = got[20];
    for (const auto& [name, bytes] : {std::pair<std::string, const std::vector<std::uint8_t>*>{"worker", &p.bytes},
                                      {"overlay", &reference[static_cast<std::size_t>(p.tc_frames - 90000)]}}) {
      std::ofstream f(std::string(dump) + "/" + pattern + "-" + name + ".pgm", std::ios::binary);
      f << "P5\n" << kW << " " << kH << "\n255\n";
      f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(kLuma));
    }
  }
  // The text read against the overlay's drawing of this timecode and of the
  // timecodes either side: the frame's own fits, its neighbours do not.
  int read = 0;
  for (const auto& p : got) {
    const long long n = p.tc_frames - 90000;
    if (n < 1 || n + 1 >= static_cast<long long>(reference.size())) continue;
    long long best = std::numeric_limits<long long>::max();
    int bx = 0, by = 0;
    for (int dy = -6; dy <= 6; ++dy) {
      for (int dx = -6; dx <= 6; ++dx) {
        const long long d = luma_distance(p.bytes, reference[n], band_from, band_to, dx, dy);
        if (d < best) {
          best = d;
          bx = dx;
          by = dy;
        }
      }
    }
    const long long before = luma_distance(p.bytes, reference[n - 1], band_from, band_to, bx, by);
    const long long after = luma_distance(p.bytes, reference[n + 1], band_from, band_to, bx, by);
    EXPECT_LT(best * 10, std::min(before, after) * 7)
        << pattern << " picture at frame " << n << ": " << best << " against its own timecode, " << before << " / "
        << after << " against its neighbours";
    ++read;
  }
  EXPECT_GT(read, 30) << pattern;
}

INSTANTIATE_TEST_SUITE_P(Patterns, GeneratorPicture,
                         ::testing::Values("smpte", "smpte75", "smpte100", "smpte-rp-219", "pinwheel"));

}  // namespace
