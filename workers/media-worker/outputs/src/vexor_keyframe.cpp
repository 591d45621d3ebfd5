#include "zentor/outputs/vexor_keyframe.h"

namespace zentor::vexor_keyframe {
void register_encoder(const std::string& consumer_id, GstElement* element) {}
HandlerResult force_keyframe(const Params& params) { return Error("not built yet"); }
}  // namespace zentor::vexor_keyframe
