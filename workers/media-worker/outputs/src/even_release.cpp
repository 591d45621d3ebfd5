#include "even_release.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "zentor/gst_segment.h"

namespace zentor::output_consumer {

void SoundLateness::forget() {
  for (auto& w : worst_) w.reset();
  current_ = 0;
}

void SoundLateness::observe(GstClockTime now_rt, GstClockTime end_rt) {
  const GstClockTimeDiff late = GST_CLOCK_DIFF(end_rt, now_rt);
  std::lock_guard lock(mu_);
  if (!started_ || now_rt < slot_start_) {
    // The first sound, or a clock that started over.
    started_ = true;
    slot_start_ = now_rt;
    forget();
  } else if (const GstClockTime seconds = (now_rt - slot_start_) / kSlot; seconds > 0) {
    // Seconds without any sound leave nothing to remember.
    if (seconds >= kSlots) {
      forget();
    } else {
      for (GstClockTime i = 0; i < seconds; ++i) {
        current_ = (current_ + 1) % kSlots;
        worst_[current_].reset();
      }
    }
    slot_start_ += seconds * kSlot;
  }
  auto& worst = worst_[current_];
  worst = worst ? std::max(*worst, late) : late;
}

void SoundLateness::pictures_begin() {
  std::lock_guard lock(mu_);
  forget();
}

std::optional<GstClockTimeDiff> SoundLateness::hold() const {
  std::array<GstClockTimeDiff, kSlots> seen{};
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    // The seconds that have ended; the current one only while it is the
    // only one (a second just begun has seen little of the sound yet).
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (i != current_ && worst_[i]) seen[n++] = *worst_[i];
    }
    if (n == 0 && worst_[current_]) seen[n++] = *worst_[current_];
  }
  if (n == 0) return std::nullopt;
  // The lower median: a late second counts only when most seconds were as late.
  auto mid = seen.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
  std::nth_element(seen.begin(), mid, seen.begin() + static_cast<std::ptrdiff_t>(n));
  return std::min<GstClockTimeDiff>(*mid + static_cast<GstClockTimeDiff>(kMargin),
                                    static_cast<GstClockTimeDiff>(kMostHold));
}

namespace {

// The clock's running time for `element` now, with the clock.
struct ClockNow {
  GstClock* clock = nullptr;  // owned
  GstClockTime base = 0;
  GstClockTime now = 0;
  ~ClockNow() {
    if (clock) gst_object_unref(clock);
  }
};

std::optional<GstClockTime> clock_running_time(GstElement* element, ClockNow& out) {
  out.clock = gst_element_get_clock(element);
  if (!out.clock) return std::nullopt;
  out.base = gst_element_get_base_time(element);
  out.now = gst_clock_get_time(out.clock);
  if (!GST_CLOCK_TIME_IS_VALID(out.base) || out.now < out.base) return std::nullopt;
  return out.now - out.base;
}

struct EvenRelease {
  SoundLateness lateness;
  std::atomic<bool> pictures_seen{false};
};

GstPadProbeReturn sound_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  auto start = gst::running_time(pad, GST_BUFFER_PTS(buf));
  if (!start) return GST_PAD_PROBE_OK;
  GstObject* parent = gst_pad_get_parent(pad);
  if (!parent) return GST_PAD_PROBE_OK;
  ClockNow c;
  auto now = clock_running_time(GST_ELEMENT(parent), c);
  gst_object_unref(parent);
  if (!now) return GST_PAD_PROBE_OK;
  // The multiplexer lets a picture go once it holds sound beyond the
  // picture's instant: the piece after it, so its end counts.
  const GstClockTime length = GST_BUFFER_DURATION_IS_VALID(buf) ? GST_BUFFER_DURATION(buf) : 0;
  static_cast<EvenRelease*>(data)->lateness.observe(*now, *start + length);
  return GST_PAD_PROBE_OK;
}

// Longest single wait, so that a flush or a state change is noticed soon.
constexpr GstClockTime kWaitSlice = 20 * GST_MSECOND;

// Whether the queue that `element` is (the one whose pictures are held) has
// filled half of its bound. Its oldest pictures are dropped once it is full:
// a hold that would cost pictures ends before that.
bool queue_half_full(GstElement* element) {
  GObjectClass* klass = G_OBJECT_GET_CLASS(element);
  if (!g_object_class_find_property(klass, "current-level-bytes") ||
      !g_object_class_find_property(klass, "max-size-bytes")) {
    return false;
  }
  guint level = 0, bound = 0;
  g_object_get(element, "current-level-bytes", &level, "max-size-bytes", &bound, nullptr);
  return bound > 0 && level >= bound / 2;
}

GstPadProbeReturn picture_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  auto* release = static_cast<EvenRelease*>(data);
  if (!release->pictures_seen.exchange(true)) release->lateness.pictures_begin();
  const auto hold = release->lateness.hold();
  if (!hold) return GST_PAD_PROBE_OK;
  // The multiplexer orders by decoding time.
  const GstClockTime t = GST_BUFFER_DTS_IS_VALID(buf) ? GST_BUFFER_DTS(buf) : GST_BUFFER_PTS(buf);
  auto rt = gst::running_time(pad, t);
  if (!rt && t != GST_BUFFER_PTS(buf)) rt = gst::running_time(pad, GST_BUFFER_PTS(buf));
  if (!rt) return GST_PAD_PROBE_OK;
  GstObject* parent = gst_pad_get_parent(pad);
  if (!parent) return GST_PAD_PROBE_OK;
  GstElement* element = GST_ELEMENT(parent);
  ClockNow c;
  const GstClockTimeDiff due = static_cast<GstClockTimeDiff>(*rt) + *hold;
  if (auto now = clock_running_time(element, c); now && due > static_cast<GstClockTimeDiff>(*now)) {
    // Never longer than the longest hold, whatever the timestamps say.
    const GstClockTime until = std::min(c.base + static_cast<GstClockTime>(due), c.now + SoundLateness::kMostHold);
    for (GstClockTime now_abs = c.now; now_abs < until; now_abs = gst_clock_get_time(c.clock)) {
      if (GST_PAD_IS_FLUSHING(pad) || GST_STATE(element) != GST_STATE_PLAYING || queue_half_full(element)) break;
      GstClockID id = gst_clock_new_single_shot_id(c.clock, std::min(until, now_abs + kWaitSlice));
      gst_clock_id_wait(id, nullptr);
      gst_clock_id_unref(id);
    }
  }
  gst_object_unref(parent);
  return GST_PAD_PROBE_OK;
}

}  // namespace

void release_pictures_after_sound(GstPad* pictures_out, GstPad* sound_in) {
  auto shared = std::make_shared<EvenRelease>();
  auto destroy = [](gpointer d) { delete static_cast<std::shared_ptr<EvenRelease>*>(d); };
  gst_pad_add_probe(
      sound_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
        return sound_probe(pad, info, static_cast<std::shared_ptr<EvenRelease>*>(d)->get());
      },
      new std::shared_ptr<EvenRelease>(shared), destroy);
  gst_pad_add_probe(
      pictures_out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
        return picture_probe(pad, info, static_cast<std::shared_ptr<EvenRelease>*>(d)->get());
      },
      new std::shared_ptr<EvenRelease>(shared), destroy);
}

}  // namespace zentor::output_consumer
