// Types of the WebRTC stand-in elements.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
GType zentor_fallback_switch_get_type(void);
GType zentor_webrtc_sink_get_type(void);
G_END_DECLS
