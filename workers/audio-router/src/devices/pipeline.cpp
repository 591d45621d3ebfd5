// Device side pipelines: opened on an opener thread, each an input (capture
// source, conversion to 32-bit float at 48 kHz, the tapping and metering
// appsink) or an output (a live silent floor mixed with the route branches
// into the device), plus the timing and back ends they run with.
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "devices_internal.h"
#include "zentor/core/blocking_pool.h"
#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::device {

using protocol::Port;

namespace {

// Opens, meters and stops the pipelines behind device sides. spawn_open() queues a job whose
// open() builds an input or output, waits for PLAYING and reports through the outcome sink with
// the request's key and epoch. A Probe is shared between the pipeline's streaming threads and
// whoever holds the side: pad probes write its format and counters, and the appsink callback adds
// to its meter. Stopping goes through set_off_loop() on a separate pool, because state changes can
// block.
Timing TIMING;
std::atomic<std::uint64_t> PIPELINE_NAMES{0};
// Advanced only by a successful open and incremented before use, so the first side gets 1.
std::atomic<std::uint64_t> OPEN_SERIAL{0};

// No channel count is given, so conversion keeps the number the source delivers.
constexpr const char* kFloatAny = "audio/x-raw,format=F32LE,rate=48000,layout=interleaved";
// Threads that open sides, and threads that stop them.
constexpr std::size_t kOpenThreads = 16;
constexpr std::size_t kReapThreads = 16;

int int_field(const GstStructure* s, const char* name) {
  int v = 0;
  // Missing, non-integer and negative values all become 0, which makes the later casts to unsigned
  // harmless.
  if (!s || !gst_structure_get_int(s, name, &v) || v < 0) return 0;
  return v;
}

GstPadProbeReturn caps_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto& probe = **static_cast<std::shared_ptr<Probe>*>(data);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  probe.channels = static_cast<std::uint32_t>(int_field(s, "channels"));
  probe.rate = static_cast<std::uint32_t>(int_field(s, "rate"));
  // Set last, once channels and rate have been stored.
  probe.negotiated = true;
  return GST_PAD_PROBE_OK;
}

// Counts buffers into one of the probe's counters.
struct Counting {
  std::shared_ptr<Probe> probe;
  // A pointer to member lets one probe function serve several counters of the same Probe.
  std::atomic<std::uint64_t> Probe::*counter;
};

GstPadProbeReturn count_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* c = static_cast<Counting*>(data);
  ((*c->probe).*(c->counter))++;
  return GST_PAD_PROBE_OK;
}

void add_counter(GstPad* pad, const std::shared_ptr<Probe>& probe, std::atomic<std::uint64_t> Probe::*counter) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_probe, new Counting{probe, counter},
                    [](gpointer d) { delete static_cast<Counting*>(d); });
}

// The device's positions of `channels` channels as this build sends them:
// the default layout up to eight channels (see room::float_caps), none beyond.
std::uint64_t sent_mask(int channels) {
  // Mono and stereo give 0, as do more than eight channels.
  return channels > 2 && channels <= 8 ? gst_audio_channel_get_fallback_mask(channels) : 0;
}

struct OutputCheck {
  std::shared_ptr<Probe> probe;
  unsigned wanted = 0;
};

// Counts buffers at the output sink and checks the caps the device took:
// fewer channels than asked for, or a layout of its own beyond stereo, would
// move the routes' channels.
GstPadProbeReturn output_sink_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* check = static_cast<OutputCheck*>(data);
  Probe& probe = *check->probe;
  // A probe call carries either a buffer or an event, so the buffer case returns before the data
  // is read as an event.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    ++probe.sink_buffers;
    return GST_PAD_PROBE_OK;
  }
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  if (!s) {
    probe.set_caps_error("channel map: no caps");
    return GST_PAD_PROBE_OK;
  }
  const int ch = int_field(s, "channels");
  guint64 mask = 0;
  // Caps without a mask count as mask 0, meaning no layout of the device's own.
  if (!gst_structure_get(s, "channel-mask", GST_TYPE_BITMASK, &mask, nullptr)) mask = 0;
  // With 16 channels sent_mask() is 0, so any non-zero mask is a layout of the device's own; with
  // six, only one that differs from the default is.
  const bool own_layout = mask != 0 && ch > 2 && mask != sent_mask(ch);
  // Asking for 4 channels and getting 2 is an error; getting 8 passes if the layout fits. On error
  // the function returns without setting negotiated.
  if (ch < static_cast<int>(check->wanted) || own_layout) {
    probe.set_caps_error(
        fmt::format("channel map: the device took {} channels (mask 0x{:x}) for {}", ch, mask, check->wanted));
    return GST_PAD_PROBE_OK;
  }
  // Only ever raised, so a later caps event can't undo a larger count that open() read from the
  // device.
  probe.channels = std::max<std::uint32_t>(probe.channels, static_cast<std::uint32_t>(ch));
  probe.rate = static_cast<std::uint32_t>(int_field(s, "rate"));
  probe.negotiated = true;
  return GST_PAD_PROBE_OK;
}

bool has_property(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

// Sets a text property when the element has it.
void set_text(GstElement* e, const char* name, const std::string& value) {
  if (has_property(e, name)) g_object_set(e, name, value.c_str(), nullptr);
}

zentor::Result<gst::ElementPtr> make_named(const std::string& factory) {
  auto e = room::make(factory.c_str());
  if (!e) return zentor::Error(e.error());
  return e;
}

// The elements of a chain, added and linked in order.
zentor::Result<void> add_and_link(GstElement* pipeline, const std::vector<gst::ElementPtr>& chain) {
  auto raw = room::raw(chain);
  // Linking needs a common parent, so every element is added first.
  if (auto r = room::add_all(pipeline, raw); !r) return r;
  return room::link_all(raw);
}

// The capture input: source, conversion to float at 48 kHz, input appsink.
zentor::Result<void> build_input(GstElement* pipeline, const OpenReq& req, const Backend& b,
                                 const std::shared_ptr<routes::Taps>& taps, const std::shared_ptr<Probe>& probe) {
  auto src = make_named(b.source);
  if (!src) return src.error();
  set_text(src->get(), b.device_property.c_str(), req.id);
  if (b.hook) b.hook(src->get(), req.id);
  // Keeps a plain pointer, because src is moved into the chain before its pad is needed.
  GstElement* source = src->get();
  std::vector<gst::ElementPtr> chain;
  chain.push_back(std::move(*src));
  // This filter sits directly after the source, so it restricts what the device delivers, not the
  // converted result.
  if (b.input_caps) {
    auto f = room::caps_filter(*b.input_caps);
    if (!f) return f.error();
    chain.push_back(std::move(*f));
  }
  for (const char* f : {"audioconvert", "audioresample"}) {
    auto e = room::make(f);
    if (!e) return e.error();
    chain.push_back(std::move(*e));
  }
  auto f = room::caps_filter(kFloatAny);
  if (!f) return f.error();
  chain.push_back(std::move(*f));
  auto sink = input_sink(req.id, taps, probe);
  if (!sink) return sink.error();
  chain.push_back(std::move(*sink));
  if (auto r = add_and_link(pipeline, chain); !r) return r;
  gst::PadPtr pad(gst_element_get_static_pad(source, "src"));
  if (!pad) return zentor::Error("source has no src pad");
  // Watched at the source, so the probe reports the device's own format: a 44.1 kHz device shows
  // 44100 although the chain ends at 48000.
  watch_caps(pad.get(), probe);
  return zentor::ok();
}

// The output: a live silent floor and the route branches mixed into the
// device, `out_channels` channels wide.
zentor::Result<gst::ElementPtr> build_output(GstElement* pipeline, const OpenReq& req, const Backend& b, bool ndi,
                                             const std::shared_ptr<Probe>& probe) {
  auto floor = room::make("audiotestsrc");
  if (!floor) return zentor::Error(floor.error());
  gst_util_set_object_arg(G_OBJECT(floor->get()), "wave", "silence");
  // At 48 kHz, 480 samples are 10 ms. Being live, the floor produces in real time and keeps the
  // device fed when no route is connected.
  g_object_set(floor->get(), "is-live", TRUE, "samplesperbuffer", 480, nullptr);
  auto mixer = room::mixer();
  if (!mixer) return mixer.error();
  auto conv = room::make("audioconvert");
  if (!conv) return zentor::Error(conv.error());
  gst_util_set_object_arg(G_OBJECT(conv->get()), "mix-matrix", "<>");
  auto sink = make_named(ndi ? b.ndi_sink : b.sink);
  if (!sink) return sink.error();
  GstElement* s = sink->get();
  // Buffers are played against the pipeline clock, but with async off the sink doesn't hold up the
  // state change waiting for a first one.
  g_object_set(s, "sync", TRUE, "async", FALSE, nullptr);
  // The name uses the part of the id after "ndi-out:".
  if (ndi) set_text(s, "ndi-name", "Zentor - " + req.id.substr(std::string_view("ndi-out:").size()));
  set_text(s, b.device_property.c_str(), req.id);
  if (has_property(s, "buffer-time")) {
    // Microseconds: a 40 ms device buffer handled in 10 ms pieces.
    g_object_set(s, "buffer-time", static_cast<gint64>(40000), "latency-time", static_cast<gint64>(10000), nullptr);
  }
  // When the device runs on the pipeline's clock there is no drift to correct; otherwise "skew"
  // compensates for it.
  if (has_property(s, "slave-method")) gst_util_set_object_arg(G_OBJECT(s), "slave-method", req.same_clock ? "none" : "skew");
  // The same caps go on both sides of the mixer, which pins its width to the requested channels
  // whatever the device prefers.
  const std::string caps = room::float_caps(req.out_channels);
  auto caps1 = room::caps_filter(caps);
  if (!caps1) return caps1.error();
  auto caps2 = room::caps_filter(caps);
  if (!caps2) return caps2.error();
  auto resample = room::make("audioresample");
  if (!resample) return resample.error();

  GstElement* floor_el = floor->get();
  GstElement* mixer_el = mixer->get();
  // The caller gets this extra reference to attach routes to, since the chain gives its own up on
  // return.
  gst::ElementPtr mixer_ref(GST_ELEMENT(gst_object_ref(mixer_el)));
  std::vector<gst::ElementPtr> chain;
  chain.push_back(std::move(*floor));
  chain.push_back(std::move(*caps1));
  chain.push_back(std::move(*mixer));
  chain.push_back(std::move(*caps2));
  chain.push_back(std::move(*conv));
  chain.push_back(std::move(*resample));
  if (b.output_caps) {
    auto f = room::caps_filter(*b.output_caps);
    if (!f) return f.error();
    chain.push_back(std::move(*f));
  }
  chain.push_back(std::move(*sink));
  if (auto r = add_and_link(pipeline, chain); !r) return r.error();

  gst::PadPtr floor_src(gst_element_get_static_pad(floor_el, "src"));
  gst::PadPtr mixer_src(gst_element_get_static_pad(mixer_el, "src"));
  if (!floor_src || !mixer_src) return zentor::Error("no src pad");
  // Counting separately at the floor, the mixer and the sink shows at which stage buffers stop.
  add_counter(floor_src.get(), probe, &Probe::floor_buffers);
  add_counter(mixer_src.get(), probe, &Probe::mixer_buffers);
  gst::PadPtr sink_pad(gst_element_get_static_pad(s, "sink"));
  if (!sink_pad) return zentor::Error("sink has no sink pad");
  gst_pad_add_probe(sink_pad.get(),
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    output_sink_probe, new OutputCheck{probe, req.out_channels},
                    [](gpointer d) { delete static_cast<OutputCheck*>(d); });
  return mixer_ref;
}

bool factory_exists(const std::string& name) {
  GstElementFactory* f = gst_element_factory_find(name.c_str());
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// Why a pipeline did not reach PLAYING, from the first error on its bus.
OpenFailure start_failure(gst::ElementPtr pipeline, bool ndi) {
  gst::BusPtr bus(gst_element_get_bus(pipeline.get()));
  // Takes an error already on the bus without waiting for one. A start that merely ran out of time
  // may have none and gets the general text.
  gst::MessagePtr msg(bus ? gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR) : nullptr);
  if (!msg) return OpenFailure{"did not start", std::move(pipeline), true};
  GError* err = nullptr;
  gst_message_parse_error(msg.get(), &err, nullptr);
  gst::ErrorPtr e(err);
  // A library that fails to initialise won't recover by trying again, so this is the one failure
  // here marked as not retryable.
  if (ndi && e && e->domain == GST_LIBRARY_ERROR && e->code == GST_LIBRARY_ERROR_INIT) {
    return OpenFailure{kNdiUnavailable, std::move(pipeline), false};
  }
  return OpenFailure{e ? e->message : "did not start", std::move(pipeline), true};
}

}  // namespace

void watch_caps(GstPad* pad, const std::shared_ptr<Probe>& probe) {
  // The probe holds its own shared_ptr, freed when it is removed, so the Probe lives at least as
  // long as the pad can call it.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, caps_probe, new std::shared_ptr<Probe>(probe),
                    [](gpointer d) { delete static_cast<std::shared_ptr<Probe>*>(d); });
}

const Timing& timing() { return TIMING; }
// TIMING is a plain object that opener threads read as well, so it is meant to be set before sides
// are opened.
void set_timing(const Timing& t) { TIMING = t; }

milliseconds backoff(std::uint32_t failures) {
  // Zero and one failure both give the first delay, and doubling stops after four. With a first
  // delay of 500 ms the sequence is 500, 1000, 2000, 4000, 8000 and then constant, unless the cap
  // is lower.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::min(TIMING.backoff_first * (1 << doublings), TIMING.backoff_cap);
}

const char* dir_name(Dir d) { return d == Dir::In ? "in" : "out"; }

Backend Backend::osx() {
  Backend b;
  b.source = "osxaudiosrc";
  b.sink = "osxaudiosink";
  return b;
}

Backend Backend::pulse() {
  Backend b;
  b.source = "pulsesrc";
  b.sink = "pulsesink";
  b.device_property = "device";
  return b;
}

Backend Backend::platform() {
#ifdef __APPLE__
  return osx();
#else
  return pulse();
#endif
}

std::optional<std::string> Probe::caps_error_copy() {
  // The text is copied under the lock because a streaming thread may be replacing it.
  std::lock_guard lk(caps_mu);
  return caps_error;
}

void Probe::set_caps_error(std::string text) {
  std::lock_guard lk(caps_mu);
  caps_error = std::move(text);
}

Meter Probe::take_meter() {
  std::lock_guard lk(meter_mu);
  // Reading also resets, so each result covers just the time since the previous call.
  return std::exchange(meter, Meter{});
}

double sum_sq(const std::uint8_t* bytes, std::size_t size, unsigned channels, unsigned channel) {
  if (channels == 0 || channel >= channels) return 0;
  const std::size_t frame = std::size_t{channels} * 4;
  // Division drops an incomplete last frame. With two channels a frame is 8 bytes, so 20 bytes
  // hold 2 frames and channel 1 is read at bytes 4 and 12.
  const std::size_t frames = size / frame;
  double sum = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float v;
    // Copying the bytes avoids reading a float through a pointer that may be misaligned.
    std::memcpy(&v, bytes + f * frame + std::size_t{channel} * 4, 4);
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  return sum;
}

std::vector<double> fan_out(const std::uint8_t* bytes, std::size_t size, unsigned channels, unsigned n) {
  std::vector<double> sums;
  sums.reserve(n);
  // Asking for more channels than exist gives 0 for the extra ones, so the result has n entries
  // regardless.
  for (unsigned i = 0; i < n; ++i) sums.push_back(sum_sq(bytes, size, channels, i));
  return sums;
}

std::vector<std::uint8_t> strided(const std::uint8_t* bytes, std::size_t size, std::size_t frame_size, unsigned channel) {
  std::vector<std::uint8_t> out;
  // The channel's four bytes must lie inside the frame: with 8-byte frames channel 1 ends at 8 and
  // is accepted, while channel 2 would end at 12 and gives an empty result.
  if (frame_size == 0 || std::size_t{channel} * 4 + 4 > frame_size) return out;
  const std::size_t frames = size / frame_size;
  out.resize(frames * 4);
  for (std::size_t f = 0; f < frames; ++f) std::memcpy(out.data() + f * 4, bytes + f * frame_size + std::size_t{channel} * 4, 4);
  return out;
}

double level_db(double mean_square) {
  // Written as a negation so that NaN lands here together with zero and negative values.
  if (!(mean_square > 0)) return -120.0;
  // The input is already squared, hence the factor 10, not 20: a mean square of 0.25 gives about
  // -6 dB. Very small values are held at -120.
  return std::max(10.0 * std::log10(mean_square), -120.0);
}

std::optional<std::pair<Key, std::uint16_t>> side_of(const Port& port) {
  switch (port.kind) {
    case Port::Kind::DevIn: return std::pair{Key{port.id, Dir::In}, port.channel};
    case Port::Kind::DevOut: return std::pair{Key{port.id, Dir::Out}, port.channel};
    default: return std::nullopt;
  }
}

namespace {

struct InputTap {
  std::string id;
  std::shared_ptr<routes::Taps> taps;
  std::shared_ptr<Probe> probe;
  std::vector<Port> ports;  // the input port of each channel, grown on demand
};

GstFlowReturn on_input_sample(GstAppSink* appsink, gpointer data) {
  auto* t = static_cast<InputTap*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  // There is no sample once the sink has stopped or reached its end, so the flow ends too.
  if (!sample) return GST_FLOW_EOS;
  GstCaps* caps = gst_sample_get_caps(sample);
  const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const unsigned c = static_cast<unsigned>(int_field(s, "channels"));
  {
    // The inner block ends the mapping, and the meter lock, before the sample is released below.
    gst::ReadMap map(gst_sample_get_buffer(sample));
    if (map.ok() && c > 0) {
      while (t->ports.size() < c) t->ports.push_back(Port::dev_in(t->id, static_cast<std::uint16_t>(t->ports.size())));
      const std::size_t frame = std::size_t{c} * 4;
      const std::size_t frames = map.size() / frame;
      for (unsigned i = 0; i < c; ++i) {
        // Channels that no route takes are skipped before the copy, so they cost only this lookup.
        if (!t->taps->has(t->ports[i])) continue;
        auto bytes = strided(map.data(), map.size(), frame, i);
        GstBuffer* one = gst_buffer_new_memdup(bytes.data(), bytes.size());
        t->taps->push(t->ports[i], one);
        // Gives back the reference from the allocation above, whatever push() did with the buffer.
        gst_buffer_unref(one);
      }
      // Metering stops at the channels in use: an 8-channel device with 2 in use is summed for 2.
      const unsigned m = std::min<unsigned>(c, t->probe->in_use);
      // Summed before the lock is taken, so a reader in take_meter() waits only for the short
      // addition.
      auto sums = fan_out(map.data(), map.size(), c, m);
      std::lock_guard lk(t->probe->meter_mu);
      Meter& meter = t->probe->meter;
      // take_meter() leaves an empty meter behind, so the sums are grown again on the next buffer.
      if (meter.sums.size() < m) meter.sums.resize(m, 0.0);
      for (unsigned i = 0; i < m; ++i) meter.sums[i] += sums[i];
      // The frame count is kept with the sums because sum divided by frames is the mean square
      // that level_db() takes.
      meter.frames += frames;
    }
  }
  // Counted even when the caps or the mapping were unusable, so it shows that data is arriving,
  // not that it was metered.
  ++t->probe->sink_buffers;
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

zentor::Result<gst::ElementPtr> input_sink(const std::string& id, std::shared_ptr<routes::Taps> taps,
                                           std::shared_ptr<Probe> probe) {
  auto sink = room::make("appsink");
  if (!sink) return zentor::Error(sink.error());
  if (!GST_IS_APP_SINK(sink->get())) return zentor::Error("appsink: not an AppSink");
  // At most two buffers wait and the oldest is dropped, so a slow callback loses audio instead of
  // blocking the capture source.
  g_object_set(sink->get(), "sync", FALSE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks cb{};
  cb.new_sample = on_input_sample;
  // The sink owns the InputTap and deletes it through the callback's destroy function.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink->get()), &cb, new InputTap{id, std::move(taps), std::move(probe), {}},
                             [](gpointer d) { delete static_cast<InputTap*>(d); });
  return sink;
}

zentor::Expected<Held, OpenFailure> open(const OpenReq& req, const Backend& b, const std::shared_ptr<routes::Taps>& taps) {
  auto probe = std::make_shared<Probe>();
  // Set before any element exists, because the appsink callback reads it from the first buffer on.
  probe->in_use = req.in_use;
  const bool ndi_in = req.dir == Dir::In && req.id.starts_with("ndi:");
  // "ndi-out:" doesn't begin with "ndi:", so the two prefixes can't be confused.
  const bool ndi_out = req.dir == Dir::Out && req.id.starts_with("ndi-out:");
  // Checked before anything is built, so a missing plugin gives its own error with no pipeline to
  // stop and no retry.
  if ((ndi_in && (!factory_exists(b.ndi_source) || !factory_exists(b.ndi_demux))) ||
      (ndi_out && !factory_exists(b.ndi_sink))) {
    return OpenFailure{kNdiUnavailable, nullptr, false};
  }

  const std::uint64_t n = PIPELINE_NAMES++;
  const char* prefix = req.dir == Dir::Out ? "dev-out-" : ndi_in ? "dev-ndi-in-" : "dev-in-";
  const std::string name = fmt::format("{}{}", prefix, n);
  gst::ElementPtr pipeline = gst::adopt_element(gst_pipeline_new(name.c_str()));
  gst::ElementPtr mixer;
  if (req.dir == Dir::Out) {
    auto built = build_output(pipeline.get(), req, b, ndi_out, probe);
    // Nothing has been started yet, so the failure carries no pipeline for the receiver to stop.
    if (!built) return OpenFailure{built.error().message, nullptr, true};
    mixer = std::move(*built);
  } else {
    auto built = ndi_in ? build_ndi_input(pipeline.get(), req.id, b, taps, probe)
                        : build_input(pipeline.get(), req, b, taps, probe);
    if (!built) return OpenFailure{built.error().message, nullptr, true};
  }

  // The side that provides the clock takes it from its back end; others use the one in the
  // request. With neither, GStreamer chooses. It is set before PLAYING, when the pipeline hands
  // its clock to the elements.
  GstClock* clock = req.provides_clock ? b.clock.get() : req.clock.get();
  if (clock) gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock);
  bool playing = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (playing) {
    GstState state = GST_STATE_VOID_PENDING;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(TIMING.start_limit).count();
    // Waiting can end with the change still pending, which isn't FAILURE, so the state reached is
    // checked as well.
    playing = gst_element_get_state(pipeline.get(), &state, nullptr, static_cast<GstClockTime>(limit)) !=
                  GST_STATE_CHANGE_FAILURE &&
              state == GST_STATE_PLAYING;
  }
  // The pipeline goes along with the failure, since it may be partly started and must be stopped
  // elsewhere.
  if (!playing) return start_failure(std::move(pipeline), ndi_in || ndi_out);

  if (req.dir == Dir::Out && !ndi_out) {
    // A device that accepts more channels than asked for shows how many.
    auto sinks = gst::collect<GstElement>(gst_bin_iterate_sinks(GST_BIN(pipeline.get())));
    for (const auto& s : sinks) {
      gst::PadPtr pad(gst_element_get_static_pad(s.get(), "sink"));
      if (!pad) continue;
      // This asks what the pad could accept, which can be wider than the format just negotiated.
      gst::CapsPtr accepted(gst_pad_query_caps(pad.get(), nullptr));
      const auto most = static_cast<std::uint32_t>(devices::max_channels(accepted.get()));
      if (most > probe->channels) probe->channels = most;
    }
  }
  return Held{std::move(pipeline), std::move(probe), std::move(mixer), ++OPEN_SERIAL, req.provides_clock};
}

namespace {
// Opens and stops share a few threads each, whatever the number of sides:
// a long device list (or many failing devices retried at once) queues
// instead of taking a thread and its descriptors per side. Stops have their
// own threads, so a flood of opens never holds up releasing a device.
zentor::main::BlockingPool& openers() {
  // Created on first use and never deleted, so no pool destructor runs while the process exits.
  static auto* const pool = new zentor::main::BlockingPool(kOpenThreads);
  return *pool;
}
zentor::main::BlockingPool& reapers() {
  static auto* const pool = new zentor::main::BlockingPool(kReapThreads);
  return *pool;
}
}  // namespace

zentor::Result<void> spawn_open(OpenReq req, Backend backend, std::shared_ptr<routes::Taps> taps, OutcomeSink sink) {
  // The shared_ptr lets the queued function be copied without copying the request and back end,
  // and keeps them alive until the job ends.
  auto job = std::make_shared<std::tuple<OpenReq, Backend, std::shared_ptr<routes::Taps>, OutcomeSink>>(
      std::move(req), std::move(backend), std::move(taps), std::move(sink));
  openers().submit([job] {
    auto& [req, backend, taps, sink] = *job;
    // Pool threads are reused, so each job sets the name for its own kind of work.
    pthread_setname_np(pthread_self(), req.dir == Dir::In ? "dev-open-in" : "dev-open-out");
    const Key key{req.id, req.dir};
    auto result = open(req, backend, taps);
    if (result) {
      sink(Opened{key, req.epoch, std::move(*result)});
    } else {
      auto& f = result.error();
      sink(Failed{key, req.epoch, std::move(f.error), std::move(f.pipeline), f.retry});
    }
  });
  // Success means only that the job was queued; a failed opening is reported through the sink.
  return zentor::ok();
}

void set_off_loop(gst::ElementPtr element, GstState target, std::function<void(bool)> report) {
  // An ElementPtr can only be moved, so it is wrapped to let the queued function be copied.
  auto owned = std::make_shared<gst::ElementPtr>(std::move(element));
  reapers().submit([owned, target, report = std::move(report)] {
    pthread_setname_np(pthread_self(), "reaper");
    const bool ok = gst_element_set_state(owned->get(), target) != GST_STATE_CHANGE_FAILURE;
    // The reference is dropped before the report, so whoever is told can count on this job no
    // longer holding the element.
    owned->reset();
    if (report) report(ok);
  });
}

void spawn_reap(const Key& key, gst::ElementPtr pipeline, const OutcomeSink& sink) {
  set_off_loop(std::move(pipeline), GST_STATE_NULL, [key, sink](bool ok) {
    if (!ok) out::elogf("{} {} didn't stop", dir_name(key.dir), key.id);
    // Reported even when the stop failed, with ok telling which, so the side isn't left waiting.
    if (sink) sink(Reaped{key, ok});
  });
}

void reap_off_loop(gst::ElementPtr element, std::function<void()> report) {
  set_off_loop(std::move(element), GST_STATE_NULL, [report = std::move(report)](bool) {
    if (report) report();
  });
}

void leak_off_loop(gst::ElementPtr pipeline, GstState target) {
  // This reference is never given back: the pipeline stays alive in
  // `target` for the rest of the process.
  GstElement* kept = pipeline.release();
  // The job gets a second reference and drops that one after the state change, leaving the first
  // outstanding.
  set_off_loop(gst::ElementPtr(GST_ELEMENT(gst_object_ref(kept))), target, nullptr);
}

void show(std::optional<Shown>& shown, const Key& key, std::uint64_t revision, const Emit& emit,
          const std::string& state, std::optional<std::string> error, const Probe* open_probe) {
  // Only state and error are compared, so a changed revision, channel count or rate alone sends
  // nothing.
  if (shown && shown->state == state && shown->error == error) return;
  Json j = {{"type", "device-state"},
            {"revision", revision},
            {"side", dir_name(key.dir)},
            {"uniqueId", key.id},
            {"state", state}};
  if (error) j["error"] = *error;
  if (open_probe && state == "open") {
    j["channels"] = open_probe->channels.load();
    j["rate"] = open_probe->rate.load();
  }
  if (emit) emit(j);
  // Recorded even without an emitter, and last, because the error text is moved away here.
  shown = Shown{state, std::move(error)};
}

}  // namespace zentor_audio_router::device
