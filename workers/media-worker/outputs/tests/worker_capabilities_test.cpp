// The capability commands through the real zentor-worker binary, driven
// over its standard streams as the host drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "worker_driver.h"

using Json = nlohmann::json;

namespace {

using zentor::testing::Worker;

// Overlapping matches count, because each search resumes one character past the last hit: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// nlohmann's default object type keeps its keys sorted, so the result is alphabetical whatever
// order the worker wrote them in. Expected lists must be alphabetical too.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// One worker serves the whole test, so later steps see what earlier ones left in its memory, and
// the log counts at the end depend on which commands were sent. The expected values suit a machine
// whose sole H.264 encoder is x264enc.
TEST(WorkerCapabilities, AnswersOnThisMachine) {
  Worker w;
  Json ready = Json::parse(w.read_line(), nullptr, false);
  ASSERT_EQ(ready.value("type", ""), "ready");

  Json enc = w.call({{"command", "detect-encoder-capabilities"}});
  // Stops here on an error reply: indexing a const Json with a key it lacks is undefined, so the
  // lookups through e need the data to be present.
  ASSERT_TRUE(enc.contains("data")) << enc.dump();
  const Json& e = enc["data"];
  EXPECT_EQ(keys(e), (std::vector<std::string>{"aac_encoders", "h264_encoders", "h265_encoders", "opus_encoders"}));
  ASSERT_EQ(e["h264_encoders"].size(), 1u);
  EXPECT_EQ(e["h264_encoders"][0],
            (Json{{"backend", "software"}, {"display_name", "H264 (Software)"}, {"element_name", "x264enc"},
                  {"recommended", true}}));
  EXPECT_EQ(e["h265_encoders"][0]["element_name"], "x265enc");
  EXPECT_EQ(e["aac_encoders"][0]["element_name"], "avenc_aac");
  EXPECT_EQ(e["opus_encoders"][0]["display_name"], "Opus");

  Json again = w.call({{"command", "detect-encoder-capabilities"}});
  EXPECT_EQ(again["data"], e);

  Json dec = w.call({{"command", "detect-decoder-capabilities"}});
  const Json& d = dec["data"];
  // The key list is pinned in full, but the values of gldownload_available and prores_decoders are
  // left unchecked.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"gldownload_available", "h264_decoders", "h265_decoders",
                                               "prores_decoders", "vtdec_available"}));
  EXPECT_FALSE(d["vtdec_available"].get<bool>());
  EXPECT_EQ(d["h264_decoders"][0],
            (Json{{"backend", "software"}, {"display_name", "H.264 (Software)"}, {"element_name", "avdec_h264"},
                  {"is_hardware", false}}));

  Json all = w.call({{"command", "detect-all-capabilities"}});
  EXPECT_EQ(all["data"], (Json{{"decoders", d}, {"encoders", e}}));

  Json matrix = w.call({{"command", "get-format-support-matrix"}});
  const Json& rows = matrix["data"];
  ASSERT_TRUE(rows.is_array());
  // The rows checked below fit nine per codec, three bit depths of three chroma formats each: row
  // 6 is the first 12-bit row of h264, row 9 opens h265 and row 17 is the last.
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[0], (Json{{"available", true}, {"backend", "software"}, {"bit_depth", 8},
                           {"chosen_encoder", "x264enc"}, {"chroma", "4:2:0"}, {"codec", "h264"},
                           {"raw_format", "NV12"}, {"verified", true}}));
  // A combination without an encoder keeps its row and carries nulls, so the count does not
  // shrink.
  EXPECT_EQ(rows[6], (Json{{"available", false}, {"backend", nullptr}, {"bit_depth", 12}, {"chosen_encoder", nullptr},
                           {"chroma", "4:2:0"}, {"codec", "h264"}, {"raw_format", nullptr}, {"verified", false}}));
  EXPECT_TRUE(rows[9]["verified"].get<bool>());
  EXPECT_EQ(rows[9]["codec"], "h265");
  EXPECT_EQ(rows[17]["raw_format"], "Y444_12LE");

  // The command gives bits per second while x264enc takes kilobits, so 6000000 becomes 6000. A
  // buffer of 200 ms at that rate gives vbv-bufsize 6000 * 200 / 1000 = 1200.
  Json built = w.call({{"command", "build-encoder-pipeline"}, {"profile", "low-latency-live"}, {"codec", "h264"},
                       {"bitrate", 6000000}, {"overrides", {{"prefer_hardware", false}}}});
  ASSERT_TRUE(built.contains("data")) << built.dump();
  EXPECT_EQ(built["data"]["elements"].size(), 4u);
  EXPECT_EQ(built["data"]["pipeline"],
            "videoconvert n-threads=4 ! capsfilter caps=\"video/x-raw,format=NV12\" ! x264enc name=x264enc bframes=0 "
            "bitrate=6000 key-int-max=30 option-string=\"pic-struct=1:nal-hrd=cbr:vbv-maxrate=6000:vbv-bufsize=1200:"
            "filler=1\" speed-preset=superfast tune=zerolatency vbv-buf-capacity=200 ! h264parse config-interval=-1");

  // With everything absent, profile is the parameter reported. A negative bitrate is answered as
  // missing, not as out of range. Unknown profile and codec names get the "Failed to build" prefix
  // instead.
  const std::pair<Json, std::string> refusals[] = {
      {{{"command", "build-encoder-pipeline"}}, "Missing 'profile' parameter"},
      {{{"command", "build-encoder-pipeline"}, {"profile", "low-latency-live"}, {"bitrate", 1}},
       "Missing 'codec' parameter"},
      {{{"command", "build-encoder-pipeline"}, {"profile", "low-latency-live"}, {"codec", "h264"}, {"bitrate", -5}},
       "Missing 'bitrate' parameter"},
      {{{"command", "build-encoder-pipeline"}, {"profile", "x"}, {"codec", "h264"}, {"bitrate", 1000}},
       "Failed to build encoder pipeline: Unknown encoding profile: x"},
      {{{"command", "build-encoder-pipeline"}, {"profile", "low-latency-live"}, {"codec", "vp9"}, {"bitrate", 1000}},
       "Failed to build encoder pipeline: Unsupported codec: vp9"},
      {{{"command", "build-audio-pipeline"}, {"codec", "flac"}},
       "Failed to build audio pipeline: Unsupported audio codec: flac"},
  };
  for (const auto& [cmd, error] : refusals) {
    Json r = w.call(cmd);
    EXPECT_EQ(r.value("error", ""), error) << cmd.dump();
  }

  // With neither codec nor bitrate given, the worker uses aac at 128000. The opus chain below has
  // no parser after its encoder.
  Json audio = w.call({{"command", "build-audio-pipeline"}});
  EXPECT_EQ(audio["data"],
            (Json{{"elements", {"audioconvert", "audioresample", "avenc_aac bitrate=128000", "aacparse"}},
                  {"pipeline", "audioconvert ! audioresample ! avenc_aac bitrate=128000 ! aacparse"}}));
  Json opus = w.call({{"command", "build-audio-pipeline"}, {"codec", "opus"}, {"bitrate", 64000}});
  EXPECT_EQ(opus["data"]["pipeline"], "audioconvert ! audioresample ! opusenc bitrate=64000");

  // Ends the worker so that its log is complete; no call can follow.
  std::string err = w.stderr_text();
  // Detection ran once: the second answer came from memory.
  EXPECT_EQ(count(err, "Detected H264 encoder: x264enc (Software) [inspector registry]"), 1u) << err;
  // Both lines are logged for each detect-encoder-capabilities command, even when the answer comes
  // from memory; detect-all-capabilities adds no third.
  EXPECT_EQ(count(err, "[native-worker] Detecting encoder capabilities..."), 2u);
  EXPECT_EQ(count(err, "[native-worker] Encoder capabilities detected"), 2u);
  EXPECT_NE(err.find("[native-worker] Built audio pipeline: codec=aac bitrate=128000 elements=audioconvert ! "
                     "audioresample ! avenc_aac bitrate=128000 ! aacparse"),
            std::string::npos);
  // Matches only the start of the element list, since the whole pipeline text was compared above.
  EXPECT_NE(err.find("[native-worker] Built encoder pipeline: profile=low-latency-live codec=h264 bitrate=6000000 "
                     "elements=videoconvert n-threads=4"),
            std::string::npos);
}
