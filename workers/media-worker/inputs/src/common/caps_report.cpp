/*
 * Reports a pad's caps with the first buffer that follows them, so caps that no data follows are
 * not reported. One probe sees both events and buffers: it parks the newest caps, drops them at a
 * new stream start, and hands them over once.
 */
#include "caps_report.h"

#include <mutex>

#include "zentor/gst_owners.h"

namespace zentor::inputs {

namespace {

struct CapsReport {
  std::mutex mu;
  gst::CapsPtr pending;
  std::function<void(const GstCaps*)> report;
};

GstPadProbeReturn caps_report_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<CapsReport*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(ev, &caps);
      std::lock_guard lock(c->mu);
      // The parsed caps belong to the event, so a copy is kept.
      c->pending.reset(gst_caps_copy(caps));
    } else if (GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START) {
      std::lock_guard lock(c->mu);
      c->pending.reset();
    }
    return GST_PAD_PROBE_OK;
  }
  gst::CapsPtr caps;
  {
    std::lock_guard lock(c->mu);
    // Taking the caps out leaves `pending` empty, so later buffers report nothing.
    caps = std::move(c->pending);
  }
  if (caps) c->report(caps.get());
  return GST_PAD_PROBE_OK;
}

}  // namespace

void install_caps_report(GstPad* pad, std::function<void(const GstCaps* caps)> report) {
  auto* c = new CapsReport;
  c->report = std::move(report);
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    caps_report_probe, c, [](gpointer d) { delete static_cast<CapsReport*>(d); });
}

}  // namespace zentor::inputs
