// The bus watch of an NDI source: readable logs, the fatal-error decision and
// the health events ("ndi-source-failed", "srt-status",
// "encoder-malfunction").
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "ndi_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"

namespace zentor::ndi {

namespace {

using namespace std::chrono_literals;

// These are matched as substrings, so a numbered instance name such as "x264enc0" counts as an
// encoder too.
constexpr std::array<std::string_view, 7> kEncoders{"vtenc",     "x264enc",   "x265enc",  "mfh264enc",
                                                    "mfh265enc", "nvh264enc", "nvh265enc"};
// An error from an element whose name contains one of these words fails the source whatever the
// message says.
constexpr std::array<std::string_view, 5> kSourceElements{"imagefreeze", "demux", "ndisrc", "videoconvert-before-tee",
                                                          "queue-before-demux"};

// The cast through unsigned char matters, because std::tolower is undefined for negative values
// and a plain char may be negative for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool is_encoder(std::string_view element) { return contains_any(element, kEncoders); }

}  // namespace

// The order of the tests is the rule. SRT and encoder elements are ruled out first, since their
// trouble belongs to one consumer and must not condemn the shared source. "srtsink0" with
// "Internal data stream error." gives false, while "queue3" with the same message gives true.
bool is_fatal_source_error(const std::string& element, const std::string& message) {
  const std::string el = lower(element);
  if (el.find("srt") != std::string::npos || is_encoder(el)) return false;
  if (contains_any(el, kSourceElements)) return true;
  // The message decides only when the element name has settled nothing either way.
  const std::string msg = lower(message);
  return msg.find("internal data stream error") != std::string::npos ||
         msg.find("could not demultiplex") != std::string::npos;
}

struct BusWatchState::Impl {
  // One record per element name, kept as long as the watch state. Only since_last_log starts again
  // after a log line; first_seen and total run on, so the malfunction test sees the whole history.
  struct ElementErrorStats {
    Clock::time_point first_seen, last_logged, last_seen;
    std::uint64_t since_last_log = 0;
    std::uint64_t total = 0;
    bool alerted = false;
  };

  std::string source;
  // Shared with the owner of the source and dereferenced without a check on a fatal error, so it
  // must not be null.
  std::shared_ptr<std::atomic<bool>> failed;
  Emit emit;
  main::LogThrottle throttle;
  std::map<std::string, ElementErrorStats> stats;

  // A callback receives the event as serialised text; without one the Json itself goes to
  // emit_event.
  void send(const Json& event) {
    if (emit) {
      emit(event.dump());
    } else {
      emit_event(event);
    }
  }
};

BusWatchState::BusWatchState(std::string source_name, std::shared_ptr<std::atomic<bool>> failed, Emit emit)
    : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source_name);
  impl_->failed = std::move(failed);
  impl_->emit = std::move(emit);
}

// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
BusWatchState::~BusWatchState() = default;

// The log throttle, the fatal decision, the SRT status and the encoder alert are judged
// independently, so one error can trigger several of them. An error kept out of the log still
// counts and can still send events.
void BusWatchState::on_error(const std::string& element, const std::string& message, const std::string& debug,
                             Clock::time_point now) {
  Impl& s = *impl_;
  auto [it, fresh] = s.stats.try_emplace(element);
  auto& st = it->second;
  if (fresh) {
    st.first_seen = now;
    // Backdating by the full interval lets the first error of an element pass the test below and
    // be logged at once.
    st.last_logged = now - 5s;
  }
  ++st.since_last_log;
  ++st.total;
  st.last_seen = now;
  // With errors at 0, 1, 2 and 5 seconds, the first is logged alone and the last reports "2
  // similar", because the count of 3 includes the error being printed.
  if (now - st.last_logged >= 5s) {
    if (st.since_last_log > 1) {
      log::linef("[native-worker] \u274c [NDI] Error from {} ({}): {} [{} similar in last {}s] (debug: {})", s.source,
                 element, message, st.since_last_log - 1, 5, debug);
    } else {
      log::linef("[native-worker] \u274c [NDI] Error from {} ({}): {} (debug: {})", s.source, element, message, debug);
    }
    st.last_logged = now;
    st.since_last_log = 0;
  }

  // exchange returns the previous value, so the event goes out once per flag even when several
  // elements fail together. The short circuit leaves the flag alone for non-fatal errors.
  if (is_fatal_source_error(element, message) && !s.failed->exchange(true)) {
    log::linef("[native-worker] [NDI] Marking source '{}' failed after fatal error from {} \u2014 next consumer add will "
               "recreate",
               s.source, element);
    s.send(Json{{"element", element}, {"message", message}, {"sourceName", s.source}, {"type", "ndi-source-failed"}});
  }

  if (element.find("srt") != std::string::npos) {
    s.send(Json{{"element", element},
                {"message", message},
                {"sourceName", s.source},
                {"status", "error"},
                {"type", "srt-status"}});
  }

  const double window = std::chrono::duration<double>(now - st.first_seen).count();
  // Two rates raise the alert: 10 errors within 2 seconds of the first, or 50 over any time. Ten
  // errors spread over 3 seconds stay quiet until the 50th arrives. The alerted flag limits this
  // to one alert per element.
  if (is_encoder(element) && !st.alerted && st.total >= 10 && (now - st.first_seen <= 2s || st.total >= 50)) {
    st.alerted = true;
    // Only the debug text of the error that crosses the threshold is searched, as earlier texts
    // are not kept.
    const bool vt = debug.find("-12904") != std::string::npos;
    Json code = vt ? Json("kVTVideoEncoderMalfunctionErr") : Json(nullptr);
    std::string cause = vt ? "VideoToolbox malfunction \u2014 most often this is the per-process hardware encoder "
                             "session limit being exceeded by concurrent streams."
                           : "Encoder is producing persistent errors and likely needs to be restarted.";
    std::string suggestion =
        element.find("vtenc") != std::string::npos
            ? "Reduce concurrent streams or restart Vexor/streaming so this encoder is recreated. The stream is still "
              "connected but no encoded frames are being delivered."
            : "Stop and restart the affected stream. If it recurs, switch to a different encoder.";
    s.send(Json{{"debug", debug},
                {"element", element},
                {"errorCode", code},
                {"likelyCause", cause},
                {"message", message},
                {"sourceName", s.source},
                {"suggestion", suggestion},
                {"totalErrors", st.total},
                {"type", "encoder-malfunction"},
                {"windowSeconds", window}});
    log::linef("[native-worker] \U0001f6a8 [NDI] Encoder malfunction alerted: {} ({}), {} errors in {:.1f}s", element,
               vt ? "kVTVideoEncoderMalfunctionErr" : "encoder-error", st.total, window);
  }
}

void BusWatchState::on_element_message(const std::string& structure_name) {
  if (structure_name.find("srt") == std::string::npos && structure_name.find("connection") == std::string::npos) return;
  impl_->send(Json{{"event", structure_name}, {"sourceName", impl_->source}, {"type", "srt-status"}});
}

void BusWatchState::on_warning(const std::string& text) {
  // An empty result means the warning is held back; otherwise the suffix is appended to the line.
  if (auto suffix = impl_->throttle.check(text)) {
    log::linef("[native-worker] \u26a0\ufe0f [NDI] Warning from {}: {}{}", impl_->source, text, *suffix);
  }
}

namespace {

std::string object_name(GstMessage* msg) {
  return GST_MESSAGE_SRC(msg) ? std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) : std::string("<unknown>");
}

void on_message(BusWatchState& state, GstMessage* msg) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      // Parsing hands over ownership of both results. They are freed only after on_error returns,
      // and g_error_free needs the null check that g_free does not.
      gst_message_parse_error(msg, &err, &dbg);
      state.on_error(object_name(msg), err ? err->message : "", dbg ? dbg : "", BusWatchState::Clock::now());
      if (err) g_error_free(err);
      g_free(dbg);
      break;
    }
    case GST_MESSAGE_ELEMENT: {
      if (const GstStructure* s = gst_message_get_structure(msg)) state.on_element_message(gst_structure_get_name(s));
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      gst_message_parse_warning(msg, &err, &dbg);
      state.on_warning(err ? err->message : "");
      if (err) g_error_free(err);
      g_free(dbg);
      break;
    }
    default: break;
  }
}

}  // namespace

lifecycle::Watch start_bus_watch(const std::string& name, std::shared_ptr<std::atomic<bool>> stop,
                                 GstElement* pipeline, std::shared_ptr<std::atomic<bool>> failed) {
  auto state = std::make_shared<BusWatchState>(name, std::move(failed));
  return lifecycle::watch_bus(pipeline, [state, stop = std::move(stop)](GstMessage* msg) {
    // The flag is read for each message, so once it is set, errors caused by stopping the pipeline
    // no longer mark the source failed. The handler shares ownership of the state and the flag,
    // which keeps both alive while it exists.
    if (!stop->load()) on_message(*state, msg);
  });
}

}  // namespace zentor::ndi
