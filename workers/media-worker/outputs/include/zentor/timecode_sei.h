// Timecode inside the coded video: a picture-timing SEI and a time-code SEI
// before the first slice of every H.264 / H.265 access unit, so a receiver
// that reads only the elementary stream sees a SMPTE timecode per picture.
#pragma once

#include <gst/gst.h>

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

// SEI payloads (without type and size).
Bytes h264_picture_timing_payload(const Timecode& tc, int time_offset_length = kH264TimeOffsetLength);
Bytes h265_picture_timing_payload();
Bytes time_code_payload(const Timecode& tc);
// One SEI NAL unit (start code, header, escaped RBSP) holding one message.
Bytes sei_nal(Codec codec, std::uint32_t payload_type, const Bytes& payload);

// The access unit with both SEI NAL units before its first slice; nothing
// when it has no slice.
std::optional<Bytes> insert_tc_sei(Codec codec, ByteView au, const Timecode& tc);

// Puts the stage's probe on the identity's "src" pad. `offset_frames` starts
// the Internal count (none or negative: 0).
void install_tc_sei_probe(GstElement* identity, Codec codec, encoding::TcStamperSource source,
                          fps_state::SharedFpsState fps, LastTimecodeSlot last,
                          std::optional<std::int64_t> offset_frames);

}  // namespace zentor::timecode_sei
