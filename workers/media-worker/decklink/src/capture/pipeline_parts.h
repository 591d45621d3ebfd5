// Pieces both kinds of DeckLink source pipeline are built from.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "zentor/core/result.h"
#include "zentor/encoding/pipeline.h"

namespace zentor::decklink {

// A new pipeline `name` on the system clock (null when it cannot be made).
GstElement* new_source_pipeline(const std::string& name);
// Creates the element of `spec` and adds it to `bin`, which owns it.
Result<GstElement*> add_element(GstElement* bin, encoding::pipeline::ElementSpec spec);
// Links the elements in order.
Result<void> link_chain(std::initializer_list<GstElement*> chain);
// A queue and a fakesink (no sync, no preroll) on a new pad of `tee`, so
// the tee flows without consumers. The first branch gets "src_0".
Result<void> add_keepalive_branch(GstElement* pipeline, GstElement* tee);
// Logs "[native-worker] 📊 <area> device <n> video frames flowing through
// tee: <count>" for every 60th buffer through the tee's "src_0".
Result<void> install_tee_flow_log(GstElement* tee, const std::string& area, std::uint32_t device);

}  // namespace zentor::decklink
