// The mixer pipeline: its output branches, gain, levels, tone and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "audio_checks.h"
#include "graph_support.h"
#include "zentor_audio_router/mixer.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;
namespace gst = zentor::gst;

// Builds a real pipeline for each test and looks inside it by element name. The taps and the event
// record are declared before the mixer, so they outlive it.
class MixerRig : public ::testing::Test {
 protected:
  void SetUp() override { gst_start(); }
  void TearDown() override {
    // The pointer is null when a build failed.
    if (m_) m_->stop();
  }
  void build(bool stereo, double gain = 0, bool muted = false) {
    // The 5 is the revision, which comes back in each state event.
    auto m = mixer::Mixer::build(protocol::MixSpec{"desk", stereo, gain, muted}, taps_, events_.emitter(), 5);
    ASSERT_TRUE(m.ok()) << m.error().message;
    m_ = std::move(*m);
  }
  // The element right upstream of `name`'s sink pad.
  std::string upstream_of(const char* name) {
    // Walks from the sink pad to the pad linked to it and on to that pad's element. The named
    // element must exist and be linked. The lookups return references that the smart pointers
    // release, while the parent is only borrowed, so its name is copied.
    gst::ElementPtr e(gst_bin_get_by_name(GST_BIN(m_->pipeline()), name));
    gst::PadPtr sink(gst_element_get_static_pad(e.get(), "sink"));
    gst::PadPtr peer(gst_pad_get_peer(sink.get()));
    return GST_OBJECT_NAME(GST_PAD_PARENT(peer.get()));
  }
  std::shared_ptr<routes::Taps> taps_ = std::make_shared<routes::Taps>();
  Events events_;
  std::unique_ptr<mixer::Mixer> m_;
};

TEST_F(MixerRig, MonoHasOneBranchStereoTwoEachPickingItsChannel) {
  build(false);
  EXPECT_EQ(events_.last().dump(),
            R"({"error":null,"id":"desk","revision":5,"state":"open","tone":0,"type":"mixer-state"})");
  EXPECT_EQ(std::string(GST_OBJECT_NAME(m_->pipeline())), "mix-desk");
  EXPECT_TRUE(gst::ElementPtr(gst_bin_get_by_name(GST_BIN(m_->pipeline()), "mix-out-0")));
  EXPECT_FALSE(gst::ElementPtr(gst_bin_get_by_name(GST_BIN(m_->pipeline()), "mix-out-1")));
  // GStreamer numbers elements that were given no name, so only the beginning of the name is
  // compared. Upstream of a mono output come a caps filter and then directly the tee.
  EXPECT_TRUE(upstream_of("mix-out-0").starts_with("capsfilter"));
  gst::ElementPtr caps(gst_bin_get_by_name(GST_BIN(m_->pipeline()), upstream_of("mix-out-0").c_str()));
  EXPECT_TRUE(upstream_of(upstream_of("mix-out-0").c_str()).starts_with("tee")) << "no matrix on a mono mixer";
  // The first mixer is gone before a second is built under the same id.
  m_->stop();
  m_.reset();

  build(true);
  // A stereo branch has a converter between the tee and the caps filter, and its matrix picks one
  // channel.
  for (int c = 0; c < 2; ++c) {
    auto caps_name = upstream_of(fmt::format("mix-out-{}", c).c_str());
    auto conv_name = upstream_of(caps_name.c_str());
    gst::ElementPtr conv(gst_bin_get_by_name(GST_BIN(m_->pipeline()), conv_name.c_str()));
    ASSERT_TRUE(conv_name.starts_with("audioconvert")) << conv_name;
    GValue matrix = G_VALUE_INIT;
    g_value_init(&matrix, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(conv.get()), "mix-matrix", &matrix);
    // One row for each output channel and one factor for each input channel. A single row of 1, 0
    // passes the left channel and drops the right; 0, 1 does the reverse.
    ASSERT_EQ(gst_value_array_get_size(&matrix), 1u);
    const GValue* row = gst_value_array_get_value(&matrix, 0);
    ASSERT_EQ(gst_value_array_get_size(row), 2u);
    EXPECT_EQ(g_value_get_float(gst_value_array_get_value(row, 0)), c == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(g_value_get_float(gst_value_array_get_value(row, 1)), c == 1 ? 1.0f : 0.0f);
    g_value_unset(&matrix);
  }
  auto before = m_->levels();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].first, 0);
  EXPECT_EQ(before[1].first, 1);
  EXPECT_TRUE(std::isinf(before[0].second) && before[0].second < 0) << "no reading yet";
  // The starting value of minus infinity fails this comparison, so passing means a real reading
  // has come in.
  ASSERT_TRUE(pump_until([&] { return m_->levels()[1].second > -1000; })) << "a silent mixer still posts levels";
}

// Buffers seen on an element's sink pad, by streaming thread.
class ThreadsSeen {
 public:
  ThreadsSeen(GstElement* pipeline, const char* element) {
    gst::ElementPtr e(gst_bin_get_by_name(GST_BIN(pipeline), element));
    pad_.reset(gst_element_get_static_pad(e.get(), "sink"));
    // The probe runs on the thread that pushes the buffer, so asking for the current thread inside
    // it names the streaming thread.
    probe_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
  }
  // The probe holds a plain pointer to this object and must be gone before it is.
  ~ThreadsSeen() { gst_pad_remove_probe(pad_.get(), probe_); }
  std::set<GThread*> threads() const {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* me = static_cast<ThreadsSeen*>(self);
    std::lock_guard lk(me->mu_);
    me->threads_.insert(g_thread_self());
    // Lets the buffer through and keeps the probe in place for the next one.
    return GST_PAD_PROBE_OK;
  }
  gst::PadPtr pad_;
  gulong probe_ = 0;
  mutable std::mutex mu_;
  std::set<GThread*> threads_;
};

TEST_F(MixerRig, OutputBranchesRunOnTheMixersStreamingThread) {
  // An idle mixer costs its streaming threads: the channels' appsinks are
  // fed by the thread that mixes, with no hand-off per channel.
  build(true);
  gst::ElementPtr level(gst_bin_get_by_name(GST_BIN(m_->pipeline()), "mix-level"));
  gst::PadPtr level_src(gst_element_get_static_pad(level.get(), "src"));
  // The tee has no known name, so it is found as the element that mix-level feeds.
  gst::PadPtr tee_sink(gst_pad_get_peer(level_src.get()));
  ThreadsSeen mixing(m_->pipeline(), GST_OBJECT_NAME(GST_PAD_PARENT(tee_sink.get())));
  ThreadsSeen left(m_->pipeline(), "mix-out-0");
  ThreadsSeen right(m_->pipeline(), "mix-out-1");
  // Both branches must have seen a buffer, or the loop below would pass with nothing to check.
  ASSERT_TRUE(pump_until([&] { return !left.threads().empty() && !right.threads().empty(); }));
  pump_for(200ms);
  auto mixer_threads = mixing.threads();
  for (const auto* branch : {&left, &right}) {
    for (GThread* t : branch->threads()) EXPECT_TRUE(mixer_threads.contains(t)) << "a branch streams on a thread of its own";
  }
}

TEST_F(MixerRig, ToneGainAndMuteOnTheBus) {
  build(false);
  ASSERT_TRUE(m_->set_tone(mixer::Tone{4, 1000}).ok());
  // Setting a tone does not send the state by itself here, so the test asks for it. The event
  // shows the frequency, with 0 for no tone.
  m_->ctx()->report();
  EXPECT_EQ(events_.last()["tone"], 1000);
  EXPECT_EQ(m_->tone()->epoch, 4u);
  // The loudest of the mixer's 100 ms readings once a change has settled.
  // A live mixer plays silence for an input that comes later than its wait,
  // so on a busy machine a reading can hold a dropout and read low; one
  // without it reads the tone's level, and none can read above it.
  auto level = [&] {
    // The first 300 ms are thrown away, as they may still hold readings from before the change.
    pump_for(300ms);
    double loudest = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < 4; ++i) {
      pump_for(100ms);
      loudest = std::max(loudest, m_->levels()[0].second);
    }
    return loudest;
  };
  EXPECT_NEAR(level(), sine_db(0.3), 0.3);

  // Gain and mute of a running mixer: no rebuild, no event.
  const auto n = events_.size();
  m_->set_gain(-6, false);
  double volume = 0;
  g_object_get(m_->volume(), "volume", &volume, nullptr);
  // Decibels become a factor by 10^(dB / 20): -6 dB gives 10^-0.3, about 0.501.
  EXPECT_NEAR(volume, std::pow(10, -0.3), 1e-6);
  EXPECT_NEAR(level(), sine_db(0.3) - 6, 0.3);
  m_->set_gain(-6, true);
  // The gain is still -6 dB, so only the mute can bring the level down this far.
  EXPECT_LT(level(), -90);
  EXPECT_EQ(events_.size(), n);

  // Unmuted before the tone is removed, so that the silence measured below comes from the missing
  // tone and not from the mute.
  m_->set_gain(0, false);
  ASSERT_TRUE(m_->set_tone(std::nullopt).ok());
  m_->ctx()->report();
  EXPECT_EQ(events_.last()["tone"], 0);
  EXPECT_FALSE(m_->tone());
  EXPECT_LT(level(), -90);

  // Restoring sends the state without a separate report, unlike set_tone above.
  m_->restore_tone(mixer::Tone{9, 250});
  EXPECT_EQ(events_.last()["tone"], 250);
  EXPECT_NEAR(level(), sine_db(0.3), 0.3);
}

TEST_F(MixerRig, OnlyTheFirstBusErrorIsReported) {
  build(true);
  const auto n = events_.size();
  // The element is put into the pipeline so that its message travels to the mixer's bus with a
  // source name to go by. The bin takes over the element; the message keeps its own copy of the
  // error, so this one is freed here.
  auto post_error = [&](const char* name, const char* text) {
    GstElement* e = gst_element_factory_make("identity", name);
    gst_bin_add(GST_BIN(m_->pipeline()), e);
    GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, text);
    gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), err, nullptr));
    g_error_free(err);
  };
  // Comes first on purpose: if the name did not mark it as belonging to route 41, it would be
  // taken for the mixer's first error.
  post_error("route-41-conv", "a route's");
  post_error("x", "first");
  post_error("y", "second");
  ASSERT_TRUE(pump_until([&] { return m_->failed(); }));
  // Leaves time for a second report to turn up before the events are counted.
  pump_for(100ms);
  EXPECT_EQ(events_.size(), n + 1);
  // The text after the colon is empty because the message was made without debug details.
  EXPECT_EQ(events_.last().dump(),
            R"({"error":"first: ","id":"desk","revision":5,"state":"error","tone":0,"type":"mixer-state"})");
  // The route's error is collected by its number alone, and the mixer's own two do not appear
  // there.
  EXPECT_EQ(routes::take_errors(), std::vector<std::uint64_t>{41});
}

}  // namespace
}  // namespace zentor_audio_router::testing
