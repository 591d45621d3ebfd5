// The signal watchdog of a direct DeckLink source and its bus watch. The
// watchdog attaches the capture bin off its own thread, switches between the
// placeholder and live capture as frames come and go, re-attaches a capture
// that died or went silent, gives up on attach threads blocked in the
// driver, and ends the worker with status 70 when a card that worked cannot
// be brought back inside this process.
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "capture/capture.h"
#include "capture/threads.h"
#include "capture/timings.h"
#include "status/colour_report.h"
#include "zentor/core/log.h"
#include "zentor/inputs/source_pipeline.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::decklink {

namespace {

using namespace std::chrono_literals;

constexpr int kUnrecoverableExitStatus = 70;

std::uint64_t whole_seconds(Ms ms) { return static_cast<std::uint64_t>(ms.count() / 1000); }

[[noreturn]] void end_process(int status) {
  log::flush(200ms);
  main::stop_stderr_tee(200ms);
  std::_Exit(status);
}

// A device that worked here and cannot be reopened holds a stale driver
// handle: only a new process (a fresh device enumeration) gets it back.
[[noreturn]] void unrecoverable(const CaptureContext& ctx, const std::string& line) {
  log::line(line);
  set_placeholder_text(ctx, "restarting capture engine\u2026");
  const Timings t = timings();
  std::this_thread::sleep_for(t.exit_pause);
  const Ms failsafe = t.exit_failsafe;
  (void)spawn_named("dl-exit-failsafe", [failsafe] {
    std::this_thread::sleep_for(failsafe);
    end_process(kUnrecoverableExitStatus);
  });
  output_consumer::close_all_decklink_outputs();
  end_process(kUnrecoverableExitStatus);
}

// Builds the capture bin on a "dl-attach-<n>" thread and waits for it at
// most the attach wait; a thread that does not answer in time is abandoned
// and frees its slot itself if the driver ever returns. The card is opened
// away from the source pipeline, so a late thread only closes its own bin:
// it never touches the pipeline the source's stop may be taking down.
Result<AttachedPtr> attach(const CaptureContext& ctx, Ms wait) {
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<AttachedPtr>> result;
    bool abandoned = false;
    bool joining = false;  // past the open: the thread is no longer given up on
  };
  auto h = std::make_shared<Handover>();
  ctx.health->open_blocked.store(true);
  if (!spawn_named(fmt::format("dl-attach-{}", ctx.device), [ctx, h] {
        Result<AttachedPtr> opened = open_capture_bin(ctx);
        {
          std::unique_lock lock(h->mu);
          if (h->abandoned) {
            lock.unlock();
            if (opened) close_unjoined_bin(*opened);
            ctx.health->abandoned_attach_threads.fetch_sub(1);
            log::linef("[native-worker] [DeckLink] device {} abandoned attach thread completed late \u2014 slot freed",
                       ctx.device);
            return;
          }
          ctx.health->open_blocked.store(false);
          if (!opened) {
            h->result = std::move(opened);
            h->cv.notify_all();
            return;
          }
          h->joining = true;
        }
        Result<AttachedPtr> joined = *opened;
        if (auto r = join_capture_bin(ctx, *opened); !r) joined = r.error();
        std::lock_guard lock(h->mu);
        h->result = std::move(joined);
        h->cv.notify_all();
      })) {
    ctx.health->open_blocked.store(false);
    return Error("failed to spawn attach thread");
  }
  std::unique_lock lock(h->mu);
  if (!h->cv.wait_for(lock, wait, [&] { return h->result.has_value() || h->joining; })) {
    h->abandoned = true;
    const std::uint64_t blocked = ctx.health->abandoned_attach_threads.fetch_add(1) + 1;
    return Error(fmt::format("attach timed out after {}s (driver-blocked open) \u2014 thread abandoned ({} still "
                             "blocked)",
                             whole_seconds(wait), blocked));
  }
  // Opened: joining the pipeline takes the pipeline's guard; a stop of the
  // source makes it give up.
  while (!h->cv.wait_for(lock, Ms(100), [&] { return h->result.has_value(); })) {
    if (ctx.health->stop_requested.load()) return Error("the source is stopping");
  }
  return std::move(*h->result);
}

constexpr std::uint64_t kAbandonedAttachLimit = 3;

}  // namespace

void watchdog_thread(CaptureContext ctx) {
  CaptureHealth& health = *ctx.health;
  AttachedPtr attached;
  std::uint64_t silent_stalls = 0;
  std::uint64_t last_attach_ms = 0;
  std::uint64_t retry_from_ms = 0;
  for (;;) {
    const Timings t = timings();
    std::this_thread::sleep_for(t.watchdog_tick);
    if (health.stop_requested.load()) return;
    const std::uint64_t now = mono_ms();

    if (attached) {
      if (health.capture_error.exchange(false)) {
        log::linef("[native-worker] [DeckLink] device {} capture died \u2014 placeholder up, re-attach in {}s",
                   ctx.device, whole_seconds(t.reattach_delay));
        switch_to_placeholder(ctx);
        set_placeholder_text(ctx, "reconnecting\u2026");
        spawn_detach(ctx, std::move(attached));
        attached.reset();
        health.capture_attached.store(false);
        retry_from_ms = now;
        continue;
      }
      const std::uint64_t last = ctx.last_frame->load();
      health.last_buffer_ms.store(last);
      const bool fresh = last != 0 && age_ms(now, last) < static_cast<std::uint64_t>(t.signal_fresh.count());
      if (fresh) {
        if (health.signal_present.load()) continue;
        log::linef("[native-worker] [DeckLink] device {} signal locked \u2014 switching to live capture", ctx.device);
        switch_to_live(ctx, *attached);
        health.signal_present.store(true);
        health.had_successful_attach.store(true);
        if (GstCaps* caps = gst_pad_get_current_caps(attached->live_video_pad.get())) {
          emit_colour_metadata(ctx.colour_scope(), ctx.generation->load(), true, caps);
          gst_caps_unref(caps);
        }
        silent_stalls = 0;
        set_placeholder_text(ctx, "");
        continue;
      }
      if (health.signal_present.load()) {
        log::linef("[native-worker] [DeckLink] device {} signal stalled \u2014 placeholder up (capture stays attached)",
                   ctx.device);
        switch_to_placeholder(ctx);
        set_placeholder_text(ctx, "");
        continue;
      }
      const std::uint64_t ref = std::max(last, last_attach_ms);
      if (ref == 0 || age_ms(now, ref) < static_cast<std::uint64_t>(t.silent_reattach.count())) continue;
      if (last == 0) ++silent_stalls;
      log::linef("[native-worker] [DeckLink] device {} stalled {}s with capture attached \u2014 surgical re-attach "
                 "(silent-stall count: {})",
                 ctx.device, whole_seconds(t.silent_reattach), silent_stalls);
      // A card that reports no input is alive: its cable is out. Only one
      // that says nothing at all, twice, holds a stale handle.
      const bool card_says_no_input = attached->card_signal->load() == 0;
      if (silent_stalls >= 2 && last == 0 && health.had_successful_attach.load() && !card_says_no_input) {
        unrecoverable(ctx, fmt::format("[native-worker] [DeckLink] device {} unrecoverable in-process ({} silent "
                                       "zero-frame attaches \u2014 replugged/stale device handle) \u2014 exiting for "
                                       "a fresh-enumeration restart via crash-recovery",
                                       ctx.device, silent_stalls));
      }
      set_placeholder_text(ctx, fmt::format("reconnecting (attempt {})\u2026", silent_stalls + 1));
      spawn_detach(ctx, std::move(attached));
      attached.reset();
      health.capture_attached.store(false);
      retry_from_ms = 0;
      continue;
    }

    if (retry_from_ms != 0 && age_ms(now, retry_from_ms) < static_cast<std::uint64_t>(t.reattach_delay.count())) {
      continue;
    }
    retry_from_ms = now;
    const std::uint64_t blocked = health.abandoned_attach_threads.load();
    if (blocked >= kAbandonedAttachLimit) {
      log::linef("[native-worker] [DeckLink] device {} attach SKIPPED \u2014 {} abandoned attach thread(s) still "
                 "blocked in the driver",
                 ctx.device, blocked);
      set_placeholder_text(ctx, "capture driver not responding\u2026");
      continue;
    }
    if (health.had_successful_attach.load()) switch_to_placeholder(ctx);
    ctx.last_frame->store(0);
    health.last_buffer_ms.store(0);
    auto result = attach(ctx, t.attach_wait);
    // A stop during the attach: whatever joined goes down with the pipeline.
    if (health.stop_requested.load()) return;
    if (result) {
      log::linef("[native-worker] [DeckLink] device {} capture bin attached \u2014 waiting for frames", ctx.device);
      health.attach_failures.store(0);
      health.capture_attached.store(true);
      last_attach_ms = mono_ms();
      set_placeholder_text(ctx, "");
      attached = std::move(*result);
      continue;
    }
    const std::uint64_t failures = health.attach_failures.fetch_add(1) + 1;
    health.set_last_failure(result.error().full_text());
    log::linef("[native-worker] [DeckLink] device {} capture attach failed ({}) \u2014 attempt {} \u2014 retry in {}s",
               ctx.device, result.error().full_text(), failures, whole_seconds(t.reattach_delay));
    set_placeholder_text(ctx, fmt::format("recovering \u2014 attempt {}\u2026", failures));
    if (failures >= 2 && health.had_successful_attach.load()) {
      unrecoverable(ctx, fmt::format("[native-worker] [DeckLink] device {} unrecoverable in-process ({} failed "
                                     "re-attaches after a working session) \u2014 exiting for a fresh-enumeration "
                                     "restart via crash-recovery",
                                     ctx.device, failures));
    }
  }
}

// ---- Bus watch ------------------------------------------------------------------

namespace {

// The consumer a failing element belongs to: the first ancestor named like
// a consumer bin gives its id.
std::optional<std::string> consumer_of(GstObject* element) {
  static constexpr const char* kPrefixes[] = {"srt_consumer_bin_", "ndi_out_bin_", "decklink_sink_bin_",
                                              "consumer_bin_"};
  for (GstObject* o = element ? GST_OBJECT(gst_object_ref(element)) : nullptr; o;) {
    std::string name = GST_OBJECT_NAME(o) ? GST_OBJECT_NAME(o) : "";
    for (const char* prefix : kPrefixes) {
      if (name.starts_with(prefix)) {
        gst_object_unref(o);
        return name.substr(std::string_view(prefix).size());
      }
    }
    GstObject* parent = gst_object_get_parent(o);
    gst_object_unref(o);
    o = parent;
  }
  return std::nullopt;
}

}  // namespace

void capture_bus_watch_thread(std::uint32_t device, ElementPtr pipeline, std::shared_ptr<CaptureHealth> health,
                              std::shared_ptr<std::atomic<bool>> stop) {
  GstElement* p = pipeline.get();
  inputs::BusHandlers handlers;
  handlers.warning_prefix = fmt::format("[native-worker] \u26a0\ufe0f [DeckLink] Warning from device {}: ", device);
  handlers.warning_debug = true;
  handlers.error = [device, health, p](GstObject* from, const std::string& text, const std::string& debug) {
    const std::string from_name = from && GST_OBJECT_NAME(from) ? GST_OBJECT_NAME(from) : "";
    if (from_name.starts_with("dl-capture")) {
      log::linef("[native-worker] [DeckLink] device {} capture error ({}) \u2014 watchdog will fall back to "
                 "placeholder + retry",
                 device, text);
      health->capture_error.store(true);
      return;
    }
    log::linef("[native-worker] \u274c [DeckLink] Error from device {}: {} (debug: {})", device, text, debug);
    if (auto id = consumer_of(from)) self_heal_consumer(device, p, *id);
  };
  inputs::run_bus_watch(std::move(pipeline), std::move(stop), handlers);
}

}  // namespace zentor::decklink
