// Pad helpers shared by the probe's and the preview's decode pipelines.
#pragma once

#include <gst/gst.h>

#include <string_view>

#include "zentor/gst_owners.h"

namespace zentor::gst {

// The pad's negotiated caps, else what it could produce.
inline CapsPtr pad_caps(GstPad* pad) {
  CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  return caps;
}

inline bool is_video(const GstCaps* caps) {
  return caps != nullptr && gst_caps_get_size(caps) > 0 &&
         std::string_view(gst_structure_get_name(gst_caps_get_structure(caps, 0))).starts_with("video/");
}

// "pad-added" handler: links a new video pad to the "sink" pad of the
// element given as user data, when that is not linked yet.
inline void link_video_pad(GstElement*, GstPad* pad, gpointer element) {
  if (!is_video(pad_caps(pad).get())) return;
  PadPtr sinkpad(gst_element_get_static_pad(static_cast<GstElement*>(element), "sink"));
  if (sinkpad && !gst_pad_is_linked(sinkpad.get())) gst_pad_link(pad, sinkpad.get());
}

}  // namespace zentor::gst
