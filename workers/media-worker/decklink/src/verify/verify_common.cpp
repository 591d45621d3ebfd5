/*
 * Shared support for a verification run: it starts GStreamer, catches interrupt signals, writes
 * result records, inspects elements and drives a pipeline to its end. start_runtime comes first,
 * since it initialises the library and installs the handlers. Those handlers only set one
 * process-wide flag, which play_out polls between bus messages and interrupted() exposes to
 * others. A run takes its pipeline from new_run_pipeline, plays until a deadline_after time point
 * and is shut down through set_null_bounded, which limits how long the caller waits.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "verify_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/log_writer.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::decklink_pixel_verify {

namespace {

// Nothing here clears the flag again, so after one signal every later play_out also ends at once,
// provided its deadline has not passed.
std::atomic<bool> g_interrupted{false};

// A signal handler may do very little, so this just stores to an atomic and leaves the real
// shutdown to the polling code.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

void emit_record(const Json& record) {
  // The compact dump keeps a record on one line, and invalid UTF-8 is replaced rather than
  // throwing, so a bad string can't lose the whole record.
  std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  log::write_all(1, line.data(), line.size());
}

Result<void> start_runtime() {
  GError* err = nullptr;
  // The checking form of init reports failure to the caller, where plain gst_init would end the
  // process.
  if (!gst_init_check(nullptr, nullptr, &err)) {
    std::string cause = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Error("GStreamer init failed", {cause});
  }
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls resume instead of failing with EINTR. Waiting code is thus not
    // woken by the signal and has to poll the flag.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
  return ok();
}

bool interrupted() { return g_interrupted.load(); }

// Returns the reason a run can't work on the installed GStreamer, or nothing if it can. The v210
// check goes first, so on 1.22 a case needing both v210 and RGBA64_LE reports v210, and ingress is
// named when both directions are used.
std::optional<std::string> gl_memory_gap(bool v210_ingress, bool v210_egress, bool rgba64_working) {
  const auto v = output_consumer::GstRuntimeVersion::current();
  const std::string version = fmt::format("{}.{}.{}", v.major, v.minor, v.micro);
  if ((v210_ingress || v210_egress) && !v.at_least(1, 26)) {
    return fmt::format(
        "packed v210 {} through the colour transform is unsupported on GStreamer {}: its GL memory carries v210 "
        "from 1.26",
        v210_ingress ? "ingress" : "egress", version);
  }
  if (rgba64_working && !v.at_least(1, 24)) {
    return fmt::format(
        "a 16-bit (RGBA64_LE) colour-transform working format is unsupported on GStreamer {}: its GL memory "
        "carries RGBA64_LE from 1.24",
        version);
  }
  return std::nullopt;
}

// Empty for a null element, an unknown static pad or a pad that has not negotiated yet.
std::optional<std::string> current_caps(GstElement* element, const char* pad_name) {
  if (!element) return std::nullopt;
  gst::PadPtr pad(gst_element_get_static_pad(element, pad_name));
  if (!pad) return std::nullopt;
  gst::CapsPtr caps(gst_pad_get_current_caps(pad.get()));
  if (!caps) return std::nullopt;
  gst::CharPtr text(gst_caps_to_string(caps.get()));
  return std::string(text ? text.get() : "");
}

std::string factory_of(GstElement* e) {
  GstElementFactory* f = e ? gst_element_get_factory(e) : nullptr;
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

Json child_factories(GstElement* bin) {
  Json out = Json::array();
  // Lists direct children only; elements inside nested bins do not appear.
  for (auto& e : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(bin)))) out.push_back(factory_of(e.get()));
  return out;
}

// Going to NULL can block on a stuck driver or streaming thread, so the change is handed to the
// reaper and waited for only up to the limit. The task owns its own element reference and shares
// the promise, so both stay valid if it finishes after this call has returned. GStreamer never
// answers ASYNC for a change to NULL, which lets that value mean a timeout.
GstStateChangeReturn set_null_bounded(GstElement* element, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<GstStateChangeReturn>>();
  auto result = done->get_future();
  lifecycle::reap("verification pipeline stop", [e = std::make_shared<gst::ElementPtr>(GST_ELEMENT(gst_object_ref(element))), done] {
    done->set_value(gst_element_set_state(e->get(), GST_STATE_NULL));
    e->reset();
  });
  if (result.wait_for(limit) != std::future_status::ready) return GST_STATE_CHANGE_ASYNC;
  return result.get();
}

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  // A day is far beyond any run; it keeps the arithmetic finite.
  const double bounded = std::clamp(seconds, 0.0, 86400.0);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

gst::ElementPtr new_run_pipeline(const std::string& name) {
  gst::ElementPtr pipeline = gst::adopt_element(gst_pipeline_new(name.c_str()));
  GstClock* clock = gst_system_clock_obtain();
  // Pins the system clock so that the pipeline doesn't elect one offered by an element. The
  // pipeline keeps its own reference, hence the unref after it.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock);
  gst_object_unref(clock);
  return pipeline;
}

// The probe owns a heap copy of the counter, deleted by the destroy callback when the probe goes
// away. A buffer list adds its length, so a list of 3 counts as 3 frames and not as one.
void count_buffers(GstPad* pad, Counter counter) {
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        std::uint64_t n = 1;
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          n = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        }
        (*static_cast<Counter*>(d))->fetch_add(n);
        return GST_PAD_PROBE_OK;
      },
      new Counter(std::move(counter)), [](gpointer d) { delete static_cast<Counter*>(d); });
}

namespace {

// The parse call allocates both strings, which are freed here. Without debug details the text ends
// in (None).
std::string bus_error_text(GstMessage* msg) {
  GError* err = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(msg, &err, &debug);
  std::string text = fmt::format("{} ({})", err && err->message ? err->message : "unknown error",
                                 debug ? fmt::format("Some({})", debug_quoted(debug)) : std::string("None"));
  if (err) g_error_free(err);
  g_free(debug);
  return text;
}

}  // namespace

// Ends at end-of-stream, an error, an interrupt or the deadline. End-of-stream and deadline both
// leave the result untouched, so it doesn't tell them apart.
PlayoutEnd play_out(GstElement* pipeline, std::chrono::steady_clock::time_point deadline) {
  PlayoutEnd end;
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  while (std::chrono::steady_clock::now() < deadline) {
    if (interrupted()) {
      end.interrupted = true;
      break;
    }
    // The 200 ms timeout bounds how long an interrupt goes unnoticed, and also how far a quiet bus
    // can overrun the deadline. Other message types are popped and dropped.
    gst::MessagePtr msg(gst_bus_timed_pop(bus.get(), 200 * GST_MSECOND));
    if (!msg) continue;
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) break;
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
      end.error = bus_error_text(msg.get());
      break;
    }
  }
  return end;
}

}  // namespace zentor::decklink_pixel_verify
