// The row-player commands that drive a Row Provider like a player: removal,
// playback control, seeks and scrubbing, speed, loop, frame steps, in and out
// points and the state query. They pass their effect on to the consumer's
// file transport, preview frame server and file source of the same id.
#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "row_provider_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/files/file_source.h"
#include "zentor/files/file_transport.h"
#include "zentor/files/row_provider.h"

namespace zentor::row_provider {

namespace {

using namespace std::chrono_literals;
using Body = HandlerResult (*)(const std::string& id, const Params& p);

const Error kNotFound("Row Provider not found");
const Error kStateChange("Element failed to change its state");
const Error kSeekFailed("Failed to seek");

// True means that the change was accepted, not that the state is reached: an ASYNC result counts
// as success too.
bool set_state(GstElement* pipeline, GstState s) {
  return gst_element_set_state(pipeline, s) != GST_STATE_CHANGE_FAILURE;
}

// Takes seconds and converts them to the nanoseconds GStreamer counts in, so 1.5 becomes
// 1500000000.
bool seek_to(GstElement* pipeline, double seconds, GstSeekFlags flags) {
  return gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, static_cast<gint64>(to_ns(seconds)));
}

// Both flush, so the seek takes effect at once instead of after the queued data. A key-unit seek
// lands on a nearby key frame and is quick; an accurate one decodes up to the exact position,
// which frame steps need.
constexpr auto kFlushKeyUnit = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);
constexpr auto kFlushAccurate = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);

// Under the consumer's lock and the stale-command guard.
HandlerResult guarded(const Params& p, Body body) {
  // The common entry of the player commands that change something. The id is checked here, so a
  // body can rely on having one and on holding the consumer's lock.
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto lock = main::consumer_lock(*id);
  std::lock_guard consumer(*lock);
  // Checked after the lock is taken: add and remove hold the same lock, so the generation cannot
  // change through them between this check and the body.
  if (auto r = check_generation(*id, p); !r) return r.error();
  return body(*id, p);
}

// "position" wins when both keys are present; without either as a number the result is empty and
// the callers answer with an error.
std::optional<double> seek_position(const Params& p) {
  if (auto v = params::get_number(p, "position")) return v;
  return params::get_number(p, "time");
}

using Taken = RowRef;
// For callers that already hold the table lock. The overload below locks the table itself and must
// not be called while it is held.
std::optional<Taken> take(RowTable& t, const std::string& id) { return ref_locked(t, id); }

// A reference to the record of `id`, taken under the table lock.
std::optional<Taken> take(const std::string& id) {
  auto& t = providers();
  std::lock_guard table(t.mu);
  return ref_locked(t, id);
}

// Runs `f` on the record `taken` came from, under the table lock; false
// when that record is gone or replaced.
template <typename F>
bool update(const std::string& id, const Taken& taken, F&& f) {
  // f runs with the table locked, so it should just set fields and not call anything that takes
  // that lock again. The instance check keeps a slow command from writing into a newer provider
  // under the same id.
  auto& t = providers();
  std::lock_guard table(t.mu);
  RowProvider* rp = t.find_locked(id, taken.instance);
  if (rp == nullptr) return false;
  f(*rp);
  return true;
}

// The pipeline work of these commands runs outside the table lock, on the
// reference taken under it; what it changed is recorded afterwards.
HandlerResult scrub_to_body(const std::string& id, const Params& p) {
  auto pos = seek_position(p);
  if (!pos) return Error("Missing position");
  log::linef("[native-worker] scrub-to: {} to {}s", id, *pos);
  auto taken = take(id);
  if (!taken) return kNotFound;
  // Scrubbing sends many positions in a row, so the quick key-unit seek is used.
  if (!seek_to(taken->pipeline.get(), *pos, kFlushKeyUnit)) return kSeekFailed;
  // Records the position asked for, not the key frame the pipeline landed on.
  if (!update(id, *taken, [&](RowProvider& rp) { rp.position = *pos; })) return kNotFound;
  // The preview gets a debounced seek here, whereas a plain seek command uses seek_now.
  with_frame_server(id, [&](frame_server::FrameServer& s) { s.seek_debounced(*pos); });
  return Json{{"success", true}, {"position", *pos}};
}

HandlerResult start_scrub_body(const std::string& id, const Params&) {
  log::linef("[native-worker] start-scrub: {}", id);
  auto taken = take(id);
  if (!taken) return kNotFound;
  // The pipeline is paused before the record says so; if the pause fails, the flags stay as they
  // were.
  if (!set_state(taken->pipeline.get(), GST_STATE_PAUSED)) return kStateChange;
  if (!update(id, *taken, [](RowProvider& rp) {
        rp.scrubbing = true;
        rp.playing = false;
      })) {
    return kNotFound;
  }
  return Json{{"success", true}, {"scrubbing", true}};
}

HandlerResult end_scrub_body(const std::string& id, const Params& p) {
  const bool resume = params::get_bool(p, "resume").value_or(false);
  log::linef("[native-worker] end-scrub: {} resume={}", id, resume);
  std::optional<Taken> taken;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id);
    if (rp == nullptr) return kNotFound;
    // The flag is cleared in the same lock section that takes the reference, and it stays cleared
    // even if resuming fails below.
    rp->scrubbing = false;
    taken = take(t, id);
  }
  if (resume) {
    // Without "resume" the pipeline is left in the state it has, which after start-scrub is
    // PAUSED.
    if (!set_state(taken->pipeline.get(), GST_STATE_PLAYING)) return kStateChange;
    if (!update(id, *taken, [](RowProvider& rp) { rp.playing = true; })) return kNotFound;
  }
  return Json{{"success", true}, {"scrubbing", false}, {"playing", resume}};
}

HandlerResult set_loop_body(const std::string& id, const Params& p) {
  auto loop = params::get_bool(p, "loop");
  if (!loop) return Error("Missing loop");
  bool value = *loop;
  // With "keepTransportLoop" the loop state of the file transport replaces the value sent, if
  // there is a transport for this id. "loop" must be present all the same, and it is used when
  // there is none. The transport lock ends with this block, before apply_loop takes the table
  // lock.
  if (params::get_bool(p, "keepTransportLoop").value_or(false)) {
    auto& tt = file_transport::transports();
    std::lock_guard lock(tt.mu);
    auto it = tt.entries.find(id);
    if (it != tt.entries.end()) value = it->second.transport.snapshot().loop_enabled;
  }
  if (auto r = apply_loop(id, value); !r) return r.error();
  return Json{{"success", true}, {"loop", value}};
}

// A step pauses the pipeline, works out where it stands, and seeks one frame from there. The
// record, the pipeline and the preview all end up at the same target.
HandlerResult step_body(const std::string& id, bool forward) {
  if (forward) {
    log::linef("[native-worker] step-forward: {}", id);
  } else {
    log::linef("[native-worker] step-backward: {}", id);
  }
  std::optional<Taken> taken;
  bool was_playing = false;
  double position = 0.0, duration = 0.0, frame_rate = 24.0;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id);
    if (rp == nullptr) return kNotFound;
    // Has to be read before the update below clears it, because the choice of the starting
    // position depends on it.
    was_playing = rp->playing;
    position = rp->position;
    duration = rp->duration;
    frame_rate = rp->frame_rate;
    taken = take(t, id);
  }
  GstElement* pipeline = taken->pipeline.get();
  if (!set_state(pipeline, GST_STATE_PAUSED)) return kStateChange;
  if (!update(id, *taken, [](RowProvider& rp) { rp.playing = false; })) return kNotFound;
  gint64 now = 0;
  // The pipeline's own position is preferred; the recorded one stands in when the query fails.
  double at = gst_element_query_position(pipeline, GST_FORMAT_TIME, &now) ? static_cast<double>(now) / 1e9
                                                                           : position;
  const double frame = 1.0 / frame_rate;
  // A paused player stands where the last step or seek put it: the position
  // a paused pipeline reports after an accurate seek can sit up to a frame
  // past that (the end of the picture shown), and stepping from there would
  // skip a frame.
  if (!was_playing && std::abs(at - position) < frame) at = position;
  // At 25 fps a frame is 0.04 s. If the last step put the player at 2.00 and the pipeline reports
  // 2.03, the difference is below a frame, so the step starts from 2.00 and goes to 2.04, not
  // 2.07. The target stays between 0 and the duration: a step forward from 9.98 in a 10 s file
  // ends at 10.
  const double target = forward ? std::min(at + frame, duration) : std::max(at - frame, 0.0);
  // A key-unit seek could land on the same key frame for many steps in a row, so this one has to
  // be accurate.
  if (!seek_to(pipeline, target, kFlushAccurate)) return kSeekFailed;
  if (!update(id, *taken, [&](RowProvider& rp) { rp.position = target; })) return kNotFound;
  with_frame_server(id, [&](frame_server::FrameServer& s) {
    // The preview is paused first, so it does not play on from the new position.
    s.pause();
    s.seek_now(target);
  });
  return Json{{"success", true}, {"position", target}};
}

// Body carries no direction argument, so two small functions supply it.
HandlerResult step_forward_body(const std::string& id, const Params&) { return step_body(id, true); }
HandlerResult step_backward_body(const std::string& id, const Params&) { return step_body(id, false); }

// A missing or non-numeric value clears the point and is answered with null. This changes the
// record alone; the pipeline is not moved.
HandlerResult set_point_body(const std::string& id, const Params& p, bool in) {
  const char* key = in ? "inPoint" : "outPoint";
  const auto value = params::get_number(p, key);
  if (in) {
    log::linef("[native-worker] set-in-point: {} to {}", id, log::debug_opt(value));
  } else {
    log::linef("[native-worker] set-out-point: {} to {}", id, log::debug_opt(value));
  }
  auto& t = providers();
  std::lock_guard table(t.mu);
  RowProvider* rp = t.find_locked(id);
  if (rp == nullptr) return kNotFound;
  (in ? rp->in_point : rp->out_point) = value;
  return Json{{"success", true}, {key, value ? Json(*value) : Json()}};
}

HandlerResult set_in_point_body(const std::string& id, const Params& p) { return set_point_body(id, p, true); }
HandlerResult set_out_point_body(const std::string& id, const Params& p) { return set_point_body(id, p, false); }

HandlerResult clear_points_body(const std::string& id, const Params&) {
  log::linef("[native-worker] clear-in-out-points: {}", id);
  auto& t = providers();
  std::lock_guard table(t.mu);
  RowProvider* rp = t.find_locked(id);
  if (rp == nullptr) return kNotFound;
  rp->in_point.reset();
  rp->out_point.reset();
  return Json{{"success", true}, {"inPoint", nullptr}, {"outPoint", nullptr}};
}

// Passes false for at_once, so the host gets its answer before the pipeline has changed state.
HandlerResult playback_control_body(const std::string& id, const Params& p) {
  auto action = params::get_string(p, "action");
  if (!action) return Error("Missing action");
  return playback_control_action(id, *action, false);
}

// The pipeline side of a playback-control action.
Result<void> control_pipeline(const std::string& id, const std::string& action, const Taken& taken, bool was_stopped) {
  // The part that may block. It works on the reference in `taken`, so the pipeline stays valid
  // even if its record is removed meanwhile.
  GstElement* pipeline = taken.pipeline.get();
  if (action == "play") {
    if (was_stopped) {
      log::line("[native-worker] Resuming from stopped - resetting base time");
      gst_element_set_base_time(pipeline, 0);
    }
    if (!set_state(pipeline, GST_STATE_PLAYING)) return Error("play set_state failed");
    return {};
  }
  if (action == "pause") {
    if (!set_state(pipeline, GST_STATE_PAUSED)) return Error("pause set_state failed");
    return {};
  }
  if (action == "stop") {
    // Stop is a pause followed by a rewind, not a change to NULL: the pipeline stays built, and a
    // later play can start from it directly.
    if (!set_state(pipeline, GST_STATE_PAUSED)) return Error("stop pause set_state failed");
    if (!seek_to(pipeline, 0.0, GST_SEEK_FLAG_FLUSH)) return Error("stop seek failed");
    // Zero stands for "no timestamp yet" in query_state_body, so after a stop the old timestamp is
    // not reported as the position.
    taken.cells->last_pts_ns = 0;
    // The stop is recorded after the seek has succeeded. Play and pause differ:
    // playback_control_action records them before the pipeline work.
    update(id, taken, [](RowProvider& rp) {
      rp.playing = false;
      rp.stopped = true;
      rp.position = 0.0;
      rp.cells->last_pts_ns = 0;
    });
    return {};
  }
  // playback_control_action refuses unknown actions before it gets here, so this guards against a
  // new caller or a new action that was added there but not here.
  return Error(fmt::format("Unknown action in async control: {}", action));
}

// The log is the one place where a pipeline failure shows up, since the reply to the host does not
// depend on the result.
void log_control(const std::string& id, const std::string& action, const Result<void>& r) {
  if (r) {
    log::linef("[native-worker] playback-control async completed: {} action={}", id, action);
  } else {
    log::linef("[native-worker] playback-control async failed: {} action={} error={}", id, action, r.error().message);
  }
}

}  // namespace

// Takes and releases the table lock itself, so the caller must not hold it. `current` stays empty
// both when there is no record and when the record has no generation.
Result<void> check_generation(const std::string& id, const Params& p) {
  std::optional<std::uint64_t> current;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    if (RowProvider* rp = t.find_locked(id)) current = rp->generation;
  }
  return main::check_command_generation(id, p, main::row_provider_retired(), current);
}

HandlerResult seek_body(const std::string& id, const Params& p) {
  auto pos = seek_position(p);
  if (!pos) return Error("Missing position");
  log::linef("[native-worker] seek: {} to {}s", id, *pos);
  // The file source is told before the Row Provider is looked up, so it gets the seek even when
  // this command then answers "Row Provider not found".
  file_source::mirror_seek(id, *pos);
  std::optional<Taken> taken;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    taken = take(t, id);
  }
  if (!taken) return kNotFound;
  if (!seek_to(taken->pipeline.get(), *pos, kFlushKeyUnit)) return kSeekFailed;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id, taken->instance);
    if (rp == nullptr) return kNotFound;
    // The position and the last timestamp change together; otherwise a query that falls back on
    // the timestamp could still report the place before the seek.
    rp->position = *pos;
    rp->cells->last_pts_ns = to_ns(*pos);
  }
  with_frame_server(id, [&](frame_server::FrameServer& s) { s.seek_now(*pos); });
  return Json{{"success", true}, {"position", *pos}};
}

HandlerResult set_speed_body(const std::string& id, const Params& p) {
  auto speed = params::get_number(p, "speed");
  if (!speed) return Error("Missing speed");
  const double s = *speed;
  log::linef("[native-worker] set-speed: {} to {}x", id, s);
  file_source::mirror_set_speed(id, s);
  std::optional<Taken> taken;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    taken = take(t, id);
  }
  if (!taken) return kNotFound;
  taken->cells->speed = s;
  gint64 at = 0;
  // GStreamer takes a new rate as part of a seek, so the speed is changed by seeking to the
  // present position. A failed query or a negative position makes that 0.
  if (!gst_element_query_position(taken->pipeline.get(), GST_FORMAT_TIME, &at) || at < 0) at = 0;
  // A rate of 0 is no seek GStreamer takes.
  if (s == 0.0 || !gst_element_seek(taken->pipeline.get(), s, GST_FORMAT_TIME, kFlushAccurate, GST_SEEK_TYPE_SET, at,
                                    GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE)) {
    return kSeekFailed;
  }
  // Stays false if the record was removed or rebuilt during the seek; the preview is then left
  // alone, as it may belong to a newer provider.
  bool same = false;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    if (RowProvider* rp = t.find_locked(id, taken->instance)) {
      rp->speed = s;
      same = true;
    }
  }
  if (same) with_frame_server(id, [&](frame_server::FrameServer& fs) { fs.set_speed(s); });
  return Json{{"success", true}, {"speed", s}};
}

// Tells the file source, then stores the flag in the record. No seek or state change is made here.
// The file source is told even when the record turns out to be missing.
Result<void> apply_loop(const std::string& id, bool loop) {
  log::linef("[native-worker] set-loop: {} to {}", id, loop);
  file_source::mirror_set_loop(id, loop);
  auto& t = providers();
  std::lock_guard table(t.mu);
  RowProvider* rp = t.find_locked(id);
  if (rp == nullptr) return kNotFound;
  rp->loop = loop;
  return {};
}

// Passes the action on in a fixed order: preview, file transport, file source, then the Row
// Provider. The first three follow even if there is no Row Provider and the answer is an error. A
// reply with "accepted" does not say that the pipeline change worked.
HandlerResult playback_control_action(const std::string& id, const std::string& action, bool at_once) {
  log::linef("[native-worker] playback-control: {} action={}", id, action);
  if (action != "play" && action != "pause" && action != "stop") return Error(fmt::format("Unknown action: {}", action));
  with_frame_server(id, [&](frame_server::FrameServer& s) {
    if (action == "play") {
      s.play();
    } else {
      s.pause();
      // Stop means going back to the start, so the preview is rewound as well; a pause keeps its
      // picture.
      if (action == "stop") s.seek_now(0.0);
    }
  });
  {
    auto& tt = file_transport::transports();
    // Released at the end of this block, so the transport lock is not held while the file source
    // or the provider table is touched.
    std::lock_guard lock(tt.mu);
    auto it = tt.entries.find(id);
    if (it != tt.entries.end()) {
      auto& ft = it->second.transport;
      if (action == "play") {
        ft.play();
      } else if (action == "pause") {
        ft.pause();
      } else {
        ft.stop();
      }
    }
  }
  file_source::mirror_playback_control(id, action);
  std::optional<Taken> taken;
  bool was_stopped = false;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id);
    if (rp == nullptr) return kNotFound;
    // Read before a play clears it below: control_pipeline needs to know whether this play follows
    // a stop.
    was_stopped = rp->stopped;
    if (action == "play") {
      // Set ahead of the pipeline change, so a state query that comes right after the reply
      // already sees the new value. For "stop" nothing is recorded at this point.
      rp->playing = true;
      rp->stopped = false;
    } else if (action == "pause") {
      rp->playing = false;
    }
    taken = take(t, id);
  }
  const Json reply{{"success", true}, {"accepted", true}};
  // Runs the pipeline work on the caller's thread and does not take the consumer's lock, whereas
  // the background job below takes it.
  if (at_once) {
    log_control(id, action, control_pipeline(id, action, *taken, was_stopped));
    return reply;
  }
  // The job holds the reference through a shared pointer, along with its own copies of the id and
  // the action, since it outlives this call.
  auto work = [id, action, taken = std::make_shared<Taken>(std::move(*taken)), was_stopped] {
    auto lock = main::consumer_lock(id);
    // A command that came through guarded() still holds this lock, so the job waits until that
    // command has returned.
    std::lock_guard consumer(*lock);
    {
      auto& t = providers();
      std::lock_guard table(t.mu);
      // A remove or a rebuild may have got the lock first. The old pipeline is then being stopped,
      // and setting it to PLAYING again would work against that.
      if (t.find_locked(id, taken->instance) == nullptr) {
        log::linef("[native-worker] playback-control {}: Row Provider removed or rebuilt, skipped", id);
        return;
      }
    }
    log_control(id, action, control_pipeline(id, action, *taken, was_stopped));
  };
  // The result is not waited for, which is why the reply says "accepted".
  lifecycle::reap("playback-control " + id, std::move(work));
  return reply;
}

// Near normal speed the position comes from the first source that has one: the preview, the paced
// position, the last timestamp, then a query to the pipeline. At other speeds the file transport
// is asked, and without one the last timestamp or the recorded position is used.
HandlerResult query_state_body(const std::string& id) {
  // The state as the record holds it; the position is worked out below,
  // without the table.
  Json state;
  double speed = 1.0;
  std::optional<Taken> taken;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(id);
    if (rp == nullptr) return kNotFound;
    state = player_state<Json>(*rp, rp->position);
    speed = rp->speed;
    taken = take(t, id);
  }
  const RowCells& cells = *taken->cells;
  const std::uint64_t last_pts = cells.last_pts_ns.load();
  double pos = state["position"].get<double>();
  if (last_pts != 0) pos = static_cast<double>(last_pts) / 1e9;
  // Allows for rounding in the speed: 0.995 and 1.005 count as normal, 0.98 does not.
  if (std::abs(speed - 1.0) < 0.01) {
    std::optional<double> preview;
    with_frame_server(id, [&](frame_server::FrameServer& s) { preview = s.reported_position(); });
    if (preview) {
      pos = *preview;
    } else if (const std::uint64_t paced = cells.position_ns.load(); paced != 0) {
      pos = static_cast<double>(paced) / 1e9;
    } else if (last_pts == 0) {
      // Reached when no source has a position yet, as before the first buffer. A failed query
      // gives 0, not the recorded position.
      gint64 at = 0;
      pos = gst_element_query_position(taken->pipeline.get(), GST_FORMAT_TIME, &at) ? static_cast<double>(at) / 1e9
                                                                                     : 0.0;
    }
  } else {
    // This `state` hides the JSON reply of the same name within this branch; the reply gets its
    // position after the branch ends.
    std::optional<file_transport::FileTransportState> state;
    {
      auto& tt = file_transport::transports();
      std::lock_guard lock(tt.mu);
      auto it = tt.entries.find(id);
      if (it != tt.entries.end()) state = it->second.transport.get_state();
    }
    if (state) {
      pos = state->position;
      log::linef("[query_state] non-1x: ffmpeg pos={:.3f} playing={} speed={}", state->position, state->playing,
                 state->speed);
    } else {
      // `pos` keeps the value worked out above; the paced position appears in the log line but is
      // not used for the reply.
      log::linef("[query_state] non-1x: NO FFMPEG PLAYER, fallback paced_position={}",
                 static_cast<double>(cells.position_ns.load()) / 1e9);
    }
  }
  state["position"] = pos;
  return state;
}

// ---- the commands ----------------------------------------------------------

HandlerResult playback_control(const Params& p) { return guarded(p, playback_control_body); }
HandlerResult seek(const Params& p) { return guarded(p, seek_body); }
HandlerResult set_speed(const Params& p) { return guarded(p, set_speed_body); }
HandlerResult set_loop(const Params& p) { return guarded(p, set_loop_body); }
HandlerResult start_scrub(const Params& p) { return guarded(p, start_scrub_body); }
HandlerResult scrub_to(const Params& p) { return guarded(p, scrub_to_body); }
HandlerResult end_scrub(const Params& p) { return guarded(p, end_scrub_body); }
HandlerResult step_forward(const Params& p) { return guarded(p, step_forward_body); }
HandlerResult step_backward(const Params& p) { return guarded(p, step_backward_body); }
HandlerResult set_in_point(const Params& p) { return guarded(p, set_in_point_body); }
HandlerResult set_out_point(const Params& p) { return guarded(p, set_out_point_body); }
HandlerResult clear_in_out_points(const Params& p) { return guarded(p, clear_points_body); }

// Goes around guarded(): a query takes neither the consumer's lock nor the generation check, so it
// can answer while a long add or a background job holds that lock.
HandlerResult query_state(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  return query_state_body(*id);
}

// With "release" the transport and the preview of the id go first, then the Row Provider. A remove
// for an id that has no provider still succeeds, so it can be repeated.
HandlerResult remove_consumer(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  const auto generation = params::get_u64(p, "generation");
  // Without this flag the file transport and the preview stay as they are, and a provider built
  // again under the same id finds them there.
  const bool release = params::get_bool(p, "release").value_or(false);
  log::linef("[native-worker] remove-consumer (Row Provider): {}", *id);
  auto lock = main::consumer_lock(*id);
  std::lock_guard consumer(*lock);

  if (release) {
    if (generation) main::file_transport_retired().retire(*id, *generation);
    frame_server::ServerPtr preview;
    {
      auto& tt = file_transport::transports();
      std::lock_guard transports(tt.mu);
      auto it = tt.entries.find(*id);
      // Kept just when both generations are known and the remove is older. With an entry of
      // generation 8, a remove of 5 leaves it and its preview alone, while a remove of 8 or one
      // without a generation takes both.
      const bool keep = it != tt.entries.end() && it->second.generation && generation &&
                        *generation < *it->second.generation;
      if (!keep) {
        if (it != tt.entries.end()) tt.entries.erase(it);
        // The server table is locked while the transport lock is held; code that needs both must
        // take them in this order to avoid a deadlock.
        auto servers = frame_server::table().lock();
        if (auto s = servers->find(*id); s != servers->end()) {
          // Moved out of the table so that the shutdown below runs after both locks are released.
          preview = std::move(s->second);
          servers->erase(s);
        }
      }
    }
    if (preview) {
      bool shared = false;
      {
        // The hold ends before detach_file_preview is called and is taken anew for the shutdown,
        // so the preview is not held across the call into the file source.
        auto held = preview->hold();
        shared = preview->shared_decode();
      }
      if (shared) file_source::detach_file_preview(*id);
      {
        auto held = preview->hold();
        preview->shutdown();
      }
      preview.reset();
    }
  }

  std::unique_ptr<RowProvider> removed;
  {
    auto& t = providers();
    auto table = t.lock_unclaimed(*id);
    // Retired under the lock that guards the lookup, and even when there is no record;
    // check_generation passes the retired generations on to judge later commands.
    if (generation) main::row_provider_retired().retire(*id, *generation);
    RowProvider* rp = t.find_locked(*id);
    // A remove of generation 5 that arrives when generation 7 is running answers success without
    // touching it: the provider it meant is already gone.
    if (rp != nullptr && rp->generation && generation && *generation < *rp->generation) {
      log::linef("[native-worker] remove-consumer {}: keeping newer generation {} (remove was {})", *id,
                 *rp->generation, *generation);
      return Json{{"success", true}, {"consumerId", *id}};
    }
    removed = t.take_locked(*id);
  }
  if (removed) {
    // Registered while the consumer's lock is held and before the stop begins, so the next add for
    // this id finds the teardown and waits for it.
    auto done = register_teardown(*id);
    log::linef("[native-worker] Stopping Row Provider for: {}", *id);
    stop_in_background(std::move(removed), std::move(done));
  } else {
    log::linef("[native-worker] WARNING: Row Provider not found for removal: {}", *id);
  }
  return Json{{"success", true}, {"consumerId", *id}};
}

void cleanup_all_row_providers() {
  // The ids are copied because remove_consumer takes the table lock itself and removes entries,
  // which would not work during the iteration.
  std::vector<std::string> ids;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    for (const auto& [id, rp] : t.entries) ids.push_back(id);
  }
  // These removes carry no generation, so no provider is kept for being newer, and no "release",
  // so transports and previews are not touched here.
  for (const auto& id : ids) {
    log::linef("[Native Worker] Cleaning up Row Provider: {}", id);
    (void)remove_consumer(Json{{"consumerId", id}});
  }
  // Whatever an add committed meanwhile goes the same way (an add still
  // building is waited for).
  RowTable::Entries left;
  {
    auto& t = providers();
    std::unique_lock table(t.mu);
    // Takes the lock object rather than a plain guard, so the wait for a running build can let go
    // of the table, which that build needs in order to commit.
    left = t.take_all(table);
  }
  for (auto& [id, rp] : left) {
    log::linef("[Native Worker] Cleaning up Row Provider: {}", id);
    stop_in_background(std::move(rp), register_teardown(id));
    // Added to the list so that the wait below covers these stops as well.
    ids.push_back(id);
  }
  // The stops run in the background; give them a moment to close their
  // sockets before the process ends (well inside the shutdown's fail-safe).
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (const auto& id : ids) {
    // The 3 s are shared by all ids: if the first stop takes 2 s, the others have 1 s left between
    // them. The first wait that runs out ends the loop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_teardowns(id, left)) break;
  }
}

}  // namespace zentor::row_provider
