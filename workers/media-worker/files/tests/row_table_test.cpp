// The Row Provider, file transport and preview tables are never held across
// a pipeline's work: a consumer whose pipeline is stuck in a seek (its
// streaming thread held up, as by a slow disk or decoder) holds up no command
// of another consumer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "../src/file_source_internal.h"
#include "../src/row_provider/row_provider_internal.h"
#include "../src/transport/transport_commands.h"
#include "media_fixtures.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/frame_server.h"
#include "zentor/files/file_source.h"
#include "zentor/files/file_transport.h"
#include "zentor/files/row_provider.h"

using namespace zentor;
using namespace zentor::testing::media;

namespace {

// A provider's pipeline, none when there is no provider.
gst::ElementPtr row_pipeline(const std::string& id) {
  auto& t = row_provider::providers();
  std::lock_guard lock(t.mu);
  row_provider::RowProvider* rp = t.find_locked(id);
  if (rp == nullptr) return {};
  return gst::ref_element(rp->pipeline.get());
}

// The child of `bin` made by `factory`, if any.
gst::ElementPtr child_of_factory(GstElement* bin, const char* factory) {
  if (bin == nullptr) return {};
  for (auto& child : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(bin)))) {
    GstElementFactory* f = gst_element_get_factory(child.get());
    if (f != nullptr && std::string_view(GST_OBJECT_NAME(f)) == factory) return std::move(child);
  }
  return {};
}

// Holds the video streaming thread of a pipeline at the sink pad of an
// element until released; notes the flush a seek sends through.
class HeldStream {
 public:
  // At the element named `name` in `pipeline`.
  HeldStream(GstElement* pipeline, const char* name)
      : HeldStream(pipeline == nullptr ? gst::ElementPtr{} : gst::ElementPtr(gst_bin_get_by_name(GST_BIN(pipeline), name))) {}
  explicit HeldStream(const gst::ElementPtr& element) {
    if (!element) return;
    pad_.reset(gst_element_get_static_pad(element.get(), "sink"));
    buffer_probe_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
    flush_probe_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH, on_flush, this, nullptr);
  }
  ~HeldStream() {
    release();
    if (!pad_) return;
    gst_pad_remove_probe(pad_.get(), buffer_probe_);
    gst_pad_remove_probe(pad_.get(), flush_probe_);
  }

  bool installed() const { return pad_ != nullptr; }
  bool wait_held(std::chrono::seconds limit) { return wait_for(limit, [&] { return held_; }); }
  bool wait_flush(std::chrono::seconds limit) { return wait_for(limit, [&] { return flushed_; }); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool wait_for(std::chrono::seconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* h = static_cast<HeldStream*>(self);
    std::unique_lock lock(h->mu_);
    h->held_ = true;
    h->cv_.notify_all();
    h->cv_.wait(lock, [&] { return h->released_; });
    return GST_PAD_PROBE_OK;
  }
  // Only a flush while a buffer is held: the seek of the command.
  static GstPadProbeReturn on_flush(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* h = static_cast<HeldStream*>(self);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_START) {
      std::lock_guard lock(h->mu_);
      if (h->held_) h->flushed_ = true;
      h->cv_.notify_all();
    }
    return GST_PAD_PROBE_OK;
  }

  gst::PadPtr pad_;
  gulong buffer_probe_ = 0, flush_probe_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, flushed_ = false, released_ = false;
};

// Drops the transports of `ids` and their previews.
void forget_transports(const std::vector<std::string>& ids) {
  std::vector<frame_server::ServerPtr> previews;
  for (const auto& id : ids) {
    {
      auto servers = frame_server::table().lock();
      if (auto s = servers->find(id); s != servers->end()) {
        previews.push_back(std::move(s->second));
        servers->erase(s);
      }
    }
    std::lock_guard lock(file_transport::transports().mu);
    file_transport::transports().entries.erase(id);
  }
  previews.clear();
}

TEST(RowTable, AConsumerStuckInASeekHoldsUpNoOtherConsumer) {
  const std::string stuck = "stuck_" + std::to_string(getpid());
  const std::string other = "free_" + std::to_string(getpid());
  ASSERT_TRUE(row_provider::add_consumer({{"consumerId", stuck}, {"filePath", fixture("mp4_numbered").file}}));
  ASSERT_TRUE(row_provider::add_consumer({{"consumerId", other}, {"filePath", fixture("no_audio").file}}));

  // Each command seeks the stuck consumer's pipeline, which waits for the
  // held streaming thread.
  const std::vector<std::pair<std::string, std::function<HandlerResult()>>> commands{
      {"scrub-to", [&] { return row_provider::scrub_to({{"consumerId", stuck}, {"position", 2.0}}); }},
      {"step-forward", [&] { return row_provider::step_forward({{"consumerId", stuck}}); }},
      {"step-backward", [&] { return row_provider::step_backward({{"consumerId", stuck}}); }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    // Playing from the start, the demultiplexer keeps pushing.
    ASSERT_TRUE(row_provider::playback_control_action(stuck, "play", true));
    ASSERT_TRUE(row_provider::seek({{"consumerId", stuck}, {"position", 0.0}}));
    HeldStream hold(row_pipeline(stuck).get(), "video_queue_pre");
    ASSERT_TRUE(hold.installed());
    ASSERT_TRUE(hold.wait_held(20s)) << "no video buffer came to be held";

    auto running = std::async(std::launch::async, command);
    // No ASSERT until the release: the command ends only after it.
    EXPECT_TRUE(hold.wait_flush(20s)) << "the command did not begin its seek";
    // The stuck seek cannot end before the release below: the other
    // consumer's commands must answer meanwhile.
    auto query = std::async(std::launch::async, [&] { return row_provider::query_state({{"consumerId", other}}); });
    const bool answered = query.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "query-state of another consumer waited for the stuck seek";
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the seek did not wait for the held thread";

    hold.release();
    EXPECT_TRUE(query.get());
    auto r = running.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }

  ASSERT_TRUE(row_provider::remove_consumer({{"consumerId", stuck}}));
  ASSERT_TRUE(row_provider::remove_consumer({{"consumerId", other}}));
  row_provider::cleanup_all_row_providers();
  lifecycle::shutdown_reaper(std::chrono::seconds(10));
}

// A file transport seek waits for where the consumer's file decode lands;
// the transports of other consumers answer meanwhile.
TEST(RowTable, AFileDecodeStuckInASeekHoldsUpNoOtherTransport) {
  const std::string stuck = "stuck_file_" + std::to_string(getpid());
  const std::string other = "free_file_" + std::to_string(getpid());
  for (const auto& [id, name] : {std::pair{stuck, "mp4_numbered"}, std::pair{other, "no_audio"}}) {
    auto loaded = transport_commands::load({{"consumerId", id}, {"filePath", fixture(name).file}});
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  auto started = file_source::start_file_source({{"sourceId", stuck}, {"filePath", fixture("mp4_numbered").file}});
  ASSERT_TRUE(started) << started.error().message;
  // Playing, the decode keeps pushing pictures.
  ASSERT_TRUE(transport_commands::play({{"consumerId", stuck}}));
  {
    auto source = file_source::take_handle(stuck);
    ASSERT_TRUE(source);
    HeldStream hold(source->pipeline.get(), "file-videoconvert-before-tee");
    ASSERT_TRUE(hold.installed());
    ASSERT_TRUE(hold.wait_held(20s)) << "no picture came to be held";

    auto seeking =
        std::async(std::launch::async, [&] { return transport_commands::seek({{"consumerId", stuck}, {"position", 2.0}}); });
    // No ASSERT until the release: the seek ends only after it.
    EXPECT_TRUE(hold.wait_flush(20s)) << "the transport seek did not seek the file decode";
    auto query = std::async(std::launch::async,
                            [&] { return transport_commands::get_state({{"consumerId", other}}); });
    const bool answered = query.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "file-transport-get-state of another consumer waited for the stuck seek";
    EXPECT_EQ(seeking.wait_for(0s), std::future_status::timeout) << "the seek did not wait for the held decode";

    hold.release();
    auto state = query.get();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ((*state)["filePath"], fixture("no_audio").file);
    // Still answered with where the decode landed.
    auto sought = seeking.get();
    ASSERT_TRUE(sought) << sought.error().message;
    EXPECT_NEAR((*sought)["position"].get<double>(), 2.0, 0.05);
  }

  ASSERT_TRUE(file_source::stop_file_source({{"sourceId", stuck}}));
  forget_transports({stuck, other});
  // The loads' probes ran on the worker's stop threads.
  lifecycle::shutdown_reaper(std::chrono::seconds(10));
}

// A preview that decodes the file itself seeks that decode for its
// transport's commands; while one consumer's preview decode is stuck in such
// a seek, the previews and transports of other consumers answer.
TEST(RowTable, APreviewDecodeStuckInASeekHoldsUpNoOtherConsumer) {
  const std::string stuck = "stuck_preview_" + std::to_string(getpid());
  const std::string other = "free_preview_" + std::to_string(getpid());
  for (const auto& [id, name] : {std::pair{stuck, "mp4_numbered"}, std::pair{other, "no_audio"}}) {
    auto loaded = transport_commands::load({{"consumerId", id}, {"filePath", fixture(name).file}});
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  // With no file source, each preview runs its own decode; a load first
  // brings it to where its transport stands (on the worker's stop threads).
  auto own_decode = [](const std::string& id) {
    const frame_server::ServerPtr s = frame_server::find(id);
    if (!s) return gst::ElementPtr{};
    auto held = s->hold();
    if (s->deferred_seek_token() != 0 || s->own_pipeline() == nullptr) return gst::ElementPtr{};
    return gst::ref_element(s->own_pipeline());
  };
  for (const auto& id : {stuck, other}) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!own_decode(id) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(own_decode(id)) << id << ": the preview never decoded the file itself";
  }
  ASSERT_TRUE(transport_commands::play({{"consumerId", stuck}}));

  // Each command seeks the stuck consumer's preview decode (the preview goes
  // on playing after it).
  const std::vector<std::pair<std::string, std::function<HandlerResult()>>> commands{
      {"file-transport-seek", [&] { return transport_commands::seek({{"consumerId", stuck}, {"position", 2.0}}); }},
      {"file-transport-set-speed",
       [&] { return transport_commands::set_speed({{"consumerId", stuck}, {"speed", 0.5}}); }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    HeldStream hold(child_of_factory(own_decode(stuck).get(), "videoscale"));
    ASSERT_TRUE(hold.installed());
    ASSERT_TRUE(hold.wait_held(20s)) << "no picture came to be held";

    auto running = std::async(std::launch::async, command);
    // No ASSERT until the release: the command ends only after it.
    EXPECT_TRUE(hold.wait_flush(20s)) << "the command did not seek the preview decode";
    auto state = std::async(std::launch::async, [&] { return transport_commands::get_state({{"consumerId", other}}); });
    auto seek = std::async(std::launch::async,
                           [&] { return transport_commands::seek({{"consumerId", other}, {"position", 1.0}}); });
    EXPECT_EQ(state.wait_for(20s), std::future_status::ready)
        << "file-transport-get-state of another consumer waited for the stuck preview";
    EXPECT_EQ(seek.wait_for(20s), std::future_status::ready)
        << "file-transport-seek of another consumer waited for the stuck preview";
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the command did not wait for the held decode";

    hold.release();
    auto s = state.get();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)["filePath"], fixture("no_audio").file);
    auto sought = seek.get();
    ASSERT_TRUE(sought) << sought.error().message;
    EXPECT_EQ((*sought)["position"], 1.0);
    auto r = running.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }

  forget_transports({stuck, other});
  // The loads' probes ran on the worker's stop threads.
  lifecycle::shutdown_reaper(std::chrono::seconds(10));
}

}  // namespace
