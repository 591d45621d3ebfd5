/*
 * Builds and connects the GStreamer elements of a capture pipeline and counts the buffers leaving
 * a tee. Elements go into a bin that owns them, so the pointers handed back are borrowed and last
 * only while the bin keeps them. Failures come back as errors without undoing earlier steps:
 * elements already added and links already made stay until the caller drops the pipeline. The flow
 * log needs a tee that already has its first branch, since it looks up an existing pad and
 * requests none.
 */
#include "capture/pipeline_parts.h"

#include <fmt/format.h>

#include <atomic>

#include "zentor/core/log.h"
#include "zentor/gst_owners.h"

namespace zentor::decklink {

namespace {

struct TeeCounter {
  std::string area;
  std::uint32_t device;
  std::atomic<std::uint64_t> count{0};
};

GstPadProbeReturn tee_flow_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<TeeCounter*>(data);
  const std::uint64_t n = c->count.fetch_add(1);
  // fetch_add returns the count before this buffer, so the 1st, 61st and 121st buffers log 0, 60
  // and 120.
  if (n % 60 == 0) {
    log::linef("[native-worker] \U0001f4ca {} device {} video frames flowing through tee: {}", c->area, c->device, n);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

GstElement* new_source_pipeline(const std::string& name) {
  GstElement* pipeline = gst_pipeline_new(name.c_str());
  if (!pipeline) return nullptr;
  GstClock* clock = gst_system_clock_obtain();
  // Fixes the clock, so the pipeline does not select one offered by an element; it takes its own
  // reference, hence the unref.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
  return pipeline;
}

Result<GstElement*> add_element(GstElement* bin, encoding::pipeline::ElementSpec spec) {
  auto made = encoding::pipeline::create_element(spec);
  if (!made) return made.error();
  // The bin takes a reference of its own; ours ends here.
  if (!gst_bin_add(GST_BIN(bin), made->get())) {
    return Error(fmt::format("failed to add {} to {}", spec.name.value_or(spec.factory), GST_OBJECT_NAME(bin)));
  }
  return made->get();
}

Result<void> link_chain(std::initializer_list<GstElement*> chain) {
  GstElement* prev = nullptr;
  for (GstElement* e : chain) {
    // The first element has no predecessor, so an empty or one-element chain succeeds.
    if (prev && !gst_element_link(prev, e)) {
      return Error(fmt::format("failed to link {} -> {}", GST_OBJECT_NAME(prev), GST_OBJECT_NAME(e)));
    }
    prev = e;
  }
  return ok();
}

Result<void> add_keepalive_branch(GstElement* pipeline, GstElement* tee) {
  using encoding::pipeline::ElementSpec;
  auto q = add_element(pipeline, ElementSpec::new_("queue"));
  if (!q) return q.error();
  auto sink = add_element(pipeline, ElementSpec::new_("fakesink").with_bool("sync", false).with_bool("async", false));
  if (!sink) return sink.error();
  gst::PadPtr tp(gst_element_request_pad_simple(tee, "src_%u"));
  gst::PadPtr qs(gst_element_get_static_pad(*q, "sink"));
  if (!tp || !qs || gst_pad_link(tp.get(), qs.get()) != GST_PAD_LINK_OK) {
    return Error(fmt::format("Failed to link the keep-alive branch of {}", GST_OBJECT_NAME(tee)));
  }
  return link_chain({*q, *sink});
}

Result<void> install_tee_flow_log(GstElement* tee, const std::string& area, std::uint32_t device) {
  gst::PadPtr first(gst_element_get_static_pad(tee, "src_0"));
  if (!first) return Error(fmt::format("{} has no src_0 pad", GST_OBJECT_NAME(tee)));
  // The probe owns the counter; the destroy callback frees it when the probe goes away.
  gst_pad_add_probe(first.get(), GST_PAD_PROBE_TYPE_BUFFER, tee_flow_probe, new TeeCounter{area, device, {}},
                    [](gpointer d) { delete static_cast<TeeCounter*>(d); });
  return ok();
}

}  // namespace zentor::decklink
