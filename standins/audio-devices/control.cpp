/*
 * Looks up scripted audio devices in a control folder and gives GObject classes a shared
 * "unique-id" property. A lookup runs from control_dir() through read_text() and script() to
 * device(); nothing is cached, so an edit to devices.json shows at the next call. The id is kept
 * as object data under one key, written and read under the object lock.
 */
#include "control.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zentor::audio_standin {

std::string control_dir() {
  // An empty variable counts as unset. The fallback name holds the user id, so users do not share
  // a folder.
  if (const char* d = std::getenv("ZENTOR_STANDIN_AUDIO_DIR"); d && *d) return d;
  return (std::filesystem::temp_directory_path() / ("zentor-audio-standin-" + std::to_string(::getuid()))).string();
}

// Makes any id usable as a file name: "a/b" becomes "612f62". The unsigned char keeps high bytes
// from giving a negative index.
std::string hex(const std::string& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : id) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string device_file(const std::string& id, const std::string& suffix) {
  return control_dir() + "/" + hex(id) + suffix;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json script() {
  auto text = read_text(control_dir() + "/devices.json");
  if (!text) return nlohmann::json{{"devices", nlohmann::json::array()}};
  // With exceptions off, broken or half-written JSON fails the object test below and reads as no
  // devices.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return nlohmann::json{{"devices", nlohmann::json::array()}};
  return j;
}

std::optional<nlohmann::json> device(const std::string& id) {
  auto s = script();
  auto list = s.find("devices");
  if (list == s.end() || !list->is_array()) return std::nullopt;
  for (const auto& d : *list) {
    // Without contains(), an entry lacking the key would match an empty id.
    if (d.is_object() && d.value("uniqueId", std::string()) == id && d.contains("uniqueId")) return d;
  }
  return std::nullopt;
}

namespace {

constexpr const char* kIdKey = "zentor-unique-id";
enum { PROP_0, PROP_UNIQUE_ID };

void set_property(GObject* obj, guint id, const GValue* v, GParamSpec* pspec) {
  if (id != PROP_UNIQUE_ID) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(obj);
  // Replacing the data frees the old string, so readers copy it under the same lock.
  g_object_set_data_full(obj, kIdKey, g_value_dup_string(v), g_free);
  GST_OBJECT_UNLOCK(obj);
}

void get_property(GObject* obj, guint id, GValue* v, GParamSpec* pspec) {
  if (id != PROP_UNIQUE_ID) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  GST_OBJECT_LOCK(obj);
  g_value_set_string(v, static_cast<const gchar*>(g_object_get_data(obj, kIdKey)));
  GST_OBJECT_UNLOCK(obj);
}

}  // namespace

void install_unique_id(GObjectClass* klass, const char* blurb) {
  // Takes over both property handlers of the class, which therefore reject any other property id.
  klass->set_property = set_property;
  klass->get_property = get_property;
  g_object_class_install_property(
      klass, PROP_UNIQUE_ID,
      g_param_spec_string("unique-id", "Unique id", blurb, nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

std::string unique_id(GstObject* obj) {
  GST_OBJECT_LOCK(obj);
  const auto* id = static_cast<const gchar*>(g_object_get_data(G_OBJECT(obj), kIdKey));
  std::string out = id ? id : "";
  GST_OBJECT_UNLOCK(obj);
  return out;
}

}  // namespace zentor::audio_standin
