// "add-consumer": (re)creates the consumer's Row Provider for a media file,
// brings it to a stable PAUSED state, starts it on the system clock and
// answers with the shared-memory socket paths and the file's probe facts.
#include <fcntl.h>
#include <fmt/format.h>
#include <gst/base/gsttypefindhelper.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "row_provider_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/core/protocol.h"
#include "zentor/core/socket_files.h"
#include "zentor/files/row_provider.h"
#include "zentor/output_consumer.h"

namespace zentor::row_provider {

namespace {

using namespace std::chrono_literals;

// The content decides, not the file name: at most the first 64 KiB are
// type-found; the caps name of the best match, empty for a file that cannot
// be read or is not recognised.
std::string container_of(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a child process started while the file is
  // being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::vector<guint8> data(65536);
  std::size_t got = 0;
  while (got < data.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full,
    // the file ends or a read fails. A failure after some bytes still leaves those bytes to be
    // type-found.
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // An empty file and one whose first read fails both end here, with the same empty answer as an
  // unknown type.
  if (got == 0) return "";
  GstTypeFindProbability prob = GST_TYPE_FIND_NONE;
  gst::CapsPtr caps(gst_type_find_helper_for_data(nullptr, data.data(), got, &prob));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return "";
  // The name belongs to the caps, which are released on return, so it is copied into the returned
  // string first. An MP4 file, for example, gives "video/quicktime".
  return gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
}

std::string state_name(GstState s) { return gst_element_state_get_name(s); }

// B-frames are logged as "no" just when the probe says BFrames::No; any other value of that field
// is shown as "yes".
void log_probe(const media_probe::MediaProbeInfo& i) {
  log::linef("[native-worker] \U0001F3AC probe: codec={} {}x{} fps={:.3} ({}/{} from {}) bframes={} audio={}", i.codec,
             i.width, i.height, i.fps, i.frame_rate.num, i.frame_rate.den,
             fps_state::frame_rate_source_json(i.frame_rate.source),
             i.has_bframes == media_probe::BFrames::No ? "no" : "yes", i.audio ? i.audio->codec : "none");
}

// Stops a provider the add replaces: its bridges in the background, its
// pipeline on a helper thread waited for at most 5 s, then its socket files.
void stop_replaced(std::unique_ptr<RowProvider> old) {
  log::line("[native-worker] Stopping old pipeline (setting to NULL)...");
  // The bus watch is dropped before anything starts to stop, so it is gone by the time the
  // pipeline changes state.
  old->bus_watch.reset();
  for (auto& [bridge_id, pipeline] : old->bridges) {
    // release() gives up ownership to the background stop, so the clear() below drops empty
    // holders and does not unref a pipeline that is still being stopped.
    output_consumer::stop_bridge_in_background(bridge_id, pipeline.release(), output_consumer::BridgeStopKind::Remove);
  }
  old->bridges.clear();
  // The shared pointer keeps the pipeline alive on the helper thread when the wait below gives up
  // and this function returns. It also lets the job reset the reference, although a lambda's
  // captures are const by default.
  auto job = [pipeline = std::make_shared<gst::ElementPtr>(std::move(old->pipeline))] {
    GstElement* p = pipeline->get();
    GstStateChangeReturn ret = gst_element_set_state(p, GST_STATE_NULL);
    if (ret == GST_STATE_CHANGE_FAILURE) {
      log::linef("[native-worker] \u26a0\ufe0f  Failed to set old pipeline to NULL: {}",
                 "Element failed to change its state");
    }
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    // Waits up to 5 s for the change to finish. The outcome is only logged: the reference is
    // dropped below in either case.
    ret = gst_element_get_state(p, &current, &pending, 5 * GST_SECOND);
    if (ret == GST_STATE_CHANGE_SUCCESS && current == GST_STATE_NULL) {
      log::line("[native-worker] \u2705 Old pipeline reached NULL state");
    } else {
      log::linef("[native-worker] \u26a0\ufe0f  Old pipeline state change incomplete: result={}, current={}, pending={}",
                 gst_element_state_change_return_get_name(ret), state_name(current), state_name(pending));
    }
    // Drops the reference on the helper thread, so that if it is the last one, the freeing of the
    // pipeline does not hold up the add.
    pipeline->reset();
  };
  // The limit is half a second above the 5 s state wait inside the job, so a job that uses up that
  // wait can still finish and log its result before this gives up.
  if (!lifecycle::reap("old Row Provider pipeline", std::move(job)).wait_for(5500ms)) {
    log::line("[native-worker] \u26a0\ufe0f  Old pipeline did not stop within 5 s; its stop goes on in the background");
  }
  // A pipeline still stopping keeps its sockets: its sinks remove them as
  // they stop, and the new taps cannot be made until then.
  for (const std::string* path : {&old->taps.video_srt, &old->taps.video_sfu}) {
    // A missing video path is an empty string and a missing audio path an empty optional, hence
    // the two loops.
    if (!path->empty()) main::remove_stale_socket(*path);
  }
  for (const auto* path : {&old->taps.audio_srt, &old->taps.audio_sfu}) {
    if (*path) main::remove_stale_socket(**path);
  }
  log::line("[native-worker] \u2705 Old pipeline cleaned up");
}

// Waits for a stable PAUSED state; the error when it does not come.
Result<void> preroll(GstElement* pipeline, RowCells& cells, std::chrono::seconds timeout) {
  // Works in rounds: drain the bus, check the error noted by the bus watch, then ask the pipeline
  // for its state. It ends on the first error, on a stable PAUSED state or at the deadline. The
  // bus reference is owned, so all the returns below give it back.
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (!bus) return Error("No bus");
  log::linef("[native-worker] Waiting for pipeline to reach stable PAUSED state (timeout: {}s)...", timeout.count());
  // Measured on the steady clock, so a change of the wall clock neither shortens nor stretches the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A timeout of 0 reads the present states without waiting, here and for the elements listed
      // below.
      gst_element_get_state(pipeline, &current, &pending, 0);
      log::linef("[native-worker] WARNING: Pipeline not ready after {} seconds (current: {}, pending: {})",
                 timeout.count(), state_name(current), state_name(pending));
      log::line("[native-worker] Pipeline elements:");
      // The iteration covers the pipeline's direct children; elements inside nested bins are not
      // listed.
      for (auto& el : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(pipeline)))) {
        GstState c = GST_STATE_VOID_PENDING, p = GST_STATE_VOID_PENDING;
        gst_element_get_state(el.get(), &c, &p, 0);
        // The factory is borrowed and must not be unreferenced, while the name on the next line is
        // a copy that has to be freed.
        GstElementFactory* f = gst_element_get_factory(el.get());
        gchar* name = gst_element_get_name(el.get());
        log::linef("[native-worker]   - {} ({}): current={}, pending={}", name ? name : "",
                   f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "?", state_name(c), state_name(p));
        g_free(name);
      }
      return Error(fmt::format("Pipeline preroll timeout - not in stable PAUSED state (current: {}, pending: {})",
                               state_name(current), state_name(pending)));
    }
    // Takes messages until none arrives for 100 ms, so a burst is handled in one round, before the
    // state is looked at.
    while (gst::MessagePtr msg{gst_bus_timed_pop(bus.get(), 100 * GST_MSECOND)}) {
      switch (GST_MESSAGE_TYPE(msg.get())) {
        // This message is logged but does not end the wait; success is decided by the state query
        // further down.
        case GST_MESSAGE_ASYNC_DONE:
          log::line("[native-worker] \u2705 ASYNC_DONE received (demux preroll complete)");
          break;
        case GST_MESSAGE_ERROR: {
          GError* err = nullptr;
          gchar* debug = nullptr;
          gst_message_parse_error(msg.get(), &err, &debug);
          // The parsed error and debug text are owned from here on, so the return below frees
          // both.
          gst::ErrorPtr e(err);
          gst::CharPtr d(debug);
          const std::string text = e ? e->message : "unknown";
          log::linef("[native-worker] ERROR during preroll: {} (debug: {})", text, d ? d.get() : "none");
          return Error(fmt::format("Pipeline error during preroll: {}", text));
        }
        case GST_MESSAGE_STATE_CHANGED:
          // Elements inside the pipeline post state changes to the same bus; those are passed over
          // to keep the log to the pipeline's own.
          if (GST_MESSAGE_SRC(msg.get()) == GST_OBJECT(pipeline)) {
            GstState o, n, p;
            gst_message_parse_state_changed(msg.get(), &o, &n, &p);
            log::linef("[native-worker] Pipeline state: {} \u2192 {} (pending: {})", state_name(o), state_name(n),
                       state_name(p));
          }
          break;
        default:
          break;
      }
    }
    // The bus watch reads the same bus: an error it took counts too.
    if (auto first = *cells.first_error.lock()) {
      // The error text was copied out in the condition above, so the cell's lock is no longer held
      // while this logs. The cell holds no debug text, hence the fixed words.
      log::linef("[native-worker] ERROR during preroll: {} (debug: {})", *first, "seen by the bus watch");
      return Error(fmt::format("Pipeline error during preroll: {}", *first));
    }
    gst_element_get_state(pipeline, &current, &pending, 0);
    // Both halves matter. While a pipeline prerolls again, for instance after a flush, it can
    // report PAUSED as its current state with PAUSED still pending, and that is not yet stable.
    if (current == GST_STATE_PAUSED && pending == GST_STATE_VOID_PENDING) {
      log::linef("[native-worker] \u2705 Pipeline in stable PAUSED state (current: {}, pending: {})",
                 state_name(current), state_name(pending));
      return {};
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Expects a prerolled pipeline. A failed state change is an error, but one still under way after 5
// s is merely logged and counts as started.
Result<void> start_playing(GstElement* pipeline) {
  // The call returns a reference of its own, so each exit below has to unref the clock.
  GstClock* clock = gst_system_clock_obtain();
  // Fixes the pipeline to the system clock; otherwise it would choose one from its elements when
  // it goes to PLAYING.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_element_set_base_time(pipeline, 0);
  log::line("[native-worker] \U0001F550 Clock explicitly set:");
  log::line("[native-worker]    Clock type: SystemClock");
  log::linef("[native-worker]    Base time: {}", gst_element_get_base_time(pipeline));
  log::linef("[native-worker]    Clock time: {}", gst_clock_get_time(clock));
  log::line("[native-worker] Setting Row Provider to PLAYING (pipeline ready, fakesink clock established)...");
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(clock);
    return Error("Element failed to change its state");
  }
  log::line("[native-worker] \U0001F9EA TEST: No speed seek applied - pipeline will play at natural rate");
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  // Waits up to 5 s. ASYNC here means the change has not finished in that time, and it takes the
  // warning branch below rather than the error return.
  GstStateChangeReturn ret = gst_element_get_state(pipeline, &current, &pending, 5 * GST_SECOND);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(clock);
    return Error(fmt::format("Failed to transition to PLAYING: {}", gst_element_state_change_return_get_name(ret)));
  }
  if (ret == GST_STATE_CHANGE_SUCCESS) {
    log::linef("[native-worker] \u2705 Row Provider PLAYING - State: {}, fakesink pacing active", state_name(current));
  } else {
    log::linef("[native-worker] \u26a0\ufe0f State change result: {}, current: {}, pending: {}",
               gst_element_state_change_return_get_name(ret), state_name(current), state_name(pending));
  }
  // Read again because GstPipeline works out a new base time on its way to PLAYING, so the value
  // logged earlier may no longer hold.
  const GstClockTime base = gst_element_get_base_time(pipeline);
  const GstClockTime now = gst_clock_get_time(clock);
  // Clock values are unsigned nanoseconds, so the subtraction is guarded against wrapping. With
  // now at 12000000000 and base at 10000000000 the running time is 2000000000, or 2 s; with a base
  // later than now it is logged as 0.
  log::linef("[native-worker]    clock={} base={} start={} running={}", now, base, gst_element_get_start_time(pipeline),
             now >= base ? now - base : 0);
  gst_object_unref(clock);
  return {};
}

void log_caps_after_playing(const std::string& id, GstElement* pipeline) {
  auto caps_of = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* n : names) {
      // The search is by element name, not by factory, so it depends on the pipeline builder
      // giving the parsers these names.
      gst::ElementPtr el(gst_bin_get_by_name(GST_BIN(pipeline), n));
      if (!el) continue;
      gst::PadPtr pad(gst_element_get_static_pad(el.get(), "src"));
      gst::CapsPtr caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
      if (!caps) return std::string("<none>");
      gst::CharPtr text(gst_caps_to_string(caps.get()));
      return std::string(text.get());
    }
    return std::nullopt;
  };
  log::linef("[native-worker] [{}] Video caps after PLAYING: {}", id,
             caps_of({"h264parse", "h265parse", "av1parse"}).value_or("<none>"));
  if (auto audio = caps_of({"aacparse", "opusparse", "mpegaudioparse"})) {
    log::linef("[native-worker] [{}] Audio caps after PLAYING: {}", id, *audio);
  }
  gint64 pos = 0, dur = 0;
  // Both queries must succeed; a pipeline that cannot tell its duration yet logs no position line.
  if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &pos) &&
      gst_element_query_duration(pipeline, GST_FORMAT_TIME, &dur)) {
    log::linef("[native-worker] [{}] position {:.3}s of {:.3}s", id, static_cast<double>(pos) / 1e9,
               static_cast<double>(dur) / 1e9);
  }
}

// PAUSED, the preroll, then PLAYING on the system clock.
Result<void> start_pipeline(GstElement* pipeline, RowCells& cells, bool transcodes) {
  log::line("[native-worker] Setting Row Provider to PAUSED (exposing demux pads)...");
  // An ASYNC result is normal at this point, since the sinks still wait for their first buffers;
  // preroll() does the waiting.
  if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    return Error("Element failed to change its state");
  }
  // A transcoding pipeline has to decode and encode before its first buffers reach the sinks, so
  // it gets 30 s instead of 5 s.
  if (auto r = preroll(pipeline, cells, transcodes ? 30s : 5s); !r) return r.error();
  return start_playing(pipeline);
}

// Judged by the transfer function alone. Any other value, an empty one included, gives JSON null,
// which marks the file as not HDR.
Json hdr_of(const media_probe::MediaProbeInfo& i) {
  if (i.color_transfer == "smpte2084") return Json{{"transfer", "smpte2084"}, {"type", "HDR10"}};
  if (i.color_transfer == "arib-std-b67") return Json{{"transfer", "arib-std-b67"}, {"type", "HLG"}};
  return nullptr;
}

// Adds "hdr" under "video" in the shared probe JSON. The key is present for every file, with null
// where hdr_of finds no HDR transfer.
Json probe_reply(const media_probe::MediaProbeInfo& i) {
  Json info = media_probe::probe_info_json(i);
  info["video"]["hdr"] = hdr_of(i);
  return info;
}

// A missing path becomes JSON null, so the host sees the key in the reply either way.
Json opt_path(const std::optional<std::string>& p) { return p ? Json(*p) : Json(); }

}  // namespace

// Runs in this order: probe without locks, take the consumer's lock, wait for earlier teardowns,
// claim the id, stop the old provider, build, commit, preroll and play. Errors before the claim
// leave a running provider untouched; after it the old one is already gone.
HandlerResult add_consumer(const Params& p) {
  auto file_path = params::get_string(p, "filePath");
  if (!file_path) return Error("Missing filePath");
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  // Before anything builds a path from it.
  if (auto ok = check_consumer_id(*id); !ok) return ok.error();
  const std::string mode = params::get_string(p, "fileLowLatency").value_or("auto");
  const auto generation = params::get_u64(p, "generation");
  log::line("[native-worker] ========================================");
  log::linef("[native-worker] WORKER VERSION: {}", main::kWorkerVersion);
  log::line("[native-worker] ========================================");
  log::linef("[native-worker] add-consumer (Row Provider): {} for file {}", *id, *file_path);
  log::linef("[native-worker] B-frame handling mode: {}", mode);

  // Checked here so that an outdated add does not pay for a probe, and again under the table lock,
  // because a newer command may have come in during the probe or the waits.
  if (auto r = main::check_add_superseded(*id, generation); !r) return r.error();
  // The probe runs before the consumer's lock is taken, so a slow file does not hold up other
  // commands for this id.
  auto probed = media_probe::run_probe_with_watchdog(*file_path);
  if (!probed) return probed.error();
  const media_probe::MediaProbeInfo& info = *probed;
  log_probe(info);
  const std::string container = container_of(*file_path);

  auto lock = main::consumer_lock(*id);
  // Held until this function returns, preroll included. Commands that take the same lock for this
  // id wait for the whole add.
  std::lock_guard consumer(*lock);
  // A stop that hangs must not hold this id (and its lock) for good.
  if (!wait_teardowns(*id, 1500ms)) {
    log::linef("[native-worker] add-consumer {}: the previous Row Provider is still stopping after 1.5 s", *id);
    return Error(fmt::format(
        "add-consumer: the previous Row Provider of {} is still stopping after 1.5 s; try again shortly", *id));
  }

  // The id stays claimed while the old provider stops and the new one is
  // built, both outside the table lock; the new one is in the table before
  // its preroll, as far as it gets.
  auto& t = providers();
  std::unique_ptr<RowProvider> old;
  std::optional<lifecycle::ClaimTable<std::string>::Claim> claim;
  {
    auto table = t.lock_unclaimed(*id);
    if (auto r = main::check_add_superseded(*id, generation); !r) return r.error();
    if (RowProvider* cur = t.find_locked(*id)) {
      // Refuses just when the running provider is strictly newer. With generation 7 running, an
      // add of 5 is refused, while an add of 7 or one without a generation replaces it.
      if (cur->generation && generation && *cur->generation > *generation) {
        return Error(fmt::format("add-consumer superseded: {} already runs generation {} (add was {})", *id,
                                 *cur->generation, *generation));
      }
      log::linef("[native-worker] \u26a0\ufe0f  Consumer {} already exists, cleaning up old pipeline...", *id);
      old = t.take_locked(*id);
    }
    // Claimed in the same lock section that takes the old provider out, so there is no moment at
    // which the id looks both absent and free. The optional is declared outside the block so that
    // the claim outlives the lock.
    claim.emplace(t.building.claim_locked(*id));
  }
  // This can take more than 5 s, and the table lock is shared by all ids, so holding it here would
  // block commands for other consumers.
  if (old) stop_replaced(std::move(old));

  log::linef("[native-worker] Creating Row Provider pipeline for {}", *id);
  // Used just to learn whether the plugin is installed; the reference itself is not passed on.
  gst::FactoryPtr shm(gst_element_factory_find("shmsink"));
  BuildInput in;
  in.consumer_id = *id;
  in.file_path = *file_path;
  in.container = container;
  // A pointer to this function's own probe result, so the builder must not keep it past this add.
  in.probe = &info;
  in.bframe_mode = mode;
  in.generation = generation;
  in.has_shmsink = shm != nullptr;
  auto built = build_row_provider_pipeline(in);
  if (!built) return built.error();
  std::unique_ptr<RowProvider> rp = std::move(*built);
  // A reference of its own, because the record moves into the table below and may be removed from
  // there while this function still works on the pipeline.
  const gst::ElementPtr held = ref_element(rp->pipeline.get());
  GstElement* pipeline = held.get();
  // Cells, the transcode flag and the paths are taken out now, since rp is empty once it has been
  // moved into the table.
  const RowCellsPtr cells = rp->cells;
  const bool transcodes = rp->transcodes;
  const TapPaths taps = rp->taps;
  std::uint64_t instance = 0;
  {
    std::lock_guard table(t.mu);
    // Giving up the claim and committing the record happen under one lock, so no other add can
    // slip in between.
    claim->release_locked();
    if (auto r = t.commit_locked(*id, std::move(rp)); !r) return r.error();
    // The instance number tells this record apart from a later one under the same id; the poller,
    // the bus watch and the update below use it to find the right one.
    instance = t.instance_locked(*id);
  }
  start_state_poller(*id, cells, instance);

  // The preroll reads the bus itself; the bus watch takes over once it is
  // over, however it ended.
  auto started = start_pipeline(pipeline, *cells, transcodes);
  start_bus_watch(*id, instance);
  // Nothing is undone on a failed start: this function leaves the record in the table, where
  // remove-consumer or the next add for the id takes it out.
  if (!started) return started.error();
  {
    std::lock_guard table(t.mu);
    // Looked up by instance, so if the record was removed or replaced during the preroll, nothing
    // is marked as playing.
    if (RowProvider* cur = t.find_locked(*id, instance)) {
      cur->playing = true;
      cur->stopped = false;
    }
  }
  log_caps_after_playing(*id, pipeline);
  start_position_monitor(*id, pipeline);

  log::linef("[native-worker] Returning socket paths to the host for {}", *id);
  // The taps may lack audio paths, in which case both audio keys are null.
  return Json{{"consumerId", *id},
              {"filePath", *file_path},
              {"videoSrtSocketPath", taps.video_srt},
              {"videoSfuSocketPath", taps.video_sfu},
              {"audioSrtSocketPath", opt_path(taps.audio_srt)},
              {"audioSfuSocketPath", opt_path(taps.audio_sfu)},
              {"probeInfo", probe_reply(info)}};
}

}  // namespace zentor::row_provider
