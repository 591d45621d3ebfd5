// The tap registry, the appsink callback that feeds it, the teardown of a
// chain on a mixer pad and the list of failed route ids.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <charconv>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::routes {

bool Taps::has(const Port& port) const {
  std::lock_guard lk(mu_);
  return ports_.contains(port);
}

// The lock is held across all pushes, so remove() waits for a push in progress. A port without
// listeners costs only the lookup.
void Taps::push(const Port& port, GstBuffer* buf) {
  std::lock_guard lk(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  // One copy per buffer and port, its memory shared; each appsrc stamps it
  // on arrival.
  GstBuffer* copy = gst_buffer_copy(buf);
  // The old times come from the pipeline the buffer was captured in and mean nothing in the branch
  // that receives it.
  GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  // Each push consumes one reference, hence the extra ref per appsrc; the final unref drops this
  // function's own.
  for (auto& [id, src] : it->second) gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_ref(copy));
  gst_buffer_unref(copy);
}

void Taps::add(const Port& port, std::uint64_t id, GstElement* appsrc) {
  std::lock_guard lk(mu_);
  // The registry keeps its own reference to the appsrc until remove() is called with the id.
  ports_[port].emplace_back(id, gst::ElementPtr(GST_ELEMENT(gst_object_ref(appsrc))));
}

void Taps::remove(std::uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = ports_.begin(); it != ports_.end();) {
    std::erase_if(it->second, [id](const auto& p) { return p.first == id; });
    // Ports left without entries are erased, so has() is true only while some route listens.
    it = it->second.empty() ? ports_.erase(it) : std::next(it);
  }
}

namespace {

struct TapTarget {
  Port port;
  std::shared_ptr<Taps> taps;
};

GstFlowReturn on_tap_sample(GstAppSink* sink, gpointer data) {
  auto* t = static_cast<TapTarget*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // No sample means the sink has stopped or reached its end.
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) t->taps->push(t->port, buf);
  // The sample owns the buffer, so it is released only after the push.
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstPadProbeReturn drop_all(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

std::mutex ERRORS_LOCK;  // "route errors"
std::vector<std::uint64_t> ERRORS;

}  // namespace

void tap_into(GstElement* appsink, const Port& port, std::shared_ptr<Taps> taps) {
  GstAppSinkCallbacks cb{};
  cb.new_sample = on_tap_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cb, new TapTarget{port, std::move(taps)},
                             [](gpointer d) { delete static_cast<TapTarget*>(d); });
}

// The order matters. Buffers are dropped at the branch's end first, so none runs into the pad
// while it is released; then the elements go. The caller must hold a reference to the pad, which
// is still used for the mute entry at the end.
void teardown_chain(GstElement* pipeline, GstElement* mixer, const std::vector<GstElement*>& elements, GstPad* pad) {
  if (!elements.empty()) {
    if (gst::PadPtr src{gst_element_get_static_pad(elements.back(), "src")}) {
      gst_pad_add_probe(src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        drop_all, nullptr, nullptr);
    }
  }
  if (pad) gst_element_release_request_pad(mixer, pad);
  room::drop_chain(pipeline, elements);
  if (pad) mute::unregister(G_OBJECT(pad));
}

// Reads the route id out of an element name: "route-12-src" records 12. Names without the prefix,
// with no number or with one too large for 64 bits return false and record nothing.
bool note_error(std::string_view name) {
  constexpr std::string_view prefix = "route-";
  if (!name.starts_with(prefix)) return false;
  auto rest = name.substr(prefix.size());
  rest = rest.substr(0, rest.find('-'));
  // std::from_chars does not accept a leading plus sign.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (ec != std::errc() || end != rest.data() + rest.size()) return false;
  std::lock_guard lk(ERRORS_LOCK);
  ERRORS.push_back(id);
  return true;
}

std::vector<std::uint64_t> take_errors() {
  std::lock_guard lk(ERRORS_LOCK);
  // Returns the ids and empties the list under one lock, so each recorded failure is handed out
  // once.
  return std::exchange(ERRORS, {});
}

}  // namespace zentor_audio_router::routes
