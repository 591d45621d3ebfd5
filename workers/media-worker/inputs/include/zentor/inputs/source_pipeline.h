// Pieces the live-input source pipelines (AJA and DeckLink taps, DeckLink
// capture) are built from: a pipeline on the system clock, keep-alive
// branches and a flow log on the tees, a bus watch thread body, and the
// loopback tap that takes a card's video and audio from another local
// process as two GStreamer data-protocol streams.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "zentor/core/result.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/gst_owners.h"

namespace zentor::inputs {

// A new pipeline `name` on the system clock (null when it cannot be made).
GstElement* new_source_pipeline(const std::string& name);
// Creates the element of `spec` and adds it to `bin`, which owns it.
Result<GstElement*> add_element(GstElement* bin, encoding::pipeline::ElementSpec spec);
// Links the elements in order.
Result<void> link_chain(std::initializer_list<GstElement*> chain);
// A queue and a fakesink (no sync, no preroll) on a new pad of `tee`, so
// the tee flows without consumers. The first branch gets "src_0".
Result<void> add_keepalive_branch(GstElement* pipeline, GstElement* tee);
// Logs "[native-worker] 📊 <area> device <n> video frames flowing through
// tee: <count>" for every 60th buffer through the tee's "src_0".
Result<void> install_tee_flow_log(GstElement* tee, const std::string& area, std::uint32_t device);
// The text of the first error the pipeline posted ("state change failed"
// when none), for the reply of a failed start.
std::string first_error(GstElement* pipeline);

// A source's bus watch: pops messages (100 ms at a time) until `stop` is
// set; errors go to `error` (posting element, message, debug text),
// warnings are logged after `warning_prefix` (with their debug text in
// brackets when `warning_debug`), repeats folded.
struct BusHandlers {
  std::function<void(GstObject* from, const std::string& error, const std::string& debug)> error;
  std::string warning_prefix;
  bool warning_debug = false;
};
void run_bus_watch(gst::ElementPtr pipeline, std::shared_ptr<std::atomic<bool>> stop, const BusHandlers& handlers);

// The loopback tap of device <n>: "video-tcpclientsrc" (127.0.0.1, the video
// port) → "video-gdpdepay" → "videoconvert-before-tee" → "video-tee" and
// "audio-tcpclientsrc" → "audio-gdpdepay" → "audioconvert-before-tee" →
// "audioresample-before-tee" → "audio-capsfilter-before-tee" (48 kHz
// stereo) → "audio-tee", keep-alive branches on both tees and the flow log
// under `area`. Not started.
struct LoopbackTap {
  gst::ElementPtr pipeline;
  gst::ElementPtr video_depay;
  gst::ElementPtr video_tee;
  gst::ElementPtr audio_tee;
};
Result<LoopbackTap> build_loopback_tap(const std::string& pipeline_name, const std::string& area,
                                       std::uint32_t device, std::uint16_t video_port, std::uint16_t audio_port);

}  // namespace zentor::inputs
