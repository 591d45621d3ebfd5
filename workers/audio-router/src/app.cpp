// Start-up of the router: warm-registry mode, GStreamer, the two task
// runtimes, the engine, the main loop with its ticks, and the drain after.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include <gst/gst.h>

#include "zentor_audio_router/backend_plugin.h"
#include "zentor_audio_router/engine.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router {

using namespace std::chrono_literals;

namespace {

// The "livekit" runtime; link tasks run their room-client work on it.
TaskRuntime* LK = nullptr;

// Reaches the failing exception through std::current_exception, so it works both as the terminate
// handler and when called from inside a catch block, as add_tick does. Rethrowing is the way to
// get at its type and text. The two flushes come before abort, which would otherwise end the
// process with the message still queued.
void panic_hook() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  out::elogf("panic: {}", what);
  out::out().flush(100ms);
  out::flush_log(100ms);
  std::abort();
}

// Exits with 0 even when GStreamer fails to start or an element is absent; the caller learns of it
// from the "ok" field alone. The search stops at the first name not found.
int warm_registry() {
  bool ok = gst_init_check(nullptr, nullptr, nullptr);
  if (ok) {
    for (const char* name : {"appsrc", "appsink", "audiomixer", "level", "volume", "errorignore"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (!f) {
        ok = false;
        break;
      }
      // gst_element_factory_find returns a reference of its own, which is given back here.
      gst_object_unref(f);
    }
  }
  gchar* version = gst_version_string();
  out::emit({{"type", "warm"}, {"ok", ok}, {"gst", version}});
  g_free(version);
  out::out().flush(1s);
  out::flush_log(1s);
  return 0;
}

// Adds a GLib timeout that owns `ref` and calls `tick` with it while it
// returns true.
template <typename Ref, typename Tick>
void add_tick(guint interval_ms, Ref ref, Tick tick) {
  // GLib passes its callback one plain pointer, so the reference and the callable travel together
  // on the heap. The destroy notify deletes the box when the source goes away, and that also
  // releases `ref`.
  struct Box {
    Ref ref;
    Tick tick;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, interval_ms,
      [](gpointer data) -> gboolean {
        auto* box = static_cast<Box*>(data);
        bool keep = true;
        // An exception must not unwind through GLib's C frames. panic_hook aborts, so nothing
        // after the catch runs once a tick has thrown.
        try {
          keep = box->tick(box->ref);
        } catch (...) {
          panic_hook();
        }
        return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Box{std::move(ref), std::move(tick)}, [](gpointer data) { delete static_cast<Box*>(data); });
}

}  // namespace

int run(int argc, char** argv) {
  // Write errors on a closed pipe are ignored, never fatal.
  std::signal(SIGPIPE, SIG_IGN);
  // The warm run leaves here, before any signal is blocked and before a runtime or the engine
  // exists.
  if (argc > 1 && std::string_view(argv[1]) == "--warm-registry") return warm_registry();

  // SIGINT and SIGTERM end the router like the end of its input. Every
  // thread started from here on leaves them to one watcher.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of its creator, so this has to come before GStreamer and the
  // runtimes start theirs. A thread left with these signals unblocked would take the default
  // action and end the process, and sigwait below needs them blocked.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::set_terminate(panic_hook);
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    out::emit({{"type", "error"}, {"message", fmt::format("gst init: {}", err ? err->message : "unknown error")}});
    if (err) g_error_free(err);
    out::out().flush(1s);
    out::flush_log(1s);
    return 2;
  }

  auto* general = new TaskRuntime(4, "");
  LK = new TaskRuntime(8, "livekit");
  auto loop = make_loop();

  auto engine = std::make_shared<EngineCell>();
  {
    // The lock is held until the engine is completely filled. Order matters inside: the taps exist
    // before the device manager takes its share of them, and the back end's timing is set before
    // the manager is built.
    std::lock_guard lk(engine->lock);
    Engine& e = engine->engine;
    e.runtime = general;
    e.link_runtime = LK;
    e.client = rtc::load_client();
    e.taps = std::make_shared<routes::Taps>();
    auto backend = device::load_backend();
    if (backend.timing) device::set_timing(*backend.timing);
    e.devices = device::Devices(backend.backend, e.taps, out::emit);
    e.devices.set_outcome_sink(device_done(engine));
    e.monitor = monitor::Monitor(backend.backend.sink, backend.backend.device_property, out::emit);
    e.monitor.set_outcome_sink(monitor_done(engine));
  }

  // Holds the engine weakly: the tick removes itself once nobody else owns the engine, instead of
  // keeping it alive.
  add_tick(250, std::weak_ptr<EngineCell>(engine), [](const std::weak_ptr<EngineCell>& weak) {
    auto strong = weak.lock();
    if (!strong) return false;
    std::lock_guard lk(strong->lock);
    watchdog(strong->engine);
    return true;
  });

  const bool ndi = device::ndi_loads("ndisrc", "ndisink");
  gchar* version = gst_version_string();
  out::emit({{"type", "ready"}, {"protocol", protocol::kProtocolVersion}, {"pid", ::getpid()}, {"gst", version}, {"ndi", ndi}});
  g_free(version);
  {
    std::lock_guard lk(engine->lock);
    out::emit(engine->engine.clock.actual().json());
  }

  // This tick owns a strong reference and always asks to go on, so the engine lives at least as
  // long as this source stays attached.
  add_tick(100, engine, [](const EngineRef& strong) {
    std::lock_guard lk(strong->lock);
    meters_tick(strong->engine);
    return true;
  });

  // The thread is detached and therefore holds its own shares of engine and loop. It keeps waiting
  // after the first signal, so a second one calls stop_from_outside again; only a failing sigwait
  // ends it.
  std::thread([stop_signals, engine, loop] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) != 0) return;
      out::elogf("received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
      stop_from_outside(engine, loop);
    }
  }).detach();

  // The reader starts once nothing of default priority is pending.
  struct ReaderStart {
    EngineRef engine;
    LoopRef loop;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<ReaderStart*>(data);
        // std::thread copies its arguments, so the reader has its own references before
        // G_SOURCE_REMOVE makes GLib delete the ReaderStart.
        std::thread(read_input, s->engine, s->loop, STDIN_FILENO).detach();
        return G_SOURCE_REMOVE;
      },
      new ReaderStart{engine, loop}, [](gpointer data) { delete static_cast<ReaderStart*>(data); });

  g_main_loop_run(loop.get());

  // The flushes come last so that output from tasks ending within the 500 ms is still written. The
  // "livekit" runtime is not waited for. The limits passed here add up to 1.1 s.
  general->shutdown_timeout(500ms);
  LK->shutdown_background();
  out::out().flush(500ms);
  out::flush_log(100ms);
  return 0;
}

}  // namespace zentor_audio_router
