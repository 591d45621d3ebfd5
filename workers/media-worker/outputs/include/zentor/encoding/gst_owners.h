// The encoding code's names for the shared GStreamer reference owners.
#pragma once

#include "zentor/gst_owners.h"

namespace zentor::encoding {

using GstObjectUnref = gst::ObjectUnref;
using GstCapsUnref = gst::CapsUnref;
using gst::adopt_element;
using gst::CapsPtr;
using gst::ElementPtr;
using gst::FactoryPtr;
using gst::PadPtr;

}  // namespace zentor::encoding
