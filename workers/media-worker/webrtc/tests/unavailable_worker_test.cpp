// The worker as shipped on this platform: without webrtcsink and
// fallbackswitch the SFU publisher and P2P sessions are refused with a
// clear error, and nothing is left behind.
#include <gtest/gtest.h>

#include "worker_test.h"

namespace {

class WebRtcUnavailable : public zentor::testing::WorkerTest {
 protected:
  WebRtcUnavailable() : WorkerTest(ZENTOR_WORKER_PATH) {}
};

TEST_F(WebRtcUnavailable, SfuAndP2pSayWhatIsMissing) {
  EXPECT_EQ(error({{"command", "sfu-create"}, {"streamId", "s"}}),
            "webrtcsink element not found — the SFU publisher is unavailable on this platform (GStreamer's WebRTC "
            "publisher plug-in is not installed)");
  EXPECT_EQ(ok({{"command", "sfu-list"}}), (Json{{"pipelines", Json::array()}}));
  EXPECT_EQ(error({{"command", "p2p-session-create"}, {"sessionId", "p"}, {"useTestCard", true}}),
            "fallbackswitch element not found — the P2P video switch is not installed");
  EXPECT_EQ(ok({{"command", "p2p-session-stop"}, {"sessionId", "p"}}), (Json{{"status", "not_found"}}));
}

}  // namespace
