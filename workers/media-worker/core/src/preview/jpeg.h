// JPEG encoding of preview frames.
#pragma once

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

}  // namespace zentor::frame_server
