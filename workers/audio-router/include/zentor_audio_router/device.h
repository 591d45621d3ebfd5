// Local audio devices: the device manager that keeps the device sides (the
// input and the output direction of each device the host asked for) in line
// with the last apply, and the pipelines of those sides, opened and stopped
// on threads of their own.
//
// A side is opened by an opener thread ("dev-open-in"/"dev-open-out") and
// stopped by a "reaper" thread; both report through the manager's outcome
// sink, which the program posts to the main loop. Everything else runs on
// the main loop under the engine lock.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor_audio_router/device_key.h"
#include "zentor_audio_router/devices.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::device {

namespace gst = zentor::gst;
using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;
using Emit = std::function<void(const Json&)>;
using std::chrono::milliseconds;

// --- timing ---------------------------------------------------------------

// The waits of the device, monitor and clock life cycles. The program uses
// the defaults; a test back-end may shorten them (see backend_plugin.h).
struct Timing {
  milliseconds backoff_first{2000};  // first retry delay, doubled per failure
  milliseconds backoff_cap{30000};   // longest retry delay
  milliseconds open_limit{10000};    // an open with no outcome by then has timed out
  milliseconds settle{1000};         // an open side is declared lost only after this
  milliseconds park_limit{10000};    // a parked clock provider is left in READY after this
  milliseconds start_limit{5000};    // wait for PLAYING when opening
  milliseconds clock_wait{10000};    // clock: waiting gives up, a fallback returns
};
const Timing& timing();
// Replaces the waits; called once at start-up, before any side opens.
void set_timing(const Timing& t);
// Retry delay after the failure count reached `failures` (>= 1): the first
// delay doubled per failure, at most four times, then capped.
milliseconds backoff(std::uint32_t failures);

// --- shared clock reference ----------------------------------------------

// A counted reference to a GstClock that can be copied.
class ClockRef {
 public:
  ClockRef() = default;
  // Takes over a reference the caller owns.
  static ClockRef adopt(GstClock* c) {
    ClockRef r;
    r.c_ = c;
    return r;
  }
  // Adds a reference of its own.
  static ClockRef share(GstClock* c) { return adopt(c ? GST_CLOCK(gst_object_ref(c)) : nullptr); }
  // The process's system clock.
  static ClockRef system() { return adopt(gst_system_clock_obtain()); }
  ClockRef(const ClockRef& o) : c_(o.c_ ? GST_CLOCK(gst_object_ref(o.c_)) : nullptr) {}
  ClockRef(ClockRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  ClockRef& operator=(ClockRef o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~ClockRef() {
    if (c_) gst_object_unref(c_);
  }
  GstClock* get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }
  bool operator==(const ClockRef& o) const { return c_ == o.c_; }

 private:
  GstClock* c_ = nullptr;
};

// --- back end ---------------------------------------------------------------

// Element names and hooks of one audio platform.
struct Backend {
  std::optional<std::string> input_caps;   // inserted right after the input source
  std::optional<std::string> output_caps;  // inserted right before the output sink
  std::string source;                      // device input source factory
  std::string sink;                        // device output sink factory
  std::string ndi_source = "ndisrc";
  std::string ndi_demux = "ndisrcdemux";
  std::string ndi_sink = "ndisink";
  // The source and sink property that selects the device by its id.
  std::string device_property = "unique-id";
  // Called right after an input source or NDI receiver is made, with the id.
  std::function<void(GstElement*, const std::string&)> hook;
  // Used instead of the pipeline's own clock by the side that provides the
  // clock; none: the pipeline picks its clock.
  ClockRef clock;

  // CoreAudio (macOS).
  static Backend osx();
  // PulseAudio: devices are selected by their PulseAudio name ("device").
  static Backend pulse();
  // The back end of this platform.
  static Backend platform();
};

// --- pipelines ------------------------------------------------------------

// The meters of one input side: per channel, the sum of squares of the
// samples since the last reading, and the number of frames summed.
struct Meter {
  std::vector<double> sums;
  std::uint64_t frames = 0;
};

// What a side's streaming threads share with the main loop.
struct Probe {
  std::mutex meter_mu;  // "meter"
  Meter meter;
  std::atomic<std::uint64_t> sink_buffers{0};   // progress: buffers at the appsink / output sink
  std::atomic<std::uint64_t> floor_buffers{0};  // outputs: buffers leaving the silent floor
  std::atomic<std::uint64_t> mixer_buffers{0};  // outputs: buffers leaving the output mixer
  std::mutex caps_mu;                           // "caps error"
  std::optional<std::string> caps_error;
  std::atomic<std::uint32_t> channels{0};
  std::atomic<std::uint32_t> rate{0};
  std::atomic<std::uint16_t> in_use{0};  // input channels metered
  std::atomic<bool> negotiated{false};

  std::optional<std::string> caps_error_copy();
  void set_caps_error(std::string text);
  // Takes the sums and the frame count out, leaving the meter empty.
  Meter take_meter();
};

// What an open side owns.
struct Held {
  gst::ElementPtr pipeline;
  std::shared_ptr<Probe> probe;
  gst::ElementPtr mixer;  // outputs: the audiomixer routes join
  std::uint64_t serial = 0;  // open serial: the side's epoch towards the routes
  bool provides_clock = false;
};

// One open attempt.
struct OpenReq {
  std::string id;
  Dir dir = Dir::In;
  std::uint64_t epoch = 0;
  ClockRef clock;  // the clock domain's clock
  std::uint16_t out_channels = 0;
  std::uint16_t in_use = 0;
  bool provides_clock = false;
  bool same_clock = false;  // an output on the clock device, on that device's own clock
};

// Results of work done off the main loop.
struct Opened {
  Key key;
  std::uint64_t epoch = 0;
  Held held;
};
struct Failed {
  Key key;
  std::uint64_t epoch = 0;
  std::string error;
  gst::ElementPtr pipeline;  // to be stopped, when one was built
  bool retry = true;
};
struct Reaped {
  Key key;
  bool clean = true;
};
using Outcome = std::variant<Opened, Failed, Reaped>;
using OutcomeSink = std::function<void(Outcome)>;

// The failure of an open attempt.
struct OpenFailure {
  std::string error;
  gst::ElementPtr pipeline;
  bool retry = true;
};

// Builds and starts one side's pipeline; blocks for at most about the
// start limit. Runs off the main loop.
zentor::Expected<Held, OpenFailure> open(const OpenReq& req, const Backend& backend,
                                         const std::shared_ptr<routes::Taps>& taps);
// Runs `open` on one of the few opener threads ("dev-open-in"/"dev-open-out";
// queued while all are busy), which posts Opened or Failed.
zentor::Result<void> spawn_open(OpenReq req, Backend backend, std::shared_ptr<routes::Taps> taps, OutcomeSink sink);

// The input appsink of device `id`: taps every routed channel and meters
// the channels in use.
zentor::Result<gst::ElementPtr> input_sink(const std::string& id, std::shared_ptr<routes::Taps> taps,
                                           std::shared_ptr<Probe> probe);

// (side, channel) of a device port; none for room and mixer ports.
std::optional<std::pair<Key, std::uint16_t>> side_of(const protocol::Port& port);

// Sample helpers over interleaved 32-bit float frames; a trailing partial
// frame is ignored.
double sum_sq(const std::uint8_t* bytes, std::size_t size, unsigned channels, unsigned channel);
std::vector<double> fan_out(const std::uint8_t* bytes, std::size_t size, unsigned channels, unsigned n);
std::vector<std::uint8_t> strided(const std::uint8_t* bytes, std::size_t size, std::size_t frame_size, unsigned channel);
// 10·log10 of a mean square, at least -120.
double level_db(double mean_square);

// --- off-loop state changes -------------------------------------------------

// Sets `element` to `target` on one of the few "reaper" threads (queued
// while all are busy), then runs `report` once.
void set_off_loop(gst::ElementPtr element, GstState target, std::function<void(bool)> report);
// Stops one side's pipeline and posts Reaped.
void spawn_reap(const Key& key, gst::ElementPtr pipeline, const OutcomeSink& sink);
// Stops `element`, then runs `report`.
void reap_off_loop(gst::ElementPtr element, std::function<void()> report);
// Brings `pipeline` to `target` and never releases it.
void leak_off_loop(gst::ElementPtr pipeline, GstState target);

// --- NDI -----------------------------------------------------------------

// The fit chain of an NDI input: fit head, resampler, 16-channel capsfilter,
// fit mixer, resampler, capsfilter, input appsink.
zentor::Result<std::vector<gst::ElementPtr>> ndi_fit(const std::string& id, std::shared_ptr<routes::Taps> taps,
                                                     std::shared_ptr<Probe> probe);
// Joins a new demultiplexer pad named "audio" to the fit; false for any
// other pad.
zentor::Result<bool> link_ndi_audio(GstPad* pad, GstElement* head, GstElement* caps16, GstElement* fit_mixer);
// Whether the NDI sender exists and a receiver can be made and reach READY.
bool ndi_loads(const char* source_factory, const char* sink_factory);
// The texts of NDI failures.
inline constexpr const char* kNdiUnavailable = "NDI isn't available on this Mac";

// --- the device manager -----------------------------------------------------

// The last state text and error shown for a side.
struct Shown {
  std::string state;
  std::optional<std::string> error;
};

namespace life {
struct Idle {};
struct Opening {
  std::uint64_t epoch = 0;
  Instant started;
};
template <typename T>
struct Open {
  std::uint32_t stalled = 0;
  std::uint64_t last_counter = 0;
  T value;
  Instant opened_at;
  Instant last_progress;
};
struct Failed {
  std::optional<Instant> retry_at;  // none: no automatic retry
};
}  // namespace life

// The open, retry and stall life cycle of a device side or the monitor.
template <typename T>
struct Life {
  std::variant<life::Idle, life::Opening, life::Open<T>, life::Failed> state;
  std::uint64_t epoch = 0;
  std::uint32_t failures = 0;
  bool busy = false;

  bool idle() const { return std::holds_alternative<life::Idle>(state); }
  life::Opening* opening() { return std::get_if<life::Opening>(&state); }
  const life::Opening* opening() const { return std::get_if<life::Opening>(&state); }
  life::Open<T>* open() { return std::get_if<life::Open<T>>(&state); }
  const life::Open<T>* open() const { return std::get_if<life::Open<T>>(&state); }
  life::Failed* failed() { return std::get_if<life::Failed>(&state); }
  const life::Failed* failed() const { return std::get_if<life::Failed>(&state); }
  bool opening_with(std::uint64_t e) const {
    auto* o = opening();
    return o && o->epoch == e;
  }
  // Counts a failure and schedules the retry.
  void fail_with_backoff(Instant now) {
    if (failures < UINT32_MAX) ++failures;
    state = life::Failed{now + backoff(failures)};
  }
  // Takes the open value out (the life must be Open).
  T take() { return std::move(std::get<life::Open<T>>(state).value); }
  // A retry is due: Failed, its time has come, nothing running.
  bool retry_due(Instant now) const {
    auto* f = failed();
    return f && f->retry_at && now >= *f->retry_at && !busy;
  }

  enum class Step { Nothing, Lost, TimedOut, RetryDue };
  struct Ticked {
    Step step = Step::Nothing;
    std::optional<T> value;  // Lost: the open value taken out
  };
  // The generic 250 ms step, with the open value's progress counter.
  Ticked tick(Instant now, std::uint64_t counter) {
    if (auto* o = opening()) {
      if (now - o->started >= timing().open_limit) {
        fail_with_backoff(now);
        return {Step::TimedOut, std::nullopt};
      }
      return {};
    }
    if (auto* o = open()) {
      if (counter != o->last_counter) {
        o->last_counter = counter;
        o->last_progress = now;
        o->stalled = 0;
        return {};
      }
      ++o->stalled;
      if (o->stalled >= 2 && now - o->opened_at >= timing().settle) {
        T value = take();
        busy = true;
        fail_with_backoff(now);
        return {Step::Lost, std::move(value)};
      }
      return {};
    }
    if (retry_due(now)) return {Step::RetryDue, std::nullopt};
    return {};
  }
};

struct Want {
  std::uint64_t generation = 0;
  std::uint16_t out_channels = 0;
  bool provides_clock = false;
  bool same_clock = false;
  bool operator==(const Want&) const = default;
};

struct Side {
  std::optional<Shown> shown;
  Life<Held> life;
  Want want;
  ClockRef given_clock;
  std::uint16_t in_use = 0;
  bool wanted = false;
  bool ready = false;
};

// The clock domain, set by the clock module.
struct Domain {
  std::optional<std::string> clock_device;  // the device whose input provides the clock
  ClockRef clock;  // the clock every other side uses; none while undecided
  std::uint64_t generation = 0;
  bool device_clock = false;  // the clock is the clock device's own pipeline clock
};

struct Parked {
  Key key;
  Instant at;
  gst::ElementPtr pipeline;
  ClockRef clock;
};

// A side taken down, with what it held, for reaping.
struct Retired {
  Key key;
  Held held;
};

// Emits "device-state" for a side unless the state and error are those
// shown last; "channels" and "rate" go with an "open" state of an open side.
void show(std::optional<Shown>& shown, const Key& key, std::uint64_t revision, const Emit& emit,
          const std::string& state, std::optional<std::string> error, const Probe* open_probe = nullptr);

class Devices {
 public:
  Devices();
  Devices(Backend backend, std::shared_ptr<routes::Taps> taps, Emit emit);
  Devices(Devices&&) = default;
  Devices& operator=(Devices&&) = default;

  // The cached device list.
  devices::Cache cache;

  void set_outcome_sink(OutcomeSink sink) { sink_ = std::move(sink); }
  const OutcomeSink& outcome_sink() const { return sink_; }
  // The devices and revision of the last accepted apply.
  void set_specs(std::vector<protocol::DeviceSpec> specs, std::uint64_t revision);
  void clear_specs() { specs_.clear(); }
  const std::vector<protocol::DeviceSpec>& specs() const { return specs_; }
  void set_domain(Domain d) { domain_ = std::move(d); }
  const Domain& domain() const { return domain_; }
  const std::map<Key, Side>& sides() const { return sides_; }
  const Backend& backend() const { return backend_; }
  // Whether any side is opening or open, or has a pipeline being stopped.
  bool any_active() const;

  // Closes sides no longer wanted or changed, opens the missing ones; the
  // sides taken down, for reaping.
  std::vector<Retired> reconcile(Instant now);
  struct Ticked {
    std::vector<Retired> retired;
    bool changed = false;  // a side became ready: routes need a sync
  };
  // Tolerate: (side, last progress) -> whether a stall is excused this tick.
  using Tolerate = std::function<bool(const Key&, Instant)>;
  // The 250 ms step: errors, stalls, time-outs, retries.
  Ticked tick(Instant now, const Tolerate& tolerate);
  // Opens the side when it is due.
  void start(const Key& key, Instant now);
  // Applies an outcome; true when a side was shown "open".
  bool on_outcome(Outcome outcome, Instant now);
  // Stops or parks one retired side's pipeline.
  void reap(Retired retired);
  // Decides about parked pipelines.
  void unpark(Instant now);

  // The open serial behind a device port while its side is open and ready
  // and has the port's channel.
  std::optional<std::uint64_t> epoch(const protocol::Port& port) const;
  // The open output side behind a device output port, as a route target.
  std::optional<routes::Destination> sink(const protocol::Port& port) const;
  // Adds "dev:{}:in:{}" levels of the open input sides (takes the meters).
  void meters(Json& levels) const;
  // (device id, sink pads of its output mixer) for each open side with one.
  std::vector<std::pair<std::string, unsigned>> pads() const;

 private:
  void show_side(const Key& key, Side& side, const std::string& state, std::optional<std::string> error);
  void prune();

  std::vector<protocol::DeviceSpec> specs_;
  std::vector<Parked> parked_;
  std::vector<ClockRef> held_clocks_;
  Domain domain_;
  Backend backend_;
  std::shared_ptr<routes::Taps> taps_;
  Emit emit_;
  OutcomeSink sink_;
  std::uint64_t revision_ = 0;
  std::map<Key, Side> sides_;
};

// "in" or "out".
const char* dir_name(Dir d);

}  // namespace zentor_audio_router::device
