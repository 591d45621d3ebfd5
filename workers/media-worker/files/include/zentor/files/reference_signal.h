// The colour signal of a generator stream and the reference chart rendered
// in it: the host's signal description parsed and validated, and the chart
// as exact code values in one of twelve planar packings (a parametric chart
// of bars, ramps, gratings and level patches, or BT.2111 colour bars).
// Pure computation: no threads, no GStreamer objects but the frame packed into.
#pragma once

#include <gst/video/video.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zentor/core/result.h"

namespace zentor::reference_signal {

enum class Chroma { C420, C422, C444 };

// Indices of the supported transfer and matrix code points.
inline constexpr std::array<std::uint8_t, 11> kTransferCodes = {1, 4, 5, 6, 8, 13, 14, 15, 16, 17, 18};
inline constexpr std::array<std::uint8_t, 6> kMatrixCodes = {0, 1, 5, 6, 9, 10};
inline constexpr int kTransferPq = 8;
inline constexpr int kTransferSt428 = 9;
inline constexpr int kTransferHlg = 10;
inline constexpr int kMatrixRgb = 0;
inline constexpr int kMatrixBt2020Cl = 5;

struct SignalDescriptor {
  std::uint8_t primaries = 1;  // H.273 code
  std::uint8_t transfer = 0;   // index into kTransferCodes
  std::uint8_t matrix = 1;     // index into kMatrixCodes
  bool full_range = false;
};

struct ResolvedSignal {
  SignalDescriptor descriptor;
  std::uint8_t precision = 8;
  Chroma chroma = Chroma::C420;
  double target_white = 100.0;  // nits, a whole number
  std::uint32_t max_cll = 1000;

  std::uint8_t transfer_code() const { return kTransferCodes[descriptor.transfer]; }
  std::uint8_t matrix_code() const { return kMatrixCodes[descriptor.matrix]; }
  bool is_pq() const { return descriptor.transfer == kTransferPq; }
  bool is_hlg() const { return descriptor.transfer == kTransferHlg; }
};

// Parses the signal object ("signal" or "resolvedSignal" of a command) and
// validates it.
Result<ResolvedSignal> parse_resolved_signal(const nlohmann::json& signal);
Result<void> validate_resolved_signal(const ResolvedSignal& signal);

// One rendered frame: three planes, one byte per sample at 8 bits, two bytes
// little-endian at 10 and 12 bits, rows tightly packed. Y'CbCr: Y', Cb, Cr
// (chroma planes at the chroma raster); RGB: G, B, R at full raster.
struct ReferenceFrame {
  std::array<std::vector<std::uint8_t>, 3> planes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool rgb = false;
  int packing = 0;
  std::uint8_t precision = 8;
  Chroma chroma = Chroma::C444;
  double light_sum = 0.0;

  std::uint32_t plane_width(int plane) const;
  std::uint32_t plane_height(int plane) const;
  int bytes_per_sample() const { return precision > 8 ? 2 : 1; }
  // The sample at (x, y) of a plane, in that plane's raster.
  std::uint16_t sample(int plane, std::uint32_t x, std::uint32_t y) const;
};

// What a generator's push thread keeps: the chart rendered once without the
// moving marker, and what it needs to paint the marker on each frame.
struct ReferenceSource {
  ReferenceFrame base;
  ResolvedSignal signal;
  bool bt2111 = false;
  double base_light_sum = 0.0;
  double marker_light = 0.0;
  std::array<std::uint16_t, 3> marker_codes{};  // per plane
};

// The GStreamer caps text of the frames of a signal.
Result<std::string> source_caps(const ResolvedSignal& signal, std::uint32_t width, std::uint32_t height,
                                std::int32_t fps_num, std::int32_t fps_den);
// Renders the chart (BT.2111 bars when `bt2111`); with `marker`, the
// parametric chart carries the moving marker at frame 0.
Result<ReferenceFrame> generate_reference_frame(const ResolvedSignal& signal, bool bt2111, std::uint32_t width,
                                                std::uint32_t height, bool marker);
// The frame-average light level of the chart with its marker, in 1 ..
// max(MaxCLL, 1).
Result<std::uint32_t> realise_max_fall(const ResolvedSignal& signal, bool bt2111, std::uint32_t width,
                                       std::uint32_t height);
Result<ReferenceSource> prepare_reference_source(const ResolvedSignal& signal, bool bt2111, std::uint32_t width,
                                                 std::uint32_t height);
// The base frame with the marker painted for frame `n` (BT.2111: unchanged).
ReferenceFrame frame_at(const ReferenceSource& source, std::uint64_t n);
// Copies every plane into a mapped, writable video frame of the same format.
Result<void> pack_frame(const ReferenceFrame& frame, GstVideoFrame* video_frame);

// The transfer's encoding of a light value into a signal value in 0..1.
// With `nits`, PQ, ST 428-1 and HLG take nits and every other transfer per
// cent of reference white.
double oetf(int transfer_index, bool nits, double value);

}  // namespace zentor::reference_signal
