/*
 * Runs one mix as its own GStreamer pipeline: inputs meet in an audiomixer, pass gain, mute and a
 * level meter, and a tee feeds one mono appsink per channel for the taps. Mixer::build assembles
 * and starts everything or returns an error, and stop takes it down once. Ctx holds the state that
 * the bus watch shares with the Mixer (levels, tone, revision, first error) and emits it as JSON.
 * The watch owns its own share of Ctx, so a message handled late still finds valid state. A test
 * tone is an extra chain that can be added to and removed from the running pipeline.
 */
#include "zentor_audio_router/mixer.h"

#include <gst/app/gstappsink.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::mixer {

std::atomic<std::uint64_t> MIXER_EPOCH{0};
std::atomic<std::uint64_t> TONE_EPOCH{0};

namespace {

gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
  Ctx& ctx = **static_cast<std::shared_ptr<Ctx>*>(data);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
    // Other elements post element messages too; only the meter after the gain stage may overwrite
    // the levels.
    if (std::string_view(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) != "mix-level") return G_SOURCE_CONTINUE;
    auto levels = room::rms_levels(gst_message_get_structure(msg));
    ctx.with_state([&](State& st) { st.levels = std::move(levels); });
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    gst::ErrorPtr e(err);
    gst::CharPtr d(debug);
    const char* text = e ? e->message : "";
    // An error that routes::note_error claims is only logged, so one bad route does not mark the
    // whole mixer as failed.
    if (routes::note_error(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)))) {
      out::elogf("mixer {}: route error: {}", ctx.id(), text);
    } else {
      ctx.fail(fmt::format("{}: {}", text, d ? d.get() : ""));
    }
  }
  return G_SOURCE_CONTINUE;
}

// Output branch of channel `c` of `n`: tee -> (matrix) -> mono caps ->
// appsink "mix-out-{c}". The branch runs on the mixer's own streaming thread
// without a queue of its own: the appsink keeps one buffer and drops older
// ones, and its callback only hands the buffer to the non-blocking taps, so
// the branch never holds up the tee or the other channel.
zentor::Result<gst::ElementPtr> output_branch(GstElement* pipeline, GstElement* tee, unsigned c, unsigned n) {
  auto sink = room::make("appsink", fmt::format("mix-out-{}", c).c_str());
  if (!sink) return zentor::Error(sink.error());
  if (!GST_IS_APP_SINK(sink->get())) return zentor::Error("appsink: not an AppSink");
  // With sync off, buffers are handed over on arrival instead of waiting for their clock time;
  // with async off, the sink does not hold up the state change until its first buffer.
  g_object_set(sink->get(), "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
  std::vector<gst::ElementPtr> chain;
  // Picks channel c out of the interleaved stream: for c = 1 of n = 2 the matrix is [[0, 1]]. A
  // mono mix needs no converter.
  if (n > 1) {
    auto conv = room::make("audioconvert");
    if (!conv) return zentor::Error(conv.error());
    // One row: this channel alone.
    GValue matrix = G_VALUE_INIT;
    GValue row = G_VALUE_INIT;
    g_value_init(&matrix, GST_TYPE_ARRAY);
    g_value_init(&row, GST_TYPE_ARRAY);
    for (unsigned i = 0; i < n; ++i) {
      GValue v = G_VALUE_INIT;
      g_value_init(&v, G_TYPE_FLOAT);
      g_value_set_float(&v, i == c ? 1.0f : 0.0f);
      gst_value_array_append_and_take_value(&row, &v);
    }
    gst_value_array_append_and_take_value(&matrix, &row);
    g_object_set_property(G_OBJECT(conv->get()), "mix-matrix", &matrix);
    g_value_unset(&matrix);
    chain.push_back(std::move(*conv));
  }
  auto caps = room::caps_filter(room::kFloatMono);
  if (!caps) return zentor::Error(caps.error());
  chain.push_back(std::move(*caps));
  // The owning pointer moves into the chain on the next line, so the raw one is kept for the
  // return value.
  GstElement* appsink = sink->get();
  chain.push_back(std::move(*sink));
  auto raw = room::raw(chain);
  if (auto ok = room::add_all(pipeline, raw); !ok) return ok.error();
  // The tee joins the list only after add_all, because it already has a parent and adding it again
  // would fail.
  raw.insert(raw.begin(), tee);
  if (auto ok = room::link_all(raw); !ok) return ok.error();
  // Takes a fresh reference, since the chain releases its own when this function returns.
  return gst::ElementPtr(GST_ELEMENT(gst_object_ref(appsink)));
}

}  // namespace

Ctx::Ctx(std::string id, Emit emit, std::uint64_t revision) : id_(std::move(id)), emit_(std::move(emit)) {
  state_.revision = revision;
}

// Copies the state under the lock and emits after releasing it, so a slow receiver does not block
// the threads that update the state.
void Ctx::report() {
  Json j;
  {
    std::lock_guard lk(mu_);
    j = Json{{"error", state_.error ? Json(*state_.error) : Json(nullptr)},
             {"id", id_},
             {"revision", state_.revision},
             {"state", state_.error ? "error" : "open"},
             {"tone", state_.tone},
             {"type", "mixer-state"}};
  }
  emit_(j);
}

// Keeps the first error and reports it once; later ones are often just its consequences. report
// takes mu_ itself, so it is called after with_state has returned.
void Ctx::fail(const std::string& error) {
  bool first = with_state([&](State& s) {
    if (s.error) return false;
    s.error = error;
    return true;
  });
  if (first) report();
}

zentor::Result<std::unique_ptr<Mixer>> Mixer::build(const protocol::MixSpec& spec, std::shared_ptr<routes::Taps> taps,
                                                    Emit emit, std::uint64_t revision) {
  std::unique_ptr<Mixer> m(new Mixer());
  m->ctx_ = std::make_shared<Ctx>(spec.id, std::move(emit), revision);
  // Every failure path stops the pipeline and also emits the error through Ctx, so listeners hear
  // of it in addition to the caller.
  auto fail = [&](const zentor::Error& e) -> zentor::Result<std::unique_ptr<Mixer>> {
    if (m->pipeline_) gst_element_set_state(m->pipeline_.get(), GST_STATE_NULL);
    m->ctx_->fail(e.message);
    return e;
  };
  m->channels_ = spec.stereo ? 2 : 1;
  const std::string caps = room::float_caps(m->channels_);
  m->pipeline_ = gst::adopt_element(gst_pipeline_new(fmt::format("mix-{}", spec.id).c_str()));
  GstElement* pipe = m->pipeline_.get();

  auto bus = room::mixer();
  if (!bus) return fail(bus.error());
  auto filter = room::caps_filter(caps);
  if (!filter) return fail(filter.error());
  auto volume = room::make("volume", "mix-volume");
  if (!volume) return fail(zentor::Error(volume.error()));
  g_object_set(volume->get(), "volume", std::pow(10.0, spec.gain_db / 20.0), "mute", spec.muted ? TRUE : FALSE, nullptr);
  auto lvl = room::level("mix-level");
  if (!lvl) return fail(lvl.error());
  auto tee = room::make("tee");
  if (!tee) return fail(tee.error());
  // The meter sits after the volume element, so the levels show the mix with gain and mute
  // applied.
  std::vector<GstElement*> head{bus->get(), filter->get(), volume->get(), lvl->get(), tee->get()};
  if (auto ok = room::add_all(pipe, head); !ok) return fail(ok.error());
  if (auto ok = room::link_all(head); !ok) return fail(ok.error());
  if (auto ok = room::silence_into(pipe, bus->get(), caps); !ok) return fail(ok.error());
  for (unsigned c = 0; c < m->channels_; ++c) {
    auto sink = output_branch(pipe, tee->get(), c, m->channels_);
    if (!sink) return fail(sink.error());
    routes::tap_into(sink->get(), protocol::Port::mix_out(spec.id, static_cast<std::uint16_t>(c)), taps);
  }

  gst::BusPtr gbus(gst_element_get_bus(pipe));
  // The watch gets its own heap-allocated shared_ptr, which the destroy callback deletes when the
  // watch is removed.
  m->watch_ = gst_bus_add_watch_full(gbus.get(), G_PRIORITY_DEFAULT, on_bus, new std::shared_ptr<Ctx>(m->ctx_),
                                     [](gpointer d) { delete static_cast<std::shared_ptr<Ctx>*>(d); });
  GstClock* clock = gst_system_clock_obtain();
  // Pins the pipeline to the system clock. The room pipelines do the same, so they all keep time
  // by one clock.
  gst_pipeline_use_clock(GST_PIPELINE(pipe), clock);
  gst_object_unref(clock);
  m->bus_ = std::move(*bus);
  m->volume_ = std::move(*volume);
  if (auto ok = room::play(pipe); !ok) {
    return fail(zentor::Error(fmt::format("mixer {}: {}", spec.id, ok.error().message)));
  }
  // Counted only after a successful start, so each running mixer has a distinct epoch, beginning
  // at 1.
  m->epoch_ = ++MIXER_EPOCH;
  m->ctx_->report();
  return m;
}

Mixer::~Mixer() { stop(); }

// May be called more than once; the destructor calls it again after an explicit stop. The pipeline
// goes to NULL first, which ends its streaming threads before the watch is removed.
void Mixer::stop() {
  if (stopped_ || !pipeline_) return;
  stopped_ = true;
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (watch_) {
    gst::BusPtr bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_remove_watch(bus.get());
    watch_ = 0;
  }
}

// Turns decibels into a linear factor: 0 dB is 1, -20 dB is 0.1 and +20 dB is 10, the top of the
// volume element's range. Mute is a separate property, so the gain survives it.
void Mixer::set_gain(double gain_db, bool muted) {
  g_object_set(volume_.get(), "volume", std::pow(10.0, gain_db / 20.0), "mute", muted ? TRUE : FALSE, nullptr);
}

// Does not emit anything; the new revision goes out with the next report.
void Mixer::set_revision(std::uint64_t revision) {
  ctx_->with_state([&](State& s) { s.revision = revision; });
}

bool Mixer::failed() const {
  return ctx_->with_state([](State& s) { return s.error.has_value(); });
}

// Returns one entry per channel even before the first meter message, with minus infinity for a
// channel that has no value yet.
std::vector<std::pair<std::uint16_t, double>> Mixer::levels() const {
  auto levels = ctx_->with_state([](State& s) { return s.levels; });
  std::vector<std::pair<std::uint16_t, double>> out;
  for (unsigned c = 0; c < channels_; ++c) {
    out.emplace_back(static_cast<std::uint16_t>(c),
                     c < levels.size() ? levels[c] : -std::numeric_limits<double>::infinity());
  }
  return out;
}

void Mixer::drop_tone() {
  if (!tone_) return;
  // The teardown works on borrowed pointers, so tone_ must be reset only afterwards.
  routes::teardown_chain(pipeline_.get(), bus_.get(), room::raw(tone_->elements), tone_->pad.get());
  tone_.reset();
}

// Replaces the tone instead of adding one: the old chain goes first, so after a failure no tone
// plays and the state says 0. Nothing is emitted here; restore_tone does that itself.
zentor::Result<void> Mixer::set_tone(std::optional<Tone> tone) {
  drop_tone();
  ctx_->with_state([](State& s) { s.tone = 0; });
  if (!tone) return zentor::ok();
  auto src = room::make("audiotestsrc");
  if (!src) return zentor::Error(src.error());
  g_object_set(src->get(), "is-live", TRUE, "samplesperbuffer", 480, "freq", static_cast<double>(tone->hz), "volume",
               0.3, nullptr);
  auto filter = room::caps_filter(room::float_caps(channels_));
  if (!filter) return zentor::Error(filter.error());
  // Requested only once both elements exist, so the earlier error returns leave no unused pad on
  // the mixer.
  auto pad = room::request_mixer_pad(bus_.get());
  if (!pad) return zentor::Error(pad.error());
  // Registering applies a global mute that is already in force, before any sound reaches the pad.
  mute::register_with(G_OBJECT(pad->get()), false);
  // Filled in before the wiring starts, so that drop_tone can undo a chain that was only partly
  // added or linked.
  tone_ = ToneChain{*tone, {}, std::move(*pad)};
  tone_->elements.push_back(std::move(*src));
  tone_->elements.push_back(std::move(*filter));
  auto raw = room::raw(tone_->elements);
  auto ok = room::add_all(pipeline_.get(), raw);
  if (ok) ok = room::link_all(raw);
  if (ok) ok = room::link_to_pad(raw.back(), tone_->pad.get());
  if (ok) ok = room::sync_all(raw);
  if (!ok) {
    drop_tone();
    return ok;
  }
  ctx_->with_state([hz = tone->hz](State& s) { s.tone = hz; });
  return zentor::ok();
}

// Reports in either case; after a failure the report carries tone 0.
void Mixer::restore_tone(Tone tone) {
  if (auto ok = set_tone(tone); !ok) out::elogf("mixer {}: tone: {}", id(), ok.error().message);
  ctx_->report();
}

std::optional<Tone> Mixer::tone() const {
  if (!tone_) return std::nullopt;
  return tone_->tone;
}

}  // namespace zentor_audio_router::mixer
