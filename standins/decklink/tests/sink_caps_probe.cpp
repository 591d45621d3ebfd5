// Asks whichever "decklinkvideosink" GStreamer finds (the installed element,
// or the stand-in when its directory is on GST_PLUGIN_PATH) what it takes;
// no card is opened. First line: {"found", "properties", "videoFormats"} as
// JSON. Then, for each standard-input line "mode|video-format|caps", one
// line: "1" (the sink pad accepts the caps), "0" (it refuses them) or "-"
// (the element does not know that mode or video format).
#include <gst/gst.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

bool set_enum(GstElement* e, const char* property, const std::string& nick) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return false;
  const GEnumValue* v = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick.c_str());
  if (!v) return false;
  g_object_set(e, property, v->value, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  GstElement* sink = gst_element_factory_make("decklinkvideosink", nullptr);
  nlohmann::json head{{"found", sink != nullptr}, {"properties", nlohmann::json::array()},
                      {"videoFormats", nlohmann::json::array()}};
  if (sink) {
    guint n = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(sink), &n);
    for (guint i = 0; i < n; ++i) head["properties"].push_back(g_param_spec_get_name(specs[i]));
    g_free(specs);
    GParamSpec* vf = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "video-format");
    if (vf && G_IS_PARAM_SPEC_ENUM(vf)) {
      GEnumClass* k = G_PARAM_SPEC_ENUM(vf)->enum_class;
      for (guint i = 0; i < k->n_values; ++i) head["videoFormats"].push_back(k->values[i].value_nick);
    }
  }
  std::cout << head.dump() << std::endl;
  if (!sink) return 0;
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      std::cout << "-" << std::endl;
      continue;
    }
    if (!set_enum(sink, "mode", line.substr(0, a)) || !set_enum(sink, "video-format", line.substr(a + 1, b - a - 1))) {
      std::cout << "-" << std::endl;
      continue;
    }
    GstCaps* caps = gst_caps_from_string(line.substr(b + 1).c_str());
    std::cout << (caps && gst_pad_query_accept_caps(pad, caps) ? "1" : "0") << std::endl;
    if (caps) gst_caps_unref(caps);
  }
  gst_object_unref(pad);
  gst_object_unref(sink);
  return 0;
}
