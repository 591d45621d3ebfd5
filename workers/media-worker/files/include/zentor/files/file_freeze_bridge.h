// The freeze bridge of an SRT output of a file source. The output never
// hangs on the file pipeline's tees: appsinks on the tees hand decoded frames
// and audio across to a pipeline of its own ("file_bridge_" + consumer id)
// that ends in the SRT output bin. While the file plays (Live) every frame is
// re-timed onto the bridge pipeline's clock; while it is paused, held or
// seeking (Paused) a thread re-sends the last frame at the frame rate and
// fills the audio with silence, so encoder, multiplexer and SRT connection
// never notice. Every return to Live asks the encoder for a keyframe.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::file_freeze_bridge {

enum class FreezeMode { Paused, Live };

struct FreezeShared;
class FileFreezeBridge;
// Dropping a bridge without its teardown releases it as it stands.
struct BridgeDeleter {
  void operator()(FileFreezeBridge* b) const;
};
using BridgePtr = std::unique_ptr<FileFreezeBridge, BridgeDeleter>;

// What the file source keeps of a bridge to switch its mode.
struct FreezeControl {
  std::string consumer_id;
  std::shared_ptr<FreezeShared> shared;
  std::shared_ptr<GstElement> video_src;  // the video appsrc
};

struct BridgeSettings {
  output_consumer::SrtOutputParams output;  // consumer id, tag, URL, codec, ... of the SRT output bin
  std::string source_id;
  std::optional<std::string> passphrase;  // only to keep it out of logs
  bool include_audio = false;
  std::shared_ptr<std::atomic<bool>> keep_pitch;  // the file source's flag
};

// Builds the bridge: SRT output bin, bridge pipeline (PLAYING), branches on
// the file tees and the freeze push thread. `audio_tee` may be null.
Result<BridgePtr> attach_freeze_bridge(GstElement* file_pipeline, GstElement* video_tee,
                                                               GstElement* audio_tee, std::uint32_t fps_num,
                                                               std::uint32_t fps_den, BridgeSettings settings);

FreezeControl control_handle(const FileFreezeBridge& bridge);
void set_freeze_mode(const FreezeControl& control, FreezeMode mode);
void request_keyframe(const FreezeControl& control);
// While on, the bridge keeps the picture it holds and takes none of the file
// until the flush of the seek the decode is about to make has passed it (or
// the hold is taken off).
void hold_for_seek(const FreezeControl& control, bool on);
bool is_frozen(const FreezeControl& control);

// Detaches the branches, stops the push thread and hands the bridge
// pipeline to a background thread. Never waits for the pipeline.
void teardown_freeze_bridge(BridgePtr bridge);
// Waits (at most 3 s) for the last teardown of `consumer_id` to finish.
void wait_prior_teardown(const std::string& consumer_id);

// What the statistics answer reads.
struct StatsHandle {
  std::shared_ptr<GstElement> srt_sink;
  fps_state::SharedFpsState fps;
  output_consumer::LastTimecode timecode;
  std::uint64_t bitrate = 0;
};
StatsHandle stats_handle(const FileFreezeBridge& bridge);
Json freeze_bridge_stats(const StatsHandle& handle, const std::string& consumer_id, std::uint64_t uptime_ms);

// The bridge pipeline (tests and diagnostics); a new reference.
GstElement* bridge_pipeline(const FileFreezeBridge& bridge);

// ---- The arithmetic of the bridge, for its tests ----

// max(den, 1) * 1e9 / max(num, 1), at least 1.
std::uint64_t frame_duration_ns(std::uint32_t fps_num, std::uint32_t fps_den);

struct SilenceChunk {
  std::uint64_t samples = 0;
  std::uint64_t duration_ns = 0;
  std::uint64_t bytes = 0;
};
// 1024 samples at 48 kHz worth of silence at `rate`.
SilenceChunk silence_chunk(std::uint32_t rate, std::uint32_t bytes_per_frame);

// Where a forwarded audio buffer lands after the audio cursor (end of the
// audio pushed so far) and its bridge time `pts`.
struct AudioPlacement {
  bool drop = false;
  std::uint64_t cut_bytes = 0;
  std::uint64_t pts = 0;
  std::uint64_t duration = 0;
  std::uint64_t new_cursor = 0;
};
AudioPlacement place_audio(std::uint64_t cursor, std::uint64_t pts, std::uint64_t duration, std::uint32_t rate,
                           std::uint32_t bytes_per_frame, std::uint64_t size);

// A downstream error text with the consumer's passphrase and every
// "passphrase=" value replaced by "***".
std::string redact_bus_text(const std::string& text, const std::optional<std::string>& passphrase);

}  // namespace zentor::file_freeze_bridge
