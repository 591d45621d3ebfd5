/* Race-checker builds only (ZENTOR_TSAN_HANDOFFS, set by scripts/tsan.sh).
 *
 * Pad-probe data is built on a command thread, read by the probe on a
 * streaming thread and freed by the probe's destroy notify on whichever
 * thread drops the probe last. GStreamer orders all three (the probe list
 * under the pad's object lock, a reference on the probe around each call),
 * but GStreamer and GLib are not built with the race checker, which
 * therefore reports every such probe as a race. The link step of a
 * race-checker build sends our calls of gst_pad_add_probe here: the probe is
 * registered through a small record that marks these hand-offs for the
 * checker. Calls of one probe are not ordered with each other by this, so a
 * race between two streaming threads inside one probe is still reported. */
#include <dlfcn.h>
#include <gst/gst.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>

typedef gulong (*AddProbe)(GstPad*, GstPadProbeType, GstPadProbeCallback, gpointer, GDestroyNotify);

struct Handoff {
  GstPadProbeCallback callback;
  gpointer data;
  GDestroyNotify destroy;
  char calls_done; /* the address the calls release and the destroy acquires */
};

static GstPadProbeReturn call_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
  struct Handoff* h = user_data;
  __tsan_acquire(h);
  /* A buffer our code pushed into an appsrc (appsink_handoffs.c). */
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER && info->data) __tsan_acquire(info->data);
  GstPadProbeReturn r = h->callback(pad, info, h->data);
  __tsan_release(&h->calls_done);
  return r;
}

static void destroy_probe(gpointer user_data) {
  struct Handoff* h = user_data;
  __tsan_acquire(h);
  __tsan_acquire(&h->calls_done);
  if (h->destroy) h->destroy(h->data);
  free(h);
}

gulong __wrap_gst_pad_add_probe(GstPad* pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer data,
                                GDestroyNotify destroy) {
  /* Looked up by whichever thread adds a probe first; two may do it at once. */
  static void* cache;
  AddProbe real = (AddProbe)__atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (!real) {
    real = (AddProbe)dlsym(RTLD_DEFAULT, "gst_pad_add_probe");
    __atomic_store_n(&cache, (void*)real, __ATOMIC_RELEASE);
  }
  if (!callback) return real(pad, mask, callback, data, destroy);
  struct Handoff* h = malloc(sizeof *h);
  if (!h) return real(pad, mask, callback, data, destroy);
  h->callback = callback;
  h->data = data;
  h->destroy = destroy;
  __tsan_release(h);
  return real(pad, mask, call_probe, h, destroy_probe);
}
