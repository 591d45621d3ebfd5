#include "zentor/output_consumer.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "zentor/core/bounded_stop.h"
#include "loopback.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace oc = zentor::output_consumer;

namespace {

using zentor::testing::eventually;

// Everything written to standard error while alive.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) captured_log();
  }
  std::string take() {
    taken_ = true;
    return captured_log();
  }

 private:
  bool taken_ = false;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

using zentor::testing::free_udp_port;

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// A consumer bin built from a launch description, hung on a tee request pad
// through an isolating ghost pad; buffers reaching its last element are counted.
struct Branch {
  GstElement* bin = nullptr;  // owned by the pipeline
  GstPad* tee_pad = nullptr;  // our reference, until released
  std::atomic<int> buffers{0};
};

void attach(GstElement* pipeline, GstElement* tee, Branch& b, const std::string& id, const std::string& desc) {
  GError* err = nullptr;
  GstElement* bin = gst_parse_bin_from_description(desc.c_str(), FALSE, &err);
  ASSERT_TRUE(bin) << (err ? err->message : "");
  gst_object_set_name(GST_OBJECT(bin), ("consumer_" + id).c_str());
  // The first element takes the input, the last one is counted.
  GstIterator* it = gst_bin_iterate_sorted(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  GstElement* first = nullptr;
  GstElement* last = nullptr;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    if (!last) last = e;  // sorted: sinks first
    first = e;
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  GstPad* target = gst_element_get_static_pad(first, "sink");
  auto ghost = oc::make_ghost_pad(target, "video_sink");
  gst_object_unref(target);
  ASSERT_TRUE(ghost.ok());
  gst_element_add_pad(bin, ghost.value());
  GstPad* counted = gst_element_get_static_pad(last, "sink");
  gst_pad_add_probe(counted, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &b.buffers, nullptr);
  gst_object_unref(counted);

  gst_bin_add(GST_BIN(pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  b.bin = bin;
  b.tee_pad = gst_element_request_pad_simple(tee, "src_%u");
  // No caps check: a branch may be one that cannot negotiate.
  ASSERT_EQ(gst_pad_link_full(b.tee_pad, ghost.value(), GST_PAD_LINK_CHECK_NOTHING), GST_PAD_LINK_OK);
}

class LiveTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "identity name=src_counter ! tee name=t allow-not-linked=true",
        &err);
    ASSERT_TRUE(pipeline_) << (err ? err->message : "");
    tee_ = gst_bin_get_by_name(GST_BIN(pipeline_), "t");
    GstElement* counter = gst_bin_get_by_name(GST_BIN(pipeline_), "src_counter");
    GstPad* pad = gst_element_get_static_pad(counter, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &source_buffers_, nullptr);
    gst_object_unref(pad);
    gst_object_unref(counter);
  }

  void TearDown() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (tee_) gst_object_unref(tee_);
  }

  void play() { ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE); }

  int tee_pads() const {
    guint n = 0;
    g_object_get(tee_, "num-src-pads", &n, nullptr);
    return static_cast<int>(n);
  }

  // Removal as a source owner does it: release the pad, register, schedule.
  // Returns the teardown's signal.
  oc::TeardownSignal remove(Branch& b, const std::string& id, const std::string& tag) {
    auto t0 = std::chrono::steady_clock::now();
    oc::release_tee_pad_when_idle(tee_, b.tee_pad);
    b.tee_pad = nullptr;
    auto signal = oc::register_teardown_signal(id);
    oc::schedule_background_teardown_with_signal(id, {b.bin}, pipeline_, tag, signal);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // nothing waited for a state change
    return signal;
  }

  // The source and `branch` both move on by a second's worth of frames.
  bool keeps_flowing(Branch* branch = nullptr) {
    int src0 = source_buffers_.load();
    int b0 = branch ? branch->buffers.load() : 0;
    return eventually([&] {
      return source_buffers_.load() >= src0 + 30 && (!branch || branch->buffers.load() >= b0 + 30);
    });
  }

  GstElement* pipeline_ = nullptr;
  GstElement* tee_ = nullptr;
  std::atomic<int> source_buffers_{0};
};

}  // namespace

TEST_F(LiveTee, RemovingABranchLeavesSourceAndOthersRunning) {
  Branch a, b, c;
  attach(pipeline_, tee_, a, "a", "queue ! fakesink sync=true");
  attach(pipeline_, tee_, b, "b", "queue ! videoconvert ! fakesink sync=true");
  attach(pipeline_, tee_, c, "c", "queue ! fakesink sync=false");
  play();
  ASSERT_TRUE(keeps_flowing(&b));
  ASSERT_EQ(tee_pads(), 3);

  StderrCapture capture;
  auto signal = remove(b, "b", "[TEST]");
  EXPECT_TRUE(eventually([&] { return signal.is_set(); }));
  EXPECT_TRUE(eventually([&] { return tee_pads() == 2; })) << "the request pad was not released";
  EXPECT_TRUE(keeps_flowing(&a));
  EXPECT_TRUE(keeps_flowing(&c));
  int frozen = b.buffers.load();
  EXPECT_TRUE(keeps_flowing());
  EXPECT_EQ(b.buffers.load(), frozen);

  // A re-add of the same id finds the teardown done and does not wait.
  EXPECT_TRUE(oc::wait_prior_teardown("b", "[TEST]"));
  std::string log = capture.take();
  EXPECT_NE(log.find("[native-worker] [TEST] Scheduling background teardown for consumer b"), std::string::npos);
  EXPECT_NE(log.find("[native-worker] [TEST] Background teardown starting for b"), std::string::npos);
  EXPECT_NE(log.find("[native-worker] [TEST] Consumer b torn down (bin NULLed, srtsink socket closed)"),
            std::string::npos);
  EXPECT_EQ(log.find("stopped ("), std::string::npos) << log;

  // The branch can be rebuilt under the same id on the same tee.
  Branch b2;
  attach(pipeline_, tee_, b2, "b", "queue ! fakesink");
  EXPECT_TRUE(keeps_flowing(&b2));
  EXPECT_EQ(tee_pads(), 3);
}

GstFlowReturn fail_with(GstElement*, gpointer flow) {
  return static_cast<GstFlowReturn>(GPOINTER_TO_INT(flow));
}

TEST_F(LiveTee, FailingBranchDoesNotStopTheSource) {
  // Sinks that refuse every buffer with the given flow error (no queue, no
  // preroll: the tee's thread runs them), and an element that fails behind a
  // queue.
  struct Case {
    GstFlowReturn flow;
    const char* name;
  } cases[] = {
      {GST_FLOW_NOT_NEGOTIATED, "NotNegotiated"},
      {GST_FLOW_ERROR, "Error"},
      {GST_FLOW_CUSTOM_ERROR_1, "CustomError1"},
      {static_cast<GstFlowReturn>(-150), "CustomError"},
  };
  constexpr int kCases = sizeof cases / sizeof cases[0];
  Branch good;
  Branch bad[kCases];
  Branch queued;
  attach(pipeline_, tee_, good, "good", "queue ! fakesink");
  for (int i = 0; i < kCases; ++i) {
    attach(pipeline_, tee_, bad[i], "bad" + std::to_string(i),
           "appsink name=app sync=false async=false emit-signals=true max-buffers=1 drop=true");
    GstElement* app = gst_bin_get_by_name(GST_BIN(bad[i].bin), "app");
    g_signal_connect(app, "new-sample", G_CALLBACK(fail_with), GINT_TO_POINTER(cases[i].flow));
    gst_object_unref(app);
  }
  attach(pipeline_, tee_, queued, "queued", "queue ! identity error-after=3 ! fakesink");

  StderrCapture capture;
  play();
  ASSERT_TRUE(keeps_flowing(&good));
  ASSERT_TRUE(keeps_flowing(&good));  // long after the failures
  std::string log = capture.take();
  auto line = [](const std::string& bin, const std::string& flow) {
    return "[native-worker] \u26a0\ufe0f consumer_" + bin + ":video_sink stopped (" + flow +
           "); the source and other outputs keep running";
  };
  for (int i = 0; i < kCases; ++i) EXPECT_EQ(count_of(log, line("bad" + std::to_string(i), cases[i].name)), 1u) << log;
  EXPECT_EQ(count_of(log, line("queued", "Error")), 1u) << log;
  EXPECT_EQ(count_of(log, "stopped ("), kCases + 1u) << log;
}

TEST_F(LiveTee, RemovingAnSrtConsumerThatNeverConnected) {
  // A listener nobody calls: the sink blocks waiting for a peer.
  Branch srt;
  attach(pipeline_, tee_, srt, "srt",
         "queue ! srtsink uri=srt://127.0.0.1:" + std::to_string(free_udp_port()) +
             "?mode=listener wait-for-connection=true");
  Branch other;
  attach(pipeline_, tee_, other, "other", "queue ! fakesink");
  play();
  ASSERT_TRUE(keeps_flowing(&other));

  StderrCapture capture;
  auto signal = remove(srt, "srt", "[SRT-SRC]");
  EXPECT_TRUE(eventually([&] { return signal.is_set(); }));
  EXPECT_TRUE(keeps_flowing(&other));
  EXPECT_EQ(tee_pads(), 1);
  EXPECT_NE(capture.take().find("[native-worker] [SRT-SRC] Consumer srt torn down"), std::string::npos);
}

namespace {

// Holds the streaming thread that reaches it (a busy encoder or decoder)
// until opened; the state change of the element it is in waits as long.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = true;
  bool entered = false;

  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* g = static_cast<Gate*>(data);
    std::unique_lock lock(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait_for(lock, 20s, [&] { return !g->closed; });
    return GST_PAD_PROBE_OK;
  }
  void install(GstElement* bin, const char* element) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(bin), element);
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, hold, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(e);
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void open() {
    {
      std::lock_guard lock(mu);
      closed = false;
    }
    cv.notify_all();
  }
};

}  // namespace

// A consumer whose bin takes long to reach NULL (its encoder closing on a
// busy machine) is out of the source pipeline at once: a stop of the source
// waits for that, not for the bin's NULL, and has its whole limit for its
// own elements. A source that needs one second of its two is not reported
// as having exceeded them.
TEST_F(LiveTee, ASourceStopDoesNotWaitForTheNullOfABranchThatLeftIt) {
  Branch slow;
  attach(pipeline_, tee_, slow, "slow", "queue leaky=downstream max-size-buffers=2 ! identity name=held ! fakesink");
  Gate branch_busy, source_busy;
  branch_busy.install(slow.bin, "held");
  play();
  ASSERT_TRUE(branch_busy.wait_entered());
  auto signal = remove(slow, "slow", "[TEST]");
  ASSERT_TRUE(eventually([&] { return GST_OBJECT_PARENT(slow.bin) == nullptr; })) << "the bin left the pipeline";

  // The source's own streaming thread is busy too, until a second after its
  // NULL transition began.
  source_busy.install(pipeline_, "src_counter");
  ASSERT_TRUE(source_busy.wait_entered());
  std::atomic<bool> stop_returned{false};
  std::thread source_lets_go([&] {
    auto target = [&] {
      GST_OBJECT_LOCK(pipeline_);
      const GstState s = GST_STATE_TARGET(pipeline_);
      GST_OBJECT_UNLOCK(pipeline_);
      return s;
    };
    if (eventually([&] { return target() == GST_STATE_NULL || stop_returned.load(); }, 10s)) {
      std::this_thread::sleep_for(1s);
    }
    source_busy.open();
  });

  auto r = zentor::lifecycle::stop_pipeline(pipeline_, {"test source", "[TEST]", 2s, {}, nullptr});
  stop_returned = true;
  source_lets_go.join();
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_FALSE(signal.is_set()) << "the branch was still on its way to NULL";
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);

  branch_busy.open();
  EXPECT_TRUE(signal.wait_for(10s)) << "the branch teardown ends once its thread is free";
}

namespace {

// An element that refuses to go from READY to NULL, like a device that hangs,
// until the test lets it go.
std::atomic<bool> g_stuck{true};
struct StuckElement {
  GstElement parent;
};
struct StuckElementClass {
  GstElementClass parent_class;
};
G_DEFINE_TYPE(StuckElement, stuck_element, GST_TYPE_ELEMENT)

GstStateChangeReturn stuck_change_state(GstElement* e, GstStateChange t) {
  if (t == GST_STATE_CHANGE_READY_TO_NULL && g_stuck.load()) return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS(stuck_element_parent_class)->change_state(e, t);
}
void stuck_element_class_init(StuckElementClass* k) { GST_ELEMENT_CLASS(k)->change_state = stuck_change_state; }
void stuck_element_init(StuckElement*) {}

struct ReleasedDevices {
  std::mutex mu;
  std::vector<int> devices;
};

GstElement* decklink_sink(int device) {
  GstElement* e = gst_element_factory_make("decklinkvideosink", nullptr);
  if (e) {
    g_object_set(e, "device-number", device, nullptr);
    gst_element_set_locked_state(e, TRUE);  // no card here: keep it out of state changes
  }
  return e;
}

}  // namespace

TEST(Teardown, DecklinkDevicesAreReleasedOnlyOnceTheBinIsNull) {
  gst_init(nullptr, nullptr);
  if (!gst_element_factory_find("decklinkvideosink")) GTEST_SKIP() << "no decklinkvideosink";
  auto released = std::make_shared<ReleasedDevices>();
  oc::set_decklink_output_releaser([released](int d) {
    std::lock_guard lock(released->mu);
    released->devices.push_back(d);
  });

  struct Case {
    bool with_srtsink;
    bool stuck;
    std::vector<int> expect;
  } cases[] = {
      {true, false, {1, 3}},
      {false, false, {1, 3}},
      {true, true, {}},
      {false, true, {}},  // a playout bin that cannot close keeps its cards locked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "srtsink " << c.with_srtsink << " stuck " << c.stuck);
    released->devices.clear();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* bin = gst_bin_new("playout");
    gst_bin_add_many(GST_BIN(bin), decklink_sink(1), decklink_sink(3), nullptr);
    if (c.with_srtsink) gst_bin_add(GST_BIN(bin), gst_element_factory_make("srtsink", nullptr));
    if (c.stuck) gst_bin_add(GST_BIN(bin), GST_ELEMENT(g_object_new(stuck_element_get_type(), nullptr)));
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_object_ref(bin);
    ASSERT_NE(gst_element_set_state(bin, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);

    StderrCapture capture;
    auto signal = oc::register_teardown_signal("dl");
    oc::schedule_background_teardown_with_signal("dl", {bin}, pipeline, "[DeckLink]", signal);
    EXPECT_TRUE(oc::wait_prior_teardown("dl", "[DeckLink]") || eventually([&] { return signal.is_set(); }));
    std::string log = capture.take();
    {
      std::lock_guard lock(released->mu);
      std::sort(released->devices.begin(), released->devices.end());
      EXPECT_EQ(released->devices, c.expect);
    }
    EXPECT_EQ(count_of(log, "[native-worker] [DeckLink] Released DeckLink output device"), c.expect.size()) << log;
    EXPECT_EQ(count_of(log, "Consumer dl torn down"), c.stuck ? 0u : 1u) << log;
    EXPECT_EQ(count_of(log, "Consumer dl bin did not reach NULL"), c.stuck ? 1u : 0u) << log;
    g_stuck = false;
    gst_element_set_state(bin, GST_STATE_NULL);
    g_stuck = true;
    gst_object_unref(bin);
    gst_object_unref(pipeline);
  }
  oc::set_decklink_output_releaser(nullptr);
}

TEST(Teardown, WaitPriorTeardown) {
  // Nothing registered: no wait at all.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(oc::wait_prior_teardown("never-seen", "[TEST]"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  // A teardown that finishes while the re-add waits.
  auto sig = oc::register_teardown_signal("x");
  std::thread setter([sig] {
    std::this_thread::sleep_for(100ms);
    sig.set();
  });
  EXPECT_TRUE(oc::wait_prior_teardown("x", "[TEST]"));
  setter.join();
  // The waiter removed the entry: the next add does not wait.
  EXPECT_TRUE(oc::wait_prior_teardown("x", "[TEST]"));

  // Registering twice keeps only the second; a stuck teardown costs 1.5 s.
  auto first = oc::register_teardown_signal("y");
  auto second = oc::register_teardown_signal("y");
  first.set();
  StderrCapture capture;
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(oc::wait_prior_teardown("y", "[GEN]"));
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(spent, 1500ms);
  EXPECT_LT(spent, 5s);
  EXPECT_NE(capture.take().find("[native-worker] [GEN] prior teardown for y did not signal within 1500ms; proceeding"),
            std::string::npos);
  EXPECT_TRUE(oc::wait_prior_teardown("y", "[GEN]"));  // removed even though unset
  EXPECT_FALSE(second.is_set());
}

TEST(Teardown, RowProviderAndBridgeStops) {
  gst_init(nullptr, nullptr);
  char dir_template[] = "/tmp/zentor-rp-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  auto bound = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
    return fd;
  };
  // Left over: two plain files and a socket nobody listens on any more.
  const std::vector<std::string> left = {dir + "/v-srt", dir + "/a-srt", dir + "/a-sfu"};
  fclose(fopen(left[0].c_str(), "w"));
  fclose(fopen(left[1].c_str(), "w"));
  ::close(bound(left[2]));
  // Taken again by a socket that listens (the next provider of the same
  // id, here or in another process): its file stays.
  const std::string taken = dir + "/v-sfu";
  const int listener = bound(taken);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto done = std::make_shared<zentor::main::TeardownDone>();
  std::atomic<int> forgotten{0};
  oc::RowProviderStop stop;
  stop.id = "rp1";
  stop.pipeline = gst_parse_launch("videotestsrc is-live=true ! fakesink", nullptr);
  gst_element_set_state(stop.pipeline, GST_STATE_PLAYING);
  stop.bridges.emplace_back("br-video", gst_parse_launch("fakesrc ! fakesink", nullptr));
  stop.video_srt_socket = left[0];
  stop.video_sfu_socket = taken;
  stop.audio_srt_socket = left[1];
  stop.audio_sfu_socket = left[2];
  stop.done = done;
  stop.forget_pending = [&](const std::shared_ptr<zentor::main::TeardownDone>& d) {
    if (d == done) ++forgotten;
  };

  StderrCapture capture;
  oc::stop_row_provider_in_background(std::move(stop));
  EXPECT_TRUE(done->wait_for(15s));
  EXPECT_TRUE(eventually([&] { return forgotten.load() == 1; }));
  oc::stop_bridge("b7", gst_parse_launch("fakesrc ! fakesink", nullptr), oc::BridgeStopKind::Replace);
  std::string log = capture.take();
  for (const auto& s : left) EXPECT_NE(access(s.c_str(), F_OK), 0) << s;
  EXPECT_EQ(access(taken.c_str(), F_OK), 0) << "the file of a listening socket was removed";
  ::close(listener);
  ::unlink(taken.c_str());
  for (const char* line : {"[native-worker] [bg] Stopping 1 mediasoup bridge pipeline(s) for: rp1",
                           "[native-worker] [bg]   Stopping bridge: br-video",
                           "[native-worker] [bg] \u2705 Pipeline reached NULL state",
                           "[native-worker] [bg] \u2705 Row Provider stopped and cleaned up: rp1",
                           "[native-worker] [bg] Tearing down old bridge: b7",
                           "[native-worker] [bg] Old bridge torn down: b7"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  rmdir(dir.c_str());
}
