// What an output consumer knows of its frame rate: its own override, the
// rate detected from negotiated caps, a hint and a global rate given at
// creation. Resolved in that order, 25/1 when nothing is known.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/guarded.h"

namespace zentor::fps_state {

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 1;
  bool operator==(const Rational&) const = default;
};

enum class FpsOrigin { Override, Detected, Hint, Global, Fallback };
std::string_view fps_origin_name(FpsOrigin o);  // "Override", "Detected", ...

struct Resolved {
  std::uint32_t num = 25;
  std::uint32_t den = 1;
  FpsOrigin origin = FpsOrigin::Fallback;
};

class FpsState;
using SharedFpsState = std::shared_ptr<Guarded<FpsState>>;

class FpsState {
 public:
  FpsState(std::optional<Rational> hint, std::optional<Rational> global) : hint_(hint), global_(global) {}

  static SharedFpsState new_shared(std::optional<Rational> hint, std::optional<Rational> global);

  // Stores (max(num, 1), max(den, 1)); true when that differs from before.
  bool set_override(std::uint32_t num, std::uint32_t den);
  bool set_detected(std::uint32_t num, std::uint32_t den);
  // The first present of override, detected, hint, global; else 25/1 with
  // a warning logged the first time.
  Resolved resolve();

  const std::optional<Rational>& override_rate() const { return override_; }
  const std::optional<Rational>& detected() const { return detected_; }

 private:
  std::optional<Rational> override_;
  std::optional<Rational> detected_;
  std::optional<Rational> hint_;
  std::optional<Rational> global_;
  bool fallback_warned_ = false;
};

// 29.97 and its kin to their 1001 rationals, anything else to its nearest
// whole number (at least 1).
Rational fps_to_rational(double fps);

// Watches the CAPS events passing `pad` and stores their framerate as the
// detected rate (logged under `label` when it changes). The probe keeps a
// reference to the state. Returns the probe id.
gulong install_caps_probe(GstPad* pad, std::string label, SharedFpsState state);

// The frame rate reported to the host with how it was found.
enum class FrameRateSource { Caps, Scan, Fallback };
std::string_view frame_rate_source_json(FrameRateSource s);  // "caps", "scan", "fallback"
std::string_view frame_rate_source_log(FrameRateSource s);   // "Caps", "Scan", "Fallback"

struct FrameRateInfo {
  std::int32_t num = 0;
  std::int32_t den = 1;
  FrameRateSource source = FrameRateSource::Fallback;
};
nlohmann::json to_json(const FrameRateInfo& info);  // {"den","num","source"}

}  // namespace zentor::fps_state
