// What every stand-in card element shares: the properties that name the
// card (device-number, persistent-id) and the recording directory, and the
// registration of an element type.
#pragma once

#include <gst/gst.h>

#include <string>

#include "zentor/standins/decklink_capture.h"

namespace zentor::standins::decklink {

struct CardProperties {
  gint device_number = 0;
  gint64 persistent_id = -1;
  gchar* record_dir = nullptr;  // from ZENTOR_DECKLINK_STANDIN_RECORD_DIR by default

  // Property ids: `first` (device-number), first + 1 (persistent-id),
  // first + 2 (record-dir).
  static void install(GObjectClass* oc, guint first);
  void init();
  void clear();
  // Handle the three ids (under the caller's object lock); false for others.
  bool set(guint id, guint first, const GValue* value);
  bool get(guint id, guint first, GValue* value) const;
  std::string dir() const { return record_dir ? record_dir : ""; }
};

// The capture elements' "control-dir" property (default from the
// environment) and the controls of their device read under the object lock.
void install_control_dir(GObjectClass* oc, guint id);
gchar* default_control_dir();
CaptureControl read_card_control(GstObject* element, const CardProperties& card, const gchar* const& control_dir);

// The nick of an enumeration value ("" for an unknown value).
const char* enum_nick(GType type, gint value);

// Registers a static type derived from `parent`.
GType register_element_type(GType parent, const char* name, guint class_size, GClassInitFunc class_init,
                            guint instance_size, GInstanceInitFunc instance_init);

}  // namespace zentor::standins::decklink
