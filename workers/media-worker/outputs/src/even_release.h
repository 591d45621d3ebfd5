// Coded pictures of an output with sound leave for the multiplexer at an even
// pace instead of in bursts.
//
// The transport-stream multiplexer writes a picture only once it holds the
// sound of the same instant (its PCR runs only an eighth of a second behind
// the timestamps, so the sound may not trail the pictures further). A sender
// that packs its sound into long PES packets (ffmpeg flushes one about every
// 0.35 s when the sound is quiet) delivers the sound of an instant up to that
// long after its picture. The multiplexer then holds the pictures until the
// next packet of sound arrives and lets them all go at once: the output
// leaves in bursts a third of a second apart, and receivers see it stand
// still in between.
//
// So each coded picture waits before the multiplexer until the sound of its
// instant has arrived, judged by how late the sound lately came: it leaves
// at its running time plus that lateness. The pictures then reach the
// multiplexer one by one at their own rate, each finding its sound there,
// and the stream leaves as evenly as they came.
//
// The lateness is signed. A live input's timestamps may run ahead of the
// clock (both streams arrive before their running time), and then sound
// that comes "early" by the clock can still trail its pictures: a picture
// leaves no sooner than its running time plus the (negative) lateness, so
// it still meets its sound, and one that arrives after that waits not at
// all. Only while no sound has come lately does nothing wait.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>

namespace zentor::output_consumer {

// How late the sound reached the multiplexer lately: the largest lateness of
// the last five to ten seconds, plus a little for the scheduler.
class SoundLateness {
 public:
  static constexpr GstClockTime kWindow = 5 * GST_SECOND;
  // A picture never waits longer than this, however late the sound.
  static constexpr GstClockTime kMostHold = GST_SECOND;
  static constexpr GstClockTime kMargin = 10 * GST_MSECOND;

  // A piece of sound that covers running times up to `end_rt` arrived when
  // the clock's running time was `now_rt`.
  void observe(GstClockTime now_rt, GstClockTime end_rt);
  // How long after its running time (before it, when negative) a picture
  // should reach the multiplexer; nothing while no sound came lately.
  std::optional<GstClockTimeDiff> hold() const;

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  GstClockTime window_start_ = 0;
  std::optional<GstClockTimeDiff> current_;   // largest lateness in the current window
  std::optional<GstClockTimeDiff> previous_;  // and in the one before
};

// Watches the sound at `sound_in` (the multiplexer's sound pad) and holds
// each buffer that leaves `pictures_out` (the pad that feeds the
// multiplexer's picture pad, on a queue's own thread) until its running time
// plus the sound's lateness. A hold ends at once when the pad flushes or
// the element leaves PLAYING, and before the queue behind it fills up: a
// picture is never dropped for being held.
void release_pictures_after_sound(GstPad* pictures_out, GstPad* sound_in);

}  // namespace zentor::output_consumer
