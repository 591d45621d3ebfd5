// Where the decode of a file source really is. Positions the host knows
// count from the file's first picture; demultiplexers count their own way
// (a transport stream from its first clock reference, which can lie most of
// a second before the first picture). A probe on each tee's input learns
// the stream time of the first picture once, and after every seek clips the
// decode to the target (the frames a demultiplexer delivers from an earlier
// keyframe never reach an output) and records where the first picture of
// the new segment landed. A probe on each source pad of a transport
// stream's demultiplexer keeps the segment of every seek from getting lost.
#include <gst/gst.h>

#include <atomic>

#include "../file_source_internal.h"

namespace zentor::file_source {

namespace {

struct LandingProbe {
  CellsPtr cells;
  bool video = false;
  GstSegment segment{};
  bool have_segment = false;
  std::uint64_t handled_serial = 0;
  // A flush passed since the last segment, and the seek that was the last
  // one sent when it did: the next segment is that seek's. (A flush comes
  // on the seeking thread while the data's thread stands still.)
  std::atomic<bool> flushed{false};
  std::atomic<std::uint64_t> flush_serial{0};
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
  // The first segment after a seek's flush carries its result. It belongs
  // to the seek whose flush it follows, not to the last one sent: when a
  // seek is made again at once (a landing corrected), the segment of the
  // first can still be on its way when the second is sent, and taken for
  // the second it would leave the second's own segment, which starts at
  // the keyframe before the target, unclipped: the stream would then wait
  // out the time from that keyframe to the target in every synchronised
  // sink. (A flush of a seek made some other way, or again of one already
  // handled, brings no seek's result.)
  if (!p.flushed.exchange(false)) return GST_PAD_PROBE_OK;
  const std::uint64_t serial = p.flush_serial.load();
  if (serial == p.handled_serial) return GST_PAD_PROBE_OK;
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
    const std::uint64_t late =
        p.cells->late_for.load() == p.handled_serial ? p.cells->late_after.load() : kUnset;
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

// The end of the file came before any picture of the last seek: the seek
// showed nothing. An end right after a seek's flush, with no segment since,
// is that seek's: a decoder that made no picture of what the demultiplexer
// gave it after the seek (tsdemux can give only pictures that need ones it
// dropped, then its end) holds the new segment back with those pictures and
// lets the end through alone.
void on_end(LandingProbe& p) {
  if (!p.video) return;
  const std::uint64_t serial = p.flushed.load() ? p.flush_serial.load() : p.handled_serial;
  if (serial == 0 || p.cells->landed_serial.load() == serial) return;
  p.cells->ended_serial.store(serial);
}

// The segment of the last seek sent (of the one numbered `seqnum` when
// given), as a demultiplexer makes it from the seek.
GstEvent* segment_of_seek(SourceCells& cells, guint32 seqnum = GST_SEQNUM_INVALID) {
  const std::optional<SourceCells::SeekSent> sent = *cells.seek_sent.lock();
  if (!sent || sent->rate <= 0.0 || (seqnum != GST_SEQNUM_INVALID && sent->seqnum != seqnum)) return nullptr;
  GstSegment seg;
  gst_segment_init(&seg, GST_FORMAT_TIME);
  if (!gst_segment_do_seek(&seg, sent->rate, GST_FORMAT_TIME, sent->flags, GST_SEEK_TYPE_SET, sent->start,
                           GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE, nullptr)) {
    return nullptr;
  }
  GstEvent* ev = gst_event_new_segment(&seg);
  gst_event_set_seqnum(ev, sent->seqnum);
  return ev;
}

// tsdemux, fed through a queue, answers a seek with a byte seek upstream
// and marks its streams as owing a new segment before the flush of that
// seek comes back down. When its streaming thread pushes a stream in
// between, the segment goes out ahead of the flush (or into it) and is
// lost with it, the mark is spent, and after the flush the stream's data
// flows with no segment: every element below counts it from time 0 and the
// sinks wait for a time that never comes (the sound of an MPEG-2 file
// stayed away until the next seek). So the segment the seek asks for is
// stored on each of its pads as the flush ends (the demultiplexer's own
// replaces it when it sends one), and data never leaves a pad whose peer
// holds no segment: the pad's segment goes ahead of it.
GstPadProbeReturn keep_seek_segment(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  SourceCells& cells = **static_cast<CellsPtr*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    PadPtr peer(gst_pad_get_peer(pad));
    if (!peer) return GST_PAD_PROBE_OK;
    if (GstEvent* held = gst_pad_get_sticky_event(peer.get(), GST_EVENT_SEGMENT, 0)) {
      gst_event_unref(held);
      return GST_PAD_PROBE_OK;
    }
    // The pad's own segment went to a peer that was still flushing: a copy
    // of it (the pad sends again only what it has not sent yet).
    GstEvent* again = nullptr;
    if (GstEvent* own = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
      again = gst_event_copy(own);
      gst_event_unref(own);
    } else {
      again = segment_of_seek(cells);
    }
    if (again) gst_pad_push_event(pad, again);
    return GST_PAD_PROBE_OK;
  }
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
  if (GstEvent* owed = segment_of_seek(cells, gst_event_get_seqnum(ev))) {
    gst_pad_store_sticky_event(pad, owed);
    gst_event_unref(owed);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void install_seek_segment_keeper(GstPad* pad, CellsPtr cells) {
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    keep_seek_segment, new CellsPtr(std::move(cells)),
                    [](gpointer d) { delete static_cast<CellsPtr*>(d); });
}

void install_seek_landing_probe(GstPad* pad, CellsPtr cells, bool video) {
  auto* p = new LandingProbe{std::move(cells), video};
  gst_segment_init(&p->segment, GST_FORMAT_TIME);
  p->handled_serial = p->cells->seek_serial.load();
  auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                           GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  gst_pad_add_probe(
      pad, mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& p = *static_cast<LandingProbe*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          return on_buffer(p, GST_PAD_PROBE_INFO_BUFFER(info));
        }
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
          p.flush_serial = p.cells->seek_serial.load();
          p.flushed = true;
        }
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) return on_segment(p, info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_EOS) on_end(p);
        return GST_PAD_PROBE_OK;
      },
      p, [](gpointer d) { delete static_cast<LandingProbe*>(d); });
}

}  // namespace zentor::file_source
