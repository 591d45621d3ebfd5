// The host's preview of a playing file, taken from the file source's own
// decode instead of a second decoder: a small bin on the video tee scales
// the picture to the preview size as RGB (with the colour transform of the
// source's last SRT output, so the host sees the graded picture) and hands
// every frame, and on request the newest one again, to the worker core's
// preview frame sender.
#include <fmt/format.h>
#include <gst/app/gstappsink.h>

#include <atomic>
#include <thread>

#include "../file_source_internal.h"
#include "zentor/core/frame_server.h"
#include "zentor/core/log.h"

namespace zentor::file_source {

namespace {

using namespace std::chrono_literals;

// What the appsink callbacks and the frame requests share.
struct TapFrames {
  // Copied in at attach and used from two sides: the appsink callbacks for each picture, and
  // send_preview_frame for a repeat.
  frame_server::PreviewSender sender;
  std::mutex mu;
  // An owned reference, guarded by mu; null until the first picture has come through.
  GstSample* newest = nullptr;

  ~TapFrames() {
    if (newest) gst_sample_unref(newest);
  }
  // Takes a reference of its own, so the caller still has to drop the one it pulled.
  void keep(GstSample* s) {
    std::lock_guard lock(mu);
    if (newest) gst_sample_unref(newest);
    newest = gst_sample_ref(s);
  }
  // The caller gets its own reference and must unref it. A picture being sent therefore survives a
  // streaming thread putting a newer one in its place.
  GstSample* take_newest() {
    std::lock_guard lock(mu);
    return newest ? gst_sample_ref(newest) : nullptr;
  }
};

// The references held here keep the pipeline and the tee alive after the source has left its
// table, so a late detach still has something to work on.
struct PreviewTap {
  std::string source_id;
  ElementPtr pipeline;
  ElementPtr tee;
  // A request pad of the tee: on detach it goes back to the tee, not merely unreferenced.
  PadPtr tee_pad;
  ElementPtr bin;
  ElementPtr appsink;
  std::shared_ptr<TapFrames> frames;
};

// Keyed by source id, also when the caller named a consumer. The functions below let go of the
// source registry's lock before they take this one, so the two are not nested and cannot deadlock.
struct PreviewRegistry {
  std::mutex mu;
  std::map<std::string, PreviewTap> taps;
};
PreviewRegistry& previews() {
  static PreviewRegistry reg;
  return reg;
}

// Stores the picture before sending it, so a frame request has it at hand even if this send does
// not go through. The sender's result becomes the appsink's flow return.
GstFlowReturn publish(GstSample* sample, TapFrames& f) {
  f.keep(sample);
  return frame_server::publish_preview_sample(f.sender, sample);
}

GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  GstSample* s = gst_app_sink_pull_sample(sink);
  // In this callback a missing sample means the sink is at its end or has been stopped, so
  // upstream is told to send no more.
  if (!s) return GST_FLOW_EOS;
  GstFlowReturn r = publish(s, *static_cast<std::shared_ptr<TapFrames>*>(data)->get());
  gst_sample_unref(s);
  return r;
}

GstFlowReturn on_preroll(GstAppSink* sink, gpointer data) {
  // A timeout of 0 takes the preroll picture if it is there and does not wait; finding none is no
  // error and the flow goes on.
  GstSample* s = gst_app_sink_try_pull_preroll(sink, 0);
  if (!s) return GST_FLOW_OK;
  GstFlowReturn r = publish(s, *static_cast<std::shared_ptr<TapFrames>*>(data)->get());
  gst_sample_unref(s);
  return r;
}

// A paused seek shows the picture the appsink prerolls on: the first one
// through the queue after the seek's flush. The queue drops its oldest
// picture when full, and the decode, running ahead into the keep-alive
// queue, can bring four pictures before a busy machine lets the queue's
// thread take the first: the preview would then stand on a later picture
// than the seek's. So from each flush on the queue waits for room instead
// until its first picture has left it, and drops again from then on (a slow
// preview never holds the decode up for longer than that).
void keep_first_picture_after_flush(GstElement* queue) {
  PadPtr src(gst_element_get_static_pad(queue, "src"));
  // Placed on the source pad because the flag has to fall when a picture leaves the queue, not
  // when one enters. With room for three pictures and the dropping left on, the arrival of the
  // fourth would push out the first and the preview would preroll on the second; while holding,
  // the fourth waits and the first gets through.
  gst_pad_add_probe(
      src.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_BUFFER |
                                   GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto& holding = *static_cast<std::atomic<bool>*>(data);
        // The queue hands a flush's end on before it takes data again, and
        // holds no lock of its own while it hands on an event or a picture.
        GObject* queue = G_OBJECT(GST_PAD_PARENT(pad));
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
          // The flush start is let by; its stop sets the flag. A second flush before any picture
          // has left finds the flag set already and changes nothing.
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP && !holding.exchange(true)) {
            gst_util_set_object_arg(queue, "leaky", "no");
          }
        } else if (holding.exchange(false)) {
          // Reached by the first picture after a flush alone: the exchange clears the flag, so
          // later pictures skip the property change.
          gst_util_set_object_arg(queue, "leaky", "downstream");
        }
        return GST_PAD_PROBE_OK;
      },
      new std::atomic<bool>(false), [](gpointer p) { delete static_cast<std::atomic<bool>*>(p); });
}

// Takes `bin` back out of `pipeline`.
void drop_bin(GstElement* pipeline, GstElement* bin) {
  // NULL comes first, since it ends the queue's streaming thread and an element must not be freed
  // in a higher state. The remove drops the pipeline's reference, so the caller must hold one of
  // its own.
  gst_element_set_state(bin, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline), bin);
}

// Returns the bin and its appsink, not yet in any pipeline, so every early return just lets the
// references go. The chain is queue, colour transform when there is one, videoconvert, videoscale,
// capsfilter, appsink.
Result<std::pair<ElementPtr, ElementPtr>> build_preview_bin(const std::string& id, std::uint32_t w, std::uint32_t h,
                                                            const std::shared_ptr<const colour::ocio::OcioTransform>& t,
                                                            const std::shared_ptr<TapFrames>& frames) {
  auto make = [](const char* factory, const std::string& name, const char* failure) -> Result<ElementPtr> {
    ElementPtr e = gst::adopt_element(gst_element_factory_make(factory, name.c_str()));
    if (!e) return Error(failure);
    return e;
  };
  ElementPtr bin = gst::adopt_element(gst_bin_new(("file-preview-bin-" + id).c_str()));
  auto q = make("queue", "file-preview-q-" + id, "preview queue");
  if (!q) return q.error();
  // The picture count is the sole limit: with the time and byte limits at 0, large pictures do not
  // fill the queue any sooner than small ones.
  g_object_set(q->get(), "max-size-buffers", 3u, "max-size-time", static_cast<guint64>(0), "max-size-bytes", 0u,
               nullptr);
  gst_util_set_object_arg(G_OBJECT(q->get()), "leaky", "downstream");
  keep_first_picture_after_flush(q->get());
  std::vector<ElementPtr> chain;
  chain.push_back(std::move(*q));
  if (t) {
    auto c = colour::ocio::build_ocio_chain("preview_" + id, *t, true, 8, std::string("RGB"));
    if (!c) {
      // A transform that cannot be built is logged and left out instead of failing the bin.
      log::linef("[native-worker] [FILE-SRC] {}: preview colour transform unavailable ({}) \u2014 preview stays ungraded",
                 id, c.error().full_text());
    } else {
      for (auto& e : *c) chain.push_back(ElementPtr(e.release()));
    }
  }
  auto conv = make("videoconvert", "file-preview-conv-" + id, "preview videoconvert");
  if (!conv) return conv.error();
  auto scale = make("videoscale", "file-preview-scale-" + id, "preview videoscale");
  if (!scale) return scale.error();
  auto caps = make("capsfilter", "file-preview-caps-" + id, "preview capsfilter");
  if (!caps) return caps.error();
  // Standing after the scaler, these caps are what makes it produce the preview size; the frame
  // rate stays open.
  gst::CapsPtr c(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                                     static_cast<gint>(w), "height", G_TYPE_INT, static_cast<gint>(h), nullptr));
  g_object_set(caps->get(), "caps", c.get(), nullptr);
  auto sink = make("appsink", "file-preview-sink-" + id, "preview appsink");
  if (!sink) return sink.error();
  // Pictures are handed on as they arrive, without waiting for the clock. With async off, the
  // bin's change to PAUSED does not wait for a preroll, which may be long in coming when the
  // source stands paused. Dropping keeps a slow reader from blocking the queue, and the last
  // sample is not kept here because TapFrames keeps it.
  g_object_set(sink->get(), "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, "enable-last-sample", FALSE,
               nullptr);
  GstAppSinkCallbacks cb{};
  cb.new_sample = on_sample;
  cb.new_preroll = on_preroll;
  // The sink owns a heap copy of the shared pointer, so the frames outlive the tap's registry
  // entry for as long as a callback can still run. The notify deletes that copy when the sink lets
  // go of its callbacks.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink->get()), &cb, new std::shared_ptr<TapFrames>(frames),
                             [](gpointer p) { delete static_cast<std::shared_ptr<TapFrames>*>(p); });
  // A second reference for the caller, taken before the first moves into the chain.
  ElementPtr appsink(GST_ELEMENT(gst_object_ref(sink->get())));
  for (auto* e : {&*conv, &*scale, &*caps, &*sink}) chain.push_back(std::move(*e));
  for (auto& e : chain) {
    if (!gst_bin_add(GST_BIN(bin.get()), e.get())) return Error("add preview elements");
  }
  // Links neighbours, which must already share a bin. Without a transform there are five elements,
  // so i runs from 0 to 3 and makes four links.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i].get(), chain[i + 1].get())) return Error("link preview elements");
  }
  // The tee lies outside the bin, and pads link only within one parent, so the queue's sink is
  // shown through a ghost pad.
  PadPtr qsink(gst_element_get_static_pad(chain.front().get(), "sink"));
  if (!qsink) return Error("preview queue sink pad");
  GstPad* ghost = gst_ghost_pad_new("sink", qsink.get());
  if (!ghost) return Error("preview ghost pad");
  if (!gst_pad_set_active(ghost, TRUE)) {
    // The new pad is still floating: sinking the reference and then dropping it frees the pad.
    // Once added below, it belongs to the bin.
    gst_object_unref(gst_object_ref_sink(ghost));
    return Error("activate preview ghost");
  }
  if (!gst_element_add_pad(bin.get(), ghost)) return Error("add preview ghost pad");
  return std::make_pair(std::move(bin), std::move(appsink));
}

}  // namespace

// Returns true with a tap on the source's present pipeline. If one is there already it stays as it
// is, and the size and sender of this call are not applied.
bool attach_file_preview(const std::string& id, std::uint32_t width, std::uint32_t height,
                         const frame_server::PreviewSender& sender) {
  std::string sid;
  ElementPtr pipeline, tee;
  std::shared_ptr<const colour::ocio::OcioTransform> transform;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    FileSource* s = resolve_locked(reg, id);
    if (!s) return false;
    sid = s->id;
    // References taken under the lock let the bin be built without it, even if the source is
    // removed meanwhile.
    pipeline = ref_element(s->pipeline.get());
    tee = ref_element(s->video_tee.get());
    // Read once here: a transform set by a later SRT output does not reach a tap already attached.
    if (auto last = *s->cells->last_srt_request.lock()) transform = last->transform;
  }
  auto& prev = previews();
  // Held to the end of the function, so two attaches for one source cannot both build a bin.
  std::lock_guard lock(prev.mu);
  if (auto it = prev.taps.find(sid); it != prev.taps.end()) {
    // Comparing addresses is enough: the tap's reference keeps its pipeline alive, so a newer
    // pipeline cannot have the same address.
    if (it->second.pipeline.get() == pipeline.get()) return true;
    log::linef("[native-worker] [FILE-SRC] {}: preview was bound to a replaced pipeline \u2014 rebinding", sid);
    PreviewTap old = std::move(it->second);
    prev.taps.erase(it);
    drop_bin(old.pipeline.get(), old.bin.get());
  }
  auto frames = std::make_shared<TapFrames>();
  frames->sender = sender;
  auto built = build_preview_bin(sid, width, height, transform, frames);
  if (!built) {
    log::linef("[native-worker] [FILE-SRC] {}: preview bin build failed: {}", sid, built.error().full_text());
    return false;
  }
  auto [bin, appsink] = std::move(*built);
  if (!gst_bin_add(GST_BIN(pipeline.get()), bin.get())) {
    log::linef("[native-worker] [FILE-SRC] {}: preview bin add failed: {}", sid, "the pipeline refused the bin");
    return false;
  }
  // The bin is brought up before the tee is linked to it. Linked while still in NULL, its inactive
  // pad would answer the tee's next picture with a flushing error.
  if (!gst_element_sync_state_with_parent(bin.get())) {
    drop_bin(pipeline.get(), bin.get());
    log::linef("[native-worker] [FILE-SRC] {}: preview sync_state failed: {}", sid, "state change failure");
    return false;
  }
  GstPad* tp = gst_element_request_pad_simple(tee.get(), "src_%u");
  if (!tp) {
    drop_bin(pipeline.get(), bin.get());
    log::linef("[native-worker] [FILE-SRC] {}: no tee pad for preview", sid);
    return false;
  }
  PadPtr tee_pad(tp);
  PadPtr ghost(gst_element_get_static_pad(bin.get(), "sink"));
  GstPadLinkReturn lr = gst_pad_link(tp, ghost.get());
  if (lr != GST_PAD_LINK_OK) {
    gst_element_release_request_pad(tee.get(), tp);
    drop_bin(pipeline.get(), bin.get());
    log::linef("[native-worker] [FILE-SRC] {}: preview link failed: {}", sid, gst_pad_link_get_name(lr));
    return false;
  }
  GstState cur = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // With a timeout of 0 this only looks at the state. The pipeline may have started towards
  // PLAYING since the sync above, and the bin must then follow; a failure to do so is logged and
  // the tap stays.
  gst_element_get_state(pipeline.get(), &cur, &pending, 0);
  if (cur == GST_STATE_PLAYING || pending == GST_STATE_PLAYING) {
    if (gst_element_set_state(bin.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      log::linef("[native-worker] [FILE-SRC] {}: preview bin could not follow parent to Playing: {}", sid,
                 "state change failure");
    }
  }
  // Entered last, so a listed tap has been through every step above.
  prev.taps[sid] = PreviewTap{sid, std::move(pipeline), std::move(tee), std::move(tee_pad), std::move(bin),
                              std::move(appsink), frames};
  log::linef("[native-worker] [FILE-SRC] {}: preview attached to video_tee ({}x{}) \u2014 one decode", sid, width,
             height);
  return true;
}

bool send_preview_frame(const std::string& id) {
  std::string sid = id;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    FileSource* s = resolve_locked(reg, id);
    if (!s) return false;
    sid = s->id;
  }
  std::shared_ptr<TapFrames> frames;
  {
    auto& prev = previews();
    std::lock_guard lock(prev.mu);
    auto it = prev.taps.find(sid);
    if (it == prev.taps.end()) return false;
    // Copying the shared pointer lets the wait and the send below run without the registry lock,
    // and a detach meanwhile does not free the frames.
    frames = it->second.frames;
  }
  GstSample* s = frames->take_newest();
  // Gives a tap just attached time for its first picture: up to eight waits of 5 ms, so about 40
  // ms before the request fails.
  for (int i = 0; !s && i < 8; ++i) {
    std::this_thread::sleep_for(5ms);
    s = frames->take_newest();
  }
  if (!s) return false;
  GstFlowReturn r = frame_server::publish_preview_sample(frames->sender, s);
  gst_sample_unref(s);
  return r == GST_FLOW_OK;
}

bool detach_file_preview(const std::string& id) {
  std::string sid = id;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    // A source already out of its table does not resolve; the id given is then taken as the source
    // id, so its tap can still be found.
    if (FileSource* s = resolve_locked(reg, id)) sid = s->id;
  }
  std::optional<PreviewTap> tap;
  {
    auto& prev = previews();
    std::lock_guard lock(prev.mu);
    auto it = prev.taps.find(sid);
    if (it == prev.taps.end()) return false;
    // Moved out and erased under the lock: of two detaches one gets the tap and the other returns
    // false.
    tap = std::move(it->second);
    prev.taps.erase(it);
  }
  struct Detach {
    ElementPtr pipeline, tee, bin;
    // An idle probe can be called from this thread and from the streaming thread; the first call
    // does the work.
    std::atomic<bool> fired{false};
  };
  auto* d = new Detach{std::move(tap->pipeline), std::move(tap->tee), std::move(tap->bin)};
  GstPad* pad = tap->tee_pad.release();
  // The probe runs at once when no data is passing the pad, otherwise after the push in progress,
  // so no picture is cut off halfway. The function may therefore return true before the bin is
  // gone.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_IDLE,
      [](GstPad* p, GstPadProbeInfo*, gpointer data) {
        auto* d = static_cast<Detach*>(data);
        if (d->fired.exchange(true)) return GST_PAD_PROBE_REMOVE;
        if (GstPad* peer = gst_pad_get_peer(p)) {
          gst_pad_unlink(p, peer);
          gst_object_unref(peer);
        }
        // The branch is unlinked and the pad given back before the bin goes to NULL; otherwise the
        // tee could push into a stopped bin and get an error that reaches the decode.
        gst_element_release_request_pad(d->tee.get(), p);
        drop_bin(d->pipeline.get(), d->bin.get());
        return GST_PAD_PROBE_REMOVE;
      },
      d, [](gpointer p) { delete static_cast<Detach*>(p); });
  // Kept until here because the probe may already have run and released the pad inside the call
  // above.
  gst_object_unref(pad);
  log::linef("[native-worker] [FILE-SRC] {}: preview detached", sid);
  return true;
}

bool preview_is_current(const std::string& id) {
  std::string sid;
  GstElement* current = nullptr;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    FileSource* s = resolve_locked(reg, id);
    if (!s) return false;
    sid = s->id;
    // Compared below but not dereferenced, so no reference is needed once the lock is gone.
    current = s->pipeline.get();
  }
  auto& prev = previews();
  std::lock_guard lock(prev.mu);
  auto it = prev.taps.find(sid);
  return it != prev.taps.end() && it->second.pipeline.get() == current;
}

// The result is dropped: a source without a preview is an ordinary case.
void detach_preview_of(const std::string& source_id) { detach_file_preview(source_id); }

// The frame server gets the check and the attach as callbacks, and supplies the size and the
// sender itself when it calls attach.
void upgrade_preview(const std::string& id, const main::TransportView& state) {
  frame_server::FilePreviewTap tap;
  tap.is_current = [](const std::string& sid) { return preview_is_current(sid); };
  tap.attach = [](const std::string& sid, std::uint32_t w, std::uint32_t h, frame_server::PreviewSender sender) {
    return attach_file_preview(sid, w, h, sender);
  };
  frame_server::upgrade_to_shared_decode(id, state, tap);
}

}  // namespace zentor::file_source
