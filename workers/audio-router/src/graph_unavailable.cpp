// The audio graph of this build: it holds nothing and builds nothing, so
// the frame runs and answers clearly until the real graph replaces it.
#include <future>

#include <gst/gst.h>

#include "zentor_audio_router/graph.h"
#include "zentor_audio_router/link.h"

namespace zentor_audio_router {

namespace routes {
std::optional<Route> Route::from_spec(const protocol::XpSpec& spec) {
  auto from = protocol::parse_port(spec.from);
  auto to = protocol::parse_port(spec.to);
  if (!from || !to) return std::nullopt;
  return Route{std::move(*from), std::move(*to), spec.gain_db, spec.muted, spec.pan};
}
void Routes::set_desired(std::vector<Route> routes) { desired_ = std::move(routes); }
void Routes::sync(Taps&, const Probe&) {}
bool Routes::detach_touching(Taps&, const std::vector<protocol::Port>&) { return false; }
bool Routes::detach_side(Taps&, const std::string&, std::uint64_t) { return false; }
bool Routes::detach_all(Taps&) { return false; }
bool Routes::detach_failed(Taps&, const std::vector<RouteKey>&) { return false; }
std::vector<RouteKey> take_errors() { return {}; }
}  // namespace routes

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
}  // namespace clock

namespace room {
zentor::Result<std::unique_ptr<Room>> Room::start(std::uint64_t, std::uint64_t, bool) {
  return zentor::Error(kGraphUnavailable);
}
}  // namespace room

namespace mixer {
zentor::Result<std::unique_ptr<Mixer>> Mixer::build(const protocol::MixSpec&, routes::Taps&, std::uint64_t) {
  return zentor::Error(kGraphUnavailable);
}
}  // namespace mixer

namespace mute {
std::size_t sweep(std::uint64_t) { return 0; }
std::optional<std::size_t> unmute(std::uint64_t) { return std::nullopt; }
}  // namespace mute

namespace link::task {
Closing LinkHandle::close() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}
void LinkHandle::send(Ctl) {}
}  // namespace link::task

}  // namespace zentor_audio_router
