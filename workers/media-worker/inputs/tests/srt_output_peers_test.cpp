// SRT outputs of the real worker received by programs nobody here wrote:
// srt-live-transmit and ffmpeg listen (or call) with and without the
// output's passphrase, start late, drop out and come back, and ffmpeg
// decodes what they recorded.
#include <gtest/gtest.h>

#include "outside_peer.h"
#include "srt_loopback.h"
#include "srt_worker_fixture.h"

using namespace zentor::testing::srt_loopback;
using namespace zentor::testing::outside;
using Json = nlohmann::json;

namespace {

const std::string kPass = "output-secret-42";

// ffmpeg receiving SRT on `port` (listener or caller, with extra SRT
// options) and copying the transport stream to its standard output.
std::vector<std::string> ffmpeg_receiver(const std::string& srt_url) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-i", srt_url, "-c", "copy", "-f", "mpegts", "-"};
}

class SrtOutputPeers : public zentor::testing::SrtWorkerFixture {};

TEST_F(SrtOutputPeers, AnEncryptedTranscodeReachesOnlyTheListenerWithItsPassphrase) {
  const int in = port(0), plain_port = port(1), keyed_port = port(2);
  auto snd = sender(in);
  ScratchDir dir("srt-out-enc");
  Peer plain(srt_live_listener(plain_port), dir / "plain.ts");
  Peer keyed(ffmpeg_receiver("srt://127.0.0.1:" + std::to_string(keyed_port) + "?mode=listener&passphrase=" + kPass),
             dir / "keyed.ts");
  ASSERT_TRUE(plain.started() && keyed.started());
  std::this_thread::sleep_for(500ms);  // both listeners bind

  const std::string src = url(in, "caller");
  const Json keyed_out = {{"passphrase", kPass}, {"latency", 300}, {"includeAudio", true}};
  EXPECT_EQ(add("to-plain", src, url(plain_port, "caller"), keyed_out)["status"], "ok");
  EXPECT_EQ(add("to-keyed", src, url(keyed_port, "caller"), keyed_out)["status"], "ok");

  EXPECT_TRUE(wait_until([&] { return keyed.out_bytes() > 150000; }, 30s)) << keyed.err_text();
  std::this_thread::sleep_for(1s);
  keyed.stop();
  plain.stop();
  EXPECT_EQ(plain.out_bytes(), 0u) << "a listener without the passphrase receives nothing";
  EXPECT_EQ(decode_errors(dir / "keyed.ts"), "");
  EXPECT_GT(video_frames(dir / "keyed.ts"), 25);

  // The sink runs with the requested latency; its passphrase stays hidden.
  Json d = ok({{"command", "describe-pipeline"}, {"consumerId", "to-keyed"}});
  int sinks = 0;
  for (const auto& e : d["elements"]) {
    if (e.value("factory", Json()) != "srtsink") continue;
    ++sinks;
    for (const auto& prop : e["properties"]) {
      if (prop["name"] == "latency") {
        EXPECT_EQ(prop["value"], 300) << e["name"];
      }
    }
  }
  EXPECT_EQ(sinks, 2);
  EXPECT_EQ(d.dump().find(kPass), std::string::npos);
  remove("to-plain");
  remove("to-keyed");
}

}  // namespace
