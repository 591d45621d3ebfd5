// The SRT output bin: decoded video (and optionally audio) of any source,
// re-encoded to H.264 / H.265 with timecode, HDR and colour metadata, packed
// into an MPEG transport stream and sent to one SRT destination.
//
// The caller parses its command, builds the bin, adds it to its source
// pipeline, syncs its state and links requested tee pads to the ghost pads.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/guarded.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"
#include "zentor/encoding/settings.h"

namespace zentor::colour::ocio {
struct OcioTransform;
}

namespace zentor::output_consumer {

// Raw pictures an SRT output keeps before its encoder. Its input queue holds
// at most this long a stretch of pictures and this many bytes and drops the
// oldest beyond either; an interlaced input adds at most a couple more in
// the deinterlacer's queue (so, at 20 fps and above, half a second in all).
inline constexpr GstClockTime kRawPictureQueueTime = 400 * GST_MSECOND;
inline constexpr std::uint32_t kRawPictureQueueBytes = 128u * 1024u * 1024u;
inline constexpr std::uint32_t kDeinterlaceQueuePictures = 2;

// Pictures counted where they pass: how many, and how many a second lately,
// so statistics report frames that really flowed.
//
// The rate is measured between the pictures of the last two seconds (the
// intervals between them over the time they span), so a steady stream reads
// its own rate. Pictures further apart than that are measured between the
// last two, however old: a picture every 2.5 s reads 0.4 a second. When
// pictures are overdue (none came for longer than their usual interval),
// the wait counts into the span, so a stream that stops reads a rate that
// falls towards 0 without ever jumping to it.
class FrameMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{2};

  void add(std::uint64_t n, Clock::time_point now = Clock::now());
  std::uint64_t total() const;
  // Pictures per second lately; 0 until two pictures came.
  double rate(Clock::time_point now = Clock::now()) const;

 private:
  struct Arrival {
    Clock::time_point at;
    std::uint64_t pictures;
  };
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  // The arrivals of the last window, and always the last two.
  std::deque<Arrival> recent_;
};

// The last timecode written into the coded stream ("HH:MM:SS:FF"), empty
// until the first one. Shared by the timecode SEI stage and the statistics.
using LastTimecode = std::shared_ptr<Guarded<std::optional<std::string>>>;
LastTimecode new_last_timecode();

struct SrtOutputParams {
  std::string consumer_id;
  std::string tag = "[SRT-SRC]";  // area tag, first word of log lines
  // A gap in the pictures (dropped while the encoder could not keep up)
  // repeats the picture before it, instead of the rate keeper's nearer
  // neighbour, which shows the picture after the gap early, ahead of its
  // sound. Set by the SRT input's transcoding outputs; a file output that
  // seeks relies on the picture it lands on filling the later half of the
  // gap.
  bool hold_across_gaps = false;
  std::string srt_url;            // required; resolved by the builder
  std::optional<std::string> passphrase;  // set only when non-empty; never logged
  std::uint32_t latency_ms = 120;
  std::string codec = "h264";     // "h264", "h265" ("hevc" is taken as "h265")
  std::string profile = "low-latency-live";
  std::uint64_t bitrate = 5000000;

  std::optional<std::string> preferred_encoder;
  std::optional<std::string> pixel_format;
  std::optional<std::uint32_t> bit_depth;
  std::optional<std::string> chroma;
  std::optional<std::string> rate_control;
  std::optional<std::string> h26x_profile;

  std::optional<std::string> colour_primaries;
  std::optional<std::string> colour_transfer;
  std::optional<std::string> colour_matrix;
  std::optional<std::string> colour_range;

  std::optional<std::string> hdr_mode;           // "hdr10", "hlg", "none"
  std::optional<std::string> mastering_display;
  std::optional<std::string> max_cll;
  // "rewrite" turns the colour VUI stage on (colour::colour_vui_mode).
  std::optional<std::string> colour_metadata_mode;

  // Absent, "source" or "none": no timecode stamping.
  std::optional<std::string> timecode_mode;
  encoding::TcStamperSource tc_stamper_source = encoding::TcStamperSource::Internal;
  std::optional<std::int64_t> timecode_offset;  // frames

  std::optional<std::uint32_t> frame_rate_hint;               // whole fps
  std::optional<fps_state::Rational> output_frame_rate;       // override

  std::optional<std::uint32_t> target_width;
  std::optional<std::uint32_t> target_height;

  // Null: no colour transform.
  std::shared_ptr<const colour::ocio::OcioTransform> colour_transform;

  bool include_audio = false;
  double audio_level_db = 0.0;
};

using encoding::ElementPtr;
using encoding::PadPtr;

// What the builder hands back. Each reference is owned by the record.
struct SrtOutputBin {
  ElementPtr bin;             // "srt_consumer_bin_" + consumer id
  ElementPtr srt_sink;        // the bin's srtsink
  fps_state::SharedFpsState fps;
  LastTimecode last_timecode;  // always set
  PadPtr video_sink;          // ghost pad "video_sink"
  PadPtr video_input;         // the input queue's "sink" pad (target of video_sink)
  std::uint64_t bitrate = 0;  // the requested video bitrate, unchanged
  PadPtr audio_sink;          // ghost pad "audio_sink", null without audio
  std::shared_ptr<FrameMeter> frames_out;  // pictures out of the encoder
  // Source pictures that reached the rate stage: every one of them is
  // encoded, so this is the rate the output really keeps up with (the
  // encoder's own count includes the repeats that fill for the others).
  std::shared_ptr<FrameMeter> frames_encoded;
};

Result<SrtOutputBin> build_srt_output_bin(const SrtOutputParams& params);

// Holds back the data of a calling (or rendezvous) srtsink until its first
// call is answered or has given up. GStreamer 1.22's srtsink fails for good
// when it is handed data while that first call is still under way, so an
// output started before its receiver would never send; once the first call
// has ended it calls again by itself whenever it has data. `on_connected`
// runs when a held output reaches a receiver (the next frame should be a
// key frame); `on_held`, when given, runs once when the output is first held
// because no receiver answers. The sink must already be linked; listener
// sinks are left as they are.
void hold_until_first_call_ends(GstElement* srtsink, const std::string& label, std::function<void()> on_connected,
                                std::function<void()> on_held = nullptr);

// The raw formats an output bin lets its encoder take where its chain pins
// `pinned`: `pinned` first, then the other formats of the same bit depth and
// chroma that `encoder` (a factory name) accepts. The encoder reads them all
// into the same pictures, so a decoded picture already in one of them needs
// no conversion (x264enc takes the decoders' I420 as well as NV12). Just
// `pinned` when it is of no known depth and chroma.
std::vector<std::string> alike_raw_formats(const std::string& pinned, std::string_view encoder);

// The first srtsink among `elements`, searching inside bins recursively; a
// new reference, or null.
ElementPtr find_srtsink(const std::vector<GstElement*>& elements);

// The settings handed to the video encoder builder (keys sorted).
Json srt_encoder_options(const SrtOutputParams& params);

// Frames per keyframe for a profile and rate (0 when unknown: 120 for
// "low-latency-live", 240 otherwise).
std::uint32_t keyframe_interval_for(const std::string& profile, double rate);

}  // namespace zentor::output_consumer
