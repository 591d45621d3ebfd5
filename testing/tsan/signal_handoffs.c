/* Race-checker builds only (ZENTOR_TSAN_HANDOFFS, set by scripts/tsan.sh).
 *
 * A signal handler's data is built on a command thread, read by the handler
 * on whichever thread emits the signal (decodebin's streaming threads,
 * shmsink's client thread, ...) and freed by the closure's finalize on the
 * thread that drops the handler last. GObject orders all three: the connect
 * adds the handler to the instance's list under its global signal lock and
 * an emission finds it there under the same lock; the emission holds a
 * reference on the closure around the call, and the data is freed only when
 * the last reference goes. GObject is not built with the race checker, so
 * the link step of a race-checker build sends our calls of
 * g_signal_connect_data (g_signal_connect and its variants) here: the
 * handler's closure is made the same way, with marshal guards and a
 * finalize notifier that mark these hand-offs for the checker. Calls of one
 * handler on two threads are not ordered with each other by this. */
#include <dlfcn.h>
#include <glib-object.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>

struct Handoff {
  char connected;  /* the address the connect releases and every call acquires */
  char calls_done; /* the address the calls release and the finalize acquires */
};

static void before_call(gpointer data, GClosure* closure) {
  (void)closure;
  struct Handoff* h = data;
  __tsan_acquire(&h->connected);
}

static void after_call(gpointer data, GClosure* closure) {
  (void)closure;
  struct Handoff* h = data;
  __tsan_release(&h->calls_done);
}

/* Added after the caller's destroy notify, so it runs before it (GObject
 * calls finalize notifiers last added first). */
static void before_destroy(gpointer data, GClosure* closure) {
  (void)closure;
  struct Handoff* h = data;
  __tsan_acquire(&h->connected);
  __tsan_acquire(&h->calls_done);
  free(h);
}

typedef gulong (*ConnectData)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);
typedef GClosure* (*NewClosure)(GCallback, gpointer, GClosureNotify);
typedef void (*AddGuards)(GClosure*, gpointer, GClosureNotify, gpointer, GClosureNotify);
typedef void (*AddNotifier)(GClosure*, gpointer, GClosureNotify);
typedef gulong (*ConnectClosure)(gpointer, const gchar*, GClosure*, gboolean);

/* Looked up at the first call (the wrapper is linked into every program of
 * the build, including those that do not link GObject). */
static void* real(void** cache, const char* name) {
  void* fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = dlsym(RTLD_DEFAULT, name);
    __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

gulong __wrap_g_signal_connect_data(gpointer instance, const gchar* detailed_signal, GCallback handler,
                                    gpointer data, GClosureNotify destroy_data, GConnectFlags flags) {
  static void *connect_data, *new_closure, *new_swapped, *add_guards, *add_notifier, *connect_closure;
  ConnectData plain = (ConnectData)real(&connect_data, "g_signal_connect_data");
  NewClosure make = (NewClosure)real(flags & G_CONNECT_SWAPPED ? &new_swapped : &new_closure,
                                     flags & G_CONNECT_SWAPPED ? "g_cclosure_new_swap" : "g_cclosure_new");
  AddGuards guards = (AddGuards)real(&add_guards, "g_closure_add_marshal_guards");
  AddNotifier notifier = (AddNotifier)real(&add_notifier, "g_closure_add_finalize_notifier");
  ConnectClosure connect = (ConnectClosure)real(&connect_closure, "g_signal_connect_closure");
  struct Handoff* h = NULL;
  if (handler && make && guards && notifier && connect) h = malloc(sizeof *h);
  if (!h) return plain(instance, detailed_signal, handler, data, destroy_data, flags);
  GClosure* closure = make(handler, data, destroy_data);
  guards(closure, h, before_call, h, after_call);
  notifier(closure, h, before_destroy);
  __tsan_release(&h->connected);
  return connect(instance, detailed_signal, closure, (flags & G_CONNECT_AFTER) != 0);
}
