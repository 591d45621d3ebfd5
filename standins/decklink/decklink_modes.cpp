/*
 * Keeps the card modes and raw formats in two constant tables and derives the lookups, the GObject
 * enum types and the GstCaps from them, so a new row shows up in all three. Elements store a plain
 * enum value; the lookups turn it back into a row, and the caps builders turn that row into the
 * picture a pad accepts. The enum types are registered on first use behind a once-guard and need
 * no call order. Rows are handed out as pointers into static data and are not freed, while
 * returned caps belong to the caller.
 */
#include "decklink_modes.h"

#include <string>

namespace zentor::standins::decklink {

namespace {

// Picture sizes, rates and pixel aspects of the card modes.
const Mode kModes[] = {
    {0, "auto", "Automatic detection", 0, 0, 0, 1, false, 1, 1},
    {1, "ntsc", "NTSC SD 60i", 720, 486, 30000, 1001, true, 10, 11},
    {2, "ntsc2398", "NTSC SD 60i (24 fps)", 720, 486, 24000, 1001, true, 10, 11},
    {3, "pal", "PAL SD 50i", 720, 576, 25, 1, true, 12, 11},
    {4, "ntsc-p", "NTSC SD 60p", 720, 486, 60000, 1001, false, 10, 11},
    {5, "pal-p", "PAL SD 50p", 720, 576, 50, 1, false, 12, 11},
    {6, "1080p2398", "HD1080 23.98p", 1920, 1080, 24000, 1001, false, 1, 1},
    {7, "1080p24", "HD1080 24p", 1920, 1080, 24, 1, false, 1, 1},
    {8, "1080p25", "HD1080 25p", 1920, 1080, 25, 1, false, 1, 1},
    {9, "1080p2997", "HD1080 29.97p", 1920, 1080, 30000, 1001, false, 1, 1},
    {10, "1080p30", "HD1080 30p", 1920, 1080, 30, 1, false, 1, 1},
    {11, "1080i50", "HD1080 50i", 1920, 1080, 25, 1, true, 1, 1},
    {12, "1080i5994", "HD1080 59.94i", 1920, 1080, 30000, 1001, true, 1, 1},
    {13, "1080i60", "HD1080 60i", 1920, 1080, 30, 1, true, 1, 1},
    {14, "1080p50", "HD1080 50p", 1920, 1080, 50, 1, false, 1, 1},
    {15, "1080p5994", "HD1080 59.94p", 1920, 1080, 60000, 1001, false, 1, 1},
    {16, "1080p60", "HD1080 60p", 1920, 1080, 60, 1, false, 1, 1},
    {17, "720p50", "HD720 50p", 1280, 720, 50, 1, false, 1, 1},
    {18, "720p5994", "HD720 59.94p", 1280, 720, 60000, 1001, false, 1, 1},
    {19, "720p60", "HD720 60p", 1280, 720, 60, 1, false, 1, 1},
    {20, "1556p2398", "2k 23.98p", 2048, 1556, 24000, 1001, false, 1, 1},
    {21, "1556p24", "2k 24p", 2048, 1556, 24, 1, false, 1, 1},
    {22, "1556p25", "2k 25p", 2048, 1556, 25, 1, false, 1, 1},
    {23, "2kdcip2398", "2k dci 23.98p", 2048, 1080, 24000, 1001, false, 1, 1},
    {24, "2kdcip24", "2k dci 24p", 2048, 1080, 24, 1, false, 1, 1},
    {25, "2kdcip25", "2k dci 25p", 2048, 1080, 25, 1, false, 1, 1},
    {26, "2kdcip2997", "2k dci 29.97p", 2048, 1080, 30000, 1001, false, 1, 1},
    {27, "2kdcip30", "2k dci 30p", 2048, 1080, 30, 1, false, 1, 1},
    {28, "2kdcip50", "2k dci 50p", 2048, 1080, 50, 1, false, 1, 1},
    {29, "2kdcip5994", "2k dci 59.94p", 2048, 1080, 60000, 1001, false, 1, 1},
    {30, "2kdcip60", "2k dci 60p", 2048, 1080, 60, 1, false, 1, 1},
    {31, "2160p2398", "4k 23.98p", 3840, 2160, 24000, 1001, false, 1, 1},
    {32, "2160p24", "4k 24p", 3840, 2160, 24, 1, false, 1, 1},
    {33, "2160p25", "4k 25p", 3840, 2160, 25, 1, false, 1, 1},
    {34, "2160p2997", "4k 29.97p", 3840, 2160, 30000, 1001, false, 1, 1},
    {35, "2160p30", "4k 30p", 3840, 2160, 30, 1, false, 1, 1},
    {36, "2160p50", "4k 50p", 3840, 2160, 50, 1, false, 1, 1},
    {37, "2160p5994", "4k 59.94p", 3840, 2160, 60000, 1001, false, 1, 1},
    {38, "2160p60", "4k 60p", 3840, 2160, 60, 1, false, 1, 1},
    {39, "ntsc-widescreen", "NTSC SD 60i Widescreen", 720, 486, 30000, 1001, true, 40, 33},
    {40, "ntsc2398-widescreen", "NTSC SD 60i Widescreen (24 fps)", 720, 486, 24000, 1001, true, 40, 33},
    {41, "pal-widescreen", "PAL SD 50i Widescreen", 720, 576, 25, 1, true, 16, 11},
    {42, "ntsc-p-widescreen", "NTSC SD 60p Widescreen", 720, 486, 60000, 1001, false, 40, 33},
    {43, "pal-p-widescreen", "PAL SD 50p Widescreen", 720, 576, 50, 1, false, 16, 11},
    {44, "4kdcip2398", "4k dci 23.98p", 4096, 2160, 24000, 1001, false, 1, 1},
    {45, "4kdcip24", "4k dci 24p", 4096, 2160, 24, 1, false, 1, 1},
    {46, "4kdcip25", "4k dci 25p", 4096, 2160, 25, 1, false, 1, 1},
    {47, "4kdcip2997", "4k dci 29.97p", 4096, 2160, 30000, 1001, false, 1, 1},
    {48, "4kdcip30", "4k dci 30p", 4096, 2160, 30, 1, false, 1, 1},
    {49, "4kdcip50", "4k dci 50p", 4096, 2160, 50, 1, false, 1, 1},
    {50, "4kdcip5994", "4k dci 59.94p", 4096, 2160, 60000, 1001, false, 1, 1},
    {51, "4kdcip60", "4k dci 60p", 4096, 2160, 60, 1, false, 1, 1},
    {52, "8kp2398", "8k 23.98p", 7680, 4320, 24000, 1001, false, 1, 1},
    {53, "8kp24", "8k 24p", 7680, 4320, 24, 1, false, 1, 1},
    {54, "8kp25", "8k 25p", 7680, 4320, 25, 1, false, 1, 1},
    {55, "8kp2997", "8k 29.97p", 7680, 4320, 30000, 1001, false, 1, 1},
    {56, "8kp30", "8k 30p", 7680, 4320, 30, 1, false, 1, 1},
    {57, "8kp50", "8k 50p", 7680, 4320, 50, 1, false, 1, 1},
    {58, "8kp5994", "8k 59.94p", 7680, 4320, 60000, 1001, false, 1, 1},
    {59, "8kp60", "8k 60p", 7680, 4320, 60, 1, false, 1, 1},
    {60, "8kdcip2398", "8k dci 23.98p", 8192, 4320, 24000, 1001, false, 1, 1},
    {61, "8kdcip24", "8k dci 24p", 8192, 4320, 24, 1, false, 1, 1},
    {62, "8kdcip25", "8k dci 25p", 8192, 4320, 25, 1, false, 1, 1},
    {63, "8kdcip2997", "8k dci 29.97p", 8192, 4320, 30000, 1001, false, 1, 1},
    {64, "8kdcip30", "8k dci 30p", 8192, 4320, 30, 1, false, 1, 1},
    {65, "8kdcip50", "8k dci 50p", 8192, 4320, 50, 1, false, 1, 1},
    {66, "8kdcip5994", "8k dci 59.94p", 8192, 4320, 60000, 1001, false, 1, 1},
    {67, "8kdcip60", "8k dci 60p", 8192, 4320, 60, 1, false, 1, 1},
};

// The formats of the installed 1.22 plug-in: no 10-bit RGB, no 12-bit RGB.
const VideoFormat kFormats[] = {
    {0, "auto", nullptr},    {1, "8bit-yuv", "UYVY"}, {2, "10bit-yuv", "v210"},
    {3, "8bit-argb", "ARGB"}, {4, "8bit-bgra", "BGRA"},
};

// Builds the GLib value list from a table and registers it as an enum type. The array is static
// because GLib keeps the pointer instead of copying the list. There is one array for each pair of
// N and Row, so a second table with the same row type and the same length would overwrite the
// first one's values.
template <std::size_t N, typename Row>
GType register_enum(const char* name, const Row (&rows)[N], const char* (*describe)(const Row&)) {
  // The extra element leaves room for the terminator: five formats need six entries.
  static GEnumValue values[N + 1];
  for (std::size_t i = 0; i < N; ++i) values[i] = {rows[i].value, describe(rows[i]), rows[i].nick};
  // GLib finds the end of the list by its null name, not by a length.
  values[N] = {0, nullptr, nullptr};
  return g_enum_register_static(name, values);
}

}  // namespace

// Finds the row by its value field, not by its index. Both "auto" and an unknown value give
// nullptr, so a caller reads nullptr as "no fixed mode" and cannot tell the two apart.
const Mode* mode_by_value(int value) {
  for (const Mode& m : kModes) {
    if (m.value == value) return value == kModeAuto ? nullptr : &m;
  }
  return nullptr;
}

// Compares the text, not the pointers, and is case-sensitive. The nick must not be null, since it
// is compared with a std::string.
const Mode* mode_by_nick(const char* nick) {
  for (const Mode& m : kModes) {
    if (m.value != kModeAuto && std::string(m.nick) == nick) return &m;
  }
  return nullptr;
}

// Several threads may ask at once; g_once_init_enter lets one of them register while the others
// wait, because a type name can be registered only once.
GType mode_enum_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    // The plus sign turns the lambda into a plain function pointer. Without it the compiler could
    // not deduce Row from this argument.
    GType t = register_enum(
        "ZentorStandinDecklinkModes", kModes, +[](const Mode& m) { return m.description; });
    g_once_init_leave(&type, t);
  }
  return type;
}

// Unlike the mode lookup this returns a row for "auto" too, and that row's raw is nullptr, so
// check raw before using it as text. Only an unknown value gives nullptr.
const VideoFormat* video_format_by_value(int value) {
  for (const VideoFormat& f : kFormats) {
    if (f.value == value) return &f;
  }
  return nullptr;
}

GType video_format_enum_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    // The displayed name is the raw format. The "auto" row has none and must get a substitute,
    // because a null name would end the list right at its first entry.
    GType t = register_enum(
        "ZentorStandinDecklinkVideoFormat", kFormats, +[](const VideoFormat& f) { return f.raw ? f.raw : "Auto"; });
    g_once_init_leave(&type, t);
  }
  return type;
}


// The list is written out by hand, as no other data hangs on these values. It is static because
// GLib goes on reading it after registration. The last row shares the value 0 with "auto" and is
// told apart by its null name alone.
GType connection_enum_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{0, "Auto", "auto"},           {1, "SDI", "sdi"},
                                        {2, "HDMI", "hdmi"},           {3, "Optical SDI", "optical-sdi"},
                                        {4, "Component", "component"}, {5, "Composite", "composite"},
                                        {6, "S-Video", "svideo"},      {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZentorStandinDecklinkConnection", values));
  }
  return type;
}

// Registered in the same way as the video connections, under a type name of its own, since the two
// lists give different meanings to the same numbers: 2 is HDMI there and AES/EBU here.
GType audio_connection_enum_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{0, "Automatic", "auto"},
                                        {1, "SDI/HDMI embedded audio", "embedded"},
                                        {2, "AES/EBU input", "aes"},
                                        {3, "Analog input", "analog"},
                                        {4, "Analog input (XLR)", "analog-xlr"},
                                        {5, "Analog input (RCA)", "analog-rca"},
                                        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZentorStandinDecklinkAudioConnection", values));
  }
  return type;
}

// The values are the channel counts themselves, so the audio source can use them directly as a
// number. The exception is 0, which stands for the maximum and has to be resolved before use.
GType audio_channels_enum_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{2, "2 Channels", "2"},
                                        {8, "8 Channels", "8"},
                                        {16, "16 Channels", "16"},
                                        {0, "Maximum channels supported", "max"},
                                        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("ZentorStandinDecklinkAudioChannels", values));
  }
  return type;
}

// Decides by height alone. Heights 486 and 576 give bt601, 720 to 1556 give bt709, and 2160 and
// 4320 give bt2020; the 2048x1556 modes therefore count as bt709.
const char* mode_colorimetry(const Mode& mode) {
  if (mode.height < 720) return "bt601";
  return mode.height < 2160 ? "bt709" : "bt2020";
}

namespace {

// One structure per raw format the card takes in `mode` for `video_format`
// (every format for "auto"), at `framerate` (a fraction or a range text).
GstCaps* caps_of_mode(const Mode& mode, int video_format, const std::string& framerate) {
  // Starts empty and stays empty when video_format matches no row, so an unknown format gives caps
  // that accept nothing. For mode 1 and format 1 the loop adds one structure: UYVY, 720x486,
  // 30000/1001, pixel aspect 10/11, interleaved, bt601.
  GstCaps* all = gst_caps_new_empty();
  for (const VideoFormat& f : kFormats) {
    // The "auto" row has no raw format to put into caps and is skipped even when every format is
    // wanted.
    if (!f.raw || (video_format != 0 && f.value != video_format)) continue;
    std::string text = std::string("video/x-raw,format=") + f.raw + ",width=" + std::to_string(mode.width) +
                       ",height=" + std::to_string(mode.height) + ",framerate=" + framerate +
                       ",pixel-aspect-ratio=" + std::to_string(mode.par_n) + "/" + std::to_string(mode.par_d) +
                       ",interlace-mode=" + (mode.interlaced ? "interleaved" : "progressive");
    // 8-bit Y'CbCr is taken only in the mode's own colorimetry and siting.
    if (std::string(f.raw) == "UYVY") text += std::string(",colorimetry=") + mode_colorimetry(mode) + ",chroma-site=mpeg2";
    // gst_caps_merge takes over both arguments, so neither may be unreferenced here and the result
    // has to be assigned back. Text that does not parse adds nothing.
    if (GstCaps* one = gst_caps_from_string(text.c_str())) all = gst_caps_merge(all, one);
  }
  return all;
}

}  // namespace

// Fixes the rate to the mode's own fraction, so "ntsc" accepts 30000/1001 and not 30/1. The caller
// owns the result.
GstCaps* mode_caps(const Mode& mode, int video_format) {
  return caps_of_mode(mode, video_format, std::to_string(mode.fps_n) + "/" + std::to_string(mode.fps_d));
}

GstCaps* every_mode_caps(int video_format) {
  // What a card takes when no mode is set: one of the modes' pictures, at
  // any rate (as the card sink's template lists them).
  GstCaps* all = gst_caps_new_empty();
  // Modes that differ only in rate give equal structures here, and the merge drops those already
  // covered: "ntsc" and "ntsc2398" end up as one. Interlaced and progressive variants stay apart.
  for (const Mode& m : kModes) {
    if (m.value != kModeAuto) all = gst_caps_merge(all, caps_of_mode(m, video_format, "[0/1,2147483647/1]"));
  }
  return all;
}

}  // namespace zentor::standins::decklink
