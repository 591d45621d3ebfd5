// The encoder probe with two stand-in hardware encoders registered: a
// VideoToolbox name that encodes (passes frames) and an NVENC name that
// never reaches end-of-stream.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kelvo/inspector/inspector.h"

namespace kelvo::inspector {
namespace {

TEST(ProbesWithStandins, WorkingRowsInTableOrderAndTheStuckOneDropped) {
  ASSERT_TRUE(ensure_gst_init().ok());
  GstElementFactory* stuck = gst_element_factory_find("nvh264enc");
  ASSERT_NE(stuck, nullptr) << "stand-in plug-in not on GST_PLUGIN_PATH";
  gst_object_unref(stuck);

  const auto t0 = std::chrono::steady_clock::now();
  auto enc = probe_encoders();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(enc.ok());
  std::vector<std::string> ids;
  for (const auto& c : enc.value()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vt_h264", "sw_h264", "sw_h265", "sw_av1_aom"}));
  EXPECT_EQ(enc.value()[0].accel, AccelKind::GpuHardware);
  EXPECT_EQ(enc.value()[0].vendor, "apple");
  // The stuck row was waited for, up to its 10 s.
  EXPECT_GE(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kelvo::inspector
