// The Row Provider table is never held across a pipeline's work: a consumer
// whose pipeline is stuck in a seek (its streaming thread held up, as by a
// slow disk or decoder) holds up no command of another consumer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "../src/row_provider/row_provider_internal.h"
#include "media_fixtures.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/files/row_provider.h"

using namespace zentor;
using namespace zentor::testing::media;

namespace {

// Holds the video streaming thread of a provider at the queue after its
// demultiplexer until released; notes the flush a seek sends through.
class HeldStream {
 public:
  explicit HeldStream(const std::string& id) {
    auto& t = row_provider::providers();
    std::lock_guard lock(t.mu);
    row_provider::RowProvider* rp = t.find_locked(id);
    if (rp == nullptr) return;
    gst::ElementPtr queue(gst_bin_get_by_name(GST_BIN(rp->pipeline.get()), "video_queue_pre"));
    if (!queue) return;
    pad_.reset(gst_element_get_static_pad(queue.get(), "sink"));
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
    HeldStream hold(stuck);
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

}  // namespace
