// The stand-in audio elements and device provider.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
GType zentor_audio_src_get_type(void);
GType zentor_audio_sink_get_type(void);
GType zentor_audio_provider_get_type(void);
G_END_DECLS
