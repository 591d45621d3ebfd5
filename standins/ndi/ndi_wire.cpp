/*
 * Moves whole media messages between processes over loopback TCP, and finds a sender's port
 * through a small file named after it. A sender listens first, publishes the port it was given and
 * withdraws it at the end; a receiver looks the port up, connects and reads. A received message
 * stays in one buffer, which is split later by offsets, so the media bytes are not copied again.
 * The header travels as raw memory, so both ends must share byte order and struct layout.
 */
#include "ndi_wire.h"

#include <arpa/inet.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zentor::ndi_standin {

namespace {

// Checked against each of the four lengths in a header on its own, so one message can ask for at
// most 1 GiB plus the header.
constexpr std::uint32_t kMaxPart = 256u << 20;  // a 4K 16-bit frame fits

// Two digits per byte, so a name with slashes or spaces stays a single path component: "A/b" gives
// "412f62". The loop variable is unsigned because a negative char would index before the digit
// table.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process. An empty part succeeds without
// touching the socket.
bool write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `len` bytes, waking every 50 ms to look at `cancelled`.
ReadResult read_exact(int fd, std::uint8_t* p, std::size_t len, const std::atomic<bool>& cancelled) {
  while (len > 0) {
    if (cancelled.load()) return ReadResult::Cancelled;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadResult::Closed;
    if (r == 0) continue;
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed the connection; in the middle of a message this counts as Closed
    // too, and the partial data is of no use.
    if (n <= 0) return ReadResult::Closed;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return ReadResult::Ok;
}

}  // namespace

std::string discovery_dir() {
  const char* env = g_getenv("ZENTOR_NDI_STANDIN_DIR");
  // An empty variable counts as unset. The user id keeps users who share a temp directory apart.
  std::string dir = env && *env ? env : std::string(g_get_tmp_dir()) + "/zentor-ndi-standin-" + std::to_string(getuid());
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

std::string discovery_file(const std::string& ndi_name) { return discovery_dir() + "/" + hex(ndi_name); }

void publish(const std::string& ndi_name, int port) {
  std::string file = discovery_file(ndi_name);
  std::string tmp = file + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
  }
  // The stream above is closed by its block before the rename, and the rename swaps the file in
  // one step, so a polling receiver reads the old port or the new one but no half-written number.
  std::rename(tmp.c_str(), file.c_str());
}

std::optional<int> lookup(const std::string& ndi_name) {
  std::ifstream in(discovery_file(ndi_name));
  int port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

void withdraw(const std::string& ndi_name, int port) {
  // A missing or unreadable file yields no value, which compares unequal to every port, so nothing
  // is removed then.
  if (lookup(ndi_name) == port) ::unlink(discovery_file(ndi_name).c_str());
}

int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below writes the chosen port back into the same
  // struct.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes numeric IPv4 text only, so a host name fails here without any lookup.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, a short last part could wait in the kernel for the acknowledgement of the part
  // before it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_message(int fd, const Header& h, const std::string& video_caps, const std::vector<std::uint8_t>& video,
                   const std::string& audio_caps, const std::vector<std::uint8_t>& audio) {
  // The lengths come from the arguments and overwrite whatever the caller left in the header, so
  // they match the bytes that follow.
  Header out = h;
  out.video_caps_len = static_cast<std::uint32_t>(video_caps.size());
  out.video_len = static_cast<std::uint32_t>(video.size());
  out.audio_caps_len = static_cast<std::uint32_t>(audio_caps.size());
  out.audio_len = static_cast<std::uint32_t>(audio.size());
  // The order of the parts is the one parse computes its offsets from. After a failure the stream
  // may stop inside a message, so the connection cannot carry another one.
  return write_all(fd, &out, sizeof out) && write_all(fd, video_caps.data(), video_caps.size()) &&
         write_all(fd, video.data(), video.size()) && write_all(fd, audio_caps.data(), audio_caps.size()) &&
         write_all(fd, audio.data(), audio.size());
}

ReadResult read_message(int fd, const std::atomic<bool>& cancelled, GstBuffer** out) {
  Header h;
  ReadResult r = read_exact(fd, reinterpret_cast<std::uint8_t*>(&h), sizeof h, cancelled);
  if (r != ReadResult::Ok) return r;
  // These lengths come off the wire, so they are checked before they size an allocation.
  if (h.magic != kMagic || h.video_caps_len > kMaxPart || h.video_len > kMaxPart || h.audio_caps_len > kMaxPart ||
      h.audio_len > kMaxPart) {
    return ReadResult::Closed;
  }
  gsize total = sizeof h + gsize{h.video_caps_len} + h.video_len + h.audio_caps_len + h.audio_len;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, total, nullptr);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_WRITE);
  std::memcpy(map.data, &h, sizeof h);
  r = read_exact(fd, map.data + sizeof h, total - sizeof h, cancelled);
  gst_buffer_unmap(buf, &map);
  if (r != ReadResult::Ok) {
    gst_buffer_unref(buf);
    return r;
  }
  *out = buf;
  return ReadResult::Ok;
}

std::optional<Layout> parse(GstBuffer* whole) {
  Layout l;
  GstMapInfo map;
  if (!gst_buffer_map(whole, &map, GST_MAP_READ)) return std::nullopt;
  bool ok = map.size >= sizeof(Header);
  if (ok) {
    std::memcpy(&l.header, map.data, sizeof(Header));
    const Header& h = l.header;
    // The same sum as in read_message. A longer buffer is accepted, a shorter one is not.
    gsize need = sizeof h + gsize{h.video_caps_len} + h.video_len + h.audio_caps_len + h.audio_len;
    ok = h.magic == kMagic && map.size >= need;
    if (ok) {
      const char* p = reinterpret_cast<const char*>(map.data) + sizeof h;
      l.video_caps.assign(p, h.video_caps_len);
      // With lengths 100, 1000, 50 and 400 after the 40-byte header, the video starts at 140, the
      // audio at 140 + 1000 + 50 = 1190, and the message needs 1590 bytes.
      l.video_offset = sizeof h + h.video_caps_len;
      p += h.video_caps_len + h.video_len;
      l.audio_caps.assign(p, h.audio_caps_len);
      l.audio_offset = l.video_offset + h.video_len + h.audio_caps_len;
    }
  }
  gst_buffer_unmap(whole, &map);
  if (!ok) return std::nullopt;
  return l;
}

void register_audio_meta() {
  static const char* tags[] = {nullptr};
  static gsize once = 0;
  // Lets one thread register while others wait; later calls skip it, so the name is registered
  // once.
  if (g_once_init_enter(&once)) {
    gst_meta_register_custom(kAudioMeta, tags, nullptr, nullptr, nullptr);
    g_once_init_leave(&once, 1);
  }
}

// Falls back to a plain copy when the caps are not raw video or the frame cannot be mapped.
// Otherwise rows are copied one by one, since the buffer may pad them differently: rows 2048 bytes
// apart in the buffer and 1920 in the default layout give 1920 bytes each.
std::vector<std::uint8_t> pack_video(GstBuffer* buf, const GstCaps* caps) {
  std::vector<std::uint8_t> out;
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return copy_bytes(buf);
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buf, GST_MAP_READ)) return copy_bytes(buf);
  GstVideoInfo packed;
  gst_video_info_set_format(&packed, GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_INFO_WIDTH(&info),
                            GST_VIDEO_INFO_HEIGHT(&info));
  out.resize(GST_VIDEO_INFO_SIZE(&packed));
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
    const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    int src_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    int dst_stride = GST_VIDEO_INFO_PLANE_STRIDE(&packed, plane);
    std::uint8_t* dst = out.data() + GST_VIDEO_INFO_PLANE_OFFSET(&packed, plane);
    // Rows of this plane: the component height of its first component.
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(info.finfo, plane, comp);
    int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, comp[0]);
    int row_bytes = std::min(src_stride, dst_stride);
    for (int y = 0; y < rows; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, row_bytes);
  }
  gst_video_frame_unmap(&frame);
  return out;
}

std::vector<std::uint8_t> copy_bytes(GstBuffer* buf) {
  std::vector<std::uint8_t> out(gst_buffer_get_size(buf));
  gst_buffer_extract(buf, 0, out.data(), out.size());
  return out;
}

}  // namespace zentor::ndi_standin
