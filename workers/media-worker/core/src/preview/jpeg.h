// JPEG encoding of preview frames.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zentor::frame_server {

inline constexpr int kPreviewJpegQuality = 60;

// Encodes a packed RGB frame whose rows start `stride` bytes apart (at least
// width x 3). Nothing when the frame is empty, `size` is too short for
// height rows, or the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::size_t size,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::size_t stride, int quality = kPreviewJpegQuality);

// Calls `fn(data, size, width, height, stride, pts)` with the sample's packed
// RGB frame mapped by its caps (so `stride` is the real row length); false
// when the sample has no buffer or usable caps or cannot be mapped.
template <typename Fn>
bool with_rgb_frame(GstSample* sample, Fn&& fn) {
  GstBuffer* buf = sample != nullptr ? gst_sample_get_buffer(sample) : nullptr;
  GstCaps* caps = sample != nullptr ? gst_sample_get_caps(sample) : nullptr;
  if (buf == nullptr || caps == nullptr) return false;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return false;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) return false;
  const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  const auto width = static_cast<std::uint32_t>(GST_VIDEO_FRAME_WIDTH(&frame));
  const auto height = static_cast<std::uint32_t>(GST_VIDEO_FRAME_HEIGHT(&frame));
  const std::size_t size = height == 0 ? 0 : stride * (height - 1) + std::size_t{width} * 3;
  std::optional<std::uint64_t> pts;
  if (GST_BUFFER_PTS_IS_VALID(buf)) pts = GST_BUFFER_PTS(buf);
  fn(data, size, width, height, stride, pts);
  gst_video_frame_unmap(&frame);
  return true;
}

}  // namespace zentor::frame_server
