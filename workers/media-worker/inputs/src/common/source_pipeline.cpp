/*
 * Provides the building blocks of source pipelines and assembles them into a loopback tap, which
 * receives video and audio from two local TCP ports and offers each on a tee. Elements belong to
 * their bin once added, so the helpers pass borrowed pointers around. A keep-alive branch on each
 * tee gives it a consumer from the start and also creates the src_0 pad that the flow log needs.
 * Once a pipeline runs, run_bus_watch drains its bus until told to stop.
 */
#include "zentor/inputs/source_pipeline.h"

#include <fmt/format.h>

#include "zentor/core/log.h"

namespace zentor::inputs {

namespace {

using encoding::pipeline::ElementSpec;

struct TeeCounter {
  std::string area;
  std::uint32_t device;
  std::atomic<std::uint64_t> count{0};
};

// Runs on the streaming thread for each buffer. fetch_add returns the count before this buffer, so
// lines appear at 0, 60, 120 and so on.
GstPadProbeReturn tee_flow_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<TeeCounter*>(data);
  const std::uint64_t n = c->count.fetch_add(1);
  if (n % 60 == 0) {
    log::linef("[native-worker] \U0001f4ca {} device {} video frames flowing through tee: {}", c->area, c->device, n);
  }
  return GST_PAD_PROBE_OK;
}

// Adds a reference for the returned pointer to own, so the element outlives its bin if need be.
gst::ElementPtr ref(GstElement* e) { return gst::ElementPtr(GST_ELEMENT(gst_object_ref(e))); }

}  // namespace

GstElement* new_source_pipeline(const std::string& name) {
  GstElement* pipeline = gst_pipeline_new(name.c_str());
  if (!pipeline) return nullptr;
  GstClock* clock = gst_system_clock_obtain();
  // Fixes the system clock for the pipeline, so that no element's own clock is selected instead.
  // The pipeline keeps its own reference.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
  return pipeline;
}

// The returned pointer is borrowed from the bin and is valid only while the element stays in it.
Result<GstElement*> add_element(GstElement* bin, ElementSpec spec) {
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
    if (prev && !gst_element_link(prev, e)) {
      return Error(fmt::format("Failed to link {} -> {}", GST_OBJECT_NAME(prev), GST_OBJECT_NAME(e)));
    }
    prev = e;
  }
  return ok();
}

// fakesink discards the data without waiting for the clock (sync) or holding up the pipeline's
// preroll (async).
Result<void> add_keepalive_branch(GstElement* pipeline, GstElement* tee) {
  auto q = add_element(pipeline, ElementSpec::new_("queue"));
  if (!q) return q.error();
  auto sink = add_element(pipeline, ElementSpec::new_("fakesink").with_bool("sync", false).with_bool("async", false));
  if (!sink) return sink.error();
  // Dropping this pointer later does not remove the pad, because the tee still holds it.
  gst::PadPtr tp(gst_element_request_pad_simple(tee, "src_%u"));
  gst::PadPtr qs(gst_element_get_static_pad(*q, "sink"));
  if (!tp || !qs || gst_pad_link(tp.get(), qs.get()) != GST_PAD_LINK_OK) {
    return Error(fmt::format("Failed to link the keep-alive branch of {}", GST_OBJECT_NAME(tee)));
  }
  return link_chain({*q, *sink});
}

// Requires a pad already requested from the tee, so it must follow add_keepalive_branch. It counts
// what passes that one branch.
Result<void> install_tee_flow_log(GstElement* tee, const std::string& area, std::uint32_t device) {
  gst::PadPtr first(gst_element_get_static_pad(tee, "src_0"));
  if (!first) return Error(fmt::format("{} has no src_0 pad", GST_OBJECT_NAME(tee)));
  // The probe owns the counter: the destroy callback frees it when the probe or its pad goes away.
  gst_pad_add_probe(first.get(), GST_PAD_PROBE_TYPE_BUFFER, tee_flow_probe, new TeeCounter{area, device, {}},
                    [](gpointer d) { delete static_cast<TeeCounter*>(d); });
  return ok();
}

std::string first_error(GstElement* pipeline) {
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  // Does not wait. Messages queued ahead of the error are discarded and the error itself is taken
  // off the bus, so a later bus watch will not see them.
  gst::MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (!msg) return "state change failed";
  GError* err = nullptr;
  gst_message_parse_error(msg.get(), &err, nullptr);
  gst::ErrorPtr error(err);
  return error ? error->message : "state change failed";
}

// Blocks its thread until stop is set, noticing it within about 100 ms on a quiet bus. The
// pipeline reference is held throughout, and handlers is only borrowed, so it must outlive the
// call.
void run_bus_watch(gst::ElementPtr pipeline, std::shared_ptr<std::atomic<bool>> stop, const BusHandlers& handlers) {
  gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
  main::LogThrottle throttle;
  while (!stop->load()) {
    gst::MessagePtr msg(gst_bus_timed_pop(bus.get(), 100 * GST_MSECOND));
    if (!msg) continue;
    const bool is_error = GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR;
    if (!is_error && GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_WARNING) continue;
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (is_error) {
      gst_message_parse_error(msg.get(), &err, &dbg);
    } else {
      gst_message_parse_warning(msg.get(), &err, &dbg);
    }
    gst::ErrorPtr error(err);
    gst::CharPtr debug(dbg);
    const std::string text = error ? error->message : "";
    const std::string debug_text = debug ? debug.get() : "";
    if (is_error) {
      // The source object belongs to the message, so a handler that keeps it must take a
      // reference.
      if (handlers.error) handlers.error(GST_MESSAGE_SRC(msg.get()), text, debug_text);
      continue;
    }
    // Throttling works on this exact text; with warning_debug set, warnings that differ only in
    // their debug text count as different.
    const std::string line = handlers.warning_debug ? fmt::format("{} ({})", text, debug_text) : text;
    if (auto suffix = throttle.check(line)) log::line(handlers.warning_prefix + line + *suffix);
  }
}

Result<LoopbackTap> build_loopback_tap(const std::string& pipeline_name, const std::string& area,
                                       std::uint32_t device, std::uint16_t video_port, std::uint16_t audio_port) {
  LoopbackTap tap;
  // The tap owns the pipeline from here on, so an early error return also frees the elements added
  // so far.
  tap.pipeline = gst::adopt_element(new_source_pipeline(pipeline_name));
  if (!tap.pipeline) return Error("failed to create pipeline " + pipeline_name);
  GstElement* pipeline = tap.pipeline.get();
  struct Made {
    ElementSpec spec;
    GstElement** out;
  };
  GstElement *vsrc, *vdepay, *vconvert, *vtee, *asrc, *adepay, *aconvert, *aresample, *acaps, *atee;
  auto tcp = [](const char* name, std::uint16_t port) {
    return ElementSpec::new_("tcpclientsrc").with_name(name).with_str("host", "127.0.0.1").with_int("port", port);
  };
  // Each entry pairs an element's spec with the variable that receives its pointer, so the
  // variables are filled before the linking below uses them.
  for (Made m : std::initializer_list<Made>{
           {tcp("video-tcpclientsrc", video_port), &vsrc},
           {ElementSpec::new_("gdpdepay").with_name("video-gdpdepay"), &vdepay},
           {ElementSpec::new_("videoconvert").with_name("videoconvert-before-tee").with_uint("n-threads", 4), &vconvert},
           {ElementSpec::new_("tee").with_name("video-tee").with_bool("allow-not-linked", true), &vtee},
           {tcp("audio-tcpclientsrc", audio_port), &asrc},
           {ElementSpec::new_("gdpdepay").with_name("audio-gdpdepay"), &adepay},
           {ElementSpec::new_("audioconvert").with_name("audioconvert-before-tee"), &aconvert},
           {ElementSpec::new_("audioresample").with_name("audioresample-before-tee"), &aresample},
           {ElementSpec::new_("capsfilter")
                .with_name("audio-capsfilter-before-tee")
                .with_str("caps", "audio/x-raw,rate=48000,channels=2"),
            &acaps},
           {ElementSpec::new_("tee").with_name("audio-tee").with_bool("allow-not-linked", true), &atee},
       }) {
    auto e = add_element(pipeline, std::move(m.spec));
    if (!e) return e.error();
    *m.out = *e;
  }
  // The braced list is evaluated in full, left to right, before the loop checks any result. The
  // order matters: the video tee's keep-alive branch must exist before the flow log looks for
  // src_0. The first failure in the list is the one reported.
  for (auto r : {link_chain({vsrc, vdepay, vconvert, vtee}), link_chain({asrc, adepay, aconvert, aresample, acaps, atee}),
                 add_keepalive_branch(pipeline, vtee), add_keepalive_branch(pipeline, atee),
                 install_tee_flow_log(vtee, area, device)}) {
    if (!r) return r.error();
  }
  tap.video_depay = ref(vdepay);
  tap.video_tee = ref(vtee);
  tap.audio_tee = ref(atee);
  return tap;
}

}  // namespace zentor::inputs
