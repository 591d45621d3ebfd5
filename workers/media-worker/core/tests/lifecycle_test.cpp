// The shared lifecycle pieces on real pipelines: a stop waits for the branch
// teardowns of its pipeline before it changes the pipeline's state; a stop
// that hangs is bounded, quarantined and holds up no other stop; a table's
// stops run side by side within one limit; the bus
// reader reports errors until its watch ends; a timer without a handle
// ends with its tick; a thread's join handed to the reaper; a claim makes a second command
// for the same key wait while other keys go on; a session table builds
// outside its lock, commits by instance, hands consumer ids back with their
// entry, and its clean-up leaves no entry a build was still making.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/claims.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/session_table.h"

namespace lc = zentor::lifecycle;
using namespace std::chrono_literals;

namespace {

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnv);

GstElement* launch(const char* text) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text, &err);
  if (err) {
    ADD_FAILURE() << text << ": " << err->message;
    g_error_free(err);
  }
  return p;
}

GstState state_of(GstElement* e) {
  GstState s = GST_STATE_VOID_PENDING;
  gst_element_get_state(e, &s, nullptr, 0);
  return s;
}

// A streaming thread held in a pad probe until released: the pipeline
// cannot leave PAUSED while it is held.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;  // streaming threads in the probe
  std::atomic<bool> entered{false};

  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* g = static_cast<Gate*>(data);
    g->entered = true;
    std::unique_lock lock(g->mu);
    ++g->inside;
    g->cv.wait(lock, [&] { return g->open; });
    --g->inside;
    g->cv.notify_all();
    return GST_PAD_PROBE_OK;
  }
  // Released, and no streaming thread still in the probe (before the gate
  // goes away).
  void release_and_wait() {
    std::unique_lock lock(mu);
    open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return inside == 0; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BoundedStop, WaitsForTheBranchTeardownsOfItsPipelineFirst) {
  GstElement* p = launch("videotestsrc is-live=true ! fakesink");
  ASSERT_EQ(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);
  gst_element_get_state(p, nullptr, nullptr, 5 * GST_SECOND);
  lc::Completion branch;
  lc::note_branch_teardown(p, branch);

  auto h = lc::stop_pipeline_in_background(p, {"test", "[TEST]", 3s, {}, nullptr});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.done().is_set());
  EXPECT_EQ(state_of(p), GST_STATE_PLAYING) << "the stop went ahead of the branch";
  branch.set();
  ASSERT_TRUE(h.wait_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(h.result());
  EXPECT_EQ(state_of(p), GST_STATE_NULL);
  gst_object_unref(p);
}

TEST(BoundedStop, AHungStopIsBoundedQuarantinedAndHoldsUpNoOther) {
  GstElement* stuck = launch("videotestsrc is-live=true ! identity name=gate ! fakesink");
  GstElement* gate_el = gst_bin_get_by_name(GST_BIN(stuck), "gate");
  GstPad* pad = gst_element_get_static_pad(gate_el, "src");
  Gate gate;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Gate::hold, &gate, nullptr);
  gst_element_set_state(stuck, GST_STATE_PLAYING);
  for (int i = 0; i < 500 && !gate.entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gate.entered);

  const std::size_t kept = lc::quarantined();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = lc::stop_pipeline(stuck, {"held", "[TEST]", 500ms, {}, nullptr});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "held pipeline NULL transition exceeded 500 ms");
  EXPECT_LT(took, 3s);

  // Another pipeline stops meanwhile.
  GstElement* other = launch("videotestsrc is-live=true ! fakesink");
  gst_element_set_state(other, GST_STATE_PLAYING);
  EXPECT_TRUE(lc::stop_pipeline(other, {"other", "[TEST]", 3s, {}, nullptr}));
  EXPECT_EQ(state_of(other), GST_STATE_NULL);
  gst_object_unref(other);

  // Let the held stop finish: it reached NULL late, and nothing else touched
  // the pipeline meanwhile. The gate goes away with this test only once the
  // streaming thread has left it.
  gate.release_and_wait();
  for (int i = 0; i < 500 && lc::reaper_busy() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_of(stuck), GST_STATE_NULL);
  EXPECT_EQ(lc::quarantined(), kept);
  gst_object_unref(pad);
  gst_object_unref(gate_el);
  gst_object_unref(stuck);
}

// A table stopped side by side: every stop starts at once and all share
// one deadline, so two hung pipelines together take one limit, not two;
// each key comes back with its own outcome.
TEST(BoundedStop, ATableStopsSideBySideWithinOneLimit) {
  struct Held {
    GstElement* pipeline = nullptr;
    Gate gate;
  };
  std::map<std::string, std::unique_ptr<Held>> table;
  for (const char* key : {"a-held", "b-free", "c-held"}) {
    auto h = std::make_unique<Held>();
    h->pipeline = launch("videotestsrc is-live=true ! identity name=gate ! fakesink");
    if (std::string(key).ends_with("held")) {
      GstElement* gate_el = gst_bin_get_by_name(GST_BIN(h->pipeline), "gate");
      GstPad* pad = gst_element_get_static_pad(gate_el, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Gate::hold, &h->gate, nullptr);
      gst_object_unref(pad);
      gst_object_unref(gate_el);
    }
    gst_element_set_state(h->pipeline, GST_STATE_PLAYING);
    table.emplace(key, std::move(h));
  }
  for (const char* key : {"a-held", "c-held"}) {
    for (int i = 0; i < 500 && !table[key]->gate.entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(table[key]->gate.entered) << key;
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = lc::stop_side_by_side(
      table, [](std::unique_ptr<Held>& h) { return lc::stop_pipeline_in_background(h->pipeline, {"held", "[TEST]", 3s, {}, nullptr}); },
      3100ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5500ms) << "the stops were awaited one after the other";
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(stopped[0].first, "a-held");
  EXPECT_EQ(stopped[1].first, "b-free");
  EXPECT_EQ(stopped[2].first, "c-held");
  for (int i : {0, 2}) {
    ASSERT_FALSE(stopped[i].second) << stopped[i].first;
    EXPECT_EQ(stopped[i].second.error().message, "held pipeline NULL transition exceeded 3 seconds");
  }
  EXPECT_TRUE(stopped[1].second) << stopped[1].second.error().full_text();
  EXPECT_EQ(state_of(table["b-free"]->pipeline), GST_STATE_NULL);

  for (auto& [key, h] : table) h->gate.release_and_wait();
  for (int i = 0; i < 500 && lc::reaper_busy() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (auto& [key, h] : table) {
    EXPECT_EQ(state_of(h->pipeline), GST_STATE_NULL) << key;
    gst_object_unref(h->pipeline);
  }
}

TEST(BusWatch, ReportsErrorsUntilItsWatchEnds) {
  GstElement* p = launch("fakesrc name=src ! fakesink");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<lc::BusProblem> seen;
  auto watch = lc::watch_problems(p, [&](const lc::BusProblem& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("cannot reach the tap"), ("first"));
  GST_ELEMENT_WARNING(src, RESOURCE, FAILED, ("late frames"), (nullptr));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
    EXPECT_TRUE(seen[0].error);
    EXPECT_EQ(seen[0].from, "src");
    EXPECT_EQ(seen[0].message, "cannot reach the tap");
    EXPECT_NE(seen[0].debug.find("first"), std::string::npos);
    EXPECT_FALSE(seen[1].error);
    EXPECT_EQ(seen[1].message, "late frames");
  }
  watch.reset();
  GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("after the end"), (nullptr));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 2u);
  }
  // Without a watch the errors wait on the bus for a failed start's causes.
  EXPECT_EQ(lc::queued_errors(p), std::vector<std::string>{"src: after the end"});
  gst_object_unref(src);
  gst_object_unref(p);
}

// A timer without a handle ends after the tick that returns false; a
// thread that drops the last reference to its own owner hands its join to
// the reaper instead of leaving itself unaccounted for.
TEST(BusWatch, AHandlelessTimerEndsWhenItsTickSaysSo) {
  std::atomic<int> ticks{0};
  lc::every_while(20ms, [&ticks] { return ticks.fetch_add(1) + 1 < 3; });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ticks.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ticks.load(), 3);
}

TEST(BoundedStop, AThreadEndingItsOwnOwnerIsJoinedOnTheReaper) {
  struct Owner {
    std::thread thread;
    ~Owner() {
      // The last reference may go on the owner's own thread.
      if (thread.get_id() == std::this_thread::get_id()) {
        lc::join_on_reaper("test self-join", std::move(thread));
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  };
  auto owner = std::make_shared<Owner>();
  auto start = std::make_shared<std::mutex>();
  lc::Completion ended;
  std::unique_lock hold(*start);
  owner->thread = std::thread([held = owner, start, ended]() mutable {
    { std::lock_guard wait_for_start(*start); }
    held.reset();  // the last reference: ~Owner runs here and hands over the join
    ended.set();
  });
  owner.reset();
  hold.unlock();
  ASSERT_TRUE(ended.wait_for(5s));
  // The reaper's join is counted until the thread has ended (a joinable
  // thread destroyed unjoined would end the process).
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (lc::reaper_busy() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lc::reaper_busy(), 0u);
}

TEST(Claims, ASecondCommandForTheSameKeyWaitsAndOtherKeysGoOn) {
  std::mutex mu;
  lc::ClaimTable<std::string> claims(mu);
  std::unique_lock lock(mu);
  auto claim = claims.claim_locked("a");
  lock.unlock();

  std::atomic<bool> same_done{false}, other_done{false};
  std::thread same([&] {
    std::unique_lock l(mu);
    claims.wait_unclaimed(l, "a");
    same_done = true;
  });
  std::thread other([&] {
    std::unique_lock l(mu);
    claims.wait_unclaimed(l, "b");
    other_done = true;
  });
  other.join();
  EXPECT_TRUE(other_done);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(same_done);
  {
    std::lock_guard l(mu);
    claim.release_locked();
  }
  same.join();
  EXPECT_TRUE(same_done);
}

struct Session {
  std::string name;
};
using Table = lc::SessionTable<Session>;

TEST(SessionTable, BuildsOutsideTheLockAndCommitsByInstance) {
  Table t("test-kind");
  std::unique_lock lock(t.mu);
  std::atomic<bool> lock_free_while_building{false};
  auto built = t.build_locked(lock, "a", [&]() -> zentor::Result<std::unique_ptr<Session>> {
    // Another command takes the lock meanwhile, and sees the key claimed.
    std::thread other([&] {
      std::lock_guard l(t.mu);
      lock_free_while_building = t.building.claimed_locked("a") && !t.find_locked("a");
    });
    other.join();
    return std::make_unique<Session>(Session{"first"});
  });
  ASSERT_TRUE(built);
  EXPECT_TRUE(lock_free_while_building);
  EXPECT_FALSE(t.building.claimed_locked("a"));
  const std::uint64_t first = t.instance_locked("a");
  EXPECT_EQ(t.find_locked("a", first), *built);

  // A failed build leaves nothing behind, and an entry replaced meanwhile
  // is not the instance a late job began with.
  EXPECT_FALSE(t.build_locked(lock, "b", [] { return zentor::Result<std::unique_ptr<Session>>(zentor::Error("no")); }));
  EXPECT_EQ(t.find_locked("b"), nullptr);
  EXPECT_FALSE(t.building.claimed_locked("b"));
  t.take_locked("a");
  ASSERT_TRUE(t.commit_locked("a", std::make_unique<Session>(Session{"second"})));
  EXPECT_EQ(t.find_locked("a", first), nullptr);
  EXPECT_EQ(t.find_locked("a", t.instance_locked("a"))->name, "second");
  EXPECT_FALSE(t.commit_locked("a", std::make_unique<Session>()));
}

TEST(SessionTable, ConsumerIdsGoBackWithTheirEntryAndTheCleanUpWaitsForBuilds) {
  Table t("test-kind");
  std::unique_lock lock(t.mu);
  ASSERT_TRUE(t.commit_locked("s", std::make_unique<Session>(Session{"s"})));
  ASSERT_TRUE(t.index_consumer_locked("table-out-1", "s"));
  ASSERT_TRUE(t.index_consumer_locked("table-out-2", "s"));
  EXPECT_FALSE(t.index_consumer_locked("table-out-1", "s")) << "an id is held once";
  EXPECT_EQ(t.of_consumer_locked("table-out-1")->name, "s");
  EXPECT_EQ(t.forget_consumer_locked("table-out-2"), std::optional<std::string>("s"));
  EXPECT_FALSE(zentor::main::consumer_id_holder("table-out-2"));
  ASSERT_TRUE(zentor::main::consumer_id_holder("table-out-1"));
  EXPECT_EQ(zentor::main::consumer_id_holder("table-out-1")->kind, "test-kind");
  EXPECT_TRUE(t.take_locked("s"));
  EXPECT_FALSE(zentor::main::consumer_id_holder("table-out-1"));
  EXPECT_EQ(t.of_consumer_locked("table-out-1"), nullptr);

  // A clean-up while a build runs takes what that build commits.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool building = false, release = false;
  lock.unlock();
  std::thread builder([&] {
    std::unique_lock l(t.mu);
    auto r = t.build_locked(l, "late", [&] {
      std::unique_lock g(gate_mu);
      building = true;
      gate_cv.notify_all();
      gate_cv.wait(g, [&] { return release; });
      return zentor::Result<std::unique_ptr<Session>>(std::make_unique<Session>(Session{"late"}));
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock g(gate_mu);
    gate_cv.wait(g, [&] { return building; });
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard g(gate_mu);
    release = true;
    gate_cv.notify_all();
  });
  lock.lock();
  Table::Entries taken = t.take_all(lock);
  lock.unlock();
  builder.join();
  releaser.join();
  EXPECT_EQ(taken.count("late"), 1u);
  std::lock_guard l(t.mu);
  EXPECT_TRUE(t.entries.empty());
}

// Other families see who holds a consumer id as the source's own name (a
// prefix and the key), also for a numeric key.
TEST(SessionTable, ShowsTheHolderOfAConsumerIdAsPrefixAndKey) {
  lc::SessionTable<Session, std::uint32_t> t("test-device", "dev:");
  std::lock_guard lock(t.mu);
  ASSERT_TRUE(t.commit_locked(3, std::make_unique<Session>()));
  ASSERT_TRUE(t.index_consumer_locked("table-dev-1", 3));
  EXPECT_EQ(zentor::main::consumer_id_holder("table-dev-1"),
            (zentor::main::ConsumerIdHolder{"test-device", "dev:3"}));
  EXPECT_EQ(t.forget_consumer_locked("table-dev-1"), std::optional<std::uint32_t>(3));
  EXPECT_FALSE(zentor::main::consumer_id_holder("table-dev-1")) << "given back under the same name";
}

}  // namespace
