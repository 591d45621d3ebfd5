// Verification charts: the frames the chart source pushes are compared byte
// for byte with the same chart packed by GStreamer's videoconvert from
// planar frames the test writes itself (its own quantisation and layout).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "v210_reader.h"
#include "zentor/decklink/pixel_verify.h"

namespace pv = zentor::decklink_pixel_verify;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGstEnv = ::testing::AddGlobalTestEnvironment(new GstEnv);

struct Frame {
  GstVideoInfo info{};
  std::vector<std::uint8_t> bytes;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
};

Frame frame_of(GstSample* sample) {
  Frame f;
  gst_video_info_from_caps(&f.info, gst_sample_get_caps(sample));
  GstBuffer* buf = gst_sample_get_buffer(sample);
  f.pts = GST_BUFFER_PTS(buf);
  f.duration = GST_BUFFER_DURATION(buf);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  f.bytes.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return f;
}

enum class Run { Started, Held, NeverStarted };

// The chart source into an appsink; every frame that came out of it, and
// whether the stream ended. `Held`: the (live) pipeline stays paused, so
// nothing leaves the source, until every frame was pushed. `NeverStarted`:
// stopped without ever being started.
std::vector<Frame> chart_frames(const pv::PixelVerifyCase& c, pv::ChartFormat format, std::uint64_t frames,
                                Run run = Run::Started, bool* eos = nullptr) {
  auto source = pv::build_chart_source(c, format, frames);
  EXPECT_TRUE(source) << source.error().full_text();
  if (!source) return {};
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(source->element())), sink, nullptr);
  EXPECT_TRUE(gst_element_link(source->element(), sink));
  gst_element_set_state(pipeline, run == Run::Held ? GST_STATE_PAUSED : GST_STATE_PLAYING);
  if (run == Run::NeverStarted) {
    source->stop();
  } else {
    source->start();
  }
  if (run == Run::Held) {
    // Waits while frames are pushed (none for 10 s is a stop).
    std::uint64_t seen = 0;
    for (auto moved = std::chrono::steady_clock::now();
         source->pushed() < frames && std::chrono::steady_clock::now() - moved < 10s;) {
      if (source->pushed() != seen) {
        seen = source->pushed();
        moved = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(source->pushed(), frames);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  std::vector<Frame> out;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    out.push_back(frame_of(s));
    gst_sample_unref(s);
  }
  if (eos) *eos = gst_app_sink_is_eos(GST_APP_SINK(sink));
  source->stop();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return out;
}

std::string fmt_caps(const char* format, int width, int height, const char* colorimetry) {
  return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=50/1,pixel-aspect-ratio=1/1,colorimetry=" + colorimetry;
}

// One frame in `in_caps`, each component written by `value(component, x, y)`
// (GStreamer's component order: R, G, B, A or Y, Cb, Cr), packed by
// videoconvert into `out_format`.
Frame videoconvert_pack(const std::string& in_caps, const std::string& out_format,
                        const std::function<std::uint16_t(int, int, int)>& value) {
  GstVideoInfo in{};
  GstCaps* caps = gst_caps_from_string(in_caps.c_str());
  EXPECT_TRUE(gst_video_info_from_caps(&in, caps)) << in_caps;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&in), nullptr);
  GstVideoFrame vf;
  gst_video_frame_map(&vf, &in, buf, GST_MAP_WRITE);
  for (guint comp = 0; comp < GST_VIDEO_FRAME_N_COMPONENTS(&vf); ++comp) {
    auto* data = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&vf, comp));
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&vf, comp);
    const int pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&vf, comp);
    const int bytes = GST_VIDEO_FRAME_COMP_DEPTH(&vf, comp) > 8 ? 2 : 1;
    for (int y = 0; y < GST_VIDEO_FRAME_COMP_HEIGHT(&vf, comp); ++y) {
      for (int x = 0; x < GST_VIDEO_FRAME_COMP_WIDTH(&vf, comp); ++x) {
        const std::uint16_t v = value(static_cast<int>(comp), x, y);
        std::uint8_t* px = data + y * stride + x * pstride;
        px[0] = static_cast<std::uint8_t>(v & 0xff);
        if (bytes == 2) px[1] = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  gst_video_frame_unmap(&vf);

  GstElement* pipeline = gst_parse_launch(
      ("appsrc name=in format=time ! videoconvert dither=none ! video/x-raw,format=" + out_format +
       " ! appsink name=out sync=false")
          .c_str(),
      nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GST_BUFFER_PTS(buf) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  Frame out;
  if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    out = frame_of(s);
    gst_sample_unref(s);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

pv::PixelVerifyCase chart_case(int width, int height, bool packed) {
  Json c = {{"caseId", "chart"},
            {"deviceNumber", 0},
            {"mode", "1080p25"},
            {"pixelEncoding", packed ? "ycbcr422" : "rgb444"},
            {"bitDepth", packed ? 10 : 12},
            {"width", width},
            {"height", height},
            {"framerate", "50/1"},
            {"input", {{"matrix", "bt709"}, {"range", packed ? "limited" : "full"}}},
            {"output", {{"matrix", "bt709"}, {"range", "full"}}},
            // In range, out of range on both sides, halves that round up.
            {"patches", Json::parse(R"([
               {"id": "black", "y": 64, "cb": 512, "cr": 512, "r": 0, "g": 0, "b": 0},
               {"id": "white", "y": 940, "cb": 512, "cr": 512, "r": 1, "g": 1, "b": 1},
               {"id": "over", "y": 1023, "cb": 0, "cr": 1023, "r": 1.2, "g": -0.1, "b": 0.5},
               {"id": "red", "y": 250, "cb": 409, "cr": 960, "r": 0.75, "g": 0.1, "b": 0.2},
               {"id": "mid", "y": 502, "cb": 511, "cr": 513, "r": 0.333, "g": 0.666, "b": 0.999}])")}};
  if (packed) c["chartFormat"] = "v210";
  auto parsed = pv::parse_case(c);
  EXPECT_TRUE(parsed) << parsed.error().full_text();
  return parsed ? *parsed : pv::PixelVerifyCase{};
}

// The test's own layout and quantisation.
std::size_t patch_at(int x, int width, std::size_t n) {
  const int base = std::max((width / static_cast<int>(n)) & ~1, 2);
  return std::min<std::size_t>(static_cast<std::size_t>(x / base), n - 1);
}
std::uint16_t q(double v, double max) { return static_cast<std::uint16_t>(std::lround(std::min(std::max(v, 0.0), 1.0) * max)); }

// The bytes of each line that carry picture: equal in both frames (the
// reference is videoconvert's packing, or another frame of the chart).
void expect_same_lines(const Frame& chart, const Frame& ref, std::size_t line_bytes, const std::string& what) {
  ASSERT_FALSE(ref.bytes.empty()) << what << ": no reference frame";
  const auto cs = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&chart.info, 0));
  const auto rs = static_cast<std::size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&ref.info, 0));
  for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&chart.info); ++y) {
    const std::uint8_t* a = chart.bytes.data() + y * cs;
    const std::uint8_t* b = ref.bytes.data() + y * rs;
    for (std::size_t i = 0; i < line_bytes; ++i) {
      if (a[i] != b[i]) {
        ADD_FAILURE() << what << ": line " << y << " byte " << i << " chart " << int(a[i]) << " reference "
                      << int(b[i]);
        return;
      }
    }
  }
}

}  // namespace

TEST(PixelVerifyChart, FourPackingsMatchVideoconvert) {
  constexpr int kWidth = 324, kHeight = 4;  // whole v210 groups of six
  struct Row {
    pv::ChartFormat format;
    const char* planar;  // what the test writes (planar where GStreamer has it)
    double max;
    std::size_t bytes_per_pixel;
  };
  const Row rows[] = {
      {pv::ChartFormat::Rgba8, "GBR", 255, 4},
      {pv::ChartFormat::Rgb10a2, "GBR_10LE", 1023, 4},
      {pv::ChartFormat::Rgba16, "ARGB64_LE", 65535, 8},
      {pv::ChartFormat::V210, "I422_10LE", 1023, 0},
  };
  for (const Row& row : rows) {
    const bool packed = row.format == pv::ChartFormat::V210;
    const auto c = chart_case(kWidth, kHeight, packed);
    const std::string name(pv::chart_format_name(row.format));
    auto frames = chart_frames(c, row.format, 1);
    ASSERT_EQ(frames.size(), 1u) << name;
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&frames[0].info), gst_video_format_from_string(name.c_str()));

    const auto n = c.patches.size();
    Frame ref;
    if (packed) {
      // Y per pixel; Cb and Cr per pair, from its even pixel.
      ref = videoconvert_pack(
          fmt_caps(row.planar, kWidth, kHeight, "bt709"), name, [&](int comp, int x, int) -> std::uint16_t {
            const auto& p = c.patches[patch_at(comp == 0 ? x : 2 * x, kWidth, n)];
            return comp == 0 ? p.y : comp == 1 ? p.cb : p.cr;
          });
      expect_same_lines(frames[0], ref, (kWidth + 5) / 6 * 16, name);
    } else {
      ref = videoconvert_pack(fmt_caps(row.planar, kWidth, kHeight, "sRGB"), name,
                              [&](int comp, int x, int) -> std::uint16_t {
                                const auto& p = c.patches[patch_at(x, kWidth, n)];
                                if (comp == 3) return static_cast<std::uint16_t>(row.max);
                                return q(comp == 0 ? p.r : comp == 1 ? p.g : p.b, row.max);
                              });
      expect_same_lines(frames[0], ref, kWidth * row.bytes_per_pixel, name);
    }
  }
}

TEST(PixelVerifyChart, ColumnsFillTheFrame) {
  auto cols = pv::column_layout(1920, 7);
  ASSERT_EQ(cols.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cols[i].x, 274 * i);
    EXPECT_EQ(cols[i].width, 274);
  }
  EXPECT_EQ(cols[6].x, 1644);
  EXPECT_EQ(cols[6].width, 276);
  // An odd share is rounded down to even; the last column takes the rest.
  auto three = pv::column_layout(10, 3);
  EXPECT_EQ(three[0].width, 2);
  EXPECT_EQ(three[2].x, 4);
  EXPECT_EQ(three[2].width, 6);

  EXPECT_EQ(pv::quantise(1.2, 1023), pv::quantise(1.0, 1023));
  EXPECT_EQ(pv::quantise(-0.1, 1023), 0);
  EXPECT_EQ(pv::quantise(0.5, 255), 128);
  EXPECT_EQ(pv::quantise(1.0, 65535), 65535);
}

TEST(PixelVerifyChart, V210LinesRepeatTheLastPixelInTheirLastGroup) {
  const std::vector<std::array<std::uint16_t, 3>> codes = {{100, 200, 300}, {940, 64, 960}};
  EXPECT_EQ(pv::pack_v210_row(1920, pv::column_layout(1920, 2), codes).size(), 5120u);

  const auto cols = pv::column_layout(1280, 2);
  const auto line = pv::pack_v210_row(1280, cols, codes);
  ASSERT_EQ(line.size(), 3424u);  // 214 groups
  const auto px = zentor::testing::read_v210_line(line.data(), 1280);
  ASSERT_EQ(px.size(), 1284u);
  EXPECT_EQ(px[0], codes[0]);
  EXPECT_EQ(px[639], codes[0]);
  EXPECT_EQ(px[640], codes[1]);
  for (std::size_t i = 1279; i < 1284; ++i) EXPECT_EQ(px[i], codes[1]) << i;
}

// However long its streaming thread is held, the chart source keeps the
// newest four frames, whatever their size (a 720p v210 picture is 2.5 MB).
TEST(PixelVerifyChart, AHeldStreamKeepsTheNewestFourFrames) {
  const auto frames = chart_frames(chart_case(1280, 720, true), pv::ChartFormat::V210, 6, Run::Held);
  std::vector<GstClockTime> pts;
  for (const auto& f : frames) pts.push_back(f.pts);
  EXPECT_EQ(pts, (std::vector<GstClockTime>{40 * GST_MSECOND, 60 * GST_MSECOND, 80 * GST_MSECOND, 100 * GST_MSECOND}));
}

TEST(PixelVerifyChart, FramesLeaveAtTheNominalRateAndEndTheStream) {
  const auto c = chart_case(64, 2, true);
  const auto started = std::chrono::steady_clock::now();
  bool eos = false;
  auto frames = chart_frames(c, pv::ChartFormat::V210, 6, Run::Started, &eos);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(eos);
  ASSERT_EQ(frames.size(), 6u);
  for (std::size_t j = 0; j < frames.size(); ++j) {
    EXPECT_EQ(frames[j].pts, j * 20 * GST_MSECOND);
    EXPECT_EQ(frames[j].duration, 20 * GST_MSECOND);
    // Every frame is the whole chart, also in memory an earlier frame used.
    expect_same_lines(frames[j], frames[0], (64 + 5) / 6 * 16, "frame " + std::to_string(j));
  }
  // Paced: the sixth frame leaves five frame times after the first.
  EXPECT_GE(took, 100ms);

  // Stopped before it started: nothing pushed, the stream still ends.
  eos = false;
  EXPECT_TRUE(chart_frames(c, pv::ChartFormat::V210, 6, Run::NeverStarted, &eos).empty());
  EXPECT_TRUE(eos);

  // An RGB chart must be described as full-range sRGB; refused before any
  // element exists.
  auto rgb = chart_case(64, 2, false);
  rgb.input.range = pv::Range::Limited;
  auto refused = pv::build_chart_source(rgb, pv::ChartFormat::Rgba8, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "deterministic RGB chart requires a full-range RGB input descriptor, got limited");
  rgb.input.range = pv::Range::Full;
  rgb.input.matrix = "bt2020nc";
  EXPECT_EQ(pv::chart_caps_text(rgb, pv::ChartFormat::Rgba8).error().full_text(),
            "deterministic sRGB chart requires bt709 RGB matrix semantics, got RGB matrix \"bt2020nc\"");
  rgb.input.matrix = "bt709";
  rgb.input.transfer = "bt709";
  EXPECT_EQ(pv::chart_caps_text(rgb, pv::ChartFormat::Rgba8).error().full_text(),
            "deterministic RGB chart descriptor contradicts compound full-range sRGB caps");

  auto packed = chart_case(64, 2, true);
  packed.input.primaries = "bt2020";
  packed.input.transfer = "smpte2084";
  packed.input.matrix = "bt2020nc";
  EXPECT_EQ(*pv::chart_caps_text(packed, pv::ChartFormat::V210),
            "video/x-raw,format=v210,width=64,height=2,framerate=50/1,pixel-aspect-ratio=1/1,color-primaries=bt2020,"
            "transfer-characteristic=smpte2084,colorimetry=bt2020");
}
