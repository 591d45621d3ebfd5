// Walking the elements of a bin.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "zentor/encoding/gst_owners.h"

namespace zentor::output_consumer {

// Every element below `bin`, recursing into bins, in iteration order; a
// change of the bin while walking restarts the walk.
inline std::vector<encoding::ElementPtr> elements_below(GstBin* bin) {
  return gst::collect<GstElement>(gst_bin_iterate_recurse(bin));
}

inline std::string factory_name_of(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

}  // namespace zentor::output_consumer
