// What a local media file holds (codec, size, frame rate, bit depth, pixel
// format, colour description, B-frames, audio, duration) and what its picture
// at a position looks like, each answered on its own short-lived
// "media-probe" thread under a watchdog. A job that hangs inside a decoder is
// abandoned and counted as stuck; while four or more are stuck every further
// probe is refused until the worker is restarted.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <chrono>
#include <cstdint>
#include <fmt/format.h>

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/fps_state.h"
#include "zentor/core/result.h"

namespace zentor::media_probe {

enum class BFrames { No, Yes, Undetermined };

struct AudioProbeInfo {
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

struct MediaProbeInfo {
  std::string codec;
  std::string interlace = "progressive";  // or "interleaved"
  std::optional<std::string> pix_fmt;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_space;  // the matrix
  std::optional<std::string> color_range;
  std::optional<std::string> colorimetry;
  std::optional<std::string> mastering_display;
  std::optional<std::string> content_light_level;
  std::optional<std::uint32_t> color_transfer_code;
  std::optional<std::uint32_t> color_primaries_code;
  std::optional<std::uint32_t> color_space_code;
  std::optional<std::uint32_t> color_range_code;
  double fps = 0.0;
  fps_state::FrameRateInfo frame_rate;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> bit_depth;
  BFrames has_bframes = BFrames::Undetermined;  // undetermined is reported as true
  std::optional<AudioProbeInfo> audio;
  double duration = 0.0;  // seconds, 0 when unknown
};

// The "video" object of a probe reply (keys sorted).
nlohmann::json video_json(const MediaProbeInfo& info);
// {"audio": null or {...}, "duration": seconds, "video": {...}}.
nlohmann::json probe_info_json(const MediaProbeInfo& info);

inline constexpr std::chrono::seconds kProbeTimeout{13};
inline constexpr std::chrono::seconds kPreviewTimeout{9};
inline constexpr std::uint64_t kMaxStuckJobs = 4;

// Probes the file ("Probe", at most 13 s).
Result<MediaProbeInfo> run_probe_with_watchdog(const std::string& path);
// The file's length in nanoseconds (0 when it cannot be told), read as the
// probe reads it ("Probe", at most 13 s): a source playing the file reports
// the same length as the probe.
Result<std::uint64_t> run_duration_probe_with_watchdog(const std::string& path);
// One JPEG of the picture at `position` seconds, scaled to width x height
// ("Preview", at most 9 s).
Result<std::vector<std::uint8_t>> run_preview_with_watchdog(const std::string& path, std::int32_t width,
                                                            std::int32_t height, double position);
// "file://" URI of a path, or "Invalid file path".
Result<std::string> path_to_file_uri(const std::string& path);

// The jobs themselves, on the calling thread.
Result<MediaProbeInfo> probe_media_file(const std::string& path);
Result<std::uint64_t> probe_duration(const std::string& path);
Result<std::vector<std::uint8_t>> extract_preview_frame(const std::string& path, std::int32_t width,
                                                        std::int32_t height, double position);

// Colour-range reader of a stream's codec data (the SPS VUI of H.264 and
// H.265), installed by the encoding subsystem: true = full range, false =
// limited, nothing = not told there.
using CodecDataRangeReader = std::function<std::optional<bool>(const GstCaps* caps)>;
void set_codec_data_range_reader(CodecDataRangeReader reader);

// Pieces of the probe, exposed for their tests.
std::string codec_short_name(const GstStructure* s);
struct ColourName {
  std::optional<std::string> name;
  std::optional<std::uint32_t> code;
};
ColourName transfer_name(GstVideoTransferFunction t);
ColourName primaries_name(GstVideoColorPrimaries p);
ColourName matrix_name(GstVideoColorMatrix m);
ColourName range_name(GstVideoColorRange r);
std::optional<std::string> pix_fmt_name(std::optional<std::uint8_t> bit_depth, const std::optional<std::string>& chroma,
                                        const MediaProbeInfo& colour);
// Smallest fraction close to a rate: 29.97 -> 30000/1001, 12.5 -> 25/2.
fps_state::Rational fps_to_fraction(double fps);
// The reported rate from the container's N/D and the scanned rate.
struct RateChoice {
  fps_state::FrameRateInfo info;
  double fps = 0.0;
};
RateChoice choose_frame_rate(std::int32_t num, std::int32_t den, std::optional<double> scanned);

// ---- watchdog -------------------------------------------------------------

// Watchdog-abandoned jobs still running, shared by probes and previews.
std::uint64_t stuck_jobs();

namespace detail {
struct JobState;
// Starts `body` on a thread named "media-probe"; the error of a thread that
// cannot be started.
std::optional<Error> start_job(std::shared_ptr<JobState> state, std::function<void()> body);
std::shared_ptr<JobState> new_job();
void finish_job(const std::shared_ptr<JobState>& state);
// Marks the job abandoned (counting it as stuck unless it just finished).
void abandon_job(const std::shared_ptr<JobState>& state, std::string_view label, std::chrono::milliseconds timeout);
}  // namespace detail

// Runs `job` on its own thread and waits at most `timeout` for its result.
// Refused at once while kMaxStuckJobs or more jobs are stuck; a job that
// outlives the wait is left running and counted as stuck until it ends.
template <typename T>
Result<T> run_with_watchdog(std::string_view label, std::chrono::milliseconds timeout, std::function<Result<T>()> job) {
  if (stuck_jobs() >= kMaxStuckJobs) {
    return Error(fmt::format("{} unavailable: earlier probes are stuck, restart Zentor", label));
  }
  auto state = detail::new_job();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto result = promise->get_future();
  auto err = detail::start_job(state, [state, promise = std::move(promise), job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      // The job died: dropping the promise unset tells the waiter.
    }
    promise.reset();
    detail::finish_job(state);
  });
  if (err) return *err;
  if (result.wait_for(timeout) == std::future_status::ready) {
    try {
      return result.get();
    } catch (...) {
      return Error(fmt::format("{} failed", label));
    }
  }
  detail::abandon_job(state, label, timeout);
  return Error(fmt::format("{} timed out after {} s",
                           label, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

}  // namespace zentor::media_probe
