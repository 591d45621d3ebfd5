/*
 * Turns request parameters into SrtOutputParams, with the caller's rules choosing key names,
 * defaults and which values count as unset. The URL is read first because the passphrase check
 * needs it, then a table drives the text keys, then numbers and flags follow, and the colour
 * fields are settled before the metadata mode is worked out from them. The first key that fails
 * ends the read with its error, so a caller gets either a complete result or none.
 */
#include "zentor/outputs/srt_output_keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "zentor/colour/names.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/param_reader.h"
#include "zentor/encoding/settings.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/output_consumer.h"

namespace zentor::output_consumer {

namespace {

// A whole number the bin takes as 32 bits; a larger one is refused naming
// its key rather than cut down.
Result<std::optional<std::uint32_t>> opt_u32(const Params& p, const char* key) {
  auto v = params::opt_u64(p, key);
  if (!v) return v.error();
  // An absent key is a success holding nothing, which leaves the default to the caller.
  if (!*v) return std::optional<std::uint32_t>{};
  if (**v > UINT32_MAX) return Error(fmt::format("Invalid {}: {} is too large", key, **v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

}  // namespace

Result<SrtOutputKeys> read_srt_output_keys(const Params& p, SrtOutputKeyRules rules) {
  SrtOutputKeys k;
  SrtOutputParams& o = k.params;
  auto url = params::required_string(p, rules.url_key);
  if (!url) return url.error();
  if (auto port = srt_endpoint::check_srt_port(*url, rules.url_key); !port) return port.error();
  o.srt_url = std::move(*url);

  struct Text {
    const char* key;
    std::optional<std::string>* out;
    bool empty_is_none;
  };
  // These three land in locals because they need a default or parsing once the loop has run.
  std::optional<std::string> codec, profile, tc_source;
  std::vector<Text> texts = {
      {"codec", &codec, false},
      {"profile", &profile, false},
      {rules.passphrase_key, &o.passphrase, true},
      {"tcMode", &o.timecode_mode, false},
      {"preferredEncoder", &o.preferred_encoder, rules.auto_encoder_is_none},
      {"h26xProfile", &o.h26x_profile, false},
      {"chroma", &o.chroma, false},
      {"rateControl", &o.rate_control, false},
      {"hdrMode", &o.hdr_mode, true},
      {"colorPrimaries", &o.colour_primaries, true},
      {"colorTransfer", &o.colour_transfer, true},
      {"colorMatrix", &o.colour_matrix, true},
      {"colorRange", &o.colour_range, true},
      {"masteringDisplay", &o.mastering_display, true},
      {"maxCll", &o.max_cll, true},
  };
  if (rules.reads_stamper_source) texts.push_back({"tcStamperSource", &tc_source, false});
  if (rules.reads_pixel_format) texts.push_back({"pixelFormat", &o.pixel_format, false});
  // Table order decides which of several bad keys is reported. The pointers aim at k and at the
  // locals above, which outlive the loop.
  for (const Text& t : texts) {
    auto v = params::opt_string(p, t.key, t.empty_is_none);
    if (!v) return v.error();
    *t.out = std::move(*v);
  }
  if (auto r = srt_endpoint::check_srt_passphrase(o.passphrase, rules.passphrase_key, o.srt_url, rules.url_key); !r) {
    return r.error();
  }
  // "auto" becomes unset here, before colour_vui_mode looks at the range below.
  if (o.colour_range == "auto") o.colour_range.reset();
  if (rules.none_hdr_is_none && o.hdr_mode == "none") o.hdr_mode.reset();
  if (rules.auto_encoder_is_none && o.preferred_encoder == "auto") o.preferred_encoder.reset();
  // Checked ahead of the numeric keys, so a colour error wins over, say, a bad bitrate; without
  // the rule this function does not run the check.
  if (rules.check_colour_first) {
    if (auto c = check_srt_output_colour(o.colour_transfer, o.colour_matrix); !c) return c.error();
  }
  o.codec = codec.value_or("h264");
  o.profile = profile.value_or("low-latency-live");
  k.tc_source_text = tc_source.value_or("internal");
  o.tc_stamper_source = encoding::parse_tc_stamper_source(k.tc_source_text);

  auto bitrate = params::opt_u64(p, rules.bitrate_key);
  if (!bitrate) return bitrate.error();
  if (*bitrate) {
    // The field holds bits per second: 6000 under a kbps key is stored as 6000000.
    o.bitrate = rules.bitrate_in_kbps ? **bitrate * 1000 : **bitrate;
  } else {
    o.bitrate = rules.default_bitrate_bps;
  }
  struct Number {
    const char* key;
    std::optional<std::uint32_t>* out;
  };
  std::optional<std::uint32_t> latency, tc_fps;
  for (Number n : {Number{rules.latency_key, &latency}, Number{rules.tc_fps_key, &tc_fps},
                   Number{"targetWidth", &o.target_width}, Number{"targetHeight", &o.target_height},
                   Number{"bitDepth", &o.bit_depth}}) {
    auto v = opt_u32(p, n.key);
    if (!v) return v.error();
    *n.out = *v;
  }
  // The SRT elements take a latency up to INT32_MAX ms.
  if (latency && *latency > static_cast<std::uint32_t>(INT32_MAX)) {
    return Error(fmt::format("Invalid {}: {} is too large", rules.latency_key, *latency));
  }
  o.latency_ms = latency.value_or(120);
  // With the key absent, k.tc_fps keeps its initial value while the hint is stored empty.
  if (tc_fps) k.tc_fps = *tc_fps;
  o.frame_rate_hint = tc_fps;

  auto video_fps = params::opt_number(p, "videoFps");
  if (!video_fps) return video_fps.error();
  // Zero, negative and NaN rates are treated like an absent key and leave the field alone.
  if (*video_fps && **video_fps > 0.0) o.output_frame_rate = fps_state::fps_to_rational(**video_fps);
  // This branch has no error path: when get_bool yields nothing, the default applies. The other
  // branch passes on an error from opt_bool.
  if (rules.include_audio_any_type) {
    o.include_audio = params::get_bool(p, "includeAudio").value_or(rules.include_audio_default);
  } else {
    auto audio = params::opt_bool(p, "includeAudio", rules.include_audio_default);
    if (!audio) return audio.error();
    o.include_audio = *audio;
  }
  if (rules.reads_audio_level) {
    auto level = params::opt_number(p, "audioLevelDb");
    if (!level) return level.error();
    o.audio_level_db = level->value_or(0.0);
  }
  o.colour_metadata_mode =
      colour::colour_vui_mode(o.colour_primaries, o.colour_transfer, o.colour_matrix, o.colour_range);
  if (params::given(p, "ocioTransform")) {
    auto t = colour::ocio::parse_ocio_transform(&p.at("ocioTransform"));
    if (!t) return t.error();
    // A given key may still parse to nothing, which leaves the transform unset. Copies of the
    // params share the one immutable transform.
    if (*t) o.colour_transform = std::make_shared<const colour::ocio::OcioTransform>(std::move(**t));
  }
  return k;
}

}  // namespace zentor::output_consumer
