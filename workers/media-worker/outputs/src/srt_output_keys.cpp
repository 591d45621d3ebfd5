#include "zentor/outputs/srt_output_keys.h"

#include <algorithm>

#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/param_reader.h"
#include "zentor/encoding/settings.h"
#include "zentor/inputs/srt_endpoint.h"

namespace zentor::output_consumer {

namespace {

std::optional<std::uint32_t> to_u32(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX));
}

}  // namespace

Result<SrtOutputKeys> read_srt_output_keys(const Params& p, SrtOutputKeyRules rules) {
  SrtOutputKeys k;
  SrtOutputParams& o = k.params;
  auto url = params::required_string(p, "srtUrl");
  if (!url) return url.error();
  if (auto port = srt_endpoint::check_srt_port(*url, "srtUrl"); !port) return port.error();
  o.srt_url = std::move(*url);

  struct Text {
    const char* key;
    std::optional<std::string>* out;
    bool empty_is_none;
  };
  std::optional<std::string> codec, profile, tc_source, mastering, max_cll;
  std::vector<Text> texts = {
      {"codec", &codec, false},
      {"profile", &profile, false},
      {"passphrase", &o.passphrase, true},
      {"tcMode", &o.timecode_mode, false},
      {"tcStamperSource", &tc_source, false},
      {"preferredEncoder", &o.preferred_encoder, false},
      {"pixelFormat", &o.pixel_format, false},
      {"h26xProfile", &o.h26x_profile, false},
      {"chroma", &o.chroma, false},
      {"rateControl", &o.rate_control, false},
      {"hdrMode", &o.hdr_mode, true},
      {"colorPrimaries", &o.colour_primaries, true},
      {"colorTransfer", &o.colour_transfer, true},
      {"colorMatrix", &o.colour_matrix, true},
      {"colorRange", &o.colour_range, true},
  };
  if (rules.hdr_metadata_keys) {
    texts.push_back({"masteringDisplay", &o.mastering_display, false});
    texts.push_back({"maxCll", &o.max_cll, false});
  }
  for (const Text& t : texts) {
    auto v = params::opt_string(p, t.key, t.empty_is_none);
    if (!v) return v.error();
    *t.out = std::move(*v);
  }
  if (o.colour_range == "auto") o.colour_range.reset();
  o.codec = codec.value_or("h264");
  o.profile = profile.value_or("low-latency-live");
  k.tc_source_text = tc_source.value_or("internal");
  o.tc_stamper_source = encoding::parse_tc_stamper_source(k.tc_source_text);

  struct Number {
    const char* key;
    std::optional<std::uint64_t>* out;
  };
  std::optional<std::uint64_t> bitrate, latency, width, height, depth;
  for (Number n : {Number{"bitrate", &bitrate}, Number{"latency", &latency}, Number{"tcFps", &k.tc_fps},
                   Number{"targetWidth", &width}, Number{"targetHeight", &height}, Number{"bitDepth", &depth}}) {
    auto v = params::opt_u64(p, n.key);
    if (!v) return v.error();
    *n.out = *v;
  }
  o.bitrate = bitrate.value_or(5000000);
  o.latency_ms = to_u32(latency).value_or(120);
  o.frame_rate_hint = to_u32(k.tc_fps);
  o.target_width = to_u32(width);
  o.target_height = to_u32(height);
  o.bit_depth = to_u32(depth);

  auto video_fps = params::opt_number(p, "videoFps");
  if (!video_fps) return video_fps.error();
  if (*video_fps && **video_fps > 0.0) o.output_frame_rate = fps_state::fps_to_rational(**video_fps);
  if (rules.include_audio_any_type) {
    o.include_audio = params::get_bool(p, "includeAudio").value_or(rules.include_audio_default);
  } else {
    auto audio = params::opt_bool(p, "includeAudio", rules.include_audio_default);
    if (!audio) return audio.error();
    o.include_audio = *audio;
  }
  o.colour_metadata_mode =
      colour::colour_vui_mode(o.colour_primaries, o.colour_transfer, o.colour_matrix, o.colour_range);
  if (params::given(p, "ocioTransform")) {
    auto t = colour::ocio::parse_ocio_transform(&p.at("ocioTransform"));
    if (!t) return t.error();
    if (*t) o.colour_transform = std::make_shared<const colour::ocio::OcioTransform>(std::move(**t));
  }
  return k;
}

}  // namespace zentor::output_consumer
