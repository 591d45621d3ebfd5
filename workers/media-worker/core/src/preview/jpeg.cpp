/*
 * Compresses a packed RGB frame into an in-memory 4:2:0 JPEG with TurboJPEG. The arguments are
 * checked first, then the calling thread's own compressor writes into a worst-case buffer, which
 * is cut to the real length.
 */
#include "jpeg.h"

#include <turbojpeg.h>

#include <climits>
#include <memory>

namespace zentor::frame_server {

namespace {
// One compressor per thread: the handle is not shared between threads.
struct Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle != nullptr) tjDestroy(handle);
  }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, std::size_t size,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::size_t stride, int quality) {
  // The encoder takes sizes as int, and this width limit also keeps width x 3 within int.
  if (rgb == nullptr || width == 0 || height == 0 || width > INT_MAX / 3 || height > INT_MAX) return std::nullopt;
  const std::size_t row = std::size_t{width} * 3;
  if (stride < row || stride > INT_MAX) return std::nullopt;
  // The last row needs no padding: 100 x 2 pixels with stride 304 need 304 + 300 = 604 bytes.
  if (size < stride * (height - 1) + row) return std::nullopt;
  thread_local Compressor c;
  if (c.handle == nullptr) return std::nullopt;
  const unsigned long cap = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (cap == static_cast<unsigned long>(-1)) return std::nullopt;
  std::vector<std::uint8_t> out(cap);
  unsigned char* dst = out.data();
  unsigned long len = cap;
  // TJFLAG_NOREALLOC keeps the output in the vector's memory.
  if (tjCompress2(c.handle, rgb, static_cast<int>(width), static_cast<int>(stride), static_cast<int>(height), TJPF_RGB,
                  &dst, &len, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace zentor::frame_server
