#include "zentor/output_consumer.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "zentor/core/log.h"
#include "zentor/core/socket_files.h"
#include "zentor/gst_owners.h"

namespace zentor::output_consumer {

namespace {

using namespace std::chrono_literals;

struct Unref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementRef = std::unique_ptr<GstElement, Unref>;
using PadRef = std::unique_ptr<GstPad, Unref>;

ElementRef take_ref(GstElement* e) { return ElementRef(e ? GST_ELEMENT(gst_object_ref(e)) : nullptr); }

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, TeardownSignal>& registry() {
  static std::map<std::string, TeardownSignal> table;
  return table;
}

std::mutex& releaser_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(int)>& releaser() {
  static std::function<void(int)> fn;
  return fn;
}

std::string factory_name(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

struct TeardownJob {
  std::string consumer_id;
  std::vector<ElementRef> elements;
  std::string tag;
  ElementRef pipeline;
  TeardownSignal signal;
  // Set once the elements are out of `pipeline`, which is all a stop of
  // that pipeline waits for: their own way to NULL (an encoder closing may
  // take seconds on a busy machine) no longer involves the pipeline's state.
  lifecycle::Completion left;
};

// What a consumer bin holds that the teardown must know about.
struct BinContents {
  bool has_srtsink = false;
  std::vector<int> decklink_devices;
};

BinContents inspect_children(GstBin* bin) {
  BinContents out;
  for (const auto& owned : gst::collect<GstElement>(gst_bin_iterate_elements(bin))) {
    GstElement* child = owned.get();
    std::string name = factory_name(child);
    if (name == "srtsink") out.has_srtsink = true;
    if (name == "decklinkvideosink" && g_object_class_find_property(G_OBJECT_GET_CLASS(child), "device-number")) {
      gint device = 0;
      g_object_get(child, "device-number", &device, nullptr);
      out.decklink_devices.push_back(device);
    }
  }
  return out;
}

// Pads of `e` that still have a peer.
std::vector<PadRef> linked_pads(GstElement* e) {
  std::vector<PadRef> out;
  GST_OBJECT_LOCK(e);
  for (GList* l = e->pads; l; l = l->next) {
    auto* pad = GST_PAD(l->data);
    if (GST_PAD_PEER(pad)) out.emplace_back(GST_PAD(gst_object_ref(pad)));
  }
  GST_OBJECT_UNLOCK(e);
  return out;
}

// Waits (checking every 5 ms, at most 250 ms) until no pad of `e` has a
// peer, then unlinks the pads that still have one.
void cut_links(GstElement* e) {
  auto deadline = std::chrono::steady_clock::now() + 250ms;
  while (!linked_pads(e).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  for (auto& pad : linked_pads(e)) {
    PadRef peer(gst_pad_get_peer(pad.get()));
    if (!peer) continue;
    if (GST_PAD_IS_SRC(peer.get())) {
      gst_pad_unlink(peer.get(), pad.get());
    } else {
      gst_pad_unlink(pad.get(), peer.get());
    }
  }
}

void release_decklink_devices(const BinContents& contents, const std::string& tag, const std::string& id) {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(releaser_mutex());
    fn = releaser();
  }
  for (int device : contents.decklink_devices) {
    if (fn) fn(device);
    log::linef("[native-worker] {} Released DeckLink output device {} for {}", tag, device, id);
  }
}

// Sets `bin` to NULL and tells whether it really got there. The READY step
// first lets an srtsink drop out of a blocking send or accept.
bool null_bin(GstElement* bin, bool ready_first, const std::string& tag, const std::string& id) {
  bool ready_ok = true;
  if (ready_first) {
    GstState current = GST_STATE_VOID_PENDING;
    gst_element_get_state(bin, &current, nullptr, 0);
    if (current == GST_STATE_PAUSED || current == GST_STATE_PLAYING) {
      ready_ok = gst_element_set_state(bin, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    }
  }
  GstStateChangeReturn ret = gst_element_set_state(bin, GST_STATE_NULL);
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(bin, &current, &pending, 0);
  if (ret != GST_STATE_CHANGE_FAILURE && current == GST_STATE_NULL) return true;
  log::linef("[native-worker] \u26a0\ufe0f {} Consumer {} bin did not reach NULL (ready step ok: {}, current {}, pending {})",
             tag, id, ready_ok, gst_element_state_get_name(current), gst_element_state_get_name(pending));
  return false;
}

void run_teardown(TeardownJob job) {
  const std::string& id = job.consumer_id;
  const std::string& tag = job.tag;
  log::linef("[native-worker] {} Background teardown starting for {}", tag, id);

  if (job.pipeline && GST_IS_BIN(job.pipeline.get())) {
    for (auto& e : job.elements) gst_bin_remove(GST_BIN(job.pipeline.get()), e.get());
  }
  job.left.set();

  bool all_null = true;
  for (auto& owned : job.elements) {
    GstElement* e = owned.get();
    if (GST_IS_BIN(e)) {
      BinContents contents = inspect_children(GST_BIN(e));
      // Let the released tee pads come off first; whatever is still linked
      // after 250 ms is cut here.
      if (!contents.has_srtsink) cut_links(e);
      // A DeckLink device is handed back only once its sink really closed;
      // releasing it earlier would let a new output open a busy card.
      if (null_bin(e, contents.has_srtsink, tag, id)) {
        release_decklink_devices(contents, tag, id);
      } else {
        all_null = false;
      }
      // No tee pad may point into the bin once its last reference goes: the
      // tee pads released when idle come off now that the bin stopped
      // flowing; what is still linked after a while is cut here.
      if (contents.has_srtsink) cut_links(e);
    } else if (factory_name(e) != "srtsink") {
      gst_element_set_state(e, GST_STATE_NULL);
    }
  }

  if (all_null) log::linef("[native-worker] {} Consumer {} torn down (bin NULLed, srtsink socket closed)", tag, id);
  // The elements go with the job; what they freed goes back to the system.
  job.elements.clear();
  job.pipeline.reset();
  job.signal.set();
  lifecycle::give_back_heap();
}

GstPadProbeReturn release_when_idle(GstPad* pad, GstPadProbeInfo*, gpointer user_data) {
  auto* tee = GST_ELEMENT(user_data);
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    gst_pad_unlink(pad, peer);
    gst_object_unref(peer);
  }
  gst_element_release_request_pad(tee, pad);
  return GST_PAD_PROBE_REMOVE;
}

const char* flow_name(GstFlowReturn ret) {
  switch (ret) {
    case GST_FLOW_NOT_LINKED: return "NotLinked";
    case GST_FLOW_EOS: return "Eos";
    case GST_FLOW_NOT_NEGOTIATED: return "NotNegotiated";
    case GST_FLOW_ERROR: return "Error";
    case GST_FLOW_NOT_SUPPORTED: return "NotSupported";
    case GST_FLOW_CUSTOM_ERROR_1: return "CustomError1";
    case GST_FLOW_CUSTOM_ERROR_2: return "CustomError2";
    default: return "CustomError";
  }
}

GstFlowReturn isolate(GstPad* pad, GstFlowReturn ret, std::atomic<bool>* stopped) {
  if (ret >= GST_FLOW_OK || ret == GST_FLOW_FLUSHING) return ret;
  if (!stopped->exchange(true)) {
    GstObject* parent = gst_object_get_parent(GST_OBJECT(pad));
    gchar* parent_name = parent ? gst_object_get_name(parent) : nullptr;
    gchar* pad_name = gst_object_get_name(GST_OBJECT(pad));
    log::linef("[native-worker] \u26a0\ufe0f {}:{} stopped ({}); the source and other outputs keep running",
               parent_name ? parent_name : "", pad_name ? pad_name : "", flow_name(ret));
    g_free(pad_name);
    g_free(parent_name);
    if (parent) gst_object_unref(parent);
  }
  return GST_FLOW_OK;
}

GstFlowReturn isolated_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  auto* stopped = static_cast<std::atomic<bool>*>(pad->chaindata);
  return isolate(pad, gst_proxy_pad_chain_default(pad, parent, buffer), stopped);
}

GstFlowReturn isolated_chain_list(GstPad* pad, GstObject* parent, GstBufferList* list) {
  auto* stopped = static_cast<std::atomic<bool>*>(pad->chainlistdata);
  return isolate(pad, gst_proxy_pad_chain_list_default(pad, parent, list), stopped);
}


}  // namespace

void release_tee_pad_when_idle(GstElement* tee, GstPad* pad) {
  if (!tee || !pad) {
    if (pad) gst_object_unref(pad);
    return;
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, release_when_idle, gst_object_ref(tee), gst_object_unref);
  gst_object_unref(pad);
}

TeardownSignal register_teardown_signal(const std::string& consumer_id) {
  TeardownSignal signal;
  std::lock_guard lock(registry_mutex());
  registry().insert_or_assign(consumer_id, signal);
  return signal;
}

void schedule_background_teardown_with_signal(const std::string& consumer_id, const std::vector<GstElement*>& elements,
                                              GstElement* pipeline, const std::string& tag,
                                              std::optional<TeardownSignal> signal) {
  log::linef("[native-worker] {} Scheduling background teardown for consumer {}", tag, consumer_id);
  auto job = std::make_shared<TeardownJob>();
  job->consumer_id = consumer_id;
  job->tag = tag;
  job->pipeline = take_ref(pipeline);
  for (GstElement* e : elements) {
    if (e) job->elements.push_back(take_ref(e));
  }
  job->signal = signal.value_or(TeardownSignal());
  // A stop of the source started from now on waits until the bin left the
  // pipeline, so the two never change the bin's state at once; the bin's
  // own way to NULL goes on without holding up that stop.
  lifecycle::note_branch_teardown(pipeline, job->left);
  lifecycle::reap("teardown of " + consumer_id, [job] { run_teardown(std::move(*job)); });
}

void schedule_background_teardown(const std::string& consumer_id, const std::vector<GstElement*>& elements,
                                  GstElement* pipeline, const std::string& tag) {
  schedule_background_teardown_with_signal(consumer_id, elements, pipeline, tag, std::nullopt);
}

bool wait_prior_teardown(const std::string& consumer_id, const std::string& tag) {
  return wait_prior_teardown(consumer_id, tag, 1500ms);
}

bool wait_prior_teardown(const std::string& consumer_id, const std::string& tag, std::chrono::milliseconds limit) {
  std::optional<TeardownSignal> signal;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(consumer_id);
    if (it == registry().end()) return true;
    signal = it->second;
  }
  bool done = signal->wait_for(limit);
  if (!done) {
    log::linef("[native-worker] {} prior teardown for {} did not signal within {}ms; proceeding", tag, consumer_id,
               limit.count());
  }
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(consumer_id);
    if (it != registry().end() && it->second.same_as(*signal)) registry().erase(it);
  }
  return done;
}

Result<GstPad*> make_ghost_pad(GstPad* target, const std::string& name) {
  GstPad* ghost = gst_ghost_pad_new(name.c_str(), target);
  if (!ghost) return Error(fmt::format("Failed to create ghost pad {}", name));
  // The flag lives as long as the pad; both chain functions share it.
  auto* stopped = new std::atomic<bool>(false);
  g_object_set_data_full(G_OBJECT(ghost), "zentor-branch-stopped", stopped,
                         [](gpointer p) { delete static_cast<std::atomic<bool>*>(p); });
  gst_pad_set_chain_function_full(ghost, isolated_chain, stopped, nullptr);
  gst_pad_set_chain_list_function_full(ghost, isolated_chain_list, stopped, nullptr);
  return ghost;
}

void set_decklink_output_releaser(std::function<void(int)> fn) {
  std::lock_guard lock(releaser_mutex());
  releaser() = std::move(fn);
}

void stop_row_provider(RowProviderStop stop) {
  if (!stop.bridges.empty()) {
    log::linef("[native-worker] [bg] Stopping {} mediasoup bridge pipeline(s) for: {}", stop.bridges.size(), stop.id);
    for (auto& [name, pipeline] : stop.bridges) {
      log::linef("[native-worker] [bg]   Stopping bridge: {}", name);
      ElementRef owned(pipeline);
      gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    stop.bridges.clear();
  }

  if (stop.pipeline) {
    ElementRef pipeline(stop.pipeline);
    GstStateChangeReturn ret = gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    if (ret != GST_STATE_CHANGE_FAILURE) ret = gst_element_get_state(pipeline.get(), &current, &pending, 5 * GST_SECOND);
    if (ret == GST_STATE_CHANGE_SUCCESS && current == GST_STATE_NULL) {
      log::line("[native-worker] [bg] \u2705 Pipeline reached NULL state");
    } else {
      log::linef("[native-worker] [bg] \u26a0\ufe0f  Pipeline state change incomplete: result={}, current={}, pending={}",
                 gst_element_state_change_return_get_name(ret), gst_element_state_get_name(current),
                 gst_element_state_get_name(pending));
    }
  }

  // The sinks removed their own files as they stopped; what is left is
  // removed unless a socket listens there again (the next provider of the
  // same consumer id, here or in another process).
  if (!stop.video_srt_socket.empty()) {
    main::remove_stale_socket(stop.video_srt_socket);
    main::remove_stale_socket(stop.video_sfu_socket);
  }
  if (stop.audio_srt_socket) main::remove_stale_socket(*stop.audio_srt_socket);
  if (stop.audio_sfu_socket) main::remove_stale_socket(*stop.audio_sfu_socket);
  log::linef("[native-worker] [bg] \u2705 Row Provider stopped and cleaned up: {}", stop.id);

  if (stop.done) {
    main::signal_teardown_done(*stop.done);
    if (stop.forget_pending) stop.forget_pending(stop.done);
  }
}

void stop_row_provider_in_background(RowProviderStop stop) {
  auto job = std::make_shared<RowProviderStop>(std::move(stop));
  const std::string label = "row provider " + job->id;
  lifecycle::reap(label, [job] {
    stop_row_provider(std::move(*job));
    lifecycle::give_back_heap();
  });
}

void stop_bridge(const std::string& bridge_id, GstElement* pipeline, BridgeStopKind kind) {
  ElementRef owned(pipeline);
  bool replace = kind == BridgeStopKind::Replace;
  log::linef("[native-worker] [bg] Tearing down {}bridge: {}", replace ? "old " : "", bridge_id);
  if (owned) gst_element_set_state(owned.get(), GST_STATE_NULL);
  log::linef("[native-worker] [bg] {} torn down: {}", replace ? "Old bridge" : "Bridge", bridge_id);
}

void stop_bridge_in_background(const std::string& bridge_id, GstElement* pipeline, BridgeStopKind kind) {
  lifecycle::reap("bridge " + bridge_id, [bridge_id, pipeline, kind] { stop_bridge(bridge_id, pipeline, kind); });
}

}  // namespace zentor::output_consumer
