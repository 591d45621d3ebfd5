// Which video codecs the machine can use: a quick guess from the GPU
// vendors, and probes against the GStreamer registry over fixed candidate
// tables (encoders test-encode one frame; decoders must instantiate).
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/inspector/platform.h"
#include "kelvo/inspector/types.h"

namespace kelvo::inspector {

struct EncoderCandidate {
  std::string_view id;
  std::string_view element;
  std::string_view codec;
  std::string_view vendor;
  std::vector<std::pair<std::string_view, std::string_view>> extra_properties;
  AccelKind accel;
};

struct DecoderCandidate {
  std::string_view id;
  std::string_view element;
  std::string_view codec;
  std::string_view vendor;
  AccelKind accel;
};

// The encoder candidates in probing order (20 rows).
extern const std::vector<EncoderCandidate> ENCODERS;
// The decoder candidates in probing order (15 rows).
extern const std::vector<DecoderCandidate> DECODERS;

const EncoderCandidate* find_encoder_by_id(std::string_view id);
const EncoderCandidate* find_encoder_by_element(std::string_view element);

// The quick guess from the platform's GPUs; creates no media objects.
HwAccelCapabilities detect_hw_accel_capabilities(PlatformProvider& platform);
HwAccelCapabilities detect_hw_accel_capabilities(const std::vector<GpuInfo>& gpus);
HwAccelCapabilities detect_hw_accel_capabilities();  // default platform

// Initialises GStreamer when it is not yet (GStreamer-kind error on failure).
Outcome<bool> ensure_gst_init();

// The one-frame test pipeline of an encoder candidate. The bitrate goes to
// whichever bitrate property the element really has ("bitrate", else
// "target-bitrate"); nothing when it has neither or cannot be created.
std::string encoder_probe_pipeline(const EncoderCandidate& row);

// Encoders whose factory exists and that encode one test frame within 10 s,
// in table order.
Outcome<std::vector<EncoderCapability>> probe_encoders();
// Decoders whose factory exists and whose element can be created, in table
// order.
Outcome<std::vector<DecoderCapability>> probe_decoders();

}  // namespace kelvo::inspector
