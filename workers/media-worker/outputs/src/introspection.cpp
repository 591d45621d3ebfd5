/*
 * Describes a running GStreamer pipeline as JSON and applies property edits to its elements by
 * name. The description walks the elements with their pads and properties and adds a dot graph;
 * string values and the graph go through mask_passphrases. An edit finds its element through a
 * Finder, checks the property and the value, sets it, and reports the old and new values read back
 * from the element. For a consumer, the Finder keeps the search out of other consumers' bins. A
 * separate check parses a pipeline description and tests its elements against a fixed list.
 */
#include "zentor/outputs/introspection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "zentor/outputs/gst_walk.h"
#include "zentor/redact.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::output_consumer {

namespace {

using encoding::ElementPtr;

// Releases the value on every way out of the scope. The check matters because unsetting a value
// that was never initialised is an error in GLib.
struct ValueGuard {
  GValue v = G_VALUE_INIT;
  ~ValueGuard() {
    if (G_IS_VALUE(&v)) g_value_unset(&v);
  }
};

std::string placeholder(GType type) { return fmt::format("<{}>", g_type_name(type)); }

// Recognises the output of placeholder by its shape alone, so a real string in angle brackets
// counts as one too.
bool is_placeholder(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 2 && s.front() == '<' && s.back() == '>';
}

const char* direction_name(GstPadDirection d) {
  switch (d) {
    case GST_PAD_SRC: return "Src";
    case GST_PAD_SINK: return "Sink";
    default: return "Unknown";
  }
}

Json nullable(const gchar* s) { return s ? Json(s) : Json(nullptr); }

// Visits every element below `bin`, recursing into bins, in iteration order.
void for_each_element(GstBin* bin, const std::function<void(GstElement*)>& fn) {
  for (auto& e : elements_below(bin)) fn(e.get());
}

// A property value as the host may see it: passphrases never in clear.
Json shown_value(const char* name, const GValue* value) {
  Json v = value_to_json(value);
  // The whole value is hidden. A placeholder is let through, so an unset passphrase shows as
  // <gchararray>, not as stars.
  if (std::string_view(name) == "passphrase" && v.is_string() && !is_placeholder(v)) return "***";
  if (v.is_string()) return mask_passphrases(v.get_ref<const std::string&>());
  return v;
}

Json describe_properties(GstElement* e) {
  Json out = Json::array();
  guint n = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(e), &n);
  for (guint i = 0; i < n; ++i) {
    GParamSpec* ps = specs[i];
    if (!(ps->flags & G_PARAM_READABLE)) continue;
    std::string_view name = g_param_spec_get_name(ps);
    // These two are left out by name, whatever the element.
    if (name == "stats" || name == "caps") continue;
    ValueGuard v;
    // The value must be initialised with the property's own type before GObject can fill it.
    g_value_init(&v.v, G_PARAM_SPEC_VALUE_TYPE(ps));
    g_object_get_property(G_OBJECT(e), ps->name, &v.v);
    out.push_back(Json{{"constructOnly", (ps->flags & G_PARAM_CONSTRUCT_ONLY) != 0},
                       {"name", std::string(name)},
                       {"value", shown_value(ps->name, &v.v)},
                       {"writable", (ps->flags & G_PARAM_WRITABLE) != 0}});
  }
  // Frees just the array; the specs belong to the class.
  g_free(specs);
  return out;
}

Json describe_pads(GstElement* e) {
  Json out = Json::array();
  for (const auto& owned : gst::collect<GstPad>(gst_element_iterate_pads(e))) {
    GstPad* pad = owned.get();
    Json caps = nullptr;
    // Caps stay null on a pad that has not negotiated any yet.
    if (GstCaps* c = gst_pad_get_current_caps(pad)) {
      gchar* s = gst_caps_to_string(c);
      caps = s;
      g_free(s);
      gst_caps_unref(c);
    }
    Json peer_element = nullptr, peer_pad = nullptr;
    if (GstPad* peer = gst_pad_get_peer(pad)) {
      peer_pad = GST_PAD_NAME(peer);
      // The peer and its parent each come with a reference that is dropped once the name is
      // copied. A peer whose parent is not an element leaves peerElement null.
      if (GstElement* parent = gst_pad_get_parent_element(peer)) {
        peer_element = GST_ELEMENT_NAME(parent);
        gst_object_unref(parent);
      }
      gst_object_unref(peer);
    }
    out.push_back(Json{{"caps", caps},
                       {"direction", direction_name(GST_PAD_DIRECTION(pad))},
                       {"name", GST_PAD_NAME(pad)},
                       {"peerElement", peer_element},
                       {"peerPad", peer_pad}});
  }
  return out;
}

Json edit_error(const main::PropertyEdit& e, const char* error) {
  return Json{{"changed", false}, {"element", e.element}, {"error", error}, {"property", e.property}};
}

// Finds the element an edit names; nothing when there is none.
using Finder = std::function<ElementPtr(const std::string& name)>;

// `root` itself or an element anywhere below it by name.
ElementPtr by_name_below(GstElement* root, const std::string& name) {
  // Both ways of finding an element hand back a reference of their own, so the result outlives the
  // search.
  if (std::string_view(GST_ELEMENT_NAME(root)) == name) return ElementPtr(GST_ELEMENT(gst_object_ref(root)));
  if (!GST_IS_BIN(root)) return nullptr;
  return ElementPtr(gst_bin_get_by_name(GST_BIN(root), name.c_str()));
}

// An element below `bin` by name, not looking into the bins of `skipped`.
ElementPtr by_name_skipping(GstBin* bin, const std::string& name, const std::vector<GstElement*>& skipped) {
  // Searches depth first. A skipped child is passed over entirely, so neither its own name nor
  // anything inside it can match.
  for (auto& child : gst::collect<GstElement>(gst_bin_iterate_elements(bin))) {
    if (std::find(skipped.begin(), skipped.end(), child.get()) != skipped.end()) continue;
    if (std::string_view(GST_ELEMENT_NAME(child.get())) == name) return std::move(child);
    if (GST_IS_BIN(child.get())) {
      if (auto found = by_name_skipping(GST_BIN(child.get()), name, skipped)) return found;
    }
  }
  return nullptr;
}

// Applies one edit and always answers with a JSON object: an error entry if the element, the
// property or the value is refused, otherwise the values before and after. The checks run before
// anything is set, so a refused edit leaves the element as it was.
Json apply_edit(const Finder& find, const main::PropertyEdit& edit) {
  ElementPtr el = find(edit.element);
  if (!el) return edit_error(edit, "element not found");
  GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(el.get()), edit.property.c_str());
  if (!ps) return edit_error(edit, "no such property");
  if (!(ps->flags & G_PARAM_WRITABLE)) return edit_error(edit, "not writable");
  const bool readable = (ps->flags & G_PARAM_READABLE) != 0;
  const bool construct_only = (ps->flags & G_PARAM_CONSTRUCT_ONLY) != 0;
  auto read = [&]() -> Json {
    // A write-only property reads as null.
    if (!readable) return nullptr;
    ValueGuard v;
    g_value_init(&v.v, G_PARAM_SPEC_VALUE_TYPE(ps));
    g_object_get_property(G_OBJECT(el.get()), ps->name, &v.v);
    return shown_value(ps->name, &v.v);
  };
  Json old_value = read();

  ValueGuard next;
  g_value_init(&next.v, G_PARAM_SPEC_VALUE_TYPE(ps));
  // g_param_value_validate returns true when it had to alter the value to fit the spec. An
  // out-of-range number is therefore rejected here, not quietly clamped to the nearest limit.
  if (!gst_value_deserialize_with_pspec(&next.v, edit.value.c_str(), ps) || g_param_value_validate(ps, &next.v)) {
    return edit_error(edit, "value rejected by element (type/range mismatch)");
  }
  if (!construct_only) {
    g_object_set_property(G_OBJECT(el.get()), ps->name, &next.v);
  }
  // A construct-only property cannot change once the element exists: GLib
  // would refuse it with a warning, so the refusal is reported directly.
  Json new_value = read();
  // Null means the outcome can't be told: the property is not readable, or its value has no JSON
  // form and both reads would give the same placeholder. The new value is read from the element
  // because the element may adjust what it was given.
  Json changed = nullptr;
  if (readable && !is_placeholder(old_value) && !is_placeholder(new_value)) changed = old_value != new_value;
  if (construct_only) changed = false;
  return Json{{"changed", changed},     {"constructOnly", construct_only}, {"element", edit.element},
              {"new", new_value},       {"old", old_value},                {"property", edit.property}};
}

}  // namespace

// Numbers, booleans and strings map directly, and enums and flags become their serialized text.
// Types without a case, and null strings, give a placeholder with the type name, so a float shows
// as <gfloat>. A missing or uninitialised value gives null.
Json value_to_json(const GValue* value) {
  if (!value || !G_IS_VALUE(value)) return nullptr;
  GType type = G_VALUE_TYPE(value);
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: return static_cast<bool>(g_value_get_boolean(value));
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return g_value_get_uint64(value);
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_STRING:
      if (const gchar* s = g_value_get_string(value)) return std::string(s);
      return placeholder(type);
    case G_TYPE_ENUM:
    case G_TYPE_FLAGS: {
      gchar* s = gst_value_serialize(value);
      if (!s) return placeholder(type);
      std::string out(s);
      g_free(s);
      return out;
    }
    default: return placeholder(type);
  }
}

// A pipeline that is not a bin still gets an answer, with no elements and an empty graph.
Json describe_pipeline(GstElement* pipeline) {
  Json elements = Json::array();
  if (GST_IS_BIN(pipeline)) {
    for_each_element(GST_BIN(pipeline), [&](GstElement* e) {
      GstElementFactory* f = gst_element_get_factory(e);
      GstState state = GST_STATE_VOID_PENDING;
      // The state is read under the object lock, since streaming or application threads may change
      // it meanwhile. The lock is released before the pads and properties are read.
      GST_OBJECT_LOCK(e);
      state = GST_STATE(e);
      GST_OBJECT_UNLOCK(e);
      elements.push_back(Json{{"factory", f ? Json(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) : Json(nullptr)},
                              {"name", GST_ELEMENT_NAME(e)},
                              {"pads", describe_pads(e)},
                              {"properties", describe_properties(e)},
                              {"state", state_name(state)}});
    });
  }
  std::string dot;
  if (GST_IS_BIN(pipeline)) {
    gchar* d = gst_debug_bin_to_dot_data(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL);
    // The graph prints element properties as well, so its text needs the same masking as the
    // property values.
    if (d) dot = mask_passphrases(d);
    g_free(d);
  }
  return Json{{"dot", dot}, {"elements", elements}, {"pipeline", GST_ELEMENT_NAME(pipeline)}};
}

std::optional<Json> describe_consumer(const ScopeFinder& find, const std::string& consumer_id) {
  auto scope = find(consumer_id);
  // Nothing is returned for an unknown consumer or one without a pipeline, which sets that case
  // apart from an empty description.
  if (!scope || !scope->pipeline) return std::nullopt;
  return describe_pipeline(scope->pipeline.get());
}

std::optional<std::vector<Json>> override_consumer(const ScopeFinder& find, const std::string& consumer_id,
                                                   const std::vector<main::PropertyEdit>& edits) {
  auto scope = find(consumer_id);
  if (!scope || !scope->pipeline) return std::nullopt;
  return set_consumer_element_property(*scope, edits);
}

// Factory names, compared exactly and with case. The list is built on the first call and the same
// one is returned afterwards.
const std::vector<std::string>& override_allowlist() {
  static const std::vector<std::string> list = {
      "videotestsrc", "audiotestsrc",  "appsrc",          "decklinkvideosrc", "decklinkaudiosrc", "ndisrc",
      "mfvideosrc",   "d3d11screencapturesrc", "wasapisrc", "wasapi2src",     "videoconvert",     "audioconvert",
      "audioresample", "audiorate",    "videorate",       "videoscale",       "capsfilter",       "queue",
      "queue2",       "tee",           "identity",        "volume",           "timecodestamper",  "timeoverlay",
      "textoverlay",  "compositor",    "audiomixer",      "imagefreeze",      "x264enc",          "x265enc",
      "vtenc_h264",   "vtenc_h264_hw", "vtenc_h265",      "vtenc_h265_hw",    "nvh264enc",        "nvh265enc",
      "mfh264enc",    "mfh265enc",     "qsvh264enc",      "qsvh265enc",       "amfh264enc",       "amfh265enc",
      "h264parse",    "h265parse",     "aacparse",        "avenc_aac",        "voaacenc",         "mpegtsmux",
      "flvmux",       "rtph264pay",    "rtph265pay",      "srtsink",          "udpsink",          "fakesink"};
  return list;
}

Result<void> validate_override_pipeline(const std::string& description) {
  GError* err = nullptr;
  GstElement* parsed = gst_parse_bin_from_description(description.c_str(), FALSE, &err);
  // Taken into ownership before the error check, because the parser can return a bin together with
  // an error, and it then has to be released on that path as well.
  ElementPtr bin = encoding::adopt_element(parsed);
  if (err) {
    std::string msg = err->message ? err->message : "";
    g_error_free(err);
    return Error(fmt::format("override pipeline failed to parse: {}", msg));
  }
  if (!bin) return Error("override pipeline failed to parse: no pipeline");
  const auto& allowed = override_allowlist();
  std::optional<std::string> refused;
  for_each_element(GST_BIN(bin.get()), [&](GstElement* e) {
    // The walk can't be broken off from inside the callback, so after the first refusal the rest
    // are passed over and the message names that first one.
    if (refused) return;
    GstElementFactory* f = gst_element_get_factory(e);
    // An element without a factory gets an empty name, which is not on the list, so it is refused.
    // Nested bins are visited as elements themselves and need to be on the list too.
    std::string name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) refused = name;
  });
  if (refused) return Error(fmt::format("override element not allowed: {}", *refused));
  return {};
}

namespace {
// Edits run in the given order and a failed one does not stop the rest. The result has one entry
// per edit at the same index.
std::vector<Json> apply_edits(const Finder& find, const std::vector<main::PropertyEdit>& edits) {
  std::vector<Json> out;
  out.reserve(edits.size());
  for (const auto& e : edits) out.push_back(apply_edit(find, e));
  return out;
}
}  // namespace

std::vector<Json> set_element_property(GstElement* pipeline, const std::vector<main::PropertyEdit>& edits) {
  // Searches the whole pipeline, the pipeline element included, with no bins left out.
  return apply_edits([&](const std::string& name) { return by_name_below(pipeline, name); }, edits);
}

std::vector<Json> set_consumer_element_property(const ConsumerScope& scope,
                                                const std::vector<main::PropertyEdit>& edits) {
  GstElement* pipeline = scope.pipeline.get();
  // The consumer's own bins are skipped as well, because the finder below has already searched
  // them by then.
  std::vector<GstElement*> skipped;
  for (const auto* bins : {&scope.own, &scope.others}) {
    for (const auto& b : *bins) skipped.push_back(b.get());
  }
  return apply_edits(
      [&](const std::string& name) -> ElementPtr {
        // The consumer's own bins come first, so a name that also exists in the shared part
        // resolves to the consumer's element. Next is the pipeline itself, then the shared
        // elements. A name found solely in another consumer's bin ends as "element not found".
        for (const auto& own : scope.own) {
          if (auto found = by_name_below(own.get(), name)) return found;
        }
        if (std::string_view(GST_ELEMENT_NAME(pipeline)) == name) return ElementPtr(GST_ELEMENT(gst_object_ref(pipeline)));
        if (!GST_IS_BIN(pipeline)) return nullptr;
        return by_name_skipping(GST_BIN(pipeline), name, skipped);
      },
      edits);
}

const char* state_name(GstState s) {
  switch (s) {
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
    // GST_STATE_VOID_PENDING and any unknown value end up here.
    default: return "VoidPending";
  }
}

std::string mask_passphrases(std::string_view text) { return redact::mask_secrets(text); }

}  // namespace zentor::output_consumer
