// The room pipeline with the room client stand-in: frames to the native
// audio source at real time, the test tone, remote tracks, the reported
// state and the monitor tap.
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "audio_checks.h"
#include "graph_support.h"
#include "standin_room_client.h"
#include "zentor_audio_router/room.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;
namespace gst = zentor::gst;
namespace sd = standin;
using room::LinkState;

TEST(FrameCutter, CutsWholeFramesAndKeepsTheRest) {
  auto source = std::make_shared<sd::RecordingSource>(rtc::AudioSourceOptions{});
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  room::FrameCutter cutter(source, sent);
  std::int16_t next = 0;
  auto push = [&](std::size_t samples, bool odd_byte = false) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < samples; ++i, ++next) {
      auto v = static_cast<std::uint16_t>(next);
      bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (odd_byte) bytes.push_back(0x7f);
    cutter.push(bytes);
  };
  struct Step {
    std::size_t samples;
    bool odd_byte;
    std::uint64_t frames;
    std::size_t pending;
  } steps[] = {{1000, false, 2, 40}, {1000, false, 4, 80}, {399, true, 4, 479}, {1, false, 5, 0}, {480, false, 6, 0}};
  for (const auto& s : steps) {
    push(s.samples, s.odd_byte);
    EXPECT_EQ(sent->load(), s.frames);
    EXPECT_EQ(cutter.pending(), s.pending);
  }
  // The frames carry the samples in order, 480 each, 48 kHz mono.
  auto frames = source->frames();
  ASSERT_EQ(frames.size(), 6u);
  std::int16_t expect = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.sample_rate, 48000u);
    EXPECT_EQ(f.channels, 1u);
    ASSERT_EQ(f.samples.size(), 480u);
    for (auto v : f.samples) EXPECT_EQ(v, expect++);
  }
  // Frames the source does not take are abandoned and not counted.
  source->answer(rtc::Capture::Pending);
  push(960);
  EXPECT_EQ(sent->load(), 6u);
  EXPECT_EQ(cutter.pending(), 0u);
}

// The stand-in is the product's only room client in tests: it refuses what a
// client's queue-less source refuses, and says why.
TEST(RecordingSource, TakesOnlyWhole10MsFramesInItsOwnFormat) {
  auto source = std::make_shared<sd::RecordingSource>(rtc::AudioSourceOptions{});
  std::vector<std::string> why;
  source->on_refused([&](const std::string& w) { why.push_back(w); });
  const std::vector<std::int16_t> samples(960, 1);
  struct Case {
    std::size_t data;
    std::uint32_t rate, channels, per_channel;
    bool taken;
  } cases[] = {
      {480, 48000, 1, 480, true},   {480, 44100, 1, 480, false}, {960, 48000, 2, 480, false},
      {960, 48000, 1, 960, false},  {479, 48000, 1, 480, false}, {960, 48000, 1, 480, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data << " samples, " << c.rate << " Hz, " << c.channels << " ch, "
                                      << c.per_channel << " per channel");
    const auto before = why.size();
    auto got = source->capture_frame(std::span(samples.data(), c.data), c.rate, c.channels, c.per_channel);
    EXPECT_EQ(got, c.taken ? rtc::Capture::Taken : rtc::Capture::Failed);
    EXPECT_EQ(why.size(), before + (c.taken ? 0 : 1));
  }
  EXPECT_EQ(source->frames().size(), 1u);
  EXPECT_EQ(source->refused(), 5u);
}

class RoomRig : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_start();
    auto r = room::Room::start(7, 3, {}, events_.emitter(), client_);
    ASSERT_TRUE(r.ok()) << r.error().message;
    room_ = std::move(*r);
    source_ = std::dynamic_pointer_cast<sd::RecordingSource>(room_->audio_source());
    ASSERT_TRUE(source_);
  }
  void TearDown() override {
    if (room_) room_->stop();
  }
  // The recorded samples of the frames taken from now on for `d`.
  std::vector<std::int16_t> record(std::chrono::milliseconds d) {
    const std::size_t from = source_->frames().size();
    pump_for(d);
    auto frames = source_->frames();
    std::vector<std::int16_t> out;
    for (std::size_t i = from; i < frames.size(); ++i) out.insert(out.end(), frames[i].samples.begin(), frames[i].samples.end());
    return out;
  }
  std::vector<std::int16_t> settled(std::chrono::milliseconds d = 500ms) {
    pump_for(300ms);
    return record(d);
  }
  // Like `settled`, but records again (for at most 5 s) until a window shows
  // `ready`: on a loaded machine a change can take longer to reach the room.
  std::vector<std::int16_t> settled_until(const std::function<bool(const std::vector<std::int16_t>&)>& ready,
                                          std::chrono::milliseconds d = 500ms) {
    auto samples = settled(d);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!ready(samples) && std::chrono::steady_clock::now() < end) samples = record(d);
    return samples;
  }
  static auto near_hz(double hz, double tolerance) {
    return [=](const std::vector<std::int16_t>& s) { return std::abs(frequency(s) - hz) < tolerance; };
  }

  Events events_;
  sd::Client client_;
  std::vector<std::unique_ptr<sd::Player>> players_;
  std::unique_ptr<room::Room> room_;
  std::shared_ptr<sd::RecordingSource> source_;
};

TEST_F(RoomRig, FirstStateAndTenMillisecondFramesAtRealTime) {
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_.last().dump(),
            R"({"listen":false,"participants":[],"reason":null,"revision":3,"room":7,"state":"connecting","tone":0.0,"type":"room-state"})");
  EXPECT_EQ(std::string(GST_OBJECT_NAME(room_->pipeline())), "room-7");
  EXPECT_GT(room_->epoch(), 0u);

  // With nothing routed the silence sources still drive the send path. What
  // enters it is watched on the media timeline (a busy machine may hold the
  // room back and let it catch up in a burst, so arrival spacing proves
  // nothing): buffers follow each other without hole or overlap, none leaves
  // before the room's clock reaches it, and every 480 samples become a frame.
  struct Passed {
    GstClockTime pts, duration, at;  // `at`: the clock's running time as it passed
    gsize bytes;
  };
  struct Watch {
    GstElement* pipeline;
    std::mutex mu;
    std::vector<Passed> seen;
  } watch{room_->pipeline(), {}, {}};
  gst::ElementPtr tx_level(gst_bin_get_by_name(GST_BIN(room_->pipeline()), "tx-level"));
  ASSERT_TRUE(tx_level);
  GstPad* pad = gst_element_get_static_pad(tx_level.get(), "src");
  const std::size_t before = source_->frames().size();
  const gulong probe = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        GstClockTime at = GST_CLOCK_TIME_NONE;
        if (GstClock* c = gst_element_get_clock(w->pipeline)) {
          at = gst_clock_get_time(c) - gst_element_get_base_time(w->pipeline);
          gst_object_unref(c);
        }
        std::lock_guard lk(w->mu);
        w->seen.push_back({GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b), at, gst_buffer_get_size(b)});
        return GST_PAD_PROBE_OK;
      },
      &watch, nullptr);
  auto passed = [&] {
    std::lock_guard lk(watch.mu);
    return watch.seen.size();
  };
  // 3 s of media, waiting as long as buffers keep coming.
  while (passed() < 301) {
    const std::size_t now = passed();
    if (!pump_until([&] { return passed() != now; }, 3s)) break;
  }
  gst_pad_remove_probe(pad, probe);
  GstAudioInfo info;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  ASSERT_TRUE(caps && gst_audio_info_from_caps(&info, caps));
  gst_caps_unref(caps);
  gst_object_unref(pad);
  EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), 48000);
  EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 1);
  const std::size_t frames_after = source_->frames().size();
  std::vector<Passed> seen;
  {
    std::lock_guard lk(watch.mu);
    seen = watch.seen;
  }
  ASSERT_GE(seen.size(), 301u) << "the send path stalled";
  GstClockTime media = 0;
  std::size_t samples = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(seen[i].pts) && GST_CLOCK_TIME_IS_VALID(seen[i].duration));
    if (i > 0) {
      ASSERT_EQ(seen[i].pts, seen[i - 1].pts + seen[i - 1].duration) << "a hole or an overlap";
    }
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(seen[i].at));
    EXPECT_GE(seen[i].at + GST_MSECOND, seen[i].pts) << "ahead of the room's clock";
    media += seen[i].duration;
    samples += seen[i].bytes / static_cast<gsize>(GST_AUDIO_INFO_BPF(&info));
  }
  // Timestamps are whole nanoseconds: the span may be short of a sample by
  // their rounding.
  EXPECT_NEAR(static_cast<double>(samples), static_cast<double>(media) * 48000 / GST_SECOND, 1.0)
      << "as many samples as media time";
  // Every 480 samples that passed became one frame (give or take the buffer
  // in flight as the watch began and ended).
  EXPECT_NEAR(static_cast<double>(frames_after - before), static_cast<double>(samples / 480), 2);
  // The counter moves once the source has taken a frame: read after the
  // frames, it may still miss the one being handed over.
  const std::size_t sent = room_->sent_frames()->load();
  auto frames = source_->frames();
  EXPECT_LE(sent, frames.size());
  EXPECT_GE(sent + 1, frames_after);
  EXPECT_LT(rms_db(record(200ms)), -90) << "silence";
}

TEST_F(RoomRig, DebugToneReachesTheRoomAndEndsByItsEpoch) {
  auto first = room_->debug_tone(440);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(events_.last()["tone"], 440.0);
  auto on = settled_until(near_hz(440, 2));
  // The level where the tone sounds: a loaded machine leaves holes of
  // silence where the live mixer did not wait for a late buffer.
  EXPECT_NEAR(tone_db(on), sine_db(0.3), 0.5) << "dropouts: " << on.size() - without_dropouts(on).size() << " of "
                                              << on.size() << " samples";
  EXPECT_NEAR(frequency(on), 440, 2);

  auto second = room_->debug_tone(880);
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);
  room_->tone_auto_off(*first);  // an older request's timer: no effect
  EXPECT_TRUE(room_->intent().on);
  EXPECT_NEAR(frequency(settled_until(near_hz(880, 3))), 880, 3);
  EXPECT_EQ(room_->pads().second, 2u) << "silence and one tone on the return bus";

  const auto n = events_.size();
  room_->tone_auto_off(*second);
  EXPECT_EQ(events_.size(), n + 1);
  EXPECT_EQ(events_.last()["tone"], 0.0);
  EXPECT_FALSE(room_->intent().on);
  EXPECT_LT(rms_db(settled_until([](const auto& s) { return rms_db(s) < -90; })), -90);
  EXPECT_EQ(room_->pads().second, 1u);

  // hz 0 still takes an epoch and leaves the intent off.
  auto off = room_->debug_tone(0);
  ASSERT_TRUE(off.ok());
  EXPECT_GT(*off, *second);
  EXPECT_FALSE(room_->intent().on);
}

TEST_F(RoomRig, ToneComesBackWhenTheLinkGoesLiveOnce) {
  ASSERT_TRUE(room_->debug_tone(500).ok());
  ASSERT_TRUE(room_->set_tone(0).ok());  // the chain is gone, the intent stays
  EXPECT_TRUE(room_->intent().on);
  room_->set_link_state(LinkState::Live, std::nullopt);
  EXPECT_EQ(events_.last()["tone"], 500.0);
  EXPECT_EQ(events_.last()["state"], "live");
  room_->set_link_state(LinkState::Connecting, std::string("reconnecting"));
  EXPECT_EQ(events_.last()["reason"], "reconnecting");
  room_->set_link_state(LinkState::Live, std::nullopt);
  EXPECT_EQ(room_->pads().second, 2u) << "no second tone";
  EXPECT_NEAR(frequency(settled_until(near_hz(500, 2))), 500, 2);
}

TEST_F(RoomRig, RemoteTracksFeedTheMixOneChainPerTrack) {
  auto play = [&](double hz, double amplitude) {
    auto stream = std::make_shared<sd::QueueStream>();
    players_.push_back(std::make_unique<sd::Player>(stream, sd::sine(hz, amplitude, 1.0)));
    return stream;
  };
  TaskRuntime runtime(2, "");
  auto first = play(600, 0.5);
  ASSERT_TRUE(room_->add_track("t1", first, runtime).ok());
  EXPECT_EQ(room_->pads().first, 2u);
  ASSERT_TRUE(pump_until([&] { return std::abs(room_->mix_db() - sine_db(0.5)) < 0.5; })) << room_->mix_db();

  // The same id again replaces the chain: one pad, the old stream closed.
  auto second = play(600, 0.1);
  ASSERT_TRUE(room_->add_track("t1", second, runtime).ok());
  EXPECT_EQ(room_->pads().first, 2u);
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(pump_until([&] { return std::abs(room_->mix_db() - sine_db(0.1)) < 0.5; })) << room_->mix_db();

  room_->remove_track("nobody");
  ASSERT_TRUE(room_->add_track("t2", play(300, 0.1), runtime).ok());
  EXPECT_EQ(room_->tracks(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(room_->pads().first, 3u);
  room_->clear_rx();
  EXPECT_TRUE(room_->tracks().empty());
  EXPECT_EQ(room_->pads().first, 1u);
  EXPECT_TRUE(second->closed());
  ASSERT_TRUE(pump_until([&] { return room_->mix_db() < -90; }));
  players_.clear();
}

TEST_F(RoomRig, ParticipantsAndTheFirstPipelineError) {
  const auto n = events_.size();
  room_->set_participants({"ann", "bob"});
  room_->set_participants({"ann", "bob"});
  EXPECT_EQ(events_.size(), n + 1) << "an equal list says nothing";
  room_->set_participants({"bob", "ann"});
  EXPECT_EQ(events_.size(), n + 2);
  room_->set_revision(4);
  EXPECT_EQ(events_.last()["revision"], 4);

  // Errors of route branches and of the monitor bin only reach the log.
  auto post_error = [&](const char* element_name, const char* text) {
    GstElement* e = gst_element_factory_make("identity", element_name);
    gst_bin_add(GST_BIN(room_->pipeline()), e);
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    gst_element_post_message(e, gst_message_new_error(GST_OBJECT(e), err, "details"));
    g_error_free(err);
  };
  post_error("route-3-src", "route broke");
  post_error("monitor-9", "monitor broke");
  pump_for(200ms);
  EXPECT_EQ(events_.size(), n + 3);
  EXPECT_FALSE(room_->pipeline_failed());
  EXPECT_EQ(routes::take_errors(), std::vector<std::uint64_t>{3});

  post_error("somewhere", "first");
  post_error("elsewhere", "second");
  ASSERT_TRUE(pump_until([&] { return room_->pipeline_failed(); }));
  pump_for(100ms);
  EXPECT_EQ(events_.last()["state"], "failed");
  EXPECT_EQ(events_.last()["reason"], "pipeline: first: details");
  room_->set_link_state(LinkState::Live, std::nullopt);
  EXPECT_EQ(events_.last()["state"], "failed") << "a pipeline error outweighs the link";
  EXPECT_EQ(events_.last()["reason"], "pipeline: first: details");
}

TEST_F(RoomRig, OneMonitorHearsTheMix) {
  auto monitor_bin = [] {
    return gst::adopt_element(gst_parse_bin_from_description(
        "queue ! fakesink name=monitor-sink sync=false signal-handoffs=true", TRUE, nullptr));
  };
  std::atomic<int> handoffs{0};
  auto bin = monitor_bin();
  GstElement* raw = bin.get();
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(raw), "monitor-sink"));
  g_signal_connect(sink.get(), "handoff",
                   G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, gpointer d) { ++*static_cast<std::atomic<int>*>(d); }),
                   &handoffs);
  ASSERT_TRUE(room_->attach_monitor(std::move(bin)).ok());
  gst_element_sync_state_with_parent(raw);
  ASSERT_TRUE(pump_until([&] { return handoffs > 10; }));

  auto refused = room_->attach_monitor(monitor_bin());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error, "a monitor is already linked");
  EXPECT_TRUE(refused.error().bin) << "the bin comes back to its owner";

  auto taken = room_->detach_monitor();
  ASSERT_EQ(taken.get(), raw);
  gst_element_set_state(taken.get(), GST_STATE_NULL);
  EXPECT_FALSE(room_->detach_monitor());
  const auto frames = source_->count();
  ASSERT_TRUE(pump_until([&] { return source_->count() > frames + 20; })) << "the room runs on";
}

TEST(RoomState, AFailedBuildIsReportedUnderRoom) {
  EXPECT_EQ(room::failed_state(4, 9, 0.0, "audiomixer: no such element factory").dump(),
            R"({"listen":false,"participants":[],"reason":"pipeline: audiomixer: no such element factory","revision":9,"room":4,"state":"failed","tone":0.0,"type":"room-state"})");
}

}  // namespace
}  // namespace zentor_audio_router::testing
