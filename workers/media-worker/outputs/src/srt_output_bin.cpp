#include "zentor/outputs/srt_output_bin.h"

namespace zentor::output_consumer {

LastTimecode new_last_timecode() { return std::make_shared<Guarded<std::optional<std::string>>>(); }

Result<SrtOutputBin> build_srt_output_bin(const SrtOutputParams& params) {
  return Error("SRT output bin: not built yet");
}

ElementPtr find_srtsink(const std::vector<GstElement*>& elements) { return nullptr; }

std::uint32_t keyframe_interval_for(const std::string& profile, double rate) { return 0; }

}  // namespace zentor::output_consumer
