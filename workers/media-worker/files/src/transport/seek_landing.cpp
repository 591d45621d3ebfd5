// Where the decode of a file source really is. Positions the host knows
// count from the file's first picture; demultiplexers count their own way
// (a transport stream from its first clock reference, which can lie most of
// a second before the first picture). A probe on each tee's input learns
// the stream time of the first picture once, and after every seek clips the
// decode to the target (the frames a demultiplexer delivers from an earlier
// keyframe never reach an output) and records where the first picture of
// the new segment landed.
#include <gst/gst.h>

#include "../file_source_internal.h"

namespace zentor::file_source {

namespace {

struct LandingProbe {
  CellsPtr cells;
  bool video = false;
  GstSegment segment{};
  bool have_segment = false;
  std::uint64_t handled_serial = 0;
  bool armed = false;
  std::uint64_t clip_at = 0;  // the target as a position of the current segment
  bool first_seen = false;
};

std::optional<std::uint64_t> stream_time_of(const GstSegment& seg, GstClockTime t) {
  if (!GST_CLOCK_TIME_IS_VALID(t)) return std::nullopt;
  guint64 st = 0;
  if (gst_segment_to_stream_time_full(&seg, GST_FORMAT_TIME, t, &st) != 1) return std::nullopt;
  return st;
}

GstPadProbeReturn on_segment(LandingProbe& p, GstPadProbeInfo* info) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstSegment* seg = nullptr;
  gst_event_parse_segment(ev, &seg);
  if (!seg || seg->format != GST_FORMAT_TIME) {
    p.have_segment = false;
    return GST_PAD_PROBE_OK;
  }
  gst_segment_copy_into(seg, &p.segment);
  p.have_segment = true;
  const std::uint64_t serial = p.cells->seek_serial.load();
  if (serial == p.handled_serial) return GST_PAD_PROBE_OK;
  // The first segment after a seek carries its result.
  p.handled_serial = serial;
  const std::uint64_t target = p.cells->seek_target.load();
  p.armed = false;
  if (target == kUnset || seg->rate <= 0.0) return GST_PAD_PROBE_OK;
  guint64 pos = 0;
  if (gst_segment_position_from_stream_time_full(seg, GST_FORMAT_TIME, target, &pos) != 1) return GST_PAD_PROBE_OK;
  p.armed = true;
  p.clip_at = pos;
  if (pos <= seg->start || (GST_CLOCK_TIME_IS_VALID(seg->stop) && pos >= seg->stop)) return GST_PAD_PROBE_OK;
  // The demultiplexer started the segment before the target: the segment
  // starts at the target, so running time (and with it every output's
  // timing) begins there.
  GstSegment fixed;
  gst_segment_copy_into(seg, &fixed);
  fixed.time = target;
  fixed.start = pos;
  fixed.position = pos;
  gst_segment_copy_into(&fixed, &p.segment);
  GstEvent* replacement = gst_event_new_segment(&fixed);
  gst_event_set_seqnum(replacement, gst_event_get_seqnum(ev));
  gst_event_unref(ev);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_buffer(LandingProbe& p, GstBuffer* buf) {
  if (!buf || !p.have_segment) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buf);
  // (Only before the first seek: a picture after it is not the file's first.)
  if (!p.first_seen && p.cells->seek_serial.load() == 0) {
    if (auto st = stream_time_of(p.segment, pts)) {
      p.first_seen = true;
      auto& cell = p.video ? p.cells->first_video_stream_time : p.cells->first_audio_stream_time;
      cell.store(*st);
    }
  }
  if (!p.armed) return GST_PAD_PROBE_OK;
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    const GstClockTime end = GST_BUFFER_DURATION_IS_VALID(buf) ? pts + GST_BUFFER_DURATION(buf) : pts + 1;
    // Wholly before the target: what an accurate decoder would have dropped.
    if (end <= p.clip_at) return GST_PAD_PROBE_DROP;
    // Far past it: the demultiplexer missed the target; the seek is made
    // again, and this picture is never shown.
    const std::uint64_t late = p.cells->late_after.load();
    if (p.video && late != kUnset && pts > p.clip_at + late) {
      if (p.cells->late_serial.load() != p.handled_serial) {
        if (auto st = stream_time_of(p.segment, pts)) p.cells->late_stream_time.store(*st);
        p.cells->late_serial.store(p.handled_serial);
      }
      return GST_PAD_PROBE_DROP;
    }
  }
  p.armed = false;
  if (p.video) {
    if (auto st = stream_time_of(p.segment, pts)) {
      p.cells->landed_stream_time.store(*st);
      p.cells->landed_serial.store(p.handled_serial);
    }
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void install_seek_landing_probe(GstPad* pad, CellsPtr cells, bool video) {
  auto* p = new LandingProbe{std::move(cells), video};
  gst_segment_init(&p->segment, GST_FORMAT_TIME);
  p->handled_serial = p->cells->seek_serial.load();
  auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  gst_pad_add_probe(
      pad, mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& p = *static_cast<LandingProbe*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          return on_buffer(p, GST_PAD_PROBE_INFO_BUFFER(info));
        }
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) return on_segment(p, info);
        return GST_PAD_PROBE_OK;
      },
      p, [](gpointer d) { delete static_cast<LandingProbe*>(d); });
}

}  // namespace zentor::file_source
