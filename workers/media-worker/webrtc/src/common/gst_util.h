// Small GStreamer helpers shared by the three kinds of WebRTC session:
// element creation with the caller's failure text, linking with GStreamer's
// reason as the cause, state names and event lines.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/gst_owners.h"

namespace zentor::webrtc {

using gst::ElementPtr;
using gst::PadPtr;

// A new element of `factory` named `name` (empty: GStreamer's own name);
// `missing` is the failure text when the factory does not exist.
Result<ElementPtr> make(const char* factory, const std::string& name, std::string_view missing);
inline Result<ElementPtr> make(const char* factory, std::string_view missing) { return make(factory, "", missing); }

// Sets a property from its text form (enum nicks, numbers, caps).
void set_arg(GstElement* e, const char* property, const char* value);
void set_caps(GstElement* capsfilter, const char* caps_text);

// Adds every element to `bin`; `what` names the step when one is refused.
Result<void> add_all(GstElement* bin, const std::vector<GstElement*>& elements, std::string_view what);
// Links the elements in order; `what` names the step when a link fails.
Result<void> link_all(const std::vector<GstElement*>& elements, std::string_view what);
Result<void> link_pads(GstPad* src, GstPad* sink, std::string_view what);
Result<void> sync_all(const std::vector<GstElement*>& elements);
// Sets each element to NULL and takes it out of its parent.
void remove_all(GstElement* bin, const std::vector<GstElement*>& elements);

// Sets `pipeline` to `state` and waits (bounded) for the change; a failure
// names the element that posted the error when there is one.
Result<void> set_state_checked(GstElement* pipeline, GstState state, std::chrono::milliseconds limit);

// "new", "checking", "connected", "completed", "failed", "disconnected",
// "closed", else "unknown".
const char* ice_connection_state_name(GstWebRTCICEConnectionState s);
// The enumeration value's nick, or "unknown".
std::string enum_nick(GType type, int value);

// Writes one event object as a line on the worker's standard output.
void emit_json(const Json& event);

// Every element raw pointer of a list of owners.
std::vector<GstElement*> raw(const std::vector<ElementPtr>& owners);

// Keeps the new element `e` among `made` and gives its raw pointer.
Result<GstElement*> keep(std::vector<ElementPtr>& made, Result<ElementPtr> e);

// An RTP input bound to a loopback port: only senders on this machine reach
// it, and no other socket shares the port. `caps` may be null; `missing` is
// the failure text when udpsrc does not exist.
Result<GstElement*> loopback_udpsrc(std::vector<ElementPtr>& made, std::uint64_t port, const char* caps,
                                    std::string_view missing);

// The session id a signal handler was connected with; freed with the handler.
struct IdRef {
  std::string id;
  static void destroy(gpointer p, GClosure*) { delete static_cast<IdRef*>(p); }
};

}  // namespace zentor::webrtc

// Inside a function returning a Result: returns the error of `expr`, or
// binds its element to `var`.
#define WEBRTC_TRY_ELEMENT(var, expr)   \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  GstElement* var = *var##_r
// Inside a function returning a Result: returns the error of `expr`.
#define WEBRTC_TRY(expr)                          \
  do {                                            \
    if (auto r_ = (expr); !r_) return r_.error(); \
  } while (0)
