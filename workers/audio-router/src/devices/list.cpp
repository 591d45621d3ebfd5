// The device list of "list-devices" and its cache.
#include <map>
#include <string>

#include "zentor_audio_router/devices.h"
#include "zentor/gst_owners.h"

namespace zentor_audio_router::devices {

namespace gst = zentor::gst;

// Without `refresh` the last list is returned at once, or an empty array before the first probe.
// Queued{true} tells the caller to start a probe, Queued{false} that one is running. Refreshes 4,
// 5 and 6 in a row give true, false, false, and one finish returns all three ids.
std::variant<Json, Cache::Queued> Cache::request(std::uint64_t command_id, bool refresh) {
  if (!refresh) return list_ ? *list_ : Json::array();
  waiting_.push_back(command_id);
  if (probing_) return Queued{false};
  probing_ = true;
  return Queued{true};
}

// A failed probe keeps the previous list. The waiting ids are handed out in both cases and
// cleared, so each is answered once.
std::vector<std::uint64_t> Cache::finish(const zentor::Result<Json>& list) {
  if (list) list_ = *list;
  probing_ = false;
  return std::exchange(waiting_, {});
}

// The pointer leads into the cached list and is valid only until the next successful finish
// replaces it.
const Json* Cache::find(const std::string& unique_id) const {
  if (!list_ || !list_->is_array()) return nullptr;
  for (const auto& d : *list_) {
    auto it = d.find("uniqueId");
    if (it != d.end() && it->is_string() && it->get_ref<const std::string&>() == unique_id) return &d;
  }
  return nullptr;
}

// Takes the largest count over all structures: fixed 2 next to a range of 1 to 8 gives 8. A field
// of another type, or a missing one, contributes nothing, and null caps give 0.
unsigned max_channels(const GstCaps* caps) {
  unsigned best = 0;
  if (!caps) return 0;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(caps, i), "channels");
    if (!v) continue;
    int c = 0;
    if (G_VALUE_HOLDS_INT(v)) {
      c = g_value_get_int(v);
    } else if (GST_VALUE_HOLDS_INT_RANGE(v)) {
      c = gst_value_get_int_range_max(v);
    }
    if (c > 0 && static_cast<unsigned>(c) > best) best = static_cast<unsigned>(c);
  }
  return best;
}

namespace {

// A non-null text field of a structure.
std::optional<std::string> text_field(const GstStructure* s, const char* name) {
  if (!s) return std::nullopt;
  const gchar* v = gst_structure_get_string(s, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The device's unique id: its "unique-id" property, or, for devices that
// have none (PulseAudio), the name their elements select them by.
std::optional<std::string> unique_id(GstDevice* d, const GstStructure* props) {
  if (auto id = text_field(props, "unique-id")) return id;
  // The property is looked up first because g_object_get warns about names the class does not
  // have, and `name` can only receive a string.
  GParamSpec* p = g_object_class_find_property(G_OBJECT_GET_CLASS(d), "internal-name");
  if (!p || p->value_type != G_TYPE_STRING) return std::nullopt;
  gchar* name = nullptr;
  g_object_get(d, "internal-name", &name, nullptr);
  gst::CharPtr owned(name);
  if (!name) return std::nullopt;
  return std::string(name);
}

}  // namespace

// Merges capture and playback entries sharing an id into one record, so a two-way device appears
// once with both channel counts. The map also puts the result in order of id.
zentor::Result<Json> list() {
  std::unique_ptr<GstDeviceMonitor, gst::ObjectUnref> monitor(gst_device_monitor_new());
  gst_device_monitor_add_filter(monitor.get(), "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor.get(), "Audio/Sink", nullptr);
  if (!gst_device_monitor_start(monitor.get())) {
    return zentor::Error("device monitor failed to start: Failed to start");
  }
  std::map<std::string, Json> records;
  GList* found = gst_device_monitor_get_devices(monitor.get());
  for (GList* item = found; item; item = item->next) {
    auto* d = GST_DEVICE(item->data);
    std::unique_ptr<GstStructure, decltype(&gst_structure_free)> props(gst_device_get_properties(d),
                                                                       &gst_structure_free);
    auto id = unique_id(d, props.get());
    // Without an id the device could not be selected later, so it is left out.
    if (!id) continue;
    gst::CapsPtr caps(gst_device_get_caps(d));
    const unsigned channels = max_channels(caps.get());
    // Only the first sighting fills in the name and the zero counts. Later ones with the same id
    // add their direction's channels and, if present, transport and default flag.
    auto [it, fresh] = records.try_emplace(*id);
    Json& r = it->second;
    if (fresh) {
      gst::CharPtr name(gst_device_get_display_name(d));
      r = Json{{"uniqueId", *id}, {"name", name ? name.get() : ""}, {"inChannels", 0}, {"outChannels", 0},
               {"isDefaultOutput", false}};
    }
    gst::CharPtr klass(gst_device_get_device_class(d));
    const bool capture = klass && std::string_view(klass.get()).find("Source") != std::string_view::npos;
    if (auto transport = text_field(props.get(), "transport")) r["transport"] = *transport;
    gboolean is_default = FALSE;
    if (!capture && props && gst_structure_get_boolean(props.get(), "is-default", &is_default) && is_default) {
      r["isDefaultOutput"] = true;
    }
    r[capture ? "inChannels" : "outChannels"] = channels;
  }
  // Frees the list together with the reference it holds on each device.
  g_list_free_full(found, gst_object_unref);
  gst_device_monitor_stop(monitor.get());
  Json out = Json::array();
  for (auto& [id, r] : records) out.push_back(std::move(r));
  return out;
}

}  // namespace zentor_audio_router::devices
