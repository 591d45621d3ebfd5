// The pad probes of a DeckLink playout bin: the card queue's latency bound,
// the caps override on the card sink, the ingress contract check and the
// frame-rate logs; and the colorimetry stamp shared with the DeckLink input.
#include "decklink_probes.h"

#include <fmt/format.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::output_consumer {

namespace {

// The probe sits on the queue's own src pad, so a strong reference here would form a cycle and
// keep the queue alive; the weak one reads as null once the queue is gone.
struct LatencyProbe {
  GWeakRef queue;
  std::int64_t cushion_ns;
};

// Turns the latency announced to the pipeline into the queue's time bound, in nanoseconds. A
// latency of 40 ms and a cushion of 20 ms give 160 ms. A negative cushion counts as zero, clamped
// before the cast because it would otherwise become a huge unsigned value.
GstPadProbeReturn on_latency(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* p = static_cast<LatencyProbe*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_LATENCY) return GST_PAD_PROBE_OK;
  // g_weak_ref_get returns a strong reference or null, so the queue cannot vanish while its
  // properties are set, and that reference must be dropped afterwards.
  if (auto* queue = static_cast<GstElement*>(g_weak_ref_get(&p->queue))) {
    GstClockTime latency = 0;
    gst_event_parse_latency(event, &latency);
    const guint64 bound = latency + static_cast<guint64>(std::max<std::int64_t>(p->cushion_ns, 0)) + 100 * GST_MSECOND;
    // Zero turns the buffer-count limit off so that time can be the bound; the byte limit is not
    // touched here. g_object_set reads its arguments by property type, so the two values must stay
    // guint64 and guint.
    g_object_set(queue, "max-size-time", bound, "max-size-buffers", 0u, nullptr);
    gst_object_unref(queue);
  }
  return GST_PAD_PROBE_OK;
}

// Overwrites the field or adds it; returning FALSE would end the walk after this field.
gboolean copy_field(GQuark field, const GValue* value, gpointer target) {
  gst_structure_id_set_value(static_cast<GstStructure*>(target), field, value);
  return TRUE;
}

// Swaps a CAPS event for one whose first structure has the override's fields laid over it. Format
// v210 with colorimetry bt709, under an override of colorimetry bt2020, goes on as v210 with
// bt2020; the override's media type is not applied.
GstPadProbeReturn on_caps_override(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* override_caps = static_cast<GstCaps*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0 || gst_caps_get_size(override_caps) == 0) return GST_PAD_PROBE_OK;
  // The parsed caps belong to the event and may be shared, so the change is made on a copy.
  GstCaps* copy = gst_caps_copy(caps);
  GstStructure* target = gst_caps_get_structure(copy, 0);
  const GstStructure* fields = gst_caps_get_structure(override_caps, 0);
  gst_structure_foreach(fields, copy_field, target);
  // The new event takes its own caps reference, so the local one is dropped. The probe then owns
  // the replaced event and has to release it.
  GstEvent* replaced = gst_event_new_caps(copy);
  gst_caps_unref(copy);
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replaced;
  return GST_PAD_PROBE_OK;
}

struct IngressContract {
  std::atomic<bool> fired{false};
  std::string tag;
  std::string id;
  bool source_is_rgb = false;
};

GstPadProbeReturn on_ingress_caps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<IngressContract*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS || c->fired.load()) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
  if (!format) return GST_PAD_PROBE_OK;
  const auto rgb = negotiated_format_is_rgb(format);
  if (!rgb) return GST_PAD_PROBE_OK;
  // The exchange lets a single thread through even if two passed the load above. It comes after
  // the format is recognised, so caps without a known format leave the check armed, while a
  // matching format uses it up.
  if (c->fired.exchange(true)) return GST_PAD_PROBE_OK;
  const char* reason = nullptr;
  // Declared RGB with v210 negotiated gives the first reason; BGRA without a declaration gives the
  // second.
  if (c->source_is_rgb && !*rgb) reason = "declared-rgb-source-but-negotiated-ycbcr";
  if (!c->source_is_rgb && *rgb) reason = "negotiated-rgb-source-without-an-rgb-declaration";
  if (!reason) return GST_PAD_PROBE_OK;
  log::linef("[native-worker] {} DeckLink output {}: {} (negotiated {})", c->tag, c->id, reason, format);
  main::emit_line(Json{
      {"type", "decklink-card-ingress-contract"},
      {"consumerId", c->id},
      {"declaredSourceIsRgb", c->source_is_rgb},
      {"negotiatedFormat", format},
      {"reason",
       reason}}.dump());
  return GST_PAD_PROBE_OK;
}

enum class RateKind { In, VideoSink, Mid };

// The counters of one pad, guarded by its mutex. The window count and the PTS pair restart after a
// log line, while the total and the last duration carry on.
struct RateProbe {
  using Clock = std::chrono::steady_clock;
  RateKind kind;
  std::string label;  // tag, a blank and the id
  std::mutex mu;
  // Time runs from installation, not from the first buffer: if that buffer comes 5 s later, it
  // closes the window at 0.2 fps.
  Clock::time_point window_start = Clock::now();
  std::uint64_t window = 0;
  std::uint64_t total = 0;
  std::optional<GstClockTime> first_pts, last_pts;
  std::optional<GstClockTime> last_duration;
};

GstPadProbeReturn on_rate_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* r = static_cast<RateProbe*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard lock(r->mu);
  ++r->window;
  ++r->total;
  if (r->kind == RateKind::Mid && buf) {
    if (GST_BUFFER_PTS_IS_VALID(buf)) {
      if (!r->first_pts) r->first_pts = GST_BUFFER_PTS(buf);
      r->last_pts = GST_BUFFER_PTS(buf);
    }
    r->last_duration = GST_BUFFER_DURATION_IS_VALID(buf) ? std::optional(GST_BUFFER_DURATION(buf)) : std::nullopt;
  }
  const auto now = RateProbe::Clock::now();
  const double elapsed = std::chrono::duration<double>(now - r->window_start).count();
  // The window is checked when a buffer arrives, so a stalled pad logs nothing and its next buffer
  // closes a longer window.
  if (elapsed < 1.0) return GST_PAD_PROBE_OK;
  const double rate = static_cast<double>(r->window) / elapsed;
  switch (r->kind) {
    case RateKind::In:
      log::linef("[native-worker] \U0001f4e5 {} decklink sink IN rate: ~{:.1f} fps (total {})", r->label, rate,
                 r->total);
      break;
    case RateKind::VideoSink:
      log::linef("[native-worker] \U0001f4e4 {} decklinkvideosink rate: ~{:.1f} fps (total {})", r->label, rate,
                 r->total);
      break;
    case RateKind::Mid: {
      double pts_rate = 0.0;
      // A run of n timestamps spans n-1 intervals: 51 buffers with PTS from 0 to 1 s give 50.0
      // fps. The strict comparison avoids a division by zero and an unsigned wrap when timestamps
      // stand still or go back.
      if (r->first_pts && r->last_pts && *r->first_pts < *r->last_pts && r->window > 1) {
        pts_rate = static_cast<double>(r->window - 1) / (static_cast<double>(*r->last_pts - *r->first_pts) / 1e9);
      }
      std::string dur = r->last_duration ? fmt::format("{:.1f} ms", static_cast<double>(*r->last_duration) / 1e6)
                                         : std::string("NONE");
      log::linef(
          "[native-worker] \U0001f53b {} decklink MID rate: ~{:.1f} fps | PTS-rate: ~{:.1f} fps | dur: {} "
          "(total {})",
          r->label, rate, pts_rate, dur, r->total);
      break;
    }
  }
  r->window = 0;
  r->window_start = now;
  r->first_pts.reset();
  r->last_pts.reset();
  return GST_PAD_PROBE_OK;
}

void add_rate_probe(GstPad* pad, RateKind kind, const std::string& label) {
  if (!pad) return;
  auto* r = new RateProbe{kind, label};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_rate_buffer, r,
                    [](gpointer d) { delete static_cast<RateProbe*>(d); });
}

}  // namespace

// Relabels the stream without converting pixels: join merges into incoming caps of the same media
// type, and replace being off keeps the fields not named here. Text that does not parse as caps
// comes back as an error.
Result<gst::ElementPtr> source_colorimetry_setter(std::string_view colorimetry) {
  const std::string text = fmt::format("video/x-raw,colorimetry={}", colorimetry);
  gst::CapsPtr caps(gst_caps_from_string(text.c_str()));
  if (!caps) return Error(fmt::format("Failed to parse caps {}", text));
  GstElement* setter = gst_element_factory_make("capssetter", nullptr);
  if (!setter) return Error("Failed to create element from factory name capssetter");
  g_object_set(setter, "caps", caps.get(), "join", TRUE, "replace", FALSE, nullptr);
  return gst::adopt_element(setter);
}

void install_queue_latency_probe(GstElement* queue, std::int64_t cushion_ns) {
  if (!queue) return;
  GstPad* src = gst_element_get_static_pad(queue, "src");
  if (!src) return;
  auto* p = new LatencyProbe{{}, cushion_ns};
  // GObject records the address of the weak reference, so it lives in heap memory that does not
  // move and is cleared before that memory is freed.
  g_weak_ref_init(&p->queue, queue);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_latency, p, [](gpointer d) {
    auto* probe = static_cast<LatencyProbe*>(d);
    g_weak_ref_clear(&probe->queue);
    delete probe;
  });
  gst_object_unref(src);
}

void install_caps_override_probe(GstPad* pad, GstCaps* caps) {
  if (!pad || !caps) return;
  // The probe holds its own caps reference until it is removed, so the caller may drop its own.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps_override, gst_caps_ref(caps),
                    [](gpointer d) { gst_caps_unref(static_cast<GstCaps*>(d)); });
}

// Empty means GStreamer does not know the name, which is different from false: BGRA gives true,
// v210 false. The copy supplies the terminating null that a string_view lacks.
std::optional<bool> negotiated_format_is_rgb(std::string_view format) {
  const GstVideoFormat f = gst_video_format_from_string(std::string(format).c_str());
  if (f == GST_VIDEO_FORMAT_UNKNOWN) return std::nullopt;
  const GstVideoFormatInfo* info = gst_video_format_get_info(f);
  if (!info) return std::nullopt;
  return (GST_VIDEO_FORMAT_INFO_FLAGS(info) & GST_VIDEO_FORMAT_FLAG_RGB) != 0;
}

void install_ingress_contract_probe(GstPad* pad, const std::string& tag, const std::string& id, bool source_is_rgb) {
  if (!pad) return;
  auto* c = new IngressContract;
  c->tag = tag;
  c->id = id;
  c->source_is_rgb = source_is_rgb;
  // The state is filled in before this call because the callback can run on a streaming thread as
  // soon as the probe is added.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_ingress_caps, c,
                    [](gpointer d) { delete static_cast<IngressContract*>(d); });
}

void install_rate_probes(GstPad* in, GstPad* video_sink, GstPad* mid, const std::string& label) {
  add_rate_probe(in, RateKind::In, label);
  add_rate_probe(video_sink, RateKind::VideoSink, label);
  add_rate_probe(mid, RateKind::Mid, label);
}

}  // namespace zentor::output_consumer
