// What the session, its video chains and its signalling share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/gst_util.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/session_table.h"
#include "zentor/webrtc/ue_ps2.h"

namespace zentor::ue_ps2 {

using webrtc::ElementPtr;
using webrtc::PadPtr;

struct SrtEncoding {
  std::string codec = "h264";
  std::string profile = "low-latency-live";
  std::optional<std::string> h26x_profile;
  std::optional<std::string> preferred_encoder;
  std::optional<std::string> pixel_format;
  std::uint64_t bitrate = 5000000;
};

using Resolution = std::pair<std::uint32_t, std::uint32_t>;

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// The keyframe requests of one linked chain: a timer on the bus watch
// thread that runs while both the session's flag and its own are set.
struct KeyframeWorker {
  RunningFlag alive;
  lifecycle::Watch timer;
  std::string stopped_line;  // logged when it ends ("" for none)
};

// Elements added for incoming pads and the keyframe workers of their
// chains; a reset takes them all out.
struct DynamicElements {
  std::mutex mu;
  std::vector<ElementPtr> elements;
  std::vector<KeyframeWorker> workers;
  // The multiplexer pad the video goes into, kept for the session so that
  // the video keeps its PID across resets; empty until a chain asks.
  std::string mux_video_pad;
  void append(std::vector<ElementPtr> more) {
    std::lock_guard lk(mu);
    for (auto& e : more) elements.push_back(std::move(e));
  }
  void add_worker(KeyframeWorker w) {
    std::lock_guard lk(mu);
    workers.push_back(std::move(w));
  }
  // Ends every keyframe worker: no request is sent once this returned (but
  // for one in progress).
  void stop_workers() {
    std::vector<KeyframeWorker> taken;
    {
      std::lock_guard lk(mu);
      taken.swap(workers);
    }
    for (auto& w : taken) {
      w.alive->store(false, std::memory_order_relaxed);
      w.timer.reset();
      if (!w.stopped_line.empty()) log::line(w.stopped_line);
    }
  }
};

// A weak reference to an element: handlers never keep a session alive.
class WeakElement {
 public:
  explicit WeakElement(GstElement* e) { g_weak_ref_init(&ref_, e); }
  ~WeakElement() { g_weak_ref_clear(&ref_); }
  WeakElement(const WeakElement&) = delete;
  WeakElement& operator=(const WeakElement&) = delete;
  ElementPtr get() const { return ElementPtr(static_cast<GstElement*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_)))); }

 private:
  GWeakRef ref_;
};

struct UePs2Session {
  std::string pipeline_id;
  std::optional<SrtEncoding> encoding;
  ElementPtr pipeline;
  ElementPtr webrtcbin;
  GstElement* video_target = nullptr;  // the selector or the mux (owned by the pipeline)
  RunningFlag running;
  lifecycle::Watch bus_watch;
  std::shared_ptr<DynamicElements> dynamic;
  ElementPtr mux;
  ElementPtr ndi_selector;
  std::optional<Resolution> resolution;
  bool has_ndi_output = false;
  bool has_srt_output = false;

  UePs2Session() = default;
  UePs2Session(const UePs2Session&) = delete;
  UePs2Session& operator=(const UePs2Session&) = delete;
  ~UePs2Session();
  void stop();

 private:
  bool stopped_ = false;
};

// Sessions by pipeline id. A start, reset or stop claims the id and does its
// pipeline work outside the lock; every command for the id waits for it.
using SessionTable = lifecycle::SessionTable<UePs2Session>;
SessionTable& table();

// Signal handlers (signalling.cpp).
void connect_start_handlers(GstElement* webrtcbin, const std::string& id);
void connect_reset_handlers(GstElement* webrtcbin, const std::string& id);

// The pad-added handler (chains.cpp), in its start or after-reset form.
struct PadAddedInputs {
  GstElement* pipeline = nullptr;
  GstElement* selector = nullptr;  // may be null
  GstElement* mux = nullptr;       // may be null
  std::string pipeline_id;
  std::optional<SrtEncoding> encoding;
  RunningFlag running;
  std::shared_ptr<DynamicElements> dynamic;
  std::optional<Resolution> resolution;
};
void connect_pad_added(GstElement* webrtcbin, const PadAddedInputs& in, bool after_reset);

// Unlinks and releases every request pad of `target` (the multiplexer or
// the selector) that one of `feeders` feeds.
void release_request_pads(GstElement* target, const std::vector<ElementPtr>& feeders);

// "discard_" names: every "-" of the id becomes "_".
std::string sink_safe_id(const std::string& id);

}  // namespace zentor::ue_ps2
