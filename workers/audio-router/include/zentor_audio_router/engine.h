// The router's one piece of state and the main loop that owns it. Every
// command, link message and device or monitor outcome reaches `Engine` as a
// closure posted to the GLib main loop, which runs it under the engine lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

#include "zentor_audio_router/graph.h"
#include "zentor_audio_router/link.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/runtime.h"

namespace zentor_audio_router {

// One room of the last apply with its pipeline and its link.
struct Slot {
  std::string ws_url;
  std::string token;
  std::unique_ptr<room::Room> room;
  link::task::LinkHandle link;  // holds the link's latest-token cell
  std::uint64_t generation = 0;  // of the link; older links' messages are dropped
};

struct Engine {
  TaskRuntime* runtime = nullptr;       // feed tasks of remote tracks, the shutdown waiter
  TaskRuntime* link_runtime = nullptr;  // the link tasks ("livekit")
  std::shared_ptr<rtc::Client> client;  // the room client
  device::Devices devices;  // with the device list cache
  std::string bridge_name;
  std::vector<std::pair<std::uint64_t, link::task::Closing>> closing;
  routes::Routes routes;
  clock::Clock clock;
  monitor::Monitor monitor;
  std::map<std::uint64_t, Slot> slots;
  std::map<std::string, std::unique_ptr<mixer::Mixer>> mixers;
  std::map<std::string, mixer::Tone> tones;
  std::shared_ptr<routes::Taps> taps;
};

// The engine behind its lock ("engine lock"), shared by reference count.
struct EngineCell {
  std::mutex lock;
  Engine engine;
};
using EngineRef = std::shared_ptr<EngineCell>;
using LoopRef = std::shared_ptr<GMainLoop>;

LoopRef make_loop();

// Set once when shutdown begins; posted closures then drop their payload.
extern std::atomic<bool> QUITTING;

// Runs `fn` once on the main loop (idle source, default priority).
void post(std::function<void()> fn);

// Starts the exit fail-safe: 3 s from now the process ends with status 1
// unless it has exited by then. Idempotent.
void arm_exit_failsafe();
// Time until the main loop must quit so that `main` can drain before the
// fail-safe: 2 s unarmed, else FAILSAFE_AT - 1 s - now within [0, 2 s].
std::chrono::milliseconds quit_delay();

// Outcome sinks handed to the device manager and the monitor: they post the
// outcome to the main loop while the engine lives.
device::OutcomeSink device_done(std::weak_ptr<EngineCell> engine);
monitor::OutcomeSink monitor_done(std::weak_ptr<EngineCell> engine);
// Retired device sides: their routes detached, then their pipelines reaped.
void reap_sides(Engine& e, std::vector<device::Retired> sides);

// The ordered teardown, on the main loop. Idempotent.
void shutdown(const EngineRef& engine, const LoopRef& loop);
// The 250 ms step, engine locked.
void watchdog(Engine& e);
// Routes::sync's view of the engine: the epoch of what stands behind a
// port now, none when it is not there.
routes::Probe endpoint_probe(Engine& e);
// Routes::sync with the engine's endpoints.
void sync_routes(Engine& e);
// Routes::sync's targets: the mixer, room or device side behind a sink port.
routes::Lookup destinations(Engine& e);
// Levels of rooms, mixers and device inputs by port label, in dB.
Json meter_levels(Engine& e);
// The 100 ms step, engine locked: failed route branches are rebuilt, then
// the levels go out as a "meters" line.
void meters_tick(Engine& e);
// Runs one validated command on the main loop.
void handle(const EngineRef& engine, const LoopRef& loop, protocol::Command cmd);

// --- rooms, links, mixers (main loop, engine locked) ----------------------
// The room parts of an apply: removed rooms stopped, new ones started,
// changed or failed links replaced, failed pipelines rebuilt.
void apply_rooms(const EngineRef& engine, Engine& e, const protocol::Apply& a);
// The mixers of an accepted routing part.
void apply_mixers(Engine& e, const std::vector<protocol::MixSpec>& mixers, std::uint64_t revision);
// Starts room `spec.room_id`'s pipeline and link; a pipeline that cannot be
// built is reported as a failed "room-state" and gets no slot.
void start_slot(const EngineRef& engine, Engine& e, const protocol::RoomSpec& spec, std::uint64_t revision,
                const std::string& token, room::ToneIntent intent, std::optional<link::task::Closing> previous);
// Closes a slot's link and starts a new one that waits for it.
void replace_link(const EngineRef& engine, Engine& e, std::uint64_t room, const std::string& token);
// Takes room `n` down: its routes, monitor tap, pipeline and link.
void stop_slot(Engine& e, std::uint64_t room);
void stop_mixer(Engine& e, const std::string& id);
// Where a link task posts: each message goes to `on_up` on the main loop.
link::UpSink up_sink(const EngineRef& engine, std::uint64_t room, std::uint64_t generation);
void on_up(const EngineRef& engine, std::uint64_t room, std::uint64_t generation, link::Up msg);
// " room:{}:mix={} room:{}:return={}" per room, then the device outputs.
std::string log_pads(Engine& e);
// One non-blank standard-input line, on the reader thread.
void on_line(const EngineRef& engine, const LoopRef& loop, std::string_view line);
// The standard-input reader thread's body.
void read_input(EngineRef engine, LoopRef loop, int fd);
// What the end of input and SIGINT/SIGTERM do: arm the exit fail-safe and
// post the ordered shutdown behind everything already posted.
void stop_from_outside(const EngineRef& engine, const LoopRef& loop);

// The whole life of the program; returns the exit status.
int run(int argc, char** argv);

}  // namespace zentor_audio_router
