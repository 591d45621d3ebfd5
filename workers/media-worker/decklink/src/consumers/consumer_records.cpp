// Taking consumers off a DeckLink source: the bin's removal (in the
// background for the output bins, at once for the local RTP feed), the
// bookkeeping of ids, and the self-heal of a consumer whose bin failed.
#include <fmt/format.h>

#include "capture/source.h"
#include "consumers/consumers.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/output_consumer.h"

namespace zentor::decklink {

void remove_feeds(FeedRemovals& feeds) {
  for (auto& f : feeds) {
    std::lock_guard lock(f.guard->mu);
    if (!f.guard->stopping) inputs::remove_rtp_feed(f.pipeline.get(), f.feed);
  }
  feeds.clear();
}

void remove_consumer_bin(DeckLinkSource& s, const std::string& id, FeedRemovals& feeds) {
  auto it = s.consumers.find(id);
  if (it == s.consumers.end()) return;
  ConsumerRecord rec = std::move(it->second);
  s.consumers.erase(it);
  log::linef("[native-worker] [DeckLink] Removing consumer {}", id);
  if (rec.background_teardown) {
    rec.links.release_when_idle();
    auto signal = output_consumer::register_teardown_signal(id);
    // A source in the manager is not stopping: the teardown is listed for
    // its stop to wait for.
    s.guard->add_teardown(signal);
    output_consumer::schedule_background_teardown_with_signal(id, {rec.bin.get()}, s.pipeline.get(), kTag, signal);
    log::linef("[native-worker] [DeckLink] Consumer {} removed", id);
    return;
  }
  feeds.push_back(FeedRemoval{ref_element(s.pipeline.get()), s.guard, std::move(rec.feed)});
}

void forget_consumer(DeckLinkManager& m, std::uint32_t device, const std::string& id, FeedRemovals& feeds) {
  if (DeckLinkSource* s = m.find_locked(device)) remove_consumer_bin(*s, id, feeds);
  if (auto idx = m.consumer_index.find(id); idx != m.consumer_index.end() && idx->second == device) {
    m.forget_consumer_locked(id);
  }
}

void self_heal_consumer(std::uint32_t device, GstElement* pipeline, const std::string& consumer_id) {
  log::linef("[native-worker] [DeckLink] self-heal: tearing down errored consumer {} on device {} (no orphan)",
             consumer_id, device);
  auto& m = manager();
  FeedRemovals feeds;
  {
    std::lock_guard lock(m.mu);
    DeckLinkSource* s = m.find_locked(device);
    if (!s || s->pipeline.get() != pipeline || !s->consumers.count(consumer_id)) return;
    forget_consumer(m, device, consumer_id, feeds);
  }
  remove_feeds(feeds);
}

}  // namespace zentor::decklink
