/*
 * Computes where playback of a loaded file stands from elapsed time, without looking at any frame.
 * While playing, an anchor pairs a clock reading with the position held at that moment, and
 * update_position derives the current position as that base plus speed times the time since. The
 * stored position is stale between updates, so pause, set_speed and get_state bring it up to date
 * first. Loading supplies the duration and frame rate that seeking and stepping work with. No
 * method takes a lock, so calls on one object from several threads must be serialised by the
 * caller.
 */
#include "zentor/files/file_transport.h"

#include <algorithm>
#include <cmath>

#include "zentor/core/log.h"
#include "zentor/core/media_probe.h"

namespace zentor::file_transport {

namespace {
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }
}  // namespace

Json to_json(const FileTransportState& s) {
  Json j = Json::object();
  j["playing"] = s.playing;
  j["position"] = s.position;
  j["duration"] = s.duration;
  j["speed"] = s.speed;
  j["inPoint"] = opt_number(s.in_point);
  j["outPoint"] = opt_number(s.out_point);
  j["loopEnabled"] = s.loop_enabled;
  j["keepPitch"] = s.keep_pitch;
  j["filePath"] = s.file_path;
  j["width"] = s.width;
  j["height"] = s.height;
  j["frameRate"] = s.frame_rate;
  j["codec"] = s.codec;
  return j;
}

Result<LoadedFile> probe_for_load(const std::string& path) {
  auto probed = media_probe::run_probe_with_watchdog(path);
  if (!probed) return probed.error();
  const media_probe::MediaProbeInfo& i = *probed;
  // A property the probe did not report becomes an empty Json value, so its key is still present
  // in colour.
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  auto code = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(); };
  LoadedFile f;
  f.codec = i.codec;
  f.duration = i.duration;
  f.frame_rate = i.fps;
  f.width = i.width;
  f.height = i.height;
  f.has_audio = i.audio.has_value();
  f.colour = Json{{"color_transfer", text(i.color_transfer)},
                  {"color_primaries", text(i.color_primaries)},
                  {"color_space", text(i.color_space)},
                  {"color_range", text(i.color_range)},
                  {"colorimetry", text(i.colorimetry)},
                  {"mastering_display", text(i.mastering_display)},
                  {"content_light_level", text(i.content_light_level)},
                  {"color_transfer_code", code(i.color_transfer_code)},
                  {"color_primaries_code", code(i.color_primaries_code)},
                  {"color_space_code", code(i.color_space_code)},
                  {"color_range_code", code(i.color_range_code)}};
  f.probe = media_probe::probe_info_json(i);
  return f;
}

// The margin is 0.1 s, the distance go_to_end keeps from the end, plus one frame. At 25 fps with a
// 10 s duration and no out point, positions from about 9.86 s count as the end. An unknown
// duration is never at the end.
bool is_at_end(const FileTransportState& s) {
  if (!(s.duration > 0.0)) return false;
  const double frame = s.frame_rate > 0.0 ? 1.0 / s.frame_rate : 1.0 / 24.0;
  return s.position + 0.1 + frame >= s.out_point.value_or(s.duration);
}

FileTransport::FileTransport(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Result<void> FileTransport::load_file(const std::string& path, const Prober& probe) {
  log::linef("[FileTransport] Loading file: {}", path);
  auto r = probe(path);
  // Nothing has been written yet, so a failed probe leaves the previous file and its playback as
  // they were.
  if (!r) return r.error();
  loaded_ = std::move(*r);
  file_path_ = path;
  p_.duration = loaded_.duration;
  frame_rate_ = loaded_.frame_rate;
  width_ = loaded_.width;
  height_ = loaded_.height;
  p_.position = 0.0;
  p_.playing = false;
  p_.anchor.reset();
  log::linef("[FileTransport] File loaded: {}x{} @ {}fps, duration: {:.3f}s, codec: {}", width_, height_, frame_rate_,
             p_.duration, loaded_.codec);
  return {};
}

void FileTransport::play() {
  // Anchoring again while running would restart from the stale stored position and lose the time
  // played since the last update.
  if (p_.playing) return;
  p_.playing = true;
  p_.anchor = Anchor{now_(), p_.position};
  log::linef("[FileTransport] Play started at {:.3f}s", p_.position);
}

void FileTransport::pause() {
  if (!p_.playing) return;
  // Must run before playing is cleared, because update_position does nothing for a stopped
  // transport.
  update_position(p_, now_());
  p_.playing = false;
  p_.anchor.reset();
  log::linef("[FileTransport] Paused at {:.3f}s", p_.position);
}

void FileTransport::stop() {
  p_.position = p_.start();
  p_.playing = false;
  p_.anchor.reset();
  log::linef("[FileTransport] Stopped, position reset to {:.3f}s", p_.position);
}

void FileTransport::seek(double seconds) {
  // NaN would pass through std::clamp unchanged. The inner max keeps the upper bound from falling
  // below the lower one, which std::clamp does not allow.
  double t = std::isnan(seconds) ? 0.0 : seconds;
  p_.position = std::clamp(t, 0.0, std::max(p_.duration, 0.0));
  if (p_.playing) p_.anchor = Anchor{now_(), p_.position};
  log::linef("[FileTransport] Seeked to {:.3f}s", p_.position);
}

// Takes the value as given, without the range check that seek makes.
void FileTransport::set_position(double seconds) {
  p_.position = seconds;
  if (p_.playing) p_.anchor = Anchor{now_(), seconds};
}

void FileTransport::go_to_start() { seek(p_.start()); }

// An end nearer than 0.1 s gives a negative target, which seek raises to 0.
void FileTransport::go_to_end() { seek(std::max(p_.end(), 0.0) - 0.1); }

void FileTransport::step_forward() {
  p_.position = std::min(p_.position + 1.0 / frame_rate_, p_.duration);
  log::linef("[FileTransport] Step forward to {:.3f}s", p_.position);
}

void FileTransport::step_backward() {
  p_.position = std::max(p_.position - 1.0 / frame_rate_, 0.0);
  log::linef("[FileTransport] Step backward to {:.3f}s", p_.position);
}

void FileTransport::set_speed(double speed) {
  double s = std::isnan(speed) ? 0.1 : std::clamp(speed, 0.1, 4.0);
  if (p_.playing) {
    auto now = now_();
    // Time already played is settled at the old speed. Otherwise, 2 s played at 1x would count as
    // 4 s after a switch to 2x. This update can reach the end and stop playback, hence the second
    // check of playing.
    update_position(p_, now);
    if (p_.playing) p_.anchor = Anchor{now, p_.position};
  }
  p_.speed = s;
  log::linef("[FileTransport] Speed set to {:.2f}x", s);
}

void FileTransport::set_loop(bool enabled) {
  p_.loop_enabled = enabled;
  log::linef("[FileTransport] Loop mode: {}", enabled);
}

void FileTransport::set_in_point(std::optional<double> seconds) {
  p_.in_point = seconds.value_or(p_.position);
  log::linef("[FileTransport] In point set to {:.3f}s", *p_.in_point);
}

void FileTransport::set_out_point(std::optional<double> seconds) {
  p_.out_point = seconds.value_or(p_.position);
  log::linef("[FileTransport] Out point set to {:.3f}s", *p_.out_point);
}

void FileTransport::clear_in_out_points() {
  p_.in_point.reset();
  p_.out_point.reset();
  log::line("[FileTransport] In/out points cleared");
}

// Stores the result, so a loop restart or a stop at the end found here takes effect in the
// transport itself.
FileTransportState FileTransport::get_state() {
  update_position(p_, now_());
  return state_of(p_);
}

FileTransportState FileTransport::snapshot() const {
  // Works on a copy: the caller sees the same position as from get_state, but the transport keeps
  // its old anchor and flags.
  Play copy = p_;
  update_position(copy, now_());
  return state_of(copy);
}

void FileTransport::update_position(Play& p, Clock::time_point now) {
  if (!p.playing || !p.anchor) return;
  double elapsed = std::chrono::duration<double>(now - p.anchor->at).count();
  double pos = p.anchor->base + p.speed * elapsed;
  const double end = p.end();
  const double start = p.start();
  if (pos < end) {
    p.position = pos;
  } else if (p.loop_enabled) {
    // Only the overshoot is wrapped into the range. With start 2, end 10 and base 8, 5 s at 1x
    // gives 13, an overshoot of 3 and position 5. A base already past the end, say 12, is measured
    // from itself, so 0.5 s later the position is 2.5. An empty or reversed range stays at its
    // start, which also avoids fmod by zero.
    pos = end > start ? start + std::fmod(pos - std::max(end, p.anchor->base), end - start) : start;
    p.anchor = Anchor{now, pos};
    p.position = pos;
  } else {
    p.position = end;
    p.playing = false;
    p.anchor.reset();
  }
}

FileTransportState FileTransport::state_of(const Play& p) const {
  FileTransportState s;
  s.playing = p.playing;
  s.position = p.position;
  s.duration = p.duration;
  s.speed = p.speed;
  s.in_point = p.in_point;
  s.out_point = p.out_point;
  s.loop_enabled = p.loop_enabled;
  s.keep_pitch = keep_pitch_;
  s.file_path = file_path_;
  s.width = width_;
  s.height = height_;
  s.frame_rate = frame_rate_;
  s.codec = loaded_.codec;
  return s;
}

TransportTable& transports() {
  // Built on the first call and shared by every caller after that.
  static TransportTable table;
  return table;
}

}  // namespace zentor::file_transport
