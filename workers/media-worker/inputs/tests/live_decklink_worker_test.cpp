// NDI and AJA inputs played out to DeckLink cards through the real worker:
// the card is the DeckLink stand-in (it records what it received), NDI
// senders are the NDI stand-in, the AJA tap is served by a test pipeline.
// Covers the cards' per-device locks: held while playing, released when the
// consumer goes, when its NDI source is discarded, and when the last AJA
// consumer takes its tap source away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <iostream>

#include "live_peers.h"
#include "zentor/standins/decklink_records.h"

using namespace zentor::testing::live;
using zentor::standins::decklink::Records;
using zentor::testing::WorkerProcess;

namespace {

// The card settings both tests share. The NDI command takes them at its top level, the AJA command
// inside its "output" object.
const Json kCard{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}};

// Runs a worker whose lock files and card recordings land in a scratch directory, so the tests can
// look at both from outside and never meet the locks of another run.
class LiveDecklink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch(std::string("live-decklink-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Created up front, before the worker or a sender is pointed at them.
    for (const char* d : {"senders", "records", "locks"}) std::filesystem::create_directories(dir_ / d);
    setenv("ZENTOR_NDI_STANDIN_DIR", (dir_ / "senders").c_str(), 1);
    WorkerProcess::Options o;
    // TMPDIR moves the worker's lock files into the directory that lock_free looks in; the two
    // have to agree.
    o.env = {{"TMPDIR", (dir_ / "locks").string()}, {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", (dir_ / "records").string()}};
    w_ = std::make_unique<Worker>(o);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "worker stderr (end):\n" << w_->stderr_tail() << "\n";
  }
  Worker& w() { return *w_; }

  std::size_t frames(const std::string& id) {
    return Records::read((dir_ / "records").string(), "decklinkvideosink_" + id).frames();
  }
  // Whether another holder could take the card's lock file now.
  bool lock_free(int device) const {
    auto path = dir_ / "locks" / ("zentor-decklink-out-" + std::to_string(device) + ".lock");
    // A flock lock belongs to the open file, so this separate open competes with the worker's like
    // any other holder would. A file that does not exist yet is created and then reads as free.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return false;
    // LOCK_NB answers at once instead of waiting for the holder. If the lock was granted, the
    // close below gives it back, so asking does not keep the card.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
  // The knobs are appended as further properties of the ndisink element, which is how a test asks
  // for a sender that fails.
  std::unique_ptr<TestPipeline> ndi_sender(const std::string& name, const std::string& knobs = "") {
    auto p = std::make_unique<TestPipeline>(
        "videotestsrc is-live=true ! video/x-raw,format=UYVY,width=320,height=240,framerate=25/1 ! c.video "
        "audiotestsrc is-live=true ! audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2 ! c.audio "
        "ndisinkcombiner name=c ! ndisink ndi-name=\"" + name + "\" " + knobs);
    p->play();
    return p;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Worker> w_;
};

// Follows card 3 through three holders: one removed by command, one dropped with its failed
// source, and one that proves the card can be used again.
TEST_F(LiveDecklink, NdiSourceToCardAndTheCardIsFreedWhenTheFailedSourceIsDiscarded) {
  auto cam = ndi_sender("deck cam");
  Json add{{"command", "ndi-add-decklink-sink-consumer"}, {"consumerId", "nd"}, {"ndiSource", "deck cam"},
           {"deviceNumber", 3}};
  add.update(kCard);
  EXPECT_EQ(w().ok(add), (Json{{"consumerId", "nd"}, {"deviceNumber", 3}, {"mode", "1080p25"}, {"ndiSource", "deck cam"},
                               {"status", "active"}}));
  // Thirty frames are a little over a second at 1080p25, enough to show that playout keeps going.
  EXPECT_TRUE(wait_until([&] { return frames("nd") >= 30; }));
  EXPECT_FALSE(lock_free(3));
  EXPECT_EQ(w().error(add), "[NDI] consumer nd already exists on source deck cam") << "a card output is never replaced";
  w().ok({{"command", "ndi-remove-consumer"}, {"consumerId", "nd"}});
  // Polled, because the worker may let go of the lock only after it has answered the removal.
  EXPECT_TRUE(wait_until([&] { return lock_free(3); }, 10s));

  // A sender that fails: its source is discarded by the next add, and the
  // card it played out to is given back with it.
  auto flaky = ndi_sender("deck flaky", "error-after-frames=60");
  add["consumerId"] = "nd2";
  add["ndiSource"] = "deck flaky";
  EXPECT_EQ(w().ok(add)["status"], "active");
  ASSERT_TRUE(w().event("ndi-source-failed", [](const Json& e) { return e["sourceName"] == "deck flaky"; }, 30s));
  EXPECT_FALSE(lock_free(3)) << "a failed source keeps running until the next add";
  // Any add on the failed source triggers the discard. This one is a plain RTP output, so it does
  // not compete for the card itself.
  w().ok({{"command", "ndi-add-consumer"}, {"consumerId", "rtp"}, {"ndiSource", "deck flaky"},
          {"targetPort", free_port()}});
  auto dropped = w().event("ndi-consumers-dropped");
  ASSERT_TRUE(dropped);
  // The host learns from this event that nd2 is gone, as it never asked for its removal.
  EXPECT_EQ((*dropped)["consumerIds"], Json::array({"nd2"}));
  EXPECT_TRUE(wait_until([&] { return lock_free(3); }, 10s)) << "the discarded source still holds the card";
  add["consumerId"] = "nd3";
  EXPECT_EQ(w().ok(add)["deviceNumber"], 3) << "the card plays out again";
}

TEST_F(LiveDecklink, AjaTapToCardAndTheLastRemovalFreesIt) {
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM);
  auto tap = std::make_unique<TestPipeline>(
      "videotestsrc is-live=true ! video/x-raw,format=UYVY,width=320,height=240,framerate=25/1 ! gdppay ! "
      "tcpserversink host=127.0.0.1 port=" + std::to_string(tv) +
      " audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! gdppay ! tcpserversink host=127.0.0.1 port=" +
      std::to_string(ta));
  tap->play();
  Json output = kCard;
  // Two device numbers are in play: 4 in "output" is the card that plays out, 0 at the top level
  // is the AJA input. The reply tells them apart as outputDeviceNumber and deviceNumber.
  output["deviceNumber"] = 4;
  Json add{{"command", "aja-add-decklink-sink-consumer"}, {"consumerId", "ad"}, {"deviceNumber", 0},
           {"tapVideoPort", tv}, {"tapAudioPort", ta}};
  EXPECT_EQ(w().error(add), "Missing output");
  Json bad = output;
  bad["colorMatrix"] = "bt2020c";
  add["output"] = bad;
  // A refused add must not keep the id or the card, since the next add uses both again and has to
  // succeed.
  EXPECT_EQ(w().error(add),
            "DeckLink card output: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer "
            "output colorimetry");
  add["output"] = output;
  EXPECT_EQ(w().ok(add), (Json{{"consumerId", "ad"}, {"deviceNumber", 0}, {"mode", "1080p25"},
                               {"outputDeviceNumber", 4}, {"status", "active"}}));
  EXPECT_TRUE(wait_until([&] { return frames("ad") >= 30; }));
  EXPECT_FALSE(lock_free(4));
  Json listed = w().ok({{"command", "aja-list-consumers"}})["consumers"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["consumerId"], "ad");
  w().ok({{"command", "aja-remove-consumer"}, {"consumerId", "ad"}});
  EXPECT_TRUE(wait_until([&] { return lock_free(4); }, 10s));
  // Freeing the card is half of it; the log line shows that the tap source went too.
  EXPECT_TRUE(w().logged("[Aja] Tap-mode source for device 0 has no consumers - removing source", 5s));
}

}  // namespace
