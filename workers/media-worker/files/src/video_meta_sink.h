// Sinks at the end of the file's decoded-video tee that take pictures with
// their own plane layout.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

namespace zentor::file_source {

// Makes `sink` answer the allocation question as one that reads pictures
// through their video meta (any stride and plane offset), as the encoders
// and converters after it do. The decoder then hands out the pictures it
// decoded into instead of copying each one to the plain layout, once every
// branch of the tee says so; a branch that does not keeps the copy.
inline void accept_video_meta(GstElement* sink) {
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
        if (GST_QUERY_TYPE(q) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
        if (!gst_query_find_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr)) {
          gst_query_add_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
        }
        return GST_PAD_PROBE_HANDLED;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
}

}  // namespace zentor::file_source
