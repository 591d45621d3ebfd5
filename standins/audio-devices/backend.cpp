// The audio router's test back end: the stand-in elements of this folder,
// a device clock that stops while <dir>/clock.frozen exists, and the
// router's waits scaled by $ZENTOR_STANDIN_AUDIO_TIME_SCALE (default 1).
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "control.h"
#include "zentor_audio_router/backend_plugin.h"

namespace as = zentor::audio_standin;
namespace dev = zentor_audio_router::device;

// A system clock whose time stands still while frozen; on thawing it jumps
// to the system time.
struct ZentorStandinClock {
  GstSystemClock parent;
};
struct ZentorStandinClockClass {
  GstSystemClockClass parent_class;
};

G_DEFINE_TYPE(ZentorStandinClock, zentor_standin_clock, GST_TYPE_SYSTEM_CLOCK)

namespace {

std::atomic<bool> FROZEN{false};
std::atomic<GstClockTime> FROZEN_AT{GST_CLOCK_TIME_NONE};

GstClockTime internal_time(GstClock* clock) {
  const GstClockTime now = GST_CLOCK_CLASS(zentor_standin_clock_parent_class)->get_internal_time(clock);
  if (!FROZEN.load()) {
    FROZEN_AT.store(GST_CLOCK_TIME_NONE);
    return now;
  }
  GstClockTime none = GST_CLOCK_TIME_NONE;
  FROZEN_AT.compare_exchange_strong(none, now);
  return FROZEN_AT.load();
}

// Follows <dir>/clock.frozen for the life of the process.
void watch_freeze() {
  std::thread([] {
    const std::string flag = as::control_dir() + "/clock.frozen";
    for (;;) {
      FROZEN.store(as::exists(flag));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

dev::milliseconds scaled(dev::milliseconds d, double k) {
  return dev::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * k));
}

}  // namespace

void zentor_standin_clock_class_init(ZentorStandinClockClass* klass) {
  GST_CLOCK_CLASS(klass)->get_internal_time = internal_time;
}

void zentor_standin_clock_init(ZentorStandinClock*) {}

extern "C" __attribute__((visibility("default"))) dev::BackendPlugin* zentor_audio_router_device_backend() {
  auto* p = new dev::BackendPlugin();
  p->backend.source = "zentoraudiosrc";
  p->backend.sink = "zentoraudiosink";
  p->backend.device_property = "unique-id";
  auto* clock = GST_CLOCK(g_object_new(zentor_standin_clock_get_type(), "name", "standin-device-clock", nullptr));
  gst_object_ref_sink(clock);
  p->backend.clock = dev::ClockRef::adopt(clock);
  watch_freeze();
  if (const char* k = std::getenv("ZENTOR_STANDIN_AUDIO_TIME_SCALE"); k && *k) {
    const double scale = std::atof(k);
    if (scale > 0) {
      dev::Timing t;
      for (auto* d : {&t.backoff_first, &t.backoff_cap, &t.open_limit, &t.settle, &t.park_limit, &t.start_limit,
                      &t.clock_wait}) {
        *d = scaled(*d, scale);
      }
      p->timing = t;
    }
  }
  return p;
}
