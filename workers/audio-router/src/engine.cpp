/*
 * Turns command lines read from a file descriptor into changes to one Engine, and reports back as
 * JSON. The reading side parses a line, remembers its tokens, performs a mute-all at once and
 * posts the decoded command to the GLib main loop, where handle runs it under the engine lock.
 * Slow work such as device probes and pipeline outcomes returns through the same post, so engine
 * changes meet on that loop. Changes to rooms, mixers or devices end in sync_routes, which matches
 * the routes to what now exists. Shutdown sets QUITTING first, which turns closures still queued
 * into no-ops, and a failsafe thread bounds how long teardown may take.
 */
#include "zentor_audio_router/engine.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <type_traits>

#include "utf8.h"
#include "zentor_audio_router/line_reader.h"
#include "zentor_audio_router/out.h"
#include "zentor_audio_router/redact.h"

namespace zentor_audio_router {

using namespace std::chrono_literals;
using protocol::Command;
using SteadyClock = std::chrono::steady_clock;

// Goes from false to true once, by the exchange in shutdown, and is never reset here. Posted
// closures test it before they take the engine lock, so late work does not touch an engine that is
// being torn down.
std::atomic<bool> QUITTING{false};

namespace {

// The first exchange to true starts the failsafe thread; later callers find it set and leave the
// deadline as it is.
std::atomic<bool> ARMED{false};
// FAILSAFE_AT as steady-clock ticks; meaningful once ARMED is set.
std::atomic<SteadyClock::rep> FAILSAFE_AT{0};

// Merges the call operators of several lambdas into one object, so std::visit picks the handler by
// command type. An alternative with no matching handler fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Nothing may unwind into GLib: a failure escaping a callback is reported
// like any other fatal error.
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    // std::abort runs no destructors and no exit handlers, so the message has to be flushed before
    // it. Each flush is given 100 ms, to keep a blocked output from holding up the abort for long.
    out::elogf("panic: {}", e.what());
    out::out().flush(100ms);
    out::flush_log(100ms);
    std::abort();
  } catch (...) {
    out::elog("panic: unknown exception");
    out::out().flush(100ms);
    out::flush_log(100ms);
    std::abort();
  }
}

// For failures that belong to no command id, where no response can be sent.
void emit_error(const std::string& message) { out::emit({{"type", "error"}, {"message", message}}); }

// The room view the monitor is given.
class SlotRooms final : public monitor::Rooms {
 public:
  // Borrows the engine, so the view must not outlive it; each user builds one on the stack for a
  // single call into the monitor.
  explicit SlotRooms(Engine& e) : e_(e) {}
  bool running(std::uint64_t room) const override { return e_.slots.contains(room); }
  zentor::Expected<void, room::Refused> attach(std::uint64_t room, zentor::gst::ElementPtr bin) override {
    auto it = e_.slots.find(room);
    // The bin travels back inside the refusal, so the caller still owns it when the room is gone.
    if (it == e_.slots.end()) return room::Refused{"room not running", std::move(bin)};
    return it->second.room->attach_monitor(std::move(bin));
  }
  zentor::gst::ElementPtr detach(std::uint64_t room) override {
    auto it = e_.slots.find(room);
    if (it == e_.slots.end()) return nullptr;
    return it->second.room->detach_monitor();
  }

 private:
  Engine& e_;
};

zentor::Result<Json> not_joined(std::uint64_t room) { return zentor::Error(fmt::format("room {} not joined", room)); }

// Answers every request that waited for the probe; engine locked.
void on_probe_done(Engine& e, const zentor::Result<Json>& result) {
  // finish yields the ids that were waiting, and one probe result, good or bad, answers them all.
  for (auto id : e.devices.cache.finish(result)) {
    if (result) {
      out::respond(id, Json{{"devices", *result}});
    } else {
      out::respond(id, result.error());
    }
  }
}

// Engine locked.
void spawn_probe(const EngineRef& engine) {
  try {
    // The listing runs on its own thread without the engine lock, so commands go on meanwhile. The
    // captured EngineRef keeps the engine alive until the posted closure has delivered the result.
    std::thread([engine] {
      pthread_setname_np(pthread_self(), "device-probe");
      auto result = devices::list();
      post([engine, result = std::move(result)] {
        if (QUITTING) return;
        std::lock_guard lk(engine->lock);
        on_probe_done(engine->engine, result);
      });
    }).detach();
  } catch (const std::system_error& e) {
    // No probe runs: every request waiting for one gets the failure, and
    // the next refresh tries again.
    on_probe_done(engine->engine, zentor::Error(fmt::format("device probe: {}", e.what())));
  }
}

void handle_apply(const EngineRef& engine, Engine& e, const protocol::Apply& a) {
  // Mutes first: a mute-all has already been swept on the reader thread.
  if (a.mute_all) {
    mute::sweep(a.revision);
  } else if (auto n = mute::unmute(a.revision)) {
    out::emit({{"type", "mute-all"}, {"on", false}, {"revision", a.revision}, {"pads", *n}});
  }
  // Rooms are settled before the monitor and the routes, because both look them up in e.slots.
  apply_rooms(engine, e, a);

  const auto now = SteadyClock::now();
  // Null when the routing was rejected. Mixers, device specs and the clock are then left alone,
  // but the monitor gets no target and the desired routes stay empty. Mutes and rooms have been
  // applied either way.
  const auto* routing = std::get_if<protocol::Routing>(&a.routing);
  std::optional<protocol::MonitorSpec> target;
  std::vector<std::string> routed;
  if (routing) {
    apply_mixers(e, routing->mixers, a.revision);
    e.devices.set_specs(routing->devices, a.revision);
    // Runs after set_specs so the clock works with the new device list. The sides it retires lose
    // their routes before they are reaped.
    reap_sides(e, clock::apply(e.clock, e.devices, routing->clock, now));
    if (auto actual = e.clock.take_pending()) out::emit(actual->json());
    target = routing->monitor;
    for (const auto& d : routing->devices) routed.push_back(d.unique_id);
  }
  SlotRooms rooms(e);
  e.monitor.set(a.revision, target, routed, e.devices.cache, rooms, now);

  std::vector<routes::Route> desired;
  if (routing) {
    for (const auto& xp : routing->crosspoints) {
      if (auto r = routes::Route::from_spec(xp)) desired.push_back(std::move(*r));
    }
  }
  // Replaces the whole desired list, so a crosspoint absent from this command is no longer wanted.
  // The sync follows once, after mixers and devices have changed.
  e.routes.set_desired(std::move(desired));
  sync_routes(e);
  out::elogf("apply {}: routes {}{}", a.revision, e.routes.count(), log_pads(e));

  // A rejection is told twice: as an event of its own kind, and as the failure of this command.
  if (auto* refused = std::get_if<std::string>(&a.routing)) {
    out::emit({{"type", "error"}, {"kind", "routing-rejected"}, {"message", *refused}});
    return out::respond(a.command_id, zentor::Error("routing rejected: " + *refused));
  }
  out::respond(a.command_id, Json::object());
}

// A one-shot main-loop timer of whole seconds holding the engine.
void after_seconds(std::uint32_t seconds, const EngineRef& engine, std::function<void(Engine&)> fn) {
  struct Box {
    EngineRef engine;
    std::function<void(Engine&)> fn;
  };
  // GLib owns the box and deletes it through the destroy notify, whether the timer has fired or
  // its source is removed earlier. Timers of whole seconds may be grouped by GLib, so the moment
  // is not exact.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer data) -> gboolean {
        auto* box = static_cast<Box*>(data);
        guarded([box] {
          if (QUITTING) return;
          std::lock_guard lk(box->engine->lock);
          box->fn(box->engine->engine);
        });
        return G_SOURCE_REMOVE;
      },
      new Box{engine, std::move(fn)}, [](gpointer data) { delete static_cast<Box*>(data); });
}

void debug_tone(const EngineRef& engine, Engine& e, const protocol::DebugTone& c) {
  auto it = e.slots.find(c.room_id);
  if (it == e.slots.end()) return out::respond(c.command_id, not_joined(c.room_id));
  auto epoch = it->second.room->debug_tone(c.hz);
  if (!epoch) return out::respond(c.command_id, zentor::Error(epoch.error()));
  // With a frequency of 0 or no duration there is no timer, and the tone setting stays until
  // something else changes it.
  if (c.hz > 0 && c.seconds) {
    after_seconds(*c.seconds, engine, [room = c.room_id, epoch = *epoch](Engine& e) {
      // The room may have left during the wait, so it is looked up again by id instead of being
      // captured. The epoch tells the room which tone this timer was started for.
      if (auto s = e.slots.find(room); s != e.slots.end()) s->second.room->tone_auto_off(epoch);
    });
  }
  out::respond(c.command_id, Json::object());
}

void debug_mix_tone(const EngineRef& engine, Engine& e, const protocol::DebugMixTone& c) {
  auto it = e.mixers.find(c.mixer_id);
  const bool running = it != e.mixers.end();
  // Starts as the failure for a missing mixer and is overwritten only when the mixer is found and
  // set_tone has run.
  zentor::Result<void> result = zentor::Error(fmt::format("mixer {} not running", c.mixer_id));
  const std::uint64_t epoch = running ? ++mixer::TONE_EPOCH : 0;
  if (running) {
    std::optional<mixer::Tone> tone;
    if (c.hz != 0) tone = mixer::Tone{epoch, c.hz};
    result = it->second->set_tone(tone);
    it->second->ctx()->report();
  }
  // Switching off succeeds whatever the result above, even for a mixer that is not running; the
  // remembered tone is dropped too.
  if (c.hz == 0) {
    e.tones.erase(c.mixer_id);
    return out::respond(c.command_id, Json::object());
  }
  if (!result) {
    if (running) e.tones.erase(c.mixer_id);
    return out::respond(c.command_id, zentor::Error(result.error()));
  }
  e.tones[c.mixer_id] = mixer::Tone{epoch, c.hz};
  after_seconds(c.seconds, engine, [id = c.mixer_id, epoch](Engine& e) {
    if (auto m = e.mixers.find(id); m != e.mixers.end()) {
      // The epoch ties the timer to its own tone. If tone 5 is set for 10 s and tone 6 replaces it
      // after 4 s, the timer of 5 finds epoch 6 and leaves it playing.
      if (auto t = m->second->tone(); t && t->epoch == epoch) {
        (void)m->second->set_tone(std::nullopt);
        m->second->ctx()->report();
      }
    }
    // An expired tone is forgotten, so a rebuilt mixer does not play it again.
    if (auto t = e.tones.find(id); t != e.tones.end() && t->second.epoch == epoch) e.tones.erase(t);
  });
  out::respond(c.command_id, Json::object());
}

// The rooms' tokens of a command line, in either form of a room (object or
// array) and every occurrence of the member, before anything could echo
// them.
void remember_tokens(const protocol::Json& value) {
  const protocol::Json* rooms = value.is_object() ? protocol::find_member(value, "rooms") : nullptr;
  if (!rooms || !rooms->is_array()) return;
  auto keep = [](const protocol::Json& token) {
    if (token.is_string()) redact::remember(token.get_ref<const std::string&>());
  };
  for (const auto& r : *rooms) {
    if (r.is_object()) {
      for (auto it = r.begin(); it != r.end(); ++it) {
        if (it.key() == "token") keep(it.value());
      }
    } else if (r.is_array() && r.size() > 2) {
      // In the array form the token sits at index 2, so a shorter array has none. A value that is
      // not a string is skipped by keep.
      keep(r[2]);
    }
  }
}

}  // namespace

// Shared ownership lets posted closures, the quit timer and the shutdown waiter each keep the loop
// valid until they are done with it.
LoopRef make_loop() { return LoopRef(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref); }

void post(std::function<void()> fn) {
  using Fn = std::function<void()>;
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority and could be starved by other sources; this puts posted
  // work level with the timers.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        guarded([data] { (*static_cast<Fn*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  // A null context is the default one. Attaching is allowed from other threads, which is how work
  // from the reader and the probe reaches the loop.
  g_source_attach(src, nullptr);
  // The context holds its own reference after the attach, so the creator's is given up here.
  g_source_unref(src);
}

// Outcomes own pipelines; a posted closure must be copyable, so it holds
// the outcome through a shared box.
device::OutcomeSink device_done(std::weak_ptr<EngineCell> weak) {
  return [weak](device::Outcome outcome) {
    // The sink itself does not keep the engine alive: an outcome that arrives after the engine is
    // gone is dropped. Once locked, the strong reference travels with the posted closure.
    auto engine = weak.lock();
    if (!engine) return;
    auto box = std::make_shared<device::Outcome>(std::move(outcome));
    post([engine, box] {
      if (QUITTING) return;
      std::lock_guard lk(engine->lock);
      Engine& e = engine->engine;
      // Routes are synced only when on_outcome returns true.
      if (e.devices.on_outcome(std::move(*box), SteadyClock::now())) sync_routes(e);
    });
  };
}

monitor::OutcomeSink monitor_done(std::weak_ptr<EngineCell> weak) {
  return [weak](monitor::Outcome outcome) {
    auto engine = weak.lock();
    if (!engine) return;
    auto box = std::make_shared<monitor::Outcome>(std::move(outcome));
    post([engine, box] {
      if (QUITTING) return;
      std::lock_guard lk(engine->lock);
      SlotRooms rooms(engine->engine);
      engine->engine.monitor.on_outcome(std::move(*box), rooms, SteadyClock::now());
    });
  };
}

void reap_sides(Engine& e, std::vector<device::Retired> sides) {
  for (auto& side : sides) {
    // Detach comes before reap: the routes must let go of the side while it still exists, and the
    // key must be read before the side is moved away.
    e.routes.detach_side(*e.taps, side.key);
    e.devices.reap(std::move(side));
  }
}

void arm_exit_failsafe() {
  if (ARMED.exchange(true)) return;
  // Kept so that quit_delay can fit the normal exit in before the forced one.
  FAILSAFE_AT.store((SteadyClock::now() + 3s).time_since_epoch().count());
  std::thread([] {
    std::this_thread::sleep_for(3s);
    // The last words can block on a standard error nobody reads: they get a
    // moment of their own, the exit never waits for them beyond that. On a
    // busy machine the log writer may not run for a few hundred
    // milliseconds, so the line gets most of that moment.
    try {
      // The log gets 100 ms and then 350 ms, 450 in all, which fits in the 500 ms the outer thread
      // waits. Whichever thread is first ends the process, at the latest about 3.5 s after arming.
      // _Exit skips destructors and exit handlers, which could hang as well.
      std::thread([] {
        out::elog("teardown hung for 3 s, forcing exit");
        out::out().flush(100ms);
        out::flush_log(350ms);
        std::_Exit(1);
      }).detach();
    } catch (...) {
    }
    std::this_thread::sleep_for(500ms);
    std::_Exit(1);
  }).detach();
}

std::chrono::milliseconds quit_delay() {
  if (!ARMED.load()) return 2000ms;
  auto at = SteadyClock::time_point(SteadyClock::duration(FAILSAFE_AT.load()));
  // Aims for one second before the failsafe. If teardown gets here 0.5 s after arming, 3 - 1 - 0.5
  // leaves 1.5 s; after 2.4 s the difference is negative and the clamp makes it 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - 1s - SteadyClock::now());
  return std::clamp<std::chrono::milliseconds>(left, 0ms, 2000ms);
}

void shutdown(const EngineRef& engine, const LoopRef& loop) {
  if (QUITTING.exchange(true)) return;
  std::lock_guard lk(engine->lock);
  Engine& e = engine->engine;
  // Routes go first, while the mixers, rooms and devices they join are all still present.
  e.routes.detach_all(*e.taps);
  auto mixers = std::exchange(e.mixers, {});
  for (auto& [id, m] : mixers) m->stop();
  mixers.clear();
  e.tones.clear();
  e.devices.clear_specs();
  // With the specs cleared, reconcile hands back sides to retire. Their routes are already
  // detached, so they are reaped directly and not through reap_sides.
  for (auto& side : e.devices.reconcile(SteadyClock::now())) e.devices.reap(std::move(side));

  std::vector<link::task::Closing> waits;
  // Links of rooms that were already closing are waited for together with those closed below.
  for (auto& [room, closing] : std::exchange(e.closing, {})) waits.push_back(std::move(closing));
  auto slots = std::exchange(e.slots, {});
  for (auto& [n, slot] : slots) {
    // The monitor takes its bin back before the room is stopped.
    e.monitor.room_gone(n, slot.room->detach_monitor());
    slot.room->stop();
    waits.push_back(slot.link.close());
  }

  auto delay = quit_delay();
  auto* quit_ref = new LoopRef(loop);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<LoopRef*>(data)->get());
        return G_SOURCE_REMOVE;
      },
      quit_ref, [](gpointer data) { delete static_cast<LoopRef*>(data); });
  e.runtime->spawn([waits = std::move(waits), loop] {
    // The quit timer above ends the loop anyway; this only ends it sooner.
    const auto limit = SteadyClock::now() + 30s;
    // The limit is one fixed point in time, so the 30 s cover all waits together and not each one.
    for (const auto& w : waits) w.wait_until(limit);
    g_main_loop_quit(loop.get());
  });
}

routes::Probe endpoint_probe(Engine& e) {
  // Answers with the endpoint's current epoch, or nothing when it does not exist. The closure
  // holds a plain reference to the engine and must not outlive it.
  return [&e](const protocol::Port& p) -> std::optional<std::uint64_t> {
    using K = protocol::Port::Kind;
    switch (p.kind) {
      case K::DevIn:
      case K::DevOut: return e.devices.epoch(p);
      case K::RoomMix:
      case K::RoomReturn: {
        auto it = e.slots.find(p.room);
        if (it == e.slots.end()) return std::nullopt;
        return it->second.room->epoch();
      }
      case K::MixIn:
      case K::MixOut: {
        auto it = e.mixers.find(p.id);
        if (it == e.mixers.end()) return std::nullopt;
        // Channels count from 0: a mixer with one channel has output 0, and asking for output 1
        // finds no endpoint.
        if (p.kind == K::MixOut && p.channel >= it->second->channels()) return std::nullopt;
        return it->second->epoch();
      }
    }
    return std::nullopt;
  };
}

routes::Lookup destinations(Engine& e) {
  return [&e](const protocol::Port& to) -> std::optional<routes::Destination> {
    using K = protocol::Port::Kind;
    using D = routes::Destination;
    switch (to.kind) {
      case K::MixIn: {
        auto it = e.mixers.find(to.id);
        if (it == e.mixers.end()) return std::nullopt;
        const auto& m = *it->second;
        return D{m.pipeline(), m.bus(), m.channels() == 2 ? D::Kind::Stereo : D::Kind::Plain, m.channels(), 0};
      }
      case K::RoomReturn: {
        auto it = e.slots.find(to.room);
        if (it == e.slots.end()) return std::nullopt;
        return D{it->second.room->pipeline(), it->second.room->return_bus(), D::Kind::Plain, 1, 0};
      }
      case K::DevOut: return e.devices.sink(to);
      // The remaining kinds are sources and cannot receive a route.
      default: return std::nullopt;
    }
  };
}

// Both callbacks are built anew for each sync and look things up by id, so they see the rooms,
// mixers and devices as they are now.
void sync_routes(Engine& e) { e.routes.sync(*e.taps, endpoint_probe(e), destinations(e)); }

void watchdog(Engine& e) {
  auto now = SteadyClock::now();
  auto tick = clock::tick(e.clock, e.devices, now);
  // Retired sides are cleared before the sync at the end, so the sync works on what is left.
  reap_sides(e, std::move(tick.retired));
  if (auto actual = e.clock.take_pending()) out::emit(actual->json());
  SlotRooms rooms(e);
  e.monitor.tick(rooms, now);
  if (tick.resync) sync_routes(e);
}

Json meter_levels(Engine& e) {
  // JSON has no NaN or minus infinity, so both become -120, as does anything lower; -35.5 passes
  // unchanged.
  auto floor = [](double db) { return std::isnan(db) || db < -120 ? -120.0 : db; };
  Json levels = Json::object();
  for (const auto& [n, slot] : e.slots) {
    levels[fmt::format("room:{}:mix", n)] = floor(slot.room->mix_db());
    levels[fmt::format("room:{}:return", n)] = floor(slot.room->return_db());
  }
  for (const auto& [id, m] : e.mixers) {
    for (auto [ch, db] : m->levels()) levels[fmt::format("mix:{}:out:{}", id, ch)] = floor(db);
  }
  e.devices.meters(levels);
  return levels;
}

void meters_tick(Engine& e) {
  auto failed = routes::take_errors();
  // Failed routes are taken down before the sync, which can then build them again if they are
  // still desired.
  if (!failed.empty() && e.routes.detach_failed(*e.taps, failed)) sync_routes(e);
  auto levels = meter_levels(e);
  if (!levels.empty()) out::emit_meters({{"type", "meters"}, {"levels", std::move(levels)}});
}

void handle(const EngineRef& engine, const LoopRef& loop, Command cmd) {
  // A unique_lock, because it has to be released before shutdown, which takes the same lock
  // itself.
  std::unique_lock lk(engine->lock);
  Engine& e = engine->engine;
  bool stop = false;
  std::visit(overloaded{
                 [&](protocol::ListDevices& c) {
                   auto answer = e.devices.cache.request(c.command_id, c.refresh);
                   if (auto* list = std::get_if<Json>(&answer)) {
                     out::respond(c.command_id, Json{{"devices", *list}});
                   } else if (std::get<devices::Cache::Queued>(answer).start_probe) {
                     spawn_probe(engine);
                   }
                 },
                 [&](protocol::Apply& c) { handle_apply(engine, e, c); },
                 [&](protocol::DebugTone& c) { debug_tone(engine, e, c); },
                 [&](protocol::DebugMixTone& c) { debug_mix_tone(engine, e, c); },
                 [&](protocol::DebugDropRoom& c) {
                   auto it = e.slots.find(c.room_id);
                   if (it == e.slots.end()) return out::respond(c.command_id, not_joined(c.room_id));
                   bool live = it->second.room->link_state() == room::LinkState::Live;
                   // A room that is not live and a link that does not take the message both end in
                   // the busy answer below.
                   if (live && it->second.link.send(link::CtlDrop{c.mode})) return out::respond(c.command_id, Json::object());
                   out::respond(c.command_id, zentor::Error("busy"));
                 },
                 [&](protocol::DebugListen& c) {
                   out::elogf("room {}: debug-listen {} refused", c.room_id, c.on);
                   out::respond(c.command_id, zentor::Error("replaced by the monitor"));
                 },
                 [&](protocol::DebugStats& c) {
                   auto it = e.slots.find(c.room_id);
                   if (it == e.slots.end()) return out::respond(c.command_id, not_joined(c.room_id));
                   // Once the link accepts the message, nothing is answered here; the command id
                   // goes along with it.
                   if (!it->second.link.send(link::CtlStats{c.command_id})) {
                     out::respond(c.command_id, zentor::Error("not connected"));
                   }
                 },
                 [&](protocol::Shutdown& c) {
                   // The answer goes out before teardown begins, and shutdown itself runs only
                   // after the visit.
                   out::respond(c.command_id, Json());
                   stop = true;
                 },
             },
             cmd);
  lk.unlock();
  if (stop) shutdown(engine, loop);
}

void on_line(const EngineRef& engine, const LoopRef& loop, std::string_view line) {
  auto value = protocol::parse_value(line);
  if (!value) return emit_error(value.error().message);
  remember_tokens(*value);
  // Done before the full decode and without waiting for the main loop, so a mute-all works while
  // the loop is busy and even if the rest of the command is then refused.
  if (auto rev = protocol::mute_all_revision(*value)) {
    auto pads = mute::sweep(*rev);
    out::emit({{"type", "mute-all"}, {"on", true}, {"revision", *rev}, {"pads", pads}});
  }
  auto decoded = protocol::command(*value, line.size());
  if (auto* failure = std::get_if<protocol::CommandFailure>(&decoded)) {
    if (failure->command_id) return out::respond(*failure->command_id, zentor::Error(failure->message));
    return emit_error(failure->message);
  }
  auto cmd = std::get<Command>(std::move(decoded));
  // Armed here and not on the main loop, so that a stuck loop cannot hold back the forced exit.
  if (std::holds_alternative<protocol::Shutdown>(cmd)) arm_exit_failsafe();
  if (QUITTING) return out::respond(protocol::command_id(cmd), zentor::Error("shutting down"));
  post([engine, loop, cmd = std::move(cmd)]() mutable {
    // Checked again, because a shutdown may have run between the post and this call.
    if (QUITTING) return;
    handle(engine, loop, std::move(cmd));
  });
}

void read_input(EngineRef engine, LoopRef loop, int fd) {
  LineReader reader(protocol::kMaxLine, [&](InputLine&& l) {
    if (l.overlong) return emit_error(protocol::too_long_text(l.length));
    // A bad byte costs its line only; the reader goes on.
    if (auto bad = utf8::first_invalid(l.text)) return emit_error(protocol::invalid_utf8_text(*bad, l.length));
    if (utf8::is_blank(l.text)) return;
    on_line(engine, loop, l.text);
  });
  read_lines(fd, reader);
  // The end of the input counts as a request to stop, just like a shutdown command but with no id
  // to answer.
  stop_from_outside(engine, loop);
}

void stop_from_outside(const EngineRef& engine, const LoopRef& loop) {
  arm_exit_failsafe();
  post([engine, loop] {
    if (QUITTING) return;
    shutdown(engine, loop);
  });
}

}  // namespace zentor_audio_router
