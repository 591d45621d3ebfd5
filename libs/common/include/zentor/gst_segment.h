// Running time on a pad: probes that reason in running time (timecode,
// drift, priming, silence) read the pad's sticky time segment the same way.
#pragma once

#include <gst/gst.h>

#include <optional>

namespace zentor::gst {

// The pad's sticky segment when it is in time format.
inline std::optional<GstSegment> time_segment(GstPad* pad) {
  GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!ev) return std::nullopt;
  const GstSegment* seg = nullptr;
  gst_event_parse_segment(ev, &seg);
  std::optional<GstSegment> out;
  if (seg && seg->format == GST_FORMAT_TIME) out = *seg;
  gst_event_unref(ev);
  return out;
}

// The running time of a buffer time on the pad; nothing without a time
// segment or outside it.
inline std::optional<GstClockTime> running_time(GstPad* pad, GstClockTime t) {
  if (!GST_CLOCK_TIME_IS_VALID(t)) return std::nullopt;
  auto seg = time_segment(pad);
  if (!seg) return std::nullopt;
  const GstClockTime rt = gst_segment_to_running_time(&*seg, GST_FORMAT_TIME, t);
  if (!GST_CLOCK_TIME_IS_VALID(rt)) return std::nullopt;
  return rt;
}

// The start of the pad's time segment (0 without one): the earliest time a
// probe may move a buffer to.
inline GstClockTime segment_start(GstPad* pad) {
  auto seg = time_segment(pad);
  return seg ? seg->start : 0;
}

}  // namespace zentor::gst
