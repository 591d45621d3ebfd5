// The table of file sources, the start and stop commands, the status object,
// the shutdown clean-up and the bus watch of each source.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "zentor/outputs/introspection.h"
#include "../file_source_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::file_source {

using namespace std::chrono_literals;

Registry& registry() {
  static Registry reg;
  return reg;
}

bool flow_debug_enabled() {
  const char* v = std::getenv("ZENTOR_FLOW_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

std::uint64_t seconds_to_point(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) return kUnset;
  double ns = *seconds * 1e9;
  if (ns >= 18446744073709549568.0) return kUnset - 1;  // beyond ~584 years: the latest representable point
  return static_cast<std::uint64_t>(ns);
}

std::optional<double> point_to_seconds(std::uint64_t ns) {
  if (ns == kUnset) return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

FileSource* resolve_locked(Registry& reg, const std::string& id) {
  if (FileSource* s = reg.find_locked(id)) return s;
  return reg.of_consumer_locked(id);
}

std::optional<FileSourceHandle> take_handle(const std::string& id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  FileSource* s = resolve_locked(reg, id);
  if (!s) return std::nullopt;
  FileSourceHandle h;
  h.id = s->id;
  for (auto& [cid, c] : s->consumers) {
    if (c.control) h.bridges.push_back(*c.control);
  }
  h.pipeline = ref_element(s->pipeline.get());
  h.cells = s->cells;
  return h;
}

namespace {

using output_consumer::state_name;

// Built from atomics; the caller may hold the registry lock.
Json status_of(const FileSource& s) {
  const SourceCells& c = *s.cells;
  std::uint64_t dur = c.duration.load();
  std::uint32_t den = c.fps_den.load();
  GstState cur = GST_STATE_VOID_PENDING;
  gst_element_get_state(s.pipeline.get(), &cur, nullptr, 0);
  return Json{{"consumerCount", s.consumers.size()},
              {"decodePlaying", c.decode_playing.load()},
              {"durationNs", dur},
              {"durationSecs", static_cast<double>(dur) / 1e9},
              {"fpsDen", den <= 1 ? 1u : den},
              {"fpsNum", c.fps_num.load()},
              {"hasAudio", c.has_audio.load()},
              {"hasVideo", c.has_video.load()},
              {"height", c.height.load()},
              {"loopEnabled", c.loop_enabled.load()},
              {"pipelineState", state_name(cur)},
              {"width", c.width.load()}};
}

// Every 40 ms the out-point check; each end of file the bus reader saw, in
// turn. Only for the source these cells belong to: while a replacement under
// the same id is built, or after it took the id, the table names another.
void transport_loop(std::string id, CellsPtr cells, std::shared_ptr<std::atomic<int>> msgs) {
  const bool rate_log = flow_debug_enabled();
  auto last_check = SteadyClock::now() - 40ms;
  auto last_rate = SteadyClock::now();
  int checks = 0;
  std::unique_lock lock(cells->wake_mu);
  while (!cells->bus_stop.load()) {
    cells->wake_cv.wait_until(lock, last_check + 40ms,
                              [&] { return cells->bus_stop.load() || cells->eos_pending > 0; });
    if (cells->bus_stop.load()) break;
    const bool eos = cells->eos_pending > 0;
    if (eos) --cells->eos_pending;
    lock.unlock();
    auto now = SteadyClock::now();
    if (now - last_check >= 40ms) {
      last_check = now;
      if (auto h = take_handle(id); h && h->cells == cells) handle_file_out_point(*h);
      ++checks;
    }
    if (rate_log && now - last_rate >= 1s) {
      log::linef("[native-worker] [BUS] {} msgs/s={} enforce/s={}", id, msgs->exchange(0), checks);
      checks = 0;
      last_rate = now;
    }
    if (eos) {
      if (auto h = take_handle(id); !h || h->cells != cells) {
        log::linef("[native-worker] [FILE-SRC] {} EOS handling skipped: source is stopping", id);
      } else if (!h->cells->eos_hold.load()) {
        if (h->cells->loop_enabled.load()) {
          restart_file_loop(*h);
        } else {
          log::linef("[native-worker] [FILE-SRC] {} EOS (decode reached end; holding)", id);
          hold_at_end(*h);
        }
      }
    }
    lock.lock();
  }
}

}  // namespace

void start_bus_watch(FileSource& source) {
  auto msgs = std::make_shared<std::atomic<int>>(0);
  source.bus_watch = lifecycle::watch_bus(source.pipeline.get(), [id = source.id, cells = source.cells, msgs](GstMessage* msg) {
    msgs->fetch_add(1);
    if (auto problem = lifecycle::read_problem(msg); problem && problem->error) {
      log::linef("[native-worker] \u274c [FILE-SRC] {} bus error from {}: {} (debug: {})", id, problem->from,
                 problem->message, problem->debug);
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
      {
        std::lock_guard lock(cells->wake_mu);
        ++cells->eos_pending;
      }
      cells->wake_cv.notify_all();
    }
  });
  source.transport_thread = std::thread(transport_loop, source.id, source.cells, std::move(msgs));
}

void end_bus_watch(FileSource& source) {
  {
    std::lock_guard lock(source.cells->wake_mu);
    source.cells->bus_stop = true;
  }
  source.cells->wake_cv.notify_all();
  source.bus_watch.reset();
  if (source.transport_thread.joinable()) source.transport_thread.join();
}

FileSource::~FileSource() { stop_pipeline_of(*this); }

std::optional<Json> file_source_status(const std::string& id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  FileSource* s = resolve_locked(reg, id);
  if (!s) return std::nullopt;
  return status_of(*s);
}

namespace {

// The one stop of a source's pipeline, through the bounded stop; `announce`
// for a stop the host asked for.
void stop_once(FileSource& source, bool announce) {
  end_bus_watch(source);
  if (source.stopped || !source.pipeline) return;
  std::lock_guard control(source.cells->control);
  if (announce) log::linef("[native-worker] [FILE-SRC] Stopping source {}", source.id);
  source.stopped = true;
  auto r = lifecycle::stop_pipeline(
      source.pipeline.get(),
      {"File source", "[FILE-SRC]", std::chrono::seconds(2),
       [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); }, {}});
  if (!r) {
    log::linef("[native-worker] \u26a0\ufe0f [FILE-SRC] {} bounded shutdown incomplete: {}", source.id,
               r.error().full_text());
  }
}

}  // namespace

void stop_source(FileSource& source) { stop_once(source, true); }

void stop_pipeline_of(FileSource& source) { stop_once(source, false); }

HandlerResult start_file_source(const Params& p) {
  auto id = params::get_string(p, "sourceId");
  if (!id) return Error("Missing sourceId");
  auto path = params::get_string(p, "filePath");
  if (!path) return Error("Missing filePath");
  const bool loop = params::get_bool(p, "loopEnabled").value_or(false);
  auto& reg = registry();
  auto busy = [&](const FileSource& old) {
    return Error(fmt::format("Cannot change FILE source {} while SRT consumers are attached \u2014 stop the stream first",
                             old.id));
  };
  auto lock = reg.lock_unclaimed(*id);
  if (FileSource* old = reg.find_locked(*id)) {
    if (old->path == *path) {
      old->cells->loop_enabled = loop;
      log::linef("[native-worker] [FILE-SRC] source {} already exists for {} \u2014 reusing", *id, *path);
      return Json{{"filePath", *path}, {"metadata", status_of(*old)}, {"sourceId", *id}, {"status", "exists"}};
    }
    if (!old->consumers.empty()) return busy(*old);
  }
  // The id stays claimed while the new pipeline prerolls outside the lock: a
  // start, stop or consumer add of this id meanwhile waits for what it left.
  auto claim = reg.building.claim_locked(*id);
  lock.unlock();
  auto built = create_file_source(*id, *path, "video/x-raw");
  if (!built) return built.error();
  SourcePtr src = std::move(*built);
  src->cells->loop_enabled = loop;
  Json metadata = status_of(*src);

  lock.lock();
  claim.release_locked();
  if (FileSource* old = reg.find_locked(*id); old && !old->consumers.empty()) {
    // A consumer joined the running source while this one was built: the
    // running one stays, the new one goes.
    Error refused = busy(*old);
    lock.unlock();
    stop_source(*src);
    return refused;
  }
  SourcePtr old = reg.take_locked(*id);
  std::vector<DetachedConsumer> taken;
  if (old) {
    log::linef("[native-worker] [FILE-SRC] replacing source {} ({} \u2192 {})", *id, old->path, *path);
    taken = take_consumers(*old);
  }
  (void)reg.commit_locked(*id, std::move(src));  // the key is free: taken out above, claimed until now
  lock.unlock();
  if (old) {
    teardown_consumers_and_wait(std::move(taken));
    stop_source(*old);
  }
  return Json{{"filePath", *path}, {"metadata", std::move(metadata)}, {"sourceId", *id}, {"status", "started"}};
}

HandlerResult stop_file_source(const Params& p) {
  auto id = params::get_string(p, "sourceId");
  if (!id) return Error("Missing sourceId");
  detach_file_preview(*id);
  auto& reg = registry();
  SourcePtr src;
  std::vector<DetachedConsumer> taken;
  {
    // A stop that follows a start of the same id stops what it built.
    auto lock = reg.lock_unclaimed(*id);
    src = reg.take_locked(*id);
    if (src) taken = take_consumers(*src);
  }
  if (!src) return Json{{"sourceId", *id}, {"status", "not-found"}};
  teardown_consumers_and_wait(std::move(taken));
  stop_source(*src);
  return Json{{"sourceId", *id}, {"status", "stopped"}};
}

void cleanup_all_file_sources() {
  auto& reg = registry();
  Registry::Entries sources;
  std::vector<DetachedConsumer> taken;
  {
    std::unique_lock lock(reg.mu);
    // A source still being built is taken with the others.
    sources = reg.take_all(lock);
    for (auto& [id, s] : sources) {
      for (auto& d : take_consumers(*s)) taken.push_back(std::move(d));
    }
  }
  for (auto& c : taken) teardown_consumer(std::move(c));
  for (auto& [id, s] : sources) {
    log::linef("[native-worker] [FILE-SRC] cleanup source {}", s->id);
    stop_source(*s);
  }
}

}  // namespace zentor::file_source
