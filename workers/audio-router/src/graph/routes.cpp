/*
 * Keeps a set of audio routes between ports in line with a desired list. set_desired stores the
 * list without routes that close mixer loops, and sync compares it with what is attached and
 * carries out the resulting detaches, updates and attaches. An attached route is a branch from an
 * appsrc, fed through Taps, to a requested mixer pad, with a matrix stage between them for device
 * and stereo destinations. attached_ holds the settings and epochs a branch was built with,
 * chains_ owns its elements, and the two must change together. No lock guards these maps here, so
 * calls on one Routes must not overlap.
 */
#include "zentor_audio_router/routes.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include <fmt/format.h>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::routes {

using K = Port::Kind;

namespace {

// Ids start at 1 and are not reused. The same number names the branch's appsrc and marks its tap
// entry, which is how a reported failure finds its route.
std::atomic<std::uint64_t> NEXT_ID{0};

// Decibels to an amplitude factor: 0 gives 1, -20 gives 0.1 and 6 gives about 2.
double linear(double db) { return std::pow(10.0, db / 20.0); }

// An unset pan differs from 0.0 here, although pan_gains returns the same pair for both.
bool same_pan(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// GStreamer 1.22's audioconvert applies a new "mix-matrix" only when its
// caps change: the branch's own caps are sent again with a serial that
// differs each time, which rebuilds its converter with the new matrix.
void apply_pan(GstPad* sinkpad, float left, float right) {
  static std::atomic<int> serial{0};
  gst::ObjectUnref unref;
  GstObject* parent = gst_pad_get_parent(sinkpad);
  if (!parent) return;
  GValue rows = G_VALUE_INIT;
  device::mix_rows({left, right}, &rows);
  g_object_set_property(G_OBJECT(parent), "mix-matrix", &rows);
  g_value_unset(&rows);
  unref(parent);
  // With no caps on the pad yet there is nothing to resend; the matrix is already set when the
  // first caps arrive.
  if (gst::CapsPtr current{gst_pad_get_current_caps(sinkpad)}) {
    // The pad's current caps are shared, so the serial goes into a copy.
    GstCaps* caps = gst_caps_copy(current.get());
    gst_caps_set_simple(caps, "zentor-matrix-serial", G_TYPE_INT, ++serial, nullptr);
    // Sending hands over the event but not the caps, which are released separately.
    gst_pad_send_event(sinkpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
  }
}

// Runs in the streaming thread ahead of each buffer, so a new pan takes effect between buffers.
// Several changes before one buffer collapse into the last.
GstPadProbeReturn pan_probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* state = static_cast<std::shared_ptr<PanState>*>(data);
  float l = 0, r = 0;
  bool pending = false;
  {
    std::lock_guard lk((*state)->mu);
    pending = std::exchange((*state)->pending, false);
    l = (*state)->left;
    r = (*state)->right;
  }
  // Called after the lock is released, so Routes::update does not wait while the converter is
  // renegotiated.
  if (pending) apply_pan(pad, l, r);
  return GST_PAD_PROBE_OK;
}

// Directed edges between mixers: a -> b for every route from an output of
// mixer a into mixer b.
bool reaches(const std::multimap<std::string, std::string>& edges, const std::string& from, const std::string& to) {
  std::vector<std::string> stack{from};
  // Visited mixers are remembered so that the walk ends even when the edges form a loop.
  std::set<std::string> seen{from};
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    // A start equal to the target counts as reached, which catches a mixer routed into itself.
    if (at == to) return true;
    auto [lo, hi] = edges.equal_range(at);
    for (auto it = lo; it != hi; ++it) {
      if (seen.insert(it->second).second) stack.push_back(it->second);
    }
  }
  return false;
}

bool mix_to_mix(const Route& r) { return r.from.kind == K::MixOut && r.to.kind == K::MixIn; }

}  // namespace

std::optional<Route> Route::from_spec(const protocol::XpSpec& spec) {
  auto from = protocol::parse_port(spec.from);
  auto to = protocol::parse_port(spec.to);
  if (!from || !to) return std::nullopt;
  return Route{std::move(*from), std::move(*to), spec.gain_db, spec.muted, spec.pan};
}

// Constant-power pan: the squares of both gains add up to 1. A pan of -1 gives (1, 0), 0 or unset
// gives about 0.707 on each side, and 0.5 gives about (0.38, 0.92). Values outside -1 to 1 are
// clamped.
std::pair<float, float> pan_gains(std::optional<double> pan) {
  double p = std::clamp(pan.value_or(0.0), -1.0, 1.0);
  double theta = (p + 1.0) * std::numbers::pi / 4.0;
  return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
}

// A route from a to b is dormant when b can reach a. With A to B, B to A and B to C, the first two
// are returned and B to C stays. The whole loop goes, whatever the order of the list. The result
// is sorted and without duplicates, as the binary search in set_desired requires.
std::vector<RouteKey> dormant_mix_cycles(const std::vector<Route>& routes) {
  std::multimap<std::string, std::string> edges;
  for (const auto& r : routes) {
    if (mix_to_mix(r)) edges.emplace(r.from.id, r.to.id);
  }
  std::vector<RouteKey> dormant;
  for (const auto& r : routes) {
    if (mix_to_mix(r) && reaches(edges, r.to.id, r.from.id)) dormant.push_back(r.key());
  }
  std::sort(dormant.begin(), dormant.end());
  dormant.erase(std::unique(dormant.begin(), dormant.end()), dormant.end());
  return dormant;
}

// Works out the steps from attached to desired without changing either. A port's epoch tells
// whether it is still the instance the branch was built on: if 3 was recorded and the probe now
// returns 4, the route is detached and attached again. If either port is absent, the branch is
// only detached.
std::vector<Action> plan(const std::vector<Route>& desired, const std::map<RouteKey, Attached>& attached,
                         const Probe& probe) {
  std::map<RouteKey, const Route*> wanted;
  // For duplicate keys the first route in the list wins, since emplace keeps an existing entry.
  for (const auto& r : desired) wanted.emplace(r.key(), &r);
  std::vector<Action> detaches, updates, attaches;
  for (const auto& [key, a] : attached) {
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      detaches.push_back(Detach{key});
      continue;
    }
    const Route& r = *it->second;
    auto from = probe(key.first);
    auto to = probe(key.second);
    bool live = from && to;
    if (live && *from == a.from_epoch && *to == a.to_epoch) {
      if (r.gain_db != a.gain_db || r.muted != a.muted || !same_pan(r.pan, a.pan)) {
        updates.push_back(Update{key, r.muted, r.gain_db, r.pan});
      }
      continue;
    }
    detaches.push_back(Detach{key});
    if (live) attaches.push_back(Attach{r});
  }
  for (const auto& [key, r] : wanted) {
    // Attached keys were settled by the loop above, including those to be rebuilt.
    if (attached.contains(key)) continue;
    if (probe(key.first) && probe(key.second)) attaches.push_back(Attach{*r});
  }
  std::vector<Action> out;
  out.reserve(detaches.size() + updates.size() + attaches.size());
  // Detaches must come first: a rebuilt route has both a Detach and an Attach for one key, and the
  // reverse order would remove the new branch.
  for (auto* group : {&detaches, &updates, &attaches}) {
    for (auto& a : *group) out.push_back(std::move(a));
  }
  return out;
}

// Only stores the list; branches change at the next sync.
void Routes::set_desired(std::vector<Route> routes) {
  auto dormant = dormant_mix_cycles(routes);
  for (const auto& [from, to] : dormant) {
    out::elogf("route {} -> {}: dormant, it closes a loop of mixers", from.text(), to.text());
  }
  std::erase_if(routes, [&](const Route& r) { return std::binary_search(dormant.begin(), dormant.end(), r.key()); });
  desired_ = std::move(routes);
}

void Routes::sync(Taps& taps, const Probe& probe, const Lookup& lookup) {
  // The whole plan is made before the first action runs, as the actions themselves modify
  // attached_.
  for (auto& action : plan(desired_, attached_, probe)) {
    if (auto* d = std::get_if<Detach>(&action)) {
      detach(taps, d->key);
    } else if (auto* u = std::get_if<Update>(&action)) {
      update(*u);
    } else {
      attach(taps, std::get<Attach>(action).route, probe, lookup);
    }
  }
}

void Routes::update(const Update& u) {
  auto c = chains_.find(u.key);
  auto a = attached_.find(u.key);
  if (c == chains_.end() || a == attached_.end()) return;
  Chain& chain = c->second;
  g_object_set(chain.pad.get(), "volume", linear(u.gain_db), nullptr);
  mute::set_own(G_OBJECT(chain.pad.get()), u.muted);
  // Only stereo branches carry a pan state. The gains are left there for pan_probe, because the
  // converter is changed from the streaming thread.
  if (!same_pan(u.pan, a->second.pan) && chain.pan) {
    auto [l, r] = pan_gains(u.pan);
    std::lock_guard lk(chain.pan->mu);
    chain.pan->left = l;
    chain.pan->right = r;
    chain.pan->pending = true;
  }
  // Recording the new values keeps the next plan from producing the same update again.
  a->second.muted = u.muted;
  a->second.gain_db = u.gain_db;
  a->second.pan = u.pan;
}

void Routes::attach(Taps& taps, const Route& route, const Probe& probe, const Lookup& lookup) {
  // Both ports are probed again, since one may have gone after the plan was made. Any early return
  // or failure leaves no entry in attached_, so the next sync tries the route again.
  auto from_epoch = probe(route.from);
  auto to_epoch = probe(route.to);
  if (!from_epoch || !to_epoch) return;
  auto dest = lookup(route.to);
  if (!dest) return;

  auto fail = [&](const std::string& text) {
    out::elogf("route {} -> {}: {}", route.from.text(), route.to.text(), text);
  };
  const std::uint64_t id = ++NEXT_ID;
  gst::CapsPtr caps(gst_caps_from_string(room::kFloatMono));
  if (!caps) return fail("caps");
  auto src = room::make("appsrc", fmt::format("route-{}-src", id).c_str());
  if (!src) return fail("appsrc: " + src.error().message);
  if (!GST_IS_APP_SRC(src->get())) return fail("appsrc: not an AppSrc");
  // Setting max-bytes to 0 turns off the byte limit, leaving five buffers as the bound whatever
  // their size.
  g_object_set(src->get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
               "max-buffers", static_cast<guint64>(5), "max-bytes", static_cast<guint64>(0), "block", FALSE,
               "min-latency", static_cast<gint64>(0), "max-latency", static_cast<gint64>(-1), nullptr);
  gst_util_set_object_arg(G_OBJECT(src->get()), "leaky-type", "downstream");

  Chain chain;
  chain.id = id;
  chain.elements.push_back(std::move(*src));
  // A plain destination gets the appsrc linked straight to its mixer pad, and route.pan has no
  // effect there or on a device channel.
  if (dest->kind != Destination::Kind::Plain) {
    zentor::Result<std::vector<gst::ElementPtr>> stage = zentor::Error("");
    if (dest->kind == Destination::Kind::Device) {
      stage = device::matrix(id, dest->channels, dest->channel);
    } else {
      auto [l, r] = pan_gains(route.pan);
      stage = device::route_matrix(id, {l, r}, 2);
    }
    if (!stage) return fail(stage.error().message);
    for (auto& e : *stage) chain.elements.push_back(std::move(e));
    if (dest->kind == Destination::Kind::Stereo) {
      chain.pan = std::make_shared<PanState>();
      // Element 0 is the appsrc, so element 1 is the start of the matrix stage. The probe must sit
      // on this pad because apply_pan sets the matrix on the pad's parent.
      gst::PadPtr sink(gst_element_get_static_pad(chain.elements[1].get(), "sink"));
      // The probe owns a shared_ptr of its own, freed with the probe, so the pan state stays valid
      // for it even after the Chain is gone.
      gst_pad_add_probe(sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        pan_probe, new std::shared_ptr<PanState>(chain.pan),
                        [](gpointer d) { delete static_cast<std::shared_ptr<PanState>*>(d); });
    }
  }

  auto pad = room::request_mixer_pad(dest->mixer);
  if (!pad) return fail(pad.error().message);
  chain.pad = std::move(*pad);
  mute::register_with(G_OBJECT(chain.pad.get()), route.muted);
  g_object_set(chain.pad.get(), "volume", linear(route.gain_db), nullptr);

  auto raw = room::raw(chain.elements);
    auto built = room::add_all(dest->pipeline, raw);
  if (built) built = room::link_all(raw);
  if (built) built = room::link_to_pad(raw.back(), chain.pad.get());
  if (built) built = room::sync_all(raw);
  if (!built) {
    teardown_chain(dest->pipeline, dest->mixer, raw, chain.pad.get());
    return fail(built.error().message);
  }

  // Own references let a later detach tear the branch down without looking the destination up
  // again.
  chain.pipeline.reset(GST_ELEMENT(gst_object_ref(dest->pipeline)));
  chain.mixer.reset(GST_ELEMENT(gst_object_ref(dest->mixer)));
  // The tap is added last, so buffers arrive only once the branch is linked and synced.
  taps.add(route.from, id, raw.front());
  // These are the epochs read before the build, so a port replaced in the meantime shows up as a
  // mismatch in the next plan.
  attached_[route.key()] = Attached{route.pan, route.gain_db, *from_epoch, *to_epoch, route.muted};
  chains_[route.key()] = std::move(chain);
}

void Routes::detach(Taps& taps, const RouteKey& key) {
  attached_.erase(key);
  auto it = chains_.find(key);
  if (it == chains_.end()) return;
  Chain chain = std::move(it->second);
  chains_.erase(it);
  // Taps::push holds the registry's lock while pushing, so once this returns no tap is still
  // feeding the appsrc and the teardown can begin.
  taps.remove(chain.id);
  auto raw = room::raw(chain.elements);
    teardown_chain(chain.pipeline.get(), chain.mixer.get(), raw, chain.pad.get());
}

void Routes::detach_all(Taps& taps) {
  // Keys are collected first because detach erases from chains_, which would invalidate the loop's
  // iterator.
  std::vector<RouteKey> keys;
  for (const auto& [k, c] : chains_) keys.push_back(k);
  for (const auto& k : keys) detach(taps, k);
}

void Routes::detach_touching(Taps& taps, const std::vector<Port>& ports) {
  std::vector<RouteKey> keys;
  for (const auto& [k, c] : chains_) {
    if (std::find(ports.begin(), ports.end(), k.first) != ports.end() ||
        std::find(ports.begin(), ports.end(), k.second) != ports.end()) {
      keys.push_back(k);
    }
  }
  for (const auto& k : keys) detach(taps, k);
}

// Ids without a current branch are ignored. The desired list is untouched, so the next sync may
// rebuild the route. Returns whether anything was detached.
bool Routes::detach_failed(Taps& taps, const std::vector<std::uint64_t>& ids) {
  std::vector<RouteKey> keys;
  for (const auto& [k, c] : chains_) {
    if (std::find(ids.begin(), ids.end(), c.id) != ids.end()) keys.push_back(k);
  }
  for (const auto& k : keys) detach(taps, k);
  return !keys.empty();
}

// For an input side the device is the source of the route, for an output side its destination.
void Routes::detach_side(Taps& taps, const device::Key& side) {
  auto on_side = [&](const Port& p, K kind) { return p.kind == kind && p.id == side.id; };
  std::vector<RouteKey> keys;
  for (const auto& [k, c] : chains_) {
    bool touches = side.dir == device::Dir::In ? on_side(k.first, K::DevIn) : on_side(k.second, K::DevOut);
    if (touches) keys.push_back(k);
  }
  for (const auto& k : keys) {
    attached_.erase(k);
    auto it = chains_.find(k);
    Chain chain = std::move(it->second);
    chains_.erase(it);
    taps.remove(chain.id);
    if (side.dir == device::Dir::Out) {
      // The branch lives in the side's own pipeline, which stops as a whole.
      mute::unregister(G_OBJECT(chain.pad.get()));
    } else {
      // Here the branch sits in the destination's pipeline, which keeps running, so it has to be
      // taken out piece by piece.
      auto raw = room::raw(chain.elements);
            teardown_chain(chain.pipeline.get(), chain.mixer.get(), raw, chain.pad.get());
    }
  }
}

std::optional<std::uint64_t> Routes::built(const RouteKey& key) const {
  auto it = chains_.find(key);
  if (it == chains_.end()) return std::nullopt;
  return it->second.id;
}

}  // namespace zentor_audio_router::routes
