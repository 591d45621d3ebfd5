// Generator streams played out to DeckLink cards through the real worker.
// The card is the stand-in plug-in (on the worker's GST_PLUGIN_PATH, hiding
// the installed DeckLink elements), which records the caps and frames it
// received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "signal_peers.h"
#include "srt_loopback.h"
#include "worker_test.h"
#include "zentor/standins/decklink_records.h"

using zentor::standins::decklink::Records;
using zentor::testing::WorkerProcess;
using zentor::testing::srt_loopback::wait_until;
using Json = nlohmann::json;
using zentor::testing::signal_peers::kBt709;
using zentor::testing::signal_peers::kPq;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;


fs::path private_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

const fs::path kRecords = private_dir("gen-decklink-records");
const fs::path kLocks = private_dir("gen-decklink-locks");

class GeneratorDecklink : public zentor::testing::WorkerTest {
 protected:
  GeneratorDecklink()
      : WorkerTest(kWorker, WorkerProcess::Options{{},
                                                   {{"TMPDIR", kLocks.string()},
                                                    {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", kRecords.string()},
                                                    {"GST_PLUGIN_PATH", zentor::standins::decklink::plugin_dir()}}}) {}

  // The stream's raster is also the card's ("width" and "height" are read
  // by both), so it is the mode's.
  static Json add(const std::string& id, const std::string& stream, const Json& signal, Json settings) {
    Json c{{"command", "generator-add-decklink-sink-consumer"},
           {"consumerId", id},
           {"streamId", stream},
           {"width", 1920},
           {"height", 1080},
           {"signal", signal}};
    c.update(settings);
    return c;
  }
  Records video(const std::string& id) const { return Records::read(kRecords.string(), "decklinkvideosink_" + id); }
  Records audio(const std::string& id) const { return Records::read(kRecords.string(), "decklinkaudiosink_" + id); }
  bool frames_reach(const std::string& id, std::size_t n) {
    return wait_until([&] { return video(id).frames() >= n; }, 30s);
  }
  // Whether another holder could take the card's lock file now.
  static bool lock_free(int device) {
    int fd = open((kLocks / ("zentor-decklink-out-" + std::to_string(device) + ".lock")).c_str(), O_RDWR | O_CREAT,
                  0666);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
};

TEST_F(GeneratorDecklink, StreamsPlayOutInTheCardsFormatAndColourAndFreeTheCard) {
  // SDR bars with their tone on card 0, in the mode's picture and pace.
  Json sdr = ok(add("dk-sdr", "dsdr", kBt709,
                    {{"pattern", "smpte"}, {"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"},
                     {"includeAudio", true}}));
  EXPECT_EQ(sdr, (Json{{"consumerId", "dk-sdr"},
                       {"deviceNumber", 0},
                       {"mode", "1080p25"},
                       {"status", "ok"},
                       {"streamId", "dsdr"}}));
  ASSERT_TRUE(frames_reach("dk-sdr", 10));
  EXPECT_FALSE(lock_free(0)) << "the card is locked while it plays";
  auto caps = video("dk-sdr").last("caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["format"], "UYVY");
  EXPECT_EQ(caps->value("colorimetry", ""), "bt709");
  const std::string caps_text = (*caps)["caps"];
  EXPECT_NE(caps_text.find("width=(int)1920"), std::string::npos) << caps_text;
  EXPECT_NE(caps_text.find("framerate=(fraction)25/1"), std::string::npos) << caps_text;
  EXPECT_TRUE(wait_until([&] { return !audio("dk-sdr").of("audio").empty(); }, 10s)) << "no tone on the card";

  // The 10-bit PQ bars on card 1 keep their HDR colour.
  ok(add("dk-pq", "dpq", kPq, {{"chart", "bt2111"}, {"pixelEncoding", "ycbcr422"}, {"bitDepth", 10},
                                {"mode", "1080p25"}, {"deviceNumber", 1}}));
  ASSERT_TRUE(frames_reach("dk-pq", 5));
  auto pq_caps = video("dk-pq").last("caps");
  ASSERT_TRUE(pq_caps);
  EXPECT_EQ((*pq_caps)["format"], "v210");
  EXPECT_EQ(pq_caps->value("colorimetry", ""), "bt2100-pq");

  // One card plays one source.
  EXPECT_EQ(error(add("dk-again", "dsdr", kBt709, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}})),
            "DeckLink output device 0 is already in use by another output (a card can only play out one source at a "
            "time)");
  EXPECT_EQ(error(add("dk-sdr", "dpq", kPq, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"},
                                              {"deviceNumber", 5}})),
            "[GEN] consumer dk-sdr already exists on source dsdr");
  EXPECT_TRUE(lock_free(5)) << "a refused add holds no card";

  // Removing the output frees its card; stopping a stream frees the cards of
  // every output it still had.
  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "dk-sdr"}}).value("status", ""), "removed");
  EXPECT_TRUE(wait_until([&] { return lock_free(0); }, 10s));
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "dpq"}}).value("status", ""), "stopped");
  EXPECT_TRUE(wait_until([&] { return lock_free(1); }, 10s));
  EXPECT_TRUE(w.wait_stderr("Released DeckLink output device 1 (pipeline stop: gen_src_dpq)", 5s));
  EXPECT_EQ(error({{"command", "generator-remove-consumer"}, {"consumerId", "dk-pq"}}), "[GEN] no consumer dk-pq known");
}

TEST_F(GeneratorDecklink, BadSettingsAreRefusedNamingTheField) {
  EXPECT_EQ(error(add("bad", "dbad", kBt709, {{"bitDepth", 8}, {"mode", "1080p25"}})), "Missing pixelEncoding");
  EXPECT_EQ(error({{"command", "generator-add-decklink-sink-consumer"}, {"streamId", "dbad"}}), "Missing consumerId");
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "dbad"}}).value("status", ""), "not-found");
}

}  // namespace
