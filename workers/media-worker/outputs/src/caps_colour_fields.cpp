/*
 * Copies the colour description out of the first structure of a caps object into JSON, all values
 * as text. Fields in a fixed table go to the top level under camel-case keys, and others whose
 * names look colour related are grouped under otherColourFields. The clock helper at the end
 * stands apart from this.
 */
#include "zentor/colour/caps_colour_fields.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zentor::decklink {

namespace {

// A field as text: strings as they are, integers in decimal.
std::optional<std::string> field_text(const GValue* v) {
  if (G_VALUE_HOLDS_STRING(v)) {
    const char* s = g_value_get_string(v);
    // A null string becomes empty text, so the field is still reported as present.
    return std::string(s ? s : "");
  }
  if (G_VALUE_HOLDS_INT(v)) return std::to_string(g_value_get_int(v));
  if (G_VALUE_HOLDS_UINT(v)) return std::to_string(g_value_get_uint(v));
  if (G_VALUE_HOLDS_INT64(v)) return std::to_string(g_value_get_int64(v));
  if (G_VALUE_HOLDS_UINT64(v)) return std::to_string(g_value_get_uint64(v));
  // Other types, such as fractions and lists, have no text form here and the caller drops them.
  return std::nullopt;
}

struct Known {
  std::string_view field;
  const char* key;
};
constexpr std::array<Known, 7> kKnown{{{"colorimetry", "colorimetry"},
                                       {"color-primaries", "colorPrimaries"},
                                       {"color-transfer", "colorTransfer"},
                                       {"color-matrix", "colorMatrix"},
                                       {"color-range", "colorRange"},
                                       {"mastering-display-info", "masteringDisplayInfo"},
                                       {"content-light-level", "contentLightLevel"}}};

bool colour_related(std::string_view name) {
  // Both spellings are needed, since "color" is not a substring of "colour". Matching is
  // case-sensitive and works anywhere in the name.
  for (std::string_view word : {"color", "colour", "mastering", "hdr", "eotf"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Json caps_colour_fields(const GstCaps* caps) {
  Json out = Json::object();
  if (!caps || gst_caps_get_size(caps) == 0) return out;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  Json other = Json::object();
  for (int i = 0, n = gst_structure_n_fields(s); i < n; ++i) {
    std::string_view name = gst_structure_nth_field_name(s, static_cast<guint>(i));
    // name.data() can be passed as a C string because the view covers a whole null-terminated
    // field name.
    auto text = field_text(gst_structure_get_value(s, name.data()));
    if (!text) continue;
    const Known* known = nullptr;
    for (const auto& k : kKnown) {
      if (k.field == name) known = &k;
    }
    if (known) {
      out[known->key] = *text;
    } else if (colour_related(name)) {
      other[std::string(name)] = *text;
    }
  }
  // The group is added only when it has entries, so caps without extra colour fields do not get an
  // empty object.
  if (!other.empty()) out["otherColourFields"] = std::move(other);
  return out;
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zentor::decklink
