// Taking consumers off a DeckLink source: the bin's removal (in the
// background for the output bins, at once for the local RTP feed) and the
// self-heal of a consumer whose bin failed.
#include <fmt/format.h>

#include "capture/source.h"
#include "zentor/core/log.h"
#include "zentor/output_consumer.h"

namespace zentor::decklink {

namespace {

constexpr const char* kTag = "[DeckLink]";

// Unlinks and gives a tee pad back at once.
void release_now(ElementPtr& tee, PadPtr& pad) {
  if (!pad || !tee) return;
  if (GstPad* peer = gst_pad_get_peer(pad.get())) {
    gst_pad_unlink(pad.get(), peer);
    gst_object_unref(peer);
  }
  gst_element_release_request_pad(tee.get(), pad.get());
  pad.reset();
}

Result<void> drop_branch(GstElement* pipeline, ElementPtr& bin) {
  if (!bin) return ok();
  if (gst_element_set_state(bin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    return Error(fmt::format("{} could not be stopped: Element failed to change its state", GST_OBJECT_NAME(bin.get())));
  }
  gst_bin_remove(GST_BIN(pipeline), bin.get());
  bin.reset();
  return ok();
}

}  // namespace

Result<void> remove_consumer_bin(DeckLinkSource& s, const std::string& id) {
  auto it = s.consumers.find(id);
  if (it == s.consumers.end()) return ok();
  ConsumerRecord rec = std::move(it->second);
  s.consumers.erase(it);
  log::linef("[native-worker] [DeckLink] Removing consumer {}", id);
  if (rec.background_teardown) {
    if (rec.video_pad) output_consumer::release_tee_pad_when_idle(rec.video_tee.get(), rec.video_pad.release());
    if (rec.audio_pad) output_consumer::release_tee_pad_when_idle(rec.audio_tee.get(), rec.audio_pad.release());
    auto signal = output_consumer::register_teardown_signal(id);
    output_consumer::schedule_background_teardown_with_signal(id, {rec.bin.get()}, s.pipeline.get(), kTag, signal);
    log::linef("[native-worker] [DeckLink] Consumer {} removed", id);
    return ok();
  }
  release_now(rec.video_tee, rec.video_pad);
  if (auto r = drop_branch(s.pipeline.get(), rec.bin); !r) return r.error();
  release_now(rec.audio_tee, rec.audio_pad);
  return drop_branch(s.pipeline.get(), rec.audio_bin);
}

void self_heal_consumer(std::uint32_t device, GstElement* pipeline, const std::string& consumer_id) {
  log::linef("[native-worker] [DeckLink] self-heal: tearing down errored consumer {} on device {} (no orphan)",
             consumer_id, device);
  auto& m = manager();
  std::lock_guard lock(m.mu);
  auto it = m.sources.find(device);
  if (it == m.sources.end() || it->second->pipeline.get() != pipeline) return;
  if (auto r = remove_consumer_bin(*it->second, consumer_id); !r) {
    log::linef("[native-worker] [DeckLink] self-heal of {} failed: {}", consumer_id, r.error().full_text());
  }
  auto dev = m.consumer_devices.find(consumer_id);
  if (dev != m.consumer_devices.end() && dev->second == device) m.consumer_devices.erase(dev);
}

}  // namespace zentor::decklink
