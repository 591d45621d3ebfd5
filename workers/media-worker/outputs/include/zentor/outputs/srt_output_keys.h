// The SRT output keys that every "...-add-srt-consumer" command shares,
// read into the settings of the SRT output bin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::output_consumer {

// How one command names and defaults its SRT output keys.
struct SrtOutputKeyRules {
  bool include_audio_default = false;
  // An "includeAudio" that is not a JSON boolean counts as absent instead of
  // being refused.
  bool include_audio_any_type = false;
  // The names of the keys where a command (or a verification case) names
  // them otherwise.
  const char* url_key = "srtUrl";
  const char* latency_key = "latency";
  const char* bitrate_key = "bitrate";
  const char* passphrase_key = "passphrase";
  const char* tc_fps_key = "tcFps";
  bool bitrate_in_kbps = false;
  std::uint64_t default_bitrate_bps = 5000000;
  bool reads_stamper_source = true;  // "tcStamperSource"
  bool reads_pixel_format = true;    // "pixelFormat"
  bool reads_audio_level = false;    // "audioLevelDb"
  bool auto_encoder_is_none = false;  // "preferredEncoder" "auto" counts as absent
  bool none_hdr_is_none = false;      // "hdrMode" "none" counts as absent
  bool check_colour_first = false;    // refuse an unrepresentable colour before anything
};

struct SrtOutputKeys {
  // Every setting the keys give; consumer id, tag and the source's timecode
  // offset are the caller's.
  SrtOutputParams params;
  std::string tc_source_text = "internal";  // "tcStamperSource" as given
  std::optional<std::uint64_t> tc_fps;      // "tcFps" as given
};

// "srtUrl" (required: "Missing srtUrl"), "bitrate", "codec", "profile",
// "latency", "passphrase", "tcMode", "tcStamperSource", "tcFps", "videoFps",
// the encoder and colour keys, "masteringDisplay" and "maxCll",
// "targetWidth"/"targetHeight"/"bitDepth", "includeAudio" and
// "ocioTransform". A key of the wrong type is refused naming it, and so are
// a destination port outside 1-65535, a passphrase (in "passphrase" or in
// the URL) of other than 10-79 characters and a latency the SRT elements
// cannot take. Empty texts of the optional colour, HDR and passphrase keys
// count as not given. Every SRT output command reads its keys here.
Result<SrtOutputKeys> read_srt_output_keys(const Params& p, SrtOutputKeyRules rules = {});

}  // namespace zentor::output_consumer
