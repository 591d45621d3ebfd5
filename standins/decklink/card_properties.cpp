/*
 * Keeps the settings that tell an element which card it stands for and where it records, and turns
 * the control directory and device number into the controls currently in force. An element
 * installs the properties under consecutive ids, calls init before any set or get, and calls clear
 * at the end to free the string. Property calls are offered to set and get first, and a false
 * result tells the element to handle the id itself. Settings are shared between threads, so access
 * to them relies on the element's object lock.
 */
#include "card_properties.h"

#include "recorder.h"

namespace zentor::standins::decklink {

// The three ids follow one another: with first = 1 they are 1, 2 and 3, and the element's own
// properties must use others. GObject reserves id 0, so first must be at least 1.
void CardProperties::install(GObjectClass* oc, guint first) {
  constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      oc, first,
      g_param_spec_int("device-number", "Device number", "Output device instance to use", 0, G_MAXINT, 0, rw));
  g_object_class_install_property(
      oc, first + 1,
      g_param_spec_int64("persistent-id", "Persistent id",
                         "Output device instance to use. Higher priority than \"device-number\".", -1, G_MAXINT64, -1,
                         rw));
  g_object_class_install_property(oc, first + 2,
                                  g_param_spec_string("record-dir", "Record directory",
                                                      "Directory the stand-in writes what it received to (default: "
                                                      "$ZENTOR_DECKLINK_STANDIN_RECORD_DIR; empty: no recording)",
                                                      nullptr, rw));
}

// Assigns each field because member initialisers don't run in zero-filled GObject memory, where
// persistent_id would start as 0 instead of -1. The old record_dir isn't freed, so this belongs
// before any set.
void CardProperties::init() {
  device_number = 0;
  persistent_id = -1;
  const std::string env = env_or_empty("ZENTOR_DECKLINK_STANDIN_RECORD_DIR");
  record_dir = env.empty() ? nullptr : g_strdup(env.c_str());
}

// Resetting the pointer makes a second clear harmless and lets dir() return an empty string.
void CardProperties::clear() {
  g_free(record_dir);
  record_dir = nullptr;
}

bool CardProperties::set(guint id, guint first, const GValue* value) {
  if (id == first) {
    device_number = g_value_get_int(value);
  } else if (id == first + 1) {
    persistent_id = g_value_get_int64(value);
  } else if (id == first + 2) {
    // The old string is freed before the copy replaces it. Setting null leaves no directory and
    // doesn't bring back the environment's default.
    g_free(record_dir);
    record_dir = g_value_dup_string(value);
  } else {
    return false;
  }
  return true;
}

bool CardProperties::get(guint id, guint first, GValue* value) const {
  if (id == first) {
    g_value_set_int(value, device_number);
  } else if (id == first + 1) {
    g_value_set_int64(value, persistent_id);
  } else if (id == first + 2) {
    // The value receives a copy, so it stays valid after record_dir changes.
    g_value_set_string(value, record_dir);
  } else {
    return false;
  }
  return true;
}

void install_control_dir(GObjectClass* oc, guint id) {
  g_object_class_install_property(
      oc, id,
      g_param_spec_string("control-dir", "Control directory",
                          "Directory of the capture control files (default: $ZENTOR_DECKLINK_STANDIN_CONTROL_DIR)",
                          nullptr, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

// The caller owns the returned string and frees it with g_free; an unset or empty variable gives
// null.
gchar* default_control_dir() {
  const std::string dir = env_or_empty(kCaptureControlDirEnv);
  return dir.empty() ? nullptr : g_strdup(dir.c_str());
}

// The directory arrives as a reference to the pointer so that it is read under the lock; passed by
// value, it would be read before the lock is taken. Both settings are copied inside the lock and
// the file is read outside it, so slow disk access doesn't hold up other users of the element.
// Without a directory the result is the default controls.
CaptureControl read_card_control(GstObject* element, const CardProperties& card, const gchar* const& control_dir) {
  GST_OBJECT_LOCK(element);
  const std::string dir = control_dir ? control_dir : "";
  const int device = card.device_number;
  GST_OBJECT_UNLOCK(element);
  if (dir.empty()) return CaptureControl{};
  return read_capture_control(capture_control_path(dir, device));
}

const char* enum_nick(GType type, gint value) {
  auto* klass = G_ENUM_CLASS(g_type_class_ref(type));
  const GEnumValue* v = g_enum_get_value(klass, value);
  const char* nick = v ? v->value_nick : "";
  g_type_class_unref(klass);  // enum classes stay loaded: the nick stays valid
  return nick;
}

// Fields not set here stay zero, so the type has no class finalizer or class data. Both sizes are
// stored in 16 bits and must fit. The info may live on the stack, since GLib copies what it needs.
// A type name can be registered only once per process, so callers must keep the returned type.
GType register_element_type(GType parent, const char* name, guint class_size, GClassInitFunc class_init,
                            guint instance_size, GInstanceInitFunc instance_init) {
  GTypeInfo info{};
  info.class_size = class_size;
  info.class_init = class_init;
  info.instance_size = instance_size;
  info.instance_init = instance_init;
  return g_type_register_static(parent, name, &info, static_cast<GTypeFlags>(0));
}

}  // namespace zentor::standins::decklink
