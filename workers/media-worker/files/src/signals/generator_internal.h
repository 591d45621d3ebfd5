// The generator table shared by the stream commands and the consumer
// commands: streams by id, each with its pipeline, tees and consumers.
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

#include "zentor/core/bus_watch.h"
#include "zentor/core/session_table.h"
#include "zentor/core/command.h"
#include "zentor/core/fps_state.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"
#include "zentor/files/generator.h"
#include "zentor/files/reference_signal.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::generator {

using encoding::ElementPtr;
using encoding::PadPtr;

using gst::ref_element;

// The parameters of a stream, read from generator-create or from a consumer
// command that creates its stream.
struct StreamParams {
  std::string stream_id;
  std::string pattern = "reference";
  bool bt2111 = false;
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  std::int64_t fps_num = 25;
  std::int64_t fps_den = 1;
  bool burn_in = true;
  bool audio_mute = false;
  bool global_tc = false;
  std::string start_tc = "01:00:00:00";
  std::string audio_wave = "sine";
  std::optional<double> audio_level_db;
  Json signal;  // as the command sent it
  reference_signal::ResolvedSignal resolved;

  std::uint32_t tc_fps() const { return timecode_rate(fps_num, fps_den); }
  double gain() const { return audio_gain(audio_mute, audio_level_db); }
};

// Reads and checks every key; the signal is parsed and validated.
Result<StreamParams> read_stream_params(const Params& p);

// "Missing streamId" unless a string.
Result<std::string> read_stream_id(const Params& p);

enum class ConsumerKind { Srt, Ndi, DeckLink, VexorRtp };

struct GeneratorConsumer {
  ConsumerKind kind = ConsumerKind::Srt;
  ElementPtr bin;
  ElementPtr video_tee;
  PadPtr video_pad;
  ElementPtr audio_tee;
  PadPtr audio_pad;
  fps_state::SharedFpsState fps;
  output_consumer::LastTimecode last_timecode;
  std::chrono::steady_clock::time_point added = std::chrono::steady_clock::now();
  ElementPtr srt_sink;
  std::uint64_t bitrate = 0;
};

// The "gen-reference-push" thread of a reference-chart stream.
struct ReferencePush {
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::atomic<std::uint64_t> pushed{0};
  };
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::thread thread;
  ElementPtr appsrc;
};

struct GeneratorStream {
  std::string id;
  std::string pattern;
  ElementPtr pipeline;
  ElementPtr video_tee;
  ElementPtr audio_tee;
  ElementPtr tone;
  std::map<std::string, GeneratorConsumer> consumers;
  lifecycle::Watch bus_watch;  // the bus reader of the pipeline
  std::unique_ptr<ReferencePush> push;
  reference_signal::ResolvedSignal signal;
  std::uint32_t max_fall = 1;
  Json signal_json;
  std::int32_t tc_offset = 0;
  std::uint32_t tc_rate = 25;
  std::int64_t fps_num = 25;
  std::int64_t fps_den = 1;
  bool bt2111 = false;
  bool hdr = false;
  bool pq = false;
  bool global_tc = false;

  GeneratorStream() = default;
  GeneratorStream(const GeneratorStream&) = delete;
  GeneratorStream& operator=(const GeneratorStream&) = delete;
  // Ends the push thread (and, with the members, the bus watch) of a
  // stream that was not stopped.
  ~GeneratorStream();

  // The signal as the command sent it, with the realised MaxFALL.
  Json realized_signal() const;
};

// The kind under which generators claim consumer ids (consumer_ids.h), so
// that no other source kind takes an id a generator output holds.
inline constexpr const char* kClaimKind = "generator";

// Streams by id, with the consumer index (each id claimed) and the stream
// ids whose pipeline is being built outside the lock.
struct GeneratorRegistry : lifecycle::SessionTable<GeneratorStream> {
  GeneratorRegistry() : SessionTable(kClaimKind) {}
};
GeneratorRegistry& registry();

// Builds and starts the pipeline of a stream starting at `tc_start`.
Result<std::unique_ptr<GeneratorStream>> create_generator_source(const StreamParams& params,
                                                                 const std::string& tc_start);

// With `lock` held on `reg`: the stream `stream_id`, created from the
// command's parameters (start timecode from startTc) when missing. The
// pipeline is built with the lock released (the stream id claimed
// meanwhile); the lock is held again on return.
Result<GeneratorStream*> ensure_generator_source(GeneratorRegistry& reg, std::unique_lock<std::mutex>& lock,
                                                 const std::string& stream_id, const Params& p);

// Stops a stream taken out of the table: the push thread, then the pipeline
// to NULL (the lifecycle's bounded stop, after the consumer teardowns still
// running in it) and the DeckLink outputs in it, then the bus reader.
void stop_stream(GeneratorStream& stream);

// Ends the push thread and waits for it.
void stop_reference_push(ReferencePush& push);

}  // namespace zentor::generator
