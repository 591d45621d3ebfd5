// The mute registry, the tap registry and the failed-route list, on real
// audiomixer pads and appsrc elements.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "graph_support.h"
#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::testing {
namespace {

namespace gst = zentor::gst;
using protocol::Port;

bool muted(GstPad* pad) {
  gboolean m = FALSE;
  g_object_get(pad, "mute", &m, nullptr);
  return m;
}

class MuteRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_start();
    mixer_ = gst::adopt_element(gst_element_factory_make("audiomixer", nullptr));
  }
  gst::PadPtr pad() { return gst::PadPtr(gst_element_request_pad_simple(mixer_.get(), "sink_%u")); }
  gst::ElementPtr mixer_;
};

TEST_F(MuteRegistry, MuteAllFollowsRevisionsAndOwnMutes) {
  auto a = pad(), b = pad();
  mute::register_with(G_OBJECT(a.get()), false);
  mute::register_with(G_OBJECT(b.get()), true);
  EXPECT_FALSE(muted(a.get()));
  EXPECT_TRUE(muted(b.get()));

  // Lifting needs a newer revision than the one that muted.
  EXPECT_EQ(mute::unmute(3), std::nullopt) << "nothing to lift while off";
  EXPECT_EQ(mute::sweep(7), 2u);
  EXPECT_TRUE(muted(a.get()));
  EXPECT_EQ(mute::sweep(5), 2u);
  EXPECT_EQ(mute::MUTE_REV.load(), 7u) << "the revision never goes down";
  EXPECT_EQ(mute::unmute(7), std::nullopt);
  EXPECT_TRUE(muted(a.get()));

  // While on, a new pad starts muted and its own unmute does not lift it.
  auto c = pad();
  mute::register_with(G_OBJECT(c.get()), false);
  EXPECT_TRUE(muted(c.get()));
  mute::set_own(G_OBJECT(c.get()), false);
  EXPECT_TRUE(muted(c.get()));

  // A pad released without unregistering is dropped, not counted.
  gst_element_release_request_pad(mixer_.get(), b.get());
  b.reset();
  EXPECT_EQ(mute::unmute(8), 2u);
  EXPECT_FALSE(mute::MUTE_ALL.load());
  EXPECT_FALSE(muted(a.get()));
  EXPECT_FALSE(muted(c.get()));

  // Own mutes after mute-all; an unregistered object still gets its own.
  mute::set_own(G_OBJECT(a.get()), true);
  EXPECT_TRUE(muted(a.get()));
  auto d = pad();
  mute::set_own(G_OBJECT(d.get()), true);
  EXPECT_TRUE(muted(d.get()));
  mute::set_own(G_OBJECT(d.get()), false);
  mute::unregister(G_OBJECT(a.get()));
  EXPECT_EQ(mute::sweep(9), 1u) << "only c is still registered";
  EXPECT_FALSE(muted(d.get())) << "d was never registered";
}

TEST(RouteErrors, NamesOfRouteElementsAreNoted) {
  struct Row {
    const char* name;
    bool noted;
  } rows[] = {
      {"route-12-src", true}, {"route-12", true},   {"route-+7-conv", true}, {"route-", false},
      {"route--src", false},  {"route-x-src", false}, {"route-+", false},    {"mix-level", false},
      {"dev-out-3", false},   {"route-99999999999999999999-src", false},
  };
  std::vector<std::uint64_t> want;
  for (const auto& r : rows) {
    EXPECT_EQ(routes::note_error(r.name), r.noted) << r.name;
  }
  EXPECT_EQ(routes::take_errors(), (std::vector<std::uint64_t>{12, 12, 7}));
  EXPECT_TRUE(routes::take_errors().empty());
}

// appsrc -> appsink pipelines standing for three routes of one port.
struct Branch {
  gst::ElementPtr pipeline;
  GstElement* src;
  GstElement* sink;
};

Branch branch() {
  Branch b;
  b.pipeline = gst::adopt_element(gst_parse_launch("appsrc name=s format=time ! appsink name=k sync=false", nullptr));
  b.src = gst_bin_get_by_name(GST_BIN(b.pipeline.get()), "s");
  b.sink = gst_bin_get_by_name(GST_BIN(b.pipeline.get()), "k");
  gst_object_unref(b.src);
  gst_object_unref(b.sink);
  gst_element_set_state(b.pipeline.get(), GST_STATE_PLAYING);
  return b;
}

TEST(Taps, EveryRouteOfAPortGetsTheSameDataWithoutTimestamps) {
  gst_start();
  routes::Taps taps;
  const Port port = Port::mix_out("m", 0);
  std::vector<Branch> branches;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    branches.push_back(branch());
    taps.add(port, id, branches.back().src);
  }
  EXPECT_TRUE(taps.has(port));
  EXPECT_FALSE(taps.has(Port::mix_out("m", 1)));

  std::vector<float> data{0.25f, -0.5f, 0.75f, 1.0f};
  GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size() * sizeof(float));
  GST_BUFFER_PTS(buf) = 5 * GST_SECOND;
  GST_BUFFER_DTS(buf) = 5 * GST_SECOND;
  taps.push(port, buf);
  EXPECT_EQ(GST_BUFFER_PTS(buf), 5 * GST_SECOND) << "the source's buffer is left as it was";
  gst_buffer_unref(buf);

  for (auto& b : branches) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(b.sink), 2 * GST_SECOND);
    ASSERT_NE(s, nullptr);
    GstBuffer* got = gst_sample_get_buffer(s);
    EXPECT_EQ(GST_BUFFER_PTS(got), GST_CLOCK_TIME_NONE);
    EXPECT_EQ(GST_BUFFER_DTS(got), GST_CLOCK_TIME_NONE);
    gst::ReadMap map(got);
    ASSERT_EQ(map.size(), data.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(map.data(), data.data(), map.size()), 0);
    gst_sample_unref(s);
  }

  taps.remove(2);
  taps.remove(1);
  EXPECT_TRUE(taps.has(port));
  taps.remove(3);
  EXPECT_FALSE(taps.has(port)) << "the port's entry goes with its last route";
  for (auto& b : branches) gst_element_set_state(b.pipeline.get(), GST_STATE_NULL);
}

TEST(Teardown, AChainThatNeverJoinedThePipelineStillGivesBackItsPad) {
  gst_start();
  gst::ElementPtr pipeline = gst::adopt_element(gst_pipeline_new("p"));
  auto mixer = room::mixer();
  ASSERT_TRUE(mixer.ok());
  gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(gst_object_ref(mixer->get())));
  auto pad = room::request_mixer_pad(mixer->get());
  ASSERT_TRUE(pad.ok());
  mute::register_with(G_OBJECT(pad->get()), false);
  auto src = room::make("appsrc", "route-5-src");
  ASSERT_TRUE(src.ok());

  routes::teardown_chain(pipeline.get(), mixer->get(), {src->get()}, pad->get());
  EXPECT_EQ(mixer->get()->numsinkpads, 0);
  EXPECT_EQ(GST_OBJECT_PARENT(pad->get()), nullptr);
  EXPECT_EQ(mute::sweep(1), 0u) << "the pad left the registry";
}

}  // namespace
}  // namespace zentor_audio_router::testing
