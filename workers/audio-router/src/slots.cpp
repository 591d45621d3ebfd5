// The room and mixer parts of the engine: room slots with their links,
// what the link tasks report, and the mixers of an apply.
#include <algorithm>
#include <cmath>

#include "zentor_audio_router/engine.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router {

using protocol::Port;

namespace {

// Incremented before use, so the first link gets 1. The number travels with each report of a link,
// and `on_up` compares it with the slot to tell the current link from one that was replaced.
std::atomic<std::uint64_t> GEN{0};  // link generations

// Joins several lambdas into one callable for std::visit, which picks the lambda by the
// alternative held.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// The slot must already hold its room and its new generation, because both are read here and the
// generation is fixed into the report sink. The token is a separate argument since it can be newer
// than `slot.token`.
link::task::LinkHandle spawn_link(const EngineRef& engine, Engine& e, std::uint64_t n, const Slot& slot,
                                  const std::string& token, std::optional<link::task::Closing> previous) {
  link::task::Inputs in;
  in.room = n;
  in.ws_url = slot.ws_url;
  in.participant_name = e.bridge_name;
  in.latest_token = std::make_shared<link::task::TokenCell>(token);
  in.source = slot.room->audio_source();
  in.sent_frames = slot.room->sent_frames();
  in.previous = std::move(previous);
  in.up = up_sink(engine, n, slot.generation);
  in.client = e.client;
  return link::task::spawn(*e.link_runtime, std::move(in));
}

// The newest closing link of room `n`, if any.
std::optional<link::task::Closing> previous_of(const Engine& e, std::uint64_t n) {
  // Closing links are appended at the back, so the search runs backwards to meet the newest one
  // first.
  for (auto it = e.closing.rbegin(); it != e.closing.rend(); ++it) {
    if (it->first == n) return it->second;
  }
  return std::nullopt;
}

// The token a failed link is restarted with: the one it last held.
std::string latest_or(const Slot& s) {
  if (const auto& cell = s.link.latest_token()) {
    if (auto t = cell->get()) return *t;
  }
  return s.token;
}

}  // namespace

void start_slot(const EngineRef& engine, Engine& e, const protocol::RoomSpec& spec, std::uint64_t revision,
                const std::string& token, room::ToneIntent intent, std::optional<link::task::Closing> previous) {
  const std::uint64_t n = spec.room_id;
  auto room = room::Room::start(n, revision, intent, out::emit, *e.client);
  if (!room) {
    out::emit(room::failed_state(n, revision, 0.0, room.error().message));
    return;
  }
  routes::tap_into((*room)->mix_tap(), Port::room_mix(n), e.taps);
  Slot slot;
  slot.ws_url = spec.ws_url;
  // Keeps the token of the spec even when the link starts with another one, because `apply_rooms`
  // compares this field with the next spec to see whether the host changed anything.
  slot.token = spec.token;
  slot.room = std::move(*room);
  slot.generation = ++GEN;
  slot.link = spawn_link(engine, e, n, slot, token, std::move(previous));
  e.slots[n] = std::move(slot);
}

void replace_link(const EngineRef& engine, Engine& e, std::uint64_t n, const std::string& token) {
  auto it = e.slots.find(n);
  if (it == e.slots.end()) return;
  Slot& slot = it->second;
  slot.room->clear_rx();
  // From here on, reports still under way from the old link no longer match the slot and are
  // dropped.
  slot.generation = ++GEN;
  auto closing = slot.link.close();
  e.closing.emplace_back(n, closing);
  slot.link = spawn_link(engine, e, n, slot, token, closing);
  slot.room->set_link_state(room::LinkState::Connecting, std::nullopt);
}

void stop_slot(Engine& e, std::uint64_t n) {
  auto it = e.slots.find(n);
  if (it == e.slots.end()) return;
  // Moved out before the erase, so the teardown below works on a slot that the map no longer
  // lists.
  Slot slot = std::move(it->second);
  e.slots.erase(it);
  e.routes.detach_touching(*e.taps, {Port::room_mix(n), Port::room_return(n)});
  e.monitor.room_gone(n, slot.room->detach_monitor());
  slot.room->stop();
  e.closing.emplace_back(n, slot.link.close());
}

void apply_rooms(const EngineRef& engine, Engine& e, const protocol::Apply& a) {
  e.bridge_name = a.bridge_name;
  std::erase_if(e.closing, [](const auto& c) { return c.second.finished(); });
  // Collected first, because `stop_slot` erases from `e.slots` and would invalidate the iterator
  // of the loop above it.
  std::vector<std::uint64_t> gone;
  for (const auto& [n, slot] : e.slots) {
    if (std::none_of(a.rooms.begin(), a.rooms.end(), [n = n](const auto& r) { return r.room_id == n; })) {
      gone.push_back(n);
    }
  }
  for (auto n : gone) stop_slot(e, n);

  for (const auto& spec : a.rooms) {
    const std::uint64_t n = spec.room_id;
    auto it = e.slots.find(n);
    if (it == e.slots.end()) {
      start_slot(engine, e, spec, a.revision, spec.token, {}, previous_of(e, n));
      continue;
    }
    Slot& slot = it->second;
    const bool unchanged = slot.ws_url == spec.ws_url && slot.token == spec.token;
    if (!slot.room->pipeline_failed()) {
      if (unchanged) {
        // With an unchanged spec, a link is restarted only after it failed; in other states it is
        // left running.
        if (slot.room->link_state() == room::LinkState::Failed) replace_link(engine, e, n, latest_or(slot));
      } else {
        slot.ws_url = spec.ws_url;
        slot.token = spec.token;
        replace_link(engine, e, n, spec.token);
      }
    } else {
      // A failed pipeline is rebuilt, keeping the tone the host asked for.
      const std::string token = unchanged ? latest_or(slot) : spec.token;
      const room::ToneIntent intent = slot.room->intent();
      stop_slot(e, n);
      start_slot(engine, e, spec, a.revision, token, intent, previous_of(e, n));
    }
    // Looked up again because `start_slot` adds no slot when the room fails to start.
    if (auto kept = e.slots.find(n); kept != e.slots.end()) kept->second.room->set_revision(a.revision);
  }
}

void stop_mixer(Engine& e, const std::string& id) {
  auto it = e.mixers.find(id);
  if (it == e.mixers.end()) return;
  auto m = std::move(it->second);
  e.mixers.erase(it);
  e.routes.detach_touching(*e.taps, {Port::mix_in(id), Port::mix_out(id, 0), Port::mix_out(id, 1)});
  m->stop();
}

void apply_mixers(Engine& e, const std::vector<protocol::MixSpec>& specs, std::uint64_t revision) {
  auto listed = [&](const std::string& id) {
    return std::any_of(specs.begin(), specs.end(), [&](const auto& m) { return m.id == id; });
  };
  std::vector<std::string> gone;
  for (const auto& [id, m] : e.mixers) {
    if (!listed(id)) gone.push_back(id);
  }
  for (const auto& id : gone) stop_mixer(e, id);
  // Tones of mixers that stay listed are kept, so a mixer rebuilt below can get its tone back.
  std::erase_if(e.tones, [&](const auto& t) { return !listed(t.first); });

  for (const auto& spec : specs) {
    const unsigned channels = spec.stereo ? 2 : 1;
    auto it = e.mixers.find(spec.id);
    // Gain, mute and revision are set on the running mixer. A failed mixer, or one going from mono
    // to stereo (1 to 2 channels), is rebuilt instead.
    if (it != e.mixers.end() && it->second->channels() == channels && !it->second->failed()) {
      it->second->set_gain(spec.gain_db, spec.muted);
      it->second->set_revision(revision);
      continue;
    }
    stop_mixer(e, spec.id);
    auto m = mixer::Mixer::build(spec, e.taps, out::emit, revision);
    if (!m) {
      out::elogf("mixer {}: {}", spec.id, m.error().message);
      continue;
    }
    if (auto t = e.tones.find(spec.id); t != e.tones.end()) (*m)->restore_tone(t->second);
    e.mixers[spec.id] = std::move(*m);
  }
}

link::UpSink up_sink(const EngineRef& engine, std::uint64_t n, std::uint64_t generation) {
  return [engine, n, generation](link::Up msg) {
    // The report is handed to `post` instead of being handled in the callback. Once quitting, no
    // room will take a new track, so its stream is closed here.
    post([engine, n, generation, msg = std::move(msg)]() mutable {
      if (QUITTING) {
        if (auto* t = std::get_if<link::UpTrack>(&msg)) t->stream->close();
        return;
      }
      on_up(engine, n, generation, std::move(msg));
    });
  };
}

void on_up(const EngineRef& engine, std::uint64_t n, std::uint64_t generation, link::Up msg) {
  // Answered before the lock and the generation check, so the command gets its response even if
  // the link was replaced meanwhile. A string result is an error, a Json result a success.
  if (auto* stats = std::get_if<link::UpStatsAnswer>(&msg)) {
    if (auto* text = std::get_if<std::string>(&stats->result)) {
      out::respond(stats->command_id, zentor::Error(*text));
    } else {
      out::respond(stats->command_id, std::get<Json>(stats->result));
    }
    return;
  }
  std::lock_guard lk(engine->lock);
  Engine& e = engine->engine;
  auto it = e.slots.find(n);
  // A report from generation 4 that arrives when the slot is at 5, or after the room has gone,
  // changes nothing. A track it carries has no owner then, so its stream is closed.
  if (it == e.slots.end() || it->second.generation != generation) {
    if (auto* t = std::get_if<link::UpTrack>(&msg)) t->stream->close();
    return;
  }
  room::Room& r = *it->second.room;
  std::visit(overloaded{
                 [&](link::UpConnecting& m) { r.set_link_state(room::LinkState::Connecting, std::move(m.reason)); },
                 [&](link::UpLive&) { r.set_link_state(room::LinkState::Live, std::nullopt); },
                 [&](link::UpFailed& m) { r.set_link_state(room::LinkState::Failed, std::move(m.reason)); },
                 [&](link::UpParticipants& m) { r.set_participants(std::move(m.identities)); },
                 [&](link::UpTrack& m) {
                   if (auto ok = r.add_track(m.track_id, m.stream, *e.runtime); !ok) {
                     out::elogf("room {}: add track: {}", n, ok.error().message);
                     m.stream->close();
                   }
                 },
                 [&](link::UpTrackGone& m) { r.remove_track(m.track_id); },
                 [&](link::UpStatsAnswer&) {},
             },
             msg);
}

// Gives one line of counts with a leading space before each item, such as " room:1:mix=2
// room:1:return=1 dev:spk:out=2".
std::string log_pads(Engine& e) {
  std::string text;
  for (const auto& [n, slot] : e.slots) {
    auto [mix, ret] = slot.room->pads();
    text += fmt::format(" room:{}:mix={} room:{}:return={}", n, mix, n, ret);
  }
  for (const auto& [id, n] : e.devices.pads()) text += fmt::format(" dev:{}:out={}", id, n);
  return text;
}

}  // namespace zentor_audio_router
