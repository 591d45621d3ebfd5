/*
 * Tests the rules that refuse stale work on a consumer, and the lock and signal that order the
 * rest. A command or an add carries a generation number, which is compared with the generation
 * recorded when the consumer was retired and, for commands, with the one now running. The
 * parameterised cases use a table of their own, while the add and lock tests go through
 * process-wide state and therefore use ids found in no other test here. The last two groups start
 * real threads to check that one id yields one mutex and that one signal releases all waiters.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zentor/core/consumer_guard.h"

using namespace zentor;
using namespace zentor::main;

namespace {

struct GuardCase {
  const char* name;
  std::optional<std::uint64_t> retired;
  std::optional<std::uint64_t> current;
  Json generation;  // null: absent
  std::optional<std::string> error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GenerationGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GenerationGuard, Decides) {
  const auto& c = GetParam();
  RetiredGenerations table;
  if (c.retired) table.retire("cam1", *c.retired);
  Params p = Json::object();
  // The key is left out altogether, so no_generation covers a missing field and not a JSON null.
  if (!c.generation.is_null()) p["generation"] = c.generation;
  auto r = check_command_generation("cam1", p, table, c.current);
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, *c.error);
  } else {
    EXPECT_TRUE(r.ok()) << r.error().message;
  }
}

// The two bounds differ at equality. With 7 retired, 6 and 7 are refused and 8 passes; with 5
// running, 4 is refused but 5 passes. The last three cases would be at or below the retired 7 if
// they were converted, so their passing shows that such values count as no generation.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationGuard,
    ::testing::Values(
        GuardCase{"retired_equal", 7, std::nullopt, 7,
                  "command superseded: cam1 retired at generation Some(7), rebuilt at None (command was 7)"},
        GuardCase{"retired_older", 7, std::nullopt, 6,
                  "command superseded: cam1 retired at generation Some(7), rebuilt at None (command was 6)"},
        GuardCase{"newer_than_retired", 7, std::nullopt, 8, std::nullopt},
        GuardCase{"no_generation", 7, std::nullopt, Json(), std::nullopt},
        GuardCase{"older_than_running", std::nullopt, 5, 4,
                  "command superseded: cam1 retired at generation None, rebuilt at Some(5) (command was 4)"},
        GuardCase{"running", std::nullopt, 5, 5, std::nullopt},
        GuardCase{"newer_than_running", std::nullopt, 5, 6, std::nullopt},
        GuardCase{"string_is_absent", 7, std::nullopt, "7", std::nullopt},
        GuardCase{"fraction_is_absent", 7, std::nullopt, 7.5, std::nullopt},
        GuardCase{"negative_is_absent", 7, std::nullopt, -1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetiredGenerations, OnlyGrows) {
  RetiredGenerations t;
  t.retire("a", 5);
  // A late, lower retirement must not reopen generations 4 and 5.
  t.retire("a", 3);
  EXPECT_EQ(t.get("a"), 5u);
  EXPECT_EQ(t.get("b"), std::nullopt);
}

TEST(AddGuard, RefusesAnAddNotNewerThanTheRemoval) {
  row_provider_retired().retire("add-guard-id", 3);
  auto r = check_add_superseded("add-guard-id", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "add-consumer superseded: add-guard-id was removed at generation 3 (add was 3)");
  EXPECT_TRUE(check_add_superseded("add-guard-id", 4).ok());
  // An add without a generation cannot be compared, so it passes even for a removed id.
  EXPECT_TRUE(check_add_superseded("add-guard-id", std::nullopt).ok());
  EXPECT_TRUE(check_add_superseded("never-removed", 1).ok());
}

// Commands of one consumer serialise only if every caller gets the same
// mutex for that id, also when the first callers for an id arrive together.
TEST(ConsumerLock, OneMutexPerIdAlsoWhenFirstAskedAtOnce) {
  constexpr int kThreads = 16, kIds = 8;
  std::vector<std::array<ConsumerLock, kIds>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Acts as a start barrier: no thread asks for a lock until all 16 are running.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kIds; ++i) {
        // Half the threads walk the ids backwards, so first uses collide.
        const int id = t % 2 ? i : kIds - 1 - i;
        // Each thread writes only its own row, so the results need no lock; they are read after
        // the joins.
        got[t][id] = consumer_lock("lock-race-" + std::to_string(id));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::mutex*> distinct;
  for (int i = 0; i < kIds; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(got[t][i]);
      EXPECT_EQ(got[t][i].get(), got[0][i].get()) << "id " << i << ", thread " << t;
    }
    distinct.insert(got[0][i].get());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kIds)) << "ids share a mutex";
  // Kept while nobody holds it: a later command gets the same one.
  auto* first = got[0][0].get();
  got.clear();
  EXPECT_EQ(consumer_lock("lock-race-0").get(), first);
}

TEST(TeardownDone, WakesEveryWaiter) {
  TeardownDone t;
  EXPECT_FALSE(t.wait_for(std::chrono::milliseconds(10)));
  std::atomic<int> woken{0};
  std::thread w1([&] {
    t.wait();
    ++woken;
  });
  std::thread w2([&] {
    // A timeout returns false and is not counted, so woken reaches 2 only if the signal arrived.
    if (t.wait_for(std::chrono::seconds(30))) ++woken;
  });
  signal_teardown_done(t);
  w1.join();
  w2.join();
  EXPECT_EQ(woken, 2);
}

}  // namespace
