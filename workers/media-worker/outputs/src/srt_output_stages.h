// The coded-stream metadata stages and the colour chain as the SRT output bin
// sees them: one place where the bin reaches the timecode SEI, HDR10 SEI and
// colour-transform code.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zentor/core/fps_state.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"
#include "zentor/encoding/settings.h"
#include "zentor/header_inject.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::output_consumer::stages {

// Puts the timecode SEI probe on `identity`.
void install_tc_sei(GstElement* identity, header_inject::Codec codec, encoding::TcStamperSource source,
                    fps_state::SharedFpsState fps, LastTimecode last, std::int64_t offset_frames);

// Puts the HDR10 (mastering display + light level) SEI probe on `identity`.
void install_hdr10_sei(GstElement* identity, header_inject::Codec codec, const encoding::MasteringDisplay& md);

// The colour-transform elements of a consumer, in link order.
Result<std::vector<encoding::ElementPtr>> colour_chain(const std::string& consumer_id,
                                                       const colour::ocio::OcioTransform& transform,
                                                       std::uint8_t output_bit_depth,
                                                       const std::optional<std::string>& output_format);

}  // namespace zentor::output_consumer::stages
