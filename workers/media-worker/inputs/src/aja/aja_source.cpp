// The AJA tap source pipeline: two loopback TCP connections carrying
// GStreamer data-protocol streams, converted and fanned out on a video tee
// and an audio tee, with its bus watch, flow log and colour reports.
#include <fmt/format.h>

#include <thread>

#include "../common/caps_report.h"
#include "../common/pipeline_stop.h"
#include "aja_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/decklink/colour_fields.h"
#include "zentor/outputs/decklink_outputs.h"

namespace zentor::aja {

namespace {

std::atomic<std::uint64_t> g_next_instance{1};

std::string caps_string(const GstCaps* caps) {
  gst::CharPtr s(gst_caps_to_string(caps));
  return s ? s.get() : "";
}

void bus_watch(std::uint32_t device, std::shared_ptr<std::atomic<bool>> stop, gst::BusPtr bus) {
  main::LogThrottle throttle;
  while (!stop->load()) {
    gst::MessagePtr msg(gst_bus_timed_pop(bus.get(), 100 * GST_MSECOND));
    if (!msg) continue;
    const bool error = GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR;
    if (!error && GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_WARNING) continue;
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (error) {
      gst_message_parse_error(msg.get(), &err, &dbg);
    } else {
      gst_message_parse_warning(msg.get(), &err, &dbg);
    }
    std::string text = err ? err->message : "";
    if (error) {
      log::linef("[native-worker] \u274c [Aja TAP] Error from device {}: {} (debug: {})", device, text, dbg ? dbg : "");
    } else if (auto suffix = throttle.check(text)) {
      log::linef("[native-worker] \u26a0\ufe0f [Aja TAP] Warning from device {}: {}{}", device, text, *suffix);
    }
    if (err) g_error_free(err);
    g_free(dbg);
  }
}

struct FlowCounter {
  std::uint32_t device = 0;
  std::atomic<std::uint64_t> count{0};
};

GstPadProbeReturn video_tee_flow_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<FlowCounter*>(data);
  std::uint64_t n = c->count.fetch_add(1);
  if (n % 60 == 0) {
    log::linef("[native-worker] \U0001f4ca [Aja TAP] device {} video frames flowing through tee: {}", c->device, n);
  }
  return GST_PAD_PROBE_OK;
}

// The first error the pipeline posted, for the reply of a failed start.
std::string first_error(GstElement* pipeline) {
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  gst::MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (!msg) return "state change failed";
  GError* err = nullptr;
  gst_message_parse_error(msg.get(), &err, nullptr);
  std::string text = err ? err->message : "state change failed";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

Result<SourcePtr> create_tap_source(std::uint32_t device, std::uint16_t video_port, std::uint16_t audio_port) {
  log::linef("[native-worker] \U0001f310 Creating Aja TCP TAP Source for device {} from ports video:{}, audio:{}", device,
             video_port, audio_port);
  auto src = std::make_shared<AjaTapSource>();
  src->device = device;
  src->video_port = video_port;
  src->audio_port = audio_port;
  src->pipeline = encoding::adopt_element(gst_pipeline_new(fmt::format("aja_tap_src_{}", device).c_str()));
  GstElement* pipeline = src->pipeline.get();
  {
    GstClock* c = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), c);
    gst_object_unref(c);
  }
  auto add = [&](const char* factory, const char* name) -> Result<GstElement*> {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) return Error(fmt::format("Failed to create element '{}'", factory));
    gst_bin_add(GST_BIN(pipeline), e);
    return e;
  };
  auto chain = [](std::initializer_list<GstElement*> elements) -> Result<void> {
    GstElement* prev = nullptr;
    for (GstElement* e : elements) {
      if (prev && !gst_element_link(prev, e)) {
        return Error(fmt::format("Failed to link {} -> {}", GST_OBJECT_NAME(prev), GST_OBJECT_NAME(e)));
      }
      prev = e;
    }
    return ok();
  };
#define ZT_ADD(var, factory, name)        \
  auto var##_r = add(factory, name);      \
  if (!var##_r) return var##_r.error();   \
  GstElement* var = *var##_r;

  ZT_ADD(vsrc, "tcpclientsrc", "video-tcpclientsrc");
  g_object_set(vsrc, "host", "127.0.0.1", "port", static_cast<int>(video_port), nullptr);
  ZT_ADD(vdepay, "gdpdepay", "video-gdpdepay");
  ZT_ADD(vconv, "videoconvert", "videoconvert-before-tee");
  g_object_set(vconv, "n-threads", 4u, nullptr);
  ZT_ADD(video_tee, "tee", "video-tee");
  ZT_ADD(asrc, "tcpclientsrc", "audio-tcpclientsrc");
  g_object_set(asrc, "host", "127.0.0.1", "port", static_cast<int>(audio_port), nullptr);
  ZT_ADD(adepay, "gdpdepay", "audio-gdpdepay");
  ZT_ADD(aconv, "audioconvert", "audioconvert-before-tee");
  ZT_ADD(ares, "audioresample", "audioresample-before-tee");
  ZT_ADD(acaps, "capsfilter", "audio-capsfilter-before-tee");
  {
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr);
    g_object_set(acaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
  ZT_ADD(audio_tee, "tee", "audio-tee");
  for (auto r : {chain({vsrc, vdepay, vconv, video_tee}), chain({asrc, adepay, aconv, ares, acaps, audio_tee})}) {
    if (!r) return r.error();
  }
  for (auto [tee, no_pad] : {std::pair{video_tee, "Failed to request video tee pad"},
                             std::pair{audio_tee, "Failed to request audio tee pad"}}) {
    ZT_ADD(q, "queue", nullptr);
    ZT_ADD(sink, "fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    if (auto r = chain({q, sink}); !r) return r.error();
    PadPtr qs(gst_element_get_static_pad(q, "sink"));
    auto tp = inputs::link_tee_pad(tee, qs.get(), no_pad);
    if (!tp) return tp.error();
  }
#undef ZT_ADD

  src->instance = g_next_instance.fetch_add(1);
  {
    PadPtr pad(gst_element_get_static_pad(vdepay, "src"));
    if (!pad) return Error("AJA GDP video src pad missing");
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
  {
    PadPtr pad(gst_element_get_static_pad(video_tee, "src_0"));
    if (!pad) pad.reset(gst_element_get_static_pad(video_tee, "src"));
    if (!pad) return Error("Failed to get video_tee src pad");
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, video_tee_flow_probe, new FlowCounter{device, {}},
                      [](gpointer d) { delete static_cast<FlowCounter*>(d); });
  }
  src->video_tee = ref_element(video_tee);
  src->audio_tee = ref_element(audio_tee);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = first_error(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return Error(fmt::format("[Aja] tap source for device {} could not start (ports video:{}, audio:{}): {}", device,
                             video_port, audio_port, why));
  }
  std::thread(bus_watch, device, src->stop, gst::BusPtr(gst_element_get_bus(pipeline))).detach();
  log::linef("[native-worker] [Aja TAP] Pipeline set to PLAYING for device {} (ports video:{}, audio:{})", device,
             video_port, audio_port);
  return src;
}

void stop_source(const SourcePtr& source) {
  if (!source) return;
  log::linef("[native-worker] [Aja] Stopping source for device {}", source->device);
  source->stop->store(true);
  auto r = inputs::stop_pipeline_bounded(
      source->pipeline.get(),
      {"AJA source", kTag, [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); }, {}});
  if (!r) {
    log::linef("[native-worker] \u26a0\ufe0f [Aja] device {} bounded shutdown incomplete: {}", source->device,
               r.error().full_text());
  }
}

}  // namespace zentor::aja
