/* Race-checker builds only (ZENTOR_TSAN_HANDOFFS, set by scripts/tsan.sh).
 *
 * An appsink's callback data is built on a command thread, read by the
 * callbacks on the sink's streaming thread and freed by the destroy notify
 * on whichever thread lets go of the callbacks last. appsink orders all
 * three (the callbacks are set and taken under the sink's lock, and a
 * reference on them is held around each call; the notify runs when the
 * last reference goes), but GStreamer is not built with the race checker.
 * The link step of a race-checker build sends our calls of
 * gst_app_sink_set_callbacks here: the callbacks are registered through a
 * small record that marks these hand-offs for the checker.
 *
 * A buffer we push into an appsrc is written before the push and read
 * downstream by the source's streaming thread, after appsrc's queue (under
 * its lock) handed it over: the push releases the buffer, and our pad
 * probes acquire the buffer they are called with
 * (testing/tsan/pad_probe_handoffs.c). */
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>
#include <string.h>

struct Handoff {
  GstAppSinkCallbacks callbacks;
  gpointer data;
  GDestroyNotify destroy;
  char calls_done; /* the address the calls release and the destroy acquires */
};

/* Every call acquires what the registration released and releases what the
 * destroy acquires. */
static struct Handoff* enter(gpointer user_data) {
  __tsan_acquire(user_data);
  return user_data;
}

static void leave(struct Handoff* h) { __tsan_release(&h->calls_done); }

static void on_eos(GstAppSink* sink, gpointer user_data) {
  struct Handoff* h = enter(user_data);
  h->callbacks.eos(sink, h->data);
  leave(h);
}

static GstFlowReturn on_new_preroll(GstAppSink* sink, gpointer user_data) {
  struct Handoff* h = enter(user_data);
  GstFlowReturn r = h->callbacks.new_preroll(sink, h->data);
  return leave(h), r;
}

static GstFlowReturn on_new_sample(GstAppSink* sink, gpointer user_data) {
  struct Handoff* h = enter(user_data);
  GstFlowReturn r = h->callbacks.new_sample(sink, h->data);
  return leave(h), r;
}

static gboolean on_new_event(GstAppSink* sink, gpointer user_data) {
  struct Handoff* h = enter(user_data);
  gboolean r = h->callbacks.new_event(sink, h->data);
  return leave(h), r;
}

static void destroy_callbacks(gpointer user_data) {
  struct Handoff* h = user_data;
  __tsan_acquire(h);
  __tsan_acquire(&h->calls_done);
  if (h->destroy) h->destroy(h->data);
  free(h);
}

typedef void (*SetCallbacks)(GstAppSink*, GstAppSinkCallbacks*, gpointer, GDestroyNotify);

void __wrap_gst_app_sink_set_callbacks(GstAppSink* appsink, GstAppSinkCallbacks* callbacks, gpointer data,
                                       GDestroyNotify destroy) {
  static void* cache;
  SetCallbacks real = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (!real) {
    real = (SetCallbacks)dlsym(RTLD_DEFAULT, "gst_app_sink_set_callbacks");
    __atomic_store_n(&cache, (void*)real, __ATOMIC_RELEASE);
  }
  struct Handoff* h = callbacks ? malloc(sizeof *h) : NULL;
  if (!h) {
    real(appsink, callbacks, data, destroy);
    return;
  }
  h->callbacks = *callbacks;
  h->data = data;
  h->destroy = destroy;
  GstAppSinkCallbacks marked;
  memset(&marked, 0, sizeof marked);
  marked.eos = callbacks->eos ? on_eos : NULL;
  marked.new_preroll = callbacks->new_preroll ? on_new_preroll : NULL;
  marked.new_sample = callbacks->new_sample ? on_new_sample : NULL;
  marked.new_event = callbacks->new_event ? on_new_event : NULL;
  __tsan_release(h);
  real(appsink, &marked, h, destroy_callbacks);
}

typedef GstFlowReturn (*PushBuffer)(GstAppSrc*, GstBuffer*);

GstFlowReturn __wrap_gst_app_src_push_buffer(GstAppSrc* appsrc, GstBuffer* buffer) {
  static void* cache;
  PushBuffer real = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (!real) {
    real = (PushBuffer)dlsym(RTLD_DEFAULT, "gst_app_src_push_buffer");
    __atomic_store_n(&cache, (void*)real, __ATOMIC_RELEASE);
  }
  if (buffer) __tsan_release(buffer);
  return real(appsrc, buffer);
}
