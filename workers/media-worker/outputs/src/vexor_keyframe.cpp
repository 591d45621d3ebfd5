/*
 * Keeps a process-wide table of encoder elements by consumer id and, on request, sends a
 * force-key-unit event to the pad feeding that encoder. An entry goes when its id is registered
 * again or when a request finds the element without a parent. One mutex guards the table, and it
 * stays held while the event is sent.
 */
#include "zentor/outputs/vexor_keyframe.h"

#include <gst/video/video.h>

#include <map>
#include <mutex>

#include "zentor/core/log.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::vexor_keyframe {

namespace {

using encoding::ElementPtr;
using encoding::PadPtr;

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, ElementPtr>& registry() {
  static std::map<std::string, ElementPtr> table;
  return table;
}

}  // namespace

void register_encoder(const std::string& consumer_id, GstElement* element) {
  if (!element) return;
  // The table holds its own reference, so the element stays valid after its pipeline lets go of
  // it.
  ElementPtr ref(GST_ELEMENT(gst_object_ref(element)));
  std::lock_guard lock(registry_mutex());
  registry().insert_or_assign(consumer_id, std::move(ref));
}

HandlerResult force_keyframe(const Params& params) {
  auto id = params::get_string(params, "consumerId");
  if (!id) return Error("Missing consumerId");
  bool forced = false;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(*id);
    if (it != registry().end()) {
      // This returns a new reference, taken just to test for a parent and dropped again below.
      GstObject* parent = gst_object_get_parent(GST_OBJECT(it->second.get()));
      if (!parent) {
        // Its consumer was torn down.
        registry().erase(it);
      } else {
        gst_object_unref(parent);
        PadPtr sink(gst_element_get_static_pad(it->second.get(), "sink"));
        PadPtr peer(sink ? gst_pad_get_peer(sink.get()) : nullptr);
        if (peer) {
          // No running time means as soon as possible, and TRUE asks for all headers too.
          // gst_pad_send_event takes ownership of the event, so it is not unreffed here.
          GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
          forced = gst_pad_send_event(peer.get(), ev);
          log::linef("[native-worker] [vexor-kf] force_keyframe {} -> sent={} (pad={})", *id, forced,
                     GST_PAD_NAME(peer.get()));
        }
      }
    }
  }
  // An unknown id is still a success, with forced false.
  return Json{{"consumerId", *id}, {"forced", forced}};
}

}  // namespace zentor::vexor_keyframe
