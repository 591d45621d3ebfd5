// The device provider: lists the devices of devices.json at every start.
#include <string>

#include "control.h"
#include "elements.h"

namespace as = zentor::audio_standin;

namespace {

// One direction of a scripted device; a device that both records and plays is listed as two of
// these objects. GObject zero-fills the instance, so unique_id stays null until make_device sets
// it. The object owns that string.
struct ZentorAudioDevice {
  GstDevice parent;
  gchar* unique_id;
  gboolean capture;
};
struct ZentorAudioDeviceClass {
  GstDeviceClass parent_class;
};

GType zentor_audio_device_get_type();
G_DEFINE_TYPE(ZentorAudioDevice, zentor_audio_device, GST_TYPE_DEVICE)

GstElement* device_create_element(GstDevice* device, const gchar* name) {
  // Turns a listed entry into the matching element. A device without a unique id leaves the
  // element's property unset, so the element isn't told which device it stands for.
  auto* self = reinterpret_cast<ZentorAudioDevice*>(device);
  GstElement* e = gst_element_factory_make(self->capture ? "zentoraudiosrc" : "zentoraudiosink", name);
  if (e && self->unique_id) g_object_set(e, "unique-id", self->unique_id, nullptr);
  return e;
}

void device_finalize(GObject* obj) {
  // g_free accepts null, which covers devices without an id. The parent's finalize must run last,
  // because it releases the rest of the object.
  g_free(reinterpret_cast<ZentorAudioDevice*>(obj)->unique_id);
  G_OBJECT_CLASS(zentor_audio_device_parent_class)->finalize(obj);
}

void zentor_audio_device_class_init(ZentorAudioDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = device_create_element;
  G_OBJECT_CLASS(klass)->finalize = device_finalize;
}

void zentor_audio_device_init(ZentorAudioDevice*) {}

// Builds the entry for one direction of a record. The playback name falls back from "outName" to
// "name" and then to "device".
GstDevice* make_device(const nlohmann::json& d, bool capture) {
  const std::string name = capture ? d.value("name", std::string("device"))
                                   : d.value("outName", d.value("name", std::string("device")));
  // The channel field depends on the direction: "in": 2 gives channels=2, "outMax": 8 gives
  // channels=[1,8], and a playback entry without "outMax" gets exactly its "out" count.
  std::string caps_text = "audio/x-raw,format=F32LE,rate=48000,layout=interleaved";
  if (capture) {
    caps_text += ",channels=" + std::to_string(d.value("in", 0));
  } else if (d.contains("outMax")) {
    caps_text += ",channels=[1," + std::to_string(d.value("outMax", 1)) + "]";
  } else {
    caps_text += ",channels=" + std::to_string(d.value("out", 0));
  }
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  GstStructure* props = gst_structure_new_empty("zentor-audio-standin");
  // An id that isn't a string counts as absent, both here and for the field set below, so the
  // listed property and the created element agree.
  if (d.contains("uniqueId") && d["uniqueId"].is_string()) {
    gst_structure_set(props, "unique-id", G_TYPE_STRING, d["uniqueId"].get<std::string>().c_str(), nullptr);
  }
  if (d.contains("transport") && d["transport"].is_string()) {
    gst_structure_set(props, "transport", G_TYPE_STRING, d["transport"].get<std::string>().c_str(), nullptr);
  }
  if (!capture) gst_structure_set(props, "is-default", G_TYPE_BOOLEAN, d.value("default", false) ? TRUE : FALSE, nullptr);
  auto* dev = static_cast<ZentorAudioDevice*>(g_object_new(zentor_audio_device_get_type(), "display-name", name.c_str(),
                                                           "caps", caps, "device-class",
                                                           capture ? "Audio/Source" : "Audio/Sink", "properties",
                                                           props, nullptr));
  // The device keeps its own reference to the caps and its own copy of the structure, so both
  // local ones are released here.
  gst_caps_unref(caps);
  gst_structure_free(props);
  // These two are plain struct fields rather than GObject properties, so they can only be filled
  // once the object exists.
  dev->capture = capture;
  if (d.contains("uniqueId") && d["uniqueId"].is_string()) dev->unique_id = g_strdup(d["uniqueId"].get<std::string>().c_str());
  return GST_DEVICE(dev);
}

}  // namespace

struct ZentorAudioProvider {
  GstDeviceProvider parent;
};
struct ZentorAudioProviderClass {
  GstDeviceProviderClass parent_class;
};

G_DEFINE_TYPE(ZentorAudioProvider, zentor_audio_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

// Reads the script afresh and returns new entries in script order, capture before playback. For
// example, "in": 2 with "out": 2 gives two entries, and "in": 0 gives no capture entry. A null
// result is simply an empty list.
GList* provider_probe(GstDeviceProvider*) {
  GList* out = nullptr;
  auto s = as::script();
  auto list = s.find("devices");
  if (list == s.end() || !list->is_array()) return nullptr;
  for (const auto& d : *list) {
    if (!d.is_object()) continue;
    if (d.value("in", 0) > 0) out = g_list_append(out, make_device(d, true));
    if (d.value("out", 0) > 0) out = g_list_append(out, make_device(d, false));
  }
  return out;
}

gboolean provider_start(GstDeviceProvider* provider) {
  GList* devices = provider_probe(provider);
  // The provider takes over the floating reference of each device, so afterwards only the list's
  // links are freed, not the devices.
  for (GList* i = devices; i; i = i->next) gst_device_provider_device_add(provider, GST_DEVICE(i->data));
  g_list_free(devices);
  return TRUE;
}

// Nothing to undo here: the base class drops its devices on stop, and the next start probes again.
void provider_stop(GstDeviceProvider*) {}

}  // namespace

void zentor_audio_provider_class_init(ZentorAudioProviderClass* klass) {
  auto* pc = GST_DEVICE_PROVIDER_CLASS(klass);
  pc->probe = provider_probe;
  pc->start = provider_start;
  pc->stop = provider_stop;
  gst_device_provider_class_set_static_metadata(pc, "Stand-in audio device provider", "Source/Sink/Audio",
                                                "Lists the scripted test audio devices", "zentor tests");
}

void zentor_audio_provider_init(ZentorAudioProvider*) {}
