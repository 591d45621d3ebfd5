// The device manager: wanted sides opened, changed or unwanted ones closed,
// failures retried with backoff, stalls detected, clock providers parked
// while their clock is still read.
#include <algorithm>

#include <fmt/format.h>

#include "zentor_audio_router/out.h"
#include "zentor_audio_router/device.h"

namespace zentor_audio_router::device {

using protocol::Port;

namespace {

// Stops whatever an outcome carries; the sink used until the program
// connects the manager to its main loop.
void drop_outcome(Outcome o) {
  // The pipeline is moved out of the outcome so that it can be set to NULL before its last
  // reference goes; GStreamer requires that state before an element is disposed of. A Reaped
  // outcome carries none.
  gst::ElementPtr pipeline;
  if (auto* opened = std::get_if<Opened>(&o)) pipeline = std::move(opened->held.pipeline);
  if (auto* failed = std::get_if<Failed>(&o)) pipeline = std::move(failed->pipeline);
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

const char* state_name(GstState s) {
  switch (s) {
    case GST_STATE_VOID_PENDING: return "VoidPending";
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
  }
  return "VoidPending";
}

// Rounds down, so 1,999,999 ns becomes 1 ms. An invalid time shows as 0.
std::int64_t whole_ms(GstClockTime t) { return GST_CLOCK_TIME_IS_VALID(t) ? static_cast<std::int64_t>(t / GST_MSECOND) : 0; }

// The detail of a lost side's log line.
std::string lost_detail(const Held& held) {
  const Probe& p = *held.probe;
  GstElement* pipe = held.pipeline.get();
  GstState cur = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // A timeout of 0 returns the present and pending state without waiting for a change to finish.
  gst_element_get_state(pipe, &cur, &pending, 0);
  std::string clock = "none";
  if (GstClock* c = gst_element_get_clock(pipe)) {
    gst::CharPtr name(gst_object_get_name(GST_OBJECT(c)));
    clock = fmt::format("{} at {} ms, base {} ms", name ? name.get() : "", whole_ms(gst_clock_get_time(c)),
                        whole_ms(gst_element_get_base_time(pipe)));
    gst_object_unref(c);
  }
  std::string bus_text = "none";
  gst::BusPtr bus(gst_element_get_bus(pipe));
  // tick has emptied this bus just before, so only a message posted since then can show up here.
  // Popping with a filter throws away other messages ahead of the match, which no longer matters
  // for a side being given up.
  if (gst::MessagePtr m{bus ? gst_bus_pop_filtered(bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))
                            : nullptr}) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    const bool is_error = GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR;
    if (is_error) {
      gst_message_parse_error(m.get(), &err, &dbg);
    } else {
      gst_message_parse_warning(m.get(), &err, &dbg);
    }
    gst::ErrorPtr e(err);
    gst::CharPtr d(dbg);
    bus_text = fmt::format("{} {}: {}", is_error ? "error" : "warning", e ? e->message : "",
                           d ? fmt::format("Some(\"{}\")", d.get()) : std::string("None"));
  }
  return fmt::format("floor {}, mixer {}, sink {}; state {} (pending {}); clock {}; bus {}", p.floor_buffers.load(),
                     p.mixer_buffers.load(), p.sink_buffers.load(), state_name(cur), state_name(pending), clock, bus_text);
}

// What a drained bus said: the first error of the side itself, whether a
// latency recalculation was asked for.
struct Drained {
  std::optional<std::string> error;
  bool latency = false;
};

// Empties the bus without blocking. Errors that routes::note_error claims by element name are
// logged and do not bring the side down; of the rest the first is kept and later ones are dropped.
Drained drain(GstElement* pipeline) {
  Drained d;
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (!bus) return d;
  while (gst::MessagePtr m{gst_bus_pop(bus.get())}) {
    if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_LATENCY) {
      d.latency = true;
    } else if (GST_MESSAGE_TYPE(m.get()) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(m.get(), &err, nullptr);
      gst::ErrorPtr e(err);
      const char* text = e ? e->message : "";
      const char* from = GST_MESSAGE_SRC(m.get()) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(m.get())) : "";
      if (routes::note_error(from ? from : "")) {
        out::elogf("device route error: {}: {}", from, text);
      } else if (!d.error) {
        d.error = text;
      }
    }
  }
  return d;
}

}  // namespace

Devices::Devices() : sink_(drop_outcome) {}

Devices::Devices(Backend backend, std::shared_ptr<routes::Taps> taps, Emit emit)
    : domain_{std::nullopt, ClockRef::system(), 0, false},
      backend_(std::move(backend)),
      taps_(std::move(taps)),
      emit_(std::move(emit)),
      sink_(drop_outcome) {}

// Only stores the list. Sides are opened or closed for it by the next reconcile.
void Devices::set_specs(std::vector<protocol::DeviceSpec> specs, std::uint64_t revision) {
  specs_ = std::move(specs);
  revision_ = revision;
}

bool Devices::any_active() const {
  // A side whose pipeline is still being stopped before it opens again
  // counts: its device is in use.
  return std::any_of(sides_.begin(), sides_.end(), [](const auto& kv) {
    return kv.second.life.opening() || kv.second.life.open() || kv.second.life.busy;
  });
}

void Devices::show_side(const Key& key, Side& side, const std::string& state, std::optional<std::string> error) {
  const auto* open = side.life.open();
  show(side.shown, key, revision_, emit_, state, std::move(error), open ? open->value.probe.get() : nullptr);
}

// An unwanted side stays listed while busy. Its entry is what stops the same device from being
// opened again before the old pipeline is gone.
void Devices::prune() {
  std::erase_if(sides_, [](const auto& kv) { return !kv.second.wanted && !kv.second.life.busy; });
}

// Compares what specs and domain ask for with the sides that exist, closes those whose Want
// differs and starts what is missing. Pipelines taken out of open sides are returned, and the
// caller must pass them to reap: their sides stay busy until a Reaped outcome arrives.
std::vector<Retired> Devices::reconcile(Instant now) {
  struct Wanted {
    Want want;
    std::uint16_t in_use = 0;
  };
  std::map<Key, Wanted> wanted;
  for (const auto& spec : specs_) {
    const bool c = domain_.clock_device && *domain_.clock_device == spec.unique_id;
    if (spec.in_count > 0 || c) {
      // The clock device's input gets generation 0, so it survives a change of clock epoch: going
      // from 3 to 4 reopens the other inputs but not the one supplying the clock. The input count
      // stays outside Want, so changing it does not reopen anything.
      wanted[Key{spec.unique_id, Dir::In}] = Wanted{Want{c ? 0 : domain_.generation, 0, c, false}, spec.in_count};
    }
    if (spec.out_count > 0) {
      // The channel count of an output is part of its Want, so a new count does reopen it.
      wanted[Key{spec.unique_id, Dir::Out}] =
          Wanted{Want{domain_.generation, spec.out_count, false, c && domain_.device_clock}, 0};
    }
  }

  std::vector<Retired> retired;
  for (auto& [key, side] : sides_) {
    if (!side.wanted) continue;
    auto it = wanted.find(key);
    if (it != wanted.end() && it->second.want == side.want) continue;
    side.wanted = false;
    side.ready = false;
    if (side.life.open()) {
      side.life.busy = true;
      retired.push_back(Retired{key, side.life.take()});
    }
    // A side caught while opening also becomes Idle but stays busy. Its late outcome no longer
    // matches an opening epoch and is cleaned up in on_outcome.
    side.life.state = life::Idle{};
  }
  for (auto& [key, w] : wanted) {
    Side& side = sides_[key];
    if (!side.wanted) {
      side.want = w.want;
      side.wanted = true;
      side.shown.reset();
    }
    side.in_use = w.in_use;
    if (auto* open = side.life.open()) open->value.probe->in_use = w.in_use;
  }
  prune();
  // The keys are copied so that no iterator into sides_ is held while start runs, which may call
  // the sink.
  std::vector<Key> keys;
  for (const auto& [key, side] : sides_) keys.push_back(key);
  for (const auto& key : keys) start(key, now);
  return retired;
}

// Opens a side that is idle or whose retry time has come. Calling it for an unknown, unwanted or
// busy side does nothing, so callers need not check first.
void Devices::start(const Key& key, Instant now) {
  auto it = sides_.find(key);
  if (it == sides_.end()) return;
  Side& s = it->second;
  const bool due = s.wanted && (s.life.idle() || (s.life.failed() && s.life.failed()->retry_at &&
                                                  now >= *s.life.failed()->retry_at));
  // A side that follows a clock waits until the domain has one, while the clock provider opens
  // without. Busy means an earlier opener or pipeline still has the device.
  if (!due || !(s.want.provides_clock || domain_.clock) || s.life.busy) return;
  // The outcome carries this number back, which is how an answer to an abandoned attempt is told
  // from the current one.
  const std::uint64_t epoch = ++s.life.epoch;
  s.life.busy = true;
  s.life.state = life::Opening{epoch, now};
  s.ready = false;
  show_side(key, s, "opening", std::nullopt);
  // Remembered so that unpark can tell which sides still read a parked clock. The provider itself
  // is given none.
  s.given_clock = s.want.provides_clock ? ClockRef{} : domain_.clock;
  OpenReq req{key.id,  key.dir, epoch, domain_.clock, s.want.out_channels, s.in_use, s.want.provides_clock,
              s.want.same_clock};
  if (auto started = spawn_open(std::move(req), backend_, taps_, sink_); !started) {
    // If the opener cannot be started, the failure goes the same way as one reported by it, and so
    // gets the usual retry and clears busy.
    sink_(Failed{key, epoch, fmt::format("opener: {}", started.error().message), nullptr, true});
  }
}

// Returns true only when the outcome made a side ready. Outcomes may arrive late, so each is
// checked against the present state of its side before it changes that state.
bool Devices::on_outcome(Outcome outcome, Instant now) {
  if (auto* o = std::get_if<Opened>(&outcome)) {
    auto it = sides_.find(o->key);
    // The number of inputs in use may have changed while the side was opening.
    if (it != sides_.end()) o->held.probe->in_use = it->second.in_use;
    // The attempt was given up meanwhile. Busy stays set until the Reaped outcome for this
    // pipeline, so the device is not opened twice.
    if (it == sides_.end() || !it->second.life.opening_with(o->epoch)) {
      spawn_reap(o->key, std::move(o->held.pipeline), sink_);
      return false;
    }
    Side& s = it->second;
    s.life.busy = false;
    s.life.failures = 0;
    s.life.state = life::Open<Held>{0, 0, std::move(o->held), now, now};
    // If the format is not known yet, a later tick marks the side ready.
    if (s.life.open()->value.probe->negotiated && !s.ready) {
      s.ready = true;
      show_side(o->key, s, "open", std::nullopt);
      return true;
    }
    return false;
  }
  if (auto* f = std::get_if<Failed>(&outcome)) {
    auto it = sides_.find(f->key);
    if (it != sides_.end() && it->second.life.opening_with(f->epoch)) {
      Side& s = it->second;
      std::optional<Instant> retry_at;
      if (f->retry) {
        // Stops at the maximum instead of wrapping to 0, which would start the backoff over.
        if (s.life.failures < UINT32_MAX) ++s.life.failures;
        retry_at = now + backoff(s.life.failures);
      }
      // Without a retry time the side stays failed until reconcile sees a different Want for it.
      s.life.state = life::Failed{retry_at};
      show_side(f->key, s, "error", f->error);
    }
    // This also runs for a stale failure, such as one that follows a timeout. With a pipeline to
    // stop, busy lasts until it is reaped; without one there is nothing to wait for and the side
    // is released at once.
    if (f->pipeline) {
      spawn_reap(f->key, std::move(f->pipeline), sink_);
    } else if (it != sides_.end()) {
      it->second.life.busy = false;
    }
    return false;
  }
  auto& r = std::get<Reaped>(outcome);
  if (auto it = sides_.find(r.key); it != sides_.end()) {
    // After a stop that was not clean the pipeline may still read its clock, so the clock is
    // recorded and unpark goes on treating it as in use.
    if (!r.clean && it->second.given_clock) held_clocks_.push_back(it->second.given_clock);
    it->second.life.busy = false;
  }
  prune();
  // The device is free now, so a side that became wanted again in the meantime opens here. If
  // prune removed the entry, start returns at once.
  start(r.key, now);
  return false;
}

// Looks at each side once: errors first, then stalls, opening timeouts, due retries and finally
// readiness. Retired pipelines have to go to reap, as after reconcile.
Devices::Ticked Devices::tick(Instant now, const Tolerate& tolerate) {
  Ticked out;
  unpark(now);
  std::vector<Key> keys;
  for (const auto& [key, side] : sides_) keys.push_back(key);
  if (domain_.clock_device) {
    auto at = std::find(keys.begin(), keys.end(), Key{*domain_.clock_device, Dir::In});
    // Moves the clock device's input to the front and keeps the rest in order, so a, b, C, d
    // becomes C, a, b, d. Its events then come out ahead of those of other sides.
    if (at != keys.end()) std::rotate(keys.begin(), at, at + 1);
  }
  for (const auto& key : keys) {
    auto it = sides_.find(key);
    if (it == sides_.end()) continue;
    Side& s = it->second;
    if (auto* open = s.life.open()) {
      Held& held = open->value;
      // An error in the caps is final and gets no retry time, whereas an error from the bus is
      // retried with backoff.
      std::optional<std::string> error = held.probe->caps_error_copy();
      bool retry = false;
      if (!error) {
        Drained d = drain(held.pipeline.get());
        // GStreamer leaves it to the application to redistribute latency when an element posts
        // this message.
        if (d.latency && !gst_bin_recalculate_latency(GST_BIN(held.pipeline.get()))) {
          gst::CharPtr name(gst_element_get_name(held.pipeline.get()));
          out::elogf("{}: latency recalculation failed", name ? name.get() : "");
        }
        error = std::move(d.error);
        retry = true;
      }
      if (error) {
        s.ready = false;
        s.life.busy = true;
        out.retired.push_back(Retired{key, s.life.take()});
        if (retry) {
          s.life.fail_with_backoff(now);
        } else {
          s.life.state = life::Failed{std::nullopt};
        }
        show_side(key, s, "error", std::move(error));
        out.changed = true;
        continue;
      }
      const std::uint64_t counter = held.probe->sink_buffers;
      // One tick without new buffers is tolerated. From the second in a row the side counts as
      // lost, provided `settle` has passed since it opened and `tolerate` does not excuse it.
      // Stalled ticks are counted during settling too, so a side that never delivered is lost on
      // the first tick after it.
      if (counter != open->last_counter) {
        open->last_counter = counter;
        open->last_progress = now;
        open->stalled = 0;
      } else if (++open->stalled >= 2 && now - open->opened_at >= timing().settle &&
                 !(tolerate && tolerate(key, open->last_progress))) {
        // Gathered before take moves the pipeline and probe out of the side.
        const std::string detail = lost_detail(held);
        s.life.busy = true;
        out.retired.push_back(Retired{key, s.life.take()});
        s.life.fail_with_backoff(now);
        out::elogf("{} {} lost: {}", dir_name(key.dir), key.id, detail);
        s.ready = false;
        show_side(key, s, "lost", std::nullopt);
        out.changed = true;
        continue;
      }
    } else if (auto* opening = s.life.opening()) {
      if (now - opening->started >= timing().open_limit) {
        // Busy is left set because the opener is still at work. Even when the retry time comes,
        // start refuses until the opener has reported back.
        s.life.fail_with_backoff(now);
        show_side(key, s, "error", std::string("open timed out"));
      }
      continue;
    } else if (s.life.failed()) {
      if (s.life.retry_due(now)) start(key, now);
      continue;
    }
    if (auto* open = s.life.open(); open && open->value.probe->negotiated && !s.ready) {
      s.ready = true;
      show_side(key, s, "open", std::nullopt);
      out.changed = true;
    }
  }
  return out;
}

// A pipeline that supplied a device clock is not stopped while others may still read that clock;
// it is parked instead. All others go straight to the reaper.
void Devices::reap(Retired retired) {
  Held& held = retired.held;
  ClockRef clock = ClockRef::adopt(held.pipeline ? gst_element_get_clock(held.pipeline.get()) : nullptr);
  if (clock && held.provides_clock && !(clock == ClockRef::system())) {
    const Instant now = std::chrono::steady_clock::now();
    parked_.push_back(Parked{retired.key, now, std::move(held.pipeline), std::move(clock)});
    // Checked right away, so a clock nobody reads does not wait for the next tick.
    unpark(now);
    return;
  }
  if (held.pipeline) spawn_reap(retired.key, std::move(held.pipeline), sink_);
}

void Devices::unpark(Instant now) {
  // The list is taken out first, so entries still waiting can be pushed back while the loop walks
  // the old one.
  auto parked = std::exchange(parked_, {});
  for (auto& p : parked) {
    // A clock is in use if the domain runs on it, if a side that stopped uncleanly had it, or if
    // an open or busy side was given it. Busy counts because that pipeline may not have stopped
    // yet.
    bool read = p.clock == domain_.clock ||
                std::find(held_clocks_.begin(), held_clocks_.end(), p.clock) != held_clocks_.end() ||
                std::any_of(sides_.begin(), sides_.end(), [&](const auto& kv) {
                  return (kv.second.life.busy || kv.second.life.open()) && kv.second.given_clock == p.clock;
                });
    if (!read) {
      spawn_reap(p.key, std::move(p.pipeline), sink_);
    } else if (now - p.at >= timing().park_limit) {
      out::elogf("{} {} left in READY: its clock is still read", dir_name(p.key.dir), p.key.id);
      // Past the limit the side is reported as reaped although its pipeline is kept in READY.
      // Without this it would stay busy and the device could never be opened again.
      sink_(Reaped{p.key, true});
      leak_off_loop(std::move(p.pipeline), GST_STATE_READY);
    } else {
      parked_.push_back(std::move(p));
    }
  }
}

// Empty unless the port's side is ready and has that channel. Inputs are checked against the
// channels the probe recorded, outputs against the count asked for: on a two-channel output,
// channels 0 and 1 pass and 2 does not.
std::optional<std::uint64_t> Devices::epoch(const Port& port) const {
  auto side = side_of(port);
  if (!side) return std::nullopt;
  auto it = sides_.find(side->first);
  if (it == sides_.end() || !it->second.ready) return std::nullopt;
  const auto* open = it->second.life.open();
  if (!open) return std::nullopt;
  const unsigned count = side->first.dir == Dir::In ? open->value.probe->channels.load() : it->second.want.out_channels;
  if (side->second >= count) return std::nullopt;
  return open->value.serial;
}

std::optional<routes::Destination> Devices::sink(const Port& port) const {
  if (port.kind != Port::Kind::DevOut) return std::nullopt;
  auto it = sides_.find(Key{port.id, Dir::Out});
  if (it == sides_.end() || !it->second.ready) return std::nullopt;
  const auto* open = it->second.life.open();
  const unsigned c = it->second.want.out_channels;
  // Requires a mixer as well as an open, ready side, since routes attach to the mixer.
  if (!open || !open->value.mixer || port.channel >= c) return std::nullopt;
  return routes::Destination{open->value.pipeline.get(), open->value.mixer.get(), routes::Destination::Kind::Device, c,
                             port.channel};
}

void Devices::meters(Json& levels) const {
  for (const auto& [key, side] : sides_) {
    if (key.dir != Dir::In || !side.ready) continue;
    const auto* open = side.life.open();
    if (!open) continue;
    Probe& probe = *open->value.probe;
    Meter m = probe.take_meter();
    // Reports no more channels than are in use: a device with 8 inputs of which 2 are used gives 2
    // levels.
    const unsigned n = std::min<unsigned>(probe.channels.load(), side.in_use);
    for (unsigned i = 0; i < n; ++i) {
      // Mean square per channel: a sum of 0.5 over 100 frames gives 0.005. With no frames, or no
      // sum for the channel, the level is that of silence.
      const double ms = m.frames > 0 && i < m.sums.size() ? m.sums[i] / static_cast<double>(m.frames) : 0.0;
      levels[fmt::format("dev:{}:in:{}", key.id, i)] = level_db(ms);
    }
  }
}

// Counts the sink pads on the mixer of each open side, for comparing with the routes expected
// there; sides without a mixer are left out.
std::vector<std::pair<std::string, unsigned>> Devices::pads() const {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const auto& [key, side] : sides_) {
    const auto* open = side.life.open();
    if (!open || !open->value.mixer) continue;
    out.emplace_back(key.id, static_cast<unsigned>(GST_ELEMENT(open->value.mixer.get())->numsinkpads));
  }
  return out;
}

}  // namespace zentor_audio_router::device
