#include "zentor/outputs/srt_output_bin.h"

#include <fmt/ranges.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "even_release.h"
#include "zentor/outputs/gst_walk.h"
#include "srt_output_stages.h"
#include "zentor/encoding/text_util.h"
#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/colour/vui_rewrite.h"
#include "zentor/core/log.h"
#include "zentor/encoding/capabilities.h"
#include "zentor/encoding/encoders.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/gst_segment.h"
#include "zentor/gst_owners.h"
#include "zentor/hdr10_sei.h"
#include "zentor/header_inject.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/output_consumer.h"

namespace zentor::output_consumer {

namespace {

using encoding::pipeline::ElementSpec;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A colour word that counts as given: trimmed, not empty, not "auto".
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = encoding::text::trim(*v);
  if (t.empty() || t == "auto") return std::nullopt;
  return std::string(t);
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = encoding::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string normalised_codec(const std::string& codec) { return codec == "hevc" ? "h265" : codec; }

// The HDR mode, nothing when absent, empty or "none".
std::optional<std::string> hdr_mode_of(const SrtOutputParams& p) {
  auto m = non_empty(p.hdr_mode);
  if (!m || *m == "none") return std::nullopt;
  return m;
}

std::optional<std::string> derived_pixel_format(const std::optional<std::uint32_t>& depth,
                                                const std::optional<std::string>& chroma) {
  std::string c = chroma ? std::string(encoding::text::trim(*chroma)) : std::string();
  const bool c420 = c == "4:2:0", c422 = c == "4:2:2", c444 = c == "4:4:4";
  if (!depth) {
    if (c420) return "NV12";
    if (c422) return "UYVY";
    return std::nullopt;
  }
  auto pick = [&](const char* f420, const char* f422, const char* f444) -> std::optional<std::string> {
    if (c422) return f422;
    if (c444) return f444;
    return f420;
  };
  switch (*depth) {
    case 8: return pick("NV12", "UYVY", "Y444");
    case 10: return pick("I420_10LE", "I422_10LE", "Y444_10LE");
    case 12: return pick("I420_12LE", "I422_12LE", "Y444_12LE");
    default: return std::nullopt;
  }
}

std::optional<std::string> raw_colorimetry(const SrtOutputParams& p, const std::optional<std::string>& hdr_mode) {
  auto transfer = given(p.colour_transfer);
  auto matrix = given(p.colour_matrix);
  if (matrix) {
    if (*matrix == "smpte170m" || *matrix == "bt470bg") return std::string("bt601");
    return colorimetry_for_transfer_matrix(transfer, matrix);
  }
  if (!hdr_mode || (*hdr_mode != "hdr10" && *hdr_mode != "hlg")) return std::nullopt;
  std::string trc = transfer ? *transfer : (*hdr_mode == "hdr10" ? "smpte2084" : "arib-std-b67");
  return colorimetry_for_transfer_matrix(trc, colour::default_matrix_for_primaries(p.colour_primaries));
}

double frame_rate_of(const SrtOutputParams& p) {
  if (p.output_frame_rate) {
    return static_cast<double>(p.output_frame_rate->num) / std::max<std::uint32_t>(p.output_frame_rate->den, 1);
  }
  if (p.frame_rate_hint) return static_cast<double>(*p.frame_rate_hint);
  return 0.0;
}

Result<ElementPtr> make(ElementSpec spec) { return encoding::pipeline::create_element(spec); }

// What the rate keeper gets: the source pictures, counted into `encoded`,
// each followed by a stand-in for the next one, and (with `hold_across_gaps`)
// before a picture that comes after a gap the picture before the gap once
// more.
//
// The stand-in: the rate keeper sends a picture on only once the next one
// has arrived (until then it cannot tell whether to repeat it), which holds
// every picture back by one picture period. The stand-in is the same picture
// stamped a nanosecond later; with it in hand the rate keeper sends the
// picture at once and keeps the stand-in. The real next picture is nearer to
// its own slot and takes the stand-in's place; across a gap the stand-in
// fills exactly the slots the picture itself would have. Only while the rate
// keeper repeats pictures: when it only drops them (set so by the host) it
// sends each picture at once anyway and would pass the stand-in on. At the
// end of the stream the rate keeper sends on what it holds at least once:
// the stand-in's slot lies past the last picture, so that one is dropped.
//
// The repeat before a gap: pictures dropped because the encoder could not
// keep up, or lost on the way in. The rate keeper fills a gap with whichever
// neighbour is nearer in time, so the later half of a gap would show the
// picture after it early (by up to half the gap, ahead of its sound); the
// picture before the gap once more, stamped just before the new one, makes
// the output hold the last picture until the next one is due.
struct RateFeed {
  std::shared_ptr<FrameMeter> encoded;
  GstElement* rate = nullptr;  // the rate keeper (the pad's parent)
  bool hold_across_gaps = false;
  GstBuffer* last = nullptr;  // one reference
  GstClockTime period = GST_CLOCK_TIME_NONE;  // from the caps
  bool feeding = false;       // a picture of ours is on its way through the pad
  bool standing_in = false;   // the rate keeper holds a stand-in
  // At the end of the stream with a stand-in held: the rate keeper's pictures
  // from this time on (none: all) stand for nothing and are dropped.
  std::atomic<bool> closing{false};
  std::atomic<GstClockTime> closing_from{GST_CLOCK_TIME_NONE};
  ~RateFeed() { forget(); }
  void forget() {
    if (last) gst_buffer_unref(last);
    last = nullptr;
  }
  bool repeats() const {
    gboolean drop_only = FALSE;
    guint64 average = 0;
    gint max_rate = G_MAXINT;
    g_object_get(rate, "drop-only", &drop_only, "average-period", &average, "max-rate", &max_rate, nullptr);
    return !drop_only && average == 0 && max_rate == G_MAXINT;
  }
};

GstClockTime picture_period(GstEvent* caps_event) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(caps_event, &caps);
  GstVideoInfo info;
  const bool known = caps && gst_video_info_from_caps(&info, caps) && info.fps_n > 0 && info.fps_d > 0;
  return known ? gst_util_uint64_scale_int(GST_SECOND, info.fps_d, info.fps_n) : GST_CLOCK_TIME_NONE;
}

// `buf` once more at `pts`, through the pad's own chain.
GstFlowReturn feed_again(RateFeed& feed, GstPad* pad, GstBuffer* buf, GstClockTime pts, GstClockTime duration) {
  GstBuffer* again = gst_buffer_copy(buf);
  GST_BUFFER_PTS(again) = pts;
  GST_BUFFER_DTS(again) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(again) = duration;
  GST_BUFFER_FLAG_UNSET(again, GST_BUFFER_FLAG_DISCONT);
  feed.feeding = true;
  const GstFlowReturn ret = gst_pad_chain(pad, again);
  feed.feeding = false;
  return ret;
}

GstPadProbeReturn rate_feed_probe(GstPad* pad, GstPadProbeInfo* info, gpointer d) {
  auto& feed = **static_cast<std::shared_ptr<RateFeed>*>(d);
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
    // A new stream, segment or format, or a flush: the last picture belongs
    // to what came before.
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    switch (GST_EVENT_TYPE(ev)) {
      case GST_EVENT_CAPS:
        feed.period = picture_period(ev);
        feed.forget();
        feed.standing_in = false;  // a new format lets go of what the rate keeper held
        break;
      case GST_EVENT_EOS:
        if (feed.standing_in) {
          // A stop of the segment is filled up to as ever; what lies beyond
          // it (or, with no stop, anything) is only the stand-in.
          GstClockTime stop = GST_CLOCK_TIME_NONE;
          if (GstEvent* seg = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(seg, &segment);
            if (segment->format == GST_FORMAT_TIME) stop = segment->stop;
            gst_event_unref(seg);
          }
          feed.closing_from = stop;
          feed.closing = true;
        }
        feed.forget();
        feed.standing_in = false;
        break;
      case GST_EVENT_FLUSH_STOP:
      case GST_EVENT_STREAM_START:
      case GST_EVENT_SEGMENT:
        feed.forget();
        feed.standing_in = false;
        feed.closing = false;
        break;
      default:
        break;
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || feed.feeding) return GST_PAD_PROBE_OK;
  feed.encoded->add(1);
  if (!GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buf);
  const GstClockTime period = feed.period;
  if (feed.hold_across_gaps) {
    if (feed.last) {
      const GstClockTime before = GST_BUFFER_PTS(feed.last);
      if (GST_CLOCK_TIME_IS_VALID(period) && pts > before + period + period / 2) {
        (void)feed_again(feed, pad, feed.last, pts - 1, 1);
      }
      gst_buffer_unref(feed.last);
    }
    feed.last = gst_buffer_ref(buf);
  }
  if (!GST_CLOCK_TIME_IS_VALID(period) || period < 2 || !feed.repeats()) return GST_PAD_PROBE_OK;
  // The picture goes in now, its stand-in right after it.
  feed.feeding = true;
  GstFlowReturn ret = gst_pad_chain(pad, gst_buffer_ref(buf));
  feed.feeding = false;
  if (ret == GST_FLOW_OK) {
    ret = feed_again(feed, pad, buf, pts + 1, period - 1);
    feed.standing_in = ret == GST_FLOW_OK;
  }
  gst_buffer_unref(buf);
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = ret;
  return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn rate_closing_probe(GstPad*, GstPadProbeInfo* info, gpointer d) {
  auto& feed = **static_cast<std::shared_ptr<RateFeed>*>(d);
  if (!feed.closing) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    const GstClockTime from = feed.closing_from;
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (!GST_CLOCK_TIME_IS_VALID(from) || !GST_CLOCK_TIME_IS_VALID(pts) || pts >= from) return GST_PAD_PROBE_DROP;
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    feed.closing = false;
  }
  return GST_PAD_PROBE_OK;
}

void feed_rate_keeper(GstElement* rate, std::shared_ptr<FrameMeter> encoded, bool hold_across_gaps) {
  PadPtr rate_in(gst_element_get_static_pad(rate, "sink"));
  PadPtr rate_out(gst_element_get_static_pad(rate, "src"));
  if (!rate_in || !rate_out) return;
  auto feed = std::make_shared<RateFeed>();
  feed->encoded = std::move(encoded);
  feed->rate = rate;
  feed->hold_across_gaps = hold_across_gaps;
  gst_pad_add_probe(rate_out.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    rate_closing_probe, new std::shared_ptr<RateFeed>(feed),
                    [](gpointer d) { delete static_cast<std::shared_ptr<RateFeed>*>(d); });
  gst_pad_add_probe(rate_in.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    rate_feed_probe, new std::shared_ptr<RateFeed>(std::move(feed)),
                    [](gpointer d) { delete static_cast<std::shared_ptr<RateFeed>*>(d); });
}

ElementSpec leaky_queue(std::uint32_t buffers, std::uint32_t bytes = 0, GstClockTime time = 0) {
  return ElementSpec::new_("queue")
      .with_uint("max-size-buffers", buffers)
      .with_uint("max-size-bytes", bytes)
      .with_str("max-size-time", std::to_string(time))
      .with_str("leaky", "downstream");
}

bool has_factory(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

bool is_encoder(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  if (!f) return false;
  const gchar* klass = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS);
  return klass && std::string_view(klass).find("Encoder") != std::string_view::npos;
}

// What the raw caps filter in front of an encoder lets through: the format
// the converter before it already receives when the encoder reads that one
// into the same pictures (the converter then has nothing to do), otherwise
// the one pinned format. Only ever one format at a time, so the converter
// never switches between alike formats on its own.
struct AlikeFormats {
  GstElement* filter = nullptr;  // weak: lives as long as the bin
  gst::CapsPtr pinned;
  std::vector<std::string> formats;  // the pinned one first
  std::string current;
};

GstPadProbeReturn alike_formats_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* a = static_cast<AlikeFormats*>(data);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  const gchar* in = caps && gst_caps_get_size(caps) > 0
                        ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "format")
                        : nullptr;
  const std::string want =
      in && std::find(a->formats.begin(), a->formats.end(), in) != a->formats.end() ? in : a->formats.front();
  if (want == a->current) return GST_PAD_PROBE_OK;
  a->current = want;
  gst::CapsPtr next(gst_caps_copy(a->pinned.get()));
  gst_caps_set_simple(next.get(), "format", G_TYPE_STRING, want.c_str(), nullptr);
  g_object_set(a->filter, "caps", next.get(), nullptr);
  return GST_PAD_PROBE_OK;
}

// Lets the raw caps filter in front of `encoder` follow its input among the
// formats the encoder reads alike (AlikeFormats), so a decoder's I420 reaches
// x264enc without a conversion.
void let_encoder_take_alike_formats(std::vector<ElementPtr>& chain, GstElement* encoder) {
  GstElement* filter = nullptr;
  GstElement* converter = nullptr;
  GstElement* previous = nullptr;
  for (auto& e : chain) {
    if (e.get() == encoder) break;
    if (factory_name_of(e.get()) == "capsfilter") {
      filter = e.get();
      converter = previous && factory_name_of(previous) == "videoconvert" ? previous : nullptr;
    }
    previous = e.get();
  }
  if (!filter || !converter) return;
  GstCaps* caps = nullptr;
  g_object_get(filter, "caps", &caps, nullptr);
  gst::CapsPtr owned(caps);
  if (!caps || gst_caps_get_size(caps) != 1) return;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const gchar* pinned = gst_structure_has_name(st, "video/x-raw") ? gst_structure_get_string(st, "format") : nullptr;
  if (!pinned) return;
  auto formats = alike_raw_formats(pinned, factory_name_of(encoder));
  if (formats.size() < 2) return;
  PadPtr sink(gst_element_get_static_pad(converter, "sink"));
  if (!sink) return;
  auto* a = new AlikeFormats{filter, std::move(owned), std::move(formats), pinned};
  gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, alike_formats_probe, a,
                    [](gpointer d) { delete static_cast<AlikeFormats*>(d); });
}

// ---- Watch probes ----

// Gaps between buffers and the rate since the last report.
struct FlowWatch {
  std::string label;    // tag + " " + consumer id
  std::string what;     // "encoder IN", "encoder OUT", "srtsink OUT"
  std::string gap_tail; // " (freeze)" or ""
  std::string unit;     // "fps" or "pkt/s"
  std::string icon;
  std::string gap_unit; // "frames" or "packets"
  GstElement* srtsink = nullptr;  // weak: lives as long as the bin
  std::shared_ptr<FrameMeter> meter;  // counts what passes, when set
  std::mutex mu;
  std::optional<Clock::time_point> last_buffer;
  Clock::time_point last_report = Clock::now();
  std::uint64_t since = 0;
  std::uint64_t total = 0;
};

std::string stats_text(GstElement* srtsink) {
  GstStructure* st = nullptr;
  g_object_get(srtsink, "stats", &st, nullptr);
  if (!st) return "stats=none";
  gchar* s = gst_structure_to_string(st);
  std::string out = s ? s : "stats=none";
  g_free(s);
  gst_structure_free(st);
  return out;
}

void watch_count(FlowWatch& w, std::uint64_t n) {
  const auto now = Clock::now();
  if (w.meter) w.meter->add(n, now);
  std::optional<std::string> gap_line;
  std::optional<std::string> rate_line;
  {
    std::lock_guard lock(w.mu);
    if (w.last_buffer && now - *w.last_buffer > 500ms) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *w.last_buffer).count();
      gap_line = fmt::format("[native-worker] ⚠️ {} {} GAP: {}ms with no {}{}", w.label, w.what, ms, w.gap_unit,
                             w.gap_tail);
    }
    w.last_buffer = now;
    w.since += n;
    w.total += n;
    auto elapsed = now - w.last_report;
    if (elapsed >= 2s) {
      double rate = static_cast<double>(w.since) / std::chrono::duration<double>(elapsed).count();
      rate_line = fmt::format("[native-worker] {} {} {}: ~{:.1f} {} (total {})", w.icon, w.label, w.what, rate, w.unit,
                              w.total);
      w.since = 0;
      w.last_report = now;
    }
  }
  if (gap_line) log::line(*gap_line);
  if (rate_line) {
    if (w.srtsink) *rate_line += " | " + stats_text(w.srtsink);
    log::line(*rate_line);
  }
}

GstPadProbeReturn flow_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* w = static_cast<FlowWatch*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    watch_count(*w, 1);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    watch_count(*w, gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
  } else if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS && w->what == "encoder IN") {
      log::linef("[native-worker] 🔧 {} encoder IN CAPS event (renegotiation)", w->label);
    }
  }
  return GST_PAD_PROBE_OK;
}

void add_flow_watch(GstPad* pad, FlowWatch* w, bool events) {
  auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                           (events ? GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM : 0));
  gst_pad_add_probe(pad, mask, flow_probe, w, [](gpointer p) { delete static_cast<FlowWatch*>(p); });
}

// ---- Reconnect and keyframe cadence ----

struct Cadence {
  std::mutex mu;
  std::optional<std::uint64_t> last_packets;
  std::optional<Clock::time_point> last_check;
  bool reconnected = false;
  std::optional<std::uint64_t> period_index;
  GstSegment segment{};
  bool have_segment = false;
  GstClockTime period = GST_SECOND;
};

struct ReconnectWatch {
  std::shared_ptr<Cadence> cadence;
  GstElement* srtsink = nullptr;  // weak
  std::string label;
};

std::optional<std::uint64_t> packets_sent(GstElement* srtsink) {
  GstStructure* st = nullptr;
  g_object_get(srtsink, "stats", &st, nullptr);
  if (!st) return std::nullopt;
  std::optional<std::uint64_t> out;
  gint64 i64 = 0;
  guint64 u64 = 0;
  if (gst_structure_get_int64(st, "packets-sent", &i64)) {
    out = static_cast<std::uint64_t>(std::max<gint64>(i64, 0));
  } else if (gst_structure_get_uint64(st, "packets-sent", &u64)) {
    out = u64;
  }
  gst_structure_free(st);
  return out;
}

GstPadProbeReturn reconnect_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* w = static_cast<ReconnectWatch*>(data);
  const auto now = Clock::now();
  {
    std::lock_guard lock(w->cadence->mu);
    if (w->cadence->last_check && now - *w->cadence->last_check < 100ms) return GST_PAD_PROBE_OK;
    w->cadence->last_check = now;
  }
  auto sent = packets_sent(w->srtsink);
  if (!sent) return GST_PAD_PROBE_OK;
  bool reconnected = false;
  {
    std::lock_guard lock(w->cadence->mu);
    if (w->cadence->last_packets && *sent < *w->cadence->last_packets) {
      w->cadence->reconnected = true;
      reconnected = true;
    }
    w->cadence->last_packets = sent;
  }
  if (reconnected) log::linef("[native-worker] [SRT] {} reconnected: the next frame is an IDR", w->label);
  return GST_PAD_PROBE_OK;
}

// Raises the key-frame flag for a caller that joined a listening sink. Its
// statistics restart inside "callers", so a falling packet count would not
// show it; the sink says so itself.
struct CallerWatch {
  std::shared_ptr<Cadence> cadence;
  std::string label;
  std::atomic<int> callers{0};
};

void on_caller_added(GstElement*, gint, gpointer /* GSocketAddress */, gpointer data) {
  auto* w = static_cast<CallerWatch*>(data);
  {
    std::lock_guard lock(w->cadence->mu);
    w->cadence->reconnected = true;
  }
  if (w->callers.fetch_add(1) > 0) {
    log::linef("[native-worker] [SRT] {} reconnected: the next frame is an IDR", w->label);
  }
}

// ---- First call of a calling sink ----

// The SRT library gives a call 3 s to be answered; a window is counted from
// the first buffer after the call began, so it always covers the call.
constexpr auto kCallWindow = 4s;

struct FirstCall {
  GstElement* srtsink = nullptr;  // weak: lives as long as the bin
  std::string label;
  std::function<void()> on_connected;
  std::function<void()> on_held;
  std::atomic<bool> done{false};
  // Streaming thread only.
  std::optional<Clock::time_point> window_start;
  std::optional<Clock::time_point> last_look;
  bool held = false;
  // After a held output's receiver answered: until the next key frame, so
  // that the receiver's stream begins with one.
  std::optional<Clock::time_point> awaiting_key_since;
};

// True when transport-stream data holds the start of a video key frame: a
// packet that starts a video PES (stream id 0xE0-0xEF) and whose adaptation
// field marks a random access point, as the multiplexer writes key frames.
bool starts_video_key_frame(const guint8* d, gsize n) {
  constexpr gsize kPacket = 188;
  for (gsize off = 0; off + kPacket <= n; off += kPacket) {
    const guint8* p = d + off;
    if (p[0] != 0x47 || !(p[1] & 0x40)) continue;  // sync byte, start of a PES
    if (((p[3] >> 4) & 3) != 3) continue;           // adaptation field and payload
    const gsize field = p[4];
    if (field < 1 || 5 + field + 4 > kPacket || !(p[5] & 0x40)) continue;  // random access
    const guint8* pes = p + 5 + field;
    if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0) return true;
  }
  return false;
}

bool holds_video_key_frame(GstPadProbeInfo* info) {
  auto one = [](GstBuffer* buf) {
    gst::ReadMap map(buf);
    return map.ok() && starts_video_key_frame(map.data(), map.size());
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return one(GST_PAD_PROBE_INFO_BUFFER(info));
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  for (guint i = 0; list && i < gst_buffer_list_length(list); ++i) {
    if (one(gst_buffer_list_get(list, i))) return true;
  }
  return false;
}

bool sink_connected(GstElement* srtsink) {
  GstStructure* st = nullptr;
  g_object_get(srtsink, "stats", &st, nullptr);
  bool connected = srt_endpoint::srt_stats_connected(st);
  if (st) gst_structure_free(st);
  return connected;
}

// A new call: the sink closes the unanswered one when it goes to NULL and
// calls again when it leaves it. Its pad forgets the stream's sticky events
// on the way, so they are handed over again before the next buffer.
void call_again(GstElement* srtsink, GstPad* upstream) {
  gst_element_set_state(srtsink, GST_STATE_NULL);
  gst_element_set_state(srtsink, GST_STATE_PLAYING);
  PadPtr sink_pad(gst_element_get_static_pad(srtsink, "sink"));
  gst_pad_sticky_events_foreach(
      upstream,
      [](GstPad*, GstEvent** event, gpointer pad) -> gboolean {
        if (GST_EVENT_TYPE(*event) != GST_EVENT_EOS) gst_pad_send_event(GST_PAD(pad), gst_event_ref(*event));
        return TRUE;
      },
      sink_pad.get());
}

// Runs on the streaming thread of the element that feeds the sink: while no
// receiver has answered, buffers stop here, and every window without an
// answer starts a new call. Once a held output is answered, its data waits
// for the next key frame (asked for through `on_connected`; at most one
// window), so the receiver's first picture decodes.
GstPadProbeReturn first_call_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* f = static_cast<FirstCall*>(data);
  if (f->done.load(std::memory_order_acquire)) return GST_PAD_PROBE_OK;
  const auto now = Clock::now();
  if (f->awaiting_key_since) {
    if (!holds_video_key_frame(info) && now - *f->awaiting_key_since < kCallWindow) return GST_PAD_PROBE_DROP;
    f->done.store(true, std::memory_order_release);
    log::linef("[native-worker] [SRT] {} receiver answered: output flowing", f->label);
    return GST_PAD_PROBE_OK;
  }
  if (!f->window_start) f->window_start = now;
  // Reading the statistics is not free: at most every 20 ms.
  if (!f->last_look || now - *f->last_look >= 20ms) {
    f->last_look = now;
    if (sink_connected(f->srtsink)) {
      if (!f->held) {
        f->done.store(true, std::memory_order_release);
        return GST_PAD_PROBE_OK;
      }
      if (f->on_connected) f->on_connected();
      f->awaiting_key_since = now;
      return first_call_probe(pad, info, data);
    }
  }
  if (!f->held) {
    f->held = true;
    log::linef("[native-worker] [SRT] {} no receiver answers yet: output held, calling again every {} s", f->label,
               std::chrono::duration_cast<std::chrono::seconds>(kCallWindow).count());
    if (f->on_held) f->on_held();
  }
  if (now - *f->window_start >= kCallWindow) {
    call_again(f->srtsink, pad);
    f->window_start = now;
  }
  return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn keyframe_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  Cadence* c = static_cast<std::shared_ptr<Cadence>*>(data)->get();
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
      const GstSegment* seg = nullptr;
      gst_event_parse_segment(ev, &seg);
      std::lock_guard lock(c->mu);
      gst_segment_copy_into(seg, &c->segment);
      c->have_segment = true;
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  GstClockTime running = GST_CLOCK_TIME_NONE;
  bool force = false;
  {
    std::lock_guard lock(c->mu);
    if (!c->have_segment || c->segment.format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
    running = gst_segment_to_running_time(&c->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_PAD_PROBE_OK;
    GstClockTime half = GST_BUFFER_DURATION_IS_VALID(buf) ? GST_BUFFER_DURATION(buf) / 2 : 0;
    std::uint64_t index = (running + half) / c->period;
    if (!c->period_index) {
      c->period_index = index;
    } else {
      if (index > *c->period_index || c->reconnected) force = true;
      c->reconnected = false;
      c->period_index = index;
    }
  }
  if (force) {
    // The request goes in just before the buffer it is meant for, so it is
    // sent "as soon as possible" (no running time): GStreamer's encoder base
    // compares a timed request with the last key unit's running time on its
    // output side, which encoders shift (x264enc/x265enc by 1000 h), and so
    // drops every timed request after the first as already satisfied.
    GstEvent* ev = gst_video_event_new_downstream_force_key_unit(GST_BUFFER_PTS(buf), GST_CLOCK_TIME_NONE,
                                                                 GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_pad_send_event(pad, ev);
  }
  return GST_PAD_PROBE_OK;
}

// ---- Audio encoder priming ----

// Takes an encoder's priming off its output timestamps, so the first sample
// of the signal keeps the instant it had at the encoder's input.
GstPadProbeReturn priming_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto samples = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || !GST_BUFFER_PTS_IS_VALID(buf)) return GST_PAD_PROBE_OK;
  gint rate = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    if (gst_caps_get_size(caps) > 0) gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
    gst_caps_unref(caps);
  }
  if (rate <= 0) return GST_PAD_PROBE_OK;
  const GstClockTime shift = gst_util_uint64_scale_int(samples, GST_SECOND, rate);
  // A frame that would start before its segment (the priming itself, when
  // the sound starts with the segment) is left out: clamped, it would share
  // its time with the next frame.
  if (GST_BUFFER_PTS(buf) < gst::segment_start(pad) + shift) return GST_PAD_PROBE_DROP;
  buf = gst_buffer_make_writable(buf);
  GST_BUFFER_PTS(buf) -= shift;
  if (GST_BUFFER_DTS_IS_VALID(buf)) {
    GST_BUFFER_DTS(buf) = GST_BUFFER_DTS(buf) >= shift ? GST_BUFFER_DTS(buf) - shift : GST_BUFFER_PTS(buf);
  }
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

// ---- Coded audio in decoding order ----

// Coded sound reaches the multiplexer only in decoding order. The sound an
// input hands over may step back in time (its timeline re-anchored after a
// break or a sender restart, a decoder started over); an encoder that
// follows its input's timestamps then gives out frames that start before
// the last one it gave out, and the transport stream would carry decoding
// times that run backwards, which receivers and muxers downstream refuse.
// Such a frame is left out: it holds sound of an instant already sent.
struct CodedOrder {
  std::mutex mu;
  std::optional<GstClockTime> last;  // running time of the last frame let through
};

GstPadProbeReturn coded_order_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* order = static_cast<CodedOrder*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
      std::lock_guard lock(order->mu);
      order->last.reset();  // running time starts over
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  auto rt = gst::running_time(pad, GST_BUFFER_DTS_IS_VALID(buf) ? GST_BUFFER_DTS(buf) : GST_BUFFER_PTS(buf));
  if (!rt) return GST_PAD_PROBE_OK;
  std::lock_guard lock(order->mu);
  if (order->last && *rt <= *order->last) return GST_PAD_PROBE_DROP;
  order->last = *rt;
  return GST_PAD_PROBE_OK;
}

void keep_coded_audio_in_order(GstPad* coded) {
  gst_pad_add_probe(coded, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    coded_order_probe, new CodedOrder(), [](gpointer d) { delete static_cast<CodedOrder*>(d); });
}

// ---- HDR10 static metadata that follows the source ----

// An HDR10 output without a mastering display or light level of its own
// carries the source's, as the decoded caps bring them (the values the
// input's colour event reports), and the defaults only when the source has
// none. The software encoders take their static metadata once, from their
// option string, before they know the caps; so they are left without it and
// a stage after the encoder writes the SEI of whatever is known when each
// random-access picture passes.
struct FollowedHdr {
  std::mutex mu;
  encoding::MasteringDisplay md;  // what goes out now
  bool display_given = false;     // the command's own values stay
  bool light_given = false;
  std::string label;
};

GstPadProbeReturn followed_hdr_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* f = static_cast<std::shared_ptr<FollowedHdr>*>(data)->get();
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  if (!caps) return GST_PAD_PROBE_OK;
  GstVideoMasteringDisplayInfo d;
  GstVideoContentLightLevel l;
  const bool have_display = gst_video_mastering_display_info_from_caps(&d, caps);
  const bool have_light = gst_video_content_light_level_from_caps(&l, caps);
  bool changed = false;
  encoding::MasteringDisplay now;
  {
    std::lock_guard lock(f->mu);
    encoding::MasteringDisplay md = f->md;
    if (have_display && !f->display_given) {
      // The caps keep the primaries in the order red, green, blue.
      md.red_x = d.display_primaries[0].x, md.red_y = d.display_primaries[0].y;
      md.green_x = d.display_primaries[1].x, md.green_y = d.display_primaries[1].y;
      md.blue_x = d.display_primaries[2].x, md.blue_y = d.display_primaries[2].y;
      md.white_x = d.white_point.x, md.white_y = d.white_point.y;
      md.max_luminance = d.max_display_mastering_luminance;
      md.min_luminance = d.min_display_mastering_luminance;
    }
    if (have_light && !f->light_given) {
      md.max_cll = l.max_content_light_level;
      md.max_fall = l.max_frame_average_light_level;
    }
    changed = !(md == f->md);
    f->md = md;
    now = md;
  }
  if (changed) {
    log::linef("{} HDR10 static metadata follows the source: G({},{})B({},{})R({},{})WP({},{})L({},{}) light {},{}",
               f->label, now.green_x, now.green_y, now.blue_x, now.blue_y, now.red_x, now.red_y, now.white_x,
               now.white_y, now.max_luminance, now.min_luminance, now.max_cll, now.max_fall);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn followed_hdr_sei_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* f = static_cast<std::shared_ptr<FollowedHdr>*>(data)->get();
  encoding::MasteringDisplay md;
  {
    std::lock_guard lock(f->mu);
    md = f->md;
  }
  return header_inject::rewrite_probe_buffer(
      info, [&](header_inject::ByteView au) { return hdr10_sei::insert_hdr10_sei(au, md); });
}

// `options` (colon-separated) without the settings named `keys`.
std::string without_options(const std::string& options, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= options.size()) {
    const auto colon = options.find(':', start);
    std::string piece = options.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string_view name = std::string_view(piece).substr(0, piece.find('='));
    if (!piece.empty() && std::find(keys.begin(), keys.end(), name) == keys.end()) kept.push_back(std::move(piece));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fmt::format("{}", fmt::join(kept, ":"));
}

// ---- Audio layout ----

// Keeps the sound the encoder gets in the layout (rate, channels) it first
// agreed on. An input whose decoder is re-created
// (damage on the link, a sender restart) may come back with its tracks in
// another shape; the encoder, the multiplexer and the receivers would have
// to start over on a new layout, and AAC encoders refuse to. The converter
// before the filter brings the new audio to the first layout instead.
struct AudioLayout {
  GstElement* filter = nullptr;  // weak: lives as long as the bin
  std::atomic<bool> fixed{false};
};

GstPadProbeReturn audio_layout_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* a = static_cast<AudioLayout*>(data);
  if (a->fixed.load()) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  gint rate = 0, channels = 0;
  if (!gst_structure_get_int(st, "rate", &rate) || !gst_structure_get_int(st, "channels", &channels)) {
    return GST_PAD_PROBE_OK;
  }
  gst::CapsPtr layout(gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, channels,
                                          nullptr));
  guint64 mask = 0;
  if (gst_structure_get(st, "channel-mask", GST_TYPE_BITMASK, &mask, nullptr)) {
    gst_caps_set_simple(layout.get(), "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  }
  g_object_set(a->filter, "caps", layout.get(), nullptr);
  a->fixed.store(true);
  return GST_PAD_PROBE_OK;
}

void keep_first_audio_layout(GstPad* audio_in, GstElement* filter) {
  auto* a = new AudioLayout{filter, {}};
  gst_pad_add_probe(audio_in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, audio_layout_probe, a,
                    [](gpointer d) { delete static_cast<AudioLayout*>(d); });
}

}  // namespace

void hold_until_first_call_ends(GstElement* srtsink, const std::string& label, std::function<void()> on_connected,
                                std::function<void()> on_held) {
  gint mode = 0;
  g_object_get(srtsink, "mode", &mode, nullptr);
  if (mode != 1 && mode != 3) return;  // caller, rendezvous
  PadPtr sink_pad(gst_element_get_static_pad(srtsink, "sink"));
  PadPtr upstream(sink_pad ? gst_pad_get_peer(sink_pad.get()) : nullptr);
  if (!upstream) return;
  // On the upstream side: a dropped buffer there never meets the sink.
  auto* f = new FirstCall();
  f->srtsink = srtsink;
  f->label = label;
  f->on_connected = std::move(on_connected);
  f->on_held = std::move(on_held);
  gst_pad_add_probe(upstream.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    first_call_probe, f, [](gpointer d) { delete static_cast<FirstCall*>(d); });
}

std::vector<std::string> alike_raw_formats(const std::string& pinned, std::string_view encoder) {
  std::vector<std::string> out{pinned};
  for (std::uint32_t depth : {8u, 10u, 12u}) {
    for (const char* chroma : {"4:2:0", "4:2:2", "4:4:4"}) {
      const auto& row = encoding::preferred_raw_formats(depth, chroma);
      if (std::find(row.begin(), row.end(), pinned) == row.end()) continue;
      const auto accepted = encoding::accepted_raw_formats(encoder);
      for (const auto& f : row) {
        if (f != pinned && std::find(accepted.begin(), accepted.end(), f) != accepted.end()) out.push_back(f);
      }
      return out;
    }
  }
  return out;
}

LastTimecode new_last_timecode() { return std::make_shared<Guarded<std::optional<std::string>>>(); }

std::uint32_t keyframe_interval_for(const std::string& profile, double rate) {
  const bool live = profile == "low-latency-live";
  double frames = live ? std::round(rate) : std::round(2.0 * rate);
  if (!(frames >= 1.0)) return live ? 120 : 240;
  return static_cast<std::uint32_t>(std::min(frames, 1e9));
}

Json srt_encoder_options(const SrtOutputParams& p) {
  Json o = Json::object();
  const std::string codec = normalised_codec(p.codec);
  if (auto pe = given(p.preferred_encoder)) o["preferred_encoder"] = *pe;
  if (p.pixel_format) {
    o["pixel_format"] = *p.pixel_format;
  } else if (auto f = derived_pixel_format(p.bit_depth, p.chroma)) {
    o["pixel_format"] = *f;
  }
  if (p.bit_depth) o["bit_depth"] = *p.bit_depth;
  if (p.chroma) o["chroma"] = *p.chroma;
  if (p.rate_control) o["rate_control"] = *p.rate_control;
  if (p.h26x_profile) o["h26x_profile"] = *p.h26x_profile;

  auto hdr = hdr_mode_of(p);
  if (hdr) {
    o["hdr_mode"] = *hdr;
    if (*hdr == "hdr10" && codec == "h265") o["hdr10_sei_injection"] = true;
    if (auto md = non_empty(p.mastering_display)) o["mastering_display"] = *md;
    if (auto cll = non_empty(p.max_cll)) o["max_cll"] = *cll;
    if (auto v = given(p.colour_primaries)) o["color_primaries"] = *v;
    if (auto v = given(p.colour_transfer)) o["color_transfer"] = *v;
    if (auto v = given(p.colour_matrix)) o["color_matrix"] = *v;
  } else {
    auto codes = colour::requested_vui_codes(given(p.colour_primaries), given(p.colour_transfer),
                                             given(p.colour_matrix), p.colour_range);
    if (codes.primaries && codes.transfer && codes.matrix) {
      o["colour_primaries_iso"] = *codes.primaries;
      o["colour_transfer_iso"] = *codes.transfer;
      o["colour_matrix_iso"] = *codes.matrix;
      if (codes.range != colour::RangeRequest::NotStated) {
        o["colour_range"] = codes.range == colour::RangeRequest::Full ? "full" : "limited";
      }
    }
  }
  // The requested range applies to other codecs only: H.26x outputs are
  // always limited.
  o["color_range"] = "limited";
  // The encoder builder appends ",colorimetry=" and the name to its raw caps.
  if (auto name = raw_colorimetry(p, hdr)) o["raw_colorimetry"] = *name;
  o["keyframe_interval"] = keyframe_interval_for(p.profile, frame_rate_of(p));
  return o;
}

ElementPtr find_srtsink(const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    if (!e) continue;
    if (factory_name_of(e) == "srtsink") return ElementPtr(GST_ELEMENT(gst_object_ref(e)));
    if (!GST_IS_BIN(e)) continue;
    for (auto& child : elements_below(GST_BIN(e))) {
      if (factory_name_of(child.get()) == "srtsink") return std::move(child);
    }
  }
  return nullptr;
}

Result<SrtOutputBin> build_srt_output_bin(const SrtOutputParams& p) {
  const std::string& id = p.consumer_id;
  const std::string codec = normalised_codec(p.codec);
  const auto hc = codec == "h265" ? header_inject::Codec::H265 : header_inject::Codec::H264;
  auto hdr = hdr_mode_of(p);
  auto transfer = given(p.colour_transfer);
  auto matrix = given(p.colour_matrix);

  // 1. Colour request checks.
  if (hdr && *hdr == "hdr10" && transfer && *transfer != "smpte2084") {
    return Error(
        "SRT HDR10 static metadata requires SMPTE ST 2084 (PQ) transfer; select PQ or remove HDR10 mode");
  }
  if (auto r = check_srt_output_colour(transfer, matrix); !r) return r.error();

  // 2. The bin.
  ElementPtr bin = encoding::adopt_element(gst_bin_new(("srt_consumer_bin_" + id).c_str()));
  std::vector<ElementPtr> video;  // link order

  // 3. Input queue.
  // The queues hold what arrives in a burst (a sender that sends in bursts,
  // audio interleaved late, the multiplexer releasing what it held for the
  // other stream) and drop only when the output really stalls: two seconds
  // of sound and two seconds of the coded stream after the multiplexer, but
  // raw pictures only briefly (see kRawPictureQueueTime): they are large, and
  // every one held is latency.
  auto in_queue = make(leaky_queue(0, kRawPictureQueueBytes, kRawPictureQueueTime));
  if (!in_queue) return in_queue.error();
  GstElement* input_queue = in_queue->get();
  video.push_back(std::move(in_queue.value()));

  // 5. Deinterlacing.
  std::vector<ElementPtr> deint;
  if (has_factory("deinterlace")) {
    auto d = make(ElementSpec::new_("deinterlace")
                      .with_name("srtdeint_" + id)
                      .with_str("mode", "auto")
                      .with_str("fields", "top"));
    if (d) {
      log::linef(
          "[output-consumer] {} deinterlacer=deinterlace mode=auto fields=top (interlaced→25p rate-preserving, "
          "progressive passthrough)",
          id);
      deint.push_back(std::move(d.value()));
    } else {
      log::linef(
          "[output-consumer] deinterlace build failed ({}); interlaced sources will not stream on this build "
          "(progressive unaffected)",
          d.error().full_text());
    }
  } else if (has_factory("avdeinterlace")) {
    auto conv = make(ElementSpec::new_("videoconvert").with_name("srtdeintconv_" + id));
    auto d = make(ElementSpec::new_("avdeinterlace").with_name("srtdeint_" + id));
    if (conv && d) {
      deint.push_back(std::move(conv.value()));
      deint.push_back(std::move(d.value()));
    } else {
      log::line(
          "[output-consumer] avdeinterlace stage build failed; interlaced sources will not stream on this build "
          "(progressive unaffected)");
    }
  } else {
    log::line(
        "[output-consumer] no deinterlacer (deinterlace/avdeinterlace) in this build; interlaced sources will not "
        "stream (progressive unaffected)");
  }
  if (!deint.empty()) {
    // Lets the deinterlacer and the encoder run on their own threads. It
    // holds a couple of pictures and then waits, so a backlog stays in the
    // input queue, the one place that bounds (and drops) raw pictures.
    auto q = make(ElementSpec::new_("queue")
                      .with_name("srtdeintq_" + id)
                      .with_uint("max-size-buffers", kDeinterlaceQueuePictures)
                      .with_uint("max-size-bytes", 0)
                      .with_str("max-size-time", "0"));
    if (q) {
      deint.push_back(std::move(q.value()));
    } else {
      log::linef("[output-consumer] deinterlace decouple queue build failed ({}); deinterlacer runs inline with the "
                 "encoder",
                 q.error().full_text());
    }
  }
  for (auto& e : deint) video.push_back(std::move(e));

  // 4. Rate.
  auto rate = make(ElementSpec::new_("videorate")
                       .with_name("srtrate_" + id)
                       .with_bool("skip-to-first", true)
                       .with_bool("drop-only", false));
  if (!rate) return rate.error();
  GstElement* rate_el = rate->get();
  video.push_back(std::move(rate.value()));

  // 16 (part). Frame-rate caps.
  if (p.output_frame_rate) {
    auto caps = make(encoding::pipeline::capsfilter_spec(fmt::format(
                         "video/x-raw,framerate={}/{}", p.output_frame_rate->num,
                         std::max<std::uint32_t>(p.output_frame_rate->den, 1)))
                         .with_name("fpscaps_" + id));
    if (!caps) return caps.error();
    video.push_back(std::move(caps.value()));
  }

  // 7. Timecode stamping.
  const bool stamping = p.timecode_mode && *p.timecode_mode != "source" && *p.timecode_mode != "none";
  if (stamping) {
    using encoding::TcStamperSource;
    const bool rtc = p.tc_stamper_source == TcStamperSource::Rtc;
    auto spec = ElementSpec::new_("timecodestamper")
                    .with_name("tcstamp_" + id)
                    .with_str("source", rtc ? "rtc" : "internal")
                    .with_str("set", p.tc_stamper_source == TcStamperSource::App ? "never" : "always");
    if (p.timecode_offset) {
      spec = std::move(spec).with_int("timecode-offset", static_cast<std::int32_t>(std::clamp<std::int64_t>(
                                                             *p.timecode_offset, INT32_MIN, INT32_MAX)));
    }
    auto tc = make(std::move(spec));
    if (!tc) return tc.error();
    video.push_back(std::move(tc.value()));
  }

  // 16. Colour chain and scaling.
  if (p.colour_transform) {
    std::optional<std::string> out_format = p.pixel_format;
    if (!out_format) out_format = derived_pixel_format(p.bit_depth, p.chroma);
    auto depth = static_cast<std::uint8_t>(p.bit_depth.value_or(8));
    auto chain = stages::colour_chain(id, *p.colour_transform, depth, out_format);
    if (!chain) return chain.error();
    for (auto& e : chain.value()) video.push_back(std::move(e));
    colour::provide_gl_display(bin.get());
  }
  if (p.target_width && p.target_height) {
    auto scale = make(ElementSpec::new_("videoscale").with_name("scale_" + id).with_uint("n-threads", 4));
    if (!scale) return scale.error();
    auto caps = make(encoding::pipeline::capsfilter_spec(
                         fmt::format("video/x-raw,width={},height={}", *p.target_width, *p.target_height))
                         .with_name("scalecaps_" + id));
    if (!caps) return caps.error();
    video.push_back(std::move(scale.value()));
    video.push_back(std::move(caps.value()));
  }

  // 6. Video encoder.
  Json options = srt_encoder_options(p);
  auto enc = encoding::create_video_encoder(p.profile, codec, p.bitrate, &options);
  if (!enc) {
    return Error(fmt::format("{} video encoder creation failed for {}: {}", p.tag, id, enc.error().full_text()));
  }
  GstElement* encoder = nullptr;
  for (auto& e : enc->elements) {
    if (!encoder && is_encoder(e.get())) encoder = e.get();
  }
  if (encoder) let_encoder_take_alike_formats(enc->elements, encoder);
  std::shared_ptr<FollowedHdr> followed;
  if (encoder && codec == "h265" && factory_name_of(encoder) == "x265enc" && hdr && *hdr == "hdr10" &&
      (!non_empty(p.mastering_display) || !non_empty(p.max_cll))) {
    auto start = encoding::parse_mastering_display(non_empty(p.mastering_display), non_empty(p.max_cll));
    if (!start) return Error(fmt::format("{} {} for {}", p.tag, start.error().full_text(), id));
    followed = std::make_shared<FollowedHdr>();
    followed->md = start.value();
    followed->display_given = non_empty(p.mastering_display).has_value();
    followed->light_given = non_empty(p.max_cll).has_value();
    followed->label = p.tag + " " + id;
    gchar* options = nullptr;
    g_object_get(encoder, "option-string", &options, nullptr);
    const std::string kept = without_options(options ? options : "", {"master-display", "max-cll"});
    g_free(options);
    g_object_set(encoder, "option-string", kept.c_str(), nullptr);
    if (PadPtr in(gst_element_get_static_pad(encoder, "sink")); in) {
      gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, followed_hdr_caps_probe,
                        new std::shared_ptr<FollowedHdr>(followed),
                        [](gpointer d) { delete static_cast<std::shared_ptr<FollowedHdr>*>(d); });
    }
  }
  GstElement* first_encoder_element = enc->elements.front().get();
  for (auto& e : enc->elements) video.push_back(std::move(e));
  const bool hw_hdr10 = enc->hdr10_sei_injection;

  // 9. Frame-rate state.
  std::optional<fps_state::Rational> hint;
  if (p.frame_rate_hint) hint = fps_state::Rational{std::max<std::uint32_t>(*p.frame_rate_hint, 1), 1};
  auto fps = fps_state::FpsState::new_shared(hint, std::nullopt);
  if (p.output_frame_rate) {
    fps->lock()->set_override(p.output_frame_rate->num, p.output_frame_rate->den);
    auto r = fps->lock()->resolve();
    log::linef("{} output fps override {}/{} (~{:.3f}) for {}", p.tag, r.num, r.den,
               static_cast<double>(r.num) / r.den, id);
  }

  // 10. Header injection.
  auto inject = make(ElementSpec::new_("identity").with_name("hdr_inject_" + id));
  if (!inject) return inject.error();
  header_inject::install_header_probe(inject->get(), hc, [fps] {
    auto r = fps->lock()->resolve();
    return header_inject::FrameRate{static_cast<std::int32_t>(r.num), static_cast<std::int32_t>(r.den)};
  });
  if (GstPad* sink = gst_element_get_static_pad(inject->get(), "sink")) {
    fps_state::install_caps_probe(sink, p.tag + " " + id, fps);
    gst_object_unref(sink);
  }
  video.push_back(std::move(inject.value()));

  // 11. Colour VUI rewrite.
  std::optional<vui_rewrite::ColourDescription> vui;
  if (hw_hdr10) {
    auto pq = colour::pq_colour_request(p.colour_primaries, p.colour_transfer, p.colour_matrix, p.colour_range);
    if (!pq) return Error(fmt::format("{} hardware HDR10 route selected for {} without a representable colour", p.tag, id));
    vui = vui_rewrite::ColourDescription{pq->primaries, pq->transfer, pq->matrix, pq->full_range};
  } else if (p.colour_metadata_mode && *p.colour_metadata_mode == "rewrite") {
    auto codes = colour::requested_vui_codes(given(p.colour_primaries), transfer, matrix, p.colour_range);
    if (codes.primaries && codes.transfer && codes.matrix) {
      vui = vui_rewrite::ColourDescription{codes.primaries, codes.transfer, codes.matrix,
                                           codes.range == colour::RangeRequest::Full};
    }
  }
  if (vui) {
    auto stage = make(ElementSpec::new_("identity").with_name("colour_vui_" + id));
    if (!stage) return stage.error();
    vui_rewrite::install_colour_vui_probe(stage->get(), hc, *vui);
    video.push_back(std::move(stage.value()));
  }

  // 8. HDR10 SEI stage on the hardware route.
  if (hw_hdr10) {
    auto md = encoding::parse_mastering_display(non_empty(p.mastering_display), non_empty(p.max_cll));
    if (!md) return Error(fmt::format("{} {} for {}", p.tag, md.error().full_text(), id));
    auto stage = make(ElementSpec::new_("identity").with_name("hdr10_sei_" + id));
    if (!stage) return stage.error();
    stages::install_hdr10_sei(stage->get(), hc, md.value());
    log::linef("{} HDR10 hardware route: injecting ST 2086 + MaxCLL/MaxFALL SEI for {}", p.tag, id);
    video.push_back(std::move(stage.value()));
  }

  // The HDR10 SEI of an output that follows its source's static metadata.
  if (followed) {
    auto stage = make(ElementSpec::new_("identity").with_name("hdr10_sei_" + id));
    if (!stage) return stage.error();
    if (PadPtr out(gst_element_get_static_pad(stage->get(), "src")); out) {
      gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, followed_hdr_sei_probe,
                        new std::shared_ptr<FollowedHdr>(followed),
                        [](gpointer d) { delete static_cast<std::shared_ptr<FollowedHdr>*>(d); });
    }
    video.push_back(std::move(stage.value()));
  }

  // 12. Timecode SEI stage.
  LastTimecode last_tc = new_last_timecode();
  if (stamping) {
    auto stage = make(ElementSpec::new_("identity").with_name("tc_sei_" + id));
    if (!stage) return stage.error();
    stages::install_tc_sei(stage->get(), hc, p.tc_stamper_source, fps, last_tc,
                           std::max<std::int64_t>(p.timecode_offset.value_or(0), 0));
    video.push_back(std::move(stage.value()));
  }

  // 13. Multiplexer.
  auto mux = make(ElementSpec::new_("mpegtsmux").with_name("mux_" + id).with_int("alignment", 7));
  if (!mux) return mux.error();
  GstElement* mux_el = mux->get();
  const auto two_seconds_of_stream = std::clamp<std::uint64_t>(p.bitrate / 4, 1u << 20, 64u << 20);
  // With sound, the coded pictures wait here for the sound of their instant
  // (even_release.h), on this queue's thread so the encoder never waits.
  GstElement* pictures_to_mux = nullptr;
  if (p.include_audio) {
    auto q = make(leaky_queue(0, static_cast<std::uint32_t>(two_seconds_of_stream)).with_name("evenq_" + id));
    if (!q) return q.error();
    pictures_to_mux = q->get();
    video.push_back(std::move(q.value()));
  }
  auto mux_queue = make(leaky_queue(0, static_cast<std::uint32_t>(two_seconds_of_stream)));
  if (!mux_queue) return mux_queue.error();

  // 14. Destination.
  if (auto port = srt_endpoint::check_srt_port(p.srt_url, "srtUrl"); !port) return port.error();
  auto resolved = srt_endpoint::parse_srt_url(p.srt_url, 2000ms);
  if (!resolved) return Error(resolved.error().display());
  if (resolved.value().was_rewritten()) {
    log::linef("[native-worker] [SRT] {} destination pre-resolved to a literal address", id);
  }
  auto sink_spec = ElementSpec::new_("srtsink")
                       .with_string("uri", srt_endpoint::gst_uri_text(resolved.value().url))
                       .with_int("latency", static_cast<std::int32_t>(std::min<std::uint32_t>(p.latency_ms, INT32_MAX)))
                       .with_bool("wait-for-connection", false)
                       .with_bool("sync", false);
  if (p.passphrase && !p.passphrase->empty()) sink_spec = std::move(sink_spec).with_string("passphrase", *p.passphrase);
  auto sink = make(std::move(sink_spec));
  if (!sink) return sink.error();
  GstElement* srtsink = sink->get();

  // 15. Audio.
  std::vector<ElementPtr> audio;
  GstElement* audio_queue = nullptr;
  std::uint32_t audio_priming = 0;
  GstElement* audio_layout = nullptr;  // owned by the bin
  GstElement* audio_encoder = nullptr;  // owned by the bin
  if (p.include_audio) {
    auto q = make(leaky_queue(0, 0, 2 * GST_SECOND));
    if (!q) return q.error();
    audio_queue = q->get();
    audio.push_back(std::move(q.value()));
    if (p.audio_level_db != 0.0) {
      double volume = std::pow(10.0, p.audio_level_db / 20.0);
      auto vol = make(ElementSpec::new_("volume").with_name("vol_" + id).with_double("volume", volume));
      if (!vol) return vol.error();
      log::linef("{} audio level pad {:+} dB (volume={:.4f}) for {}", p.tag, p.audio_level_db, volume, id);
      audio.push_back(std::move(vol.value()));
    }
    auto aenc = encoding::create_audio_encoder("aac", 128000);
    if (!aenc) {
      return Error(fmt::format("{} audio encoder creation failed for {}: {}", p.tag, id, aenc.error().full_text()));
    }
    for (auto& e : aenc.value()) {
      if (is_encoder(e.get())) {
        audio_priming = encoding::audio_encoder_priming_samples(factory_name_of(e.get()));
        auto layout = make(encoding::pipeline::capsfilter_spec("audio/x-raw").with_name("audiolayout_" + id));
        if (!layout) return layout.error();
        audio_layout = layout->get();
        audio_encoder = e.get();
        audio.push_back(std::move(layout.value()));
      }
      audio.push_back(std::move(e));
    }
  }

  // 17. Add and link.
  GstBin* b = GST_BIN(bin.get());
  // The bin takes a reference of its own to each element; ours go with the
  // lists when the build ends.
  auto add_all = [&](std::vector<ElementPtr>& list) {
    for (auto& e : list) gst_bin_add(b, e.get());
  };
  video.push_back(std::move(mux.value()));
  video.push_back(std::move(mux_queue.value()));
  video.push_back(std::move(sink.value()));
  add_all(video);
  add_all(audio);
  auto link_chain = [&](std::vector<ElementPtr>& list, const char* what) -> Result<void> {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (!gst_element_link(list[i].get(), list[i + 1].get())) {
        return Error(fmt::format("{} {} link failed for {}: {} -> {}", p.tag, what, id,
                                 GST_ELEMENT_NAME(list[i].get()), GST_ELEMENT_NAME(list[i + 1].get())));
      }
    }
    return {};
  };
  if (auto r = link_chain(video, "video"); !r) return r.error();
  if (!audio.empty()) {
    if (auto r = link_chain(audio, "audio"); !r) return r.error();
    if (!gst_element_link(audio.back().get(), mux_el)) {
      return Error(fmt::format("{} audio link failed for {}: {} -> {}", p.tag, id, GST_ELEMENT_NAME(audio.back().get()),
                               GST_ELEMENT_NAME(mux_el)));
    }
    if (pictures_to_mux) {
      PadPtr out(gst_element_get_static_pad(pictures_to_mux, "src"));
      PadPtr coded(gst_element_get_static_pad(audio.back().get(), "src"));
      PadPtr sound(coded ? gst_pad_get_peer(coded.get()) : nullptr);  // the multiplexer's
      if (out && sound) release_pictures_after_sound(out.get(), sound.get());
    }
    if (PadPtr coded(gst_element_get_static_pad(audio.back().get(), "src")); coded) {
      if (audio_priming > 0) {
        gst_pad_add_probe(coded.get(), GST_PAD_PROBE_TYPE_BUFFER, priming_probe, GUINT_TO_POINTER(audio_priming),
                          nullptr);
      }
      // After the priming shift: the order is judged on the times sent.
      keep_coded_audio_in_order(coded.get());
    }
  }

  // Ghost pads, last.
  SrtOutputBin out;
  out.video_input = PadPtr(gst_element_get_static_pad(input_queue, "sink"));
  auto vghost = make_ghost_pad(out.video_input.get(), "video_sink");
  if (!vghost) return vghost.error();
  out.video_sink = PadPtr(GST_PAD(gst_object_ref(vghost.value())));
  gst_pad_set_active(vghost.value(), TRUE);
  gst_element_add_pad(bin.get(), vghost.value());
  if (audio_queue) {
    PadPtr target(gst_element_get_static_pad(audio_queue, "sink"));
    auto aghost = make_ghost_pad(target.get(), "audio_sink");
    if (!aghost) return aghost.error();
    if (audio_layout && audio_encoder) {
      // The layout the encoder first agreed on (the converter has already
      // brought the input to what the encoder takes).
      if (PadPtr enc_in(gst_element_get_static_pad(audio_encoder, "sink")); enc_in) {
        keep_first_audio_layout(enc_in.get(), audio_layout);
      }
    }
    out.audio_sink = PadPtr(GST_PAD(gst_object_ref(aghost.value())));
    gst_pad_set_active(aghost.value(), TRUE);
    gst_element_add_pad(bin.get(), aghost.value());
  }

  // 18. Watch probes.
  const std::string label = p.tag + " " + id;
  auto watch = [&](const char* what, const char* icon, const char* unit, const char* gap_unit, const char* tail) {
    auto* w = new FlowWatch();
    w->label = label;
    w->what = what;
    w->icon = icon;
    w->unit = unit;
    w->gap_unit = gap_unit;
    w->gap_tail = tail;
    return w;
  };
  GstElement* watched = encoder ? encoder : first_encoder_element;
  if (PadPtr in(gst_element_get_static_pad(watched, "sink")); in) {
    add_flow_watch(in.get(), watch("encoder IN", "🎬", "fps", "frames", " (freeze)"), true);
  }
  auto frames_out = std::make_shared<FrameMeter>();
  auto frames_encoded = std::make_shared<FrameMeter>();
  feed_rate_keeper(rate_el, frames_encoded, p.hold_across_gaps);
  if (PadPtr outp(gst_element_get_static_pad(watched, "src")); outp) {
    auto* w = watch("encoder OUT", "🎞️", "fps", "frames", "");
    w->meter = frames_out;
    add_flow_watch(outp.get(), w, false);
  }
  PadPtr sink_pad(gst_element_get_static_pad(srtsink, "sink"));
  if (sink_pad) {
    auto* w = watch("srtsink OUT", "📡", "pkt/s", "packets", "");
    w->srtsink = srtsink;
    add_flow_watch(sink_pad.get(), w, false);
  }

  // 19. Reconnect and keyframe cadence.
  auto cadence = std::make_shared<Cadence>();
  gst_segment_init(&cadence->segment, GST_FORMAT_UNDEFINED);
  cadence->period = p.profile == "low-latency-live" ? GST_SECOND : 2 * GST_SECOND;
  if (sink_pad) {
    auto* rw = new ReconnectWatch{cadence, srtsink, label};
    gst_pad_add_probe(sink_pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      reconnect_probe, rw, [](gpointer d) { delete static_cast<ReconnectWatch*>(d); });
  }
  auto* callers = new CallerWatch{cadence, label, {}};
  g_signal_connect_data(srtsink, "caller-added", G_CALLBACK(on_caller_added), callers,
                        [](gpointer d, GClosure*) { delete static_cast<CallerWatch*>(d); }, GConnectFlags(0));
  hold_until_first_call_ends(srtsink, label, [cadence] {
    std::lock_guard lock(cadence->mu);
    cadence->reconnected = true;
  });
  if (encoder) {
    if (PadPtr in(gst_element_get_static_pad(encoder, "sink")); in) {
      gst_pad_add_probe(
          in.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
          keyframe_probe, new std::shared_ptr<Cadence>(cadence),
          [](gpointer d) { delete static_cast<std::shared_ptr<Cadence>*>(d); });
    }
  }

  out.srt_sink = ElementPtr(GST_ELEMENT(gst_object_ref(srtsink)));
  out.fps = fps;
  out.last_timecode = last_tc;
  out.bitrate = p.bitrate;
  out.frames_out = std::move(frames_out);
  out.frames_encoded = std::move(frames_encoded);
  out.bin = std::move(bin);
  return out;
}

}  // namespace zentor::output_consumer
