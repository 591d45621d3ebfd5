/*
 * Branches a running video tee into a small bin that writes rate-limited JPEG frames to a
 * directory, and keeps the running branches in a process-wide table keyed by tap id. start_tap
 * builds and attaches the branch but does not record it; the caller hands the returned record to
 * register_tap, after which the stop functions can find it. The table is touched only under one
 * mutex, while taking a branch down happens after the lock is released. A failed start and a later
 * stop share the same teardown.
 */
#include "zentor/outputs/metadata_tap.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "zentor/core/log.h"

namespace zentor::metadata_tap {

namespace {

using encoding::ElementPtr;
using encoding::PadPtr;

// Function-local statics are built on first use, so the table and its mutex do not depend on the
// initialisation order of other translation units.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, TapRecord>& registry() {
  static std::map<std::string, TapRecord> table;
  return table;
}

Error step_error(const std::string& step, const std::string& cause = {}) {
  return cause.empty() ? Error(step) : Error(step, {cause});
}

// Takes a tap out of its pipeline: unlink, release the tee pad, NULL, remove.
void dismantle(TapRecord& rec) {
  // Works on a half-built record too: each member is tested, so start_tap can call this before the
  // pad is linked or even requested.
  if (rec.tee_pad) {
    if (GstPad* peer = gst_pad_get_peer(rec.tee_pad.get())) {
      gst_pad_unlink(rec.tee_pad.get(), peer);
      gst_object_unref(peer);
    }
    // Releasing removes the request pad from the tee; the reference held in tee_pad is separate
    // and goes with the record.
    if (rec.tee) gst_element_release_request_pad(rec.tee.get(), rec.tee_pad.get());
  }
  if (rec.bin) {
    gst_element_set_state(rec.bin.get(), GST_STATE_NULL);
    // Waits without a time limit until NULL is reached, so the bin is not removed or freed while
    // its elements still run. This can block, which is why callers hold no lock here.
    gst_element_get_state(rec.bin.get(), nullptr, nullptr, GST_CLOCK_TIME_NONE);
    // The parent check skips the removal when the bin never entered this pipeline or has already
    // left it.
    if (rec.pipeline && GST_OBJECT_PARENT(rec.bin.get()) == GST_OBJECT(rec.pipeline.get())) {
      gst_bin_remove(GST_BIN(rec.pipeline.get()), rec.bin.get());
    }
  }
}

}  // namespace

// Trailing slashes go first and each percent sign is doubled: "/tmp/a%b/" becomes
// "/tmp/a%%b/frame_%05d.jpg".
std::string tap_location(const std::string& out_dir) {
  std::string dir = out_dir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // multifilesink formats the location printf-style: a "%" of the directory
  // itself must reach the file system as written.
  std::string escaped;
  escaped.reserve(dir.size() + 16);
  for (char c : dir) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped + "/frame_%05d.jpg";
}

// Keeps two decimals of the rate and reduces the fraction: 12.5 gives 1250/100, the gcd is 50, and
// the result is 25/2. A rate that rounds to zero or less yields 0/1, which start_tap refuses.
Fraction tap_framerate(double rate) {
  long long num = std::llround(rate * 100.0);
  long long den = 100;
  if (num <= 0) return Fraction{0, 1};
  long long g = std::gcd(num, den);
  return Fraction{static_cast<int>(num / g), static_cast<int>(den / g)};
}

Result<TapRecord> start_tap(GstElement* pipeline, GstElement* video_tee, const std::string& tap_id,
                            const std::string& out_dir, double rate) {
  Fraction fr = tap_framerate(rate);
  if (!std::isfinite(rate) || fr.num <= 0 || rate > 1000.0) {
    return Error(fmt::format("metadata tap fps must be between 0.01 and 1000, got {}", rate));
  }
  // 1. Output directory.
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return step_error(fmt::format("create tap out_dir {}", out_dir), ec.message());

  // 2. Elements and bin.
  TapRecord rec;
  rec.pipeline = ElementPtr(GST_ELEMENT(gst_object_ref(pipeline)));
  rec.tee = ElementPtr(GST_ELEMENT(gst_object_ref(video_tee)));
  rec.bin = encoding::adopt_element(gst_bin_new(("metatap-" + tap_id).c_str()));
  // The order is both the link order and the index used below: els[3] is the capsfilter, els[4]
  // the encoder and els[5] the file sink. Inserting an element means changing those indices.
  const char* factories[] = {"queue", "videoconvert", "videorate", "capsfilter", "jpegenc", "multifilesink"};
  std::vector<GstElement*> els;
  for (const char* f : factories) {
    GstElement* e = gst_element_factory_make(f, nullptr);
    if (!e) {
      for (GstElement* made : els) gst_object_unref(made);
      return Error(fmt::format("create element {}", f));
    }
    // Sinking the floating reference gives this function a real one on each element, so the error
    // path above can unref them all alike.
    els.push_back(GST_ELEMENT(gst_object_ref_sink(e)));
  }
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, fr.num, fr.den, nullptr);
  g_object_set(els[3], "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(els[4], "quality", 90, nullptr);
  // At most four frame files stay on disk, older ones being deleted as new ones arrive. With sync
  // off, frames are written as they come instead of waiting for the clock.
  g_object_set(els[5], "location", tap_location(out_dir).c_str(), "max-files", 4u, "post-messages", FALSE, "sync",
               FALSE, "async", FALSE, nullptr);  // joins a running source without prerolling

  // 3. Add and link.
  bool added = true;
  // The call stands before "&& added" so that each element is offered to the bin even after one
  // was refused.
  for (GstElement* e : els) added = gst_bin_add(GST_BIN(rec.bin.get()), e) && added;
  GstElement* queue = els[0];
  for (GstElement* e : els) gst_object_unref(e);  // the bin holds them now
  if (!added) return step_error("add_many");
  for (std::size_t i = 0; i + 1 < els.size(); ++i) {
    if (!gst_element_link(els[i], els[i + 1])) return step_error("link_many");
  }

  // 4. Ghost pad.
  PadPtr target(gst_element_get_static_pad(queue, "sink"));
  if (!target) return step_error("queue sink pad");
  GstPad* ghost = gst_ghost_pad_new("sink", target.get());
  if (!ghost) return step_error("ghost pad");
  if (!gst_pad_set_active(ghost, TRUE)) {
    gst_object_unref(gst_object_ref_sink(ghost));
    return step_error("activate ghost pad");
  }
  if (!gst_element_add_pad(rec.bin.get(), ghost)) return step_error("add ghost pad");

  // 5. Into the source pipeline.
  // The pipeline takes a reference of its own; the record keeps ours.
  if (!gst_bin_add(GST_BIN(pipeline), rec.bin.get())) {
    return step_error("add tap bin to pipeline");
  }
  // 6. A pad of the video tee.
  rec.tee_pad = PadPtr(gst_element_request_pad_simple(video_tee, "src_%u"));
  if (!rec.tee_pad) {
    dismantle(rec);
    return step_error("request video_tee pad for metadata tap");
  }
  // 7. State.
  if (!gst_element_sync_state_with_parent(rec.bin.get())) {
    dismantle(rec);
    return Error(fmt::format("tap {} sync_state failed: {}", tap_id, "state change refused"));
  }
  // 8. Link.
  GstPad* sink = gst_element_get_static_pad(rec.bin.get(), "sink");
  GstPadLinkReturn lr = gst_pad_link(rec.tee_pad.get(), sink);
  gst_object_unref(sink);
  if (lr != GST_PAD_LINK_OK) {
    dismantle(rec);
    return step_error("link video_tee -> metadata tap", gst_pad_link_get_name(lr));
  }
  return rec;
}

// Takes over the record and stamps the source id that stop_taps_for_source later matches. An
// existing entry is moved out under the lock and torn down after it.
void register_tap(const std::string& tap_id, const std::string& source_id, TapRecord record) {
  record.source_id = source_id;
  std::optional<TapRecord> displaced;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(tap_id);
    if (it != registry().end()) {
      displaced = std::move(it->second);
      it->second = std::move(record);
    } else {
      registry().emplace(tap_id, std::move(record));
    }
  }
  // A tap replaced under the same id would otherwise keep writing unseen.
  if (displaced) dismantle(*displaced);
}

bool stop_tap(const std::string& tap_id) {
  std::optional<TapRecord> rec;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(tap_id);
    if (it == registry().end()) return false;
    // Lookup and erase share one lock, so of two concurrent calls for the same id just one gets
    // the record and the other returns false.
    rec = std::move(it->second);
    registry().erase(it);
  }
  dismantle(*rec);
  return true;
}

std::optional<std::string> tap_source_id(const std::string& tap_id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(tap_id);
  if (it == registry().end()) return std::nullopt;
  return it->second.source_id;
}

std::size_t stop_taps_for_source(const std::string& source_id) {
  // Ids are gathered first because stop_tap locks the same non-recursive mutex and erases from the
  // map being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& [id, rec] : registry()) {
      if (rec.source_id == source_id) ids.push_back(id);
    }
  }
  std::size_t stopped = 0;
  for (const auto& id : ids) {
    // A tap that another thread stopped in the meantime returns false and is not counted.
    if (stop_tap(id)) ++stopped;
  }
  if (stopped > 0) {
    log::linef("[native-worker] [SRT-SRC] stopped {} metadata tap(s) for retiring source {}", stopped, source_id);
  }
  return stopped;
}

}  // namespace zentor::metadata_tap
