/*
 * Turns GStreamer calls that report trouble by null, FALSE or an enum into Results carrying the
 * caller's wording and a cause. New elements start under an owning pointer, which a caller can
 * park in a list while a chain takes shape. The order that follows matters: elements go into a bin
 * first and are linked second, because GStreamer links elements that share a parent, and the state
 * change comes last. Nothing here keeps state between calls.
 */
#include "common/gst_util.h"

#include <fmt/format.h>

#include "zentor/core/output.h"

namespace zentor::webrtc {

Result<ElementPtr> make(const char* factory, const std::string& name, std::string_view missing) {
  // An empty name goes in as null, so GStreamer generates a unique one and several queues can sit
  // in one bin without a name clash.
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (e == nullptr) return Error(std::string(missing));
  return gst::adopt_element(e);
}

void set_arg(GstElement* e, const char* property, const char* value) {
  gst_util_set_object_arg(G_OBJECT(e), property, value);
}

void set_caps(GstElement* capsfilter, const char* caps_text) {
  gst::CapsPtr caps(gst_caps_from_string(caps_text));
  // The property holds its own reference to the caps, so the local one can be released on return.
  g_object_set(capsfilter, "caps", caps.get(), nullptr);
}

Result<void> add_all(GstElement* bin, const std::vector<GstElement*>& elements, std::string_view what) {
  for (GstElement* e : elements) {
    // A bin refuses an element that already has a parent or whose name is taken. The elements
    // added before it stay in the bin.
    if (!gst_bin_add(GST_BIN(bin), e)) {
      return Error(std::string(what), {fmt::format("bin refused element {}", GST_OBJECT_NAME(e))});
    }
  }
  return ok();
}

Result<void> link_all(const std::vector<GstElement*>& elements, std::string_view what) {
  // Starting at 1 pairs each element with the one before it: three elements give two links, while
  // an empty or single-element list succeeds without linking.
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!gst_element_link(elements[i - 1], elements[i])) {
      return Error(std::string(what), {fmt::format("could not link {} to {}", GST_OBJECT_NAME(elements[i - 1]),
                                                   GST_OBJECT_NAME(elements[i]))});
    }
  }
  return ok();
}

Result<void> link_pads(GstPad* src, GstPad* sink, std::string_view what) {
  GstPadLinkReturn r = gst_pad_link(src, sink);
  if (r != GST_PAD_LINK_OK) return Error(std::string(what), {gst_pad_link_get_name(r)});
  return ok();
}

Result<void> sync_all(const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    if (!gst_element_sync_state_with_parent(e)) {
      return Error("Failed to sync state with parent", {std::string(GST_OBJECT_NAME(e))});
    }
  }
  return ok();
}

void remove_all(GstElement* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    // NULL has to come before removal, since leaving the bin may drop the last reference and an
    // element must not be disposed of while running.
    gst_element_set_state(e, GST_STATE_NULL);
    if (bin != nullptr && GST_OBJECT_PARENT(e) == GST_OBJECT(bin)) gst_bin_remove(GST_BIN(bin), e);
  }
}

Result<void> set_state_checked(GstElement* pipeline, GstState state, std::chrono::milliseconds limit) {
  GstStateChangeReturn r = gst_element_set_state(pipeline, state);
  if (r == GST_STATE_CHANGE_ASYNC) {
    // The limit becomes nanoseconds: 5000 ms times 1,000,000 is 5,000,000,000.
    r = gst_element_get_state(pipeline, nullptr, nullptr,
                              static_cast<GstClockTime>(limit.count()) * GST_MSECOND);
    if (r == GST_STATE_CHANGE_ASYNC) r = GST_STATE_CHANGE_SUCCESS;  // live pipelines may still be prerolling
  }
  if (r != GST_STATE_CHANGE_FAILURE) return ok();
  std::string cause = "state change failed";
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (bus) {
    // This pop does not wait, and it discards messages queued ahead of the first error.
    gst::MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (msg) {
      GError* err = nullptr;
      gst_message_parse_error(msg.get(), &err, nullptr);
      gst::ErrorPtr owned(err);
      cause = fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg.get())), err ? err->message : "error");
    }
  }
  return Error(fmt::format("Failed to set pipeline to {}", gst_element_state_get_name(state)), {cause});
}

const char* ice_connection_state_name(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

std::string enum_nick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* v = klass ? g_enum_get_value(klass, value) : nullptr;
  // The nick belongs to the enum class, so it is copied before the class reference is released.
  std::string out = v ? v->value_nick : "unknown";
  if (klass) g_type_class_unref(klass);
  return out;
}

void emit_json(const Json& event) {
  // Indent -1 keeps the object on one line, and invalid UTF-8 is replaced where the default
  // handler would throw.
  main::emit_line(event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::vector<GstElement*> raw(const std::vector<ElementPtr>& owners) {
  std::vector<GstElement*> out;
  out.reserve(owners.size());
  for (const auto& e : owners) out.push_back(e.get());
  return out;
}

Result<GstElement*> keep(std::vector<ElementPtr>& made, Result<ElementPtr> e) {
  if (!e) return e.error();
  made.push_back(std::move(*e));
  // The pointer stays valid when the vector grows, because it addresses the element and not the
  // slot.
  return made.back().get();
}

Result<GstElement*> loopback_udpsrc(std::vector<ElementPtr>& made, std::uint64_t port, const char* caps,
                                    std::string_view missing) {
  // Checked before the narrowing cast: 65535 passes, 65536 is an error.
  if (port > 65535) return Error(fmt::format("Invalid RTP port {}", port));
  auto src = keep(made, make("udpsrc", missing));
  if (!src) return src;
  g_object_set(*src, "address", "127.0.0.1", "port", static_cast<gint>(port), "do-timestamp", TRUE, nullptr);
  if (caps != nullptr) {
    gst::CapsPtr c(gst_caps_from_string(caps));
    g_object_set(*src, "caps", c.get(), nullptr);
  }
  return src;
}

}  // namespace zentor::webrtc
