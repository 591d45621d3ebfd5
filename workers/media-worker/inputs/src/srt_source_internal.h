// The SRT input table shared by the pipeline code and the consumer commands.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zentor/core/bus_watch.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/guarded.h"
#include "zentor/core/session_table.h"
#include "zentor/encoding/gst_owners.h"
#include "zentor/inputs/srt_colour.h"
#include "zentor/inputs/srt_source.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::srt_source {

using encoding::ElementPtr;
using encoding::PadPtr;

using gst::ref_element;

// The kind under which SRT inputs claim consumer ids (consumer_ids.h).
inline constexpr const char* kClaimKind = "srt";

enum class ConsumerKind { SrtTranscode, SrtPassThrough, Ndi, DecklinkSink, VexorRtp };

// What a pass-through output's queue dropped because its destination could
// not take the stream as fast as it arrived.
struct PassThroughDrops {
  std::function<std::uint64_t()> count = [] { return std::uint64_t{0}; };
};

struct ConsumerRecord {
  ConsumerKind kind = ConsumerKind::SrtTranscode;
  ElementPtr bin;
  ElementPtr video_tee;  // the tee the video (or transport-stream) pad belongs to
  PadPtr video_pad;
  ElementPtr audio_tee;
  PadPtr audio_pad;
  std::string state = "running";
  std::chrono::steady_clock::time_point added = std::chrono::steady_clock::now();
  ElementPtr srt_sink;
  std::uint64_t bitrate = 0;
  fps_state::SharedFpsState fps;
  std::shared_ptr<Guarded<std::optional<std::string>>> last_timecode;
  std::shared_ptr<output_consumer::FrameMeter> frames_out;  // SRT transcode outputs
  std::shared_ptr<PassThroughDrops> pass_through_drops;     // SRT pass-through outputs
  std::shared_ptr<output_consumer::FrameMeter> frames_encoded;  // SRT transcode outputs
  // DeckLink sinks: the card and its mode.
  std::optional<std::int32_t> device_number;
  std::string mode;
};

class InputStatus;
class SilenceFeeder;
class ClockDriftFollower;

struct SrtSource {
  std::string id;
  std::uint64_t instance = 0;
  ElementPtr pipeline;
  ElementPtr srtsrc;
  ElementPtr ts_tee;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  std::map<std::string, ConsumerRecord> consumers;
  std::shared_ptr<ColourTracker> colour;
  std::shared_ptr<InputStatus> status;    // the connection as the host sees it
  std::shared_ptr<SilenceFeeder> silence;  // audio for a stream without audio
  std::shared_ptr<ClockDriftFollower> drift;  // keeps the streams on the pipeline clock
  // The decoded pictures the input delivers: their rate from the caps, and
  // how many a second really come.
  fps_state::SharedFpsState input_fps;
  std::shared_ptr<output_consumer::FrameMeter> input_frames;
  lifecycle::Watch bus_watch;   // the pipeline's messages
  lifecycle::Watch bus_checks;  // the stall and rate checks
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  SrtSource() = default;
  SrtSource(const SrtSource&) = delete;
  SrtSource& operator=(const SrtSource&) = delete;
  // Releasing an input that was not stopped stops it (bounded, no permit).
  ~SrtSource();
};
using SourcePtr = std::unique_ptr<SrtSource>;

// Inputs by source key, with the consumer ids they carry. The consumer-id
// table names an input by its key as it is.
struct Registry : lifecycle::SessionTable<SrtSource> {
  Registry() : SessionTable(kClaimKind) {}
};
Registry& registry();

// Builds and starts an input pipeline; `url` is the resolved source URL.
// Runs with no table lock held (its pipeline goes to PLAYING); the caller
// commits it under a claim on its key.
Result<SourcePtr> create_srt_source(const std::string& id, const std::string& url,
                                    const std::optional<std::string>& passphrase, std::uint32_t latency_ms);

// Sets the pipeline to NULL within 2 s, holding `permit` until it got there
// (or for the rest of the process when it never does).
Result<void> stop_srt_source_bounded(SrtSource& source, PermitPtr permit);

// Where the colour events go (the host's output by default).
void set_colour_event_sink(EventSink sink);

}  // namespace zentor::srt_source

namespace zentor::srt_source {
// Releases the DeckLink playout devices inside a pipeline that reached NULL.
std::function<void(GstElement*)>& decklink_release_hook();
}  // namespace zentor::srt_source
