// Walking the elements of a bin.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "zentor/encoding/gst_owners.h"

namespace zentor::output_consumer {

// Every element below `bin`, recursing into bins, in iteration order; a
// change of the bin while walking restarts the walk.
inline std::vector<encoding::ElementPtr> elements_below(GstBin* bin) {
  std::vector<encoding::ElementPtr> out;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        out.emplace_back(GST_ELEMENT(gst_object_ref(g_value_get_object(&item))));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        out.clear();
        gst_iterator_resync(it);
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

inline std::string factory_name_of(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

}  // namespace zentor::output_consumer
