// What the DeckLink stand-ins share with the real plug-in's interface: the
// mode, video-format and connection enumerations (same nicks) and, per mode,
// the picture a card carries in it.
#pragma once

#include <gst/gst.h>

namespace zentor::standins::decklink {

struct Mode {
  int value;
  const char* nick;
  const char* description;
  int width, height;
  int fps_n, fps_d;  // frames (not fields) per second
  bool interlaced;
  int par_n, par_d;
};

// The modes in enumeration order; `mode_by_value` gives nothing for "auto",
// `mode_by_nick` nothing for "auto" and unknown nicks.
const Mode* mode_by_value(int value);
const Mode* mode_by_nick(const char* nick);
GType mode_enum_type();  // "ZentorStandinDecklinkModes"; default "ntsc" (1)
inline constexpr int kModeAuto = 0;

// Video formats: nick and the raw format the card takes in it.
struct VideoFormat {
  int value;
  const char* nick;
  const char* raw;  // nullptr for "auto"
};
const VideoFormat* video_format_by_value(int value);
GType video_format_enum_type();  // default "8bit-yuv" (1)

GType connection_enum_type();  // auto, sdi, hdmi, optical-sdi, component, composite, svideo
// Capture audio: connection (auto, embedded, aes, analog, analog-xlr,
// analog-rca) and channels ("2", "8", "16", "max" = 0; default "2").
GType audio_connection_enum_type();
GType audio_channels_enum_type();

// The colorimetry of 8-bit Y'CbCr in `mode`: "bt601" for SD, "bt709" for HD
// and 2K, "bt2020" for UHD and up.
const char* mode_colorimetry(const Mode& mode);
// The caps a card in `mode` (not auto) takes for `video_format` ("auto":
// every format), at the mode's rate.
GstCaps* mode_caps(const Mode& mode, int video_format);
// Every mode's picture at any rate, for `video_format` (0: every format): a
// card without a mode.
GstCaps* every_mode_caps(int video_format);

}  // namespace zentor::standins::decklink
