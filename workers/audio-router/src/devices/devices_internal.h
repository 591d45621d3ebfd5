// Builders shared by the device pipeline files.
#pragma once

#include <memory>
#include <string>

#include "zentor_audio_router/device.h"

namespace zentor_audio_router::device {

// Records channels and rate of each CAPS event passing `pad` in the probe,
// then marks it negotiated.
void watch_caps(GstPad* pad, const std::shared_ptr<Probe>& probe);

// The NDI receiver, demultiplexer and fit chain of an NDI input side.
zentor::Result<void> build_ndi_input(GstElement* pipeline, const std::string& id, const Backend& b,
                                     const std::shared_ptr<routes::Taps>& taps, const std::shared_ptr<Probe>& probe);

}  // namespace zentor_audio_router::device
