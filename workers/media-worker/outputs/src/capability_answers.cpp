/*
 * Answers the worker's capability and pipeline requests in JSON. Most handlers wrap a function
 * that converts cached detection results or encoder specs, adding log lines and error context.
 * Pipeline requests stop at the specs, which are printed as text, and no element is created from
 * them here. The deep request takes its encoder list from the inspector's probe and fills in the
 * format details from pad templates and the support matrix.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "kelvo/inspector/inspector.h"
#include "zentor/core/log.h"
#include "zentor/encoding/capabilities.h"
#include "zentor/encoding/encoders.h"

namespace zentor::encoding {

Json encoder_capabilities_json() { return to_json(capabilities::detect_encoders()); }
Json decoder_capabilities_json() { return to_json(capabilities::detect_decoders()); }
Json all_capabilities_json() {
  return Json{{"decoders", decoder_capabilities_json()}, {"encoders", encoder_capabilities_json()}};
}
Json format_support_matrix_json() {
  Json rows = Json::array();
  for (const auto& r : capabilities::format_support_matrix()) rows.push_back(to_json(r));
  return rows;
}

// Draws on two sources: supported_formats comes from the element's pad templates, while depths and
// chromas come from the matrix rows where this element was chosen.
Json encoder_format_fields(std::string_view element, std::string_view codec, bool verified) {
  Json formats = Json::array();
  for (const auto& f : accepted_raw_formats(element)) formats.push_back(f);
  Json depths = Json::array();
  Json chromas = Json::array();
  auto add_once = [](Json& list, const Json& v) {
    // Depths and chromas are gathered separately, so the pairing is lost: an element chosen for
    // 8-bit 4:2:0 and 10-bit 4:4:4 reports [8, 10] and both chromas.
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  };
  for (const auto& row : capabilities::format_support_matrix()) {
    // Matrix rows use the name h265, so hevc has to be mapped before the comparison.
    if (row.codec != (codec == "hevc" ? std::string_view("h265") : codec)) continue;
    // A row without a chosen encoder holds an empty optional, which never equals a name, so
    // unavailable rows are skipped here too.
    if (row.chosen_encoder != element) continue;
    add_once(depths, row.bit_depth);
    add_once(chromas, row.chroma);
  }
  // An element can work and still own no matrix row, because an earlier encoder won each pair. A
  // verified one is then credited with 8-bit 4:2:0.
  if (depths.empty() && verified) {
    depths = Json::array({8});
    chromas = Json::array({"4:2:0"});
  }
  return Json{{"bit_depths", depths},
              {"max_resolution", nullptr},
              {"profiles", Json::array()},
              {"subsampling", chromas},
              {"supported_formats", formats}};
}

HandlerResult handle_encoder_capabilities_deep(const Params&) {
  namespace insp = kelvo::inspector;
  auto probed = insp::probe_encoders();
  // A failed probe fails the whole request, whereas an encoder that was probed but not verified is
  // just left out below.
  if (!probed) return Error(fmt::format("Encoder probe failed: {}", probed.error().message()));
  Json encoders = Json::array();
  for (const auto& cap : probed.value()) {
    if (!cap.verified) continue;
    Json o = encoder_format_fields(cap.element, cap.codec, cap.verified);
    o["accel"] = std::string(insp::accel_kind_json(cap.accel));
    o["codec"] = cap.codec;
    o["element"] = cap.element;
    // Every kind of acceleration other than the CPU one counts as hardware.
    o["hardware"] = cap.accel != insp::AccelKind::CpuSoftware;
    o["id"] = cap.id;
    o["vendor"] = cap.vendor;
    o["verified"] = cap.verified;
    encoders.push_back(std::move(o));
  }
  return Json{{"encoders", std::move(encoders)}};
}

namespace {
Json chain_json(const std::vector<ElementSpec>& specs) {
  Json elements = Json::array();
  std::vector<std::string> texts;
  for (const auto& s : specs) {
    texts.push_back(s.to_launch_string());
    elements.push_back(texts.back());
  }
  // Gives the chain both as a list and as one line joined the way gst-launch writes it: three
  // elements become "a ! b ! c". No specs give an empty list and an empty string.
  return Json{{"elements", elements}, {"pipeline", fmt::format("{}", fmt::join(texts, " ! "))}};
}
}  // namespace

// Checks the profile before the codec, so a request with both wrong reports the profile. The
// overrides are used twice, once to resolve the settings and again when the specs are built.
Result<Json> describe_video_encoder_pipeline(std::string_view profile, std::string_view codec, std::uint64_t bitrate,
                                             const Json* overrides) {
  auto p = parse_encoding_profile(profile);
  if (!p) return p.error();
  if (!parse_video_codec(codec)) return Error(fmt::format("Unsupported codec: {}", codec));
  VideoEncoderConfig config;
  config.settings = resolve_encoder_settings(*p, bitrate, overrides);
  auto specs = video_encoder_specs(codec, std::move(config), overrides);
  if (!specs) return specs.error();
  return chain_json(specs->specs);
}

Result<Json> describe_audio_encoder_pipeline(std::string_view codec, std::uint64_t bitrate) {
  auto specs = audio_encoder_specs(codec, bitrate);
  if (!specs) return specs.error();
  return chain_json(*specs);
}

HandlerResult handle_detect_encoder_capabilities(const Params&) {
  log::line("[native-worker] Detecting encoder capabilities...");
  Json out = encoder_capabilities_json();
  log::line("[native-worker] Encoder capabilities detected");
  return out;
}

HandlerResult handle_detect_decoder_capabilities(const Params&) {
  log::line("[native-worker] Detecting decoder capabilities...");
  Json out = decoder_capabilities_json();
  log::line("[native-worker] Decoder capabilities detected");
  return out;
}

HandlerResult handle_detect_all_capabilities(const Params&) {
  log::line("[native-worker] Detecting all codec capabilities...");
  Json out = all_capabilities_json();
  log::line("[native-worker] All codec capabilities detected");
  return out;
}

HandlerResult handle_get_format_support_matrix(const Params&) { return format_support_matrix_json(); }

// Requires profile, codec and bitrate, and names the first one missing in that order.
HandlerResult handle_build_encoder_pipeline(const Params& p) {
  auto profile = params::get_string(p, "profile");
  if (!profile) return Error("Missing 'profile' parameter");
  auto codec = params::get_string(p, "codec");
  if (!codec) return Error("Missing 'codec' parameter");
  auto bitrate = params::get_u64(p, "bitrate");
  if (!bitrate) return Error("Missing 'bitrate' parameter");
  const Json* overrides = nullptr;
  // Overrides that are not a JSON object are treated as absent. The pointer refers into p, so it
  // is good only while the request parameters live.
  if (auto it = p.find("overrides"); it != p.end() && it->is_object()) overrides = &*it;
  auto out = describe_video_encoder_pipeline(*profile, *codec, *bitrate, overrides);
  if (!out) return Error(fmt::format("Failed to build encoder pipeline: {}", out.error().full_text()));
  log::linef("[native-worker] Built encoder pipeline: profile={} codec={} bitrate={} elements={}", *profile, *codec,
             *bitrate, (*out)["pipeline"].get<std::string>());
  return out;
}

HandlerResult handle_build_audio_pipeline(const Params& p) {
  // Unlike the video request, this one has defaults: with no parameters it describes AAC at
  // 128000.
  std::string codec = params::get_string(p, "codec").value_or("aac");
  std::uint64_t bitrate = params::get_u64(p, "bitrate").value_or(128000);
  auto out = describe_audio_encoder_pipeline(codec, bitrate);
  if (!out) return Error(fmt::format("Failed to build audio pipeline: {}", out.error().full_text()));
  log::linef("[native-worker] Built audio pipeline: codec={} bitrate={} elements={}", codec, bitrate,
             (*out)["pipeline"].get<std::string>());
  return out;
}

}  // namespace zentor::encoding
