// The element types of the DeckLink stand-in plug-in.
#pragma once

#include <gst/gst.h>

namespace zentor::standins::decklink {

GType video_sink_get_type();  // "decklinkvideosink"
GType audio_sink_get_type();  // "decklinkaudiosink"
GType video_src_get_type();   // "decklinkvideosrc"
GType audio_src_get_type();   // "decklinkaudiosrc"

}  // namespace zentor::standins::decklink
