// Device pieces in-process: the device list cache, the retry delays, the
// monitor's refusals, the channel count of caps, and the input appsink that
// splits a device's channels into the route taps and meters them.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <cstring>

#include "graph_support.h"
#include "zentor_audio_router/device.h"
#include "zentor_audio_router/devices.h"
#include "zentor_audio_router/monitor.h"

namespace zentor_audio_router::testing {
namespace {

namespace gst = zentor::gst;
using namespace std::chrono_literals;
using protocol::Port;
using Json = nlohmann::json;

TEST(DeviceCache, RequestsAndProbes) {
  devices::Cache cache;
  const Json first = Json::array({{{"uniqueId", "a"}}});
  const Json second = Json::array({{{"uniqueId", "b"}}});
  using Queued = devices::Cache::Queued;
  auto answer = [](const std::variant<Json, Queued>& v) -> std::string {
    if (auto* j = std::get_if<Json>(&v)) return j->dump();
    return std::get<Queued>(v).start_probe ? "probe" : "wait";
  };
  // Plain requests never probe; refreshes share one probe and are answered
  // in arrival order; a failed probe keeps the list of the last good one.
  EXPECT_EQ(answer(cache.request(1, false)), "[]");
  EXPECT_EQ(answer(cache.request(2, true)), "probe");
  EXPECT_EQ(answer(cache.request(3, true)), "wait");
  EXPECT_EQ(answer(cache.request(4, false)), "[]");
  EXPECT_EQ(cache.finish(first), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(answer(cache.request(5, false)), first.dump());
  EXPECT_EQ(answer(cache.request(6, true)), "probe");
  EXPECT_EQ(cache.finish(zentor::Error("device monitor failed to start: Failed to start")),
            std::vector<std::uint64_t>{6});
  EXPECT_EQ(answer(cache.request(7, false)), first.dump());
  EXPECT_EQ(answer(cache.request(8, true)), "probe");
  EXPECT_EQ(cache.finish(second), std::vector<std::uint64_t>{8});
  EXPECT_EQ(answer(cache.request(9, false)), second.dump());
  EXPECT_EQ(cache.finish(second), std::vector<std::uint64_t>{}) << "nothing waits";
}

TEST(DeviceRetry, DelaysDoubleUpToTheCap) {
  const std::pair<std::uint32_t, long> cases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {4, 16000},
                                                  {5, 30000}, {6, 30000}, {UINT32_MAX, 30000}};
  for (auto [failures, ms] : cases) EXPECT_EQ(device::backoff(failures).count(), ms) << failures;
}

TEST(MonitorRefusal, FirstMatchWins) {
  devices::Cache cache;
  cache.request(1, true);
  (void)cache.finish(Json::parse(R"j([
    {"uniqueId":"virt-1","name":"Virtual","transport":"virt"},
    {"uniqueId":"grp","name":"Group","transport":"grup"},
    {"uniqueId":"studio-7","name":"Soundflower (2ch)","transport":"usb"},
    {"uniqueId":"phones","name":"Headphones","transport":"usb"},
    {"uniqueId":"named","name":42}])j"));
  const std::vector<std::string> routed = {"desk", "my-loopback"};
  struct Case {
    const char* device;
    std::optional<std::string> refusal;
  } cases[] = {
      {"desk", monitor::kRouted},
      {"my-loopback", monitor::kRouted},  // routed wins over its name
      {"virt-1", monitor::kVirtual},
      {"grp", monitor::kVirtual},
      {"studio-7", monitor::kLoopback},   // by its name in the list
      {"BlackHole16ch", monitor::kLoopback},
      {"AVB-stream", monitor::kLoopback},
      {"audinate-dvs-2", monitor::kLoopback},
      {"phones", std::nullopt},
      {"named", std::nullopt},  // a name that is not text is not read
      {"unlisted", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::refusal(c.device, routed, cache), c.refusal) << c.device;
}

TEST(DeviceCaps, MaxChannels) {
  const std::pair<const char*, unsigned> cases[] = {
      {"audio/x-raw,channels=2", 2},
      {"audio/x-raw,channels=[1,8]", 8},
      {"audio/x-raw,channels=2; audio/x-raw,channels=[1,6]; audio/x-raw", 6},
      {"audio/x-raw", 0},
      {"audio/x-raw,channels=(string)two", 0},
  };
  gst_start();
  for (auto [text, want] : cases) {
    gst::CapsPtr caps(gst_caps_from_string(text));
    EXPECT_EQ(devices::max_channels(caps.get()), want) << text;
  }
}

// appsrc -> input appsink of device "dev"; a route tap on one channel.
class InputSink : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_start();
    taps_ = std::make_shared<routes::Taps>();
    probe_ = std::make_shared<device::Probe>();
    pipeline_ = gst::adopt_element(gst_pipeline_new(nullptr));
    src_ = GST_ELEMENT(gst_object_ref(gst_element_factory_make("appsrc", nullptr)));
    auto sink = device::input_sink("dev", taps_, probe_);
    ASSERT_TRUE(sink);
    gst_bin_add_many(GST_BIN(pipeline_.get()), src_, sink->get(), nullptr);
    ASSERT_TRUE(gst_element_link(src_, sink->get()));
    // The route of channel 1: an appsrc the taps feed, drained by an appsink.
    route_ = gst::adopt_element(gst_pipeline_new(nullptr));
    route_src_ = gst_element_factory_make("appsrc", "route-1-src");
    route_sink_ = gst_element_factory_make("appsink", nullptr);
    g_object_set(route_sink_, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(route_.get()), route_src_, route_sink_, nullptr);
    gst_element_link(route_src_, route_sink_);
    gst_element_set_state(route_.get(), GST_STATE_PLAYING);
    taps_->add(Port::dev_in("dev", 1), 1, route_src_);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  void TearDown() override {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    gst_element_set_state(route_.get(), GST_STATE_NULL);
    taps_->remove(1);
    gst_object_unref(src_);
  }
  // Pushes interleaved floats with `caps`, and waits until the sink took them.
  void push(const char* caps, const std::vector<float>& samples, std::size_t extra_bytes = 0) {
    gst::CapsPtr c(gst_caps_from_string(caps));
    g_object_set(src_, "caps", c.get(), nullptr);
    const std::size_t size = samples.size() * 4 + extra_bytes;
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buf, 0, samples.data(), samples.size() * 4);
    if (extra_bytes) gst_buffer_memset(buf, samples.size() * 4, 0x3f, extra_bytes);
    const auto before = probe_->sink_buffers.load();
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buf), GST_FLOW_OK);
    ASSERT_TRUE(pump_until([&] { return probe_->sink_buffers.load() > before; }));
  }
  // The floats of what the tap of channel 1 received since the last call.
  std::vector<float> tapped() {
    std::vector<float> out;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(route_sink_), 200 * GST_MSECOND)) {
      gst::ReadMap map(gst_sample_get_buffer(s));
      const auto* f = reinterpret_cast<const float*>(map.data());
      out.insert(out.end(), f, f + map.size() / 4);
      EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(gst_sample_get_buffer(s))) << "taps carry no timestamps";
      gst_sample_unref(s);
    }
    return out;
  }

  std::shared_ptr<routes::Taps> taps_;
  std::shared_ptr<device::Probe> probe_;
  gst::ElementPtr pipeline_;
  gst::ElementPtr route_;
  GstElement* src_ = nullptr;
  GstElement* route_src_ = nullptr;
  GstElement* route_sink_ = nullptr;
};

constexpr const char* kThree = "audio/x-raw,format=F32LE,rate=48000,channels=3,layout=interleaved,channel-mask=(bitmask)0x7";

TEST_F(InputSink, SplitsTheRoutedChannelAndMetersTheChannelsInUse) {
  probe_->in_use = 2;
  // Three channels: 0.5, -0.25, 1.0 in every frame, plus half a frame.
  push(kThree, {0.5f, -0.25f, 1.0f, 0.5f, -0.25f, 1.0f}, 6);
  EXPECT_EQ(tapped(), (std::vector<float>{-0.25f, -0.25f})) << "channel 1 alone, whole frames only";
  device::Meter m = probe_->take_meter();
  EXPECT_EQ(m.frames, 2u);
  ASSERT_EQ(m.sums.size(), 2u) << "channel 2 is not in use";
  EXPECT_DOUBLE_EQ(m.sums[0], 0.5);
  EXPECT_DOUBLE_EQ(m.sums[1], 0.125);
  EXPECT_EQ(probe_->take_meter().frames, 0u) << "a reading empties the meter";

  // More channels in use than the device delivers: only the delivered ones.
  probe_->in_use = 8;
  push(kThree, {0.0f, 0.0f, 0.5f});
  m = probe_->take_meter();
  EXPECT_EQ(m.sums.size(), 3u);
  EXPECT_DOUBLE_EQ(m.sums[2], 0.25);
  EXPECT_DOUBLE_EQ(device::level_db(m.sums[2] / static_cast<double>(m.frames)), 10 * std::log10(0.25));
  EXPECT_EQ(device::level_db(0.0), -120.0);
  EXPECT_EQ(device::level_db(1e-20), -120.0);

  // Caps without a channel count: nothing tapped or metered, still counted.
  const auto counted = probe_->sink_buffers.load();
  tapped();
  push("audio/x-raw,format=F32LE,rate=48000,layout=interleaved", {0.5f, 0.5f});
  EXPECT_TRUE(tapped().empty());
  EXPECT_EQ(probe_->take_meter().frames, 0u);
  EXPECT_EQ(probe_->sink_buffers.load(), counted + 1);
}

}  // namespace
}  // namespace zentor_audio_router::testing
