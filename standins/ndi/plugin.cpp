// Test-only GStreamer plug-in: stand-ins for the NDI elements (ndisrc,
// ndisrcdemux, ndisink, ndisinkcombiner). Frames and audio travel between
// processes over loopback TCP, found by NDI name. Loaded by tests through
// GST_PLUGIN_PATH; the product never loads it.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>

#include "elements.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "ndisrc", GST_RANK_NONE, gst_ndi_src_get_type()) &&
         gst_element_register(plugin, "ndisrcdemux", GST_RANK_NONE, gst_ndi_src_demux_get_type()) &&
         gst_element_register(plugin, "ndisink", GST_RANK_NONE, gst_ndi_sink_get_type()) &&
         gst_element_register(plugin, "ndisinkcombiner", GST_RANK_NONE, gst_ndi_sink_combiner_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentorndistandins, "Test stand-ins for the NDI elements",
                  plugin_init, "1.0", "LGPL", "zentor-tests", "https://invalid.example/zentor")
