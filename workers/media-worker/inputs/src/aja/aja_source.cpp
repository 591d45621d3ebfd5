// The AJA tap source pipeline: two loopback TCP connections carrying
// GStreamer data-protocol streams, converted and fanned out on a video tee
// and an audio tee, with its bus watch, flow log and colour reports.
#include <fmt/format.h>


#include "../common/caps_report.h"
#include "../common/pipeline_stop.h"
#include "zentor/inputs/source_pipeline.h"
#include "aja_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/colour/caps_colour_fields.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::aja {

namespace {

// Starts at 1, so the default instance 0 never names a created source. Atomic because
// `create_tap_source` runs without the table lock and may be connecting several devices at once.
std::atomic<std::uint64_t> g_next_instance{1};

// GStreamer hands over an allocated string, which `CharPtr` frees; a null result becomes empty
// text.
std::string caps_string(const GstCaps* caps) {
  gst::CharPtr s(gst_caps_to_string(caps));
  return s ? s.get() : "";
}

// Marks the source's tap ended when the end of stream leaves the tap
// connection `element` (the peer closed it, or reading it failed).
void watch_tap_end(GstElement* pipeline, const char* element, const char* kind, std::uint32_t device,
                   std::shared_ptr<std::atomic<bool>> ended) {
  gst::ElementPtr src(gst_bin_get_by_name(GST_BIN(pipeline), element));
  PadPtr pad(src ? gst_element_get_static_pad(src.get(), "src") : nullptr);
  // Without the element or its pad no watch is set, and this connection then cannot mark the tap
  // as ended.
  if (!pad) return;
  // The probe shares ownership of the flag, so it can still write to it if the pad outlives the
  // source object.
  struct Watch {
    std::string kind;
    std::uint32_t device;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
          auto* w = static_cast<Watch*>(data);
          // Runs on a streaming thread while commands read the flag under the table lock, hence
          // the atomic. The video and audio watches set the same flag, so one lost connection is
          // enough.
          w->ended->store(true);
          log::linef("[native-worker] \u26a0\ufe0f [Aja TAP] device {} {} tap stream ended", w->device, w->kind);
        }
        return GST_PAD_PROBE_OK;
      },
      new Watch{kind, device, std::move(ended)}, [](gpointer d) { delete static_cast<Watch*>(d); });
}

}  // namespace

// Runs without the table lock. The elements are owned by `src` from early on, and the probes are
// in place before the pipeline starts, so neither the first caps nor an early end of stream can
// slip past them.
Result<SourcePtr> create_tap_source(std::uint32_t device, std::uint16_t video_port, std::uint16_t audio_port) {
  log::linef("[native-worker] \U0001f310 Creating Aja TCP TAP Source for device {} from ports video:{}, audio:{}", device,
             video_port, audio_port);
  auto tap = inputs::build_loopback_tap(fmt::format("aja_tap_src_{}", device), "[Aja TAP]", device, video_port,
                                        audio_port);
  if (!tap) return tap.error();
  auto src = std::make_unique<AjaTapSource>();
  src->device = device;
  src->video_port = video_port;
  src->audio_port = audio_port;
  src->pipeline = std::move(tap->pipeline);
  src->video_tee = std::move(tap->video_tee);
  src->audio_tee = std::move(tap->audio_tee);
  src->instance = g_next_instance.fetch_add(1);
  GstElement* pipeline = src->pipeline.get();
  {
    PadPtr pad(gst_element_get_static_pad(tap->video_depay.get(), "src"));
    if (!pad) return Error("AJA GDP video src pad missing");
    // Device and instance are captured by value, since the report runs later on a streaming
    // thread. For device 3 and instance 7 the `sourceKey` is "aja:3:7", which tells the reports of
    // a reconnected source from those of its predecessor.
    inputs::install_caps_report(pad.get(), [device, instance = src->instance](const GstCaps* caps) {
      Json fields = decklink::caps_colour_fields(caps);
      fields["caps"] = caps_string(caps);
      main::emit_line(Json{{"detectedAt", decklink::now_unix_ms()},
                           {"deviceNumber", device},
                           {"generation", 1},
                           {"gst", fields},
                           {"sourceInstance", instance},
                           {"sourceKey", fmt::format("aja:{}:{}", device, instance)},
                           {"type", "aja-colour-metadata"}}
                          .dump());
    });
  }
  watch_tap_end(pipeline, "video-tcpclientsrc", "video", device, src->tap_ended);
  watch_tap_end(pipeline, "audio-tcpclientsrc", "audio", device, src->tap_ended);
  // Only an outright failure is caught here; a state change still in progress passes as started.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The error is read before the stop, because going to NULL normally flushes the bus and the
    // reason would be lost.
    std::string why = inputs::first_error(pipeline);
    // A tap that never connected may hold its streaming task in a blocking
    // call: the NULL transition is bounded and the pipeline quarantined
    // when it does not get there.
    (void)inputs::stop_pipeline_bounded(pipeline, {"AJA source", kTag, {}, {}});
    return Error(fmt::format("[Aja] tap source for device {} could not start (ports video:{}, audio:{}): {}", device,
                             video_port, audio_port, why));
  }
  auto throttle = std::make_shared<main::LogThrottle>();
  // Set up after the start check, so a start error is left on the bus for `first_error`. Errors
  // are logged each time, whereas a warning is dropped when the throttle gives no suffix; the
  // throttle is shared because the callback outlives this function.
  src->bus_watch = lifecycle::watch_problems(pipeline, [device, throttle](const lifecycle::BusProblem& e) {
    if (e.error) {
      log::linef("[native-worker] \u274c [Aja TAP] Error from device {}: {} (debug: {})", device, e.message, e.debug);
    } else if (auto suffix = throttle->check(e.message)) {
      log::line(fmt::format("[native-worker] \u26a0\ufe0f [Aja TAP] Warning from device {}: ", device) + e.message +
                *suffix);
    }
  });
  log::linef("[native-worker] [Aja TAP] Pipeline set to PLAYING for device {} (ports video:{}, audio:{})", device,
             video_port, audio_port);
  return src;
}

void stop_source(const SourcePtr& source) {
  if (!source) return;
  log::linef("[native-worker] [Aja] Stopping source for device {}", source->device);
  // The DeckLink outputs are released through a callback, so that the bounded stop decides when
  // this happens in relation to the shutdown.
  auto r = inputs::stop_pipeline_bounded(
      source->pipeline.get(),
      {"AJA source", kTag, [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); }, {}});
  // An incomplete stop is logged and not returned, so callers go on, for example to the next
  // source in `cleanup_all_sources`.
  if (!r) {
    log::linef("[native-worker] \u26a0\ufe0f [Aja] device {} bounded shutdown incomplete: {}", source->device,
               r.error().full_text());
  }
  // The bus watch goes last, so problems raised during the shutdown can still be logged.
  source->bus_watch.reset();
}

}  // namespace zentor::aja
