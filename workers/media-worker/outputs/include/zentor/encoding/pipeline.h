// Element recipes: encoder and decoder chains described as data. The same
// recipe list is instantiated into real elements when an output is built and
// rendered as launch text when the host asks how a chain would look.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::encoding::pipeline {

// A typed property value. A text value is converted to the property's own
// type by GStreamer's deserialisation (enum nicks, flags, numbers, caps).
struct PropValue {
  std::variant<bool, std::int32_t, std::uint32_t, double, std::string> v;

  static PropValue Bool(bool b) { return {b}; }
  static PropValue Int(std::int32_t i) { return {i}; }
  static PropValue UInt(std::uint32_t u) { return {u}; }
  static PropValue Double(double d) { return {d}; }
  static PropValue Str(std::string s) { return {std::move(s)}; }

  bool is_str() const { return std::holds_alternative<std::string>(v); }
  bool operator==(const PropValue&) const = default;
};

struct ElementSpec {
  std::string factory;
  std::optional<std::string> name;
  std::optional<std::string> caps_after;  // launch rendering only
  std::map<std::string, PropValue> properties;

  static ElementSpec new_(std::string_view factory) { return ElementSpec{std::string(factory), {}, {}, {}}; }
  static ElementSpec new_from_string(std::string factory) { return ElementSpec{std::move(factory), {}, {}, {}}; }

  ElementSpec with_name(std::string n) && {
    name = std::move(n);
    return std::move(*this);
  }
  ElementSpec with_bool(std::string_view key, bool b) && { return std::move(*this).with(key, PropValue::Bool(b)); }
  ElementSpec with_int(std::string_view key, std::int32_t i) && { return std::move(*this).with(key, PropValue::Int(i)); }
  ElementSpec with_uint(std::string_view key, std::uint32_t u) && {
    return std::move(*this).with(key, PropValue::UInt(u));
  }
  ElementSpec with_double(std::string_view key, double d) && {
    return std::move(*this).with(key, PropValue::Double(d));
  }
  ElementSpec with_str(std::string_view key, std::string_view s) && {
    return std::move(*this).with(key, PropValue::Str(std::string(s)));
  }
  ElementSpec with_string(std::string_view key, std::string s) && {
    return std::move(*this).with(key, PropValue::Str(std::move(s)));
  }
  ElementSpec with(std::string_view key, PropValue value) && {
    properties.insert_or_assign(std::string(key), std::move(value));
    return std::move(*this);
  }

  // The text value of a property, when it is a text.
  const std::string* str_prop(std::string_view key) const;

  // Launch-syntax fragment of this one recipe (no " ! " around it).
  std::string to_launch_string() const;

  bool operator==(const ElementSpec&) const = default;
};

ElementSpec capsfilter_spec(std::string_view caps);
ElementSpec capsfilter_spec_from_string(std::string caps);
ElementSpec capsfilter_spec_from_str(const char* caps);

// glupload, glcolorscale, a GL-memory caps filter and gldownload.
std::vector<ElementSpec> gl_scale_chain(std::uint32_t width, std::uint32_t height, std::string_view format);

ElementSpec videoconvert_spec();  // "n-threads" 4
ElementSpec audioconvert_spec();
ElementSpec audioresample_spec();

// Creates the element of a recipe with its properties set; properties the
// element does not have are skipped with a log line. GStreamer must be
// initialised.
Result<ElementPtr> create_element(const ElementSpec& spec);

// The recipes joined as launch text with " ! ".
std::string join_launch(const std::vector<ElementSpec>& specs);

}  // namespace zentor::encoding::pipeline

namespace zentor::encoding {

// Keeps a free-text option only when it is made of ASCII letters, digits
// and "(),-"; anything else (absent, empty, other characters) is dropped.
std::optional<std::string> sanitize_option_value(const std::optional<std::string>& value);

}  // namespace zentor::encoding
