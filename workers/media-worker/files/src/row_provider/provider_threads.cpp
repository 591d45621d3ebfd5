// The background work of a Row Provider: the bus watch (end of file: loop
// or hold; errors, warnings, state changes) on the worker's bus watch
// thread, which hands what needs the locks or the pipeline to reaper jobs,
// and the player-state poller behind the "state-changed" events and the
// position monitor of the first seconds as timers on that thread. None
// holds the record: each finds it through the table by its instance number,
// and does nothing once the record is gone or replaced.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "row_provider_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/files/file_transport.h"

namespace zentor::row_provider {

namespace {

using namespace std::chrono_literals;


bool seek_key_unit(GstElement* pipeline, double seconds) {
  return gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                 static_cast<gint64>(to_ns(seconds)));
}

// End of the file: restart at the in point with loop on, else hold at the
// end; nothing once the record is gone or replaced.
void handle_eos(const std::string& id, GstElement* pipeline, std::uint64_t instance) {
  log::linef("[native-worker] EOS reached for {}", id);
  auto lock = main::consumer_lock(id);
  std::lock_guard consumer(*lock);
  bool loop = false;
  double target = 0.0;
  RowCellsPtr cells;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id, instance);
    if (rp == nullptr) {
      log::linef("[native-worker] Consumer {} removed, EOS ignored", id);
      return;
    }
    loop = rp->loop;
    target = rp->in_point.value_or(0.0);
    cells = rp->cells;
  }
  if (loop) {
    log::linef("[native-worker] Loop enabled, seeking to {}", target);
    if (!seek_key_unit(pipeline, target)) log::linef("[native-worker] \u274c Loop seek failed: {}", "Failed to seek");
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      log::linef("[native-worker] \u274c Failed to restore PLAYING after loop seek: {}",
                 "Element failed to change its state");
    }
    {
      auto& t = providers();
      std::lock_guard table(t.mu);
      if (RowProvider* rp = t.find_locked(id, instance)) {
        rp->playing = true;
        rp->stopped = false;
        rp->position = target;
        cells->last_pts_ns = to_ns(target);
      }
    }
    with_frame_server(id, [&](frame_server::FrameServer& s) { s.seek_now(target); });
    log::line("[native-worker] \u2705 Loop seek completed, playback continuing");
  } else {
    log::line("[native-worker] Loop disabled, stopping playback");
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      log::linef("[native-worker] Failed to pause on EOS: {}", "Element failed to change its state");
    }
    auto& t = providers();
    std::lock_guard table(t.mu);
    if (RowProvider* rp = t.find_locked(id, instance)) {
      rp->playing = false;
      rp->stopped = true;
      rp->position = rp->duration;
      cells->last_pts_ns = to_ns(rp->duration);
    }
  }
}

// The record follows a state the pipeline reached. A change read after a
// command has sent the pipeline elsewhere (a busy machine delays this job)
// no longer says whether it plays: a pause for a frame step must not be
// taken back by the play before it.
void follow_state(const std::string& id, GstElement* pipeline, std::uint64_t instance, GstState reached) {
  GST_OBJECT_LOCK(pipeline);
  const GstState target = GST_STATE_TARGET(pipeline);
  GST_OBJECT_UNLOCK(pipeline);
  if ((reached == GST_STATE_PLAYING) != (target == GST_STATE_PLAYING)) return;
  auto& t = providers();
  std::lock_guard table(t.mu);
  RowProvider* rp = t.find_locked(id, instance);
  if (rp == nullptr) return;
  if (reached == GST_STATE_PLAYING) {
    rp->playing = true;
    rp->stopped = false;
  } else {
    rp->playing = false;
  }
}

// A reference a job can carry (the job is copied).
std::shared_ptr<gst::ElementPtr> held_ref(GstObject* pipeline) {
  return std::make_shared<gst::ElementPtr>(ref_element(GST_ELEMENT(pipeline)));
}

lifecycle::Watch watch_provider_bus(const std::string& id, GstElement* pipeline, std::uint64_t instance,
                                    RowCellsPtr cells) {
  // Runs on the bus watch thread: logs and notes here, the work that takes
  // the locks or changes the pipeline goes to the reaper.
  auto handler = [id, self = GST_OBJECT(pipeline), instance, cells,
                  throttle = std::make_shared<main::LogThrottle>()](GstMessage* msg) {
    const bool from_pipeline = GST_MESSAGE_SRC(msg) == self;
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_EOS:
        if (from_pipeline) {
          lifecycle::reap("EOS of " + id, [id, instance, pl = held_ref(self)] { handle_eos(id, pl->get(), instance); });
        }
        break;
      case GST_MESSAGE_ERROR:
      case GST_MESSAGE_WARNING: {
        auto problem = lifecycle::read_problem(msg);
        if (!problem) break;
        const std::string text = problem->message.empty() ? "unknown" : problem->message;
        const std::string dbg = problem->debug.empty() ? "none" : problem->debug;
        if (problem->error) {
          log::linef("[native-worker] Pipeline error: {} (debug: {})", text, dbg);
          auto first = cells->first_error.lock();
          if (!*first) *first = text;
        } else if (auto suffix = throttle->check(text)) {
          log::linef("[native-worker] Pipeline warning: {} (debug: {}){}", text, dbg, *suffix);
        }
        break;
      }
      case GST_MESSAGE_STATE_CHANGED: {
        if (!from_pipeline) break;
        GstState old_state, new_state, pending;
        gst_message_parse_state_changed(msg, &old_state, &new_state, &pending);
        log::linef("[native-worker] Pipeline state for {}: {} \u2192 {} (pending: {})", id,
                   gst_element_state_get_name(old_state), gst_element_state_get_name(new_state),
                   gst_element_state_get_name(pending));
        lifecycle::reap("state of " + id, [id, instance, new_state, pl = held_ref(self)] {
          follow_state(id, pl->get(), instance, new_state);
        });
        break;
      }
      default:
        break;
    }
  };
  return lifecycle::watch_bus(pipeline, std::move(handler));
}

}  // namespace

void start_bus_watch(const std::string& id, std::uint64_t instance) {
  auto& t = providers();
  std::optional<RowRef> ref;
  {
    std::lock_guard table(t.mu);
    if (t.find_locked(id, instance)) ref = ref_locked(t, id);
  }
  if (!ref) return;
  lifecycle::Watch watch = watch_provider_bus(id, ref->pipeline.get(), instance, ref->cells);
  std::lock_guard table(t.mu);
  // Dropped, unused, after the lock when the record went meanwhile.
  if (RowProvider* rp = t.find_locked(id, instance)) rp->bus_watch = std::move(watch);
}

namespace {

// One pass of the poller: false once the record is gone.
bool poll_state(const std::string& id, const RowCellsPtr& cells, std::uint64_t instance) {
  std::optional<bool> transport_playing;
  {
    auto& tt = file_transport::transports();
    std::lock_guard lock(tt.mu);
    auto it = tt.entries.find(id);
    if (it != tt.entries.end()) transport_playing = it->second.transport.snapshot().playing;
  }
  std::optional<double> pos;
  with_frame_server(id, [&](frame_server::FrameServer& s) { pos = s.reported_position(); });
  if (!pos && cells->position_ns.load() != 0) pos = static_cast<double>(cells->position_ns.load()) / 1e9;
  nlohmann::ordered_json event;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id, instance);
    if (rp == nullptr) return false;
    if (pos) {
      double p = std::isfinite(*pos) ? std::max(*pos, 0.0) : 0.0;
      if (std::isfinite(rp->duration) && rp->duration > 0.0) p = std::min(p, rp->duration);
      rp->position = p;
    }
    if (transport_playing) {
      rp->playing = *transport_playing;
      if (rp->playing) rp->stopped = false;
    }
    event["type"] = "state-changed";
    event["consumerId"] = id;
    event["state"] = player_state<nlohmann::ordered_json>(*rp, rp->position);
    if (rp->generation) event["generation"] = *rp->generation;
  }
  main::emit_line(event.dump());
  return true;
}

}  // namespace

void start_state_poller(const std::string& id, RowCellsPtr cells, std::uint64_t instance) {
  // The timer runs on the bus watch thread, which must not wait for the
  // tables' locks: each pass is a reaper job, one at a time, and the timer
  // ends after the pass that found the record gone.
  struct Poll {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
  };
  auto poll = std::make_shared<Poll>();
  lifecycle::every_while(250ms, [id, cells, instance, poll] {
    if (poll->ended.load()) return false;
    if (poll->running.exchange(true)) return true;
    lifecycle::reap("state poller of " + id, [id, cells, instance, poll] {
      if (!poll_state(id, cells, instance)) poll->ended.store(true);
      poll->running.store(false);
    });
    return true;
  });
}

void start_position_monitor(const std::string& id, GstElement* pipeline) {
  // Ten readings, 500 ms apart, from 200 ms after the start.
  auto pl = std::make_shared<gst::ElementPtr>(ref_element(pipeline));
  auto report = [id, pl](int i) {
    gint64 pos = 0;
    if (gst_element_query_position(pl->get(), GST_FORMAT_TIME, &pos)) {
      log::linef("[native-worker] \U0001F4CA [{}] Position after {}ms: {:.2f}s", id, 200 + i * 500,
                 static_cast<double>(pos) / 1e9);
    }
  };
  lifecycle::every_while(200ms, [report] {
    report(0);
    lifecycle::every_while(500ms, [report, i = 1]() mutable {
      report(i);
      return ++i < 10;
    });
    return false;
  });
}

}  // namespace zentor::row_provider
