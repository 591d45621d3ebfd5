#include "zentor/core/bus_watch.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "zentor/core/log.h"
#include "zentor/gst_owners.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zentor::lifecycle {

namespace {

// A handler is built on a command thread, called on the watch thread and
// destroyed on whichever thread lets go of its source last. GLib orders
// these (g_source_attach and the dispatch under the context's lock, the
// callback's reference count around each call), but it is not built with
// the race checker: under it, the handler's own hand-off is marked here.
// Nothing in a normal build.
inline void handed_over([[maybe_unused]] void* handler) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(handler);
#endif
}
inline void taken_over([[maybe_unused]] void* handler) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(handler);
#endif
}

struct WatchThread {
  std::mutex mu;
  std::condition_variable cv;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  bool ended = false;
};

// Never destroyed: a watch may be reset after the shutdown.
WatchThread& watch_thread() {
  static WatchThread* w = new WatchThread;
  return *w;
}

// The context every watch attaches to, its thread started on first use.
GMainContext* context() {
  WatchThread& w = watch_thread();
  std::unique_lock lock(w.mu);
  if (!w.context) {
    w.context = g_main_context_new();
    w.loop = g_main_loop_new(w.context, FALSE);
    try {
      w.thread = std::thread([&w] {
        pthread_setname_np(pthread_self(), "bus-watch");
        g_main_context_push_thread_default(w.context);
        g_main_loop_run(w.loop);
        g_main_context_pop_thread_default(w.context);
        {
          std::lock_guard l(w.mu);
          w.ended = true;
        }
        w.cv.notify_all();
      });
    } catch (const std::system_error&) {
      // Without the thread the sources are attached but never run.
    }
  }
  return w.context;
}

struct BusHandler {
  std::function<void(GstMessage*)> fn;
};

gboolean on_message(GstBus*, GstMessage* msg, gpointer data) {
  taken_over(data);
  static_cast<BusHandler*>(data)->fn(msg);
  handed_over(data);
  return G_SOURCE_CONTINUE;
}

void destroy_bus_handler(gpointer data) {
  taken_over(data);
  delete static_cast<BusHandler*>(data);
}

struct TickHandler {
  std::function<bool()> fn;
};

gboolean on_tick(gpointer data) {
  taken_over(data);
  const bool again = static_cast<TickHandler*>(data)->fn();
  handed_over(data);
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void destroy_tick_handler(gpointer data) {
  taken_over(data);
  delete static_cast<TickHandler*>(data);
}

}  // namespace

std::optional<BusProblem> read_problem(GstMessage* msg) {
  const bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
  if (!error && GST_MESSAGE_TYPE(msg) != GST_MESSAGE_WARNING) return std::nullopt;
  GError* err = nullptr;
  gchar* dbg = nullptr;
  if (error) {
    gst_message_parse_error(msg, &err, &dbg);
  } else {
    gst_message_parse_warning(msg, &err, &dbg);
  }
  gst::ErrorPtr e(err);
  gst::CharPtr d(dbg);
  BusProblem p;
  p.error = error;
  if (GST_MESSAGE_SRC(msg)) p.from = GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "";
  p.message = e && e->message ? e->message : "";
  p.debug = d ? d.get() : "";
  return p;
}

std::vector<std::string> queued_errors(GstElement* pipeline) {
  std::vector<std::string> out;
  if (!pipeline) return out;
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (!bus) return out;
  while (gst::MessagePtr msg{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
    if (auto p = read_problem(msg.get())) out.push_back(p->from.empty() ? p->message : p->from + ": " + p->message);
  }
  return out;
}

void Watch::reset() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

Watch watch_bus(GstElement* pipeline, std::function<void(GstMessage*)> handler) {
  if (!pipeline) return Watch();
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (!bus) return Watch();
  GSource* source = gst_bus_create_watch(bus.get());
  if (!source) return Watch();
  auto* h = new BusHandler{std::move(handler)};
  handed_over(h);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+on_message)), h,
                        destroy_bus_handler);
  g_source_attach(source, context());
  return Watch(source);
}

Watch watch_problems(GstElement* pipeline, std::function<void(const BusProblem&)> problem) {
  return watch_bus(pipeline, [problem = std::move(problem)](GstMessage* msg) {
    if (auto p = read_problem(msg)) problem(*p);
  });
}

Watch log_bus_errors(GstElement* pipeline, std::string area, std::string id) {
  return watch_problems(pipeline, [area = std::move(area), id = std::move(id)](const BusProblem& e) {
    if (!e.error) return;
    log::linef("[native-worker] \u274c {} {} bus error from {}: {} (debug: {})", area, id, e.from, e.message, e.debug);
  });
}

namespace {

GSource* attach_timer(std::chrono::milliseconds period, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new(static_cast<guint>(period.count()));
  auto* h = new TickHandler{std::move(tick)};
  handed_over(h);
  g_source_set_callback(source, on_tick, h, destroy_tick_handler);
  g_source_attach(source, context());
  return source;
}

}  // namespace

Watch every(std::chrono::milliseconds period, std::function<bool()> tick) {
  return Watch(attach_timer(period, std::move(tick)));
}

void every_while(std::chrono::milliseconds period, std::function<bool()> tick) {
  // The context holds the timer until the tick ends it.
  g_source_unref(attach_timer(period, std::move(tick)));
}

void shutdown_bus_watch(std::chrono::milliseconds limit) {
  WatchThread& w = watch_thread();
  std::unique_lock lock(w.mu);
  if (!w.loop || !w.thread.joinable()) return;
  // Quit from inside the loop, so a quit cannot come before the loop runs.
  g_main_context_invoke(
      w.context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      w.loop);
  if (w.cv.wait_for(lock, limit, [&] { return w.ended; })) {
    lock.unlock();
    w.thread.join();
  } else {
    // A handler is stuck: the thread is left to the process exit.
    log::linef("[native-worker] \u26a0\ufe0f bus watch thread still in a handler after {} ms; left to the process exit",
               limit.count());
    w.thread.detach();
  }
}

}  // namespace zentor::lifecycle
