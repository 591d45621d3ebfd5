// The Vexor RTP preview feed: a source's decoded video encoded to H.264 and
// its audio to Opus, each sent as RTP to one or more local UDP ports, every
// target with its own SSRC. Built by the source owners that offer it (SRT
// inputs, generators); the caller adds the bin to its pipeline, syncs it and
// links tee pads to the ghost pads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::output_consumer {

struct RtpTarget {
  int port = 0;
  std::uint32_t ssrc = 0;
  bool operator==(const RtpTarget&) const = default;
};

// The targets of a command key ("videoTargets", "audioTargets"): objects with
// a "port" of 1..65535 (later repeats of a port dropped) and an "ssrc" (0
// when missing or not an integer, else its low 32 bits). A value that is not
// an array gives none.
std::vector<RtpTarget> read_rtp_targets(const Params& params, const char* key);

// The address a udpsink is given for `host`: a literal as it is, a name
// resolved within 2 s (udpsink itself would resolve it without a limit while
// its pipeline changes state). Errors name `field`.
Result<std::string> resolve_rtp_host(const std::string& host, const std::string& field);

struct VexorRtpParams {
  std::string consumer_id;
  std::string tag;  // "[SRT-SRC]", "[GEN]": first word of the error texts
  std::string bin_name;
  std::string video_tee_name;
  std::string audio_tee_name;
  std::string host = "127.0.0.1";  // resolved by the builder ("host")
  std::uint64_t bitrate_kbps = 2500;  // taken as at least 1
  std::vector<RtpTarget> video_targets;
  std::vector<RtpTarget> audio_targets;
  // Without it a branch is built only when it has targets.
  bool build_both_branches = false;
  // Replaces the caps of the video encoder chain's raw caps filter.
  std::optional<std::string> video_raw_caps;
};

// The keys of a "...-add-vexor-rtp-consumer" command: "host" (default
// 127.0.0.1), "bitrateKbps" (default 2500), "videoTargets", "audioTargets".
// The bin is named `bin_prefix` + "vexor_bin_" + id, its tees `tee_prefix` +
// "vexor_vtee_" / "vexor_atee_" + id.
Result<VexorRtpParams> read_vexor_rtp_keys(const Params& p, const std::string& consumer_id, const std::string& tag,
                                           const std::string& bin_prefix, const std::string& tee_prefix);

struct VexorRtpBin {
  encoding::ElementPtr bin;
  encoding::PadPtr video_sink;  // ghost pad "video_sink", null without a video branch
  encoding::PadPtr audio_sink;  // ghost pad "audio_sink", null without an audio branch
  encoding::ElementPtr video_tee;  // what a keyframe request is sent into (vexor_keyframe)
};

Result<VexorRtpBin> build_vexor_rtp_bin(const VexorRtpParams& params);

}  // namespace zentor::output_consumer
