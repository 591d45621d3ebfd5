// The preview frame server: per consumer id, a WebSocket endpoint on an
// ephemeral loopback port that pushes the newest preview frame of a media
// file to the host, one JPEG per binary message, to one client at a time.
//
// Frames come either from the server's own small decode pipeline of the file
// or, when a file source already decodes that file for the outputs, from the
// file source's preview tap, which hands its RGB frames to
// `publish_preview_jpeg` through a `PreviewSender` (shared decode).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentor/core/bus_watch.h"
#include "zentor/core/guarded.h"
#include "zentor/core/owners.h"
#include "zentor/core/result.h"

namespace zentor::frame_server {

// One encoded frame and its presentation time (nanoseconds, 0 = none).
struct Frame {
  std::vector<std::uint8_t> jpeg;
  std::uint64_t pts_ns = 0;
};

// The one-slot hand-over between the producers (streaming threads) and the
// client thread: posting replaces whatever waits there (the newest frame
// wins) and wakes the client.
class FrameMailbox {
 public:
  void post(Frame frame);
  // Takes the waiting frame, if any, without blocking.
  std::optional<Frame> take();
  // Waits until a frame is there and takes it; nothing once closed.
  std::optional<Frame> wait_take();
  // The same for at most `limit`; `closed` says why nothing came.
  std::optional<Frame> wait_take_for(std::chrono::milliseconds limit, bool& closed);
  void clear();
  // Wakes every waiter for good; later posts are dropped.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Frame> slot_;
  bool closed_ = false;
};

// What a frame server shares with its producers and its client thread.
// Positions are nanoseconds, 0 = none/unknown.
struct SharedCells {
  std::atomic<bool> active{false};  // frames are produced and published only while true
  FrameMailbox mailbox;
  std::atomic<std::uint64_t> position_ns{0};  // PTS of the last frame that reached the preview
  std::atomic<std::uint64_t> pending_target_ns{0};
  std::atomic<bool> served{false};
  std::atomic<std::uint64_t> last_sent_ns{0};  // PTS of the last frame the client received
  std::atomic<double> speed{1.0};
};

// The handle a file source's preview tap keeps to feed a frame server in
// shared decode. Copies share the cells.
struct PreviewSender {
  std::shared_ptr<SharedCells> cells;
  std::uint16_t width = 0;  // preview size the tap was attached with
  std::uint16_t height = 0;
};

// JPEG-encodes one RGB frame (quality 60) and posts it to the sender's
// mailbox. `stride` is the distance in bytes from one row to the next:
// GStreamer pads RGB rows to a multiple of 4 bytes, so a width that is not a
// multiple of 4 has rows longer than width x 3. Does nothing while the server
// is inactive. With a pending target position only the first frame whose PTS
// lies within [target - 8 ms, target + 60 ms] is published (and marks the
// request served); otherwise every frame is, and a present PTS is stored as
// the server's position. Runs on the caller's (streaming) thread and touches
// only the shared cells. A frame the encoder refuses is dropped.
void publish_preview_jpeg(const PreviewSender& sender, const std::uint8_t* rgb, std::size_t size, std::uint16_t width,
                          std::uint16_t height, std::size_t stride, std::optional<std::uint64_t> pts_ns);

// The preview tap's appsink callbacks in one call: maps the sample's RGB
// frame by its caps (row stride included) and publishes it with the buffer's
// PTS. GST_FLOW_ERROR for a sample without buffer or usable caps, or a buffer
// that cannot be mapped; GST_FLOW_OK otherwise.
GstFlowReturn publish_preview_sample(const PreviewSender& sender, GstSample* sample);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// Fits w x h into the box: unknown size gives the box; a size that fits is
// kept; otherwise scaled down with the width a multiple of 4 (at least 4) and
// the height a multiple of 2 (at least 2).
Size fit_preview_size(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h);

// One consumer's preview frame server. Not internally locked: callers hold
// its own lock (`hold()`) around every call. The frame-server table (below)
// only finds it: its decode's seeks and state changes run with that table
// released, so one consumer's preview stuck in a seek holds up no other.
class FrameServer {
 public:
  // Binds 127.0.0.1:0 and starts the client thread.
  static Result<std::unique_ptr<FrameServer>> create();
  // Shuts down, closes the listening port and ends the client thread.
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The server's own lock, held around every other call.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(calls_); }

  // Own decode of `path` (a path or a file:// URI) at width x height (1280 x
  // 720 when either is 0, else fitted into 1920 x 1080); stops what ran before.
  Result<void> start(const std::string& path, std::uint32_t width, std::uint32_t height);
  // Shared decode: frames come through `sender_handles()` from a file source.
  void attach_shared_decode(const std::string& path);
  void detach_shared_decode();
  // An own pipeline or shared decode, active, on this path.
  bool is_serving(const std::string& path) const;
  PreviewSender sender_handles() const;

  void play();
  void pause();
  // A scrub: skipped when it lands within 0.05 s of the last seek target
  // sooner than 80 ms (speed < 0.5) or 150 ms after the last seek.
  void seek_debounced(double seconds);
  void seek_now(double seconds);
  // Seeks; a paused own pipeline then shows the frame it prerolls there.
  void seek_and_show(double seconds);
  void set_speed(double speed);

  std::optional<double> reported_position() const;
  std::optional<double> last_sent_position() const;

  void stop();
  void shutdown();

  bool shared_decode() const { return shared_decode_; }
  bool has_pipeline() const { return pipeline_ != nullptr; }
  // The own decode's pipeline, none in shared decode or when idle.
  GstElement* own_pipeline() const { return pipeline_; }
  bool paused() const { return paused_position_.has_value(); }
  // True when the own pipeline refused the last seek asked of it (it had not
  // prerolled yet): the preview is not where it was asked to be.
  bool last_seek_refused() const { return last_seek_refused_; }
  // True while the own pipeline is still on its way to the state last asked
  // of it (prerolling); asked without waiting.
  bool prerolling() const;
  const std::optional<std::string>& file_path() const { return path_; }
  // Token of the deferred seek that aligns a fresh own decode with the
  // file transport; 0 = none pending.
  std::uint64_t deferred_seek_token() const { return deferred_token_; }
  void set_deferred_seek_token(std::uint64_t token) { deferred_token_ = token; }

 private:
  class Listener;
  FrameServer(std::unique_ptr<Listener> listener, std::uint16_t port);
  void seek(double seconds, bool force);
  void rate_seek(bool play_after, double seconds, double speed);
  double current_position() const;

  std::optional<double> paused_position_;
  std::optional<std::string> path_;
  std::chrono::steady_clock::time_point last_seek_;
  std::shared_ptr<SharedCells> cells_;
  GstElement* pipeline_ = nullptr;  // own decode, owned
  lifecycle::Watch bus_watch_;      // of the own decode
  double last_seek_target_ = -1.0;
  bool last_seek_refused_ = false;
  std::uint64_t deferred_token_ = 0;
  std::uint16_t port_ = 0;
  bool shared_decode_ = false;
  std::unique_ptr<Listener> listener_;
  std::mutex calls_;
};

// The process-wide frame-server table, consumer id -> server. Created on
// first use, never destroyed. Lock order: a consumer lock, then an owner's
// table (row providers or file transports), then this one. A server's own
// lock is never taken with this table locked: a caller takes a reference to
// the server under it (`find`), lets go of it, and then holds the server.
// A server taken out of the table meanwhile lives on for the callers that
// still hold it; what they do lands on that server alone.
using ServerPtr = std::shared_ptr<FrameServer>;
using Table = std::map<std::string, ServerPtr, std::less<>>;
Guarded<Table>& table();
// The server of `id`, if any (the table is locked only for the look-up).
ServerPtr find(const std::string& id);

// Next deferred-seek token (the first is 1).
std::uint64_t next_deferred_seek_token();

// After an own-decode start for `id` on `file` that took `token`: on a
// thread of its own, waits (up to 25 attempts, about 2 s) until that server
// serves the file, then brings it to where the file transport of `id`
// stands (`transport` reads it; nothing when there is none): speed, then
// seek and play, or seek-and-show and pause. A decode that refuses the seek
// while it is still prerolling is waited for, its waits not counted as
// attempts, for at most kDeferredPrerollLimit from the start. Ends silently
// when the server is gone or a later start replaced the token; clears the
// token when it applies or gives up.
inline constexpr std::chrono::seconds kDeferredPrerollLimit{10};
using TransportLookup = std::function<std::optional<main::TransportView>(const std::string& id)>;
void start_deferred_seek(const std::string& id, const std::string& file, std::uint64_t token,
                         TransportLookup transport);

// The file source's preview tap as the preview upgrade uses it.
struct FilePreviewTap {
  // The tap exists and is bound to the source's current decode pipeline.
  std::function<bool(const std::string& id)> is_current;
  // Attaches (or keeps) the tap at width x height feeding `sender`.
  std::function<bool(const std::string& id, std::uint32_t width, std::uint32_t height, PreviewSender sender)> attach;
};

// After a file source of `id` (re)started: moves that id's preview server
// onto the source's decode when it runs its own pipeline or its tap was
// orphaned by a rebuilt source, and brings it to the transport's position,
// speed and play state. Finds and holds the server itself (the caller holds
// no table lock); a server replaced while the tap was attached is left
// alone. Nothing happens without a server.
void upgrade_to_shared_decode(const std::string& id, const main::TransportView& state, const FilePreviewTap& tap);

}  // namespace zentor::frame_server
