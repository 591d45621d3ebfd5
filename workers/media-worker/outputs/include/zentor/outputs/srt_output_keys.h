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

struct SrtOutputKeyRules {
  bool include_audio_default = false;
  // An "includeAudio" that is not a JSON boolean counts as absent instead of
  // being refused.
  bool include_audio_any_type = false;
  // "masteringDisplay" and "maxCll" are read (strings passed through).
  bool hdr_metadata_keys = false;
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
// the encoder and colour keys, "targetWidth"/"targetHeight"/"bitDepth",
// "includeAudio" and "ocioTransform". A key of the wrong type is refused
// naming it (but see include_audio_any_type).
Result<SrtOutputKeys> read_srt_output_keys(const Params& p, SrtOutputKeyRules rules = {});

}  // namespace zentor::output_consumer
