/*
 * Turns a profile, codec name, bitrate and JSON options into the GStreamer elements of an H.264 or
 * H.265 encoder chain. Selection comes first and stores an encoder and raw format in the config;
 * the chain is then written as a list of ElementSpec, edited according to the options, and only at
 * the end made into real elements. That order matters, because the edits find their place by
 * searching the caps strings and factory names already in the list. HDR10 runs through all stages:
 * it limits which encoders may be chosen, shapes the x264 and x265 option strings and may add
 * colorimetry to the raw caps.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "zentor/encoding/text_util.h"
#include "zentor/colour/names.h"
#include "zentor/core/log.h"
#include "zentor/encoding/encoders.h"

namespace zentor::encoding {

using pipeline::capsfilter_spec_from_string;
using pipeline::videoconvert_spec;

// Matching is exact and case-sensitive, so "H264" is refused. Both "h265" and "hevc" give the same
// enum value, but later steps still receive the original text.
std::optional<VideoCodec> parse_video_codec(std::string_view codec) {
  if (codec == "h264") return VideoCodec::H264;
  if (codec == "h265" || codec == "hevc") return VideoCodec::H265;
  return std::nullopt;
}

namespace {

std::string_view codec_word(VideoCodec c) { return c == VideoCodec::H264 ? "H.264" : "H.265"; }

bool is_plumbing(const std::string& factory) {
  return factory == "videoconvert" || factory == "capsfilter" || factory == "h264parse" || factory == "h265parse";
}

// Whatever is_plumbing does not list counts as the encoder, so a new helper element placed in
// front of the encoder has to be added there. The result is null when the list holds only
// plumbing, and it points into specs, so it is valid only while that vector is unchanged.
const ElementSpec* first_encoder_spec(const std::vector<ElementSpec>& specs) {
  for (const auto& s : specs) {
    if (!is_plumbing(s.factory)) return &s;
  }
  return nullptr;
}

// Only these two elements can have the HDR10 SEI injection flag set on them.
bool is_vt_h265(const EncoderInfo& e) {
  return e.backend == EncoderBackend::VideoToolbox &&
         (e.element_name == "vtenc_h265_hw" || e.element_name == "vtenc_h265");
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, because std::tolower is undefined for negative char
  // values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The colorimetry the colour keys of the options describe, if any.
std::optional<std::string> options_colorimetry(const Json* options) {
  auto transfer = option_string(options, "color_transfer", "colorTransfer");
  auto matrix = option_string(options, "color_matrix", "colorMatrix");
  return output_consumer::colorimetry_for_transfer_matrix(transfer, matrix);
}

struct FormatRequest {
  std::uint32_t bit_depth;
  std::string chroma;
};

// No request comes back when either key is missing and also for plain 8-bit 4:2:0, which needs no
// special encoder. A depth of 10 with "4:2:0" or 8 with "4:2:2" does give one. The upper bound
// keeps the cast to 32 bits from losing anything.
std::optional<FormatRequest> format_request(const Json* options) {
  auto depth = option_i64(options, "bit_depth", "bitDepth");
  auto chroma = option_string(options, "chroma");
  if (!depth || !chroma || *depth < 0 || *depth > 0xffffffffLL) return std::nullopt;
  if (*depth == 8 && *chroma == "4:2:0") return std::nullopt;
  return FormatRequest{static_cast<std::uint32_t>(*depth), *chroma};
}

bool hdr10_requested(const Json* options) {
  auto m = option_string(options, "hdr_mode", "hdrMode");
  return m && *m == "hdr10";
}

// True only if every condition holds: H.265, HDR10 mode, the injection option switched on, 10-bit
// 4:2:0, and colour keys that map to a known colorimetry. It is what lets a hardware encoder be
// considered for HDR10, which otherwise goes to software.
bool sei_rule(std::string_view codec, const Json* options, const std::optional<FormatRequest>& req) {
  if (codec != "h265" && codec != "hevc") return false;
  if (!hdr10_requested(options)) return false;
  auto sei = option_bool(options, "hdr10_sei_injection");
  if (!sei || !*sei) return false;
  if (!req || req->bit_depth != 10 || req->chroma != "4:2:0") return false;
  return options_colorimetry(options).has_value();
}

// Appends a field to the first raw caps filter that states no colour yet.
void append_to_first_raw_caps(std::vector<ElementSpec>& specs, const std::string& piece) {
  for (auto& s : specs) {
    if (s.factory != "capsfilter") continue;
    const std::string* caps = s.str_prop("caps");
    if (!caps || !caps->starts_with("video/x-raw")) continue;
    // Filters that already state a colour are passed over, so a colorimetry set earlier is kept
    // and never stated twice in one filter.
    if (caps->find("colorimetry=") != std::string::npos || caps->find("color-primaries=") != std::string::npos) {
      continue;
    }
    // The new text is built before the property is replaced, since caps points at the string held
    // there. For example, "video/x-raw,format=P010_10LE" gains ",colorimetry=bt2100-pq".
    std::string updated = *caps + piece;
    s.properties.insert_or_assign("caps", pipeline::PropValue::Str(std::move(updated)));
    return;
  }
}

// Nine speed names fold into NVENC's p1 to p6, with neighbours sharing a level at both ends. The
// return after the switch covers a value outside the enum.
const char* nvenc_preset(VideoPreset p) {
  switch (p) {
    case VideoPreset::Ultrafast:
    case VideoPreset::Superfast: return "p1";
    case VideoPreset::Veryfast:
    case VideoPreset::Faster: return "p2";
    case VideoPreset::Fast: return "p3";
    case VideoPreset::Medium: return "p4";
    case VideoPreset::Slow: return "p5";
    case VideoPreset::Slower:
    case VideoPreset::Veryslow: return "p6";
  }
  return "p4";
}

// Pairs a numeric colour code from the ISO/ITU code point tables with the name written into the
// x264 and x265 option strings.
struct IsoName {
  std::uint8_t code;
  const char* name;
};
constexpr IsoName kIsoPrimaries[] = {{1, "bt709"},     {4, "bt470m"}, {5, "bt470bg"},  {6, "smpte170m"},
                                     {7, "smpte240m"}, {8, "film"},   {9, "bt2020"},   {10, "smpte428"},
                                     {11, "smpte431"}, {12, "smpte432"}};
constexpr IsoName kIsoTransfer[] = {{1, "bt709"},         {4, "bt470m"},     {5, "bt470bg"},   {6, "smpte170m"},
                                    {7, "smpte240m"},     {8, "linear"},     {9, "log100"},    {10, "log316"},
                                    {11, "iec61966-2-4"}, {12, "bt1361e"},   {13, "iec61966-2-1"}, {14, "bt2020-10"},
                                    {15, "bt2020-12"},    {16, "smpte2084"}, {17, "smpte428"}, {18, "arib-std-b67"}};
constexpr IsoName kIsoMatrix[] = {{0, "GBR"},       {1, "bt709"}, {4, "fcc"},      {5, "bt470bg"},
                                  {6, "smpte170m"}, {7, "smpte240m"}, {8, "YCgCo"}, {9, "bt2020nc"},
                                  {10, "bt2020c"},  {11, "smpte2085"}};

// The table length is deduced, so the three tables can differ in size. Codes that are not listed,
// such as 2 for "unspecified", return null, and iso_colour_pieces then leaves out that one field
// while keeping the others.
template <std::size_t N>
const char* iso_name(const IsoName (&table)[N], std::uint8_t code) {
  for (const auto& e : table) {
    if (e.code == code) return e.name;
  }
  return nullptr;
}
const char* iso_primaries_name(std::uint8_t c) { return iso_name(kIsoPrimaries, c); }
const char* iso_transfer_name(std::uint8_t c) { return iso_name(kIsoTransfer, c); }
const char* iso_matrix_name(std::uint8_t c) { return iso_name(kIsoMatrix, c); }

// Primaries 9, transfer 16 and matrix 9 add "colorprim=bt2020", "transfer=smpte2084" and
// "colormatrix=bt2020nc".
void iso_colour_pieces(const ColourOverride& c, std::vector<std::string>& pieces) {
  if (c.primaries) {
    if (const char* n = iso_primaries_name(*c.primaries)) pieces.push_back(fmt::format("colorprim={}", n));
  }
  if (c.transfer) {
    if (const char* n = iso_transfer_name(*c.transfer)) pieces.push_back(fmt::format("transfer={}", n));
  }
  if (c.matrix) {
    if (const char* n = iso_matrix_name(*c.matrix)) pieces.push_back(fmt::format("colormatrix={}", n));
  }
}

std::string hdr_primaries(const HdrSettings& h) { return h.color_primaries.value_or("bt2020"); }

std::string hdr_matrix(const HdrSettings& h) {
  // GStreamer's "bt2020" matrix is BT.2020 non-constant luminance, which
  // x264 and x265 only know as "bt2020nc" (they refuse "bt2020").
  if (h.color_matrix) return lower(*h.color_matrix) == "bt2020" ? "bt2020nc" : *h.color_matrix;
  // Without an explicit matrix the primaries decide. Absent, empty, "auto" and "bt2020" in any
  // letter case lead to bt2020nc, and other primaries lead to bt709.
  std::string p = lower(h.color_primaries.value_or(""));
  return (p.empty() || p == "auto" || p == "bt2020") ? "bt2020nc" : "bt709";
}

std::string join_colon(const std::vector<std::string>& pieces) { return fmt::format("{}", fmt::join(pieces, ":")); }

}  // namespace

// Builds the colon-separated key list for x264enc. Rates are in kbit/s here while the settings
// hold bit/s. The result is never empty, because pic-struct is always present.
std::string x264_option_string(const EncoderSettings& s) {
  std::vector<std::string> pieces{"pic-struct=1"};
  const std::uint64_t k = s.bitrate / 1000;
  std::uint64_t buf = k;
  // Low latency shrinks the VBV buffer from one second of data to a fifth, with a floor of 1000
  // kbit. At 6,000,000 bit/s that gives 1200, while 2,500,000 bit/s would give 500 and is raised
  // to 1000.
  if (s.tune == VideoTune::Zerolatency) buf = std::max<std::uint64_t>(s.bitrate / 5000, 1000);
  // CBR also pads the stream with filler to hold the rate. Low latency without CBR only caps the
  // peaks, and other combinations get no VBV limit here.
  if (s.rate_control == RateControl::Cbr) {
    pieces.push_back(fmt::format("nal-hrd=cbr:vbv-maxrate={}:vbv-bufsize={}:filler=1", k, buf));
  } else if (s.tune == VideoTune::Zerolatency) {
    pieces.push_back(fmt::format("vbv-maxrate={}:vbv-bufsize={}", k, buf));
  }
  // HDR settings take precedence over a plain colour override. HLG carries no mastering or light
  // level data; every other mode is written as PQ with both, using defaults where the settings
  // have none.
  if (s.hdr) {
    const auto& h = *s.hdr;
    if (h.mode == HdrMode::Hlg) {
      pieces.push_back(fmt::format("colorprim={}:transfer=arib-std-b67:colormatrix={}:repeat-headers=1",
                                   hdr_primaries(h), hdr_matrix(h)));
    } else {
      pieces.push_back(fmt::format("colorprim={}:transfer=smpte2084:colormatrix={}:mastering-display={}:cll={}:"
                                   "repeat-headers=1",
                                   hdr_primaries(h), hdr_matrix(h),
                                   h.mastering_display.value_or(std::string(kDefaultMasteringDisplay)),
                                   h.max_cll.value_or(std::string(kDefaultLightLevel))));
    }
  } else if (s.colour) {
    iso_colour_pieces(*s.colour, pieces);
  }
  return join_colon(pieces);
}

// Unlike the x264 version, this may return an empty string, and the caller checks for that. x265
// also spells the HDR keys differently: master-display and max-cll instead of mastering-display
// and cll.
std::string x265_option_string(const EncoderSettings& s) {
  std::vector<std::string> pieces;
  const std::uint64_t k = s.bitrate / 1000;
  // B-frames are turned off through this text, because the x265enc spec sets no bframes property
  // of its own.
  if (!s.b_frames) pieces.emplace_back("bframes=0");
  if (s.rate_control == RateControl::Cbr) pieces.push_back(fmt::format("strict-cbr=1:vbv-maxrate={0}:vbv-bufsize={0}", k));
  if (s.hdr) {
    const auto& h = *s.hdr;
    // The piece carries its own leading colon, so that it can be dropped into the middle of the
    // format string or vanish when no range is set.
    std::string range = h.color_range && !h.color_range->empty() ? ":range=" + *h.color_range : "";
    if (h.mode == HdrMode::Hlg) {
      pieces.push_back(fmt::format("colorprim={}:transfer=arib-std-b67:colormatrix={}{}:hdr-opt=1:repeat-headers=1",
                                   hdr_primaries(h), hdr_matrix(h), range));
    } else {
      pieces.push_back(fmt::format(
          "colorprim={}:transfer=smpte2084:colormatrix={}:master-display={}:max-cll={}{}:hdr-opt=1:repeat-headers=1",
          hdr_primaries(h), hdr_matrix(h), h.mastering_display.value_or(std::string(kDefaultMasteringDisplay)),
          h.max_cll.value_or(std::string(kDefaultLightLevel)), range));
    }
  } else if (s.colour) {
    iso_colour_pieces(*s.colour, pieces);
    if (s.colour->colour_range && !s.colour->colour_range->empty()) {
      pieces.push_back(fmt::format("range={}", *s.colour->colour_range));
    }
  }
  return join_colon(pieces);
}

// The chain is always videoconvert, raw caps filter, encoder and parser, in that order.
// apply_encoder_output_options later searches for these factory names and for the "video/x-raw"
// and "format=" text, so changes to either must be matched there.
std::vector<ElementSpec> build_x26x_encoder(const EncoderInfo& encoder, const EncoderSettings& s,
                                            const std::optional<std::string>& raw_format, std::string_view parser) {
  std::vector<ElementSpec> out;
  out.push_back(videoconvert_spec());
  std::string format = raw_format ? raw_format_for_encoder(encoder.element_name, *raw_format, 8)
                                  : (encoder.element_name == "x265enc" ? "I420" : "NV12");
  out.push_back(capsfilter_spec_from_string("video/x-raw,format=" + format));

  const auto k = static_cast<std::uint32_t>(s.bitrate / 1000);
  const std::uint32_t g = s.keyframe_interval;
  const bool zerolatency = s.tune == VideoTune::Zerolatency;
  const std::string rc(to_string(s.rate_control));
  // The element's name is the same as its factory, which lets it be looked up by that name. Names
  // must be unique within a bin, so one bin cannot hold two encoders of the same kind.
  ElementSpec enc = ElementSpec::new_from_string(encoder.element_name).with_name(encoder.element_name);
  switch (encoder.backend) {
    case EncoderBackend::VideoToolbox:
      // The requested rate control mode is not used for this backend; the value is always cbr. At
      // 2,500,000 bit/s data-rate-limits becomes "2500,1", which pairs the rate with a one-second
      // window.
      enc = std::move(enc)
                .with_uint("bitrate", k)
                .with_str("rate-control", "cbr")
                .with_string("data-rate-limits", fmt::format("{},1", k))
                .with_int("max-keyframe-interval", static_cast<std::int32_t>(g))
                .with_bool("allow-frame-reordering", s.b_frames)
                .with_bool("realtime", true);
      break;
    case EncoderBackend::Nvenc:
      enc = std::move(enc)
                .with_uint("bitrate", k)
                .with_int("gop-size", static_cast<std::int32_t>(g))
                .with_str("preset", nvenc_preset(s.preset))
                .with_string("rc-mode", rc)
                .with_bool("zerolatency", zerolatency);
      break;
    case EncoderBackend::QuickSync:
      enc = std::move(enc)
                .with_uint("bitrate", k)
                .with_uint("gop-size", g)
                .with_string("rate-control", rc)
                .with_bool("low-latency", zerolatency);
      break;
    case EncoderBackend::Amf:
      enc = std::move(enc).with_uint("bitrate", k).with_uint("gop-size", g).with_str("rate-control", "cbr");
      break;
    case EncoderBackend::MediaFoundation:
      // No keyframe interval is passed to this backend. B-frames are only ever switched off, and
      // otherwise the element's default stays.
      enc = std::move(enc).with_uint("bitrate", k).with_bool("low-latency", zerolatency);
      if (!s.b_frames) enc = std::move(enc).with_uint("bframes", 0);
      break;
    case EncoderBackend::Software:
      if (encoder.element_name == "x264enc") {
        enc = std::move(enc)
                  .with_uint("bitrate", k)
                  .with_uint("key-int-max", g)
                  .with_str("speed-preset", to_string(s.preset))
                  .with_uint("bframes", s.b_frames ? 2 : 0)
                  .with_string("option-string", x264_option_string(s));
        // Only tunes that x264enc accepts in this property are passed on. Animation and grain
        // belong to its separate psy-tune property, which is not set here.
        if (s.tune == VideoTune::Zerolatency || s.tune == VideoTune::Stillimage) {
          enc = std::move(enc).with_str("tune", to_string(s.tune));
        }
        // The property is in milliseconds. 200 ms of data is the same fifth of a second that
        // x264_option_string uses for its buffer above the floor.
        if (zerolatency) enc = std::move(enc).with_uint("vbv-buf-capacity", 200);
      } else {
        // Any software encoder other than x264enc is configured as x265enc.
        enc = std::move(enc)
                  .with_uint("bitrate", k)
                  .with_int("key-int-max", static_cast<std::int32_t>(g))
                  .with_str("speed-preset", to_string(s.preset));
        if (s.tune == VideoTune::Zerolatency || s.tune == VideoTune::Animation || s.tune == VideoTune::Grain) {
          enc = std::move(enc).with_str("tune", to_string(s.tune));
        }
        std::string opts = x265_option_string(s);
        if (!opts.empty()) enc = std::move(enc).with_string("option-string", std::move(opts));
      }
      break;
  }
  out.push_back(std::move(enc));
  // With -1 the parser sends the parameter sets along with every IDR frame, so a decoder can start
  // at any of them.
  out.push_back(ElementSpec::new_(parser).with_int("config-interval", -1));
  return out;
}

// The caller must set config.codec beforehand, since a mismatch is an error. HDR10 accepts
// software only and overrides prefer_hardware. Otherwise a hardware preference takes the front of
// the list, whatever its backend, so list order is the ranking; without that preference the first
// software encoder wins and the front is the fallback.
Result<void> select_encoder_from(const std::vector<EncoderInfo>& list, VideoCodec want, VideoEncoderConfig& config) {
  if (config.codec != want) return Error(want == VideoCodec::H264 ? "Config must be H264" : "Config must be H265");
  const EncoderSettings& s = config.settings;
  const EncoderInfo* chosen = nullptr;
  auto first_software = [&]() -> const EncoderInfo* {
    for (const auto& e : list) {
      if (e.backend == EncoderBackend::Software) return &e;
    }
    return nullptr;
  };
  if (s.hdr && s.hdr->mode == HdrMode::Hdr10) {
    chosen = first_software();
  } else if (s.prefer_hardware) {
    chosen = list.empty() ? nullptr : &list.front();
  } else {
    chosen = first_software();
    if (!chosen && !list.empty()) chosen = &list.front();
  }
  if (!chosen) return Error(fmt::format("No {} encoder found", codec_word(want)));
  // The entry is copied, so the config stays valid after the list is gone.
  config.encoder = *chosen;
  return {};
}

Result<void> select_h264_encoder(VideoEncoderConfig& config) {
  return select_encoder_from(capabilities::detect_encoders().h264_encoders, VideoCodec::H264, config);
}
Result<void> select_h265_encoder(VideoEncoderConfig& config) {
  return select_encoder_from(capabilities::detect_encoders().h265_encoders, VideoCodec::H265, config);
}

namespace {
std::vector<ElementSpec> encoder_elements(const VideoEncoderConfig& config, std::string_view parser) {
  // Without a selected encoder the chain is only a conversion to NV12, with neither encoder nor
  // parser.
  if (!config.encoder) {
    std::vector<ElementSpec> out;
    out.push_back(videoconvert_spec());
    out.push_back(capsfilter_spec_from_string("video/x-raw,format=NV12"));
    return out;
  }
  return build_x26x_encoder(*config.encoder, config.settings, config.raw_format, parser);
}
}  // namespace

std::vector<ElementSpec> h264_encoder_elements(const VideoEncoderConfig& config) {
  return encoder_elements(config, "h264parse");
}
std::vector<ElementSpec> h265_encoder_elements(const VideoEncoderConfig& config) {
  return encoder_elements(config, "h265parse");
}

// Decides whether the options replace the encoder chosen by select_encoder_from. An available
// preferred encoder wins first, then the list is searched for one that serves the requested
// format. The result is None to keep the earlier choice, Selected with an encoder, or Unsupported,
// which video_encoder_specs_from turns into an error.
EncoderOverride resolve_encoder_override_from(const std::vector<EncoderInfo>& list, std::string_view codec,
                                              const Json* options) {
  EncoderOverride none;
  auto req = format_request(options);
  const bool hdr10 = hdr10_requested(options);
  const bool sei = sei_rule(codec, options, req);

  auto preferred = option_string(options, "preferred_encoder", "preferredEncoder");
  if (preferred && !preferred->empty() && *preferred != "auto") {
    // The name must equal the element name exactly. Whether the encoder suits HDR10 is not decided
    // here but in video_encoder_specs_from. An unknown name is logged and the automatic search
    // goes on.
    auto it = std::find_if(list.begin(), list.end(), [&](const EncoderInfo& e) { return e.element_name == *preferred; });
    if (it != list.end()) {
      EncoderOverride sel;
      sel.kind = EncoderOverride::Kind::Selected;
      sel.encoder = *it;
      if (req) sel.raw_format = raw_format_for(it->element_name, req->bit_depth, req->chroma);
      sel.hdr10_sei_injection = is_vt_h265(*it) && req && sel.raw_format == "P010_10LE" && sei;
      log::linef("[encoding] Using preferred {} encoder override: {} (raw {}, hdr10 sei injection {})", codec,
                 it->element_name, sel.raw_format.value_or("none"), sel.hdr10_sei_injection);
      return sel;
    }
    log::linef("[encoding] Ignoring unavailable preferred {} encoder override: {}", codec, *preferred);
  }

  if (!req) {
    if (!hdr10) return none;
    // HDR10 without a format request still needs a search, because it rules out hardware encoders,
    // so the default 8-bit 4:2:0 stands in as the request.
    req = FormatRequest{8, "4:2:0"};
  }

  const EncoderInfo* chosen = nullptr;
  std::optional<std::string> raw;
  bool sei_chosen = false;
  // With SEI injection allowed, hardware is tried first, and the first entry in list order that
  // takes P010_10LE is used. The injection flag follows only for the VideoToolbox H.265 elements.
  if (sei) {
    for (const auto& e : list) {
      if (e.backend == EncoderBackend::Software) continue;
      auto f = raw_format_for(e.element_name, 10, "4:2:0");
      if (f && *f == "P010_10LE") {
        chosen = &e;
        raw = f;
        sei_chosen = is_vt_h265(e);
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& e : list) {
      // For HDR10 this pass is limited to software encoders. Without HDR10 any backend qualifies,
      // and the first one in list order that supports the format is taken.
      if ((sei || hdr10) && e.backend != EncoderBackend::Software) continue;
      if (auto f = raw_format_for(e.element_name, req->bit_depth, req->chroma)) {
        chosen = &e;
        raw = f;
        break;
      }
    }
  }
  // The request is copied into the result so that the caller can name the depth and chroma in its
  // error message.
  if (!chosen) {
    EncoderOverride un;
    un.kind = EncoderOverride::Kind::Unsupported;
    un.codec = std::string(codec);
    un.bit_depth = req->bit_depth;
    un.chroma = req->chroma;
    un.hdr10 = hdr10;
    return un;
  }
  log::linef("[encoding] Auto-routing {} to {} ({} for {}-bit {}{})", codec, chosen->element_name, *raw,
             req->bit_depth, req->chroma, sei_chosen ? ", HDR10 SEI injection" : "");
  EncoderOverride sel;
  sel.kind = EncoderOverride::Kind::Selected;
  sel.encoder = *chosen;
  sel.raw_format = raw;
  sel.hdr10_sei_injection = sei_chosen;
  return sel;
}

EncoderOverride resolve_encoder_override(std::string_view codec, const Json* options) {
  return resolve_encoder_override_from(capabilities::encoders_for_codec(codec), codec, options);
}

// Edits the finished spec list in place: pixel format, colorimetry, H.265 profile and then the GPU
// scaler. The scaler goes in last, so that the earlier searches see only the encoder chain.
void apply_encoder_output_options(std::vector<ElementSpec>& specs, std::string_view codec, const Json* options) {
  const auto bit_depth = option_i64(options, "bit_depth", "bitDepth").value_or(8);
  auto pixel_format = option_string(options, "pixel_format", "pixelFormat");
  bool pixel_format_accepted = false;
  if (pixel_format) {
    if (is_accepted_pixel_format(*pixel_format)) {
      pixel_format_accepted = true;
      std::string format = *pixel_format;
      if (const ElementSpec* enc = first_encoder_spec(specs)) {
        format = raw_format_for_encoder(enc->factory, *pixel_format,
                                        static_cast<std::uint32_t>(std::clamp<std::int64_t>(bit_depth, 0, 64)));
      }
      for (auto& s : specs) {
        if (s.factory != "capsfilter") continue;
        const std::string* caps = s.str_prop("caps");
        if (!caps || !caps->starts_with("video/x-raw")) continue;
        auto at = caps->find("format=");
        if (at == std::string::npos) continue;
        // The 7 is the length of "format=". The old value runs over letters, digits and
        // underscores, so "video/x-raw,format=NV12,width=1280" becomes
        // "video/x-raw,format=I420,width=1280" and the fields after it survive.
        std::size_t from = at + 7, to = from;
        while (to < caps->size() && (std::isalnum(static_cast<unsigned char>((*caps)[to])) || (*caps)[to] == '_')) ++to;
        std::string updated = caps->substr(0, from) + format + caps->substr(to);
        s.properties.insert_or_assign("caps", pipeline::PropValue::Str(std::move(updated)));
      }
    } else {
      log::linef("[encoding] Ignoring unknown pixel_format override: {}", *pixel_format);
    }
  }

  if (auto rc = option_string(options, "raw_colorimetry", "rawColorimetry")) {
    // The value is pasted into a caps string, where stray text could add fields or break parsing,
    // so only these names are accepted. A refused value is logged in JSON-quoted form.
    static constexpr std::string_view kAllowed[] = {"bt709", "bt601", "bt2020-10", "bt2020", "bt2100-pq", "bt2100-hlg"};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), *rc) != std::end(kAllowed)) {
      append_to_first_raw_caps(specs, ",colorimetry=" + *rc);
    } else {
      log::linef("[encoding] Ignoring malformed raw_colorimetry override: {}", Json(*rc).dump());
    }
  }

  // High bit depths pin the output profile. Depth 10 with "4:2:2" gives main-422-10, depth 12
  // without chroma or pixel format gives main-12, and depth 9 uses the 10-bit names.
  if (codec == "h265" && bit_depth >= 9) {
    auto chroma = option_string(options, "chroma", "chromaSubsampling");
    auto trimmed = [](const std::optional<std::string>& v) { return v ? std::string(text::trim(*v)) : std::string(); };
    std::string c = trimmed(chroma);
    std::string pf = trimmed(pixel_format);
    bool twelve = bit_depth >= 12;
    std::string profile;
    if (c == "4:2:2" || pf.find("422") != std::string::npos || pf == "UYVY" || pf == "YUY2" || pf == "v210") {
      profile = twelve ? "main-422-12" : "main-422-10";
    } else if (c == "4:4:4" || pf.find("444") != std::string::npos) {
      profile = twelve ? "main-444-12" : "main-444-10";
    } else {
      profile = twelve ? "main-12" : "main-10";
    }
    // A filter that already names an H.265 profile is respected, which avoids two filters with
    // conflicting demands.
    bool pinned = std::any_of(specs.begin(), specs.end(), [](const ElementSpec& s) {
      const std::string* caps = s.factory == "capsfilter" ? s.str_prop("caps") : nullptr;
      return caps && caps->starts_with("video/x-h265") && caps->find("profile=") != std::string::npos;
    });
    if (!pinned) {
      auto parser = std::find_if(specs.begin(), specs.end(), [](const ElementSpec& s) { return s.factory == "h265parse"; });
      // The filter lands between encoder and parser. If the list has no h265parse, find_if returns
      // the end and the filter is appended.
      specs.insert(parser, capsfilter_spec_from_string("video/x-h265,profile=" + profile));
    }
  }

  if (codec == "h264") {
    if (auto p = option_string(options, "h26x_profile")) {
      for (const auto& s : specs) {
        // This only writes a log line; the specs stay as they are.
        if (s.factory == "x264enc") log::linef("[encoding] Skipping profile={} on x264enc (use output caps to pin)", *p);
      }
    }
  }

  auto use_gpu = option_bool(options, "use_gpu");
  auto width = option_i64(options, "width");
  auto height = option_i64(options, "height");
  // Both dimensions have to be present and fit into 32 bits, otherwise no scaler is added.
  if (use_gpu && *use_gpu && width && height && *width >= 0 && *height >= 0 && *width <= 0xffffffffLL &&
      *height <= 0xffffffffLL) {
    auto chain = pipeline::gl_scale_chain(static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
                                          pixel_format_accepted ? *pixel_format : std::string("NV12"));
    // Placed at the front, so that frames are scaled before videoconvert and the encoder see them.
    specs.insert(specs.begin(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  }
}

Result<VideoEncoderSpecs> video_encoder_specs_from(const std::vector<EncoderInfo>& list, std::string_view codec,
                                                   VideoEncoderConfig config, const Json* options) {
  auto vc = parse_video_codec(codec);
  if (!vc) return Error(fmt::format("Unsupported video codec: {}", codec));
  config.codec = *vc;
  // Runs after config.codec is set, because it compares the two. It must succeed even if the
  // override below then replaces its choice.
  if (auto r = select_encoder_from(list, *vc, config); !r) return r.error();

  auto ov = resolve_encoder_override_from(list, codec, options);
  const std::string_view codec_text = *vc == VideoCodec::H264 ? "h264" : "h265";
  const bool hdr10 = config.settings.hdr && config.settings.hdr->mode == HdrMode::Hdr10;
  bool sei = false;
  switch (ov.kind) {
    case EncoderOverride::Kind::None:
      break;
    case EncoderOverride::Kind::Unsupported:
      if (ov.hdr10) {
        const char* sw = *vc == VideoCodec::H264 ? "x264enc" : "x265enc";
        return Error(fmt::format(
            "HDR10 {} output requires a software encoder ({}) to carry static metadata, but none installed can serve "
            "{}-bit {}; install {} or disable HDR10 (hardware encoders cannot carry the mastering display and "
            "MaxCLL/MaxFALL)",
            codec_text, sw, ov.bit_depth, ov.chroma, sw));
      }
      return Error(fmt::format(
          "no installed {} encoder can serve {}-bit {}; refusing to build a pipeline that would silently downgrade "
          "or fail to negotiate (install a capable encoder or request 8-bit 4:2:0)",
          codec, ov.bit_depth, ov.chroma));
    case EncoderOverride::Kind::Selected:
      // HDR10 in the settings refuses a hardware encoder, including one named as preferred, unless
      // SEI injection supplies the metadata.
      if (!ov.hdr10_sei_injection && hdr10 && ov.encoder.backend != EncoderBackend::Software) {
        return Error(fmt::format(
            "{} encoder {} cannot carry HDR10 static metadata; select the software encoder so mastering display and "
            "MaxCLL/MaxFALL reach the stream",
            codec_text, ov.encoder.element_name));
      }
      config.encoder = ov.encoder;
      config.raw_format = ov.raw_format;
      sei = ov.hdr10_sei_injection;
      break;
  }

  VideoEncoderSpecs out;
  out.specs = *vc == VideoCodec::H264 ? h264_encoder_elements(config) : h265_encoder_elements(config);
  apply_encoder_output_options(out.specs, codec, options);
  if (*vc == VideoCodec::H265 && sei) {
    std::string colorimetry = options_colorimetry(options).value_or("bt2100-pq");
    // Comes after the options are applied, so a filter given a raw_colorimetry there keeps it. The
    // bt2100-pq fallback is only a guard, since sei_rule already demands a known colorimetry.
    append_to_first_raw_caps(out.specs, ",colorimetry=" + colorimetry);
    out.hdr10_sei_injection = true;
  }
  return out;
}

Result<VideoEncoderSpecs> video_encoder_specs(std::string_view codec, VideoEncoderConfig config, const Json* options) {
  return video_encoder_specs_from(capabilities::encoders_for_codec(codec), codec, std::move(config), options);
}

Result<VideoEncoderElements> build_video_encoder(std::string_view profile, std::string_view codec,
                                                 std::uint64_t bitrate, const Json* options) {
  auto p = parse_encoding_profile(profile);
  if (!p) return p.error();
  VideoEncoderConfig config;
  config.settings = resolve_encoder_settings(*p, bitrate, options);
  // Checked before video_encoder_specs, so an unsupported codec fails without asking for the list
  // of installed encoders.
  if (!parse_video_codec(codec)) return Error(fmt::format("Unsupported video codec: {}", codec));
  auto specs = video_encoder_specs(codec, std::move(config), options);
  if (!specs) return specs.error();
  VideoEncoderElements out;
  out.hdr10_sei_injection = specs->hdr10_sei_injection;
  for (const auto& spec : specs->specs) {
    // Elements are created in chain order but neither added to a bin nor linked. The caller does
    // both and must keep this order.
    auto el = pipeline::create_element(spec);
    if (!el) return Error(fmt::format("Failed to build element '{}': {}", spec.factory, el.error().full_text()));
    out.elements.push_back(std::move(el.value()));
  }
  if (out.elements.empty()) {
    return Error(fmt::format("No encoder elements produced for profile={} codec={}", profile, codec));
  }
  const ElementSpec* enc = first_encoder_spec(specs->specs);
  log::linef("[encoding] Created video encoder: profile={} codec={} bitrate={} encoder={}", profile, codec, bitrate,
             enc ? enc->factory : std::string("unknown"));
  return out;
}

Result<VideoEncoderElements> create_video_encoder(std::string_view profile, std::string_view codec,
                                                  std::uint64_t bitrate, const Json* options) {
  return build_video_encoder(profile, codec, bitrate, options);
}

}  // namespace zentor::encoding
