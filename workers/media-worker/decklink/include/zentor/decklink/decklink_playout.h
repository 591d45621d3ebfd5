// DeckLink playout: the settings every "...-add-decklink-sink-consumer"
// command shares, the colour and HDR metadata the card signals, and the bin
// that converts a source's decoded video (and audio) into the one raw format
// of the card mode and plays it out through decklinkvideosink /
// decklinkaudiosink.
//
// A source owner parses the command's settings with
// parse_decklink_output_config, attaches with add_decklink_output_consumer
// (signal colour, build, start, tee links), then either commits the
// attachment's registration with register_decklink_output, or, when its
// source changed meanwhile, gives everything back with release_tee_pads.
// The card's lock is taken as the last step of every build and released by
// the consumer teardown, release_decklink_outputs_in or shutdown
// (decklink_outputs.h).
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/colour/ocio.h"
#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::output_consumer {

using OptText = std::optional<std::string>;

// ---- Settings ---------------------------------------------------------------

// The parsed playout settings of one consumer command.
struct DecklinkOutputConfig {
  std::optional<std::int64_t> persistent_id;
  std::string video_connection = "auto";  // "auto", "sdi" or "hdmi"
  std::string mode;                       // the card's mode name, e.g. "1080p25"
  std::string pixel_encoding;             // "ycbcr422" or "rgb444"
  std::string framerate = "25/1";         // GStreamer fraction text
  OptText declared_primaries;
  OptText color_primaries;
  OptText color_transfer;
  OptText color_matrix;
  OptText mastering_display;  // G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min); groups checked by tag
  OptText max_cll;            // "maxCLL,maxFALL"
  std::optional<colour::ocio::OcioTransform> ocio_transform;
  std::int32_t device_number = 0;
  std::int32_t width = 1920;
  std::int32_t height = 1080;
  std::int32_t audio_channels = 2;
  colour::ocio::FusedRange range = colour::ocio::FusedRange::Limited;
  bool include_audio = false;
  bool source_is_rgb = false;
  bool source_rgb_full_range = false;
  bool sync = false;
  std::uint8_t bit_depth = 0;
};

// Reads and checks the settings object (the command's parameter map, or its
// "output" value). Every refusal names the field at fault.
Result<DecklinkOutputConfig> parse_decklink_output_config(const Json& settings);

// The raw format fed to the card and the card's "video-format" name.
struct DecklinkOutputFormat {
  std::string raw_format;   // "UYVY", "v210", "BGRA", "r210", "RGBA64_LE"
  std::string card_format;  // "8bit-yuv", "10bit-yuv", "8bit-bgra", "10bit-rgb", "12bit-rgble"
  std::uint8_t bit_depth = 0;
};
Result<DecklinkOutputFormat> decklink_output_format(std::string_view pixel_encoding, std::uint64_t bit_depth);
// A known card mode must carry exactly a width x height progressive picture
// with square pixels (what the bin hands the card); the refusal names the
// fields. Modes the table does not know are left to the card sink.
Result<void> check_mode_raster(std::string_view mode, int width, int height);

// The environment variable holding the persistent id (decimal) of the one
// card on which full-range output was measured. Unset: no card is verified
// and every full-range request is refused.
inline constexpr const char* kVerifiedFullRangeCardEnv = "ZENTOR_DECKLINK_VERIFIED_FULL_RANGE_ID";

// ---- Signal colour and HDR metadata -----------------------------------------

// GStreamer "mastering-display-info" (R,G,B,WP,L joined by ':') to the
// G(..)B(..)R(..)WP(..)L(..) text; nothing unless ten digit-only pieces.
OptText mastering_display_from_caps(std::string_view caps_text);
// GStreamer "content-light-level" ("cll:fall") to "cll,fall".
OptText light_level_from_caps(std::string_view caps_text);
// The signal colorimetry without a colour transform: the config's colour
// names over the source colorimetry, gaps filled.
OptText signal_colorimetry_from_names(const DecklinkOutputConfig& config, const OptText& source_colorimetry);
// The signal colorimetry with a colour transform (the source colorimetry
// unchanged without one).
OptText decklink_output_colorimetry(const OptText& source_colorimetry,
                                    const std::optional<colour::ocio::OcioTransform>& transform);
// The colorimetry of limited-range Y'CbCr card caps for a signal colorimetry.
OptText card_caps_colorimetry(std::string_view signal_colorimetry);
// "bt709", "bt2020", "bt2100-pq", "bt2100-hlg" or nothing.
OptText decklink_hdr_token(const OptText& transfer, const OptText& matrix);
// The colorimetry a DeckLink output declares for (transfer, matrix).
OptText decklink_declared_colorimetry(bool full_range, const OptText& transfer, const OptText& matrix);
// The default mastering display for the signal primaries (none: unknown).
std::string default_mastering_display(std::optional<GstVideoColorPrimaries> primaries);
// The GStreamer "mastering-display-info" text of a mastering display text,
// its groups read by tag; nothing when a group is missing, repeated or bad.
OptText mastering_display_info(std::string_view mastering_display);

// The GStreamer runtime the caps are meant for: DeckLink HDR static
// metadata in caps needs 1.26, GL memory v210 1.26 and RGBA64_LE 1.24.
struct GstRuntimeVersion {
  unsigned major = 0, minor = 0, micro = 0;
  static GstRuntimeVersion current();
  bool at_least(unsigned maj, unsigned min) const { return major > maj || (major == maj && minor >= min); }
};

// The caps the card sink's pad is made to see (installed when not exactly
// "video/x-raw"). May log the HDR-token and runtime-version lines.
std::string decklink_override_caps(const std::string& tag, const std::string& id, const DecklinkOutputConfig& config,
                                   const OptText& mastering_display, const OptText& light_level,
                                   const OptText& signal_colorimetry,
                                   GstRuntimeVersion runtime = GstRuntimeVersion::current());

// ---- The playout bin --------------------------------------------------------

// Machine facts a build depends on, read from the running process by default.
struct DecklinkRuntime {
  GstRuntimeVersion gst = GstRuntimeVersion::current();
  unsigned parallelism = available_parallelism();  // 4 when unknown
  // The tessikconvert plug-in file a GPU packer would load (nothing: absent).
  std::optional<std::string> tessik_plugin = colour::resolve_tessik_plugin_path();
  static unsigned available_parallelism();
};

struct DecklinkBuildInputs {
  DecklinkOutputConfig config;
  OptText mastering_display;   // in force: the config's, else the source's
  OptText light_level;         // in force: the config's, else the source's
  OptText signal_colorimetry;  // GStreamer colorimetry text
  DecklinkRuntime runtime;
};

// What a build needs from the config and the source's caps (nullptr: not
// known yet): the mastering display and light level in force (the config's,
// else the source's) and the signal colorimetry (through the colour
// transform when there is one, else from the config's colour names over the
// source's colorimetry).
DecklinkBuildInputs decklink_build_inputs(const DecklinkOutputConfig& config, const GstCaps* source_caps);

// The unstarted bin "decklink_sink_bin_<id>" with its ghost pads
// "video_sink" (and "audio_sink"), the card locked. Nothing survives a
// failure and the card stays free.
Result<gst::ElementPtr> build_decklink_sink_bin(const std::string& tag, const std::string& id,
                                                const DecklinkBuildInputs& inputs);

// Adds the bin to the pipeline and brings it to the pipeline's state. On
// failure the card is released (at once, or by the clean-up thread).
Result<PendingDecklinkRegistration> start_decklink_sink_bin(GstElement* pipeline, GstElement* bin, int device_number,
                                                            const std::string& tag);

// What an attach hands back to its source owner.
struct DecklinkAttachment {
  gst::PadPtr audio_pad;  // null without an audio input
  gst::ElementPtr sink_bin;
  gst::PadPtr video_pad;
  gst::ElementPtr video_tee;
  gst::ElementPtr audio_tee;
  PendingDecklinkRegistration registration;
};

// Works out the signal colour from the source caps and the config, builds,
// starts and links the bin to the tees. `audio_tee` may be null when the
// config has no audio. Dropping the result uncommitted tears the sink down.
Result<DecklinkAttachment> add_decklink_output_consumer(GstElement* pipeline, GstElement* video_tee,
                                                        GstElement* audio_tee, const DecklinkOutputConfig& config,
                                                        const std::string& tag, const std::string& consumer_id);

// Gives an attachment back: both tee pads released when idle, the pending
// registration dropped uncommitted (which tears the sink down).
void release_tee_pads(DecklinkAttachment attachment);

// ---- Pieces shared with the DeckLink input -----------------------------------

// A capssetter stamping "video/x-raw,colorimetry=<text>" (join, no replace).
Result<gst::ElementPtr> source_colorimetry_setter(std::string_view colorimetry);
// On every upstream LATENCY event through the queue's "src" pad: bound the
// queue by time (latency + cushion + 100 ms) instead of buffers.
void install_queue_latency_probe(GstElement* queue, std::int64_t cushion_ns);
// Rewrites every CAPS event through `pad`: each field of `caps` (first
// structure) is set on a copy of the event's caps.
void install_caps_override_probe(GstPad* pad, GstCaps* caps);
// Whether a raw format name is RGB; nothing for a name GStreamer does not know.
std::optional<bool> negotiated_format_is_rgb(std::string_view format);

}  // namespace zentor::output_consumer
