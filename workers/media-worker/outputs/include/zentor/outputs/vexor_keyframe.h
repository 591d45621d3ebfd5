// Keyframe requests of Vexor RTP consumers: the adders register, per
// consumer id, the element their encoder feeds; "vexor-force-keyframe" sends
// an upstream force-key-unit event into that element's upstream neighbour.
#pragma once

#include <gst/gst.h>

#include <string>

#include "zentor/core/command.h"

namespace zentor::vexor_keyframe {

// Keeps a new reference to `element` under `consumer_id` (replacing).
void register_encoder(const std::string& consumer_id, GstElement* element);

// The "vexor-force-keyframe" handler: {"consumerId", "forced"}.
HandlerResult force_keyframe(const Params& params);

}  // namespace zentor::vexor_keyframe
