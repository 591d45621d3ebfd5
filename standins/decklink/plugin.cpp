// Test-only plug-in standing in for GStreamer's DeckLink plug-in on machines
// without a card. Its file is named like the real one (libgstdecklink), so a
// test that puts its directory on GST_PLUGIN_PATH hides the installed
// plug-in: GStreamer registers one plug-in per file name, the first found.
// Nothing but tests loads it.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>

#include "decklink_elements.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  using namespace zentor::standins::decklink;
  return gst_element_register(plugin, "decklinkvideosink", GST_RANK_NONE, video_sink_get_type()) &&
         gst_element_register(plugin, "decklinkaudiosink", GST_RANK_NONE, audio_sink_get_type()) &&
         gst_element_register(plugin, "decklinkvideosrc", GST_RANK_NONE, video_src_get_type()) &&
         gst_element_register(plugin, "decklinkaudiosrc", GST_RANK_NONE, audio_src_get_type());
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, decklink, "Test stand-in for the DeckLink plug-in (no card)",
                  plugin_init, "1.0", "LGPL", "zentor-tests", "https://invalid.example/zentor")
