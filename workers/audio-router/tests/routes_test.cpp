// Crosspoint routes: loops of mixers, the sync plan, and branches built
// between real mixer pipelines with tones measured on the far side.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "audio_checks.h"
#include "graph_support.h"
#include "zentor_audio_router/mixer.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;
namespace gst = zentor::gst;
using protocol::Port;
using routes::Route;
using routes::RouteKey;

// Muting and pan are left at their defaults, so two calls with the same ids give the same key, and
// the tests use that to name the routes they expect.
Route mix_route(const std::string& a, const std::string& b, double gain = 0) {
  return Route{Port::mix_out(a, 0), Port::mix_in(b), gain, false, std::nullopt};
}

// A route is dormant only when it lies on a cycle itself: a -> c leaves the loop of a and b but
// stays live. The vectors are compared in order, and the second case passes c -> a first yet
// expects it last, so the result comes in key order and not in the order given.
TEST(RoutePlanning, LoopsOfMixersStayDormant) {
  struct Case {
    const char* what;
    std::vector<Route> routes;
    std::vector<RouteKey> dormant;
  } cases[] = {
      {"a <-> b, a -> c",
       {mix_route("a", "b"), mix_route("b", "a"), mix_route("a", "c")},
       {mix_route("a", "b").key(), mix_route("b", "a").key()}},
      {"a -> b -> c -> a: every route of the cycle",
       {mix_route("c", "a"), mix_route("a", "b"), mix_route("b", "c")},
       {mix_route("a", "b").key(), mix_route("b", "c").key(), mix_route("c", "a").key()}},
      {"a -> b, a -> c, b -> c: no cycle", {mix_route("a", "b"), mix_route("a", "c"), mix_route("b", "c")}, {}},
      {"other kinds are never dormant",
       {Route{Port::room_mix(1), Port::mix_in("a"), 0, false, {}}, Route{Port::mix_out("a", 0), Port::room_return(1), 0, false, {}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::dormant_mix_cycles(c.routes), c.dormant) << c.what;
  }
}

// Runs the planner on plain data, with no pipelines: the desired routes, the attached records and
// a probe for the endpoints. The five attached entries and one new route cover each outcome the
// plan can have for a route.
TEST(RoutePlanning, DetachesThenUpdatesThenAttaches) {
  // Endpoints and their epochs now: "b" was rebuilt (epoch 2), "gone" is absent.
  std::map<Port, std::uint64_t> present{{Port::mix_out("a", 0), 1}, {Port::mix_in("b"), 2}, {Port::mix_in("c"), 1},
                                        {Port::mix_in("d"), 1}};
  // Answers as a live engine would: the endpoint's current epoch, or nothing when it is absent. An
  // epoch other than the recorded one, here 2 against 1 for "b", means the old branch belongs to
  // an endpoint that was replaced.
  routes::Probe probe = [&](const Port& p) -> std::optional<std::uint64_t> {
    auto it = present.find(p);
    if (it == present.end()) return std::nullopt;
    return it->second;
  };
  auto ab = mix_route("a", "b"), ac = mix_route("a", "c", -6), ad = mix_route("a", "d"), agone = mix_route("a", "gone"),
       old = mix_route("a", "old");
  std::map<RouteKey, routes::Attached> attached{
      {ab.key(), {std::nullopt, 0, 1, 1, false}},     // "b" rebuilt: detach and attach again
      {ac.key(), {std::nullopt, 0, 1, 1, false}},     // gain changed: update
      {ad.key(), {std::nullopt, 0, 1, 1, false}},     // unchanged: nothing
      {agone.key(), {std::nullopt, 0, 1, 1, false}},  // endpoint gone: detach only
      {old.key(), {std::nullopt, 0, 1, 1, false}},    // no longer desired: detach
  };
  // Not attached and with no destination to go to, this route must leave no trace in the plan:
  // neither a detach nor an attach.
  auto fresh = Route{Port::mix_out("a", 0), Port::room_return(1), 0, false, {}};  // its room is absent
  auto plan = routes::plan({ab, ac, ad, agone, fresh}, attached, probe);
  std::vector<std::string> got;
  // Flattens the actions to text so that one comparison checks their order as well. Route a -> b
  // appears twice under the same key, so its detach has to come before its attach.
  for (const auto& a : plan) {
    if (auto* d = std::get_if<routes::Detach>(&a)) got.push_back("detach " + d->key.second.text());
    if (auto* u = std::get_if<routes::Update>(&a)) got.push_back("update " + u->key.second.text());
    if (auto* t = std::get_if<routes::Attach>(&a)) got.push_back("attach " + t->route.to.text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"detach mix:b:in", "detach mix:gone:in", "detach mix:old:in",
                                           "update mix:c:in", "attach mix:b:in"}));
}

// The rows keep the power constant: 0.7071 squared twice adds up to 1 at the centre, as 1 and 0 do
// at either side. No pan equals centre, and -3.0 expects the result of -1.0, so values out of
// range are held at the end.
TEST(RoutePlanning, PanLaw) {
  struct Row {
    std::optional<double> pan;
    float l, r;
  } rows[] = {{std::nullopt, 0.7071f, 0.7071f}, {-1.0, 1.0f, 0.0f}, {1.0, 0.0f, 1.0f}, {0.0, 0.7071f, 0.7071f},
              {-3.0, 1.0f, 0.0f}};
  for (const auto& r : rows) {
    auto [l, rr] = routes::pan_gains(r.pan);
    EXPECT_NEAR(l, r.l, 1e-4);
    EXPECT_NEAR(rr, r.r, 1e-4);
  }
}

// Mixers and routes wired the way the engine wires them.
class RouteRig : public ::testing::Test {
 protected:
  void SetUp() override { gst_start(); }
  // Branches live inside the mixers' pipelines, so they are detached while those pipelines still
  // exist, and only then are the mixers stopped.
  void TearDown() override {
    routes_.detach_all(*taps_);
    for (auto& [id, m] : mixers_) m->stop();
  }

  // The reference stays valid after the move because the map owns the mixer through a pointer. It
  // ends when the id is erased or added again.
  mixer::Mixer& add_mixer(const std::string& id, bool stereo) {
    auto m = mixer::Mixer::build(protocol::MixSpec{id, stereo, 0, false}, taps_, events_.emitter(), 1);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
    auto& ref = *m.value();
    mixers_[id] = std::move(*m);
    return ref;
  }

  // Looks in the table at the time of the call, so mixers added or erased later are seen. Ports
  // other than mixer inputs and outputs are absent, and so is an output channel the mixer lacks:
  // channel 1 of a one-channel mixer gives nothing.
  routes::Probe probe() {
    return [this](const Port& p) -> std::optional<std::uint64_t> {
      auto it = mixers_.find(p.id);
      if (it == mixers_.end() || (p.kind != Port::Kind::MixIn && p.kind != Port::Kind::MixOut)) return std::nullopt;
      if (p.kind == Port::Kind::MixOut && p.channel >= it->second->channels()) return std::nullopt;
      return it->second->epoch();
    };
  }
  // Tells the routes where a branch is to be built. The kind follows the channel count, and it
  // decides whether the branch gets a converter with a pan matrix or feeds the bus directly.
  routes::Lookup lookup() {
    return [this](const Port& to) -> std::optional<routes::Destination> {
      auto it = mixers_.find(to.id);
      if (it == mixers_.end()) return std::nullopt;
      auto& m = *it->second;
      using D = routes::Destination;
      return D{m.pipeline(), m.bus(), m.channels() == 2 ? D::Kind::Stereo : D::Kind::Plain, m.channels(), 0};
    };
  }
  // The list replaces the whole desired set, so a route left out of it is detached by the sync.
  void apply(std::vector<Route> routes) {
    routes_.set_desired(std::move(routes));
    routes_.sync(*taps_, probe(), lookup());
  }
  // Whether mixer `id`'s levels come to `want` (dB per channel; below -60:
  // silence) within a few seconds: a reading right after a change, or on a
  // loaded machine, may still hold part of the old signal or a dropout.
  ::testing::AssertionResult levels_reach(const std::string& id, std::vector<double> want, double tol = 0.6) {
    // Kept outside the polling lambda so that a timeout can report the last reading.
    std::vector<double> last;
    bool ok = pump_until(
        [&] {
          last.clear();
          for (auto [c, db] : mixers_[id]->levels()) last.push_back(db);
          if (last.size() != want.size()) return false;
          for (std::size_t i = 0; i < want.size(); ++i) {
            // A wanted level below -60 accepts anything under -60, so -100 matches every degree of
            // silence. Other levels must lie within `tol`.
            if (want[i] < -60 ? last[i] >= -60 : std::abs(last[i] - want[i]) > tol) return false;
          }
          return true;
        },
        4s);
    if (ok) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "levels of " << id << ":";
    for (auto db : last) failure << " " << db;
    return failure;
  }
  // The lookup returns a reference the caller must release, hence the ElementPtr around each call.
  // `mixer` must already be in the table.
  GstElement* element(const std::string& mixer, const std::string& name) {
    return gst_bin_get_by_name(GST_BIN(mixers_[mixer]->pipeline()), name.c_str());
  }

  // Members are destroyed in reverse order, so the routes go first, then the mixers, and the taps
  // and events they were built with go last.
  std::shared_ptr<routes::Taps> taps_ = std::make_shared<routes::Taps>();
  Events events_;
  std::map<std::string, std::unique_ptr<mixer::Mixer>> mixers_;
  routes::Routes routes_;
};

const double kTone = sine_db(0.3);  // a mixer's test tone: amplitude 0.3

TEST_F(RouteRig, TonePannedGainedAndMutedIntoAStereoMixer) {
  auto& src = add_mixer("src", false);
  add_mixer("st", true);
  ASSERT_TRUE(src.set_tone(mixer::Tone{1, 1000}).ok());
  auto route = Route{Port::mix_out("src", 0), Port::mix_in("st"), 0, false, std::nullopt};
  apply({route});
  auto id = routes_.built(route.key());
  ASSERT_TRUE(id);

  // Centre: both channels at -3 dB, the matrix holding cos(pi/4).
  EXPECT_TRUE(levels_reach("st", {kTone - 3.01, kTone - 3.01}));
  // Elements of a branch carry its built id in their names, which is how the tests find them.
  gst::ElementPtr conv(element("st", fmt::format("route-{}-conv", *id)));
  ASSERT_TRUE(conv);
  GValue matrix = G_VALUE_INIT;
  g_value_init(&matrix, GST_TYPE_ARRAY);
  g_object_get_property(G_OBJECT(conv.get()), "mix-matrix", &matrix);
  // One row for each output channel; the single source channel is the first column of each.
  ASSERT_EQ(gst_value_array_get_size(&matrix), 2u);
  EXPECT_NEAR(g_value_get_float(gst_value_array_get_value(gst_value_array_get_value(&matrix, 0), 0)), 0.7071, 1e-3);
  // The nested values belong to the array, so they are read before it is unset.
  g_value_unset(&matrix);

  // Pan, gain and mute change the built branch in place.
  struct Step {
    const char* what;
    double gain;
    bool muted;
    std::optional<double> pan;
    double left, right;  // expected dB; below -60 means silent
  } steps[] = {
      {"hard left", 0, false, -1.0, kTone, -100},
      {"hard right, -6 dB", -6, false, 1.0, -100, kTone - 6.02},
      {"muted", -6, true, 1.0, -100, -100},
      {"back to centre", 0, false, std::nullopt, kTone - 3.01, kTone - 3.01},
  };
  for (const auto& s : steps) {
    // Gain, mute and pan are not part of the key, so the changed route still finds the same
    // branch.
    route.gain_db = s.gain;
    route.muted = s.muted;
    route.pan = s.pan;
    apply({route});
    EXPECT_EQ(routes_.built(route.key()), id) << s.what << ": no rebuild";
    EXPECT_TRUE(levels_reach("st", {s.left, s.right})) << s.what;
  }
}

TEST_F(RouteRig, RouteIntoAMonoMixerIsTheAppsrcAlone) {
  auto& src = add_mixer("src", false);
  auto& dst = add_mixer("dst", false);
  ASSERT_TRUE(src.set_tone(mixer::Tone{1, 440}).ok());
  auto route = Route{Port::mix_out("src", 0), Port::mix_in("dst"), -12, false, std::nullopt};
  // Counted before the route exists, to show later that detaching also gives the bus pad back.
  const int pads_before = dst.bus()->numsinkpads;
  apply({route});
  auto id = routes_.built(route.key());
  ASSERT_TRUE(id);
  gst::ElementPtr appsrc(element("dst", fmt::format("route-{}-src", *id)));
  ASSERT_TRUE(appsrc);
  EXPECT_FALSE(gst::ElementPtr(element("dst", fmt::format("route-{}-conv", *id))));
  gst::PadPtr src_pad(gst_element_get_static_pad(appsrc.get(), "src"));
  gst::PadPtr peer(gst_pad_get_peer(src_pad.get()));
  EXPECT_EQ(GST_PAD_PARENT(peer.get()), dst.bus());
  double volume = 0;
  g_object_get(peer.get(), "volume", &volume, nullptr);
  // With no converter the gain sits on the bus pad itself: -12 dB is a factor of about 0.251.
  EXPECT_NEAR(volume, std::pow(10, -12 / 20.0), 1e-9);
  EXPECT_TRUE(levels_reach("dst", {kTone - 12}));

  // An empty list takes every branch down again.
  apply({});
  EXPECT_EQ(routes_.built_count(), 0u);
  EXPECT_EQ(dst.bus()->numsinkpads, pads_before);
  EXPECT_TRUE(levels_reach("dst", {-100}));
}

TEST_F(RouteRig, AFailingBranchIsTornDownAndBuiltAgain) {
  auto& src = add_mixer("src", false);
  auto& dst = add_mixer("dst", false);
  ASSERT_TRUE(src.set_tone(mixer::Tone{1, 440}).ok());
  auto route = Route{Port::mix_out("src", 0), Port::mix_in("dst"), 0, false, std::nullopt};
  apply({route});
  auto first = routes_.built(route.key());
  ASSERT_TRUE(first);
  const int pads = dst.bus()->numsinkpads;

  // The branch's source fails the way an element does: an error on the bus.
  gst::ElementPtr appsrc(element("dst", fmt::format("route-{}-src", *first)));
  GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "branch broke");
  gst_element_post_message(appsrc.get(), gst_message_new_error(GST_OBJECT(appsrc.get()), err, "test"));
  // The message holds its own copy of the error, while posting took over the message.
  g_error_free(err);
  std::vector<std::uint64_t> failed;
  ASSERT_TRUE(pump_until([&] {
    auto more = routes::take_errors();
    // Polling may call this several times, so each batch is added to those before it.
    failed.insert(failed.end(), more.begin(), more.end());
    return !failed.empty();
  }));
  EXPECT_EQ(failed, std::vector<std::uint64_t>{*first});
  EXPECT_FALSE(dst.failed()) << "a route's error is not the mixer's";

  // What the meters tick does with it.
  ASSERT_TRUE(routes_.detach_failed(*taps_, failed));
  // Detaching the failed branch leaves its route desired, so a plain sync builds it again under a
  // new id.
  routes_.sync(*taps_, probe(), lookup());
  auto second = routes_.built(route.key());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(gst::ElementPtr(element("dst", fmt::format("route-{}-src", *first)))) << "the old branch is gone";
  EXPECT_EQ(dst.bus()->numsinkpads, pads);
  EXPECT_TRUE(levels_reach("dst", {kTone}));
}

TEST_F(RouteRig, ARebuiltMixerGetsItsRoutesBackWithNewIds) {
  auto& src = add_mixer("src", false);
  add_mixer("dst", false);
  ASSERT_TRUE(src.set_tone(mixer::Tone{1, 440}).ok());
  auto route = Route{Port::mix_out("src", 0), Port::mix_in("dst"), 0, false, std::nullopt};
  apply({route});
  auto first = routes_.built(route.key());
  ASSERT_TRUE(first);

  // Rebuilt as the engine does: routes touching it detached, a new epoch.
  routes_.detach_touching(*taps_, {Port::mix_in("dst"), Port::mix_out("dst", 0), Port::mix_out("dst", 1)});
  mixers_["dst"]->stop();
  mixers_.erase("dst");
  EXPECT_EQ(routes_.built(route.key()), std::nullopt);
  EXPECT_EQ(routes_.count(), 1u) << "detaching keeps the route desired";
  // Comes back as stereo where it was mono, so the same route now gets the converter and each side
  // reads 3.01 dB lower.
  add_mixer("dst", true);
  routes_.sync(*taps_, probe(), lookup());
  auto second = routes_.built(route.key());
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  EXPECT_TRUE(levels_reach("dst", {kTone - 3.01, kTone - 3.01}));
}

}  // namespace
}  // namespace zentor_audio_router::testing
