// Files played out to DeckLink cards through the real worker. The card is the
// stand-in plug-in on the worker's GST_PLUGIN_PATH, which records what it
// received; its lock files live in a directory of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "media_fixtures.h"
#include "worker_process.h"
#include "zentor/standins/decklink_records.h"

using zentor::standins::decklink::Records;
using zentor::testing::WorkerProcess;
using namespace zentor::testing::media;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Starts one worker process, sends it JSON commands and checks three things: its replies, the
// frames the card's sink recorded, and the per-device lock files. The steps build on each other:
// card0 plays first, requests that must be refused follow while it runs, then card1 joins paused,
// and the two are released in different ways. Both the worker and the checks use the same lock and
// record directories, so the test sees from outside what the worker holds.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// Probes by taking the lock itself without blocking. O_CREAT makes a device whose lock file does
// not exist yet count as free, while a failed open counts as not free.
bool lock_free(const fs::path& dir, int device) {
  int fd = open((dir / ("zentor-decklink-out-" + std::to_string(device) + ".lock")).c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing the descriptor also drops a lock the probe just took, so polling does not keep the
  // card from the worker.
  close(fd);
  return free;
}

TEST(FileDecklink, FilePlaysOutOnTheCardAndGivesItBack) {
  const fs::path records = work_dir() / "records", locks = work_dir() / "locks";
  fs::create_directories(records);
  fs::create_directories(locks);
  WorkerProcess::Options o;
  o.env = {{"TMPDIR", locks.string()},
           {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", records.string()},
           {"GST_PLUGIN_PATH", zentor::standins::decklink::plugin_dir()}};
  WorkerProcess w(ZENTOR_WORKER_BIN, o);
  ASSERT_TRUE(w.wait_first_line(30s));
  // No answer within 30 s becomes a null Json, which has no "data" and so fails the check in ok.
  auto reply = [&](Json c) { return w.request(std::move(c), 30s).value_or(Json()); };
  auto ok = [&](Json c) {
    Json r = reply(c);
    EXPECT_TRUE(r.contains("data")) << c.dump() << " -> " << r.dump();
    return r.value("data", Json());
  };
  // Reads the records anew on each call, so wait_until sees the frame count grow.
  auto video = [&](const std::string& id) { return Records::read(records.string(), "decklinkvideosink_" + id); };
  const Json card{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"includeAudio", true}};

  ok({{"command", "file-source-start"}, {"sourceId", "show"}, {"filePath", fixture("h264_bframes").file},
      {"loopEnabled", true}});
  Json added = ok({{"command", "file-add-decklink-sink-consumer"}, {"sourceId", "show"}, {"consumerId", "card0"},
                   {"output", card}});
  EXPECT_EQ(added, (Json{{"consumerId", "card0"}, {"decklink", true}, {"native", true}, {"sourceId", "show"},
                         {"status", "ok"}}));
  // At 25 frames a second, 30 frames are about 1.2 s of playout.
  ASSERT_TRUE(wait_until([&] { return video("card0").frames() >= 30; }, 20s));
  auto caps = video("card0").last("caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["format"], "UYVY");
  EXPECT_FALSE(lock_free(locks, 0)) << "the card is locked while it plays";

  // The file source does not answer statistics for a card; the id is taken.
  EXPECT_EQ(ok({{"command", "srt-consumer-stats"}, {"consumerId", "card0"}}).value("notFound", false), true);
  EXPECT_EQ(reply({{"command", "file-add-srt-consumer"}, {"sourceId", "show"}, {"consumerId", "card0"},
                   {"srtUrl", "srt://127.0.0.1:" + std::to_string(port(0)) + "?mode=caller"}})
                .value("error", ""),
            "[FILE-SRC] consumer card0 already exists on source show");
  // The refused consumer must leave nothing behind: the count of 2 further down covers only card0
  // and card1.
  EXPECT_EQ(reply({{"command", "file-add-decklink-sink-consumer"}, {"sourceId", "show"}, {"consumerId", "bad"},
                   {"output", {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}}}})
                .value("error", ""),
            "Missing mode");

  // A second card started paused at 1 s parks the decode there.
  Json card1 = card;
  // card0 named no device and holds the lock of device 0, so the second card needs another number.
  card1["deviceNumber"] = 1;
  Json parked = ok({{"command", "file-add-decklink-sink-consumer"}, {"sourceId", "show"}, {"consumerId", "card1"},
                    {"output", card1}, {"syncPlaying", false}, {"syncPosition", 1.0}});
  EXPECT_EQ(parked["parkedPaused"], true);
  EXPECT_EQ(parked["seeked"], true);
  // Starting a source that already runs serves here as a query: the reply's metadata shows the
  // decode stopped for both consumers.
  Json status = ok({{"command", "file-source-start"}, {"sourceId", "show"}, {"filePath", fixture("h264_bframes").file},
                    {"loopEnabled", true}});
  EXPECT_EQ(status["metadata"]["decodePlaying"], false);
  EXPECT_EQ(status["metadata"]["consumerCount"], 2);

  EXPECT_EQ(ok({{"command", "file-remove-consumer"}, {"consumerId", "card0"}})["status"], "removed");
  // Polled, because the lock may be let go only after the reply.
  EXPECT_TRUE(wait_until([&] { return lock_free(locks, 0); }, 10s)) << "card 0 released after its removal";
  // card1 is still attached, so its lock must be released by the source's stop alone.
  EXPECT_EQ(ok({{"command", "file-source-stop"}, {"sourceId", "show"}})["status"], "stopped");
  EXPECT_TRUE(wait_until([&] { return lock_free(locks, 1); }, 10s)) << "card 1 released with its source";
  // End of input is the worker's signal to finish, and it must then exit with 0.
  w.close_stdin();
  EXPECT_EQ(w.wait_exit(15s), 0);
}

}  // namespace
