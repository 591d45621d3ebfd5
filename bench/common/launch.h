// A benchmark's own pipeline from launch text; a text that does not parse
// ends the benchmark with the parser's message.
#pragma once

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zentor::bench {

inline GstElement* launch(const std::string& text) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text.c_str(), &err);
  if (!p || err) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : text.c_str());
    std::exit(1);
  }
  return p;
}

}  // namespace zentor::bench
