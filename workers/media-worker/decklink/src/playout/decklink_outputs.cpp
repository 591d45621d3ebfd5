/*
 * Keeps each DeckLink card to one output at a time, using tables inside the process and flock on
 * files in the temporary directory between processes. A card is locked first; a
 * PendingDecklinkRegistration then holds the pipeline and sink bin until register_decklink_output
 * commits them, and one destroyed uncommitted starts a clean-up instead. Every way out ends in
 * release_decklink_output_device, which forgets the sink and closes the lock files. The registry
 * and the lock tables have separate mutexes, which are never held together, so they need no
 * locking order.
 */
#include "zentor/decklink/decklink_outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zentor/outputs/gst_walk.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"

namespace zentor::output_consumer {

namespace {

// Owns one reference, or none when null. Move assignment swaps, so the reference held before is
// dropped when the source object dies.
struct ObjRef {
  GstElement* e = nullptr;
  explicit ObjRef(GstElement* el) : e(el ? GST_ELEMENT(gst_object_ref(el)) : nullptr) {}
  ObjRef(ObjRef&& o) noexcept : e(std::exchange(o.e, nullptr)) {}
  ObjRef& operator=(ObjRef&& o) noexcept {
    std::swap(e, o.e);
    return *this;
  }
  ObjRef(const ObjRef&) = delete;
  ~ObjRef() {
    if (e) gst_object_unref(e);
  }
};

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<int, ObjRef>& registry() {
  static std::map<int, ObjRef> table;
  return table;
}

std::mutex& lock_mutex() {
  static std::mutex mu;
  return mu;
}
// Device number -> descriptor of its locked file. lock_mutex guards this table and
// persistent_lock_table, which have to change together.
std::map<int, int>& lock_table() {
  static std::map<int, int> table;
  return table;
}
// Persistent id -> (device number of the output holding it, lock file).
std::map<std::int64_t, std::pair<int, int>>& persistent_lock_table() {
  static std::map<std::int64_t, std::pair<int, int>> table;
  return table;
}

// Opens and locks `path`: the descriptor, or the failure; `what` names the
// card in the texts.
Result<int> lock_file(const std::string& path, const std::string& what) {
  // The lock lasts as long as the descriptor stays open. O_CLOEXEC keeps a program started from
  // this process from inheriting it and holding the card after it is closed here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(fmt::format("opening DeckLink output lockfile {}", path), {std::strerror(errno)});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error(fmt::format(
          "DeckLink output device {} is already in use by another Zentor stream (a card can only play out one source "
          "at a time)",
          what));
    }
    return Error(fmt::format("DeckLink output device {} lock failed: {}", what, std::strerror(err)));
  }
  return fd;
}

// Can block for up to 30 seconds while the sink changes state, so it is handed to lifecycle::reap.
// The weak references do not keep the elements alive; if the sink is gone, only the freeing is
// left to do. A sink that reached PLAYING may have changed the pipeline's latency, hence the
// recalculation.
void settle(GWeakRef* sink_weak, GWeakRef* pipeline_weak) {
  if (auto* sink = static_cast<GstElement*>(g_weak_ref_get(sink_weak))) {
    GstState current = GST_STATE_VOID_PENDING;
    gst_element_get_state(sink, &current, nullptr, 30 * GST_SECOND);
    if (current == GST_STATE_PLAYING) {
      if (auto* pipeline = static_cast<GstElement*>(g_weak_ref_get(pipeline_weak))) {
        if (GST_IS_BIN(pipeline)) gst_bin_recalculate_latency(GST_BIN(pipeline));
        gst_object_unref(pipeline);
      }
    }
    gst_object_unref(sink);
  }
  g_weak_ref_clear(sink_weak);
  g_weak_ref_clear(pipeline_weak);
  delete sink_weak;
  delete pipeline_weak;
}

}  // namespace

namespace {
std::string lock_path(const std::string& file) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / file).string();
}
}  // namespace

std::string decklink_lock_path(int device_number) {
  return lock_path(fmt::format("zentor-decklink-out-{}.lock", device_number));
}

std::string decklink_persistent_lock_path(std::int64_t persistent_id) {
  return lock_path(fmt::format("zentor-decklink-out-pid-{}.lock", persistent_id));
}

Result<void> acquire_decklink_output_lock(int n, std::optional<std::int64_t> persistent_id) {
  // A sink given a persistent id opens the card with that id, whatever its
  // device number says: the card is locked under both.
  if (persistent_id && *persistent_id < 0) persistent_id.reset();
  const std::string what = persistent_id ? fmt::format("{} (persistent id {})", n, *persistent_id) : fmt::format("{}", n);
  std::lock_guard lock(lock_mutex());
  // Either number is enough to refuse: after device 2 is taken with persistent id 77, a request
  // for device 3 with id 77 fails here although 3 itself is free.
  if (lock_table().count(n) || (persistent_id && persistent_lock_table().count(*persistent_id))) {
    return Error(fmt::format(
        "DeckLink output device {} is already in use by another output (a card can only play out one source at a time)",
        what));
  }
  auto fd = lock_file(decklink_lock_path(n), what);
  if (!fd) return fd.error();
  if (persistent_id) {
    auto pid_fd = lock_file(decklink_persistent_lock_path(*persistent_id), what);
    // Neither table has been written yet, so closing the first descriptor undoes the whole
    // attempt.
    if (!pid_fd) {
      ::close(*fd);
      return pid_fd.error();
    }
    persistent_lock_table()[*persistent_id] = {n, *pid_fd};
  }
  lock_table()[n] = *fd;
  return {};
}

PendingDecklinkRegistration::PendingDecklinkRegistration(GstElement* pipeline, GstElement* sink_bin, std::string tag,
                                                         int device_number)
    : pipeline_(pipeline ? GST_ELEMENT(gst_object_ref(pipeline)) : nullptr),
      sink_bin_(sink_bin ? GST_ELEMENT(gst_object_ref(sink_bin)) : nullptr),
      tag_(std::move(tag)),
      device_number_(device_number) {}

// The source is left empty and marked committed, so its destructor neither starts a clean-up nor
// drops the references a second time.
PendingDecklinkRegistration::PendingDecklinkRegistration(PendingDecklinkRegistration&& other) noexcept
    : pipeline_(std::exchange(other.pipeline_, nullptr)),
      sink_bin_(std::exchange(other.sink_bin_, nullptr)),
      tag_(std::move(other.tag_)),
      device_number_(other.device_number_),
      committed_(std::exchange(other.committed_, true)) {}

PendingDecklinkRegistration::~PendingDecklinkRegistration() {
  if (!committed_ && sink_bin_) {
    log::linef("[native-worker] {} DeckLink sink not committed (post-start wiring failed) — tearing down device {}",
               tag_, device_number_);
    // The clean-up takes references of its own before the two below are dropped.
    spawn_decklink_cleanup(pipeline_, sink_bin_, device_number_, tag_);
  }
  if (sink_bin_) gst_object_unref(sink_bin_);
  if (pipeline_) gst_object_unref(pipeline_);
}

void register_decklink_output(PendingDecklinkRegistration pending) {
  const int n = pending.device_number_;
  {
    std::lock_guard lock(registry_mutex());
    registry().insert_or_assign(n, ObjRef(pending.sink_bin_));
  }
  // GLib keeps track of a GWeakRef by its address, so it must not move; it lives on the heap until
  // settle deletes it.
  auto* sink_weak = new GWeakRef;
  auto* pipeline_weak = new GWeakRef;
  g_weak_ref_init(sink_weak, pending.sink_bin_);
  g_weak_ref_init(pipeline_weak, pending.pipeline_);
  lifecycle::reap(fmt::format("DeckLink output {} settle", n), [sink_weak, pipeline_weak] { settle(sink_weak, pipeline_weak); });
  // Set last, so that the destructor of pending only drops its references and leaves the running
  // sink alone.
  pending.committed_ = true;
}

void release_decklink_output_device(int n) {
  {
    // Declared before the guard and so destroyed after it: dropping the last reference can dispose
    // of the bin, which then happens with the mutex free.
    std::optional<ObjRef> dropped;
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(n);
    if (it != registry().end()) {
      dropped.emplace(std::move(it->second));
      registry().erase(it);
    }
  }
  std::lock_guard lock(lock_mutex());
  auto it = lock_table().find(n);
  if (it != lock_table().end()) {
    ::close(it->second);
    lock_table().erase(it);
  }
  auto& by_id = persistent_lock_table();
  // Callers pass only the device number, so the entry by persistent id is found through the number
  // stored with it. A device without locks changes nothing, which makes repeated releases
  // harmless.
  for (auto p = by_id.begin(); p != by_id.end();) {
    if (p->second.first == n) {
      ::close(p->second.second);
      p = by_id.erase(p);
    } else {
      ++p;
    }
  }
}

void close_all_decklink_outputs() {
  std::map<int, ObjRef> taken;
  {
    std::lock_guard lock(registry_mutex());
    // The table is emptied in one step and the mutex let go, because
    // release_decklink_output_device takes the same non-recursive mutex and the state changes
    // below can take time.
    taken.swap(registry());
  }
  for (auto& [n, sink] : taken) {
    log::linef("[native-worker] Shutdown: closing DeckLink output device {} (priority card-output close)", n);
    // NULL closes the card before its lock is given up, so the next owner does not find it still
    // open.
    if (sink.e) gst_element_set_state(sink.e, GST_STATE_NULL);
    release_decklink_output_device(n);
  }
}

void release_decklink_outputs_in(GstElement* pipeline) {
  if (!pipeline || !GST_IS_BIN(pipeline)) return;
  std::vector<int> devices;
  for (auto& e : elements_below(GST_BIN(pipeline))) {
    // Without the property g_object_get would leave n at 0, and device 0 would be released by
    // mistake.
    if (factory_name_of(e.get()) == "decklinkvideosink" &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), "device-number")) {
      gint n = 0;
      g_object_get(e.get(), "device-number", &n, nullptr);
      devices.push_back(n);
    }
  }
  for (int n : devices) {
    release_decklink_output_device(n);
    log::linef("[native-worker] Released DeckLink output device {} (pipeline stop: {})", n, GST_ELEMENT_NAME(pipeline));
  }
}

void spawn_decklink_cleanup(GstElement* pipeline, GstElement* sink_bin, int n, const std::string& tag) {
  // ObjRef cannot be copied; sharing it makes the closure copyable and keeps both elements alive
  // until the clean-up has run.
  auto pipe = std::make_shared<ObjRef>(pipeline);
  auto sink = std::make_shared<ObjRef>(sink_bin);
  // A stop of the source started from now on waits for this clean-up, so
  // the failed bin leaves the pipeline before the pipeline changes state
  // (two threads bringing the same bin to NULL made the stop fail and the
  // pipeline was quarantined).
  lifecycle::Completion done;
  if (pipeline) lifecycle::note_branch_teardown(pipeline, done);
  lifecycle::reap(fmt::format("DeckLink output {} clean-up", n), [pipe, sink, n, tag, done]() {
    if (sink->e) {
      gst_element_set_state(sink->e, GST_STATE_NULL);
      // The bin may have been removed or never added, so it is taken out only if this pipeline is
      // still its parent.
      if (pipe->e && GST_IS_BIN(pipe->e) && GST_OBJECT_PARENT(sink->e) == GST_OBJECT(pipe->e)) {
        gst_bin_remove(GST_BIN(pipe->e), sink->e);
      }
    }
    // Waiting stops go on once the bin is out of the pipeline; the card's lock is released only
    // after the sink was set to NULL.
    done.set();
    release_decklink_output_device(n);
    log::linef("[native-worker] {} Cleaned up failed DeckLink output sink (device {})", tag, n);
  });
}

bool decklink_output_registered(int n) {
  std::lock_guard lock(registry_mutex());
  return registry().count(n) > 0;
}

// True from the moment the lock is taken, so it can hold for a device that
// decklink_output_registered does not report yet.
bool decklink_output_locked(int n) {
  std::lock_guard lock(lock_mutex());
  return lock_table().count(n) > 0;
}

bool decklink_persistent_id_locked(std::int64_t persistent_id) {
  std::lock_guard lock(lock_mutex());
  return persistent_lock_table().count(persistent_id) > 0;
}

}  // namespace zentor::output_consumer
