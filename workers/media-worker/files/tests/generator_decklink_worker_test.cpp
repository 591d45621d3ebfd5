// Generator streams played out to DeckLink cards through the real worker.
// The card is the stand-in plug-in (on the worker's GST_PLUGIN_PATH, hiding
// the installed DeckLink elements), which records the caps and frames it
// received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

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

// The peak level of each channel of a card's audio recording (interleaved
// S32LE at 48 kHz), as ffmpeg reads it; -inf for a silent channel.
std::vector<double> channel_peaks_db(const fs::path& raw, int channels) {
  const std::string out = zentor::testing::command_output(
      "ffmpeg -hide_banner -nostats -f s32le -ar 48000 -ac " + std::to_string(channels) + " -i '" + raw.string() +
      "' -af astats=measure_overall=none:measure_perchannel=Peak_level -f null - 2>&1");
  std::vector<double> peaks;
  for (auto at = out.find("Peak level dB: "); at != std::string::npos; at = out.find("Peak level dB: ", at + 1)) {
    const std::string v = out.substr(at + 15, out.find('\n', at) - at - 15);
    peaks.push_back(v.rfind("-inf", 0) == 0 ? -std::numeric_limits<double>::infinity() : std::stod(v));
  }
  return peaks;
}

// The stream's stereo tone lands on the first two embedded channels of the
// card and every further channel is silent: nothing is up-mixed into the
// centre or the surrounds, and 16 channels play as well as 2.
TEST_F(GeneratorDecklink, EmbeddedAudioFillsTheFirstCardChannelsAndSilencesTheRest) {
  for (int channels : {2, 8, 16}) {
    SCOPED_TRACE(channels);
    const std::string id = "dk-ch" + std::to_string(channels);
    const std::string stream = "dch" + std::to_string(channels);
    ok(add(id, stream, kBt709,
           {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"includeAudio", true},
            {"audioChannels", channels}, {"deviceNumber", 20 + channels}}));
    const fs::path raw = kRecords / ("decklinkaudiosink_" + id + "-audio.raw");
    const std::uintmax_t half_second = 24000u * 4u * static_cast<unsigned>(channels);
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return fs::file_size(raw, ec) >= half_second && !ec;
        },
        30s))
        << "the card got no audio";
    auto caps = audio(id).last("caps");
    ASSERT_TRUE(caps);
    EXPECT_NE((*caps)["caps"].get<std::string>().find("channels=(int)" + std::to_string(channels)), std::string::npos)
        << (*caps)["caps"];
    const std::vector<double> peaks = channel_peaks_db(raw, channels);
    ASSERT_EQ(peaks.size(), static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      if (c < 2) {
        EXPECT_GT(peaks[c], -40.0) << "channel " << c + 1 << " carries the tone";
      } else {
        EXPECT_EQ(peaks[c], -std::numeric_limits<double>::infinity()) << "channel " << c + 1 << " is silent";
      }
    }
    // Left and right at the same level: nothing of them went elsewhere.
    EXPECT_NEAR(peaks[0], peaks[1], 0.5);
    EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", stream}}).value("status", ""), "stopped");
  }
}

// A sink given a persistent id opens the card with that id, whatever its
// device number: one output per persistent id.
TEST_F(GeneratorDecklink, OneOutputPerPersistentId) {
  const Json settings{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"persistentId", 4242}};
  Json first = settings;
  first["deviceNumber"] = 11;
  Json second = settings;
  second["deviceNumber"] = 12;
  ok(add("pid-a", "dpida", kBt709, first));
  EXPECT_EQ(error(add("pid-b", "dpidb", kBt709, second)),
            "DeckLink output device 12 (persistent id 4242) is already in use by another output (a card can only play "
            "out one source at a time)");
  EXPECT_EQ(ok({{"command", "generator-remove-consumer"}, {"consumerId", "pid-a"}}).value("status", ""), "removed");
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = w.request(add("pid-b", "dpidb", kBt709, second), 30s);
        return r && r->contains("data");
      },
      15s));
  ASSERT_TRUE(frames_reach("pid-b", 3));
  EXPECT_EQ(video("pid-b").of("start").at(0).value("persistent-id", 0), 4242);
  for (const char* s : {"dpida", "dpidb"}) ok({{"command", "generator-stop"}, {"streamId", s}});
}

TEST_F(GeneratorDecklink, BadSettingsAreRefusedNamingTheField) {
  EXPECT_EQ(error(add("bad", "dbad", kBt709, {{"bitDepth", 8}, {"mode", "1080p25"}})), "Missing pixelEncoding");
  // A picture the card's mode does not carry is refused before anything is
  // built (the card would refuse it too).
  Json small = add("bad", "dbad", kBt709, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}});
  small["width"] = 320;
  small["height"] = 180;
  EXPECT_EQ(error(small), "width/height 320x180 do not match mode 1080p25, whose picture is 1920x1080");
  EXPECT_EQ(error(add("bad", "dbad", kBt709,
                      {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"includeAudio", true},
                       {"audioChannels", 6}})),
            "audioChannels 6 cannot be played out: a DeckLink card takes 2, 8 or 16 embedded channels");
  EXPECT_EQ(error({{"command", "generator-add-decklink-sink-consumer"}, {"streamId", "dbad"}}), "Missing consumerId");
  EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", "dbad"}}).value("status", ""), "not-found");
}

}  // namespace
