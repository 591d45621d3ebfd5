// The transport of a file source: seek, speed, play, pause, stop, in/out
// points, loop and keep-pitch on the decode pipeline, and the rules that run
// without a command: the hold at the end, the guarded loop restart on end of
// stream and the loop or hold at the out point. The freeze bridges of the
// source's SRT outputs repeat the last frame whenever the decode does not
// play, and every seek asks them for a keyframe.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "../file_source_internal.h"
#include "zentor/core/log.h"

namespace zentor::file_source {

namespace {

using namespace std::chrono_literals;
using seek_accuracy::SeekFlagSet;

constexpr const char* kSeekRefused = "the pipeline refused the seek";

double norm_rate(double rate) { return rate == 0.0 ? 1.0 : rate; }

GstState current_state(GstElement* e) {
  GstState cur = GST_STATE_VOID_PENDING;
  gst_element_get_state(e, &cur, nullptr, 0);
  return cur;
}

bool set_state(const FileSourceHandle& h, GstState s) {
  return gst_element_set_state(h.pipeline.get(), s) != GST_STATE_CHANGE_FAILURE;
}

double secs(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

std::string opt_secs(const std::optional<std::uint64_t>& ns) {
  return ns ? fmt::format("Some({})", secs(*ns)) : std::string("None");
}

std::uint64_t in_point_or_zero(const SourceCells& c) {
  std::uint64_t in = c.in_point.load();
  return in == kUnset ? 0 : in;
}

Result<void> pause_decode(const FileSourceHandle& h) {
  std::lock_guard control(h.cells->control);
  freeze_bridges(h);
  if (!set_state(h, GST_STATE_PAUSED)) return Error("FILE decode pause failed");
  wait_pipeline_settled(h);
  h.cells->decode_playing = false;
  log::linef("[native-worker] [FILE-SRC] {} decode \u2192 Paused (bridges freezing)", h.id);
  return {};
}

Result<void> seek_decode_locked(const FileSourceHandle& h, double seconds, Landing* landing = nullptr) {
  std::lock_guard control(h.cells->control);
  double pos = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  double speed = h.cells->speed.load();
  auto r = seek_decode(h, seconds_to_point(pos) == kUnset ? kUnset - 1 : seconds_to_point(pos), speed, landing);
  if (!r) return r;
  log::linef("[native-worker] [FILE-SRC] {} seek \u2192 {:.3f}s @ {}x (SRT bridge stays Playing)", h.id, pos, speed);
  return {};
}

Result<void> play_decode(const FileSourceHandle& h) {
  std::lock_guard control(h.cells->control);
  SourceCells& c = *h.cells;
  const double speed = c.speed.load();
  if (!c.eos_hold.load()) {
    std::uint64_t out = c.out_point.load();
    std::uint64_t dur = c.duration.load();
    std::optional<std::uint64_t> end;
    if (out != kUnset) {
      end = out;
    } else if (dur != 0) {
      end = dur;
    }
    auto pos = decode_position(h.pipeline.get(), c);
    if (end && pos && *pos + 50'000'000 >= *end) {
      std::uint64_t in = in_point_or_zero(c);
      log::linef("[native-worker] [FILE-SRC] {} play requested at the end ({:.3f}s of {:.3f}s) \u2014 restarting at {:.3f}s",
                 h.id, secs(*pos), secs(*end), secs(in));
      (void)seek_decode(h, in, speed);
    }
  }
  if (c.eos_hold.load()) {
    if (!set_state(h, GST_STATE_PAUSED)) return Error("FILE decode pre-play pause after EOS failed");
    wait_pipeline_settled(h);
    std::uint64_t in = in_point_or_zero(c);
    auto r = seek_decode(h, in, speed);
    if (r) {
      log::linef("[native-worker] [FILE-SRC] {} post-EOS play seeks to {:.3f}s before Playing", h.id, secs(in));
    } else {
      log::linef("[native-worker] [FILE-SRC] {} post-EOS play seek to {:.3f}s failed ({}); clearing hold and continuing",
                 h.id, secs(in), r.error().full_text());
      c.eos_hold = false;
    }
  }
  if (!set_state(h, GST_STATE_PLAYING)) return Error("FILE decode play failed");
  wait_pipeline_settled(h);
  c.decode_playing = true;
  release_bridges(h);
  log::linef("[native-worker] [FILE-SRC] {} decode \u2192 Playing (bridges live)", h.id);
  return {};
}

// The loop restart itself (the guard said so); the caller holds the control
// lock.
Result<void> loop_restart(const FileSourceHandle& h) {
  SourceCells& c = *h.cells;
  if (!set_state(h, GST_STATE_PAUSED)) return Error("FILE decode EOS loop pause failed");
  GstState cur = GST_STATE_VOID_PENDING;
  gst_element_get_state(h.pipeline.get(), &cur, nullptr, 2 * GST_SECOND);
  if (cur != GST_STATE_PAUSED) return Error("FILE decode EOS loop did not reach Paused");
  request_bridge_keyframes(h);
  if (!seek_and_land(h.id, h.pipeline.get(), c, in_point_or_zero(c), c.speed.load()).sought) {
    return Error("FILE decode EOS loop seek failed");
  }
  if (!set_state(h, GST_STATE_PLAYING)) return Error("FILE decode EOS loop restart failed");
  wait_pipeline_settled(h);
  c.decode_playing = true;
  c.eos_hold = false;
  release_bridges(h);
  return {};
}

// Holds the decode at the out point (or after a failed loop seek there).
void hold_here(const FileSourceHandle& h) {
  freeze_bridges(h);
  set_state(h, GST_STATE_PAUSED);
  h.cells->decode_playing = false;
  h.cells->eos_hold = true;
}

}  // namespace

void freeze_bridges(const FileSourceHandle& h) {
  for (const auto& b : h.bridges) file_freeze_bridge::set_freeze_mode(b, file_freeze_bridge::FreezeMode::Paused);
}

void release_bridges(const FileSourceHandle& h) {
  for (const auto& b : h.bridges) file_freeze_bridge::set_freeze_mode(b, file_freeze_bridge::FreezeMode::Live);
}

void request_bridge_keyframes(const FileSourceHandle& h) {
  for (const auto& b : h.bridges) file_freeze_bridge::request_keyframe(b);
}

void hold_bridges_for_seek(const FileSourceHandle& h, bool on) {
  for (const auto& b : h.bridges) file_freeze_bridge::hold_for_seek(b, on);
}

void wait_pipeline_settled(const FileSourceHandle& h) {
  for (int i = 0; i < 40; ++i) {
    if (gst_element_get_state(h.pipeline.get(), nullptr, nullptr, 50 * GST_MSECOND) != GST_STATE_CHANGE_ASYNC) return;
  }
  log::linef("[native-worker] [FILE-SRC] {} wait_pipeline_settled timed out", h.id);
}

std::optional<std::uint64_t> stream_position(GstElement* pipeline) {
  // Where the picture is; the sound only for a file without pictures.
  for (const char* name : {kVideoKeepAliveSink, kAudioKeepAliveSink}) {
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline), name));
    gint64 pos = 0;
    if (sink && gst_element_query_position(sink.get(), GST_FORMAT_TIME, &pos) && pos >= 0) {
      return static_cast<std::uint64_t>(pos);
    }
  }
  gint64 pos = 0;
  if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &pos) && pos >= 0) return static_cast<std::uint64_t>(pos);
  return std::nullopt;
}

std::uint64_t origin_of(SourceCells& c) {
  if (c.origin_known.load()) return c.origin.load();
  std::uint64_t first = c.has_video.load() ? c.first_video_stream_time.load() : c.first_audio_stream_time.load();
  if (first == kUnset) return 0;
  c.origin = first;
  c.origin_known = true;
  return first;
}

std::optional<std::uint64_t> decode_position(GstElement* pipeline, SourceCells& cells) {
  auto pos = stream_position(pipeline);
  if (!pos) return pos;
  const std::uint64_t origin = origin_of(cells);
  return *pos > origin ? *pos - origin : 0;
}

namespace {

std::uint64_t frame_ns(const SourceCells& c) {
  const std::uint32_t num = c.fps_num.load(), den = std::max<std::uint32_t>(c.fps_den.load(), 1);
  return num == 0 ? 40'000'000 : static_cast<std::uint64_t>(den) * 1'000'000'000 / num;
}

// Waits (at most `limit`) for the preroll that follows a flushing seek;
// false while it is still under way.
bool wait_preroll(GstElement* pipeline, GstClockTime limit = 2 * GST_SECOND) {
  return gst_element_get_state(pipeline, nullptr, nullptr, limit) != GST_STATE_CHANGE_ASYNC;
}

// One seek; with `hold_late`, pictures far past the target are held back
// (and reported) instead of shown, from its own first segment on (a seek
// without keeps holding back what is left of one with, until its flush).
bool seek_once(GstElement* pipeline, SourceCells& c, std::uint64_t target_stream, double rate, GstSeekFlags flags,
               bool hold_late = false) {
  c.seek_target = rate > 0.0 ? target_stream : kUnset;
  if (hold_late) c.late_for = c.seek_serial.load() + 1;
  c.seek_serial.fetch_add(1);
  const auto start = static_cast<gint64>(std::min<std::uint64_t>(target_stream, INT64_MAX));
  GstEvent* seek = gst_event_new_seek(rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, start, GST_SEEK_TYPE_NONE,
                                      GST_CLOCK_TIME_NONE);
  if (!seek) return false;
  *c.seek_sent.lock() =
      SourceCells::SeekSent{gst_event_get_seqnum(seek), rate, flags, static_cast<std::uint64_t>(start)};
  return gst_element_send_event(pipeline, seek) != 0;
}

std::optional<std::uint64_t> host_time(SourceCells& c, std::uint64_t stream_time) {
  if (stream_time == kUnset) return std::nullopt;
  const std::uint64_t origin = origin_of(c);
  return stream_time > origin ? stream_time - origin : 0;
}

// What the seek numbered `serial` came to so far: its first picture
// (at the target), a picture held back far past the target, or the end of
// the file before any picture.
enum class Outcome { Pending, Landed, Late, Ended };

Outcome outcome_of(SourceCells& c, std::uint64_t serial) {
  if (c.landed_serial.load() == serial && c.landed_stream_time.load() != kUnset) return Outcome::Landed;
  if (c.late_serial.load() == serial && c.late_stream_time.load() != kUnset) return Outcome::Late;
  if (c.ended_serial.load() == serial) return Outcome::Ended;
  return Outcome::Pending;
}

// Waits, at most `limit`, for what the last seek comes to. The preroll alone
// does not tell: a decode that ran into the end of the file prerolls too,
// and right after a flush the pipeline can report itself settled before the
// new data has reached the sinks. Only a decode without pictures has
// nothing to wait for once it settled.
Outcome await_seek(GstElement* pipeline, SourceCells& c, GstClockTime limit) {
  const std::uint64_t serial = c.seek_serial.load();
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(limit);
  for (;;) {
    const Outcome o = outcome_of(c, serial);
    if (o != Outcome::Pending) return o;
    const bool settled = gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_MSECOND) != GST_STATE_CHANGE_ASYNC;
    if ((settled && !c.has_video.load()) || SteadyClock::now() >= deadline) return outcome_of(c, serial);
  }
}

// Lets the decode come to rest after a seek that went wrong (at most
// `limit`): settled, or at the end of the file while its pictures are held
// back. A demultiplexer sought again while its streaming thread is still at
// work can land on what that thread was working on.
void await_rest(GstElement* pipeline, SourceCells& c, GstClockTime limit) {
  const std::uint64_t serial = c.seek_serial.load();
  const auto deadline = SteadyClock::now() + std::chrono::nanoseconds(limit);
  while (c.ended_serial.load() != serial && SteadyClock::now() < deadline) {
    if (gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_MSECOND) != GST_STATE_CHANGE_ASYNC) return;
  }
}

// Waits for the seek just sent, longer on a busy machine that is still
// decoding its way to the target.
Outcome await_seek(GstElement* pipeline, SourceCells& c) {
  const Outcome o = await_seek(pipeline, c, 2 * GST_SECOND);
  return o == Outcome::Pending ? await_seek(pipeline, c, 4 * GST_SECOND) : o;
}

}  // namespace

Landing seek_and_land(const std::string& id, GstElement* pipeline, SourceCells& c, std::uint64_t position_ns,
                      double rate) {
  rate = norm_rate(rate);
  const std::uint64_t frame = frame_ns(c);
  // A target at (or past) the end shows a last picture instead of ending
  // the file before it started (two frames back: a demultiplexer's duration
  // is an estimate).
  const std::uint64_t dur = c.duration.load();
  if (dur > 2 * frame && position_ns > dur - 2 * frame) position_ns = dur - 2 * frame;
  const std::uint64_t origin = origin_of(c);
  const std::uint64_t target = position_ns > kUnset - 1 - origin ? kUnset - 1 : origin + position_ns;
  Landing l;
  c.late_after = 2 * frame;
  const auto accurate = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
  const auto key_unit = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);
  if (seek_once(pipeline, c, target, rate, accurate, true)) {
    l.sought = true;
  } else if (seek_once(pipeline, c, target, rate, key_unit, true)) {
    l.sought = true;
    l.flags = SeekFlagSet::FlushKeyUnit;
  }
  if (!l.sought) return l;
  // Without a picture to check (a decode without pictures, or one playing
  // backwards) the seek is taken as made once the decode settled.
  if (rate < 0.0 || !c.has_video.load()) {
    if (wait_preroll(pipeline, 6 * GST_SECOND)) {
      l.landed = position_ns;
      l.on_target = true;
    }
    return l;
  }
  Outcome o = await_seek(pipeline, c);
  if (o == Outcome::Ended) {
    // A demultiplexer still at work on the old position when the seek came
    // can throw away every picture after it (tsdemux keeps the keyframe it
    // found there as where the seek landed, and drops all before it), and
    // the file ends without a picture. Standing still now, it takes the
    // same seek.
    log::linef("[native-worker] [FILE-SRC] {} seek to {:.3f}s reached the end of the file without a picture \u2014 "
               "once more",
               id, secs(position_ns));
    if (seek_once(pipeline, c, target, rate, l.flags == SeekFlagSet::FlushKeyUnit ? key_unit : accurate, true)) {
      o = await_seek(pipeline, c);
    }
  }
  // (The retries below hold nothing back: a decode is never left without a
  // picture.)
  if (o == Outcome::Pending) {
    // Still decoding: its picture shows when it comes, wherever that is.
    c.late_for = 0;
    return l;
  }
  if (o == Outcome::Ended) {
    // Twice no picture: the target lies past the real end (a
    // demultiplexer's duration is an estimate). Back until a picture shows.
    for (std::uint64_t back : {500'000'000ull, 1'000'000'000ull, 2'000'000'000ull}) {
      const std::uint64_t at = position_ns > back ? position_ns - back : 0;
      if (!seek_once(pipeline, c, origin + at, rate, accurate)) break;
      if (await_seek(pipeline, c) == Outcome::Landed) {
        l.landed = host_time(c, c.landed_stream_time.load());
        log::linef("[native-worker] [FILE-SRC] {} nothing to show at {:.3f}s (past the end) \u2014 shows {:.3f}s", id,
                   secs(position_ns), secs(*l.landed));
        return l;
      }
      if (at == 0) break;
    }
    return l;
  }
  const auto off = [&](std::uint64_t at) { return at + frame / 2 < position_ns || at > position_ns + frame; };
  const std::optional<std::uint64_t> first =
      host_time(c, o == Outcome::Landed ? c.landed_stream_time.load() : c.late_stream_time.load());
  if (o == Outcome::Landed && first && !off(*first)) {
    l.landed = first;
    l.on_target = true;
    return l;
  }
  log::linef("[native-worker] [FILE-SRC] {} seek to {:.3f}s landed at {:.3f}s \u2014 again from the keyframe before", id,
             secs(position_ns), secs(first.value_or(0)));
  await_rest(pipeline, c, 2 * GST_SECOND);
  // The demultiplexer did not take the target: from the keyframe before it,
  // with the decode clipped to the target. Only where that one lands is
  // reported.
  const auto key_before =
      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);
  if (seek_once(pipeline, c, target, rate, key_before) && await_seek(pipeline, c) == Outcome::Landed) {
    l.landed = host_time(c, c.landed_stream_time.load());
    l.on_target = l.landed && !off(*l.landed);
  }
  return l;
}

Result<void> seek_decode(const FileSourceHandle& h, std::uint64_t position_ns, double rate, Landing* landing) {
  wait_pipeline_settled(h);
  rate = norm_rate(rate);
  const bool was_playing = current_state(h.pipeline.get()) == GST_STATE_PLAYING;
  if (was_playing) {
    // The outputs repeat the last picture while the decode moves. A picture
    // still on its way to a bridge when the decode pauses (the bridges do
    // not wait for it) reaches it later, after the keyframe request below:
    // it is from before the target and must neither go out after the seek
    // nor take the new keyframe, so the bridges hold their picture until the
    // seek's flush has passed them.
    freeze_bridges(h);
    hold_bridges_for_seek(h, true);
    set_state(h, GST_STATE_PAUSED);
    wait_pipeline_settled(h);
  }
  request_bridge_keyframes(h);
  Landing l = seek_and_land(h.id, h.pipeline.get(), *h.cells, position_ns, rate);
  // (A seek that never flushed leaves nothing to hold for.)
  hold_bridges_for_seek(h, false);
  if (l.sought) {
    wait_pipeline_settled(h);
    h.cells->eos_hold = false;
    std::optional<std::uint64_t> pos = l.landed ? l.landed : decode_position(h.pipeline.get(), *h.cells);
    log::linef("[native-worker] [FILE-SRC] {} seek target={:.3f}s flags={} post-seek pos={}", h.id, secs(position_ns),
               seek_accuracy::flag_set_name(l.flags), opt_secs(pos));
  }
  if (was_playing) {
    set_state(h, GST_STATE_PLAYING);
    wait_pipeline_settled(h);
    release_bridges(h);
  }
  if (landing) *landing = l;
  if (l.sought) return {};
  return Error(fmt::format("FILE decode seek failed: {}", kSeekRefused));
}

void enter_eos_hold(const FileSourceHandle& h) {
  if (h.cells->eos_hold.load()) return;
  freeze_bridges(h);
  set_state(h, GST_STATE_PAUSED);
  h.cells->decode_playing = false;
  h.cells->eos_hold = true;
  log::linef("[native-worker] [FILE-SRC] {} EOS hold active (SRT bridge freezing)", h.id);
}

void hold_at_end(const FileSourceHandle& h) {
  std::lock_guard control(h.cells->control);
  enter_eos_hold(h);
}

LoopDecision decide_loop_restart(std::optional<SteadyClock::time_point> last, SteadyClock::time_point now,
                                 std::uint64_t duration_ns, std::uint64_t in_point_ns, double speed) {
  if (!last) return LoopDecision::Restart;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
  std::int64_t dur_ms = static_cast<std::int64_t>(duration_ns / 1'000'000);
  std::int64_t in_ms = in_point_ns == kUnset ? 0 : static_cast<std::int64_t>(in_point_ns / 1'000'000);
  std::int64_t span = std::max<std::int64_t>(dur_ms - in_ms, 0);
  auto expected = static_cast<std::int64_t>(static_cast<double>(span) / std::max(std::fabs(speed), 0.01));
  std::int64_t threshold = std::min<std::int64_t>(expected / 2, 5000);
  if (since < 251) return LoopDecision::Duplicate;
  if (since >= threshold) return LoopDecision::Restart;
  return LoopDecision::NoProgress;
}

void restart_file_loop(const FileSourceHandle& h) {
  std::lock_guard control(h.cells->control);
  SourceCells& c = *h.cells;
  if (c.eos_hold.load()) return;
  LoopDecision d;
  {
    auto guard = c.loop_guard.lock();
    auto now = SteadyClock::now();
    d = decide_loop_restart(*guard, now, c.duration.load(), c.in_point.load(), c.speed.load());
    if (d == LoopDecision::Restart) *guard = now;
  }
  if (d == LoopDecision::Duplicate) {
    log::linef("[native-worker] [FILE-SRC] {} duplicate EOS ignored after loop restart", h.id);
    return;
  }
  if (d == LoopDecision::NoProgress) {
    log::linef("[native-worker] \u274c [FILE-SRC] {} loop restart made no progress; holding", h.id);
    enter_eos_hold(h);
    return;
  }
  log::linef("[native-worker] [FILE-SRC] {} EOS \u2014 guarded loop restart", h.id);
  if (!c.loop_enabled.load()) return;
  if (auto r = loop_restart(h); !r) {
    log::linef("[native-worker] \u274c [FILE-SRC] {} loop restart failed: {}; holding", h.id, r.error().full_text());
    enter_eos_hold(h);
  }
}

void handle_file_out_point(const FileSourceHandle& h) {
  SourceCells& c = *h.cells;
  if (!c.decode_playing.load() || c.eos_hold.load()) return;
  std::uint64_t out = c.out_point.load();
  if (out == kUnset) return;
  auto pos = decode_position(h.pipeline.get(), c);
  if (!pos) return;
  if (*pos + 50'000'000 < out) {
    *c.out_guard.lock() = std::nullopt;
    return;
  }
  {
    auto guard = c.out_guard.lock();
    if (*guard) {
      if (SteadyClock::now() - **guard < 1500ms) return;
      log::linef("[native-worker] [FILE-SRC] {} out-point loop seek did not land \u2014 retrying", h.id);
    }
  }
  std::lock_guard control(c.control);
  if (!c.decode_playing.load() || c.eos_hold.load()) return;
  if (c.loop_enabled.load()) {
    std::uint64_t in = in_point_or_zero(c);
    const double speed = c.speed.load();
    log::linef("[native-worker] [FILE-SRC] {} out-point reached \u2014 looping to {}s @ {}x", h.id, secs(in), speed);
    if (auto r = seek_decode(h, in, speed); !r) {
      log::linef("[native-worker] \u274c [FILE-SRC] {} out-point loop seek failed ({}); holding", h.id,
                 r.error().full_text());
      hold_here(h);
      return;
    }
    *c.out_guard.lock() = SteadyClock::now();
    if (!set_state(h, GST_STATE_PLAYING)) {
      log::linef("[native-worker] \u274c [FILE-SRC] {} loop re-Play failed: {}", h.id, "state change failure");
    }
    wait_pipeline_settled(h);
    c.decode_playing = true;
    c.eos_hold = false;
    release_bridges(h);
    return;
  }
  log::linef("[native-worker] [FILE-SRC] {} out-point reached \u2014 holding (SRT freezing)", h.id);
  hold_here(h);
}

// ---- Mirror operations ----

std::optional<MirrorSeekOutcome> mirror_seek_outcome(const std::string& id, double seconds) {
  auto h = take_handle(id);
  if (!h) return std::nullopt;
  Landing l;
  if (auto r = seek_decode_locked(*h, seconds, &l); !r) {
    log::linef("[native-worker] [FILE-SRC] mirror seek {} \u2192 {}s failed: {}", id, seconds, r.error().full_text());
  }
  MirrorSeekOutcome out;
  out.sought = l.sought;
  if (l.landed) out.landed = secs(*l.landed);
  out.on_target = l.landed && l.on_target;
  return out;
}

bool mirror_seek(const std::string& id, double seconds) { return mirror_seek_outcome(id, seconds).has_value(); }

bool mirror_set_speed(const std::string& id, double speed) {
  auto h = take_handle(id);
  if (!h) return false;
  const double rate = norm_rate(speed);
  Result<void> r;
  {
    std::lock_guard control(h->cells->control);
    wait_pipeline_settled(*h);
    std::uint64_t pos = decode_position(h->pipeline.get(), *h->cells).value_or(0);
    r = seek_decode(*h, pos, rate);
    if (r) {
      h->cells->speed = rate;
      *h->cells->loop_guard.lock() = std::nullopt;
      log::linef("[native-worker] [FILE-SRC] {} set_speed \u2192 {}x @ {}s", h->id, rate, secs(pos));
    }
  }
  if (!r) log::linef("[native-worker] [FILE-SRC] mirror set-speed {} \u2192 {}x failed: {}", id, rate, r.error().full_text());
  return true;
}

bool mirror_playback_control(const std::string& id, std::string_view action) {
  if (action != "play" && action != "pause" && action != "stop") return false;
  auto h = take_handle(id);
  if (!h) return false;
  Result<void> r;
  if (action == "play") {
    r = play_decode(*h);
  } else if (action == "pause") {
    r = pause_decode(*h);
  } else {
    (void)pause_decode(*h);
    r = seek_decode_locked(*h, 0.0);
  }
  if (!r) {
    log::linef("[native-worker] [FILE-SRC] mirror playback-control {} {} failed: {}", id, action, r.error().full_text());
  }
  return true;
}

bool mirror_set_in_out(const std::string& id, std::optional<double> in, std::optional<double> out) {
  auto h = take_handle(id);
  if (!h) return false;
  std::lock_guard control(h->cells->control);
  std::uint64_t in_ns = seconds_to_point(in), out_ns = seconds_to_point(out);
  h->cells->in_point = in_ns;
  h->cells->out_point = out_ns;
  *h->cells->loop_guard.lock() = std::nullopt;
  *h->cells->out_guard.lock() = std::nullopt;
  log::linef("[native-worker] [FILE-SRC] {} in/out \u2192 {}/{}", h->id, log::debug_opt(point_to_seconds(in_ns)),
             log::debug_opt(point_to_seconds(out_ns)));
  return true;
}

bool mirror_set_loop(const std::string& id, bool enabled) {
  auto h = take_handle(id);
  if (!h) return false;
  std::lock_guard control(h->cells->control);
  h->cells->loop_enabled = enabled;
  if (!enabled) *h->cells->loop_guard.lock() = std::nullopt;
  return true;
}

bool mirror_set_keep_pitch(const std::string& id, bool keep) {
  auto h = take_handle(id);
  if (!h) return false;
  h->cells->keep_pitch->store(keep);
  return true;
}

std::optional<FileSourceMirrorState> mirror_state(const std::string& id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  FileSource* s = resolve_locked(reg, id);
  if (!s) return std::nullopt;
  FileSourceMirrorState m;
  m.source_id = s->id;
  m.file_path = s->path;
  m.position = secs(decode_position(s->pipeline.get(), *s->cells).value_or(0));
  m.decode_playing = s->cells->decode_playing.load();
  m.has_consumers = !s->consumers.empty();
  m.loop_enabled = s->cells->loop_enabled.load();
  return m;
}

// ---- Seek trace ----

void install_seek_trace_probe(GstPad* pad, const std::string& label) {
  struct Trace {
    std::string label;
    std::atomic<int> remaining{0};
  };
  auto* t = new Trace{label};
  auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                           GST_PAD_PROBE_TYPE_EVENT_FLUSH);
  gst_pad_add_probe(
      pad, mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* t = static_cast<Trace*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          if (t->remaining.load() > 0) {
            --t->remaining;
            std::optional<std::uint64_t> pts;
            if (b && GST_BUFFER_PTS_IS_VALID(b)) pts = GST_BUFFER_PTS(b);
            log::linef("[native-worker] [SEEK-TRACE] {} post-segment buf pts={}", t->label, log::debug_opt(pts));
          }
          return GST_PAD_PROBE_OK;
        }
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev) return GST_PAD_PROBE_OK;
        if (GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
          log::linef("[native-worker] [SEEK-TRACE] {} FLUSH_STOP", t->label);
        } else if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
          const GstSegment* seg = nullptr;
          gst_event_parse_segment(ev, &seg);
          t->remaining = 2;
          log::linef("[native-worker] [SEEK-TRACE] {} SEGMENT start={}", t->label, seg ? seg->start : 0);
        }
        return GST_PAD_PROBE_OK;
      },
      t, [](gpointer p) { delete static_cast<Trace*>(p); });
}

}  // namespace zentor::file_source
