/*
 * Sends flushing time seeks to a GStreamer element, trying an accurate one first and a keyframe
 * one if that is refused. The caller gets back the flag set that was accepted, or an error once
 * both are refused.
 */
#include <fmt/format.h>

#include <algorithm>

#include "zentor/files/file_source.h"

namespace zentor::seek_accuracy {

std::string_view flag_set_name(SeekFlagSet f) {
  return f == SeekFlagSet::FlushAccurate ? "FLUSH | ACCURATE" : "FLUSH | KEY_UNIT";
}

bool seek_with_flags(GstElement* element, std::uint64_t position_ns, double rate, SeekFlagSet set) {
  auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | (set == SeekFlagSet::FlushAccurate
                                                                    ? GST_SEEK_FLAG_ACCURATE
                                                                    : GST_SEEK_FLAG_KEY_UNIT));
  // The cap keeps positions above INT64_MAX from turning negative in the cast. The stop position
  // is left unchanged.
  return gst_element_seek(element, rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET,
                          static_cast<gint64>(std::min<std::uint64_t>(position_ns, INT64_MAX)), GST_SEEK_TYPE_NONE,
                          GST_CLOCK_TIME_NONE);
}

Result<SeekFlagSet> seek_accurate_or_key_unit(GstElement* element, std::uint64_t position_ns, double rate) {
  // GStreamer does not accept a seek rate of 0, so it is taken as normal speed.
  if (rate == 0.0) rate = 1.0;
  for (auto set : {SeekFlagSet::FlushAccurate, SeekFlagSet::FlushKeyUnit}) {
    if (seek_with_flags(element, position_ns, rate, set)) return set;
  }
  return Error(fmt::format("seek to {:.3f}s failed with both ACCURATE and KEY_UNIT: {}",
                           static_cast<double>(position_ns) / 1e9, "the pipeline refused the seek"));
}

}  // namespace zentor::seek_accuracy
