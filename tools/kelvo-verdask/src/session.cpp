/*
 * Runs a GStreamer pipeline on its own thread and measures how many buffers per second reach its
 * sink. PipelineSession::start launches run_pipeline, which publishes state, rates and errors in
 * SharedMetrics under its mutex; get_metrics returns a copy, and stop raises a flag and waits.
 * Metrics and flags are held by shared_ptr, so a thread that had to be detached can go on using
 * them after the session object is gone.
 */
#include "kelvo_verdask/session.h"

#include <chrono>

#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/log.h"

namespace kelvo_verdask::session {
namespace {

using Clock = std::chrono::steady_clock;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One atomic increment per buffer; the buffer passes unchanged.
GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer user) {
  (*static_cast<Counter*>(user))->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

void release_counter(gpointer user) { delete static_cast<Counter*>(user); }

// Probes the "sink" pad of the first sink element the bin's iterator yields.
void install_counter(GstElement* element, const Counter& counter) {
  // Anything but a pipeline gets no probe, and its frame count stays at 0.
  if (!GST_IS_PIPELINE(element)) return;
  for (const auto& sink : zentor::gst::collect<GstElement>(gst_bin_iterate_sinks(GST_BIN(element)))) {
    gst::PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    if (pad) {
      // The probe owns its own heap copy of the shared_ptr, which release_counter deletes when the
      // probe goes away. Only one sink is probed, since a second would count into the same total.
      gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, new Counter(counter), release_counter);
      return;
    }
  }
}

void fail(SharedMetrics& shared, std::string text) {
  std::lock_guard lock(shared.mutex);
  shared.metrics.state = config::SessionState::Failed;
  shared.metrics.errors.push_back(std::move(text));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// A parse error, a missing bus or a refused change to PLAYING ends the run early as Failed.
// Otherwise the loop runs until the stop flag, a pipeline error or a failed rewind.
void run_pipeline(std::uint32_t session_id, const std::string& description, std::shared_ptr<SharedMetrics> metrics,
                  std::shared_ptr<std::atomic<bool>> stop) {
  std::string parse_error;
  gst::ElementPtr pipe = gst::parse_launch(description, &parse_error);
  if (!pipe) {
    fail(*metrics, parse_error);
    return;
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The probe goes in before PLAYING so that the first buffers are counted too.
  install_counter(pipe.get(), counter);

  gst::BusPtr bus(gst_element_get_bus(pipe.get()));
  if (!bus) {
    fail(*metrics, "No bus on pipeline");
    return;
  }
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::lock_guard lock(metrics->mutex);
    metrics->metrics.state = config::SessionState::Failed;
    metrics->metrics.errors.emplace_back("Failed to set pipeline to PLAYING");
    gst::set_null(pipe.get());
    return;
  }
  {
    std::lock_guard lock(metrics->mutex);
    metrics->metrics.state = config::SessionState::Running;
  }

  const auto t0 = Clock::now();
  auto last_update = t0;
  std::uint64_t last_frames = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    // The wait is limited to 100 ms, so the stop flag and the rates are still looked at when the
    // bus is silent; a timeout yields no message.
    gst::MessagePtr msg(gst_bus_timed_pop(bus.get(), 100 * GST_MSECOND));
    if (msg) {
      if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) {
        // At end of stream the pipeline is rewound to 0 and plays on, so a short input can load
        // the encoder for any length of time. The frame counter is not reset.
        const bool seeked = gst_element_seek_simple(
            pipe.get(), GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
        if (!seeked) {
          log::debug("EOS seek failed, stopping", {{"session_id", std::to_string(session_id)}});
          break;
        }
      } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
        GError* raw = nullptr;
        // The parsed GError belongs to the caller, so `err` takes it over.
        gst_message_parse_error(msg.get(), &raw, nullptr);
        gst::ErrorPtr err(raw);
        const std::string text = err && err->message ? err->message : "unknown error";
        log::debug("Pipeline error", {{"session_id", std::to_string(session_id)}, {"error", text}});
        fail(*metrics, text);
        break;
      }
    }
    const auto now = Clock::now();
    const double dt = seconds(now - last_update);
    // Rates are refreshed about once a second and divided by the time really elapsed, as an
    // interval usually runs somewhat over. With 150 frames after 5 s, 20 of them in the last 1.0
    // s, avg_fps is 30 and fps is 20.
    if (dt >= 1.0) {
      const std::uint64_t frames = counter->load(std::memory_order_relaxed);
      const double elapsed = seconds(now - t0);
      const double average = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0;
      const double current = static_cast<double>(frames - last_frames) / dt;
      {
        std::lock_guard lock(metrics->mutex);
        metrics->metrics.frames = frames;
        metrics->metrics.fps = current;
        metrics->metrics.avg_fps = average;
      }
      last_frames = frames;
      last_update = now;
    }
  }

  gst::set_null(pipe.get(), 3 * GST_SECOND);
  std::lock_guard lock(metrics->mutex);
  // Only Running turns into Stopped, so a Failed state set in the loop survives the shutdown.
  if (metrics->metrics.state == config::SessionState::Running) metrics->metrics.state = config::SessionState::Stopped;
}

// The thread and a flag it raises when its body has returned, so that stop
// can wait with a deadline and detach a thread that does not finish.
struct PipelineSession::Thread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

PipelineSession::PipelineSession(std::uint32_t session_id, std::string description)
    : session_id_(session_id),
      description_(std::move(description)),
      metrics_(std::make_shared<SharedMetrics>()),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  metrics_->metrics.session_id = session_id;
}

// Can block for about 5 seconds if the thread is slow to finish.
PipelineSession::~PipelineSession() { stop(); }

bool PipelineSession::start() {
  if (thread_ && thread_->thread.joinable()) thread_->thread.detach();
  thread_ = std::make_shared<Thread>();
  auto finished = thread_->finished;
  try {
    // The lambda captures copies and shared pointers but not `this`, so the thread never reaches
    // into the session object.
    thread_->thread = std::thread([id = session_id_, description = description_, metrics = metrics_, stop = stop_,
                                   finished] {
      run_pipeline(id, description, metrics, stop);
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    fail(*metrics_, std::string("Failed to start session thread: ") + e.what());
    thread_.reset();
    return false;
  }
  // Leaves half a second for early errors to show. A true result means only that the session has
  // not failed so far; later failures appear in get_metrics.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(metrics_->mutex);
  return metrics_->metrics.state != config::SessionState::Failed;
}

config::SessionMetrics PipelineSession::get_metrics() const {
  std::lock_guard lock(metrics_->mutex);
  return metrics_->metrics;
}

void PipelineSession::stop() {
  stop_->store(true);
  // Taking the thread out of the member makes a second stop, such as the destructor's, return at
  // once.
  auto t = std::move(thread_);
  if (!t) return;
  // std::thread has no timed join, so the finished flag is polled every 50 ms, and join is called
  // only once the body is done.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (t->finished->load()) {
      t->thread.join();
      return;
    }
    if (Clock::now() >= deadline) {
      log::debug("Session thread join timed out after 5s, detaching", {{"self.session_id", std::to_string(session_id_)}});
      t->thread.detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kelvo_verdask::session
