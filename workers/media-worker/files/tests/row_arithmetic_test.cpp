// The row player's small rules: which consumer ids may name sockets, when a
// play clock counts as at its end, and where a pause lands on the frame grid.
#include <gtest/gtest.h>

#include <cmath>

#include "../src/row_provider/row_provider_internal.h"
#include "../src/transport/transport_commands.h"
#include "zentor/files/file_transport.h"

using namespace zentor;

namespace {

TEST(RowRules, ConsumerIdsThatNameSockets) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"cam1", true},
      {"row-7_a.b:c", true},
      {std::string(83, 'x'), true},
      {std::string(84, 'x'), false},  // "/tmp/row_<id>_monitor_video" would not fit a socket address
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"../../etc/x", false},
      {"a b", false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(row_provider::check_consumer_id(c.id)), c.ok) << c.id;
  }
  EXPECT_EQ(row_provider::socket_path("cam1", "_srt_video"), "/tmp/row_cam1_srt_video");
}

TEST(RowRules, AtTheEndOfThePlayClock) {
  auto state = [](double position, double duration, double fps, std::optional<double> out = std::nullopt) {
    file_transport::FileTransportState s;
    s.position = position;
    s.duration = duration;
    s.frame_rate = fps;
    s.out_point = out;
    return s;
  };
  // Within one frame plus 0.1 s of the end (out point, else duration).
  EXPECT_TRUE(file_transport::is_at_end(state(9.87, 10.0, 25)));
  EXPECT_FALSE(file_transport::is_at_end(state(9.85, 10.0, 25)));
  EXPECT_TRUE(file_transport::is_at_end(state(4.9, 10.0, 25, 5.0)));
  EXPECT_FALSE(file_transport::is_at_end(state(4.8, 10.0, 25, 5.0)));
  // Unknown rate: a frame of 1/24 s; no duration: never at the end.
  EXPECT_TRUE(file_transport::is_at_end(state(10.0 - 0.1 - 1.0 / 24, 10.0, 0)));
  EXPECT_FALSE(file_transport::is_at_end(state(100.0, 0.0, 25)));
}

TEST(RowRules, PausesLandOnTheFrameGrid) {
  struct Case {
    double position, fps, expected;
  } cases[] = {
      {10.0417, 24, 241.0 / 24},  // 10.041666...
      {10.0416, 24, 240.0 / 24},
      {1.0, 25, 1.0},             // exactly on a frame stays there
      {0.999999999, 25, 1.0},     // float noise below a frame boundary is not a frame back
      {2.5, 0, 2.5},              // unknown rate: as it is
      {-1.0, 25, 0.0},
      {std::nan(""), 25, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(transport_commands::align_to_frame(c.position, c.fps), c.expected, 1e-9) << c.position;
  }
}

}  // namespace
