// A DeckLink input taken from another local process that owns the card and
// serves the captured video and audio as GStreamer data-protocol streams on
// two loopback TCP ports. It ends in the same tees as a direct source; it has
// no placeholder and no watchdog.
#include <fmt/format.h>

#include "capture/capture.h"
#include "capture/pipeline_parts.h"
#include "capture/threads.h"
#include "status/colour_report.h"
#include "zentor/core/log.h"
#include "zentor/encoding/pipeline.h"

namespace zentor::decklink {

namespace {

using encoding::pipeline::ElementSpec;

struct TapProbeContext {
  ColourScope scope;
  std::shared_ptr<std::atomic<bool>> signal;
};

// A new stream: nothing reported so far counts; its caps are reported as
// they come, with the signal as it stands.
GstPadProbeReturn tap_caps_observation_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<TapProbeContext*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
    c->signal->store(false);
    c->scope.generation->fetch_add(1);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    emit_colour_metadata_current(c->scope, c->signal->load(), caps);
  }
  return GST_PAD_PROBE_OK;
}

// The first buffer of a stream: the signal is there, report its caps.
GstPadProbeReturn tap_first_buffer_observation_probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<TapProbeContext*>(data);
  if (c->signal->load() || c->signal->exchange(true)) return GST_PAD_PROBE_OK;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    emit_colour_metadata_current(c->scope, true, caps);
    gst_caps_unref(caps);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

Result<SourcePtr> create_tap_source(std::uint32_t device, const SourceOptions& o) {
  auto s = std::make_unique<DeckLinkSource>();
  s->source_key = next_source_key(device);
  s->video_connection = "tcp-tap";
  s->video_mode = o.tap_mode_text();
  s->audio_connection = "silent";
  s->tap = true;
  s->tap_video_port = o.tap_video_port;
  s->tap_audio_present = true;
  s->tap_audio_port = o.tap_audio_port;
  s->device = device;
  s->audio_channels = 2;
  log::linef("[native-worker] \U0001f310 Creating DeckLink TCP TAP Source for device {} from ports video:{}, audio:{}",
             device, o.tap_video_port, o.tap_audio_port);
  const std::string pname = fmt::format("decklink_tap_src_{}", device);
  s->pipeline = gst::adopt_element(new_source_pipeline(pname));
  if (!s->pipeline) return Error("failed to create pipeline " + pname);
  GstElement* pipeline = s->pipeline.get();

  struct Made {
    ElementSpec spec;
    GstElement** out;
  };
  GstElement *vsrc, *vdepay, *vconvert, *vtee, *asrc, *adepay, *aconvert, *aresample, *acaps, *atee;
  for (Made m : std::initializer_list<Made>{
           {ElementSpec::new_("tcpclientsrc").with_name("video-tcpclientsrc").with_str("host", "127.0.0.1").with_int("port", o.tap_video_port), &vsrc},
           {ElementSpec::new_("gdpdepay").with_name("video-gdpdepay"), &vdepay},
           {ElementSpec::new_("videoconvert").with_name("videoconvert-before-tee").with_uint("n-threads", 4), &vconvert},
           {ElementSpec::new_("tee").with_name("video-tee").with_bool("allow-not-linked", true), &vtee},
           {ElementSpec::new_("tcpclientsrc").with_name("audio-tcpclientsrc").with_str("host", "127.0.0.1").with_int("port", o.tap_audio_port), &asrc},
           {ElementSpec::new_("gdpdepay").with_name("audio-gdpdepay"), &adepay},
           {ElementSpec::new_("audioconvert").with_name("audioconvert-before-tee"), &aconvert},
           {ElementSpec::new_("audioresample").with_name("audioresample-before-tee"), &aresample},
           {ElementSpec::new_("capsfilter").with_name("audio-capsfilter-before-tee").with_str("caps", "audio/x-raw,rate=48000,channels=2"), &acaps},
           {ElementSpec::new_("tee").with_name("audio-tee").with_bool("allow-not-linked", true), &atee},
       }) {
    auto e = add_element(pipeline, std::move(m.spec));
    if (!e) return e.error();
    *m.out = *e;
  }

  {
    PadPtr depay_src(gst_element_get_static_pad(vdepay, "src"));
    if (!depay_src) return Error("DeckLink tap gdpdepay missing src pad");
    TapProbeContext probe{s->colour_scope(), s->tap_signal};
    gst_pad_add_probe(depay_src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, tap_caps_observation_probe,
                      new TapProbeContext(probe), [](gpointer d) { delete static_cast<TapProbeContext*>(d); });
    gst_pad_add_probe(depay_src.get(), GST_PAD_PROBE_TYPE_BUFFER, tap_first_buffer_observation_probe,
                      new TapProbeContext(probe), [](gpointer d) { delete static_cast<TapProbeContext*>(d); });
  }
  if (!gst_element_link_many(vsrc, vdepay, vconvert, vtee, nullptr) ||
      !gst_element_link_many(asrc, adepay, aconvert, aresample, acaps, atee, nullptr)) {
    return Error("failed to link the DeckLink tap pipeline");
  }
  for (GstElement* tee : {vtee, atee}) {
    if (auto r = add_keepalive_branch(pipeline, tee); !r) return r.error();
  }
  if (auto r = install_tee_flow_log(vtee, "[DeckLink TAP]", device); !r) return r.error();
  s->video_tee = ref_element(vtee);
  s->audio_tee = ref_element(atee);

  BusHandlers handlers;
  handlers.warning_prefix = fmt::format("[native-worker] \u26a0\ufe0f [DeckLink TAP] Warning from device {}: ", device);
  handlers.error = [device](GstObject*, const std::string& text, const std::string& debug) {
    log::linef("[native-worker] \u274c [DeckLink TAP] Error from device {}: {} (debug: {})", device, text, debug);
  };
  if (!spawn_named(fmt::format("dl-tap-bus-{}", device),
                   [p = ref_element(pipeline), stop = s->bus_stop, handlers]() mutable {
                     run_bus_watch(std::move(p), std::move(stop), handlers);
                   })) {
    return Error("failed to spawn DeckLink tap bus watch");
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    s->bus_stop->store(true);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error(fmt::format("DeckLink tap source for device {} failed to start (nothing serves 127.0.0.1 ports "
                             "video:{}, audio:{}?): Element failed to change its state",
                             device, o.tap_video_port, o.tap_audio_port));
  }
  log::linef("[native-worker] [DeckLink TAP] Pipeline set to PLAYING for device {} (ports video:{}, audio:{})", device,
             o.tap_video_port, o.tap_audio_port);
  return s;
}

}  // namespace zentor::decklink
