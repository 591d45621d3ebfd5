// Coded-colour tracking of an SRT input: a side branch of the input pipeline
// demultiplexes the transport stream a second time and parses the coded video
// without decoding it, so the host learns the colour description (coded caps,
// decoded caps, SPS VUI colour, HDR SEI) the incoming stream carries, as
// "srt-colour-metadata" events.
//
// The tracking works in epochs: a gap of three seconds or more, a
// discontinuity or a removed SRT connection starts a new epoch, clears what
// was known and closes the colour branch until the first buffer of the new
// epoch reaches it; the branch is flushed then, so nothing of an old stream
// is parsed into the new description.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/result.h"

namespace zentor::srt_source {

// What is known of the incoming video's colour. Each part is reported under
// the event key of the same name.
struct CodedColourState {
  std::optional<std::string> caps;        // coded stream caps (demuxer pad)
  std::optional<std::string> video_caps;  // decoded video caps
  std::optional<Json> vui;                // from the last SPS read
  std::optional<Json> sei;                // HDR SEI seen since the SPS colour last changed

  bool empty() const { return !caps && !video_caps && !vui && !sei; }
  void clear() { *this = CodedColourState{}; }
  bool operator==(const CodedColourState&) const = default;
};

enum class CodedCodec { H264, H265 };

// Reads one parsed byte-stream access unit into `state`: SPS colour
// descriptions (a changed one clears "sei") and HDR SEI payloads (144:
// content light level, 137: mastering display).
void read_coded_colour_description(CodedCodec codec, std::span<const std::uint8_t> au, CodedColourState& state);

// Reads SEI messages from an unescaped SEI payload (after the NAL header)
// into `sei`.
void read_hdr_sei(std::span<const std::uint8_t> rbsp, Json& sei);

// The "srt-colour-metadata" event object.
Json colour_event_json(const CodedColourState& state, const std::string& source_id, std::uint64_t instance,
                       std::uint64_t generation, const std::string& state_name, std::int64_t detected_at_ms);

// Registers the epoch mark meta (once per process).
void register_epoch_meta();
inline constexpr const char* kEpochMetaName = "zentor-srt-coded-colour-epoch";

using EventSink = std::function<void(std::string line)>;

// The colour tracking of one input. Shared by the input's probes, pad
// handlers and bus watch. It holds no references to the pipeline's
// elements: they live as long as the pipeline, and so do the callbacks that
// use them.
class ColourTracker : public std::enable_shared_from_this<ColourTracker> {
 public:
  using Clock = std::chrono::steady_clock;

  ColourTracker(std::string source_id, std::uint64_t instance, EventSink sink);

  struct Elements {
    GstElement* pipeline = nullptr;
    GstElement* gate = nullptr;  // "srt-colour-gate"
    GstElement* h264parse = nullptr;
    GstElement* h265parse = nullptr;
  };
  // Installs the parse probes on both parsers and the demuxer pad handlers.
  Result<void> install_branch(const Elements& elements, GstElement* demux);
  // The epoch mark on srtsrc's source pad, the gate on the ts tee's sink pad.
  Result<void> install_epoch_probes(GstElement* srtsrc, GstElement* ts_tee);
  // The decoded-video caps probe on a video pad of the decoder.
  void install_decoded_caps_probe(GstPad* pad);

  // srtsrc said its connection went away.
  void on_connection_removed() { connection_removed_.store(true); }
  // Run once per pass of the bus watch.
  void stall_check();
  // The input is stopping: pad handlers stop rearranging the branch.
  void set_stopping() { stopping_.store(true); }

  // For tests and statistics.
  std::uint64_t generation() const { return generation_.load(); }
  std::uint64_t epoch() const { return epoch_.load(); }
  bool quarantined() const { return quarantined_.load(); }
  CodedColourState snapshot();

 private:
  struct Link {
    GstPad* demux_pad;    // one reference
    GstPad* parser_sink;  // one reference
  };
  struct Drain {
    GstPad* demux_pad;               // one reference
    GstElement* sink;                // one reference
    GstPad* parser_sink = nullptr;   // one reference or null
  };
  enum class LinkOutcome { Linked, Busy };

  static GstPadProbeReturn mark_probe(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn gate_probe(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn parse_probe_h264(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn parse_probe_h265(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn decoded_caps_probe(GstPad*, GstPadProbeInfo*, gpointer);
  static void demux_pad_added(GstElement*, GstPad*, gpointer);
  static void demux_pad_removed(GstElement*, GstPad*, gpointer);

  GstPadProbeReturn on_mark(GstPadProbeInfo* info);
  GstPadProbeReturn on_gate(GstPad* pad, GstPadProbeInfo* info);
  void on_parsed(CodedCodec codec, GstBuffer* buf);
  void on_pad_added(GstPad* pad);
  void on_pad_removed(GstPad* pad);

  // Callers hold state_mu_.
  void report_locked(std::uint64_t generation);
  void emit_locked(const std::string& state_name, std::uint64_t generation);
  void reset_locked();
  void report_unavailable(std::uint64_t epoch);
  // Callers hold state_mu_ and timer_mu_. True when it reset a non-empty state.
  bool throttled_reset_locked(bool force, Clock::time_point now);

  Result<LinkOutcome> try_link_parser(GstPad* pad, GstPad* parser_sink);
  Result<void> attach_parser(GstPad* pad, GstPad* parser_sink);  // takes both table locks
  Result<void> add_drain_locked(GstPad* pad, GstPad* parser_sink);  // caller holds drains_mu_
  void remove_drain(Drain& d);
  GstPad* parser_sink_for(const char* media);  // new reference or null

  std::string source_id_;
  std::uint64_t instance_;
  EventSink sink_;
  Elements el_{};

  std::mutex state_mu_;
  CodedColourState state_;
  std::mutex pending_mu_;
  std::optional<std::string> pending_caps_;
  std::atomic<std::uint64_t> generation_{1};
  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<bool> quarantined_{false};
  std::atomic<std::uint64_t> last_unavailable_{0};
  std::atomic<bool> connection_removed_{false};
  std::atomic<bool> stopping_{false};
  std::mutex timer_mu_;
  std::optional<Clock::time_point> last_buffer_;

  std::mutex links_mu_;
  std::vector<Link> links_;
  std::mutex drains_mu_;
  std::vector<Drain> drains_;

 public:
  ~ColourTracker();
};

}  // namespace zentor::srt_source
