#include "zentor/outputs/introspection.h"

namespace zentor::output_consumer {

Json value_to_json(const GValue* value) { return nullptr; }
Json describe_pipeline(GstElement* pipeline) { return Json::object(); }
Result<void> validate_override_pipeline(const std::string& description) { return Error("not built yet"); }
const std::vector<std::string>& override_allowlist() {
  static const std::vector<std::string> list;
  return list;
}
std::vector<Json> set_element_property(GstElement* pipeline, const std::vector<main::PropertyEdit>& edits) {
  return {};
}
std::string mask_passphrases(std::string_view text) { return std::string(text); }

}  // namespace zentor::output_consumer
