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

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zentor::output_consumer {

// How late the sound reached the multiplexer lately. The lateness is kept
// as the largest of each second, for the last eight seconds; the hold is the
// median of those seconds. Sound that comes late again and again (a sender's
// long packets) sets it, while a single late stretch (the machine stalled
// for a moment, the first sound arriving at once with what was held for the
// first picture) neither holds every picture after it for seconds nor lets
// them go together when it is forgotten: for the pictures of that stretch
// the multiplexer waits for the sound on its own.
class SoundLateness {
 public:
  static constexpr GstClockTime kSlot = GST_SECOND;
  static constexpr std::size_t kSlots = 8;
  // A picture never waits longer than this, however late the sound.
  static constexpr GstClockTime kMostHold = GST_SECOND;
  static constexpr GstClockTime kMargin = 10 * GST_MSECOND;

  // A piece of sound that covers running times up to `end_rt` arrived when
  // the clock's running time was `now_rt`.
  void observe(GstClockTime now_rt, GstClockTime end_rt);
  // The first picture reached the multiplexer: the sound that came before it
  // had no picture to go with (the sound held while the first picture was
  // awaited arrives in one go) and is forgotten.
  void pictures_begin();
  // How long after its running time (before it, when negative) a picture
  // should reach the multiplexer; nothing while no sound came lately.
  std::optional<GstClockTimeDiff> hold() const;

 private:
  void forget();

  mutable std::mutex mu_;
  bool started_ = false;
  GstClockTime slot_start_ = 0;  // of the current second
  std::size_t current_ = 0;
  // The largest lateness of each second, the current one at `current_`.
  std::array<std::optional<GstClockTimeDiff>, kSlots> worst_{};
};

// Watches the sound at `sound_in` (the multiplexer's sound pad) and holds
// each buffer that leaves `pictures_out` (the pad that feeds the
// multiplexer's picture pad, on a queue's own thread) until its running time
// plus the sound's lateness. A hold ends at once when the pad flushes or
// the element leaves PLAYING, and before the queue behind it fills up: a
// picture is never dropped for being held.
void release_pictures_after_sound(GstPad* pictures_out, GstPad* sound_in);

}  // namespace zentor::output_consumer
