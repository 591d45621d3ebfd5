// Thin owners for GStreamer references held by the encoding code: every
// reference has exactly one owner and is dropped on every path.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace zentor::encoding {

struct GstObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
struct GstCapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};

using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using FactoryPtr = std::unique_ptr<GstElementFactory, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;

// Takes ownership of a (possibly floating) element reference.
inline ElementPtr adopt_element(GstElement* e) {
  if (e) gst_object_ref_sink(e);
  return ElementPtr(e);
}

}  // namespace zentor::encoding
