// Test-only GStreamer plug-in: stand-ins for fallbackswitch and webrtcsink.
// Loaded by tests through GST_PLUGIN_PATH; the product never loads it.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>

#include "elements.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "fallbackswitch", GST_RANK_NONE, zentor_fallback_switch_get_type()) &&
         gst_element_register(plugin, "webrtcsink", GST_RANK_NONE, zentor_webrtc_sink_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentorwebrtcstandins,
                  "Test stand-ins for fallbackswitch and webrtcsink", plugin_init, "1.0", "LGPL", "zentor-tests",
                  "https://invalid.example/zentor")
