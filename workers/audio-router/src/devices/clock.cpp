// The clock domain: which clock the device pipelines run on, and the
// "clock" events that report it.
#include <algorithm>

#include "zentor_audio_router/clock.h"

namespace zentor_audio_router::clock {

using namespace std::chrono_literals;

namespace {

// The source a state puts in force, for counting epochs: the system clock,
// a device, or undecided (waiting with nothing running).
struct Source {
  // `id` is filled for Device only, so the defaulted comparison treats two devices as different
  // sources but two system clock states as equal.
  enum { SystemClock, Device, Undecided } kind = SystemClock;
  std::string id;
  bool operator==(const Source&) const = default;
};

// A Waiting state that is not idle counts as the system clock, as do System and Fallback. Going
// from Waiting{A, not idle} to Fallback{A} therefore leaves the epoch alone, and running sides are
// not reopened for it.
Source source_of(const State& s) {
  if (auto* w = std::get_if<Waiting>(&s)) return w->idle ? Source{Source::Undecided, {}} : Source{};
  if (auto* a = std::get_if<Active>(&s)) return Source{Source::Device, a->id};
  return Source{};
}

// Inherits the call operator of each lambda, so std::visit picks the one that matches the
// alternative held.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

const device::Side* input_side(const device::Devices& devices, const std::string& id) {
  auto it = devices.sides().find(device::Key{id, device::Dir::In});
  return it == devices.sides().end() ? nullptr : &it->second;
}

}  // namespace

const char* reason_text(Reason r) {
  switch (r) {
    case Reason::Lost: return "clock device lost";
    case Reason::NoInputs: return "clock device has no inputs";
    case Reason::NotConfigured: return "clock device not configured";
    case Reason::DidNotOpen: return "clock device did not open";
    case Reason::Returned: return "returned";
  }
  return "";
}

Json Actual::json() const {
  Json j = {{"type", "clock"}, {"kind", device ? "device" : "system"}};
  if (device) j["uniqueId"] = *device;
  if (reason) j["reason"] = *reason;
  return j;
}

// A Fallback still names its device, which lets tick keep looking for that device's return. Only
// System yields null.
const std::string* device_of(const State& s) {
  return std::visit(overloaded{[](const System&) -> const std::string* { return nullptr; },
                               [](const Waiting& w) -> const std::string* { return &w.id; },
                               [](const Active& a) -> const std::string* { return &a.id; },
                               [](const Fallback& f) -> const std::string* { return &f.id; }},
                    s);
}

// Every state change goes through here, which keeps epoch, sample and reported clock in step with
// the state. The epoch rises only when the source itself changes.
void Clock::go(State next) {
  const Source before = source_of(state_);
  state_ = std::move(next);
  if (!(source_of(state_) == before)) {
    ++epoch_;
    // The sample was read from the previous source and says nothing about the new one.
    sample.reset();
  }
  Actual a;
  // While undecided nothing is reported: actual_ keeps the last answer until a clock is really in
  // force.
  if (auto* w = std::get_if<Waiting>(&state_); w && w->idle) return;
  if (auto* act = std::get_if<Active>(&state_)) {
    a.device = act->id;
    if (act->returned) a.reason = reason_text(Reason::Returned);
  } else if (auto* f = std::get_if<Fallback>(&state_)) {
    a.reason = reason_text(f->reason);
  }
  // An event is queued only if it differs from the last one, so passing through states that look
  // alike from outside stays silent.
  if (!(a == actual_)) {
    actual_ = a;
    pending_ = std::move(a);
  }
}

// Translates the clock state for the device manager. An empty ClockRef means undecided, and
// Devices::start then holds back every side except the clock provider. An Active device whose
// input is not open, or has no clock, leaves the system clock in place.
device::Domain domain(const Clock& clock, const device::Devices& devices) {
  using device::ClockRef;
  device::Domain d{std::nullopt, ClockRef::system(), clock.epoch(), false};
  std::visit(overloaded{[&](const System&) {},
                        [&](const Waiting& w) {
                          d.clock_device = w.id;
                          if (w.idle) d.clock = ClockRef{};
                        },
                        [&](const Active& a) {
                          d.clock_device = a.id;
                          const auto* side = input_side(devices, a.id);
                          const auto* open = side ? side->life.open() : nullptr;
                          if (!open) return;
                          auto own = ClockRef::adopt(gst_element_get_clock(open->value.pipeline.get()));
                          if (!own) return;
                          d.clock = std::move(own);
                          d.device_clock = true;
                        },
                        [&](const Fallback& f) {
                          // After a loss or a failed opening the device stays named, so reconcile
                          // goes on wanting its input and tick can notice it coming back. A device
                          // that is not configured or has no inputs is not kept open for that.
                          if (f.reason == Reason::Lost || f.reason == Reason::DidNotOpen) d.clock_device = f.id;
                        }},
             clock.state());
  return d;
}

std::vector<device::Retired> apply(Clock& clock, device::Devices& devices, const protocol::ClockSpec& choice,
                                   Instant now) {
  if (!choice.device) {
    if (!std::holds_alternative<System>(clock.state())) clock.go(System{});
  } else {
    const std::string& d = *choice.device;
    const Json* cached = devices.cache.find(d);
    // Only a cached count of exactly 0 rules the device out. A device absent from the cache, or
    // one without the field, gets its chance to open.
    const bool no_inputs = cached && cached->contains("inChannels") && (*cached)["inChannels"].is_number_integer() &&
                           (*cached)["inChannels"].get<std::int64_t>() == 0;
    const bool idle = !devices.any_active();
    const auto& specs = devices.specs();
    const bool listed = std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.unique_id == d; });
    const auto* w = std::get_if<Waiting>(&clock.state());
    const auto* a = std::get_if<Active>(&clock.state());
    const auto* f = std::get_if<Fallback>(&clock.state());
    if (!listed || no_inputs) {
      const Reason reason = !listed ? Reason::NotConfigured : Reason::NoInputs;
      if (!(f && f->id == d && f->reason == reason)) clock.go(Fallback{d, reason});
    } else if ((w && w->id == d) || (a && a->id == d) ||
               (f && f->id == d && (f->reason == Reason::Lost || f->reason == Reason::DidNotOpen))) {
      // A later tick decides.
    } else {
      // Example: choosing B while A is active with sides running gives Waiting{B, idle false}. The
      // source moves from device A to the system clock, the epoch rises by one, and sides reopen
      // on the system clock until B is ready.
      clock.go(Waiting{d, now, idle});
    }
  }
  // The domain must be set first, because reconcile compares each side with the generation and
  // clock device found in it.
  devices.set_domain(domain(clock, devices));
  return devices.reconcile(now);
}

// The clock is sampled before the devices are checked, since `excuse` judges their stalls by that
// sample. State changes follow, and the domain is rebuilt once at the end if there were any.
Ticked tick(Clock& clock, device::Devices& devices, Instant now) {
  Ticked out;
  if (GstClock* c = devices.domain().clock.get()) {
    const GstClockTime reading = gst_clock_get_time(c);
    if (!GST_CLOCK_TIME_IS_VALID(reading)) {
      clock.sample.reset();
    } else if (!clock.sample || clock.sample->time != reading) {
      // Replaced only when the reading has moved, so `seen` is the last tick at which the clock
      // was observed running, and `tick_before` the tick preceding it.
      clock.sample = Clock::Sample{reading, now, clock.last_tick};
    }
  } else {
    clock.sample.reset();
  }
  clock.last_tick = now;

  const auto* active = std::get_if<Active>(&clock.state());
  const std::optional<device::Key> clock_key =
      device_of(clock.state()) ? std::optional{device::Key{*device_of(clock.state()), device::Dir::In}} : std::nullopt;
  // A side that stopped no more than 250 ms before the device clock stopped
  // (or after it) is held by the clock, not lost; the clock device's own
  // input is never excused. Both instants are ticks: a side last seen
  // moving on the tick before the one that saw the clock's last move is
  // within that margin even when the tick came late.
  auto excuse = [&](const device::Key& key, Instant last_progress) {
    if (!active || !clock_key || key == *clock_key || !clock.sample) return false;
    // Example: the clock last moved at 1000 ms. A side that last moved at 800 is excused, as 800 +
    // 250 reaches 1000. One that stopped at 700 gives 950 and is excused only if the preceding
    // tick was at 700 or earlier.
    return last_progress + 250ms >= clock.sample->seen ||
           (clock.sample->tick_before && last_progress >= *clock.sample->tick_before);
  };
  auto ticked = devices.tick(now, excuse);
  out.retired = std::move(ticked.retired);
  out.resync = ticked.changed;

  bool changed = false;
  if (active && clock_key &&
      std::any_of(out.retired.begin(), out.retired.end(), [&](const auto& r) { return r.key == *clock_key; })) {
    // Losing the clock device's own input is what ends its time as clock; other retired sides
    // leave the state alone.
    clock.go(Fallback{active->id, Reason::Lost});
    changed = true;
  }
  if (const std::string* id = device_of(clock.state())) {
    const auto* side = input_side(devices, *id);
    // Open is not enough: the side must also be ready, meaning its format has been negotiated.
    const auto* open = side && side->ready ? side->life.open() : nullptr;
    if (auto* w = std::get_if<Waiting>(&clock.state())) {
      if (open) {
        clock.go(Active{w->id, false});
        changed = true;
      } else if (now - w->since >= device::timing().clock_wait) {
        clock.go(Fallback{w->id, Reason::DidNotOpen});
        changed = true;
      }
    } else if (auto* f = std::get_if<Fallback>(&clock.state());
               f && (f->reason == Reason::Lost || f->reason == Reason::DidNotOpen) && open &&
               now - open->opened_at >= device::timing().clock_wait) {
      // A returning device has to stay open for a full clock_wait before it takes over again. Each
      // switch reopens the sides that follow the clock, so a device that comes and goes must not
      // trigger one every time.
      clock.go(Active{f->id, true});
      changed = true;
    }
  }
  if (changed) {
    devices.set_domain(domain(clock, devices));
    // The new generation closes sides a second time within this tick. Their pipelines join those
    // already retired, as the caller has to reap both groups.
    auto more = devices.reconcile(now);
    for (auto& r : more) out.retired.push_back(std::move(r));
    out.resync = true;
  }
  return out;
}

}  // namespace zentor_audio_router::clock
