// The bound on an add's wait for the previous stop of the same consumer id:
// a stop held up in the background (a test hook stands in for a device that
// does not let go) is answered within 1.5 s and wedges nothing; once the stop
// ends, the id builds again.
#include <gtest/gtest.h>

#include <future>

#include "../src/row_provider/row_provider_internal.h"
#include "media_fixtures.h"
#include "row_peers.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/files/row_provider.h"

using namespace zentor;
using namespace zentor::testing::media;

namespace {

TEST(RowTeardown, AHungStopIsAnsweredWithinTheBound) {
  const std::string id = "hung_" + std::to_string(getpid());
  const std::string other = "other_" + std::to_string(getpid());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  row_provider::set_stop_hook([&](const std::string& stopping) {
    if (stopping == id) released.wait_for(20s);
  });
  const Params add{{"consumerId", id}, {"filePath", fixture("no_audio").file}};
  ASSERT_TRUE(row_provider::add_consumer(add));
  ASSERT_TRUE(row_provider::add_consumer({{"consumerId", other}, {"filePath", fixture("no_audio").file}}));
  ASSERT_TRUE(row_provider::remove_consumer({{"consumerId", id}}));

  const auto t0 = std::chrono::steady_clock::now();
  auto readd = std::async(std::launch::async, [&] { return row_provider::add_consumer(add); });
  // While it waits, other consumers are served at once.
  std::this_thread::sleep_for(500ms);
  const auto q0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(row_provider::query_state({{"consumerId", other}}));
  EXPECT_TRUE(row_provider::seek({{"consumerId", other}, {"position", 0.5}}));
  EXPECT_LT(std::chrono::steady_clock::now() - q0, 300ms);

  const auto r = readd.get();
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "add-consumer: the previous Row Provider of " + id + " is still stopping after 1.5 s; try again shortly");
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 5s) << "the probe comes first; the wait itself is 1.5 s";
  // The consumer's lock is free again: its commands run.
  EXPECT_EQ(row_provider::query_state({{"consumerId", id}}).error().message, "Row Provider not found");

  // Once the stop ends, the id builds again.
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return row_provider::wait_teardowns(id, 0ms); }, 10s));
  auto again = row_provider::add_consumer(add);
  EXPECT_TRUE(again) << (again ? "" : again.error().message);
  row_provider::set_stop_hook(nullptr);
  row_provider::cleanup_all_row_providers();
  // The stops run on the reaper: they end before the program's statics go,
  // as the worker's own clean-up waits for them.
  lifecycle::shutdown_reaper(std::chrono::seconds(10));
}

}  // namespace
