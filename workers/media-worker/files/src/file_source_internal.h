// The file source table shared by the pipeline, the transport, the consumer
// commands and the preview tap.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentor/colour/ocio.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/guarded.h"
#include "zentor/core/session_table.h"
#include "zentor/files/file_freeze_bridge.h"
#include "zentor/files/file_source.h"
#include "zentor/gst_owners.h"
#include "zentor/output_consumer.h"

namespace zentor::file_source {

using gst::ElementPtr;
using gst::PadPtr;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kUnset = UINT64_MAX;
inline constexpr const char* kVideoKeepAliveSink = "file-video-ka-sink";
inline constexpr const char* kAudioKeepAliveSink = "file-audio-ka-sink";

using gst::ref_element;

// A point in seconds as stored: not set (all ones) when absent, negative,
// infinite or NaN, else truncated nanoseconds (saturating).
std::uint64_t seconds_to_point(std::optional<double> seconds);
std::optional<double> point_to_seconds(std::uint64_t ns);

// The settings of the last "file-add-srt-consumer" (the preview tap takes
// its colour transform).
struct SrtConsumerRequest {
  std::string consumer_id;
  std::string source_id;
  std::string srt_url;
  std::shared_ptr<const colour::ocio::OcioTransform> transform;
};

// The cells a source shares with its decodebin handlers, its bus watch, its
// freeze bridges and the command threads.
struct SourceCells {
  std::atomic<bool> bus_stop{false};
  // Ends of file the bus reader saw, for the source's transport thread.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  int eos_pending = 0;
  std::atomic<bool> has_video{false}, has_audio{false};
  std::atomic<std::uint64_t> duration{0};
  std::atomic<std::uint32_t> fps_num{0}, fps_den{1}, width{0}, height{0};
  std::atomic<bool> loop_enabled{false};
  Guarded<std::optional<SrtConsumerRequest>> last_srt_request;
  std::atomic<bool> decode_playing{false};
  std::mutex control;  // serialises transport operations, EOS handling and the stop
  Guarded<std::optional<SteadyClock::time_point>> loop_guard;
  std::atomic<bool> eos_hold{false};
  Guarded<std::optional<SteadyClock::time_point>> out_guard;
  std::atomic<std::uint64_t> in_point{kUnset}, out_point{kUnset};
  std::atomic<double> speed{1.0};
  std::shared_ptr<std::atomic<bool>> keep_pitch = std::make_shared<std::atomic<bool>>(true);

  // The file's own time base: the stream time of its first picture (of its
  // first sound without pictures), which is position 0 for the host.
  std::atomic<std::uint64_t> first_video_stream_time{kUnset}, first_audio_stream_time{kUnset};
  std::atomic<std::uint64_t> origin{0};
  std::atomic<bool> origin_known{false};
  // The seek in flight (stream time; kUnset: none) and where the first
  // picture after the seek numbered landed_serial landed.
  std::atomic<std::uint64_t> seek_target{kUnset};
  std::atomic<std::uint64_t> seek_serial{0};
  std::atomic<std::uint64_t> landed_stream_time{kUnset};
  std::atomic<std::uint64_t> landed_serial{0};
  // After the seek numbered late_for (0: none), pictures more than
  // late_after past the target are held back (the seek is corrected)
  // instead of shown; the first one held back after the seek numbered
  // late_serial.
  std::atomic<std::uint64_t> late_for{0};
  std::atomic<std::uint64_t> late_after{kUnset};
  std::atomic<std::uint64_t> late_stream_time{kUnset};
  std::atomic<std::uint64_t> late_serial{0};
  // The seek numbered ended_serial ran into the end of the file before it
  // brought a picture.
  std::atomic<std::uint64_t> ended_serial{0};
  // The last seek sent to the decode: its event's sequence number (which
  // the flush it causes carries), rate, flags and start (stream time).
  struct SeekSent {
    guint32 seqnum = GST_SEQNUM_INVALID;
    double rate = 1.0;
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    std::uint64_t start = 0;
  };
  Guarded<std::optional<SeekSent>> seek_sent;
};
using CellsPtr = std::shared_ptr<SourceCells>;

// A DeckLink playout output hung on the tees.
struct DecklinkAttachment {
  ElementPtr bin;
  ElementPtr video_tee;
  PadPtr video_pad;
  ElementPtr audio_tee;
  PadPtr audio_pad;  // null without audio
  int device_number = -1;
};

struct FileConsumer {
  std::string id;
  file_freeze_bridge::BridgePtr bridge;
  std::unique_ptr<DecklinkAttachment> decklink;
  SteadyClock::time_point added = SteadyClock::now();
  // The bridge's switch, copied into every handle.
  std::optional<file_freeze_bridge::FreezeControl> control;
};

struct FileSource {
  std::string id;
  std::string path;
  ElementPtr pipeline;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  std::map<std::string, FileConsumer> consumers;
  CellsPtr cells = std::make_shared<SourceCells>();
  lifecycle::Watch bus_watch;
  std::thread transport_thread;
  // The pipeline went through the bounded stop (it is never stopped twice).
  bool stopped = false;

  FileSource() = default;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Ends the bus watch and joins the transport thread; a source dropped
  // without its stop is stopped here first. Its pipeline is never released
  // out of NULL: released in PAUSED, its elements would go to NULL from the
  // decode down, each waiting for a streaming thread held up by a sink
  // still waiting for its preroll.
  ~FileSource();
};
using SourcePtr = std::unique_ptr<FileSource>;

// The kind under which file sources claim consumer ids (consumer_ids.h); a
// refusal names the holding source by its bare id.
inline constexpr const char* kClaimKind = "file";

// Sources by id, with the consumer index (each id claimed) and the source
// ids whose pipeline is being built outside the lock.
struct Registry : lifecycle::SessionTable<FileSource> {
  Registry() : SessionTable(kClaimKind) {}
};
Registry& registry();

// The source an id names (source id, else consumer id); the caller holds the
// registry lock.
FileSource* resolve_locked(Registry& reg, const std::string& id);

// What a transport operation works on, copied under the registry lock.
struct FileSourceHandle {
  std::string id;
  std::vector<file_freeze_bridge::FreezeControl> bridges;
  ElementPtr pipeline;
  CellsPtr cells;
};
std::optional<FileSourceHandle> take_handle(const std::string& id);

// Builds and prerolls a source (PAUSED, decode not playing).
Result<SourcePtr> create_file_source(const std::string& id, const std::string& path, const char* base_caps);

// Under the control lock: bus watch off, pipeline to NULL through the
// bounded stop, DeckLink outputs released. Once per source; later calls do
// nothing.
void stop_source(FileSource& source);
// The same without the log line of a stop the host asked for (a source that
// failed to start, or one released without its stop).
void stop_pipeline_of(FileSource& source);

// A consumer taken out of its source, with what its teardown needs.
struct DetachedConsumer {
  FileConsumer consumer;
  ElementPtr pipeline, video_tee, audio_tee;
  std::optional<output_consumer::TeardownSignal> signal;
};
// Moves the consumers out of a source already taken out of the table (their
// ids were given back with it).
std::vector<DetachedConsumer> take_consumers(FileSource& source);
void teardown_consumer(DetachedConsumer c);
void teardown_consumers_and_wait(std::vector<DetachedConsumer> list);

// ---- Transport internals ----
void wait_pipeline_settled(const FileSourceHandle& h);
// The stream time of position 0 (0 until the first picture, or sound, has
// come through; a preroll that timed out learns it later).
std::uint64_t origin_of(SourceCells& cells);
// The decode position in the file's stream time, and as the host counts it
// (from the first picture).
std::optional<std::uint64_t> stream_position(GstElement* pipeline);
std::optional<std::uint64_t> decode_position(GstElement* pipeline, SourceCells& cells);
// Clips the decode to, and records the landing of, each seek (on the tees'
// inputs).
void install_seek_landing_probe(GstPad* pad, CellsPtr cells, bool video);
// Gives a demultiplexer's source pad, right after each flush of a seek the
// decode sent, the segment that seek asks for, to go ahead of the pad's
// next data unless the demultiplexer sends its own first.
void install_seek_segment_keeper(GstPad* pad, CellsPtr cells);
// One flushing seek of the decode to `position_ns` (host time) that ends at
// the target: the result says where the first picture landed (host time),
// when one arrived. The caller holds the control lock and the pipeline is
// not PLAYING.
struct Landing {
  bool sought = false;
  // Where the decode was seen to land; none while that is not known.
  std::optional<std::uint64_t> landed;
  bool on_target = false;  // within a frame of the position asked for
  seek_accuracy::SeekFlagSet flags = seek_accuracy::SeekFlagSet::FlushAccurate;
};
Landing seek_and_land(const std::string& id, GstElement* pipeline, SourceCells& cells, std::uint64_t position_ns,
                      double rate);
// The caller holds the control lock. `landing`, when given, receives where
// the seek landed.
Result<void> seek_decode(const FileSourceHandle& h, std::uint64_t position_ns, double rate,
                         Landing* landing = nullptr);
void enter_eos_hold(const FileSourceHandle& h);
void hold_at_end(const FileSourceHandle& h);
void restart_file_loop(const FileSourceHandle& h);
void handle_file_out_point(const FileSourceHandle& h);
void freeze_bridges(const FileSourceHandle& h);
void release_bridges(const FileSourceHandle& h);
void request_bridge_keyframes(const FileSourceHandle& h);
void hold_bridges_for_seek(const FileSourceHandle& h, bool on);

// What the loop-restart guard decides at an end of stream.
enum class LoopDecision { Restart, Duplicate, NoProgress };
LoopDecision decide_loop_restart(std::optional<SteadyClock::time_point> last, SteadyClock::time_point now,
                                 std::uint64_t duration_ns, std::uint64_t in_point_ns, double speed);

// What the decoder choice answers for one candidate decoder.
enum class DecoderAnswer { Try, TrySystemMemory, Skip };
struct DecoderCandidate {
  bool video_decoder = false;
  bool high_bit_depth = false;    // more than 8 bits
  bool full_range = false;
  bool lists_high_depth_formats = false;  // P010_10LE, P012_LE, I420_10LE, I422_10LE or Y444_10LE out
  bool is_vtdec = false;
  bool software_alternative = false;  // another video decoder (rank >= marginal) takes the caps
};
DecoderAnswer decide_decoder(const DecoderCandidate& c);

// The seek-trace probe installed under ZENTOR_FLOW_DEBUG.
void install_seek_trace_probe(GstPad* pad, const std::string& label);

// The bus of a source, read by the worker's bus reader (errors logged, ends
// of file handed on), and its transport thread, which restarts a loop at
// the end of the file and checks the out-point every 40 ms: seeks that must
// not hold up the bus reader.
void start_bus_watch(FileSource& source);
// Ends both (the thread is joined); the caller does not hold the source's
// control lock.
void end_bus_watch(FileSource& source);

// The preview tap of a source leaves with it.
void detach_preview_of(const std::string& source_id);

bool flow_debug_enabled();

}  // namespace zentor::file_source
