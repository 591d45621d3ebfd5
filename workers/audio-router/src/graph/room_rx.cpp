// What changes a running room: receive chains of remote tracks on the mix
// bus and the debug test tone on the return bus.
#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/room.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::room {

// Moves a remote track's frames into its chain's appsrc, one frame at a
// time on the task runtime. It reaches the appsrc only through a weak
// reference, so a removed chain never sees a push.
class Feed : public std::enable_shared_from_this<Feed> {
 public:
  // The runtime is kept by reference and has to outlive the feed. GLib tracks the weak reference
  // by its address, which is why copying is deleted below.
  Feed(GstElement* appsrc, std::shared_ptr<rtc::PcmStream> stream, TaskRuntime& runtime)
      : stream_(std::move(stream)), runtime_(runtime) {
    g_weak_ref_init(&appsrc_, appsrc);
  }
  ~Feed() { g_weak_ref_clear(&appsrc_); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void start() { wait_next(); }
  void stop() {
    // The flag is set before the stream is closed, so a callback that fires because of the close
    // already sees it and starts no new task.
    stopped_ = true;
    stream_->close();
  }

 private:
  // One round of the pump: the stream hands over a frame, a task pushes it, and only then is the
  // next frame asked for, which keeps frames in order. The captured self keeps the feed alive
  // between rounds, so a Feed must be held by a shared_ptr before start() runs. An empty frame
  // ends the loop.
  void wait_next() {
    if (stopped_) return;
    stream_->next([self = shared_from_this()](std::optional<rtc::AudioFrame> frame) {
      if (!frame || self->stopped_) return;
      self->runtime_.spawn([self, f = std::move(*frame)] {
        if (self->push(f)) self->wait_next();
      });
    });
  }

  // False when the appsrc is gone: the feed ends.
  bool push(const rtc::AudioFrame& frame) {
    if (stopped_) return false;
    // This yields a strong reference or null, so the appsrc cannot be freed during the push; the
    // unref at the end pairs with it.
    auto* src = static_cast<GstElement*>(g_weak_ref_get(&appsrc_));
    if (!src) return false;
    const gsize bytes = frame.data.size() * sizeof(std::int16_t);
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      for (std::size_t i = 0; i < frame.data.size(); ++i) {
        // Going through an unsigned value makes the split into low and high byte the same on every
        // host: -2 becomes 0xfffe and is stored as fe, ff.
        auto v = static_cast<std::uint16_t>(frame.data[i]);
        map.data[2 * i] = static_cast<guint8>(v & 0xff);
        map.data[2 * i + 1] = static_cast<guint8>(v >> 8);
      }
      gst_buffer_unmap(buf, &map);
    }
    // The push takes over the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);  // the appsrc leaks its oldest buffer when full
    gst_object_unref(src);
    return true;
  }

  GWeakRef appsrc_;
  std::shared_ptr<rtc::PcmStream> stream_;
  TaskRuntime& runtime_;
  std::atomic<bool> stopped_{false};
};

// Resetting the pointer alone would not end the feed, since a waiting callback or task may still
// hold it; stop() has to come first.
void end_chain(Chain& chain) {
  if (chain.feed) chain.feed->stop();
  chain.feed.reset();
}

// Builds appsrc, audioconvert and caps filter into a new mix bus pad. A chain with the same id is
// removed first, so a failed build leaves that id without a chain.
zentor::Result<void> Room::add_track(const std::string& id, std::shared_ptr<rtc::PcmStream> stream,
                                     TaskRuntime& runtime) {
  remove_track(id);
  gst::CapsPtr caps(gst_caps_from_string(kS16Mono));
  if (!caps) return zentor::Error("caps");
  auto src = make("appsrc");
  if (!src) return zentor::Error(src.error());
  if (!GST_IS_APP_SRC(src->get())) return zentor::Error("appsrc: not an AppSrc");
  // The feed sets no times on its buffers, so the live source stamps them on arrival. At most five
  // buffers wait, and a push never blocks the task runtime.
  g_object_set(src->get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-buffers", static_cast<guint64>(5), "block", FALSE, "min-latency", static_cast<gint64>(0),
               "max-latency", static_cast<gint64>(-1), nullptr);
  gst_util_set_object_arg(G_OBJECT(src->get()), "leaky-type", "downstream");
  auto conv = make("audioconvert");
  if (!conv) return zentor::Error(conv.error());
  auto filter = caps_filter(kFloatMono);
  if (!filter) return zentor::Error(filter.error());
  auto pad = request_mixer_pad(mix_bus_.get());
  if (!pad) return zentor::Error(pad.error());
  mute::register_with(G_OBJECT(pad->get()), false);

  std::vector<GstElement*> raw{src->get(), conv->get(), filter->get()};
  auto ok = add_all(pipeline_.get(), raw);
  if (ok) ok = link_all(raw);
  if (ok) ok = link_to_pad(filter->get(), pad->get());
  if (ok) ok = sync_all(raw);
  if (!ok) {
    // Whichever step failed, the teardown gives back the pad and its mute entry along with the
    // elements.
    routes::teardown_chain(pipeline_.get(), mix_bus_.get(), raw, pad->get());
    return ok;
  }

  Chain chain;
  chain.feed = std::make_shared<Feed>(src->get(), std::move(stream), runtime);
  // Frames are requested only once the chain is linked and its state synced.
  chain.feed->start();
  chain.elements.push_back(std::move(*src));
  chain.elements.push_back(std::move(*conv));
  chain.elements.push_back(std::move(*filter));
  chain.pad = std::move(*pad);
  std::lock_guard lk(chains_mu_);
  chains_[id] = std::move(chain);
  return zentor::ok();
}

void Room::remove_track(const std::string& id) {
  Chain chain;
  {
    // The lock covers just the move out of the map. Stopping the feed and the GStreamer teardown
    // run without it, so tracks() is not held up by them.
    std::lock_guard lk(chains_mu_);
    auto it = chains_.find(id);
    if (it == chains_.end()) return;
    chain = std::move(it->second);
    chains_.erase(it);
  }
  end_chain(chain);
  auto raw = room::raw(chain.elements);
    routes::teardown_chain(pipeline_.get(), mix_bus_.get(), raw, chain.pad.get());
}

void Room::clear_rx() {
  // Works on a copy of the ids, because remove_track takes the same lock and erases from the map.
  for (const auto& id : tracks()) remove_track(id);
}

std::vector<std::string> Room::tracks() const {
  std::lock_guard lk(chains_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, c] : chains_) ids.push_back(id);
  return ids;
}

// The caller holds tone_mu_. With no tone present this does nothing.
void Room::drop_tone_locked() {
  if (!tone_) return;
  auto raw = room::raw(tone_->elements);
    routes::teardown_chain(pipeline_.get(), return_bus_.get(), raw, tone_->pad.get());
  tone_.reset();
}

zentor::Result<void> Room::set_tone(double hz) {
  std::lock_guard lk(tone_mu_);
  return set_tone_locked(hz);
}

zentor::Result<void> Room::set_tone_locked(double hz) {
  drop_tone_locked();
  // Cleared before the build, so the state reads 0 after a failure as well as after a request for
  // 0 Hz.
  ctx_->with_state([](State& s) { s.tone = 0; });
  if (hz == 0) return zentor::ok();
  auto src = make("audiotestsrc");
  if (!src) return src.error();
  g_object_set(src->get(), "is-live", TRUE, "samplesperbuffer", 480, "freq", hz, "volume", 0.3, nullptr);
  auto filter = caps_filter(kFloatMono);
  if (!filter) return zentor::Error(filter.error());
  auto pad = request_mixer_pad(return_bus_.get());
  if (!pad) return zentor::Error(pad.error());
  mute::register_with(G_OBJECT(pad->get()), false);
  // The chain is stored before it is linked, so drop_tone_locked can undo a build that fails
  // halfway.
  tone_ = ToneChain{};
  tone_->pad = std::move(*pad);
  // Taken before the moves below, which leave src and filter empty.
  std::vector<GstElement*> raw{src->get(), filter->get()};
  tone_->elements.push_back(std::move(*src));
  tone_->elements.push_back(std::move(*filter));
  auto ok = add_all(pipeline_.get(), raw);
  if (ok) ok = link_all(raw);
  if (ok) ok = link_to_pad(raw.back(), tone_->pad.get());
  if (ok) ok = sync_all(raw);
  if (!ok) {
    drop_tone_locked();
    return ok;
  }
  ctx_->with_state([hz](State& s) { s.tone = hz; });
  return zentor::ok();
}

zentor::Result<std::uint64_t> Room::debug_tone(double hz) {
  // Each call gets a new epoch, even one that fails or turns the tone off, so an earlier auto-off
  // no longer matches.
  const std::uint64_t epoch = ++TONE_EPOCH;
  auto result = set_tone(hz);
  ctx_->with_state([&](State& s) { s.intent = ToneIntent{hz > 0 && result.ok(), hz, epoch}; });
  ctx_->report();
  if (!result) return result.error();
  return epoch;
}

// Ends the tone only if it is still the one started under this epoch: after calls with epochs 7
// and 8, an auto-off for 7 does nothing. Clearing the flag in the same step as the test makes a
// repeated call for 8 do nothing too.
void Room::tone_auto_off(std::uint64_t epoch) {
  bool ours = ctx_->with_state([&](State& s) {
    if (!s.intent.on || s.intent.epoch != epoch) return false;
    s.intent.on = false;
    return true;
  });
  if (!ours) return;
  (void)set_tone(0);
  ctx_->report();
}

}  // namespace zentor_audio_router::room
