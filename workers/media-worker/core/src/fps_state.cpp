/*
 * Decides which frame rate a stream should use and where that rate came from. An FpsState holds
 * optional rates from several origins, and resolve picks the strongest one present. A pad probe
 * feeds it the rate found in passing caps events, under the shared state's lock, while the setters
 * report whether a value really changed. The remaining functions convert a decimal rate to a
 * fraction and name the origins for logs and JSON.
 */
#include "zentor/core/fps_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentor/core/log.h"

namespace zentor::fps_state {

std::string_view fps_origin_name(FpsOrigin o) {
  switch (o) {
    case FpsOrigin::Override: return "Override";
    case FpsOrigin::Detected: return "Detected";
    case FpsOrigin::Hint: return "Hint";
    case FpsOrigin::Global: return "Global";
    case FpsOrigin::Fallback: break;
  }
  return "Fallback";
}

SharedFpsState FpsState::new_shared(std::optional<Rational> hint, std::optional<Rational> global) {
  return std::make_shared<Guarded<FpsState>>(hint, global);
}

namespace {
bool store(std::optional<Rational>& slot, std::uint32_t num, std::uint32_t den) {
  // Both parts are raised to at least 1, so a stored rate never has a zero denominator: 0/0 is
  // kept as 1/1.
  Rational r{std::max<std::uint32_t>(num, 1), std::max<std::uint32_t>(den, 1)};
  bool changed = !slot || *slot != r;
  slot = r;
  return changed;
}
}  // namespace

bool FpsState::set_override(std::uint32_t num, std::uint32_t den) { return store(override_, num, den); }
bool FpsState::set_detected(std::uint32_t num, std::uint32_t den) { return store(detected_, num, den); }

// Override beats detected, detected beats hint, and hint beats global. With a hint of 25/1 and a
// detected 50/1 the result is 50/1. Not const, because the fallback warning is logged once per
// state and that is remembered here.
Resolved FpsState::resolve() {
  if (override_) return {override_->num, override_->den, FpsOrigin::Override};
  if (detected_) return {detected_->num, detected_->den, FpsOrigin::Detected};
  if (hint_) return {hint_->num, hint_->den, FpsOrigin::Hint};
  if (global_) return {global_->num, global_->den, FpsOrigin::Global};
  if (!fallback_warned_) {
    fallback_warned_ = true;
    log::line(
        "[fps-state] \u26a0\ufe0f  No detected/hint/global fps available \u2014 falling back to 25 fps hardcoded. "
        "SPS VUI and TC counter will be wrong if the source isn't actually 25fps.");
  }
  return {25, 1, FpsOrigin::Fallback};
}

Rational fps_to_rational(double fps) {
  if (!std::isfinite(fps)) return {1, 1};
  // Comparing in thousandths absorbs floating-point noise: 29.97 gives 29970 and so 30000/1001. A
  // coarser 23.98 gives 23980, matches nothing and becomes 24/1.
  const double k = std::round(fps * 1000.0);
  if (k == 23976) return {24000, 1001};
  if (k == 29970) return {30000, 1001};
  if (k == 47952) return {48000, 1001};
  if (k == 59940) return {60000, 1001};
  if (k == 119880) return {120000, 1001};
  // Other rates round to a whole number of at least 1, so 0.2 and negative values give 1/1. The
  // upper bound keeps the cast to 32 bits defined.
  double r = std::max(std::round(fps), 1.0);
  r = std::min(r, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return {static_cast<std::uint32_t>(r), 1};
}

namespace {

struct ProbeData {
  std::string label;
  SharedFpsState state;
};

GstPadProbeReturn on_event(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* data = static_cast<ProbeData*>(user);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint n = 0, d = 1;
  if (!gst_structure_get_fraction(s, "framerate", &n, &d)) return GST_PAD_PROBE_OK;
  // Caps carry signed integers. A negative numerator becomes 0 and is then ignored like a variable
  // rate, rather than wrapping to a huge unsigned value.
  const std::uint32_t num = n < 0 ? 0 : static_cast<std::uint32_t>(n);
  const std::uint32_t den = d < 1 ? 1 : static_cast<std::uint32_t>(d);
  if (num == 0) return GST_PAD_PROBE_OK;  // variable rate: keep what we know
  // The lock lasts for this statement only, so logging happens outside it. Repeated caps with the
  // same rate log nothing.
  bool changed = data->state->lock()->set_detected(num, den);
  if (changed) {
    log::linef("[fps-state] {} detected framerate {}/{} (~{:.3f} fps)", data->label, num, den,
               static_cast<double>(num) / static_cast<double>(den));
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

gulong install_caps_probe(GstPad* pad, std::string label, SharedFpsState state) {
  // The probe owns this data, and GStreamer calls the deleter when the probe goes away. Its shared
  // pointer keeps the state alive until then.
  auto* data = new ProbeData{std::move(label), std::move(state)};
  return gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_event, data,
                           [](gpointer p) { delete static_cast<ProbeData*>(p); });
}

std::string_view frame_rate_source_json(FrameRateSource s) {
  switch (s) {
    case FrameRateSource::Caps: return "caps";
    case FrameRateSource::Scan: return "scan";
    case FrameRateSource::Fallback: break;
  }
  return "fallback";
}

std::string_view frame_rate_source_log(FrameRateSource s) {
  switch (s) {
    case FrameRateSource::Caps: return "Caps";
    case FrameRateSource::Scan: return "Scan";
    case FrameRateSource::Fallback: break;
  }
  return "Fallback";
}

nlohmann::json to_json(const FrameRateInfo& info) {
  nlohmann::json o = nlohmann::json::object();
  o["den"] = info.den;
  o["num"] = info.num;
  o["source"] = std::string(frame_rate_source_json(info.source));
  return o;
}

}  // namespace zentor::fps_state
