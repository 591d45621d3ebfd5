// The Row Provider table, the completions of their background stops and the
// small helpers the row-player commands share.
#include <cmath>
#include <thread>

#include "row_provider_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/output_consumer.h"

namespace zentor::row_provider {

// Keeps the Row Provider table and, beside it, a map of background stops that have not finished. A
// removal registers a completion under the provider's id and hands the record to
// stop_in_background. The stop job can then take its own entry out of the map, while
// wait_teardowns lets a caller hold back until that id is free. Table, map and hook are
// function-local statics, the last two each with a mutex of its own.
RowTable& providers() {
  static RowTable t;
  return t;
}

// The caller holds t.mu. The instance number goes along so that a later lookup can tell this
// provider from one rebuilt under the same id.
std::optional<RowRef> ref_locked(RowTable& t, const std::string& id) {
  RowProvider* rp = t.find_locked(id);
  if (rp == nullptr) return std::nullopt;
  return RowRef{ref_element(rp->pipeline.get()), rp->cells, t.instance_locked(id)};
}

PendingTeardowns& pending_teardowns() {
  static PendingTeardowns p;
  return p;
}

std::shared_ptr<main::TeardownDone> register_teardown(const std::string& id) {
  auto done = std::make_shared<main::TeardownDone>();
  auto& p = pending_teardowns();
  std::lock_guard lock(p.mu);
  p.entries[id] = done;
  return done;
}

// One deadline covers every round: with a limit of 500 ms and a first stop that took 480, a newer
// one gets 20. The wait runs without the lock, because the finishing stop needs it to erase its
// entry.
bool wait_teardowns(const std::string& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<main::TeardownDone> done;
    {
      auto& p = pending_teardowns();
      std::lock_guard lock(p.mu);
      auto it = p.entries.find(id);
      if (it == p.entries.end()) return true;
      done = it->second;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!done->wait_for(std::max(left, std::chrono::milliseconds(0)))) return false;
    // Done; a newer removal may have registered another completion meanwhile.
    auto& p = pending_teardowns();
    std::lock_guard lock(p.mu);
    auto it = p.entries.find(id);
    if (it == p.entries.end() || it->second == done) return true;
  }
}

namespace {

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}

}  // namespace

void set_stop_hook(std::function<void(const std::string& id)> h) {
  std::lock_guard lock(hook_mu());
  hook() = std::move(h);
}

void stop_in_background(std::unique_ptr<RowProvider> rp, std::shared_ptr<main::TeardownDone> done) {
  output_consumer::RowProviderStop stop;
  stop.id = rp->id;
  stop.pipeline = rp->pipeline.release();
  for (auto& [bridge_id, pipeline] : rp->bridges) {
    std::string name = "mediasoup_bridge_" + bridge_id;
    stop.bridges.emplace_back(std::move(name), pipeline.release());
  }
  stop.video_srt_socket = rp->taps.video_srt;
  stop.video_sfu_socket = rp->taps.video_sfu;
  stop.audio_srt_socket = rp->taps.audio_srt;
  stop.audio_sfu_socket = rp->taps.audio_sfu;
  stop.done = std::move(done);
  // The id is copied because the record is gone when this runs. Comparing the completion keeps an
  // older stop from erasing a newer one's entry.
  stop.forget_pending = [id = rp->id](const std::shared_ptr<main::TeardownDone>& d) {
    auto& p = pending_teardowns();
    std::lock_guard lock(p.mu);
    auto it = p.entries.find(id);
    if (it != p.entries.end() && it->second == d) p.entries.erase(it);
  };
  std::function<void(const std::string&)> h;
  {
    // The hook is copied out so that it runs in the job without its mutex held.
    std::lock_guard lock(hook_mu());
    h = hook();
  }
  rp.reset();  // the record goes now: its bus watch and poller end
  auto job = std::make_shared<output_consumer::RowProviderStop>(std::move(stop));
  auto body = [job, h = std::move(h)] {
    if (h) h(job->id);
    output_consumer::stop_row_provider(std::move(*job));
  };
  lifecycle::reap("Row Provider stop " + job->id, std::move(body));
}

void with_frame_server(const std::string& id, const std::function<void(frame_server::FrameServer&)>& f) {
  const frame_server::ServerPtr server = frame_server::find(id);
  if (!server) return;
  auto held = server->hold();
  f(*server);
}

std::uint64_t to_ns(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  const double ns = seconds * 1e9;
  // 2^64 is about 1.845e19 and casting a larger double is undefined, so the result saturates just
  // below; 1.5 s gives 1500000000.
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ns);
}

}  // namespace zentor::row_provider
