// Timecode inside the coded video, before the first slice of every access
// unit, so a receiver that reads only the elementary stream sees a SMPTE
// timecode per picture: H.264 carries it in a picture-timing SEI (H.264
// defines no time-code SEI), H.265 in a picture-timing and a time-code SEI.
//
// A picture's timecode is the clock's reading at the picture's own instant
// (its running time on the pipeline clock), not at the moment the encoder
// hands it over, so a steady stream advances exactly one frame per frame.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zentor/core/fps_state.h"
#include "zentor/core/guarded.h"
#include "zentor/encoding/settings.h"
#include "zentor/header_inject.h"

namespace zentor::timecode_sei {

using header_inject::Bytes;
using header_inject::ByteView;
using header_inject::Codec;

struct Timecode {
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
  std::uint16_t frames = 0;
  bool operator==(const Timecode&) const = default;
};
// "HH:MM:SS:FF".
std::string timecode_text(const Timecode& tc);

// The last timecode written, shared with the consumer's statistics.
using LastTimecodeSlot = std::shared_ptr<Guarded<std::optional<std::string>>>;

// Length of time_offset in an H.264 clock timestamp when the SPS carries no
// HRD parameters, as the SPS that header injection sends.
inline constexpr int kH264TimeOffsetLength = 24;

// Whole frames per second of a rate, 1..120.
std::uint32_t nominal_rate(std::uint32_t num, std::uint32_t den);
// Frame `counter` of a free-running count at `n` frames per second.
Timecode internal_timecode(std::uint64_t counter, std::uint32_t n);
// The local time of day at `n` frames per second.
Timecode rtc_timecode(std::uint32_t n);
// The local time of day at a monotonic instant, as a frame count at `n`.
std::int64_t rtc_frame_count(std::chrono::steady_clock::time_point instant, std::uint32_t n);
// A frame count of the day at `n` frames per second, and back.
Timecode timecode_of_count(std::int64_t count, std::uint32_t n);
std::int64_t count_of_timecode(const Timecode& tc, std::uint32_t n);

// Keeps a timecode advancing one frame per frame while it follows a clock
// or the pictures' own timecodes. Each picture brings a reading (the clock's
// at its own instant, or its time-code meta) and the number of frames since
// the previous picture by running time (1 in a steady stream). A reading
// that disagrees with the previous count moved on by that step is taken
// only when the disagreement persists or is at least a second (the clock
// was set, the stream jumped): a reading that lands on the other side of a
// frame boundary by a few microseconds of timestamp jitter never makes the
// count repeat or skip. A disagreement of one frame must persist for
// `large` pictures (a second), one of more for a few: a clock slewed by a
// few hundred parts per million crosses a frame boundary slowly, reading
// either side of it for a while, and is followed once it has settled. The same reading on consecutive
// pictures (a picture repeated to fill a gap) is no disagreement at all, so
// however long a run of repeats, the count moves on through it.
class FrameCountFollower {
 public:
  static constexpr int kPersist = 3;
  // `frames_per_day` wraps the count; `large` is a disagreement taken at once.
  std::int64_t next(std::int64_t reading, std::int64_t step, std::int64_t frames_per_day, std::int64_t large);
  // Whether a count has been given yet.
  bool started() const { return last_.has_value(); }

 private:
  std::optional<std::int64_t> last_;
  std::optional<std::int64_t> last_reading_;
  int disagreeing_ = 0;
};

// SEI payloads (without type and size).
Bytes h264_picture_timing_payload(const Timecode& tc, int time_offset_length = kH264TimeOffsetLength);
Bytes h265_picture_timing_payload();
Bytes time_code_payload(const Timecode& tc);
// One SEI NAL unit (start code, header, escaped RBSP) holding one message.
Bytes sei_nal(Codec codec, std::uint32_t payload_type, const Bytes& payload);

// The access unit with the timecode SEI NAL units before its first slice
// (H.264: picture timing; H.265: picture timing and time code); nothing when
// it has no slice.
std::optional<Bytes> insert_tc_sei(Codec codec, ByteView au, const Timecode& tc);

// Puts the stage's probe on the identity's "src" pad. `offset_frames` starts
// the Internal count (none or negative: 0).
void install_tc_sei_probe(GstElement* identity, Codec codec, encoding::TcStamperSource source,
                          fps_state::SharedFpsState fps, LastTimecodeSlot last,
                          std::optional<std::int64_t> offset_frames);

}  // namespace zentor::timecode_sei
