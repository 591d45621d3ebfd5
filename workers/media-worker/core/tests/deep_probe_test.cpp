#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "zentor/core/system_monitor.h"

namespace zentor::main {
namespace {

TEST(DeepProbe, DepthsAndChromasFromTheEncodingChoice) {
  gst_init(nullptr, nullptr);
  // x264 chosen for 8- and 10-bit 4:2:0 and 8-bit 4:4:4, x265 for 10-bit 4:2:2.
  set_encoder_format_chooser([](const std::string& codec, std::uint8_t depth,
                                const std::string& chroma) -> std::optional<std::string> {
    if (codec == "h264" && (chroma == "4:2:0" ? depth <= 10 : (depth == 8 && chroma == "4:4:4"))) return "x264enc";
    if (codec == "h265" && depth == 10 && chroma == "4:2:2") return "x265enc";
    return std::nullopt;
  });
  auto r = handle_encoder_capabilities_deep(Json::object());
  set_encoder_format_chooser({});
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& encs = r.value()["encoders"];
  ASSERT_GE(encs.size(), 3u);
  EXPECT_EQ(encs[0]["element"], "x264enc");
  EXPECT_EQ(encs[0]["bit_depths"], Json::array({8, 10}));
  EXPECT_EQ(encs[0]["subsampling"], Json::array({"4:2:0", "4:4:4"}));
  EXPECT_EQ(encs[1]["element"], "x265enc");
  EXPECT_EQ(encs[1]["bit_depths"], Json::array({10}));
  EXPECT_EQ(encs[1]["subsampling"], Json::array({"4:2:2"}));
  // Chosen for nothing but verified: 8-bit 4:2:0.
  EXPECT_EQ(encs[2]["element"], "av1enc");
  EXPECT_EQ(encs[2]["bit_depths"], Json::array({8}));
  EXPECT_EQ(encs[2]["subsampling"], Json::array({"4:2:0"}));
}

TEST(DeepProbe, SinkRawFormatsOnceInTemplateOrder) {
  gst_init(nullptr, nullptr);
  auto formats = sink_raw_formats("x264enc");
  ASSERT_FALSE(formats.empty());
  EXPECT_NE(std::find(formats.begin(), formats.end(), "NV12"), formats.end());
  auto sorted = formats;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each name once";
  EXPECT_TRUE(sink_raw_formats("no-such-element").empty());
  EXPECT_TRUE(sink_raw_formats("avdec_h264").empty()) << "a decoder's sink takes no raw video";
}

TEST(SystemMonitorService, AnswersThroughTheInspector) {
  auto m = create_system_monitor();
  ASSERT_TRUE(m.ok()) << m.error().message;
  auto snap = m.value()->snapshot_json();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap.value().contains("cpu"));
  EXPECT_FALSE(snap.value().contains("disk_io"));
  auto health = m.value()->health_json();
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.value()["metrics"][0]["metric"], "cpu_utilization");
}

}  // namespace
}  // namespace zentor::main
