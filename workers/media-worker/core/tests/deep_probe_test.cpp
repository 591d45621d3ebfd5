/*
 * Creates a system monitor and checks the shape of its JSON: the snapshot has cpu but no disk_io,
 * and the first health metric is cpu_utilization.
 */
#include <gtest/gtest.h>

#include "zentor/core/system_monitor.h"

namespace zentor::main {
namespace {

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
