// The monitor output: one room's received mix on a local output device.
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "zentor_audio_router/elements.h"
#include "zentor_audio_router/monitor.h"
#include "zentor_audio_router/out.h"

namespace zentor_audio_router::monitor {

// Plays a room's mix on a local device through a bin that a detached thread builds and starts
// before the room gets it. set() stores the target and any refusal, step() turns them into the
// active target, start() launches the opening thread, and on_outcome() takes the result back. Each
// attempt has an epoch, so a late result of an abandoned attempt is recognised and its bin only
// stopped. The busy flag holds back a new opening until the previous attempt or branch is finished
// with. tick() handles loss, timeouts and retries.
std::atomic<std::uint64_t> SEQ{0};

namespace {

std::string ascii_lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool names_loopback(const std::string& text) {
  const std::string lower = ascii_lower(text);
  // These are substring matches on lowercased text, so "My Loopback 2" matches, and so does a
  // longer word that merely contains "avb".
  for (const char* word : {"blackhole", "loopback", "soundflower", "dante", "dvs", "avb", "audinate"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Releases what an outcome carries (the monitor is gone or not connected).
void drop_outcome(Outcome o) {
  gst::ElementPtr bin;
  if (auto* opened = std::get_if<Opened>(&o)) bin = std::move(opened->bin);
  if (auto* failed = std::get_if<Failed>(&o)) bin = std::move(failed->bin);
  // An element has to be in NULL before its last reference goes, and that reference may be the one
  // held here.
  if (bin) gst_element_set_state(bin.get(), GST_STATE_NULL);
}

// Runs on the streaming thread while tick() reads the same counter, hence the atomic. The data
// pointer is a heap-held shared_ptr, which is why it is dereferenced twice.
GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  (**static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(data))++;
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::optional<std::string> refusal(const std::string& device, const std::vector<std::string>& routed,
                                   const devices::Cache& cache) {
  // Being routed is tested first, so a device that is both routed and virtual is reported as
  // routed.
  if (std::find(routed.begin(), routed.end(), device) != routed.end()) return std::string(kRouted);
  const Json* entry = cache.find(device);
  if (entry) {
    auto t = entry->find("transport");
    if (t != entry->end() && t->is_string() && (*t == "virt" || *t == "grup")) return std::string(kVirtual);
  }
  std::string name = device;
  // The id is tried first and the cached name only if the id doesn't match. A device absent from
  // the cache is therefore judged by its id alone.
  if (!names_loopback(name) && entry) {
    auto n = entry->find("name");
    if (n != entry->end() && n->is_string()) name = n->get<std::string>();
  }
  if (names_loopback(name)) return std::string(kLoopback);
  return std::nullopt;
}

// Blocks for up to start_limit, so it runs on the opener thread. Failures carry epoch 0 here and
// start() puts in the real one. Only a failed start returns the bin, because before that point its
// state was never changed.
zentor::Expected<Branch, Failed> open(const std::string& sink_factory, const std::string& device_property,
                                      const std::string& device) {
  if (device.empty()) return Failed{"monitor needs a device", 0, nullptr};
  auto queue = room::make("queue", "queue");
  if (!queue) return Failed{queue.error().message, 0, nullptr};
  // A full queue discards its oldest buffers, so a stalled device can't block the room's own
  // streaming thread.
  gst_util_set_object_arg(G_OBJECT(queue->get()), "leaky", "downstream");
  // Zero switches off the byte and time limits, leaving ten buffers as the only bound.
  g_object_set(queue->get(), "max-size-buffers", 10u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(0),
               nullptr);
  auto sink = room::make(sink_factory.c_str(), "sink");
  if (!sink) return Failed{sink.error().message, 0, nullptr};
  GstElement* s = sink->get();
  // With async off the sink doesn't wait for a first buffer to change state. The bin must reach
  // PLAYING here before it is attached to a room, when no data can arrive yet.
  g_object_set(s, "sync", FALSE, "async", FALSE, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(s), device_property.c_str())) {
    g_object_set(s, device_property.c_str(), device.c_str(), nullptr);
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(s), "buffer-time")) {
    // The unit is microseconds, so this is 40 ms. The cast is needed because a variadic call must
    // receive the property's exact width.
    g_object_set(s, "buffer-time", static_cast<gint64>(40000), nullptr);
  }
  const std::string name = fmt::format("monitor-{}", SEQ++);
  auto bin = room::make("bin", name.c_str());
  if (!bin) return Failed{bin.error().message, 0, nullptr};
  auto conv = room::make("audioconvert", "conv");
  if (!conv) return Failed{conv.error().message, 0, nullptr};
  auto resample = room::make("audioresample", "resample");
  if (!resample) return Failed{resample.error().message, 0, nullptr};
  GstElement* q = queue->get();
  std::vector<GstElement*> chain{q, conv->get(), resample->get(), s};
  // Elements need a common parent before they can be linked, so adding comes first.
  if (auto r = room::add_all(bin->get(), chain); !r) return Failed{r.error().message, 0, nullptr};
  if (auto r = room::link_all(chain); !r) return Failed{r.error().message, 0, nullptr};
  gst::PadPtr qsink(gst_element_get_static_pad(q, "sink"));
  if (!qsink) return Failed{"queue sink", 0, nullptr};
  // The ghost pad exposes the queue's input on the bin, giving the room something outside the bin
  // to link to.
  if (!gst_element_add_pad(bin->get(), gst_ghost_pad_new("sink", qsink.get()))) {
    return Failed{"Failed to add pad", 0, nullptr};
  }
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  gst::PadPtr ssink(gst_element_get_static_pad(s, "sink"));
  if (!ssink) return Failed{"sink has no sink pad", 0, nullptr};
  // The probe owns its own shared_ptr, freed with the probe, so the counter stays valid whichever
  // of the bin and the Branch goes first.
  gst_pad_add_probe(ssink.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer,
                    new std::shared_ptr<std::atomic<std::uint64_t>>(counter),
                    [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>>*>(d); });
  bool playing = gst_element_set_state(bin->get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (playing) {
    GstState state = GST_STATE_VOID_PENDING;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(device::timing().start_limit).count();
    // Running out of time isn't reported as FAILURE, so the state is compared too: a bin still on
    // its way to PLAYING counts as not started.
    playing = gst_element_get_state(bin->get(), &state, nullptr, static_cast<GstClockTime>(limit)) !=
                  GST_STATE_CHANGE_FAILURE &&
              state == GST_STATE_PLAYING;
  }
  if (!playing) return Failed{"did not start", 0, std::move(*bin)};
  return Branch{std::move(*bin), std::move(counter)};
}

Monitor::Monitor() : sink_(drop_outcome) {}

Monitor::Monitor(std::string sink_factory, std::string device_property, device::Emit emit)
    : sink_factory_(std::move(sink_factory)),
      device_property_(std::move(device_property)),
      sink_(drop_outcome),
      emit_(std::move(emit)) {}

void Monitor::set(std::uint64_t revision, std::optional<protocol::MonitorSpec> spec,
                  const std::vector<std::string>& routed, const devices::Cache& cache, Rooms& rooms, Instant now) {
  revision_ = revision;
  std::optional<Target> next;
  if (spec) next = Target{spec->unique_id, spec->room_id};
  // A new target drops the old one's history: its refusal can be reported afresh, and a failed
  // state becomes Idle so the new device needn't wait out the old backoff.
  if (next != target_) {
    target_ = std::move(next);
    has_opened_ = false;
    refusal_.reset();
    if (life_.failed()) life_.state = device::life::Idle{};
  }
  // Evaluated on every call, since the routed devices and the cache can change while the target
  // stays the same.
  std::optional<std::string> why = target_ ? refusal(target_->device, routed, cache) : std::nullopt;
  if (why != refusal_) {
    refusal_ = why;
    if (target_ && refusal_) show(*target_, "error", refusal_);
  }
  step(rooms, now);
}

void Monitor::step(Rooms& rooms, Instant now) {
  std::optional<Target> wanted;
  if (target_ && !refusal_ && rooms.running(target_->room)) wanted = target_;
  // Only an open branch is attached to the room, so only then is there a bin to detach. An opening
  // still in progress is abandoned with a null bin.
  if (active_ && active_ != wanted) leave(life_.open() ? rooms.detach(active_->room) : nullptr);
  if (!wanted) return;
  active_ = wanted;
  start(now);
}

void Monitor::start(Instant now) {
  if (!active_ || life_.opening() || life_.open() || life_.busy) return;
  // A failure without retry_at stays put until leave() or a new target resets it to Idle; one with
  // a time waits for that time.
  if (auto* f = life_.failed(); f && (!f->retry_at || now < *f->retry_at)) return;
  const std::uint64_t epoch = ++life_.epoch;
  life_.busy = true;
  life_.state = device::life::Opening{epoch, now};
  show(*active_, "opening", std::nullopt);
  try {
    // The thread captures copies and never `this`, so it can outlast the Monitor. Its result goes
    // through the copied sink.
    std::thread([factory = sink_factory_, prop = device_property_, device = active_->device, epoch, sink = sink_] {
      pthread_setname_np(pthread_self(), "monitor-open");
      auto r = open(factory, prop, device);
      if (r) {
        sink(Opened{std::move(r->bin), std::move(r->counter), epoch});
      } else {
        sink(Failed{std::move(r.error().error), epoch, std::move(r.error().bin)});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Thread creation can throw; the error takes the same path as a failed opening, so busy is
    // cleared there too.
    sink_(Failed{fmt::format("opener: {}", e.what()), epoch, nullptr});
  }
}

void Monitor::on_outcome(Outcome outcome, Rooms& rooms, Instant now) {
  if (auto* o = std::get_if<Opened>(&outcome)) {
    // A stale bin still has to be stopped. The Stopped outcome that follows clears busy and lets
    // step() try the current target.
    if (!active_ || !life_.opening_with(o->epoch)) return stop_off_loop(std::move(o->bin));
    GstElement* raw = o->bin.get();
    auto attached = rooms.attach(active_->room, std::move(o->bin));
    if (!attached) {
      failed(o->epoch, *active_, attached.error().error, now);
      return stop_off_loop(std::move(attached.error().bin));
    }
    if (life_.opening_with(o->epoch)) {
      life_.busy = false;
      life_.failures = 0;
      // The room received the original reference, so the Branch takes a second one to the same
      // bin.
      life_.state = device::life::Open<Branch>{0, 0, Branch{gst::ElementPtr(GST_ELEMENT(gst_object_ref(raw))),
                                                            std::move(o->counter)},
                                               now, now};
    }
    has_opened_ = true;
    show(*active_, "open", std::nullopt);
    return;
  }
  if (auto* f = std::get_if<Failed>(&outcome)) {
    if (active_) failed(f->epoch, *active_, f->error, now);
    // With a bin to stop, busy stays set until Stopped arrives; without one it can be cleared at
    // once.
    if (f->bin) return stop_off_loop(std::move(f->bin));
    life_.busy = false;
    return;
  }
  life_.busy = false;
  step(rooms, now);
}

void Monitor::failed(std::uint64_t epoch, const Target& target, const std::string& text, Instant now) {
  if (!life_.opening_with(epoch)) return;
  life_.fail_with_backoff(now);
  out::elogf("monitor on {}: {}", target.device, text);
  if (has_opened_) {
    show(target, "lost", std::nullopt);
  } else {
    // A device that never opened isn't retried on a timer, while one that had been open keeps its
    // backoff time and is shown as lost.
    life_.failed()->retry_at.reset();
    show(target, "error", std::string("monitor device missing"));
  }
}

void Monitor::tick(Rooms& rooms, Instant now) {
  if (!active_) return;
  const auto* open = life_.open();
  const std::uint64_t counter = open ? open->value.counter->load() : 0;
  auto t = life_.tick(now, counter);
  switch (t.step) {
    case device::Life<Branch>::Step::Nothing: break;
    case device::Life<Branch>::Step::Lost: {
      gst::ElementPtr bin = rooms.detach(active_->room);
      // Both pointers refer to the same bin; the Branch's reference serves when the room no longer
      // has it.
      stop_off_loop(bin ? std::move(bin) : std::move(t.value->bin));
      show(*active_, "lost", std::nullopt);
      break;
    }
    case device::Life<Branch>::Step::TimedOut:
      if (!has_opened_) life_.failed()->retry_at.reset();
      show(*active_, "error", std::string("open timed out"));
      break;
    case device::Life<Branch>::Step::RetryDue: start(now); break;
  }
}

void Monitor::room_gone(std::uint64_t room, gst::ElementPtr bin) {
  if (active_ && active_->room == room) return leave(std::move(bin));
  if (bin) stop_off_loop(std::move(bin));
}

void Monitor::leave(gst::ElementPtr removed) {
  active_.reset();
  std::optional<Branch> branch;
  // The Branch is taken out before the state becomes Idle, since that assignment would destroy it.
  // If an opening was running there is none, and busy stays set until that attempt reports.
  if (life_.open()) branch = life_.take();
  life_.state = device::life::Idle{};
  if (branch) {
    life_.busy = true;
    stop_off_loop(removed ? std::move(removed) : std::move(branch->bin));
  } else if (removed) {
    stop_off_loop(std::move(removed));
  }
}

void Monitor::show(const Target& target, const std::string& state, std::optional<std::string> error) {
  Shown next{target, state, std::move(error)};
  // The revision isn't compared, so a new revision alone doesn't repeat a message.
  if (last_shown_ == next) return;
  Json j = {{"type", "device-state"}, {"revision", revision_}, {"side", "monitor"},
            {"uniqueId", target.device}, {"room", target.room},    {"state", state}};
  if (next.error) j["error"] = *next.error;
  if (emit_) emit_(j);
  last_shown_ = std::move(next);
}

void Monitor::stop_off_loop(gst::ElementPtr bin) {
  if (!bin) {
    life_.busy = false;
    return;
  }
  device::reap_off_loop(std::move(bin), [sink = sink_] { sink(Stopped{}); });
}

}  // namespace zentor_audio_router::monitor
