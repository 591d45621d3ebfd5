// What the NDI stand-in elements share: how a sender is found by its NDI
// name and the messages a sender writes to each receiver over a loopback
// TCP connection.
//
// Discovery: a sender named N listens on 127.0.0.1 and publishes its port in
// the file <dir>/<hex of N>, where <dir> is $ZENTOR_NDI_STANDIN_DIR or
// <tmp>/zentor-ndi-standin-<uid>. A receiver polls that file and connects.
//
// Messages: a fixed header, then the video caps text, the video bytes
// (planes packed in the default layout of those caps), the audio caps text
// and the audio bytes (interleaved samples). An error message carries its
// text in place of the video caps. Senders never write an end message: a
// closed connection is a sender that went away.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentor::ndi_standin {

inline constexpr std::uint32_t kMagic = 0x49444e5a;  // "ZNDI"

enum class Kind : std::uint32_t { Frame = 1, Error = 2 };

struct Header {
  std::uint32_t magic = kMagic;
  std::uint32_t kind = static_cast<std::uint32_t>(Kind::Frame);
  std::uint64_t pts = GST_CLOCK_TIME_NONE;
  std::uint64_t duration = GST_CLOCK_TIME_NONE;
  std::uint32_t video_caps_len = 0;
  std::uint32_t video_len = 0;
  std::uint32_t audio_caps_len = 0;
  std::uint32_t audio_len = 0;
};
static_assert(sizeof(Header) == 40);

// Where the parts of a whole message sit in a buffer holding it.
struct Layout {
  Header header;
  std::string video_caps;  // the error text for an error message
  std::string audio_caps;
  gsize video_offset = 0;
  gsize audio_offset = 0;
};
// Nothing when the buffer is not one well-formed message.
std::optional<Layout> parse(GstBuffer* whole);

enum class ReadResult { Ok, Closed, Cancelled };
// Reads one whole message into a new buffer, checking `cancelled` between
// waits of at most 50 ms. Closed also covers a malformed stream.
ReadResult read_message(int fd, const std::atomic<bool>& cancelled, GstBuffer** out);

// The discovery directory (created when missing) and a sender's file in it.
std::string discovery_dir();
std::string discovery_file(const std::string& ndi_name);

// Publishes / withdraws a sender's port. Withdrawing leaves a file that
// names another port alone (a newer sender took the name).
void publish(const std::string& ndi_name, int port);
void withdraw(const std::string& ndi_name, int port);
// The published port of a sender, if any.
std::optional<int> lookup(const std::string& ndi_name);

// A listening socket on 127.0.0.1 with a kernel-chosen port; -1 on failure.
int listen_loopback(int* port);
// Connects to host:port ("127.0.0.1:5961" form, or a port alone); -1 on failure.
int connect_to(const std::string& host, int port);

// Writes a whole message; false when the peer is gone or too slow.
bool write_message(int fd, const Header& h, const std::string& video_caps, const std::vector<std::uint8_t>& video,
                   const std::string& audio_caps, const std::vector<std::uint8_t>& audio);

// The name of the custom meta the combiner hangs audio on, with its fields
// "caps" (text) and "data" (GstBuffer).
inline constexpr const char* kAudioMeta = "GstNdiStandinAudio";
void register_audio_meta();

// Packs a raw frame into the default layout of its caps.
std::vector<std::uint8_t> pack_video(GstBuffer* buf, const GstCaps* caps);
std::vector<std::uint8_t> copy_bytes(GstBuffer* buf);

}  // namespace zentor::ndi_standin
