// GStreamer is initialised once, before any test runs, as the program does.
#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr)); }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

}  // namespace
