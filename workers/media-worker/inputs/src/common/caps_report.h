// The colour report of an input's video pad: the last caps that arrived are
// kept until the first buffer after them, which reports them. A new stream
// forgets caps not yet reported; a burst of caps changes before the next
// buffer reports only the last one.
#pragma once

#include <gst/gst.h>

#include <functional>

namespace zentor::inputs {

// Installs the report on `pad` (buffers and downstream events); `report`
// runs on the streaming thread with the caps to report.
void install_caps_report(GstPad* pad, std::function<void(const GstCaps* caps)> report);

}  // namespace zentor::inputs
