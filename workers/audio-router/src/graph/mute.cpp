#include "zentor_audio_router/mute.h"

#include <memory>
#include <mutex>
#include <vector>

namespace zentor_audio_router::mute {

std::atomic<bool> MUTE_ALL{false};
std::atomic<std::uint64_t> MUTE_REV{0};

namespace {

struct WeakClear {
  void operator()(GWeakRef* w) const {
    g_weak_ref_clear(w);
    delete w;
  }
};

// A weak reference never moves once made: GLib keeps its address.
struct Entry {
  std::unique_ptr<GWeakRef, WeakClear> ref;
  bool own = false;
};

// Strong reference to an entry's object for as long as it lives, or null.
struct Held {
  GObject* obj;
  explicit Held(Entry& e) : obj(static_cast<GObject*>(g_weak_ref_get(e.ref.get()))) {}
  ~Held() {
    if (obj) g_object_unref(obj);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

std::mutex PADS_LOCK;  // "mute pads"; a leaf lock
std::vector<Entry> PADS;

// Runs `fn(entry, object)` for every live entry in order and drops the dead
// ones. `fn` returns false to drop the entry as well.
template <typename F>
void walk(F&& fn) {
  std::vector<Entry> kept;
  kept.reserve(PADS.size());
  for (auto& e : PADS) {
    Held h(e);
    if (h.obj && fn(e, h.obj)) kept.push_back(std::move(e));
  }
  PADS.swap(kept);
}

}  // namespace

void set(GObject* object, bool on) { g_object_set(object, "mute", on ? TRUE : FALSE, nullptr); }

void register_with(GObject* object, bool own) {
  std::lock_guard lk(PADS_LOCK);
  walk([](Entry&, GObject*) { return true; });
  Entry e{std::unique_ptr<GWeakRef, WeakClear>(new GWeakRef), own};
  g_weak_ref_init(e.ref.get(), object);
  PADS.push_back(std::move(e));
  set(object, own || MUTE_ALL.load());
}

void unregister(GObject* object) {
  std::lock_guard lk(PADS_LOCK);
  walk([object](Entry&, GObject* o) { return o != object; });
}

void set_own(GObject* object, bool own) {
  std::lock_guard lk(PADS_LOCK);
  for (auto& e : PADS) {
    Held h(e);
    if (h.obj == object) {
      e.own = own;
      break;
    }
  }
  set(object, own || MUTE_ALL.load());
}

std::size_t sweep(std::uint64_t revision) {
  std::lock_guard lk(PADS_LOCK);
  std::uint64_t seen = MUTE_REV.load();
  while (seen < revision && !MUTE_REV.compare_exchange_weak(seen, revision)) {
  }
  MUTE_ALL.store(true);
  std::size_t n = 0;
  walk([&n](Entry&, GObject* o) {
    set(o, true);
    ++n;
    return true;
  });
  return n;
}

std::optional<std::size_t> unmute(std::uint64_t revision) {
  std::lock_guard lk(PADS_LOCK);
  if (!MUTE_ALL.load() || revision <= MUTE_REV.load()) return std::nullopt;
  MUTE_ALL.store(false);
  std::size_t n = 0;
  walk([&n](Entry& e, GObject* o) {
    set(o, e.own);
    ++n;
    return true;
  });
  return n;
}

}  // namespace zentor_audio_router::mute
