// The parts of the audio graph this build does not open yet: local audio
// devices and their list, the monitor output and the clock domain. No
// device side ever opens, so every device port stays absent and the clock
// stays the system clock.
#include <gst/gst.h>

#include "zentor_audio_router/graph.h"

namespace zentor_audio_router {

namespace device {
void Devices::set_specs(std::vector<protocol::DeviceSpec> specs, std::uint64_t revision) {
  wanted_ = std::move(specs);
  revision_ = revision;
}
std::vector<Side> Devices::reconcile(Instant) { return {}; }
void Devices::reap(Side) {}
void Devices::meters(Json&) const {}

bool ndi_loads(const char* source_factory, const char* sink_factory) {
  for (const char* name : {source_factory, sink_factory}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return false;
    GstElement* e = gst_element_factory_create(f, nullptr);
    gst_object_unref(f);
    if (!e) return false;
    gst_object_ref_sink(e);
    bool ready = gst_element_set_state(e, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    if (!ready) return false;
  }
  return true;
}
}  // namespace device

namespace devices {
std::variant<Json, Cache::Queued> Cache::request(std::uint64_t command_id, bool refresh) {
  if (cached_ && !refresh) return *cached_;
  waiting_.push_back(command_id);
  if (probing_) return Queued{false};
  probing_ = true;
  return Queued{true};
}
std::vector<std::uint64_t> Cache::finish(const zentor::Result<Json>& list) {
  probing_ = false;
  if (list) cached_ = *list;
  return std::exchange(waiting_, {});
}
zentor::Result<Json> list() { return zentor::Error(kGraphUnavailable); }
}  // namespace devices

namespace clock {
Json Actual::json() const {
  Json j = {{"type", "clock"}, {"kind", device ? "device" : "system"}};
  if (device) j["uniqueId"] = *device;
  if (reason) j["reason"] = *reason;
  return j;
}
TickResult tick(Clock&, device::Devices&, Instant) { return {}; }
std::vector<device::Side> apply(Clock&, device::Devices&, const protocol::ClockSpec&, Instant) { return {}; }
}  // namespace clock

namespace monitor {
void Monitor::room_gone(std::uint64_t, zentor::gst::ElementPtr bin) {
  if (bin) gst_element_set_state(bin.get(), GST_STATE_NULL);
}
}  // namespace monitor

}  // namespace zentor_audio_router
