// File sources: one media file per source id decoded in real time into a
// pipeline whose video and audio end in tees, so that output consumers and a
// preview tap hang off one decode while the transport seeks, pauses, loops
// and changes speed. Every operation below that takes an id accepts the
// source id or the id of one of its consumers.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/core/result.h"

namespace zentor::frame_server {
struct PreviewSender;
}

namespace zentor::file_source {

// ---- Commands ----
HandlerResult start_file_source(const Params& p);        // "file-source-start"
HandlerResult stop_file_source(const Params& p);         // "file-source-stop"
HandlerResult add_file_srt_consumer(const Params& p);    // "file-add-srt-consumer"
HandlerResult add_file_decklink_consumer(const Params& p);  // "file-add-decklink-sink-consumer"
HandlerResult remove_file_consumer(const Params& p);     // "file-remove-consumer"

// The file source's answer to "srt-consumer-stats": nothing for an id it
// does not know or for a consumer without a freeze bridge.
std::optional<Json> file_consumer_stats(const std::string& consumer_id);

// Shutdown: tears every consumer down and stops every source.
void cleanup_all_file_sources();

// The status object of a source (keys sorted), nothing for an unknown id.
std::optional<Json> file_source_status(const std::string& id);

// ---- Transport (the worker core mirrors its play clock through these) ----
// Each returns false, and does nothing, when the id names no source.
bool mirror_seek(const std::string& id, double seconds);
// The same seek, telling what came of it: none when the id names no source.
struct MirrorSeekOutcome {
  bool sought = false;           // the decode took the seek
  std::optional<double> landed;  // where its first picture was seen (seconds); none while unseen
  bool on_target = false;        // that picture is within a frame of the position asked for
};
std::optional<MirrorSeekOutcome> mirror_seek_outcome(const std::string& id, double seconds);
bool mirror_set_speed(const std::string& id, double speed);  // 0 means 1.0
// "play", "pause" or "stop"; any other action returns false.
bool mirror_playback_control(const std::string& id, std::string_view action);
// Absent, negative, infinite or NaN points are "not set".
bool mirror_set_in_out(const std::string& id, std::optional<double> in, std::optional<double> out);
bool mirror_set_loop(const std::string& id, bool enabled);
bool mirror_set_keep_pitch(const std::string& id, bool keep);

struct FileSourceMirrorState {
  std::string source_id;
  std::string file_path;
  double position = 0.0;  // seconds; 0 when it cannot be read
  bool decode_playing = false;
  bool has_consumers = false;
  bool loop_enabled = false;
};
std::optional<FileSourceMirrorState> mirror_state(const std::string& id);

// ---- Preview tap ----
// A scaled RGB copy of the source's own decode handed to the preview frame
// sender of the worker core. True when a tap is in place afterwards.
bool attach_file_preview(const std::string& id, std::uint32_t width, std::uint32_t height,
                         const frame_server::PreviewSender& sender);
// Hands the newest frame to the sender; true when one was handed over.
bool send_preview_frame(const std::string& id);
bool detach_file_preview(const std::string& id);
// A tap exists for the source and is bound to its current pipeline.
bool preview_is_current(const std::string& id);
// After the source of `id` (re)started: moves the preview server of that id
// onto the source's decode through the tap.
void upgrade_preview(const std::string& id, const main::TransportView& state);

}  // namespace zentor::file_source

namespace zentor::seek_accuracy {

enum class SeekFlagSet { FlushAccurate, FlushKeyUnit };
// "FLUSH | ACCURATE" / "FLUSH | KEY_UNIT".
std::string_view flag_set_name(SeekFlagSet f);

// One flushing SET seek to `position_ns` with no stop, at `rate` (as given).
bool seek_with_flags(GstElement* element, std::uint64_t position_ns, double rate, SeekFlagSet set);

// Seeks `element` to `position_ns` at `rate` (0 means 1.0): accurately first,
// to a keyframe when that fails. Nothing else (no settle, no state change).
Result<SeekFlagSet> seek_accurate_or_key_unit(GstElement* element, std::uint64_t position_ns, double rate);

}  // namespace zentor::seek_accuracy
