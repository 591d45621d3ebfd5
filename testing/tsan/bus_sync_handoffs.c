/* Race-checker builds only (ZENTOR_TSAN_HANDOFFS, set by scripts/tsan.sh).
 *
 * A bus sync handler's data is built on a command thread, read by the
 * handler on whichever streaming thread posts a message and freed by the
 * handler's destroy notify when the handler is cleared or replaced. The bus
 * orders all three (the handler swapped under the bus's object lock, a
 * reference on it around each call, the notify run when the last reference
 * goes), out of the race checker's sight. The link step of a race-checker
 * build sends our calls of gst_bus_set_sync_handler here: the handler is
 * registered through a small record that marks these hand-offs for the
 * checker, as pad_probe_handoffs.c does for pad probes. */
#include <dlfcn.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>

typedef void (*SetSyncHandler)(GstBus*, GstBusSyncHandler, gpointer, GDestroyNotify);

struct Handoff {
  GstBusSyncHandler handler;
  gpointer data;
  GDestroyNotify destroy;
  char calls_done; /* the address the calls release and the destroy acquires */
};

static GstBusSyncReply call_handler(GstBus* bus, GstMessage* message, gpointer user_data) {
  struct Handoff* h = user_data;
  __tsan_acquire(h);
  GstBusSyncReply r = h->handler(bus, message, h->data);
  __tsan_release(&h->calls_done);
  return r;
}

static void destroy_handler(gpointer user_data) {
  struct Handoff* h = user_data;
  __tsan_acquire(h);
  __tsan_acquire(&h->calls_done);
  if (h->destroy) h->destroy(h->data);
  free(h);
}

void __wrap_gst_bus_set_sync_handler(GstBus* bus, GstBusSyncHandler handler, gpointer data, GDestroyNotify destroy) {
  static void* cache;
  SetSyncHandler real = (SetSyncHandler)__atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (!real) {
    real = (SetSyncHandler)dlsym(RTLD_DEFAULT, "gst_bus_set_sync_handler");
    __atomic_store_n(&cache, (void*)real, __ATOMIC_RELEASE);
  }
  if (!handler) {
    real(bus, handler, data, destroy);
    return;
  }
  struct Handoff* h = malloc(sizeof *h);
  if (!h) {
    real(bus, handler, data, destroy);
    return;
  }
  h->handler = handler;
  h->data = data;
  h->destroy = destroy;
  __tsan_release(h);
  real(bus, call_handler, h, destroy_handler);
}
