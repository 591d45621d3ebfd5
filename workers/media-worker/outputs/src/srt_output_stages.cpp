#include "srt_output_stages.h"

#include <mutex>

#include "zentor/core/log.h"

namespace zentor::output_consumer::stages {

namespace {
void once(std::once_flag& flag, const char* text) {
  std::call_once(flag, [text] { log::line(text); });
}
}  // namespace

void install_tc_sei(GstElement* identity, header_inject::Codec codec, encoding::TcStamperSource source,
                    fps_state::SharedFpsState fps, LastTimecode last, std::int64_t offset_frames) {
  static std::once_flag flag;
  once(flag, "[native-worker] [TC] timecode SEI writer not part of this build; the stage passes video unchanged");
}

void install_hdr10_sei(GstElement* identity, header_inject::Codec codec, const encoding::MasteringDisplay& md) {
  static std::once_flag flag;
  once(flag, "[native-worker] [HDR] HDR10 SEI writer not part of this build; the stage passes video unchanged");
}

Result<std::vector<encoding::ElementPtr>> colour_chain(const std::string& consumer_id,
                                                       const colour::ocio::OcioTransform& transform,
                                                       std::uint8_t output_bit_depth,
                                                       const std::optional<std::string>& output_format) {
  return Error("colour transforms are not available in this build");
}

}  // namespace zentor::output_consumer::stages
