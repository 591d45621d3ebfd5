// The four NDI stand-in elements.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS
GType gst_ndi_sink_get_type(void);
GType gst_ndi_sink_combiner_get_type(void);
GType gst_ndi_src_get_type(void);
GType gst_ndi_src_demux_get_type(void);
G_END_DECLS
