// The frame server's state machine: idle, own decode (a small decode pipeline
// of the file that follows the transport with rate seeks) or shared decode
// (a file source's preview tap publishes the frames), and the publishing of
// RGB frames as JPEG into the one-slot mailbox.
#include "zentor/core/frame_server.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <cmath>
#include <thread>

#include "gst_pads.h"
#include "jpeg.h"
#include "listener.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/core/media_probe.h"
#include "zentor/gst_owners.h"

namespace zentor::frame_server {

namespace {

constexpr std::uint64_t kMs = 1'000'000;

std::uint64_t to_ns(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return static_cast<std::uint64_t>(seconds * 1e9);
}

// GStreamer does not accept a seek with rate 0, so a speed of 0 is taken as normal speed.
double effective_speed(double v) { return v == 0.0 ? 1.0 : v; }

// ---- own decode pipeline ------------------------------------------------

struct SampleContext {
  // A share of the cells, so they outlive the server if the appsink's callbacks are still around.
  std::shared_ptr<SharedCells> cells;
  std::uint64_t frames = 0;  // touched by the appsink's streaming thread only
};

// Takes over the sample's reference. A missing or unmappable sample is a flow error, which stops
// the stream; a frame that merely fails to encode is skipped and decoding goes on.
GstFlowReturn post_sample(SampleContext* ctx, GstSample* sample) {
  if (sample == nullptr) return GST_FLOW_ERROR;
  std::optional<std::vector<std::uint8_t>> jpeg;
  const bool mapped = with_rgb_frame(sample, [&](const std::uint8_t* data, std::size_t size, std::uint32_t w,
                                                 std::uint32_t h, std::size_t stride, std::optional<std::uint64_t>) {
    jpeg = encode_rgb_jpeg(data, size, w, h, stride);
  });
  gst_sample_unref(sample);
  if (!mapped) return GST_FLOW_ERROR;
  if (!jpeg) return GST_FLOW_OK;
  const std::uint64_t n = ctx->frames++;
  // Logs frames 0 to 4 and then each 300th, so a long playback does not flood the log.
  if (n < 5 || n % 300 == 0) log::linef("[frame_server] frame #{} size={}KB", n, jpeg->size() / 1024);
  // The frame carries time 0 here; with the own decode, the position comes from store_position
  // instead.
  ctx->cells->mailbox.post(Frame{std::move(*jpeg), 0});
  return GST_FLOW_OK;
}

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer user) {
  auto* ctx = static_cast<SampleContext*>(user);
  // Once the server is inactive, EOS tells the upstream elements to stop sending frames.
  if (!ctx->cells->active) return GST_FLOW_EOS;
  return post_sample(ctx, gst_app_sink_pull_sample(sink));
}

// The frame a paused pipeline prerolls after a seek is the one to show.
GstFlowReturn on_new_preroll(GstAppSink* sink, gpointer user) {
  auto* ctx = static_cast<SampleContext*>(user);
  if (!ctx->cells->active) return GST_FLOW_OK;
  // The zero timeout keeps the streaming thread from waiting, and finding no preroll frame is not
  // an error.
  GstSample* sample = gst_app_sink_try_pull_preroll(sink, 0);
  if (sample == nullptr) return GST_FLOW_OK;
  return post_sample(ctx, sample);
}

// Runs as a buffer enters the appsink, before the sink holds it for its display time. A buffer
// without a valid timestamp leaves the last position in place.
GstPadProbeReturn store_position(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* cells = static_cast<SharedCells*>(user);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf != nullptr && GST_BUFFER_PTS_IS_VALID(buf)) cells->position_ns = GST_BUFFER_PTS(buf);
  return GST_PAD_PROBE_OK;
}

// Belongs to the pad-added handler, which can run late. The weak references keep neither element
// alive and read as null once it is gone.
struct PadLinkContext {
  GWeakRef convert;
  GWeakRef vulkan;  // empty when vulkandownload is not installed
  PadLinkContext(GstElement* c, GstElement* v) {
    g_weak_ref_init(&convert, c);
    g_weak_ref_init(&vulkan, v);
  }
  ~PadLinkContext() {
    g_weak_ref_clear(&convert);
    g_weak_ref_clear(&vulkan);
  }
};

// Called for each pad uridecodebin exposes. The first video pad is led to videoconvert, through
// vulkandownload when its frames are in Vulkan memory; audio and further video pads stay unlinked.
void link_decoded_pad(GstElement*, GstPad* pad, gpointer user) {
  auto* ctx = static_cast<PadLinkContext*>(user);
  gst::CapsPtr caps = gst::pad_caps(pad);
  if (!gst::is_video(caps.get())) return;
  gst::ElementPtr convert(static_cast<GstElement*>(g_weak_ref_get(&ctx->convert)));
  if (!convert) return;
  gst::PadPtr convert_sink(gst_element_get_static_pad(convert.get(), "sink"));
  // A linked converter already has its video stream, so a second video pad is ignored.
  if (!convert_sink || gst_pad_is_linked(convert_sink.get())) return;

  GstCapsFeatures* features = gst_caps_get_features(caps.get(), 0);
  gst::ElementPtr vulkan;
  gst::PadPtr target;
  if (features != nullptr && gst_caps_features_contains(features, "memory:VulkanImage")) {
    vulkan.reset(static_cast<GstElement*>(g_weak_ref_get(&ctx->vulkan)));
    if (!vulkan) {
      log::line("[frame_server] VulkanImage decode requires vulkandownload, but the element is unavailable");
      return;
    }
    // The download element is joined to the converter first, so that frames have a way onward as
    // soon as the decoded pad is linked.
    if (!gst_element_link(vulkan.get(), convert.get())) return;
    target.reset(gst_element_get_static_pad(vulkan.get(), "sink"));
  } else {
    target = std::move(convert_sink);
  }
  if (!target || gst_pad_is_linked(target.get())) return;
  if (gst_pad_link(pad, target.get()) != GST_PAD_LINK_OK || !vulkan) return;
  // start() locked this element's state; now that it is in the path, it has to catch up with the
  // pipeline or it would refuse the frames.
  gst_element_set_locked_state(vulkan.get(), FALSE);
  if (!gst_element_sync_state_with_parent(vulkan.get())) {
    log::line("[frame_server] vulkandownload could not match the pipeline state: state change refused");
  }
}

// The decode pipeline's bus, read on the worker's bus watch thread.
void on_bus_message(GstMessage* msg) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
    log::line("[frame_server] EOS reached (handled by transport layer)");
  } else if (auto problem = lifecycle::read_problem(msg); problem && problem->error) {
    log::linef("[frame_server] pipeline error: {} ({})", problem->message.empty() ? "unknown" : problem->message,
               problem->debug);
  }
}

// Sets the pipeline to NULL, children whose state is locked (an unlinked
// vulkandownload) included, and drops it.
void stop_pipeline(GstElement* pipeline) {
  for (const auto& child : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(pipeline)))) {
    // A locked child does not follow its parent's state, and GStreamer wants an element in NULL
    // before its last reference goes.
    if (gst_element_is_locked_state(child.get())) {
      gst_element_set_locked_state(child.get(), FALSE);
      gst_element_set_state(child.get(), GST_STATE_NULL);
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

// A pipeline that failed to start is stopped on the reaper so that a wedged
// element cannot hold the command.
void stop_in_background(GstElement* pipeline) {
  lifecycle::reap("preview pipeline stop", [pipeline] {
    pthread_setname_np(pthread_self(), "frame-server-stop");
    stop_pipeline(pipeline);
  });
}

std::string element_error(const char* factory) { return fmt::format("{}: element could not be created", factory); }

}  // namespace

// ---- mailbox ------------------------------------------------------------

void FrameMailbox::post(Frame frame) {
  {
    std::lock_guard lock(mu_);
    // A late frame from a decoder must not refill a mailbox that has been closed.
    if (closed_) return;
    // Replaces a frame nobody has taken yet: a slow reader skips frames and gets the newest one
    // instead of falling behind.
    slot_ = std::move(frame);
  }
  cv_.notify_one();
}

std::optional<Frame> FrameMailbox::take() {
  std::lock_guard lock(mu_);
  std::optional<Frame> out = std::move(slot_);
  // Moving out of an optional leaves it holding a moved-from value, so without the reset the slot
  // would still look full.
  slot_.reset();
  return out;
}

// Blocks until there is a frame or the mailbox is closed; nullopt therefore means closed, whereas
// from take() it just means empty.
std::optional<Frame> FrameMailbox::wait_take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || slot_.has_value(); });
  if (closed_) return std::nullopt;
  std::optional<Frame> out = std::move(slot_);
  slot_.reset();
  return out;
}

// nullopt has two causes, which the closed flag tells apart: true after close(), false when the
// limit ran out without a frame.
std::optional<Frame> FrameMailbox::wait_take_for(std::chrono::milliseconds limit, bool& closed) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return closed_ || slot_.has_value(); });
  closed = closed_;
  if (closed_) return std::nullopt;
  std::optional<Frame> out = std::move(slot_);
  slot_.reset();
  return out;
}

void FrameMailbox::clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

// Wakes all waiting threads, since each of them has to see the end; an untaken frame is discarded.
void FrameMailbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
  }
  cv_.notify_all();
}

// ---- publishing -----------------------------------------------------------

void publish_preview_jpeg(const PreviewSender& sender, const std::uint8_t* rgb, std::size_t size, std::uint16_t width,
                          std::uint16_t height, std::size_t stride, std::optional<std::uint64_t> pts_ns) {
  if (!sender.cells) return;
  SharedCells& c = *sender.cells;
  if (!c.active) return;
  const std::uint64_t target = c.pending_target_ns;
  // With a target set, one frame near it is let through and the rest are held back; a target of 0
  // lets frames through freely.
  if (target != 0) {
    if (c.served || !pts_ns) return;
    // Accepts 8 ms before the target to 60 ms after it: for a target of 1 s, timestamps from 992
    // to 1060 ms. For targets of 8 ms or less the lower end is 0, which avoids an unsigned wrap.
    const std::uint64_t lo = target > 8 * kMs ? target - 8 * kMs : 0;
    if (*pts_ns < lo || *pts_ns > target + 60 * kMs) return;
    // The exchange decides between threads that passed the earlier check together, so just one
    // frame is served.
    if (c.served.exchange(true)) return;
    c.position_ns = *pts_ns;
  } else if (pts_ns) {
    c.position_ns = *pts_ns;
  }
  auto jpeg = encode_rgb_jpeg(rgb, size, width, height, stride);
  if (!jpeg) return;
  c.mailbox.post(Frame{std::move(*jpeg), pts_ns.value_or(0)});
}

// Leaves the sample's reference with the caller, unlike post_sample.
GstFlowReturn publish_preview_sample(const PreviewSender& sender, GstSample* sample) {
  const bool mapped = with_rgb_frame(sample, [&](const std::uint8_t* data, std::size_t size, std::uint32_t w,
                                                 std::uint32_t h, std::size_t stride, std::optional<std::uint64_t> pts) {
    // Larger sizes do not fit the 16-bit parameters; the frame is skipped, yet the flow stays OK.
    if (w > 0xffff || h > 0xffff) return;
    publish_preview_jpeg(sender, data, size, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), stride,
                         pts);
  });
  return mapped ? GST_FLOW_OK : GST_FLOW_ERROR;
}

// Scales down to fit the box and keeps the aspect ratio; a size that already fits is returned as
// it is, and an unknown one gives the box. For 1080x1920 in 1280x720 the factor is 0.375, giving
// 405x720, and rounding the width down to a multiple of 4 makes it 404x720. The minimums of 4 and
// 2 keep that rounding from reaching 0.
Size fit_preview_size(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h) {
  if (w == 0 || h == 0) return {box_w, box_h};
  if (w <= box_w && h <= box_h) return {w, h};
  const double s = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  auto width = static_cast<std::uint32_t>(std::max(std::round(s * w), 4.0));
  auto height = static_cast<std::uint32_t>(std::max(std::round(s * h), 2.0));
  return {width / 4 * 4, height / 2 * 2};
}

// ---- the server -----------------------------------------------------------

Result<std::unique_ptr<FrameServer>> FrameServer::create() {
  auto cells = std::make_shared<SharedCells>();
  auto listener = Listener::start(cells);
  if (!listener) return listener.error();
  // Read before the call below, whose arguments include moving the listener away.
  const std::uint16_t port = listener.value()->port();
  std::unique_ptr<FrameServer> s(new FrameServer(std::move(listener.value()), port));
  s->cells_ = std::move(cells);
  return s;
}

FrameServer::FrameServer(std::unique_ptr<Listener> listener, std::uint16_t port)
    : last_seek_(std::chrono::steady_clock::now()), port_(port), listener_(std::move(listener)) {}

FrameServer::~FrameServer() {
  // Decoding is stopped before the listener is dropped.
  shutdown();
  listener_.reset();
}

// Builds uridecodebin, videoconvert, videoscale and an RGB appsink, with the link from the decoder
// made later by link_decoded_pad. Whatever was decoding before is stopped first, so a failure
// leaves the server without its own pipeline and is_serving false.
Result<void> FrameServer::start(const std::string& path, std::uint32_t width, std::uint32_t height) {
  stop();
  cells_->speed = 1.0;
  path_ = path;
  cells_->position_ns = 0;
  paused_position_.reset();
  // No real target is negative, so the first debounced seek gets through: even for 0 s the
  // distance is 1 s, well over the 0.05 s limit.
  last_seek_target_ = -1.0;

  std::string uri = path;
  if (!path.starts_with("file://")) {
    auto u = media_probe::path_to_file_uri(path);
    if (!u) return u.error();
    uri = std::move(u.value());
  }
  const Size size = width == 0 || height == 0 ? Size{1280, 720} : fit_preview_size(width, height, 1920, 1080);

  gst::ElementPtr pipe = gst::adopt_element(gst_pipeline_new(nullptr));
  GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
  if (decode == nullptr) return Error(fmt::format("uridecodebin: {}", element_error("uridecodebin")));
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  if (convert == nullptr) {
    // Elements belong to nobody until the bin takes them, so adopting this one into a temporary
    // releases it.
    gst::adopt_element(decode);
    return Error(fmt::format("videoconvert: {}", element_error("videoconvert")));
  }
  // May be null when the plugin is not installed; just the decoders that output Vulkan memory need
  // it.
  GstElement* vulkan = gst_element_factory_make("vulkandownload", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (scale == nullptr || sink == nullptr) {
    for (GstElement* e : {decode, convert, vulkan, scale, sink}) gst::adopt_element(e);
    return Error(scale == nullptr ? fmt::format("videoscale: {}", element_error("videoscale"))
                                  : fmt::format("appsink: {}", element_error("appsink")));
  }
  g_object_set(decode, "uri", uri.c_str(), nullptr);
  gst::CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT,
                                        static_cast<int>(size.width), "height", G_TYPE_INT,
                                        static_cast<int>(size.height), nullptr));
  // When frames pile up, the sink drops old ones instead of blocking the decoder, and sync makes
  // it release frames at playback pace.
  g_object_set(sink, "max-buffers", 2u, "drop", TRUE, "sync", TRUE, "caps", caps.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipe.get()), decode, convert, scale, sink, nullptr);
  if (vulkan != nullptr) {
    // Most files never use this element. Locked, it stays out of the pipeline's state changes
    // until link_decoded_pad links it.
    gst_element_set_locked_state(vulkan, TRUE);
    gst_bin_add(GST_BIN(pipe.get()), vulkan);
  }
  if (!gst_element_link_many(convert, scale, sink, nullptr)) {
    return Error("link: videoconvert ! videoscale ! appsink refused");
  }
  // The decoder's pads appear only once it has looked at the stream, so linking waits for the
  // signal. The closure frees the context when the handler goes away.
  g_signal_connect_data(decode, "pad-added", G_CALLBACK(link_decoded_pad), new PadLinkContext(convert, vulkan),
                        [](gpointer p, GClosure*) { delete static_cast<PadLinkContext*>(p); },
                        static_cast<GConnectFlags>(0));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  callbacks.new_preroll = on_new_preroll;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SampleContext{cells_, 0},
                             [](gpointer p) { delete static_cast<SampleContext*>(p); });
  gst::PadPtr sinkpad(gst_element_get_static_pad(sink, "sink"));
  // The probe's data is the cells object; the copy kept below keeps it alive.
  auto* probe_cells = new std::shared_ptr<SharedCells>(cells_);
  gst_pad_add_probe(sinkpad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                    [](GstPad* pad, GstPadProbeInfo* info, gpointer user) {
                      return store_position(pad, info, static_cast<std::shared_ptr<SharedCells>*>(user)->get());
                    },
                    probe_cells, [](gpointer p) { delete static_cast<std::shared_ptr<SharedCells>*>(p); });

  bus_watch_ = lifecycle::watch_bus(pipe.get(), on_bus_message);

  // Has to come before PLAYING: on_new_sample answers the first frame with EOS while the server is
  // inactive.
  cells_->active = true;
  // Catches an immediate refusal only; a file that turns out to be undecodable later is reported
  // on the bus.
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    cells_->active = false;
    stop_in_background(pipe.release());
    return Error("set_state Playing: state change failed");
  }
  pipeline_ = pipe.release();
  log::linef("[frame_server] pipeline started for {} ({}x{})", path, size.width, size.height);
  return ok();
}

// Stops the own pipeline, as frames now come from a file source through the sender handles.
// Clearing the token also cancels a pending deferred seek, so the caller has to set speed and
// position itself.
void FrameServer::attach_shared_decode(const std::string& path) {
  if (pipeline_ != nullptr) {
    stop_pipeline(pipeline_);
    pipeline_ = nullptr;
  }
  bus_watch_.reset();
  shared_decode_ = true;
  deferred_token_ = 0;
  cells_->active = true;
  path_ = path;
  paused_position_.reset();
}

// Does nothing in the other modes, so an own pipeline is left running.
void FrameServer::detach_shared_decode() {
  if (!shared_decode_) return;
  shared_decode_ = false;
  cells_->active = false;
  path_.reset();
}

bool FrameServer::is_serving(const std::string& path) const {
  return (pipeline_ != nullptr || shared_decode_) && cells_->active && path_ == path;
}

// The size is left at 0 for the caller to fill in before the sender is used.
PreviewSender FrameServer::sender_handles() const { return PreviewSender{cells_, 0, 0}; }

// Works on the own pipeline alone; without one it returns before recording anything. The new
// position is noted even when the seek is refused, so callers that care must look at
// last_seek_refused_.
void FrameServer::rate_seek(bool play_after, double p, double v) {
  if (pipeline_ == nullptr) return;
  v = effective_speed(v);
  const auto target = static_cast<gint64>(to_ns(p));
  auto seek = [&](GstSeekFlags accuracy) {
    // FLUSH throws away frames queued for the old position, and the stop type NONE leaves the end
    // of playback where it was.
    return gst_element_seek(pipeline_, v, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | accuracy),
                            GST_SEEK_TYPE_SET, target, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  };
  const bool accurate = seek(GST_SEEK_FLAG_ACCURATE);
  // The second seek is tried only when the accurate one is refused; it lands on a key frame, which
  // can lie before the target.
  const bool landed = accurate || seek(GST_SEEK_FLAG_KEY_UNIT);
  last_seek_refused_ = !landed;
  if (landed) {
    log::linef("[frame_server] rate seek ok → {}x @ {:.3}s ({})", v, p,
               accurate ? "accurate" : "keyframe — landing may be early");
  } else {
    log::linef("[frame_server] rate seek {}x @ {:.3}s failed: {}", v, p, "seek refused by the pipeline");
  }
  last_seek_ = std::chrono::steady_clock::now();
  last_seek_target_ = p;
  // Stands in until the first frame after the seek brings its own timestamp.
  cells_->position_ns = to_ns(p);
  if (paused_position_) paused_position_ = p;
  if (play_after) {
    paused_position_.reset();
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
}

// Unless forced, drops a seek that nearly repeats the last one. At normal speed, 10.03 s asked for
// 100 ms after 10.00 s is ignored, being within 0.05 s and 150 ms; at 0.25x it goes through, as
// the window is 80 ms.
void FrameServer::seek(double p, bool force) {
  cells_->pending_target_ns = 0;
  cells_->served = false;
  if (pipeline_ != nullptr) {
    const double v = effective_speed(cells_->speed);
    if (!force) {
      const auto window = std::chrono::milliseconds(v < 0.5 ? 80 : 150);
      if (std::abs(p - last_seek_target_) < 0.05 && std::chrono::steady_clock::now() - last_seek_ < window) return;
    }
    rate_seek(!paused(), p, v);
    return;
  }
  if (shared_decode_) {
    // The file source does the actual seeking in this mode, so just the reported position moves
    // here.
    cells_->position_ns = to_ns(p);
    last_seek_target_ = p;
    last_seek_ = std::chrono::steady_clock::now();
    if (paused_position_) paused_position_ = p;
  }
}

void FrameServer::seek_debounced(double seconds) { seek(seconds, false); }
void FrameServer::seek_now(double seconds) { seek(seconds, true); }

// A paused own pipeline re-prerolls after the flushing seek and its preroll
// frame is published; no brief switch to PLAYING, which could race the
// preroll and leave the preview playing while the transport is paused.
void FrameServer::seek_and_show(double seconds) { seek_now(seconds); }

// Asks with a zero timeout, so it does not block; ASYNC means that a state change is still under
// way.
bool FrameServer::prerolling() const {
  return pipeline_ != nullptr && gst_element_get_state(pipeline_, nullptr, nullptr, 0) == GST_STATE_CHANGE_ASYNC;
}

// Prefers the last frame's time, then the paused position, then the last seek target. A stored 0
// counts as unknown, and the clamp hides the initial target of -1.
double FrameServer::current_position() const {
  const std::uint64_t pos = cells_->position_ns;
  if (pos > 0) return static_cast<double>(pos) / 1e9;
  if (paused_position_) return *paused_position_;
  return std::max(last_seek_target_, 0.0);
}

void FrameServer::play() {
  paused_position_.reset();
  cells_->pending_target_ns = 0;
  cells_->served = false;
  if (pipeline_ == nullptr) return;
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  const double v = cells_->speed;
  // A plain PLAYING does not apply the stored speed, so one that differs from 1 by more than 0.01
  // is set by a seek to the current place.
  if (std::abs(v - 1.0) > 0.01) rate_seek(false, current_position(), v);
}

void FrameServer::pause() {
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    const std::uint64_t pos = cells_->position_ns;
    gint64 queried = 0;
    // The last frame's timestamp comes first because it matches the picture on show; the pipeline
    // is queried only before a frame has been seen. If both fail, no paused position is kept.
    if (pos != 0) {
      paused_position_ = static_cast<double>(pos) / 1e9;
    } else if (gst_element_query_position(pipeline_, GST_FORMAT_TIME, &queried) && queried >= 0) {
      paused_position_ = static_cast<double>(queried) / 1e9;
    } else {
      paused_position_.reset();
    }
    return;
  }
  if (shared_decode_) {
    const std::uint64_t pos = cells_->position_ns;
    // With no frame seen yet, an earlier paused position stays as it was.
    if (pos != 0) paused_position_ = static_cast<double>(pos) / 1e9;
  }
}

// A new rate takes effect through a seek to the current position. With shared decode only the
// stored speed changes, since rate_seek returns without a pipeline.
void FrameServer::set_speed(double v) {
  v = effective_speed(v);
  const double old = cells_->speed.exchange(v);
  log::linef("[frame_server] set_speed {}x -> {}x", old, v);
  bool play_after = false;
  if (!paused() && pipeline_ != nullptr) {
    GstState state = GST_STATE_VOID_PENDING;
    // Waits at most 1 ms for the state, so a pipeline still changing state does not stall the
    // caller; playback is asked for again only if it had reached PLAYING.
    gst_element_get_state(pipeline_, &state, nullptr, GST_MSECOND);
    play_after = state == GST_STATE_PLAYING;
  }
  rate_seek(play_after, current_position(), v);
}

// Gives nothing while a deferred seek is pending, because the preview is not yet where the
// transport is, and nothing for a position of 0, which cannot be told from unset.
std::optional<double> FrameServer::reported_position() const {
  if (deferred_token_ != 0) return std::nullopt;
  if (paused_position_) return paused_position_;
  if (pipeline_ == nullptr && !shared_decode_) return std::nullopt;
  const std::uint64_t pos = cells_->position_ns;
  if (pos == 0) return std::nullopt;
  return static_cast<double>(pos) / 1e9;
}

std::optional<double> FrameServer::last_sent_position() const {
  const std::uint64_t pos = cells_->last_sent_ns;
  if (pos == 0) return std::nullopt;
  return static_cast<double>(pos) / 1e9;
}

void FrameServer::stop() {
  deferred_token_ = 0;
  // Cleared before the pipeline stops, so that frames still arriving in the callbacks are turned
  // away.
  cells_->active = false;
  if (pipeline_ != nullptr) {
    stop_pipeline(pipeline_);
    pipeline_ = nullptr;
  }
  bus_watch_.reset();
  path_.reset();
}

void FrameServer::shutdown() {
  stop();
  shared_decode_ = false;
  // Comes after the stop, to discard a frame the own pipeline posted on its way down.
  cells_->mailbox.clear();
}

// ---- table and upgrade ------------------------------------------------------

Guarded<Table>& table() {
  // Allocated once and not deleted, so the table stays usable for threads that still run while the
  // program exits.
  static auto* t = new Guarded<Table>();
  return *t;
}

// The returned shared pointer keeps the server alive after the table's lock is released, so
// callers can hold the server without holding the table.
ServerPtr find(const std::string& id) {
  auto servers = table().lock();
  auto it = servers->find(id);
  return it == servers->end() ? nullptr : it->second;
}

// Tokens start at 1 because 0 stands for no pending seek.
std::uint64_t next_deferred_seek_token() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

namespace {

// Wait uses up one of the counted tries, Prerolling is limited by time alone, and Done ends the
// loop whether the seek worked or is no longer wanted.
enum class DeferredStep { Wait, Prerolling, Done };

// One try at moving the preview to the transport's position, speed and play state. The token names
// the request: once stop() or a newer request has changed it, this one ends without touching the
// server.
DeferredStep deferred_attempt(const std::string& id, const std::string& file, std::uint64_t token, int attempt,
                              const TransportLookup& transport) {
  // The transport is read before the table is locked: the lookup takes the
  // transport table's lock, which comes before this one.
  const auto state = transport ? transport(id) : std::nullopt;
  const ServerPtr server = find(id);
  if (!server) return DeferredStep::Done;
  FrameServer& s = *server;
  auto held = s.hold();
  if (s.deferred_seek_token() != token) return DeferredStep::Done;
  // The file's decode may not have been started yet, so the request stays pending.
  if (!s.is_serving(file)) return DeferredStep::Wait;
  s.set_deferred_seek_token(0);
  if (!state) return DeferredStep::Done;
  s.set_speed(effective_speed(state->speed));
  if (state->playing) {
    s.seek_now(state->position);
    s.play();
  } else {
    s.seek_and_show(state->position);
    s.pause();
  }
  if (s.last_seek_refused()) {
    // Not prerolled yet: the preview would report where it plays from, not
    // where the transport is. Stay pending and try again.
    s.set_deferred_seek_token(token);
    // The distinction matters to the caller's loop, which does not count tries made during a
    // preroll.
    return s.prerolling() ? DeferredStep::Prerolling : DeferredStep::Wait;
  }
  log::linef("[native-worker] frame_server deferred seek → {:.3}s playing={} speed={}x (attempt {})", state->position,
             state->playing, effective_speed(state->speed), attempt);
  return DeferredStep::Done;
}

}  // namespace

void start_deferred_seek(const std::string& id, const std::string& file, std::uint64_t token,
                         TransportLookup transport) {
  // Captures by value, because the body runs on another thread after this function has returned.
  auto body = [id, file, token, transport = std::move(transport)] {
    const auto began = std::chrono::steady_clock::now();
    // A decode still prerolling is on its way to the file: a busy machine
    // can take seconds over it. Its waits are not counted as attempts, up
    // to the limit for one that is stuck.
    for (int attempt = 1, counted = 0; counted < 25; ++attempt) {
      // 25 counted tries take 120 + 24 x 80 = 2040 ms of waiting before the seek is given up.
      std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 1 ? 120 : 80));
      const DeferredStep step = deferred_attempt(id, file, token, attempt, transport);
      if (step == DeferredStep::Done) return;
      if (step == DeferredStep::Wait) {
        ++counted;
      } else if (std::chrono::steady_clock::now() - began >= kDeferredPrerollLimit) {
        break;
      }
    }
    // Clears the token on giving up, or reported_position would stay empty. A different token
    // belongs to a newer request and is left alone.
    if (const ServerPtr server = find(id)) {
      auto held = server->hold();
      if (server->deferred_seek_token() == token) server->set_deferred_seek_token(0);
    }
    log::linef("[native-worker] frame_server deferred seek timed out for {}", id);
  };
  // On the worker's stop threads: the shutdown waits for it (it ends within
  // about two seconds, or the preroll limit while its decode prerolls, and
  // at once when the preview is gone).
  lifecycle::reap("preview seek " + id, std::move(body));
}

// Moves a preview from its own decode to frames tapped from the file source. It reads the server's
// handles under its lock, attaches the tap with that lock released, then locks again to switch
// modes and copy the transport's speed, position and play state.
void upgrade_to_shared_decode(const std::string& id, const main::TransportView& state, const FilePreviewTap& tap) {
  const Size size = fit_preview_size(state.width, state.height, 1280, 720);
  PreviewSender sender;
  const ServerPtr server = find(id);
  if (!server) return;
  {
    FrameServer& s = *server;
    auto held = s.hold();
    if (s.shared_decode()) {
      // The tap still feeds this preview, so attaching again would gain nothing.
      if (tap.is_current(id)) return;
      log::linef("[native-worker] [TRANSPORT] {} preview tap orphaned by the source rebuild — re-attaching", id);
      s.detach_shared_decode();
    } else if (!s.has_pipeline()) {
      // An idle preview has nothing to upgrade.
      return;
    }
    sender = s.sender_handles();
  }
  sender.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(size.width, 0xffff));
  sender.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(size.height, 0xffff));
  // When the tap refuses, an own pipeline has not been touched yet and goes on serving the
  // preview.
  if (!tap.attach(id, size.width, size.height, sender)) return;
  {
    // The tap feeds this server's cells: a server put in its place meanwhile
    // is not the one it feeds.
    if (find(id) != server) return;
    FrameServer& s = *server;
    auto held = s.hold();
    // Comes before the speed and seek calls: it stops the own pipeline, so they just update the
    // recorded state instead of seeking a decode that is about to go.
    s.attach_shared_decode(state.file_path);
    s.set_speed(effective_speed(state.speed));
    if (state.playing) {
      s.seek_now(state.position);
      s.play();
    } else {
      s.seek_and_show(state.position);
      s.pause();
    }
  }
  log::linef("[native-worker] [TRANSPORT] {} preview upgraded to the shared decode at {:.3}s (playing={})", id,
             state.position, state.playing);
}

}  // namespace zentor::frame_server
