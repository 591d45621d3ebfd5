// The file-transport commands. A consumer id names a play clock (the
// FileTransport), the preview frame server that shows the host where it
// stands, maybe a file source decoding the file for the outputs (the wire)
// and maybe a Row Provider: each command changes the play clock and passes
// the change on to the others, and the state queries reconcile them.
#include <fmt/format.h>
#include <glib.h>

#include <cmath>
#include <thread>

#include "../row_provider/row_provider_internal.h"
#include "transport_commands.h"
#include "zentor/core/log.h"
#include "zentor/files/file_source.h"
#include "zentor/files/file_transport.h"
#include "zentor/files/glue.h"

namespace zentor::transport_commands {

namespace {

using namespace std::chrono_literals;
using row_provider::providers;
using row_provider::RowProvider;
using row_provider::to_ns;
using SteadyClock = std::chrono::steady_clock;
using file_transport::FileTransportState;
using file_transport::TransportEntry;

// The shared answer when an id has no transport entry: given by control (unless a fallback takes
// over), get_state and get_preview.
const Error kPlayerNotFound("Player not found");

// The instant of the last transport seek or drift correction per id.
Guarded<std::map<std::string, SteadyClock::time_point>>& recent_seeks() {
  // Built on first use. seek_body stamps an id here, play_body erases it, and get_state reads and
  // stamps it to space out its drift corrections.
  static Guarded<std::map<std::string, SteadyClock::time_point>> t;
  return t;
}

// p, or 0 when not finite, at least 0 and, with a known duration, at most it.
double clamp_to(double p, double duration) {
  // NaN and infinities become 0 before the upper bound is looked at. With a duration of 10, 12.5
  // gives 10 and -1 gives 0; with a duration of 0, which counts as unknown, 7 stays 7.
  double v = std::isfinite(p) ? std::max(p, 0.0) : 0.0;
  if (std::isfinite(duration) && duration > 0.0) v = std::min(v, duration);
  return v;
}

// An unset value still yields a Json, so the key stays in the reply instead of going missing.
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// Writes through the shared cells, not into a copy. Play and seek call it before they give the
// preview its new place, so a target left from earlier does not stay beside the new one.
void clear_pending_target(frame_server::FrameServer& s) {
  auto h = s.sender_handles();
  h.cells->pending_target_ns = 0;
  h.cells->served = false;
}

// A speed of 0 is replaced by normal speed, while 0.5 or 2 pass through as they are.
double preview_speed(double speed) { return speed == 0.0 ? 1.0 : speed; }

// Moves a preview to where the transport stands: seek and play, or show the
// frame there and pause.
void place_preview(frame_server::FrameServer& s, double position, bool playing, double speed) {
  // The speed is set first, so that the seek and the play or pause that follow already run with
  // it.
  s.set_speed(preview_speed(speed));
  if (playing) {
    s.seek_now(position);
    s.play();
  } else {
    s.seek_and_show(position);
    s.pause();
  }
}

// Record-only changes (no pipeline work) to the Row Provider of the same id.
template <typename F>
void with_row(const std::string& id, F f) {
  // `f` runs while the provider table is locked, so it must stay short and must not call a helper
  // here that takes the same lock. Without a provider `f` is skipped and the caller is not told.
  auto& t = providers();
  std::lock_guard lock(t.mu);
  if (RowProvider* rp = t.find_locked(id)) f(*rp);
}

// The Row Provider of the same id, for pipeline work outside the table
// lock; none when there is no provider.
std::optional<row_provider::RowRef> row_ref(const std::string& id) {
  // The result carries the pipeline and the instance number. Callers work on the pipeline after
  // the lock is gone, then hand the instance to with_same_row to record what they did.
  auto& t = providers();
  std::lock_guard lock(t.mu);
  return row_provider::ref_locked(t, id);
}

// Runs `f` under the table lock on the provider committed as `instance`,
// when it is still there.
template <typename F>
void with_same_row(const std::string& id, std::uint64_t instance, F f) {
  // The instance guards against a provider that was replaced under the same id while the pipeline
  // work ran unlocked: the new one must not get the old one's position or flags.
  auto& t = providers();
  std::lock_guard lock(t.mu);
  if (RowProvider* rp = t.find_locked(id, instance)) f(*rp);
}

// Sets the Row Provider of the same id to `state` with no table locked,
// then records `f` on it.
template <typename F>
void set_row_state(const std::string& id, GstState state, F f) {
  // The pipeline is changed first and the record after it. If the provider goes or is replaced in
  // between, `f` is dropped.
  if (auto row = row_ref(id)) {
    gst_element_set_state(row->pipeline.get(), state);
    with_same_row(id, row->instance, f);
  }
}

// get_state takes this number at its start, so that its later writes reach the provider it began
// with and not a successor.
std::uint64_t row_instance(const std::string& id) {
  auto& t = providers();
  std::lock_guard lock(t.mu);
  return t.instance_locked(id);
}

// ---- controls ----------------------------------------------------------------

// The transport's part of a control: its entry is locked through `table`.
// The table is shared by every consumer's transport, so a body changes the
// entry under it and releases it before any file source, preview or Row
// Provider work. Bodies run with the consumer's lock held take the table
// again to commit what that work found: the entry cannot go meanwhile, as
// whatever removes or replaces it takes that consumer's lock first.
using Body = HandlerResult (*)(const std::string& id, const Params& p, TransportEntry& e,
                               std::unique_lock<std::mutex>& table);
// What a host that drives only a Row Provider gets instead.
using Fallback = HandlerResult (*)(const std::string& id, const Params& p);

// The common path of the control commands: take the consumer's lock if asked, lock the table, find
// the entry, check the generation, run the body. The consumer's lock comes before the table's;
// code that takes both must keep this order, or two threads can block each other.
HandlerResult control(const Params& p, bool consumer_locked, Fallback fallback, Body body) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  // Declared before `consumer`, so it is destroyed after it: the unique_lock lets go of the mutex
  // while the handle to that mutex still exists.
  main::ConsumerLock lock;
  std::unique_lock<std::mutex> consumer;
  if (consumer_locked) {
    lock = main::consumer_lock(*id);
    consumer = std::unique_lock(*lock);
  }
  auto& tt = file_transport::transports();
  std::unique_lock table(tt.mu);
  auto it = tt.entries.find(*id);
  if (it == tt.entries.end()) {
    // A fallback needs both a handler from the command and `legacyFallback` set to true in the
    // request; otherwise a missing transport is an error.
    if (fallback == nullptr || !params::get_bool(p, "legacyFallback").value_or(false)) return kPlayerNotFound;
    // Fallbacks do Row Provider work, so the transport table is released first. The provider has
    // its own generation check, which takes the place of the one below.
    table.unlock();
    if (auto r = row_provider::check_generation(*id, p); !r) return r.error();
    return fallback(*id, p);
  }
  // A command with an unacceptable generation is turned away here, before the body has changed
  // anything.
  if (auto r = main::check_command_generation(*id, p, main::file_transport_retired(), it->second.generation); !r) {
    return r.error();
  }
  // The body gets the table locked and releases it itself. On an early return, such as for a
  // missing position, the unique_lock releases it when this function ends.
  return body(*id, p, it->second, table);
}

// Starts the clock first, then the preview, the file source and the Row Provider. A clock standing
// at the end restarts from the in point, or from 0 without one, and each of the others is moved
// there before it plays.
HandlerResult play_body(const std::string& id, const Params&, TransportEntry& e, std::unique_lock<std::mutex>& table) {
  // Read before the clock is touched, as the seek and play below change what is_at_end would see.
  const FileTransportState st = e.transport.get_state();
  const bool at_end = file_transport::is_at_end(st);
  const double target = st.in_point.value_or(0.0);
  if (at_end) {
    log::linef("[native-worker] [TRANSPORT] {} play at end \u2014 restarting from {:.3f}s", id, target);
    e.transport.seek(target);
  }
  e.transport.play();
  table.unlock();
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) {
    clear_pending_target(s);
    if (at_end) s.seek_and_show(target);
    s.play();
  });
  if (at_end) file_source::mirror_seek(id, target);
  file_source::mirror_playback_control(id, "play");
  if (auto row = row_ref(id)) {
    // Pipeline work runs on the held reference with no table locked; the record is written
    // afterwards, if the same provider is still there.
    if (at_end) (void)seek_accuracy::seek_accurate_or_key_unit(row->pipeline.get(), to_ns(target), 1.0);
    gst_element_set_state(row->pipeline.get(), GST_STATE_PLAYING);
    with_same_row(id, row->instance, [&](RowProvider& rp) {
      if (at_end) {
        // The position is kept twice, in seconds and as a nanosecond time in the cells, and the
        // two must change together.
        rp.position = target;
        rp.cells->last_pts_ns = to_ns(target);
      }
      rp.playing = true;
      rp.stopped = false;
    });
  }
  // Forgetting the last seek lets get_state correct drift right after a play instead of waiting
  // out the 1500 ms that follow a seek.
  recent_seeks().lock()->erase(id);
  return Json{{"success", true}, {"playing", true}, {"restartedFromEnd", at_end}};
}

// Empty when there is no frame server for the id or when it has sent nothing yet, so callers must
// test it.
std::optional<double> last_sent(const std::string& id) {
  std::optional<double> v;
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) { v = s.last_sent_position(); });
  return v;
}

// Settles on one position and gives it to every part. It starts from the clock (fed by the file
// source when that is decoding), is replaced by what the preview reports or last sent, is rounded
// down to a frame, and is then written to the file source, the clock and the Row Provider.
HandlerResult pause_body(const std::string& id, const Params&, TransportEntry& e, std::unique_lock<std::mutex>& table) {
  // Asking the file source is outside work, so the table is released for it and taken again. The
  // entry stays in place because pause runs with the consumer's lock.
  table.unlock();
  const auto own = file_source::mirror_state(id);
  table.lock();
  // The clock takes over the decode's position only while both run. A position of 0 is not taken
  // as an answer, so a decode that has not advanced cannot throw the clock back to the start.
  if (e.transport.playing() && own && own->decode_playing && own->position > 0.0) {
    e.transport.set_position(own->position);
  }
  // Paused before the state is read, so that `st` holds a position that no longer moves on.
  e.transport.pause();
  const FileTransportState st = e.transport.get_state();
  table.unlock();
  double p = st.position;
  bool has_server = false, shared = false;
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) {
    has_server = true;
    s.pause();
    shared = s.shared_decode();
    // A preview with its own decode knows where it stopped, so its position replaces the clock's.
    // With a shared decode the answer comes later, from the frames sent.
    if (!shared) {
      if (auto r = s.reported_position(); r && *r > 0.0) p = *r;
    }
  });
  // Without a shared decode `p` is known by now and is committed before the file source is paused.
  // With one, the clock waits for the value found by the polling below.
  if (!has_server || !shared) {
    table.lock();
    e.transport.set_position(p);
    table.unlock();
  }
  // The decode has to be paused before the polling, since the last sent position can settle only
  // once frames stop coming.
  file_source::mirror_playback_control(id, "pause");
  if (shared) {
    // The last frame the client got is where the host saw the picture stop.
    std::optional<double> prev, cur;
    // Waits until two readings in a row differ by less than a microsecond. The first round has
    // nothing to compare with, so this takes at least two sleeps (90 ms) and at most six (270 ms).
    // The consumer's lock is held meanwhile, but not the table.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(45ms);
      prev = cur;
      cur = last_sent(id);
      if (prev && cur && std::abs(*prev - *cur) < 1e-6) break;
    }
    if (cur) p = *cur;
  }
  // Rounds down to the start of the frame on show: 1.99 s at 25 frames per second is frame 49, so
  // 1.96 s.
  p = align_to_frame(p, st.frame_rate);
  // The file source is moved to the rounded position and then asked for a preview frame, so that
  // the frame belongs to the position reported.
  file_source::mirror_seek(id, p);
  file_source::send_preview_frame(id);
  // The final commit, with the rounded value, so the clock agrees with `pausedAt` in the reply.
  table.lock();
  e.transport.set_position(p);
  table.unlock();
  set_row_state(id, GST_STATE_PAUSED, [&](RowProvider& rp) {
    rp.playing = false;
    rp.position = p;
    rp.cells->last_pts_ns = to_ns(p);
  });
  return Json{{"success", true}, {"playing", false}, {"pausedAt", p}};
}

// The clock decides where stopping leaves the position, and the others are paused and sent there.
// The file source gets a pause and a seek rather than a stop of its own.
HandlerResult stop_body(const std::string& id, const Params&, TransportEntry& e, std::unique_lock<std::mutex>& table) {
  e.transport.stop();
  const FileTransportState st = e.transport.get_state();
  table.unlock();
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) {
    s.pause();
    s.seek_now(st.position);
  });
  file_source::mirror_playback_control(id, "pause");
  file_source::mirror_seek(id, st.position);
  // The pipeline goes to PAUSED, the same state as for a pause; the `stopped` flag is what tells
  // the two apart, and play_body clears it.
  set_row_state(id, GST_STATE_PAUSED, [&](RowProvider& rp) {
    rp.playing = false;
    rp.stopped = true;
  });
  return Json{{"success", true}, {"position", st.position}};
}

// Moves the clock and the preview, then asks the file source where its decode landed. The reply
// carries that landing when it differs from the target, and an error when the decode refused or
// showed no picture.
HandlerResult seek_body(const std::string& id, const Params& p, TransportEntry& e,
                        std::unique_lock<std::mutex>& table) {
  auto pos = params::get_number(p, "position");
  if (!pos) return Error("Missing position");
  e.transport.seek(*pos);
  const FileTransportState st = e.transport.get_state();
  // With a known duration the position is read back from the clock, so the others go where the
  // clock really went. Without one, the requested position is used as it came.
  const double target = st.duration > 0.0 ? st.position : *pos;
  table.unlock();
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) {
    clear_pending_target(s);
    s.seek_and_show(target);
  });
  // The answer tells where the file's decode really is: where its first
  // picture after the seek was seen, never a position it was not seen at.
  double position = target;
  // Without an outcome the target itself stays the answer.
  if (const auto out = file_source::mirror_seek_outcome(id, target)) {
    if (!out->sought) return Error(fmt::format("seek to {:.3f}s failed: the file decode refused it", target));
    if (!out->landed) {
      return Error(fmt::format("seek to {:.3f}s not confirmed: the file decode showed no picture there", target));
    }
    // For example, a seek to 10.000 that shows its first picture at 9.960 puts the clock at 9.960
    // and reports that, so the clock and the visible picture do not start out apart.
    if (!out->on_target) {
      log::linef("[native-worker] [TRANSPORT] {} seek to {:.3f}s shows {:.3f}s \u2014 the play clock follows the picture",
                 id, target, *out->landed);
      table.lock();
      e.transport.set_position(*out->landed);
      table.unlock();
      position = *out->landed;
    }
  }
  (*recent_seeks().lock())[id] = SteadyClock::now();
  if (auto row = row_ref(id)) {
    (void)seek_accuracy::seek_accurate_or_key_unit(row->pipeline.get(), to_ns(target), 1.0);
    with_same_row(id, row->instance, [&](RowProvider& rp) {
      rp.position = target;
      rp.cells->last_pts_ns = to_ns(target);
    });
  }
  return Json{{"success", true}, {"position", position}};
}

HandlerResult set_speed_body(const std::string& id, const Params& p, TransportEntry& e,
                             std::unique_lock<std::mutex>& table) {
  auto speed = params::get_number(p, "speed");
  if (!speed) return Error("Missing speed");
  log::linef("[native-worker] handle_transport_set_speed: consumer={}, speed={}", id, *speed);
  e.transport.set_speed(*speed);
  // Read back after setting, so the preview, the provider, the file source and the reply all get
  // the speed the transport holds rather than the one requested.
  const double s = e.transport.get_state().speed;
  table.unlock();
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& fs) { fs.set_speed(s); });
  // Both copies of the speed are written under one lock, so they cannot be seen disagreeing by
  // code that takes it.
  with_row(id, [&](RowProvider& rp) {
    rp.cells->speed = s;
    rp.speed = s;
  });
  file_source::mirror_set_speed(id, s);
  return Json{{"success", true}, {"speed", s}};
}

HandlerResult set_loop_body(const std::string& id, const Params& p, TransportEntry& e,
                            std::unique_lock<std::mutex>& table) {
  // A missing `enabled` means off here, whereas set_keep_pitch_body takes a missing one as on.
  const bool on = params::get_bool(p, "enabled").value_or(false);
  e.transport.set_loop(on);
  table.unlock();
  file_source::mirror_set_loop(id, on);
  with_row(id, [&](RowProvider& rp) { rp.loop = on; });
  return Json{{"success", true}, {"loop", on}};
}

HandlerResult set_keep_pitch_body(const std::string& id, const Params& p, TransportEntry& e,
                                  std::unique_lock<std::mutex>& table) {
  const bool keep = params::get_bool(p, "enabled").value_or(true);
  e.transport.set_keep_pitch(keep);
  // Keep-pitch goes to the transport and the file source; the preview and the Row Provider are not
  // told.
  table.unlock();
  file_source::mirror_set_keep_pitch(id, keep);
  return Json{{"success", true}, {"keepPitch", keep}};
}

// Sets the in or the out point, as `in` says. A missing position is no error, unlike in seek_body:
// the empty value is passed on and unsets the point on the Row Provider.
HandlerResult set_point(const std::string& id, const Params& p, TransportEntry& e, std::unique_lock<std::mutex>& table,
                        bool in) {
  const auto pos = params::get_number(p, "position");
  if (in) {
    e.transport.set_in_point(pos);
  } else {
    e.transport.set_out_point(pos);
  }
  // Copied while the table is still locked. These commands run without the consumer's lock, so `e`
  // must not be touched once the table is released.
  const FileTransportState st = e.transport.get_state();
  table.unlock();
  with_row(id, [&](RowProvider& rp) { (in ? rp.in_point : rp.out_point) = pos; });
  // The file source takes both points at once, so the one that was not changed is sent again from
  // the copied state.
  file_source::mirror_set_in_out(id, st.in_point, st.out_point);
  if (in) return Json{{"success", true}, {"inPoint", opt_number(st.in_point)}};
  return Json{{"success", true}, {"outPoint", opt_number(st.out_point)}};
}

HandlerResult set_in_body(const std::string& id, const Params& p, TransportEntry& e,
                          std::unique_lock<std::mutex>& table) {
  return set_point(id, p, e, table, true);
}
HandlerResult set_out_body(const std::string& id, const Params& p, TransportEntry& e,
                           std::unique_lock<std::mutex>& table) {
  return set_point(id, p, e, table, false);
}

HandlerResult clear_body(const std::string& id, const Params&, TransportEntry& e, std::unique_lock<std::mutex>& table) {
  // Like set_point, this runs without the consumer's lock, so the entry is finished with before
  // the table is released.
  e.transport.clear_in_out_points();
  table.unlock();
  with_row(id, [&](RowProvider& rp) {
    rp.in_point.reset();
    rp.out_point.reset();
  });
  file_source::mirror_set_in_out(id, std::nullopt, std::nullopt);
  return Json{{"success", true}, {"inPoint", nullptr}, {"outPoint", nullptr}};
}

// A jump of the play clock that the preview follows at once; the file source
// follows too unless `preview_only`.
template <void (file_transport::FileTransport::*Move)(), bool PreviewOnly>
HandlerResult jump_body(const std::string& id, const Params&, TransportEntry& e, std::unique_lock<std::mutex>& table) {
  (e.transport.*Move)();
  // The move is a template argument, so each jump becomes a plain function that fits Body. The
  // copy is needed because nothing keeps the entry in place after the release.
  const FileTransportState st = e.transport.get_state();
  table.unlock();
  row_provider::with_frame_server(id, [&](frame_server::FrameServer& s) { s.seek_now(st.position); });
  // Stepping by a frame leaves the file source where it is; going to the start or the end moves it
  // too.
  if (!PreviewOnly) file_source::mirror_seek(id, st.position);
  return Json{{"success", true}, {"position", st.position}};
}

// ---- legacy fallbacks (a Row Provider without a transport) -------------------

HandlerResult play_fallback(const std::string& id, const Params&) {
  return row_provider::playback_control_action(id, "play", true);
}
HandlerResult pause_fallback(const std::string& id, const Params&) {
  return row_provider::playback_control_action(id, "pause", true);
}
HandlerResult stop_fallback(const std::string& id, const Params&) {
  return row_provider::playback_control_action(id, "stop", true);
}
// Unlike the keep-pitch fallback, this one can fail: an error from apply_loop is returned in place
// of the success reply.
HandlerResult loop_fallback(const std::string& id, const Params& p) {
  const bool on = params::get_bool(p, "enabled").value_or(false);
  if (auto r = row_provider::apply_loop(id, on); !r) return r.error();
  return Json{{"success", true}, {"loop", on}};
}
// Tells the file source alone and leaves the Row Provider as it is.
HandlerResult keep_pitch_fallback(const std::string& id, const Params& p) {
  const bool keep = params::get_bool(p, "enabled").value_or(true);
  file_source::mirror_set_keep_pitch(id, keep);
  return Json{{"success", true}, {"keepPitch", keep}};
}

// ---- state queries -----------------------------------------------------------

std::optional<double> preview_authority(frame_server::FrameServer& s,
                                        const std::optional<file_source::FileSourceMirrorState>& own) {
  // With a shared decode the file source produces the preview's pictures, so its position counts.
  // Otherwise the preview speaks for itself, and may have nothing to report; callers then keep the
  // clock's position.
  if (own && s.shared_decode()) return own->position;
  return s.reported_position();
}

// What get_state has to do at the end of playback. It is chosen while the preview is looked at and
// carried out afterwards, as it touches the clock, the provider and the file source too.
enum class EndAction { None, LoopRestart, PauseAtEnd };

}  // namespace

// Rounds down to a frame start; a frame rate of 0 or less leaves the position unrounded. The small
// addend absorbs floating-point error: 0.29 s at 100 frames per second multiplies to just under 29
// and would otherwise fall to frame 28.
double align_to_frame(double p, double fps) {
  if (fps > 0.0 && std::isfinite(p) && p > 0.0) p = std::floor(fps * p + 1e-6) / fps;
  // Needs its own test, because std::max(NaN, 0.0) returns the NaN.
  if (std::isnan(p)) return 0.0;
  return std::max(p, 0.0);
}

// The commands that pass true hold the consumer's lock throughout. Play, pause and seek do slow
// work between their steps, and pause and seek go back to the entry after releasing the table,
// which that lock makes possible.
HandlerResult play(const Params& p) { return control(p, true, play_fallback, play_body); }
HandlerResult pause(const Params& p) { return control(p, true, pause_fallback, pause_body); }
HandlerResult stop(const Params& p) { return control(p, true, stop_fallback, stop_body); }
HandlerResult seek(const Params& p) { return control(p, true, row_provider::seek_body, seek_body); }
HandlerResult set_speed(const Params& p) { return control(p, true, row_provider::set_speed_body, set_speed_body); }
HandlerResult set_loop(const Params& p) { return control(p, true, loop_fallback, set_loop_body); }
HandlerResult set_keep_pitch(const Params& p) { return control(p, true, keep_pitch_fallback, set_keep_pitch_body); }
// From here on the commands run under the table lock alone. Their bodies touch the entry once and
// do not return to it; adding a second access means passing true. With no fallback, a missing
// transport is an error even when `legacyFallback` is set.
HandlerResult set_in_point(const Params& p) { return control(p, false, nullptr, set_in_body); }
HandlerResult set_out_point(const Params& p) { return control(p, false, nullptr, set_out_body); }
HandlerResult clear_in_out(const Params& p) { return control(p, false, nullptr, clear_body); }
HandlerResult go_to_start(const Params& p) {
  return control(p, false, nullptr, jump_body<&file_transport::FileTransport::go_to_start, false>);
}
HandlerResult go_to_end(const Params& p) {
  return control(p, false, nullptr, jump_body<&file_transport::FileTransport::go_to_end, false>);
}
HandlerResult step_forward(const Params& p) {
  return control(p, false, nullptr, jump_body<&file_transport::FileTransport::step_forward, true>);
}
HandlerResult step_backward(const Params& p) {
  return control(p, false, nullptr, jump_body<&file_transport::FileTransport::step_backward, true>);
}

// Puts a file on the transport, or resyncs one that already has it, then gives the preview the
// resulting position, speed and play state. The consumer's lock is held from start to end, the
// shared table only in short stretches around the slow probe and the preview work.
HandlerResult load(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto path = params::get_string(p, "filePath");
  if (!path) return Error("Missing filePath");
  log::linef("[native-worker] file-transport-load: {} -> {}", *id, *path);
  auto lock = main::consumer_lock(*id);
  std::lock_guard consumer(*lock);
  const auto generation = params::get_u64(p, "generation");
  if (generation) {
    // A load must be newer than the last release: with a release at generation 7, a load of 7 is
    // refused and one of 8 goes on. A load without a generation skips this test.
    if (auto r = main::file_transport_retired().get(*id); r && *r >= *generation) {
      return Error(fmt::format("file-transport-load superseded: {} was released at generation {} (load was {})", *id,
                               *r, *generation));
    }
  }
  const auto own = file_source::mirror_state(*id);
  // A source that still has consumers may be reloaded with its own file, but not switched to
  // another under them.
  if (own && own->has_consumers && own->file_path != *path) {
    return Error(
        fmt::format("Cannot load a different file while SRT is streaming for {} \u2014 stop the stream first", *id));
  }
  const bool own_same_file = own && own->file_path == *path;

  auto& tt = file_transport::transports();
  // Tells whether the transport already has this path. It then keeps its loaded data, and both the
  // probe and load_file are skipped.
  bool same_file = false;
  {
    std::lock_guard table(tt.mu);
    auto it = tt.entries.find(*id);
    const auto current = it == tt.entries.end() ? std::nullopt : it->second.generation;
    // Checked before the probe, so that a stale load costs no probing time.
    if (auto r = main::check_command_generation(*id, p, main::file_transport_retired(), current); !r) return r.error();
    same_file = it != tt.entries.end() && it->second.transport.snapshot().file_path == *path;
  }
  // The probe may take seconds: it runs without the table, which every
  // consumer's transport shares (this consumer's lock keeps its loads apart).
  std::optional<Result<file_transport::LoadedFile>> probed;
  if (!same_file) probed = file_transport::probe_for_load(*path);

  std::unique_lock table(tt.mu);
  // Creates the entry on the first load for this id; otherwise the existing one is reused with its
  // state.
  TransportEntry& e = tt.entries[*id];
  if (generation) e.generation = generation;
  if (!same_file) {
    // The callback hands over the finished probe, so no probing happens under the table lock.
    // `probed` is filled exactly when `same_file` is false, and it is moved out, so it can serve
    // one call only.
    auto loaded = e.transport.load_file(*path, [&](const std::string&) { return std::move(*probed); });
    if (!loaded) return loaded.error();
    std::optional<bool> loop;
    // The loop setting of a source already on this file wins over the request's. With neither, no
    // loop setting is applied here.
    if (own_same_file) {
      loop = own->loop_enabled;
    } else if (auto b = params::get_bool(p, "loop")) {
      loop = b;
    }
    if (loop) {
      e.transport.set_loop(*loop);
      with_row(*id, [&](RowProvider& rp) { rp.loop = *loop; });
    }
  }

  // Where the transport starts.
  const FileTransportState before = e.transport.get_state();
  double position = before.position;
  bool playing = before.playing;
  // The start is taken from a file source on the same file, else, with no source at all, from a
  // playing Row Provider, else from the transport. A source on another file changes nothing.
  if (own) {
    if (own_same_file) {
      position = own->position;
      playing = own->decode_playing;
    }
  } else {
    bool row_playing = false;
    double row_position = 0.0;
    with_row(*id, [&](RowProvider& rp) {
      row_playing = rp.playing;
      row_position = rp.position;
    });
    // A reload of the same file follows a playing Row Provider only when the
    // transport played too; otherwise the transport keeps its own state (a
    // preview-only player that plays goes on playing).
    if (row_playing && (!same_file || before.playing)) {
      playing = true;
      // A provider position of 0 is not taken as an answer; the transport's own position is used
      // then.
      position = row_position > 0.0 ? row_position : before.position;
    }
  }
  // The seek comes first, so the clock starts running from the chosen position and not from the
  // old one.
  e.transport.seek(position);
  if (playing) {
    e.transport.play();
  } else {
    e.transport.pause();
  }

  // The preview, built with the table released (this consumer's lock keeps
  // the entry in place).
  const FileTransportState st = e.transport.get_state();
  table.unlock();
  const auto size = frame_server::fit_preview_size(st.width, st.height, 1280, 720);
  bool reuse = false;
  std::uint16_t port = 0;
  {
    // Made with the frame-server table released and put in only when the
    // slot is still free; the server is then worked on with that table
    // released too.
    frame_server::ServerPtr server = frame_server::find(*id);
    if (!server) {
      // Another thread may have filled the slot while this one was being made. Its server is then
      // used, and `made` is dropped at the end of this block.
      auto created = frame_server::FrameServer::create();
      if (!created) return created.error();
      frame_server::ServerPtr made = std::move(*created);
      auto servers = frame_server::table().lock();
      auto& slot = (*servers)[*id];
      if (!slot) slot = made;
      server = slot;
    }
    frame_server::FrameServer& s = *server;
    auto held = s.hold();
    port = s.port();
    // A tap that no longer belongs to the current file source would leave the preview without
    // pictures. Detaching it lets the code below attach afresh or start a local decode.
    if (s.shared_decode() && !file_source::preview_is_current(*id)) {
      log::linef("[native-worker] file-transport-load: {} preview tap is orphaned \u2014 detaching", *id);
      s.detach_shared_decode();
    }
    bool attached = false;
    if (!s.shared_decode()) {
      frame_server::PreviewSender sender = s.sender_handles();
      // The sender's fields are 16 bits wide. The bound comes before the cast because the cast
      // alone would wrap: 70000 would become 4464.
      sender.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(size.width, 0xffff));
      sender.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(size.height, 0xffff));
      // If the source takes the preview, both use one decode; if not, `attached` stays false and
      // the preview needs its own.
      if (file_source::attach_file_preview(*id, size.width, size.height, sender)) {
        s.attach_shared_decode(*path);
        place_preview(s, st.position, st.playing, st.speed);
        log::linef("[native-worker] file-transport-load: {} preview now shares the decode feeding the wire @ {:.3f}s",
                   *id, st.position);
        attached = true;
      }
    }
    // A tap that was shared and current all along also gets here with `attached` false. If the
    // server already serves this path it is just moved into place, without a restart.
    if (!attached && s.is_serving(*path)) {
      log::linef("[native-worker] file-transport-load: reusing live preview for {} @ {:.3f}s", *id, st.position);
      place_preview(s, st.position, st.playing, st.speed);
      reuse = true;
    } else if (!attached) {
      // A failed start is logged and does not fail the load, so the reply still carries the
      // transport's state and the port.
      if (auto r = s.start(*path, size.width, size.height); !r) {
        log::linef("[native-worker] frame_server start error: {}", r.error().message);
      }
      const std::uint64_t token = frame_server::next_deferred_seek_token();
      // The server is given the token before the deferred seek that carries the same token is
      // started.
      s.set_deferred_seek_token(token);
      frame_server::start_deferred_seek(*id, *path, token, files::transport_view);
    }
  }

  table.lock();
  // Read again, because a playing clock has moved on while the preview was being set up.
  const FileTransportState snap = e.transport.get_state();
  log::linef("[native-worker] file-transport-load resync: {} pos={:.3f}s playing={} same_file={} reuse_preview={}",
             *id, snap.position, snap.playing, same_file, reuse);
  Json reply{{"success", true},
             {"consumerId", *id},
             {"duration", snap.duration},
             {"width", snap.width},
             {"height", snap.height},
             {"frameRate", snap.frame_rate},
             {"codec", snap.codec},
             {"hasAudio", e.transport.loaded().has_audio},
             {"frameServerPort", port},
             {"position", snap.position},
             {"playing", snap.playing},
             {"speed", snap.speed},
             {"loop", snap.loop_enabled},
             {"inPoint", opt_number(snap.in_point)},
             {"outPoint", opt_number(snap.out_point)},
             {"resynced", same_file || own_same_file}};
  const Json& colour = e.transport.colour_metadata();
  if (colour.is_object() && !colour.empty()) {
    Json video = colour;
    const Json& probe_video = e.transport.loaded().probe.value("video", Json::object());
    // These six keys come from the probe and replace any of the same name in the colour data. One
    // the probe lacks is still written, with an empty value.
    for (const char* key : {"width", "height", "pix_fmt", "bit_depth", "frame_rate", "interlace"}) {
      video[key] = probe_video.value(key, Json());
    }
    reply["probeInfo"] = Json{{"video", video}};
  }
  return reply;
}

// More than a query: it rebuilds a preview whose tap was orphaned, moves the clock to the
// preview's position, handles the end of the file or range, and pulls a drifting preview back to
// the file source. The order matters, as each step works on the position the one before it left in
// `snap`.
HandlerResult get_state(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto lock = main::consumer_lock(*id);
  std::lock_guard consumer(*lock);
  // Taken once and used throughout, so the decisions below rest on one view of the file source.
  const auto own = file_source::mirror_state(*id);
  const std::uint64_t row = row_instance(*id);

  // The transport is read and changed under the table lock; the preview and
  // the file source follow with it released (this consumer's lock keeps the
  // entry in place).
  auto& tt = file_transport::transports();
  std::unique_lock table(tt.mu);
  auto it = tt.entries.find(*id);
  if (it == tt.entries.end()) return kPlayerNotFound;
  file_transport::FileTransport& ft = it->second.transport;
  // Read before get_state, so that the two can be compared: a clock that was playing while the
  // state says it is not has run out, which becomes PauseAtEnd below.
  const bool wall_playing = ft.playing();
  FileTransportState snap = ft.get_state();
  table.unlock();
  // With a file source, whether its decode runs decides the play state, not the clock.
  if (own) snap.playing = own->decode_playing;

  if (const char* v = std::getenv("ZENTOR_FLOW_DEBUG"); v && std::string_view(v) == "1") {
    bool attached = false, local = false;
    std::optional<double> server_pos;
    row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
      attached = s.shared_decode();
      local = s.has_pipeline();
      server_pos = s.reported_position();
    });
    const std::string own_text =
        own ? fmt::format("{{file={} pos={:.3f} playing={} consumers={} loop={}}}", own->file_path, own->position,
                          own->decode_playing, own->has_consumers, own->loop_enabled)
            : "none";
    log::linef("[native-worker] [OWN] {} snap={} attached={} local={} server_pos={} wall_playing={}", *id, own_text,
               attached, local,
               server_pos ? fmt::format("{}", static_cast<std::int64_t>(*server_pos * 1000)) : std::string("none"),
               wall_playing);
  }

  EndAction action = EndAction::None;
  double action_at = snap.position;
  if (!own && !snap.playing && wall_playing) action = EndAction::PauseAtEnd;

  bool follow_preview = false;
  row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
    if (s.shared_decode() && !file_source::preview_is_current(*id)) {
      // The path is fetched before the detach, since the local decode is rebuilt from it. Without
      // a path the tap is just detached.
      const auto path = s.file_path();
      s.detach_shared_decode();
      if (!path) {
        log::linef("[native-worker] [TRANSPORT] {} orphaned preview tap detached (no file to rebuild)", *id);
      } else if (auto r = s.start(*path, 0, 0); !r) {
        log::linef("[native-worker] \u274c [TRANSPORT] {} orphaned tap heal failed: {}", *id, r.error().message);
      } else {
        // A rebuilt decode knows nothing of the clock, so speed, position and play state are set
        // again, in that order.
        s.set_speed(preview_speed(snap.speed));
        s.seek_now(snap.position);
        if (snap.playing) {
          s.play();
        } else {
          s.pause();
        }
        log::linef("[native-worker] [TRANSPORT] {} orphaned preview tap healed \u2014 local decode rebuilt at {:.3f}s "
                   "(playing={})",
                   *id, snap.position, snap.playing);
      }
    }
    // The tolerance keeps small rounding differences from setting the speed anew on each query.
    if (std::abs(s.sender_handles().cells->speed.load() - snap.speed) > 0.01) s.set_speed(snap.speed);
    if (auto q = preview_authority(s, own)) {
      snap.position = clamp_to(*q, snap.duration);
      follow_preview = true;
    }
    // Skipped with a file source. The end counts as reached 50 ms early, since polling may not hit
    // it exactly: with an out point of 10.0, a position of 9.96 already loops or pauses. This
    // comes after the clamp above, so it judges the position that will be reported.
    if (!own && snap.playing) {
      const double end = snap.out_point.value_or(snap.duration);
      if (snap.position >= end - 0.05) {
        if (snap.loop_enabled) {
          action = EndAction::LoopRestart;
          action_at = snap.in_point.value_or(0.0);
        } else {
          action = EndAction::PauseAtEnd;
          // An out point beyond the file's end is pulled back to the duration.
          action_at = std::min(end, snap.duration);
        }
      }
    }
  });

  // Writes the preview's position back, so the clock follows what is on show instead of running
  // apart from it. It is done after the preview work, with the table held just for the change.
  if (follow_preview) {
    table.lock();
    ft.seek(snap.position);
    if (snap.playing) ft.play();
    table.unlock();
  }

  if (action == EndAction::LoopRestart) {
    const double t = action_at;
    log::linef("[native-worker] transport loop restart {} \u2192 {:.3f}s", *id, t);
    table.lock();
    // The clock is moved before the preview and the file source, which then get the same `t`;
    // `snap` is updated as well, so the reply shows the restart.
    ft.seek(t);
    ft.play();
    table.unlock();
    snap.playing = true;
    snap.position = t;
    row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
      s.seek_now(t);
      s.play();
    });
    with_same_row(*id, row, [&](RowProvider& rp) {
      rp.playing = true;
      rp.stopped = false;
      rp.position = t;
    });
    file_source::mirror_seek(*id, t);
    file_source::mirror_playback_control(*id, "play");
  } else if (action == EndAction::PauseAtEnd) {
    const double t = action_at;
    table.lock();
    // Here the preview is paused before its seek, so it cannot run on past the end position.
    ft.pause();
    table.unlock();
    snap.playing = false;
    snap.position = t;
    row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
      s.pause();
      s.seek_now(t);
    });
    with_same_row(*id, row, [&](RowProvider& rp) {
      rp.playing = false;
      rp.position = t;
    });
    file_source::mirror_seek(*id, t);
    file_source::mirror_playback_control(*id, "pause");
  }

  bool shared = false;
  std::optional<double> sent;
  row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
    // Asked again because the steps above may have detached the shared decode or moved the
    // preview.
    shared = s.shared_decode();
    if (auto v = s.last_sent_position()) sent = clamp_to(*v, snap.duration);
  });
  std::optional<double> wire;
  if (own) {
    wire = clamp_to(own->position, snap.duration);
    const double delta = snap.position - *wire;
    // Drift is preview minus wire, weighed only while playing with separate decodes. Up to 0.25 s
    // is left alone, more than that but under 5 s is corrected, and from 5 s on it is just logged.
    // A preview at 12.4 with the wire at 12.0 is pulled back to 12.0; one at 17.0 is not.
    if (std::abs(delta) >= 5.0 && !shared && snap.playing) {
      log::linef("[native-worker] [SYNC] {} preview {:+.3f}s from the wire \u2014 too far to be drift,                  "
                 "NOT corrected (preview {:.3f}s, wire {:.3f}s)",
                 *id, delta, snap.position, *wire);
    } else if (std::abs(delta) > 0.25 && std::abs(delta) < 5.0 && !shared && snap.playing) {
      bool recent = false;
      {
        auto seeks = recent_seeks().lock();
        auto at = seeks->find(*id);
        const auto now = SteadyClock::now();
        // A seek or correction less than 1500 ms ago holds off the next one, giving the decodes
        // time to settle. The stamp is renewed only when a correction is made, so frequent queries
        // cannot put it off for ever.
        recent = at != seeks->end() && now - at->second < 1500ms;
        if (!recent) (*seeks)[*id] = now;
      }
      if (!recent) {
        log::linef("[native-worker] [SYNC] {} preview {:+.3f}s off the wire \u2014 pulling preview to {:.3f}s", *id,
                   delta, *wire);
        row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) { s.seek_now(*wire); });
        with_same_row(*id, row, [&](RowProvider& rp) {
          rp.position = *wire;
          rp.cells->last_pts_ns = to_ns(*wire);
        });
        // The reply is built from `snap`, so after a correction it reports the wire's position and
        // a delta of 0.
        snap.position = *wire;
      }
    }
  }
  Json reply = file_transport::to_json(snap);
  reply["previewAttached"] = shared;
  reply["previewSentPosition"] = opt_number(sent);
  // Both keys are left out when there is no file source, so a client must not count on them.
  if (wire) {
    reply["wirePosition"] = *wire;
    reply["previewWireDelta"] = snap.position - *wire;
  }
  return reply;
}

// The quiet counterpart of get_state: it reads the same sources but does not move the clock,
// correct the preview or act on the end of the file.
HandlerResult snapshot(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto lock = main::consumer_lock(*id);
  std::lock_guard consumer(*lock);
  const auto own = file_source::mirror_state(*id);
  std::optional<FileTransportState> snap;
  {
    auto& tt = file_transport::transports();
    std::lock_guard table(tt.mu);
    auto it = tt.entries.find(*id);
    if (it != tt.entries.end()) snap = it->second.transport.snapshot();
  }
  // Without a transport the Row Provider answers, with no `legacyFallback` needed. The `authority`
  // key tells the client which of the two spoke.
  if (!snap) {
    auto state = row_provider::query_state_body(*id);
    if (!state) return state;
    Json reply = std::move(*state);
    reply["authority"] = "rowProvider";
    return reply;
  }
  if (own) snap->playing = own->decode_playing;
  row_provider::with_frame_server(*id, [&](frame_server::FrameServer& s) {
    if (auto q = preview_authority(s, own)) snap->position = clamp_to(*q, snap->duration);
  });
  // Also bounds the clock's own position, for the case where no preview had one to report.
  snap->position = clamp_to(snap->position, snap->duration);
  Json reply = file_transport::to_json(*snap);
  reply["authority"] = "transport";
  if (own) reply["wirePosition"] = clamp_to(own->position, snap->duration);
  return reply;
}

// Makes a single JPEG apart from the live preview. The consumer's lock is not taken: path and time
// are copied under the table lock and the decode runs after its release, so it does not hold up
// other consumers.
HandlerResult get_preview(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  const auto ts = params::get_number(p, "timestamp");
  const auto width = params::get_u64(p, "width").value_or(640);
  const auto height = params::get_u64(p, "height").value_or(360);
  // A picture is decoded and scaled at this size: keep it to what a screen
  // shows rather than let a typo allocate gigabytes.
  if (width == 0 || width > 8192) return Error("Invalid width: must be 1 to 8192");
  // Both limits are checked before the casts to 32-bit integers below, which the allowed values
  // fit.
  if (height == 0 || height > 8192) return Error("Invalid height: must be 1 to 8192");
  std::string path;
  double t = 0.0;
  {
    auto& tt = file_transport::transports();
    std::lock_guard table(tt.mu);
    auto it = tt.entries.find(*id);
    if (it == tt.entries.end()) return kPlayerNotFound;
    const FileTransportState st = it->second.transport.snapshot();
    if (st.file_path.empty()) return Error("No file loaded");
    t = ts.value_or(st.position);
    // Keeps the time at or before the start of the last frame: 10 s at 25 frames per second allows
    // up to 9.96. A frame rate below 1 counts as 1, which avoids a division by zero. The lower
    // bound is applied last, so a duration of 0 gives 0 and not a negative time.
    t = std::max(std::min(t, st.duration - 1.0 / std::max(st.frame_rate, 1.0)), 0.0);
    path = st.file_path;
  }
  auto jpeg = media_probe::run_preview_with_watchdog(path, static_cast<std::int32_t>(width),
                                                     static_cast<std::int32_t>(height), t);
  if (!jpeg) return jpeg.error();
  // The encoder returns newly allocated memory that the caller must free; `b64` owns it while the
  // reply is built.
  gst::CharPtr b64(g_base64_encode(jpeg->data(), jpeg->size()));
  return Json{{"success", true},     {"timestamp", t},    {"width", width},
              {"height", height},    {"data", b64.get()}, {"format", "jpeg"}};
}

}  // namespace zentor::transport_commands
