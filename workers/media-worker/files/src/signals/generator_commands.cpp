// The stream commands of generators (create, stop, audio level), the
// pipeline lookups of introspection and the shutdown clean-up.
#include <fmt/format.h>

#include "generator_internal.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/core/tc_clock.h"
#include "zentor/outputs/introspection.h"

namespace zentor::generator {

namespace {

// The stream's identity as a re-creation compares it: the JSON text, in which
// 203 and 203.0 differ and key order does not count.
bool same_signal(const Json& a, const Json& b) { return a.dump() == b.dump(); }

// The pipeline of the stream that carries the consumer, with the consumer's
// bin and those of the stream's other consumers; nothing when no stream
// carries it.
std::optional<output_consumer::ConsumerScope> consumer_scope(const std::string& consumer_id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  GeneratorStream* s = reg.of_consumer_locked(consumer_id);
  if (!s) return std::nullopt;
  output_consumer::ConsumerScope scope;
  scope.pipeline = ref_element(s->pipeline.get());
  for (const auto& [id, c] : s->consumers) {
    if (c.bin) (id == consumer_id ? scope.own : scope.others).push_back(ref_element(c.bin.get()));
  }
  return scope;
}

}  // namespace

GeneratorRegistry& registry() {
  static GeneratorRegistry reg;
  return reg;
}


namespace {

// An answer to a create for a stream that exists: reused, or refused when
// the request differs.
HandlerResult existing_answer(const GeneratorStream& s, const StreamParams& sp) {
  if (!same_signal(s.signal_json, sp.signal)) {
    return Error(fmt::format("[GEN] stream {} already exists with a different resolved signal; stop it before "
                             "changing the descriptor, precision, chroma, Target White, or MaxCLL",
                             sp.stream_id));
  }
  if (s.pattern != sp.pattern || s.bt2111 != sp.bt2111) {
    return Error(fmt::format("[GEN] stream {} already exists with a different pattern or chart; stop it before "
                             "changing the pattern",
                             sp.stream_id));
  }
  log::linef("[native-worker] [GEN] source {} already exists \u2014 reusing", sp.stream_id);
  return Json{{"realizedSignal", s.realized_signal()}, {"status", "exists"}, {"streamId", sp.stream_id}};
}

// With `lock` held and `id` unclaimed and absent: claims the id, builds the
// stream with the lock released (the chart is rendered there), and stores
// it under the lock again.
Result<GeneratorStream*> build_claimed(GeneratorRegistry& reg, std::unique_lock<std::mutex>& lock,
                                       const StreamParams& sp, const std::string& tc_start) {
  return reg.build_locked(lock, sp.stream_id, [&] { return create_generator_source(sp, tc_start); });
}

}  // namespace

Result<GeneratorStream*> ensure_generator_source(GeneratorRegistry& reg, std::unique_lock<std::mutex>& lock,
                                                 const std::string& stream_id, const Params& p) {
  reg.building.wait_unclaimed(lock, stream_id);
  if (!reg.entries.count(stream_id)) {
    lock.unlock();
    auto sp = read_stream_params(p);
    lock.lock();
    if (!sp) return sp.error();
    reg.building.wait_unclaimed(lock, stream_id);
    if (!reg.entries.count(stream_id)) {
      auto built = build_claimed(reg, lock, *sp, sp->start_tc);
      if (!built) return built.error();
    }
  }
  auto it = reg.entries.find(stream_id);
  if (it == reg.entries.end()) return Error("[GEN] source vanished after ensure");
  return it->second.get();
}

HandlerResult generator_create(const Params& p) {
  auto sp = read_stream_params(p);
  if (!sp) return sp.error();
  std::string tc_start = sp->start_tc;
  if (sp->global_tc) {
    auto clock = tc_clock::app_clock().lock();
    if (clock->initialised()) tc_start = clock->timecode_now();
  }

  auto& reg = registry();
  std::unique_lock lock(reg.mu);
  reg.building.wait_unclaimed(lock, sp->stream_id);
  if (auto it = reg.entries.find(sp->stream_id); it != reg.entries.end()) return existing_answer(*it->second, *sp);
  auto built = build_claimed(reg, lock, *sp, tc_start);
  if (!built) return built.error();
  const GeneratorStream& s = **built;
  return Json{{"realizedSignal", s.realized_signal()},
              {"status", "started"},
              {"streamId", sp->stream_id},
              {"tcOffsetFrames", s.tc_offset},
              {"tcStart", tc_start}};
}

HandlerResult stop_generator(const Params& p) {
  auto id = read_stream_id(p);
  if (!id) return id.error();
  std::unique_ptr<GeneratorStream> stream;
  {
    auto& reg = registry();
    std::unique_lock lock(reg.mu);
    // A stop that follows a create of the same stream finds what it built.
    reg.building.wait_unclaimed(lock, *id);
    stream = reg.take_locked(*id);
  }
  if (!stream) return Json{{"status", "not-found"}, {"streamId", *id}};
  stop_stream(*stream);
  return Json{{"status", "stopped"}, {"streamId", *id}};
}

HandlerResult set_generator_audio(const Params& p) {
  auto id = read_stream_id(p);
  if (!id) return id.error();
  const bool mute = params::get_bool(p, "audioMute") == std::optional<bool>(true);
  const double level = params::get_number(p, "audioLevelDb").value_or(0.0);
  const double gain = audio_gain(mute, level);
  auto& reg = registry();
  std::unique_lock lock(reg.mu);
  reg.building.wait_unclaimed(lock, *id);
  auto it = reg.entries.find(*id);
  if (it == reg.entries.end()) return Json{{"status", "not-found"}, {"streamId", *id}};
  g_object_set(it->second->tone.get(), "volume", std::min(gain, 1.0), nullptr);
  log::linef("[native-worker] [GEN] set audio volume {:.3f} (mute={} level={}dB) for {}", gain, mute, level, *id);
  return Json{{"status", "ok"}, {"streamId", *id}, {"volume", gain}};
}

std::optional<Json> describe_generator_pipeline(const std::string& consumer_id) {
  return output_consumer::describe_consumer(consumer_scope, consumer_id);
}

std::optional<std::vector<Json>> set_generator_property(const std::string& consumer_id,
                                                        const std::vector<main::PropertyEdit>& edits) {
  return output_consumer::override_consumer(consumer_scope, consumer_id, edits);
}

void cleanup_all_generators() {
  GeneratorRegistry::Entries taken;
  {
    auto& reg = registry();
    std::unique_lock lock(reg.mu);
    // A stream still being built is taken with the others.
    taken = reg.take_all(lock);
  }
  for (auto& [id, stream] : taken) {
    log::linef("[native-worker] [GEN] cleanup source {}", id);
    stop_stream(*stream);
  }
}

std::vector<StreamView> list_streams() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  std::vector<StreamView> out;
  for (const auto& [id, s] : reg.entries) {
    StreamView v{id, {}};
    for (const auto& [cid, c] : s->consumers) v.consumers.push_back(cid);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zentor::generator
