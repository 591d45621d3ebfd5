/*
 * Turns element recipes (a factory, an optional name and typed properties) into live GStreamer
 * elements or into gst-launch text. Both routes take the properties from application_order, so a
 * recipe is applied in the same sequence either way. The live route converts each value to the
 * property's GLib type and fails on one that does not fit; the text route checks property names
 * against a probe element but leaves the values to whoever parses the line. On both routes a
 * property the installed element lacks is logged and left out. A separate helper at the end
 * restricts option strings to a narrow character set.
 */
#include "zentor/encoding/pipeline.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <set>

#include "zentor/core/log.h"

namespace zentor::encoding::pipeline {

// Null means either that the key is absent or that its value is not a string. The pointer refers
// into the properties map, so it must not outlive the entry.
const std::string* ElementSpec::str_prop(std::string_view key) const {
  auto it = properties.find(std::string(key));
  if (it == properties.end()) return nullptr;
  return std::get_if<std::string>(&it->second.v);
}

ElementSpec capsfilter_spec(std::string_view caps) { return ElementSpec::new_("capsfilter").with_str("caps", caps); }
ElementSpec capsfilter_spec_from_string(std::string caps) {
  return ElementSpec::new_("capsfilter").with_string("caps", std::move(caps));
}
ElementSpec capsfilter_spec_from_str(const char* caps) { return capsfilter_spec(caps); }

// The caps filter stands between glcolorscale and gldownload, so the scaler itself has to
// negotiate the target size and format while the picture is still in GL memory.
std::vector<ElementSpec> gl_scale_chain(std::uint32_t width, std::uint32_t height, std::string_view format) {
  std::vector<ElementSpec> out;
  out.push_back(ElementSpec::new_("glupload"));
  out.push_back(ElementSpec::new_("glcolorscale"));
  out.push_back(capsfilter_spec_from_string(
      fmt::format("video/x-raw(memory:GLMemory),width={},height={},format={}", width, height, format)));
  out.push_back(ElementSpec::new_("gldownload"));
  return out;
}

ElementSpec videoconvert_spec() { return ElementSpec::new_("videoconvert").with_uint("n-threads", 4); }
ElementSpec audioconvert_spec() { return ElementSpec::new_("audioconvert"); }
ElementSpec audioresample_spec() { return ElementSpec::new_("audioresample"); }

namespace {

// Releases the value on every return path. The check lets a guard whose value was never
// initialised go out of scope without an unset call.
struct ValueGuard {
  GValue v = G_VALUE_INIT;
  ~ValueGuard() {
    if (G_IS_VALUE(&v)) g_value_unset(&v);
  }
};

// Fills `typed` with the recipe value in the GLib type of its kind.
void init_kind_value(const PropValue& pv, GValue* typed) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          g_value_init(typed, G_TYPE_BOOLEAN);
          g_value_set_boolean(typed, x ? TRUE : FALSE);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          g_value_init(typed, G_TYPE_INT);
          g_value_set_int(typed, x);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          g_value_init(typed, G_TYPE_UINT);
          g_value_set_uint(typed, x);
        } else if constexpr (std::is_same_v<T, double>) {
          g_value_init(typed, G_TYPE_DOUBLE);
          g_value_set_double(typed, x);
        } else {
          // Every kind not matched above is treated as a string. GLib copies the text, so the
          // value does not depend on the recipe's lifetime.
          g_value_init(typed, G_TYPE_STRING);
          g_value_set_string(typed, x.c_str());
        }
      },
      pv.v);
}

// A typed value may widen into another numeric property type (an Int into
// an int64 bitrate), never cross between booleans and numbers, and a
// negative Int never lands in an unsigned property.
bool numeric_kinds_compatible(const PropValue& pv, GType want) {
  // Registered enum and flags types each have their own GType; reducing to the fundamental type
  // lets one comparison below cover them all.
  auto fundamental = G_TYPE_FUNDAMENTAL(want);
  bool want_bool = fundamental == G_TYPE_BOOLEAN;
  bool have_bool = std::holds_alternative<bool>(pv.v);
  if (want_bool != have_bool) return false;
  bool want_unsigned = fundamental == G_TYPE_UINT || fundamental == G_TYPE_UINT64 || fundamental == G_TYPE_ULONG ||
                       fundamental == G_TYPE_UCHAR;
  // GLib's own transform would simply cast: -1 would arrive in a guint property as 4294967295.
  if (const auto* i = std::get_if<std::int32_t>(&pv.v); i && *i < 0 && want_unsigned) return false;
  // GLib can transform integers into enums and strings, so these targets are refused explicitly. A
  // recipe sets such a property with a string value instead.
  if (fundamental == G_TYPE_ENUM || fundamental == G_TYPE_FLAGS || fundamental == G_TYPE_STRING) return false;
  return true;
}

// Converts into a value of the property's exact type, validates it and only then touches the
// element, so a failed call leaves the property as it was.
Result<void> set_property(GstElement* el, GParamSpec* pspec, const PropValue& pv, const std::string& factory) {
  const char* key = g_param_spec_get_name(pspec);
  GType want = G_PARAM_SPEC_VALUE_TYPE(pspec);
  if (!(pspec->flags & G_PARAM_WRITABLE)) {
    return Error(fmt::format("property '{}' on '{}' is not writable", key, factory));
  }
  ValueGuard out;
  if (const auto* s = std::get_if<std::string>(&pv.v)) {
    g_value_init(&out.v, want);
    // GStreamer parses the text for the target type, so a string in the recipe can fill an enum by
    // its nick, a caps property or a number.
    if (!gst_value_deserialize_with_pspec(&out.v, s->c_str(), pspec)) {
      return Error(fmt::format("cannot convert '{}' to the type of property '{}' on '{}'", *s, key, factory));
    }
  } else {
    ValueGuard typed;
    init_kind_value(pv, &typed.v);
    g_value_init(&out.v, want);
    // An exact type match needs neither the compatibility rules nor a transform. Otherwise the
    // rules run before g_value_transform, which would accept more conversions than they allow.
    if (G_VALUE_TYPE(&typed.v) == want) {
      g_value_copy(&typed.v, &out.v);
    } else if (!numeric_kinds_compatible(pv, want) || !g_value_type_transformable(G_VALUE_TYPE(&typed.v), want) ||
               !g_value_transform(&typed.v, &out.v)) {
      return Error(fmt::format("property '{}' on '{}' is of type {}, not {}", key, factory, g_type_name(want),
                               g_type_name(G_VALUE_TYPE(&typed.v))));
    }
  }
  // Values outside the property's range are refused rather than clamped by
  // GLib with a warning.
  if (g_param_value_validate(pspec, &out.v)) {
    // A true result means that GLib had to alter the value to make it fit, so what is held now is
    // no longer what the recipe asked for.
    return Error(fmt::format("value out of range for property '{}' on '{}'", key, factory));
  }
  g_object_set_property(G_OBJECT(el), key, &out.v);
  return {};
}

std::string format_double(double d) {
  // Fixed notation keeps exponents out of the text, and to_chars ignores the locale: 0.5 gives
  // "0.5" and 1e21 gives a 1 with 21 zeros. The largest double has 309 digits before the point,
  // which fits the buffer.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, r.ptr);
}

// Tells whether a value can stand unquoted in a launch line. Blanks, slashes, equals signs and
// parentheses all fail, so caps such as "video/x-raw,width=1280" are quoted.
bool plain_launch_text(const std::string& s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ',' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A property whose setting resets others of the same element. A URI
// handler's "uri" carries settings of its own: setting an SRT URI resets
// "latency", "passphrase", "pbkeylen" and the like to the URI's values or
// their defaults. Such a property is set (and written) before all others,
// so the others keep the values the recipe gives them.
bool resets_others(GstElement* el, std::string_view key) { return key == "uri" && GST_IS_URI_HANDLER(el); }

// The recipe's properties in the order they are applied: those that reset
// others first, then the rest in ascending byte order.
std::vector<const std::pair<const std::string, PropValue>*> application_order(const ElementSpec& spec,
                                                                               GstElement* el) {
  // Without an element nothing can be recognised as a URI handler, so all entries land in `rest`.
  // The pointers refer into spec.properties, which must stay unchanged while the list is in use.
  std::vector<const std::pair<const std::string, PropValue>*> first, rest;
  for (const auto& entry : spec.properties) {
    (el && resets_others(el, entry.first) ? first : rest).push_back(&entry);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace

Result<ElementPtr> create_element(const ElementSpec& spec) {
  // A null name makes GStreamer generate a unique one.
  ElementPtr el =
      adopt_element(gst_element_factory_make(spec.factory.c_str(), spec.name ? spec.name->c_str() : nullptr));
  if (!el) return Error(fmt::format("Failed to create element '{}'", spec.factory));
  GObjectClass* klass = G_OBJECT_GET_CLASS(el.get());
  for (const auto* entry : application_order(spec, el.get())) {
    const auto& [key, value] = *entry;
    GParamSpec* pspec = g_object_class_find_property(klass, key.c_str());
    if (!pspec) {
      log::linef(
          "[native-worker] [encoding] Skipping unsupported property '{}' on '{}' (plugin may be older than the "
          "property's introduction)",
          key, spec.factory);
      continue;
    }
    auto r = set_property(el.get(), pspec, value, spec.factory);
    // Unlike an unknown property, one that exists but refuses its value fails the whole element.
    if (!r) return r.error();
  }
  return el;
}

std::string ElementSpec::to_launch_string() const {
  // Stays unset when the factory cannot be created here. The recipe is then written out unfiltered
  // and in plain ascending order, since the probe is also what reveals a URI handler.
  std::optional<std::set<std::string>> known;
  ElementPtr probe = adopt_element(gst_element_factory_make(factory.c_str(), nullptr));
  if (probe) {
    guint n = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(probe.get()), &n);
    known.emplace();
    // GLib lists names in their canonical form with dashes and the later lookup is an exact match,
    // so a recipe key has to be spelled "n-threads", not "n_threads".
    for (guint i = 0; i < n; ++i) known->insert(g_param_spec_get_name(specs[i]));
    // Only the array belongs to the caller; the specs in it belong to the class.
    g_free(specs);
  }
  std::vector<std::string> tokens{factory};
  if (name) tokens.push_back(fmt::format("name={}", *name));
  // A launch line applies properties in the order written, so one that
  // resets others goes first here too.
  for (const auto* entry : application_order(*this, probe.get())) {
    const auto& [key, value] = *entry;
    if (known && !known->count(key)) {
      log::linef(
          "[native-worker] [encoding] Omitting unsupported property '{}' on '{}' from gst-launch string (plugin may "
          "be older than the property's introduction)",
          key, factory);
      continue;
    }
    std::string text;
    if (const auto* b = std::get_if<bool>(&value.v)) {
      text = *b ? "true" : "false";
    } else if (const auto* i = std::get_if<std::int32_t>(&value.v)) {
      text = std::to_string(*i);
    } else if (const auto* u = std::get_if<std::uint32_t>(&value.v)) {
      text = std::to_string(*u);
    } else if (const auto* d = std::get_if<double>(&value.v)) {
      text = format_double(*d);
    } else {
      const auto& s = std::get<std::string>(value.v);
      if (!s.empty() && s.back() == '\\') {
        log::linef(
            "[native-worker] [encoding] Omitting '{}' on '{}': a value ending in a backslash cannot be quoted for "
            "gst-launch",
            key, factory);
        // The property is dropped rather than shortened, so the launched element keeps its default
        // for it.
        continue;
      }
      if (plain_launch_text(s)) {
        text = s;
      } else {
        // Quotes and backslashes inside the value are escaped: a "b" is written as "a \"b\"".
        text = "\"";
        for (char c : s) {
          if (c == '\\' || c == '"') text += '\\';
          text += c;
        }
        text += '"';
      }
    }
    tokens.push_back(key + "=" + text);
  }
  std::string out = fmt::format("{}", fmt::join(tokens, " "));
  // The caps become a further link after the element, as in "videoconvert n-threads=4 !
  // video/x-raw". create_element does not read caps_after, so they take effect in the text form
  // only.
  if (caps_after) out = out + " ! " + *caps_after;
  return out;
}

// An empty list gives an empty string. Each spec creates a probe element of its own, so GStreamer
// must be initialised before this is called.
std::string join_launch(const std::vector<ElementSpec>& specs) {
  std::vector<std::string> parts;
  parts.reserve(specs.size());
  for (const auto& s : specs) parts.push_back(s.to_launch_string());
  return fmt::format("{}", fmt::join(parts, " ! "));
}

}  // namespace zentor::encoding::pipeline

namespace zentor::encoding {

// Absent, empty and refused values all come back as nullopt, so a caller cannot tell them apart.
// One character outside the set refuses the whole value: "1000,400" passes, while "1000, 400"
// fails on its blank.
std::optional<std::string> sanitize_option_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  for (unsigned char c : *value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
              c == ',' || c == '-';
    if (!ok) return std::nullopt;
  }
  return value;
}

}  // namespace zentor::encoding
