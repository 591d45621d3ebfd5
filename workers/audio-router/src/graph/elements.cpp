/*
 * Builds, wires and tears down the GStreamer elements that the mixer and room pipelines share.
 * Elements come out of make as owned pointers, while the wiring helpers work on borrowed raw ones.
 * Wiring has an order: add_all first, because elements link only inside a common parent, then
 * link_all or link_to_pad, then sync_all when the pipeline is already running. A helper that fails
 * midway leaves what it has done in place, so the caller must tear down. The device part builds
 * stages that spread one mono stream over an output's channels.
 */
#include "zentor_audio_router/elements.h"

#include <gst/audio/audio.h>

#include <fmt/format.h>

namespace zentor_audio_router {

namespace room {

// Zero and one channel both give the mono caps. Two channels give channels=2 with mask 0x3 (front
// left and right); above eight the mask is 0, which GStreamer reads as channels without positions.
std::string float_caps(unsigned channels) {
  if (channels <= 1) return kFloatMono;
  std::uint64_t mask = channels <= 8 ? gst_audio_channel_get_fallback_mask(static_cast<gint>(channels)) : 0;
  return fmt::format("audio/x-raw,format=F32LE,rate=48000,channels={},layout=interleaved,channel-mask=(bitmask)0x{:x}",
                     channels, mask);
}

zentor::Result<gst::ElementPtr> make(const char* factory, const char* name) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (!f) return zentor::Error(fmt::format("{}: no such element factory", factory));
  GstElement* e = gst_element_factory_create(f, name);
  gst_object_unref(f);
  if (!e) return zentor::Error(fmt::format("{}: could not create the element", factory));
  return gst::adopt_element(e);
}

zentor::Result<gst::ElementPtr> mixer() {
  auto m = make("audiomixer");
  if (!m) return m;
  // The latency is in nanoseconds: 20 ms, or two 480-sample buffers at 48 kHz, is how long the
  // mixer waits for a late input. The casts matter because g_object_set is variadic and reads 64
  // bits for these properties.
  g_object_set(m->get(), "latency", static_cast<guint64>(20'000'000), "min-upstream-latency", static_cast<guint64>(0),
               nullptr);
  // Output time starts at the first buffer received instead of at zero.
  gst_util_set_object_arg(G_OBJECT(m->get()), "start-time-selection", "first");
  return m;
}

zentor::Result<gst::ElementPtr> level(const char* name) {
  auto l = make("level", name);
  if (!l) return zentor::Error(l.error());
  // One message per 100 ms. The bus handlers pick these messages out by element name, so renaming
  // a level element silences its meter.
  g_object_set(l->get(), "interval", static_cast<guint64>(100'000'000), "post-messages", TRUE, nullptr);
  return l;
}

zentor::Result<gst::ElementPtr> caps_filter(std::string_view caps, const char* name) {
  gst::CapsPtr c(gst_caps_from_string(std::string(caps).c_str()));
  if (!c) return zentor::Error("caps");
  auto f = make("capsfilter", name);
  if (!f) return zentor::Error(f.error());
  // The filter takes its own reference to the caps, so c can be freed on return.
  g_object_set(f->get(), "caps", c.get(), nullptr);
  return f;
}

// Gives the bus a permanent live input, so it keeps producing audio while nothing else is
// connected. Linking to the bus makes it create a sink pad for this source, and the pipeline's
// references keep both elements alive after the local pointers go.
zentor::Result<void> silence_into(GstElement* pipeline, GstElement* bus, std::string_view caps) {
  auto src = make("audiotestsrc");
  if (!src) return zentor::Error(src.error());
  gst_util_set_object_arg(G_OBJECT(src->get()), "wave", "silence");
  g_object_set(src->get(), "is-live", TRUE, "samplesperbuffer", 480, nullptr);
  auto filter = caps_filter(caps);
  if (!filter) return zentor::Error(filter.error());
  if (auto r = add_all(pipeline, {src->get(), filter->get()}); !r) return r;
  if (auto r = link_all({src->get(), filter->get(), bus}); !r) return r;
  return zentor::ok();
}

zentor::Result<void> play(GstElement* pipeline) {
  // Only an immediate failure counts. The change may still be under way on an ok result, and later
  // errors arrive on the bus.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return zentor::Error("Element failed to change its state");
  }
  return zentor::ok();
}

// Stops every element before removing the first. Stopping at the first stranger is enough for a
// list in add_all's order: if b of a, b, c was refused, c was never added either. The caller must
// hold its own references, since removal drops the pipeline's.
void drop_chain(GstElement* pipeline, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) gst_element_set_state(e, GST_STATE_NULL);
  for (GstElement* e : elements) {
    // An element that never made it into the pipeline ends the removals.
    GstObject* parent = gst_object_get_parent(GST_OBJECT(e));
    bool ours = parent == GST_OBJECT(pipeline);
    if (parent) gst_object_unref(parent);
    if (!ours || !gst_bin_remove(GST_BIN(pipeline), e)) break;
  }
}

// Returns one decibel value per channel, or an empty vector when the structure is null or has no
// "rms" field.
std::vector<double> rms_levels(const GstStructure* s) {
  std::vector<double> out;
  const GValue* v = s ? gst_structure_get_value(s, "rms") : nullptr;
  if (!v) return out;
  auto take = [&out](const GValue* x) {
    if (G_VALUE_HOLDS_DOUBLE(x)) out.push_back(g_value_get_double(x));
  };
  if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) take(gst_value_list_get_value(v, i));
  } else if (GST_VALUE_HOLDS_ARRAY(v)) {
    for (guint i = 0; i < gst_value_array_get_size(v); ++i) take(gst_value_array_get_value(v, i));
  } else {
    // "level" posts a GValueArray.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_TYPE(v) == g_value_array_get_type()) {
      auto* arr = static_cast<GValueArray*>(g_value_get_boxed(v));
      for (guint i = 0; arr && i < arr->n_values; ++i) take(g_value_array_get_nth(arr, i));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  return out;
}

std::vector<GstElement*> raw(const std::vector<gst::ElementPtr>& elements) {
  std::vector<GstElement*> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(e.get());
  return out;
}

zentor::Result<void> add_all(GstElement* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    if (!gst_bin_add(GST_BIN(bin), e)) return zentor::Error("Failed to add elements");
  }
  return zentor::ok();
}

// Lists of zero or one element succeed without linking anything.
zentor::Result<void> link_all(const std::vector<GstElement*>& elements) {
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!gst_element_link(elements[i - 1], elements[i])) {
      gst::CharPtr a(gst_element_get_name(elements[i - 1]));
      gst::CharPtr b(gst_element_get_name(elements[i]));
      return zentor::Error(fmt::format("Failed to link elements '{}' and '{}'", a.get(), b.get()));
    }
  }
  return zentor::ok();
}

zentor::Result<void> sync_all(const std::vector<GstElement*>& elements) {
  // Goes from the last element to the first, so that a source starts pushing only once everything
  // after it can accept data.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (!gst_element_sync_state_with_parent(*it)) return zentor::Error("Failed to sync state with parent");
  }
  return zentor::ok();
}

std::string link_text(GstPadLinkReturn r) {
  switch (r) {
    case GST_PAD_LINK_WRONG_HIERARCHY: return "Pads have no common grandparent";
    case GST_PAD_LINK_WAS_LINKED: return "Pad was already linked";
    case GST_PAD_LINK_WRONG_DIRECTION: return "Pads have wrong direction";
    case GST_PAD_LINK_NOFORMAT: return "Pads do not have common format";
    case GST_PAD_LINK_NOSCHED: return "Pads cannot cooperate in scheduling";
    default: return "Refused for some other reason";
  }
}

zentor::Result<void> link_to_pad(GstElement* element, GstPad* pad) {
  gst::PadPtr src(gst_element_get_static_pad(element, "src"));
  if (!src) return zentor::Error(link_text(GST_PAD_LINK_REFUSED));
  GstPadLinkReturn r = gst_pad_link(src.get(), pad);
  if (r != GST_PAD_LINK_OK) return zentor::Error(link_text(r));
  return zentor::ok();
}

// Dropping the returned pointer does not give the pad back to the mixer; that takes an explicit
// release.
zentor::Result<gst::PadPtr> request_mixer_pad(GstElement* mixer) {
  GstPad* pad = gst_element_request_pad_simple(mixer, "sink_%u");
  if (!pad) return zentor::Error("no mixer pad");
  return gst::PadPtr(pad);
}

}  // namespace room

namespace device {

// Writes one single-entry row per output channel: {0, 1} becomes [[0], [1]], mono in and sound on
// the second channel only. Each append takes over the inner value, so the caller has just out to
// unset.
void mix_rows(const std::vector<float>& column, GValue* out) {
  g_value_init(out, GST_TYPE_ARRAY);
  for (float gain : column) {
    GValue row = G_VALUE_INIT;
    GValue v = G_VALUE_INIT;
    g_value_init(&row, GST_TYPE_ARRAY);
    g_value_init(&v, G_TYPE_FLOAT);
    g_value_set_float(&v, gain);
    gst_value_array_append_and_take_value(&row, &v);
    gst_value_array_append_and_take_value(out, &row);
  }
}

// The column needs exactly one gain per channel, because the caps after the converter fix the
// output width that the rows must match. The stage is returned in link order. A bin refuses
// duplicate names, so an id can be used once per pipeline.
zentor::Result<std::vector<gst::ElementPtr>> route_matrix(std::uint64_t id, const std::vector<float>& column,
                                                          unsigned channels) {
  auto conv = room::make("audioconvert", fmt::format("route-{}-conv", id).c_str());
  if (!conv) return zentor::Error(conv.error());
  GValue rows = G_VALUE_INIT;
  mix_rows(column, &rows);
  g_object_set_property(G_OBJECT(conv->get()), "mix-matrix", &rows);
  g_value_unset(&rows);
  auto caps = room::caps_filter(room::float_caps(channels), fmt::format("route-{}-caps", id).c_str());
  if (!caps) return zentor::Error(caps.error());
  std::vector<gst::ElementPtr> stage;
  stage.push_back(std::move(*conv));
  stage.push_back(std::move(*caps));
  return stage;
}

zentor::Result<std::vector<gst::ElementPtr>> matrix(std::uint64_t id, unsigned channels, unsigned k) {
  std::vector<float> column(channels, 0.0f);
  // Two channels with k = 1 give {0, 1}; a k past the end leaves all gains at zero, which is
  // silence.
  if (k < channels) column[k] = 1.0f;
  return route_matrix(id, column, channels);
}

}  // namespace device

}  // namespace zentor_audio_router
