// A DeckLink input taken from another local process that owns the card and
// serves the captured video and audio as GStreamer data-protocol streams on
// two loopback TCP ports. It ends in the same tees as a direct source; it has
// no placeholder and no watchdog.
#include <fmt/format.h>

#include "capture/capture.h"
#include "capture/threads.h"
#include "status/colour_report.h"
#include "zentor/core/log.h"
#include "zentor/inputs/source_pipeline.h"

namespace zentor::decklink {

namespace {

// Each probe owns a heap copy of this, freed by its destroy callback. The copies point to the same
// signal flag and generation, which is how the two probes work together.
struct TapProbeContext {
  ColourScope scope;
  std::shared_ptr<std::atomic<bool>> signal;
};

// A new stream: nothing reported so far counts; its caps are reported as
// they come, with the signal as it stands.
GstPadProbeReturn tap_caps_observation_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // For one connection with the generation at 4, the stream start clears the signal and makes it
  // 5, the caps are reported with the signal false, and the first buffer reports them again with
  // it true.
  auto* c = static_cast<TapProbeContext*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
    c->signal->store(false);
    c->scope.generation->fetch_add(1);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    // The parsed caps are borrowed from the event and must not be unreferenced here, unlike those
    // from gst_pad_get_current_caps below, which come with a reference.
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    emit_colour_metadata_current(c->scope, c->signal->load(), caps);
  }
  return GST_PAD_PROBE_OK;
}

// The first buffer of a stream: the signal is there, report its caps.
GstPadProbeReturn tap_first_buffer_observation_probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<TapProbeContext*>(data);
  // The plain load keeps the path cheap for later buffers; the exchange lets just one caller
  // report per stream. If the pad has no caps yet, the signal is still set and the next caps event
  // reports it.
  if (c->signal->load() || c->signal->exchange(true)) return GST_PAD_PROBE_OK;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    emit_colour_metadata_current(c->scope, true, caps);
    gst_caps_unref(caps);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Builds the loopback pipeline, moves its parts into a source, then adds the probes and the bus
// watch before going to PLAYING, so the first events and early errors are not missed.
Result<SourcePtr> create_tap_source(std::uint32_t device, const SourceOptions& o) {
  log::linef("[native-worker] \U0001f310 Creating DeckLink TCP TAP Source for device {} from ports video:{}, audio:{}",
             device, o.tap_video_port, o.tap_audio_port);
  auto tap = inputs::build_loopback_tap(fmt::format("decklink_tap_src_{}", device), "[DeckLink TAP]", device,
                                        o.tap_video_port, o.tap_audio_port);
  if (!tap) return tap.error();
  auto s = std::make_unique<DeckLinkSource>();
  s->source_key = next_source_key(device);
  s->video_connection = "tcp-tap";
  s->video_mode = o.tap_mode_text();
  s->audio_connection = "silent";
  s->tap = true;
  s->tap_video_port = o.tap_video_port;
  s->tap_audio_port = o.tap_audio_port;
  s->device = device;
  s->audio_channels = 2;
  s->pipeline = std::move(tap->pipeline);
  s->video_tee = std::move(tap->video_tee);
  s->audio_tee = std::move(tap->audio_tee);
  GstElement* pipeline = s->pipeline.get();
  {
    // The depayloader's output is where the sender's caps and stream events reappear, so both
    // probes sit on this pad.
    PadPtr depay_src(gst_element_get_static_pad(tap->video_depay.get(), "src"));
    if (!depay_src) return Error("DeckLink tap gdpdepay missing src pad");
    TapProbeContext probe{s->colour_scope(), s->tap_signal};
    gst_pad_add_probe(depay_src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, tap_caps_observation_probe,
                      new TapProbeContext(probe), [](gpointer d) { delete static_cast<TapProbeContext*>(d); });
    gst_pad_add_probe(depay_src.get(), GST_PAD_PROBE_TYPE_BUFFER, tap_first_buffer_observation_probe,
                      new TapProbeContext(probe), [](gpointer d) { delete static_cast<TapProbeContext*>(d); });
  }
  inputs::BusHandlers handlers;
  handlers.warning_prefix = fmt::format("[native-worker] \u26a0\ufe0f [DeckLink TAP] Warning from device {}: ", device);
  handlers.warning_debug = true;
  // Errors are only logged. The handler captures just the device number, so it does not depend on
  // the source object still being there.
  handlers.error = [device](GstObject*, const std::string& text, const std::string& debug) {
    log::linef("[native-worker] \u274c [DeckLink TAP] Error from device {}: {} (debug: {})", device, text, debug);
  };
  // The watch gets its own pipeline reference and shares the stop flag, so it does not need the
  // source object while it runs.
  if (!spawn_named(fmt::format("dl-tap-bus-{}", device),
                   [p = ref_element(pipeline), stop = s->bus_stop, handlers]() mutable {
                     inputs::run_bus_watch(std::move(p), std::move(stop), handlers);
                   })) {
    return Error("failed to spawn DeckLink tap bus watch");
  }
  // Only FAILURE counts as not started. An asynchronous change passes, so the source may be
  // returned before a single frame has arrived.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The flag tells the watch job to end. The error text is fetched before the change to NULL,
    // because a GstPipeline flushes its bus on that change by default. The pipeline must reach
    // NULL before its last reference goes.
    s->bus_stop->store(true);
    const std::string why = inputs::first_error(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error(fmt::format("DeckLink tap source for device {} could not start (ports video:{}, audio:{}): {}",
                             device, o.tap_video_port, o.tap_audio_port, why));
  }
  log::linef("[native-worker] [DeckLink TAP] Pipeline set to PLAYING for device {} (ports video:{}, audio:{})", device,
             o.tap_video_port, o.tap_audio_port);
  return s;
}

}  // namespace zentor::decklink
