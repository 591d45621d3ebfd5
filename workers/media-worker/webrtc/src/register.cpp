#include "zentor/webrtc/register.h"

namespace zentor::webrtc {

void register_webrtc(main::OwnerRegistry& registry) { (void)registry; }

}  // namespace zentor::webrtc
