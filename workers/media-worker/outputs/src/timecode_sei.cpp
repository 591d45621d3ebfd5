#include "zentor/timecode_sei.h"

#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "zentor/core/log.h"
#include "zentor/core/tc_clock.h"
#include "zentor/gst_segment.h"

namespace zentor::timecode_sei {

namespace {

using header_inject::BitWriter;

// Ends a payload that stops inside a byte: a one bit, then zero bits.
Bytes finish_payload(BitWriter& w) {
  if (w.bit_length() % 8 != 0) w.bit(1);
  return w.finish_aligned();
}

// counting_type 0 (no dropped frames), then a full timestamp.
void write_full_timestamp_flags(BitWriter& w) {
  w.bits(0, 5);  // counting_type
  w.bit(1);      // full_timestamp_flag
  w.bit(0);      // discontinuity_flag
  w.bit(0);      // cnt_dropped_flag
}

// The clock timestamp fields shared by both SEI kinds, from seconds on.
void write_hms(BitWriter& w, const Timecode& tc) {
  w.bits(std::min<std::uint32_t>(tc.seconds, 59), 6);
  w.bits(std::min<std::uint32_t>(tc.minutes, 59), 6);
  w.bits(std::min<std::uint32_t>(tc.hours, 23), 5);
}

struct TcProbeState {
  Codec codec;
  encoding::TcStamperSource source;
  fps_state::SharedFpsState fps;
  LastTimecodeSlot last;
  std::mutex mu;
  std::uint64_t counter = 0;
  std::uint64_t misses = 0;
  // Clock-following sources: the pipeline clock's anchor to monotonic time,
  // the count and the running time of the previous picture.
  tc_clock::AnchorCell anchor;
  FrameCountFollower follower;
  std::optional<GstClockTime> last_running;
};

// `reading` (a frame count at `n`) moved on one frame per frame of the
// picture's running time by the follower.
Timecode follow(TcProbeState& st, GstClockTime rt, std::int64_t reading, std::uint32_t n,
                const fps_state::Resolved& rate) {
  std::lock_guard lock(st.mu);
  // Frames since the previous picture at the stream's real rate (59.94 fps
  // pictures are 1001/60000 s apart, counted at 60 a second).
  std::int64_t step = 1;
  if (st.last_running && rt > *st.last_running && rate.num > 0) {
    step = static_cast<std::int64_t>(
        gst_util_uint64_scale_round(rt - *st.last_running, rate.num, static_cast<guint64>(std::max<std::uint32_t>(rate.den, 1)) * GST_SECOND));
  } else if (st.last_running) {
    step = 0;  // backwards or equal: no steady step to keep
  }
  st.last_running = rt;
  const std::int64_t day = std::int64_t{86400} * n;
  std::int64_t count = st.follower.next(reading, step, day, n);
  return timecode_of_count(count, n);
}

// The application clock's frame count at `n` at the picture's instant (at
// the moment of handling when the picture has no instant yet, as before the
// pipeline has a clock); nothing while the clock is not set.
std::optional<std::int64_t> app_clock_reading(TcProbeState& st, GstPad* pad, GstBuffer* buf, std::uint32_t n) {
  const auto instant =
      tc_clock::pts_to_instant(pad, GST_BUFFER_PTS(buf), st.anchor).value_or(std::chrono::steady_clock::now());
  auto clock = tc_clock::app_clock().lock();
  if (!clock->initialised()) return std::nullopt;
  auto c = clock->components_at(n, instant);
  if (!c.valid) return std::nullopt;
  return count_of_timecode({c.hours, c.minutes, c.seconds, static_cast<std::uint16_t>(c.frames)}, n);
}

// The clock's frame count at the picture's instant, moved on one frame per
// frame by the follower. Nothing without a running time.
std::optional<Timecode> clock_timecode(TcProbeState& st, GstPad* pad, GstBuffer* buf, std::uint32_t n,
                                       const fps_state::Resolved& rate) {
  auto rt = gst::running_time(pad, GST_BUFFER_PTS(buf));
  if (!rt) return std::nullopt;
  std::int64_t reading = 0;
  if (st.source == encoding::TcStamperSource::Rtc) {
    const auto instant =
        tc_clock::pts_to_instant(pad, GST_BUFFER_PTS(buf), st.anchor).value_or(std::chrono::steady_clock::now());
    reading = rtc_frame_count(instant, n);
  } else {
    auto r = app_clock_reading(st, pad, buf, n);
    if (!r) return Timecode{};
    reading = *r;
  }
  return follow(st, *rt, reading, n, rate);
}

// The picture's own time-code meta. At the output's rate it goes through
// the follower too: a picture the rate stage repeats to fill a gap upstream
// (a frame dropped under load) brings its meta along, and its repeat takes
// the next count instead of standing still. A meta at another rate is
// written as it is.
Timecode meta_timecode(TcProbeState& st, GstPad* pad, GstBuffer* buf, const GstVideoTimeCodeMeta& meta,
                       std::uint32_t n, const fps_state::Resolved& rate) {
  const Timecode own{meta.tc.hours, meta.tc.minutes, meta.tc.seconds, static_cast<std::uint16_t>(meta.tc.frames)};
  if (meta.tc.config.fps_n == 0 || nominal_rate(meta.tc.config.fps_n, meta.tc.config.fps_d) != n ||
      own.frames >= n) {
    return own;
  }
  auto rt = gst::running_time(pad, GST_BUFFER_PTS(buf));
  if (!rt) return own;
  std::int64_t reading = count_of_timecode(own, n);
  // The first picture of an output joining a running source may be repeated
  // back to the start of the output's time as well: when its timecode is the
  // application clock's (within a second of the clock at the picture's own
  // instant), the count starts from the clock there, so the pictures after
  // that run do not fall behind the count.
  bool started = false;
  {
    std::lock_guard lock(st.mu);
    started = st.follower.started();
  }
  if (!started) {
    if (auto clock = app_clock_reading(st, pad, buf, n); clock && std::abs(*clock - reading) < n) reading = *clock;
  }
  return follow(st, *rt, reading, n, rate);
}

Timecode timecode_for(TcProbeState& st, GstPad* pad, GstBuffer* buf) {
  std::uint32_t n = 25;
  fps_state::Resolved rate{25, 1};
  if (st.fps) {
    rate = st.fps->lock()->resolve();
    n = nominal_rate(rate.num, rate.den);
  }
  switch (st.source) {
    case encoding::TcStamperSource::Rtc:
      if (auto tc = clock_timecode(st, pad, buf, n, rate)) return *tc;
      return rtc_timecode(n);
    case encoding::TcStamperSource::Internal: {
      std::lock_guard lock(st.mu);
      std::uint64_t c = st.counter;
      if (st.counter != UINT64_MAX) ++st.counter;
      return internal_timecode(c, n);
    }
    case encoding::TcStamperSource::App:
      break;
  }
  if (GstVideoTimeCodeMeta* meta = gst_buffer_get_video_time_code_meta(buf)) {
    return meta_timecode(st, pad, buf, *meta, n, rate);
  }
  std::uint64_t misses;
  {
    std::lock_guard lock(st.mu);
    misses = ++st.misses;
  }
  if (misses % 250 == 1) {
    log::linef("[native-worker] [TC] frame has no timecode meta; SEI read the app clock instead ({} misses)", misses);
  }
  if (auto tc = clock_timecode(st, pad, buf, n, rate)) return *tc;
  auto clock = tc_clock::app_clock().lock();
  if (!clock->initialised()) return Timecode{};
  auto c = clock->components_now(n);
  return Timecode{c.hours, c.minutes, c.seconds, static_cast<std::uint16_t>(c.frames)};
}

GstPadProbeReturn tc_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& st = *static_cast<TcProbeState*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  return header_inject::rewrite_probe_buffer(info, [&](ByteView au) {
    Timecode tc = timecode_for(st, pad, buf);
    if (st.last) *st.last->lock() = timecode_text(tc);
    return insert_tc_sei(st.codec, au, tc);
  });
}

}  // namespace

std::string timecode_text(const Timecode& tc) {
  return fmt::format("{:02}:{:02}:{:02}:{:02}", tc.hours, tc.minutes, tc.seconds, tc.frames);
}

std::uint32_t nominal_rate(std::uint32_t num, std::uint32_t den) {
  double d = den < 2 ? 1.0 : static_cast<double>(den);
  auto n = static_cast<std::int64_t>(std::llround(static_cast<double>(num) / d));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, 120));
}

Timecode internal_timecode(std::uint64_t counter, std::uint32_t n) {
  std::uint64_t secs = counter / n;
  return Timecode{static_cast<std::uint32_t>((secs / 3600) % 24), static_cast<std::uint32_t>((secs / 60) % 60),
                  static_cast<std::uint32_t>(secs % 60), static_cast<std::uint16_t>(counter % n)};
}

Timecode timecode_of_count(std::int64_t count, std::uint32_t n) {
  const std::int64_t day = std::int64_t{86400} * n;
  count %= day;
  if (count < 0) count += day;
  const std::int64_t secs = count / n;
  return Timecode{static_cast<std::uint32_t>(secs / 3600), static_cast<std::uint32_t>((secs / 60) % 60),
                  static_cast<std::uint32_t>(secs % 60), static_cast<std::uint16_t>(count % n)};
}

std::int64_t count_of_timecode(const Timecode& tc, std::uint32_t n) {
  return ((std::int64_t{tc.hours} * 60 + tc.minutes) * 60 + tc.seconds) * n + tc.frames;
}

namespace {
// The wall clock at a monotonic instant. The two clocks are read as a pair
// whose readings lie close together: a thread pre-empted between them (a
// busy machine) would move the wall time by as long as it waited, enough
// to put a picture on the wrong side of a frame boundary.
std::chrono::system_clock::time_point wall_at(std::chrono::steady_clock::time_point instant) {
  using namespace std::chrono;
  system_clock::time_point wall{};
  steady_clock::time_point steady{};
  nanoseconds bracket = nanoseconds::max();
  for (int i = 0; i < 4; ++i) {
    const auto before = steady_clock::now();
    const auto w = system_clock::now();
    const auto after = steady_clock::now();
    if (after - before < bracket) {
      bracket = after - before;
      wall = w;
      steady = before + (after - before) / 2;
    }
    if (bracket < microseconds(50)) break;
  }
  return wall - duration_cast<system_clock::duration>(steady - instant);
}
}  // namespace

std::int64_t rtc_frame_count(std::chrono::steady_clock::time_point instant, std::uint32_t n) {
  const auto wall = wall_at(instant);
  std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  const std::int64_t secs = (std::int64_t{local.tm_hour} * 60 + local.tm_min) * 60 + std::min(local.tm_sec, 59);
  return secs * n + std::min<std::int64_t>(n - 1, nanos * n / 1000000000);
}

std::int64_t FrameCountFollower::next(std::int64_t reading, std::int64_t step, std::int64_t frames_per_day,
                                      std::int64_t large) {
  auto wrap = [&](std::int64_t v) {
    v %= frames_per_day;
    return v < 0 ? v + frames_per_day : v;
  };
  reading = wrap(reading);
  const std::optional<std::int64_t> previous_reading = std::exchange(last_reading_, reading);
  if (!last_) {
    last_ = reading;
    disagreeing_ = 0;
    return reading;
  }
  const std::int64_t predicted = wrap(*last_ + step);
  std::int64_t diff = reading - predicted;
  if (diff > frames_per_day / 2) diff -= frames_per_day;
  if (diff < -frames_per_day / 2) diff += frames_per_day;
  if (diff == 0) {
    disagreeing_ = 0;
  } else if (step > 0 && previous_reading == reading) {
    // The same reading again on a later picture: a repeated picture, no news.
  } else if (step <= 0 || std::abs(diff) >= large ||
             ++disagreeing_ >= (std::abs(diff) == 1 ? std::max<std::int64_t>(large, kPersist) : kPersist)) {
    disagreeing_ = 0;
    last_ = reading;
    return reading;
  }
  last_ = predicted;
  return predicted;
}

Timecode rtc_timecode(std::uint32_t n) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  auto frames = std::min<std::int64_t>(n - 1, nanos / (1000000000 / n));
  return Timecode{static_cast<std::uint32_t>(local.tm_hour), static_cast<std::uint32_t>(local.tm_min),
                  static_cast<std::uint32_t>(std::min(local.tm_sec, 59)), static_cast<std::uint16_t>(frames)};
}

Bytes h264_picture_timing_payload(const Timecode& tc, int time_offset_length) {
  BitWriter w;
  w.bits(0, 4);  // pic_struct: frame
  w.bit(1);      // clock_timestamp_flag
  w.bits(0, 2);  // ct_type
  // The VUI ticks at twice the frame rate (time_scale = 2 x rate), so
  // n_frames counts whole frames only with nuit_field_based_flag set.
  w.bit(1);      // nuit_field_based_flag
  write_full_timestamp_flags(w);
  w.bits(std::min<std::uint32_t>(tc.frames, 255), 8);
  write_hms(w, tc);
  // The receiver reads time_offset whenever its length is not zero; with no
  // HRD in the SPS that length is 24.
  if (time_offset_length > 0) w.bits(0, time_offset_length);
  return finish_payload(w);
}

Bytes h265_picture_timing_payload() { return Bytes{0x00}; }

Bytes time_code_payload(const Timecode& tc) {
  BitWriter w;
  w.bits(1, 2);  // num_clock_ts
  w.bit(1);      // clock_timestamp_flag
  // Set for the same reason as in the H.264 picture timing: readers
  // (GStreamer's parsers among them) take n_frames in frames only then.
  w.bit(1);      // units_field_based_flag
  write_full_timestamp_flags(w);
  w.bits(std::min<std::uint32_t>(tc.frames, 511), 9);
  write_hms(w, tc);
  w.bits(0, 5);  // time_offset_length
  return finish_payload(w);
}

Bytes sei_nal(Codec codec, std::uint32_t payload_type, const Bytes& payload) {
  Bytes rbsp;
  auto put_coded = [&rbsp](std::size_t v) {
    for (; v >= 255; v -= 255) rbsp.push_back(0xFF);
    rbsp.push_back(static_cast<std::uint8_t>(v));
  };
  put_coded(payload_type);
  put_coded(payload.size());
  rbsp.insert(rbsp.end(), payload.begin(), payload.end());
  rbsp.push_back(0x80);
  Bytes out = {0x00, 0x00, 0x00, 0x01};
  if (codec == Codec::H264) {
    out.push_back(0x06);
  } else {
    out.push_back(0x4E);
    out.push_back(0x01);
  }
  Bytes escaped = header_inject::add_emulation_prevention(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

std::optional<Bytes> insert_tc_sei(Codec codec, ByteView au, const Timecode& tc) {
  std::optional<std::size_t> at;
  for (const auto& nal : header_inject::split_nal_units(au)) {
    std::size_t h = nal.header();
    if (h >= nal.end) continue;
    if (codec == Codec::H264) {
      unsigned type = au[h] & 0x1F;
      if (type >= 1 && type <= 5) at = nal.start;
    } else if (nal.end - h >= 2 && (au[h] & 0x40) == 0) {
      at = nal.start;
    }
    if (at) break;
  }
  if (!at) return std::nullopt;
  Bytes timing = sei_nal(codec, 1, codec == Codec::H264 ? h264_picture_timing_payload(tc) : h265_picture_timing_payload());
  // H.264 defines no time-code SEI: its timecode is the picture timing's.
  Bytes code = codec == Codec::H265 ? sei_nal(codec, 136, time_code_payload(tc)) : Bytes{};
  Bytes out;
  out.reserve(au.size() + timing.size() + code.size());
  out.insert(out.end(), au.begin(), au.begin() + static_cast<std::ptrdiff_t>(*at));
  out.insert(out.end(), timing.begin(), timing.end());
  out.insert(out.end(), code.begin(), code.end());
  out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(*at), au.end());
  return out;
}

void install_tc_sei_probe(GstElement* identity, Codec codec, encoding::TcStamperSource source,
                          fps_state::SharedFpsState fps, LastTimecodeSlot last,
                          std::optional<std::int64_t> offset_frames) {
  GstPad* pad = gst_element_get_static_pad(identity, "src");
  if (!pad) {
    log::linef("[native-worker] [TC] Cannot install {} SEI probe: identity has no src pad",
               header_inject::codec_label(codec));
    return;
  }
  auto* st = new TcProbeState{codec, source, std::move(fps), std::move(last)};
  st->counter = offset_frames && *offset_frames > 0 ? static_cast<std::uint64_t>(*offset_frames) : 0;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, tc_probe, st,
                    [](gpointer p) { delete static_cast<TcProbeState*>(p); });
  gst_object_unref(pad);
}

}  // namespace zentor::timecode_sei
