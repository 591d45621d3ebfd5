// Test-only GStreamer plug-in: audio devices for the audio router's tests
// (see control.h). Loaded by tests through GST_PLUGIN_PATH; the product
// never loads it.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>

#include "elements.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "zentoraudiosrc", GST_RANK_NONE, zentor_audio_src_get_type()) &&
         gst_element_register(plugin, "zentoraudiosink", GST_RANK_NONE, zentor_audio_sink_get_type()) &&
         gst_device_provider_register(plugin, "zentoraudiodeviceprovider", GST_RANK_PRIMARY,
                                      zentor_audio_provider_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentoraudiodevices,
                  "Test stand-ins for local audio devices", plugin_init, "1.0", "LGPL", "zentor-tests",
                  "https://invalid.example/zentor")
