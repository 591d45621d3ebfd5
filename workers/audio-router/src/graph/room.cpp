// The room pipeline: build, report, send path, bus handling, monitor tap.
#include "zentor_audio_router/room.h"

#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/out.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router::room {

std::atomic<std::uint64_t> ROOM_EPOCH{0};
std::atomic<std::uint64_t> TONE_EPOCH{0};

const char* state_name(LinkState s) {
  switch (s) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Live: return "live";
    case LinkState::Failed: return "failed";
  }
  return "failed";
}

namespace {

// Reads the state without locking, so a caller passing shared state must hold its lock.
Json state_json(std::uint64_t room, const State& s, const char* state, const Json& reason) {
  return Json{{"listen", false}, {"participants", s.participants}, {"reason", reason}, {"revision", s.revision},
              {"room", room},    {"state", state},                 {"tone", s.tone}, {"type", "room-state"}};
}

// Data for the bus watch. The pipeline is held weakly so that the watch does not keep it alive,
// while Ctx is shared. GLib remembers the address of the weak reference, so a Watch must stay
// where it was allocated.
struct Watch {
  GWeakRef pipeline;
  std::shared_ptr<Ctx> ctx;
  Watch(GstElement* p, std::shared_ptr<Ctx> c) : ctx(std::move(c)) { g_weak_ref_init(&pipeline, p); }
  ~Watch() { g_weak_ref_clear(&pipeline); }
};

// Sorts bus messages into meter readings and errors. The strong reference taken at the top keeps
// the pipeline alive for the rest of the call; if it is already gone, the message is ignored.
gboolean on_bus(GstBus*, GstMessage* msg, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(&w->pipeline));
  if (!pipeline) return G_SOURCE_CONTINUE;
  gst::ElementPtr hold(pipeline);
  Ctx& ctx = *w->ctx;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ELEMENT) {
    auto rms = rms_levels(gst_message_get_structure(msg));
    // An empty result means the message did not come from a level element.
    if (rms.empty()) return G_SOURCE_CONTINUE;
    std::string_view sender = GST_OBJECT_NAME(GST_MESSAGE_SRC(msg));
    // The first value is enough, because both meters sit on mono streams.
    if (sender == "rx-level") ctx.with_state([&](State& st) { st.mix_level = rms[0]; });
    if (sender == "tx-level") ctx.with_state([&](State& st) { st.return_level = rms[0]; });
  } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    // Skips errors from elements that have left the pipeline since they posted them, such as a
    // chain already taken down.
    if (!gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(pipeline))) return G_SOURCE_CONTINUE;
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &err, &debug);
    gst::ErrorPtr e(err);
    gst::CharPtr d(debug);
    std::string_view sender = GST_OBJECT_NAME(GST_MESSAGE_SRC(msg));
    const char* text = e ? e->message : "";
    // Route and monitor errors are logged and the room carries on. Anything else marks the
    // pipeline as failed, and only the first such error is stored and reported.
    if (routes::note_error(sender)) {
      out::elogf("room {}: route error: {}", ctx.room(), text);
    } else if (sender.starts_with("monitor-")) {
      out::elogf("room {}: monitor error: {}", ctx.room(), text);
    } else {
      bool first = ctx.with_state([&](State& st) {
        if (st.pipeline_error) return false;
        st.pipeline_error = fmt::format("{}: {}", text, d ? d.get() : "");
        return true;
      });
      if (first) ctx.report();
    }
  }
  return G_SOURCE_CONTINUE;
}

struct SendPath {
  FrameCutter cutter;
};

// Called by the appsink for each new buffer on its streaming thread. A null sample means end of
// stream or a stopped sink. A buffer that cannot be mapped is skipped with an OK result, so the
// stream goes on.
GstFlowReturn on_send_sample(GstAppSink* sink, gpointer data) {
  auto* path = static_cast<SendPath*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
    // The map lives in this inner block, so it is released before the sample that owns the buffer.
    gst::ReadMap map(buf);
    if (map.ok()) path->cutter.push({map.data(), map.size()});
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Leaves the buffer limit at its default: start bounds the mix tap to one buffer, while the send
// sink is emptied by its callback.
zentor::Result<gst::ElementPtr> app_sink(const char* name) {
  auto s = make("appsink", name);
  if (!s) return zentor::Error(s.error());
  if (!GST_IS_APP_SINK(s->get())) return zentor::Error("appsink: not an AppSink");
  g_object_set(s->get(), "sync", FALSE, "async", FALSE, nullptr);
  return s;
}

// A queue that never holds the tee back: two buffers, the oldest dropped.
zentor::Result<gst::ElementPtr> leaky_queue() {
  auto q = make("queue");
  if (!q) return zentor::Error(q.error());
  gst_util_set_object_arg(G_OBJECT(q->get()), "leaky", "downstream");
  // Zero turns off the byte and time limits, leaving the buffer count as the only one.
  g_object_set(q->get(), "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0), nullptr);
  return q;
}

}  // namespace

Ctx::Ctx(std::uint64_t room, Emit emit, ToneIntent intent, std::uint64_t revision) : room_(room), emit_(std::move(emit)) {
  state_.intent = intent;
  state_.revision = revision;
}

// emit_order_ stays locked from the snapshot to the end of emit_, so two threads cannot deliver an
// older state after a newer one. state_mu_ is released before emitting, which leaves the state
// free for updates meanwhile.
void Ctx::report() {
  std::lock_guard order(emit_order_);
  Json j;
  {
    std::lock_guard lk(state_mu_);
    // A pipeline error outranks the link: a room whose link is live still reports "failed" with a
    // "pipeline: ..." reason.
    if (state_.pipeline_error) {
      j = state_json(room_, state_, "failed", "pipeline: " + *state_.pipeline_error);
    } else {
      j = state_json(room_, state_, state_name(state_.link), state_.reason ? Json(*state_.reason) : Json(nullptr));
    }
  }
  emit_(j);
}

// Builds the same message as Ctx::report without needing a Ctx, so it also works for a room that
// does not exist. The participant list is empty.
Json failed_state(std::uint64_t room, std::uint64_t revision, double tone, const std::string& error) {
  State s;
  s.revision = revision;
  s.tone = tone;
  return state_json(room, s, "failed", "pipeline: " + error);
}

FrameCutter::FrameCutter(std::shared_ptr<rtc::NativeAudioSource> source,
                         std::shared_ptr<std::atomic<std::uint64_t>> sent)
    : source_(std::move(source)), sent_(std::move(sent)) {
  // Room for four frames up front, so push seldom has to allocate on the streaming thread.
  pending_.reserve(4 * rtc::kFrameSamples);
}

// Cuts buffers of any size into frames of exactly kFrameSamples and keeps the rest for the next
// call. With half a frame pending and one whole frame arriving, one frame goes out and half stays.
// There is no lock, so calls must not overlap.
void FrameCutter::push(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() / 2;
  const std::size_t at = pending_.size();
  pending_.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) {
    // Low byte first: 0x34, 0x12 gives 0x1234, and 0x00, 0x80 gives -32768. An odd byte at the end
    // of the input is ignored.
    pending_[at + i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::size_t used = 0;
  while (pending_.size() - used >= rtc::kFrameSamples) {
    std::span<const std::int16_t> frame(pending_.data() + used, rtc::kFrameSamples);
    // A frame the source does not take is dropped without a retry and is not counted as sent.
    if (source_->capture_frame(frame, rtc::kSampleRate, 1, rtc::kFrameSamples) == rtc::Capture::Taken) {
      sent_->fetch_add(1, std::memory_order_relaxed);
    }
    used += rtc::kFrameSamples;
  }
  // Erasing once after the loop moves the leftover samples a single time, however many frames were
  // cut.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

// Builds both halves of the room in one pipeline, then starts it. Unlike Mixer::build, a failure
// here is only returned and does not go through Ctx.
zentor::Result<std::unique_ptr<Room>> Room::start(std::uint64_t n, std::uint64_t revision, ToneIntent intent, Emit emit,
                                                  rtc::Client& client) {
  std::unique_ptr<Room> r(new Room());
  r->pipeline_ = gst::adopt_element(gst_pipeline_new(fmt::format("room-{}", n).c_str()));
  GstElement* pipe = r->pipeline_.get();
  r->ctx_ = std::make_shared<Ctx>(n, std::move(emit), intent, revision);
  auto fail = [&](const zentor::Error& e) -> zentor::Result<std::unique_ptr<Room>> {
    gst_element_set_state(pipe, GST_STATE_NULL);
    return e;
  };

  // Mix side: what the remote participants send.
  auto mix = mixer();
  if (!mix) return fail(mix.error());
  auto mix_caps = caps_filter(kFloatMono);
  if (!mix_caps) return fail(mix_caps.error());
  auto rx_level = level("rx-level");
  if (!rx_level) return fail(rx_level.error());
  auto tee = make("tee");
  if (!tee) return fail(tee.error());
  auto queue = leaky_queue();
  if (!queue) return fail(queue.error());
  auto tap = app_sink("mix-tap");
  if (!tap) return fail(tap.error());
  g_object_set(tap->get(), "max-buffers", 1u, "drop", TRUE, nullptr);
  // In link order. The meter comes before the tee, so it measures the mix that the tap and a
  // monitor both receive.
  std::vector<GstElement*> mix_side{mix->get(), mix_caps->get(), rx_level->get(), tee->get(), queue->get(), tap->get()};
  if (auto ok = add_all(pipe, mix_side); !ok) return fail(ok.error());
  if (auto ok = link_all(mix_side); !ok) return fail(ok.error());
  if (auto ok = silence_into(pipe, mix->get(), kFloatMono); !ok) return fail(ok.error());

  // Send side: what the crosspoints send to the room, in 10 ms frames.
  auto ret = mixer();
  if (!ret) return fail(ret.error());
  auto tx_level = level("tx-level");
  if (!tx_level) return fail(tx_level.error());
  auto conv = make("audioconvert");
  if (!conv) return fail(conv.error());
  auto s16 = caps_filter(kS16Mono);
  if (!s16) return fail(s16.error());
  rtc::AudioSourceOptions opts;
  r->source_ = client.new_audio_source(opts);
  r->sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = app_sink(nullptr);
  if (!tx) return fail(tx.error());
  GstAppSinkCallbacks cb{};
  cb.new_sample = on_send_sample;
  // The callback data shares the source and the counter with the Room and is deleted by the
  // appsink. It is set before play, so no buffer arrives without a handler.
  gst_app_sink_set_callbacks(GST_APP_SINK(tx->get()), &cb, new SendPath{FrameCutter(r->source_, r->sent_)},
                             [](gpointer d) { delete static_cast<SendPath*>(d); });
  std::vector<GstElement*> send_side{ret->get(), tx_level->get(), conv->get(), s16->get(), tx->get()};
  if (auto ok = add_all(pipe, send_side); !ok) return fail(ok.error());
  if (auto ok = link_all(send_side); !ok) return fail(ok.error());
  if (auto ok = silence_into(pipe, ret->get(), kFloatMono); !ok) return fail(ok.error());

  gst::BusPtr bus(gst_element_get_bus(pipe));
  r->watch_ = gst_bus_add_watch_full(bus.get(), G_PRIORITY_DEFAULT, on_bus, new Watch(pipe, r->ctx_),
                                     [](gpointer d) { delete static_cast<Watch*>(d); });
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipe), clock);
  gst_object_unref(clock);

  // Moved out only now, because the wiring above still reads these locals.
  r->mix_bus_ = std::move(*mix);
  r->tee_ = std::move(*tee);
  r->return_bus_ = std::move(*ret);
  r->mix_tap_ = std::move(*tap);

  // Comes before play, so listeners get the opening state even if the start then fails.
  r->ctx_->report();
  if (auto ok = play(pipe); !ok) {
    gst_bus_remove_watch(bus.get());
    // Cleared so that stop, which the destructor runs on this failed room, does not remove the
    // watch a second time.
    r->watch_ = 0;
    return fail(zentor::Error(fmt::format("room {}: {}", n, ok.error().message)));
  }
  // Only a room that started gets an epoch, and the first is 1.
  r->epoch_ = ++ROOM_EPOCH;
  return r;
}

Room::~Room() { stop(); }

// Runs once; the destructor's call after an explicit stop does nothing. The chains end while the
// pipeline still exists, and the watch goes last.
void Room::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::map<std::string, Chain> chains;
  {
    std::lock_guard lk(chains_mu_);
    // Takes the whole map in one step, so the chains can be ended without holding chains_mu_.
    chains.swap(chains_);
  }
  for (auto& [id, c] : chains) end_chain(c);
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (watch_) {
    gst::BusPtr bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_remove_watch(bus.get());
    watch_ = 0;
  }
}

// Reports the link change, then starts the intended tone when the link is live. A room that goes
// live again while its tone still plays only reports. Starting a tone causes a second report that
// includes it; a failure is logged and leaves the link state alone.
void Room::set_link_state(LinkState state, std::optional<std::string> reason) {
  ToneIntent intent = ctx_->with_state([&](State& s) {
    s.link = state;
    s.reason = std::move(reason);
    return s.intent;
  });
  ctx_->report();
  if (state != LinkState::Live || !intent.on) return;
  {
    std::lock_guard lk(tone_mu_);
    if (tone_) return;  // still playing: never a second tone
  }
  if (auto ok = set_tone(intent.hz); ok) {
    ctx_->report();
  } else {
    out::elogf("room {}: tone: {}", number(), ok.error().message);
  }
}

void Room::set_participants(std::vector<std::string> list) {
  bool changed = ctx_->with_state([&](State& s) {
    // The comparison includes order, so {a, b} and {b, a} differ and cause a report, while an
    // identical list causes none.
    if (s.participants == list) return false;
    s.participants = std::move(list);
    return true;
  });
  if (changed) ctx_->report();
}

void Room::set_revision(std::uint64_t revision) {
  ctx_->with_state([&](State& s) { s.revision = revision; });
  ctx_->report();
}

LinkState Room::link_state() const {
  return ctx_->with_state([](State& s) { return s.link; });
}
bool Room::pipeline_failed() const {
  return ctx_->with_state([](State& s) { return s.pipeline_error.has_value(); });
}
ToneIntent Room::intent() const {
  return ctx_->with_state([](State& s) { return s.intent; });
}
double Room::mix_db() const {
  return ctx_->with_state([](State& s) { return s.mix_level; });
}
double Room::return_db() const {
  return ctx_->with_state([](State& s) { return s.return_level; });
}

// Returns the input counts of the mix and send buses. The silence source occupies a pad on each,
// so a freshly started room gives {1, 1}. The object lock is needed because pads come and go on
// other threads.
std::pair<unsigned, unsigned> Room::pads() const {
  auto count = [](GstElement* e) {
    GST_OBJECT_LOCK(e);
    unsigned n = e->numsinkpads;
    GST_OBJECT_UNLOCK(e);
    return n;
  };
  return {count(mix_bus_.get()), count(return_bus_.get())};
}

// Holds monitor_mu_ throughout, so two callers cannot both link a monitor. A refusal hands the bin
// back, so the caller never loses it.
zentor::Expected<void, Refused> Room::attach_monitor(gst::ElementPtr bin) {
  std::lock_guard lk(monitor_mu_);
  if (monitor_) return Refused{"a monitor is already linked", std::move(bin)};
  GstElement* raw = bin.get();
  auto pad = monitor::link(pipeline_.get(), tee_.get(), std::move(bin));
  if (!pad) return std::move(pad.error());
  // The caller's pointer was moved into link, so this takes a new reference through raw, which the
  // pipeline has kept valid.
  monitor_ = MonitorTap{gst::ElementPtr(GST_ELEMENT(gst_object_ref(raw))), std::move(*pad)};
  return {};
}

// Returns null when no monitor is attached. The tee pad is released before the bin leaves the
// pipeline. The bin comes back in whatever state it was in; stopping it is up to the caller.
gst::ElementPtr Room::detach_monitor() {
  std::optional<MonitorTap> tap;
  {
    std::lock_guard lk(monitor_mu_);
    tap.swap(monitor_);
  }
  if (!tap) return nullptr;
  gst_element_release_request_pad(tee_.get(), tap->tee_pad.get());
  gst_bin_remove(GST_BIN(pipeline_.get()), tap->bin.get());
  return std::move(tap->bin);
}

}  // namespace zentor_audio_router::room

namespace zentor_audio_router::monitor {

namespace {

// The monitor side takes its buffers and events straight from the tee pad,
// so a stalled or failing output never holds the room's mix back.
GstPadProbeReturn deliver_directly(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  zentor::gst::PadPtr peer(gst_pad_get_peer(pad));
  if (!peer) return GST_PAD_PROBE_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    // gst_pad_chain consumes one reference and the dropped probe item another, hence the extra
    // ref. The monitor's flow result is discarded and the tee sees a drop as success, so an error
    // there does not stop the mix.
    gst_pad_chain(peer.get(), gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_DROP;
  }
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    // Handled here: the event is the peer's now.
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    // HANDLED means the probe has taken the event, so the pointer is cleared before
    // gst_pad_send_event consumes it.
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    gst_pad_send_event(peer.get(), event);
    return GST_PAD_PROBE_HANDLED;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Adds the bin and connects it to a new tee pad. Each failure undoes the earlier steps in reverse
// and returns the bin, which removal has left alive through the caller's reference. The state of
// the bin is not changed.
zentor::Expected<zentor::gst::PadPtr, room::Refused> link(GstElement* pipeline, GstElement* tee,
                                                          zentor::gst::ElementPtr bin) {
  if (!gst_bin_add(GST_BIN(pipeline), bin.get())) return room::Refused{"Failed to add element", std::move(bin)};
  GstPad* tee_pad = gst_element_request_pad_simple(tee, "src_%u");
  if (!tee_pad) {
    gst_bin_remove(GST_BIN(pipeline), bin.get());
    return room::Refused{"no tee pad", std::move(bin)};
  }
  zentor::gst::PadPtr pad(tee_pad);
  // Installed before linking, so the first buffer and the events ahead of it already take the
  // direct path.
  gst_pad_add_probe(pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    deliver_directly, nullptr, nullptr);
  zentor::gst::PadPtr sink(gst_element_get_static_pad(bin.get(), "sink"));
  if (!sink) {
    gst_element_release_request_pad(tee, pad.get());
    gst_bin_remove(GST_BIN(pipeline), bin.get());
    return room::Refused{"ghost sink", std::move(bin)};
  }
  GstPadLinkReturn r = gst_pad_link(pad.get(), sink.get());
  if (r != GST_PAD_LINK_OK) {
    gst_element_release_request_pad(tee, pad.get());
    gst_bin_remove(GST_BIN(pipeline), bin.get());
    return room::Refused{room::link_text(r), std::move(bin)};
  }
  return pad;
}

}  // namespace zentor_audio_router::monitor
