// The NDI output bin: a source's decoded video (and optionally its audio)
// published as an NDI sender through the NDI sink combiner and sink.
//
// The caller adds the bin to its source pipeline, syncs its state and links
// requested tee pads to the ghost pads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::colour::ocio {
struct OcioTransform;
}

namespace zentor::output_consumer {

struct NdiOutputBin {
  encoding::ElementPtr bin;        // "ndi_out_bin_" + consumer id
  encoding::PadPtr video_sink;     // ghost pad "video_sink"
  encoding::PadPtr audio_sink;     // ghost pad "audio_sink"; null without audio
};

// Nothing when every named element exists on this machine; otherwise the
// error that NDI is not available, naming the first missing element.
Result<void> require_ndi_elements(std::initializer_list<const char*> factories);

// Builds the bin. `sink_format` is the raw format handed to NDI ("UYVY"
// when absent); `transform` (may be null) adds the colour chain. The clock
// flags are the command's "clockVideo" and "clockAudio": logged by the
// callers, they change nothing in the bin.
Result<NdiOutputBin> build_ndi_output_bin(const std::string& consumer_id, const std::string& ndi_name,
                                          bool clock_video, bool clock_audio,
                                          const std::optional<std::string>& sink_format,
                                          const colour::ocio::OcioTransform* transform, const std::string& tag,
                                          bool include_audio = true);

// The NDI output of an SRT input: the same road with its own names ("srt_ndi_bin_"
// + id, ghost pads "sink_video" and "sink_audio"), a drop-only rate stage
// and a resampled, leaky audio input; always with audio.
Result<NdiOutputBin> build_srt_input_ndi_bin(const std::string& consumer_id, const std::string& ndi_name,
                                             const std::optional<std::string>& sink_format,
                                             const colour::ocio::OcioTransform* transform);

}  // namespace zentor::output_consumer
