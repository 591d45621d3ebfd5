// Crosspoint routes and the taps that carry audio between pipelines.
//
// Every pipeline of the router (room, mixer, device side) stands alone. A
// source hands each buffer it produces to the tap registry under its port;
// the registry pushes a timestamp-free copy into the `appsrc` of every
// route that starts there. A route's branch lives wholly in the
// destination's pipeline: the `appsrc` "route-{id}-src", an optional
// channel-matrix stage, and a request pad of the destination's audiomixer
// carrying the route's gain and mute.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zentor/gst_owners.h"
#include "zentor_audio_router/device_key.h"
#include "zentor_audio_router/protocol.h"

namespace zentor_audio_router::routes {

namespace gst = zentor::gst;
using protocol::Port;

// --- taps ---------------------------------------------------------------

// The shared tap registry: per source port, the route `appsrc`s fed from it.
class Taps {
 public:
  // Whether any route starts at the port.
  bool has(const Port& port) const;
  // Hands a copy of `buf` (its memory shared, its timestamps cleared) to
  // every route of the port; never blocks. Does not take `buf`.
  void push(const Port& port, GstBuffer* buf);
  // Adds route `id`'s `appsrc` to the port's list.
  void add(const Port& port, std::uint64_t id, GstElement* appsrc);
  // Drops route `id` from every port.
  void remove(std::uint64_t id);

 private:
  mutable std::mutex mu_;  // "taps"
  std::unordered_map<Port, std::vector<std::pair<std::uint64_t, gst::ElementPtr>>> ports_;
};

// Feeds every sample of `appsink` to the taps of `port`.
void tap_into(GstElement* appsink, const Port& port, std::shared_ptr<Taps> taps);

// Tears down a chain of elements that feeds request pad `pad` of `mixer`:
// data stops at the last element, the pad is released, the elements go to
// NULL and leave the pipeline, and the pad leaves the mute registry.
void teardown_chain(GstElement* pipeline, GstElement* mixer, const std::vector<GstElement*>& elements, GstPad* pad);

// Records the route of a failing element when `name` is a route element's
// ("route-{id}" or "route-{id}-{role}"); any thread.
bool note_error(std::string_view name);
// Takes and clears the noted route ids, in the order noted.
std::vector<std::uint64_t> take_errors();

// --- routes -------------------------------------------------------------

struct Route {
  Port from;
  Port to;
  double gain_db = 0;
  bool muted = false;
  std::optional<double> pan;  // -1 left .. +1 right; none: centre

  std::pair<Port, Port> key() const { return {from, to}; }
  // None when a port does not parse.
  static std::optional<Route> from_spec(const protocol::XpSpec& spec);
};
using RouteKey = std::pair<Port, Port>;

// The (left, right) gains of a pan: equal power, centre at cos(pi/4).
std::pair<float, float> pan_gains(std::optional<double> pan);

// The epoch of what stands behind a port now; none when it is absent.
using Probe = std::function<std::optional<std::uint64_t>(const Port&)>;

// Where a route to a sink port lands.
struct Destination {
  enum class Kind { Plain, Stereo, Device };
  GstElement* pipeline = nullptr;
  GstElement* mixer = nullptr;  // an audiomixer of that pipeline
  Kind kind = Kind::Plain;
  unsigned channels = 1;  // Device: the side's channel count
  unsigned channel = 0;   // Device: the port's channel
};
using Lookup = std::function<std::optional<Destination>(const Port& to)>;

// What a built branch was built with.
struct Attached {
  std::optional<double> pan;
  double gain_db = 0;
  std::uint64_t from_epoch = 0;
  std::uint64_t to_epoch = 0;
  bool muted = false;
};

// New pan gains handed from the main loop to the branch's streaming thread.
struct PanState {
  std::mutex mu;  // "pan"
  bool pending = false;
  float left = 0;
  float right = 0;
};

// A built branch.
struct Chain {
  std::vector<gst::ElementPtr> elements;  // link order, the appsrc first
  gst::PadPtr pad;                        // request pad of the destination's mixer
  gst::ElementPtr pipeline;
  gst::ElementPtr mixer;
  std::uint64_t id = 0;
  std::shared_ptr<PanState> pan;  // stereo-mixer destinations only
};

struct Detach {
  RouteKey key;
};
struct Update {
  RouteKey key;
  bool muted;
  double gain_db;
  std::optional<double> pan;
};
struct Attach {
  Route route;
};
using Action = std::variant<Detach, Update, Attach>;

// The keys of the routes that close a loop of mixers, sorted.
std::vector<RouteKey> dormant_mix_cycles(const std::vector<Route>& routes);
// The steps that bring the attached branches in line with the desired
// routes: detaches, then updates, then attaches.
std::vector<Action> plan(const std::vector<Route>& desired, const std::map<RouteKey, Attached>& attached,
                         const Probe& probe);

class Routes {
 public:
  Routes() = default;
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Replaces the desired routes; those closing a loop of mixers are logged
  // and left dormant. Builds nothing.
  void set_desired(std::vector<Route> routes);
  // Brings the built branches in line with the desired routes and the
  // endpoints present now. Failures are logged and retried by a later sync.
  void sync(Taps& taps, const Probe& probe, const Lookup& lookup);

  void detach(Taps& taps, const RouteKey& key);
  void detach_all(Taps& taps);
  // Every branch from or to one of the ports.
  void detach_touching(Taps& taps, const std::vector<Port>& ports);
  // Every branch of the failed route ids; true when one was detached.
  bool detach_failed(Taps& taps, const std::vector<std::uint64_t>& ids);
  // Every branch touching one device side that the device manager reaps.
  void detach_side(Taps& taps, const device::Key& side);

  // The desired routes (the apply log line prints their count).
  std::size_t count() const { return desired_.size(); }
  const std::vector<Route>& desired() const { return desired_; }
  // The route id of a built branch, none when it is not built.
  std::optional<std::uint64_t> built(const RouteKey& key) const;
  std::size_t built_count() const { return chains_.size(); }

 private:
  void update(const Update& u);
  void attach(Taps& taps, const Route& route, const Probe& probe, const Lookup& lookup);

  std::vector<Route> desired_;
  std::map<RouteKey, Chain> chains_;
  std::map<RouteKey, Attached> attached_;
};

}  // namespace zentor_audio_router::routes
