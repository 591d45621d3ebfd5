/*
 * Thin adapters that hand the output bin's arguments to the SEI probes and the colour chain
 * builder; the decisions made here are the H.265 gate and the re-wrapping of the built elements.
 */
#include "srt_output_stages.h"

#include "zentor/colour/ocio.h"
#include "zentor/hdr10_sei.h"
#include "zentor/timecode_sei.h"

namespace zentor::output_consumer::stages {

// offset_frames sets the first count of the Internal source alone, and zero or less starts it at
// 0: 50 at 25 fps gives 00:00:02:00 on the first picture.
void install_tc_sei(GstElement* identity, header_inject::Codec codec, encoding::TcStamperSource source,
                    fps_state::SharedFpsState fps, LastTimecode last, std::int64_t offset_frames) {
  timecode_sei::install_tc_sei_probe(identity, codec, source, std::move(fps), std::move(last), offset_frames);
}

void install_hdr10_sei(GstElement* identity, header_inject::Codec codec, const encoding::MasteringDisplay& md) {
  // Mastering display and light level SEI are H.265 messages here; the
  // hardware HDR10 route only exists for H.265 outputs.
  if (codec == header_inject::Codec::H265) hdr10_sei::install_sei_probe(identity, md);
}

Result<std::vector<encoding::ElementPtr>> colour_chain(const std::string& consumer_id,
                                                       const colour::ocio::OcioTransform& transform,
                                                       std::uint8_t output_bit_depth,
                                                       const std::optional<std::string>& output_format) {
  auto chain = colour::ocio::build_ocio_chain(consumer_id, transform, true, output_bit_depth, output_format);
  if (!chain) return chain.error();
  std::vector<encoding::ElementPtr> out;
  // release() empties the old owner, so the new ElementPtr alone drops the element; the order is
  // kept for linking.
  for (auto& e : chain.value()) out.emplace_back(e.release());
  return out;
}

}  // namespace zentor::output_consumer::stages
