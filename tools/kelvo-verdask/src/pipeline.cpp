/*
 * Turns encoder ids, test settings and file paths into GStreamer launch descriptions, and for a
 * single PNG frame also runs the pipeline. An id is looked up in the inspector's encoder table,
 * the element's sink template then decides which raw format is pinned in front of it, and its
 * properties are merged into one string. Paths are checked for characters that would upset the
 * launch syntax before they enter a description. Builders report failure with an empty optional,
 * while frame capture does the reverse and returns a message only on failure. Template lookup
 * needs GStreamer initialised and otherwise leaves the fixed format table in charge.
 */
#include "kelvo_verdask/pipeline.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gst/video/video.h>

#include "kelvo/inspector/codecs.h"
#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/text.h"

namespace kelvo_verdask::pipeline {
namespace {

// The queue holds at most 4 frames, because a time or byte limit of 0 switches that limit off.
// With sync=true the sink takes frames at clock speed, and qos=true lets it tell upstream elements
// when it falls behind.
constexpr const char* kDecodeTail =
    "videoconvert ! queue max-size-buffers=4 max-size-time=0 max-size-bytes=0 ! fakesink sync=true qos=true";

// The video formats the factory's sink template lists, in template order.
std::vector<std::string> sink_formats(std::string_view element) {
  std::vector<std::string> formats;
  // An empty list stands for GStreamer not being initialised, an unknown element and a template
  // without listed formats alike; the caller handles all of them the same way.
  if (!gst_is_initialized()) return formats;
  zentor::gst::ObjectUnref unref;
  GstElementFactory* factory = gst_element_factory_find(std::string(element).c_str());
  if (!factory) return formats;
  // The template list belongs to the factory and is not freed here, so the factory reference has
  // to be held until the loop is done.
  for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
    auto* tmpl = static_cast<GstStaticPadTemplate*>(l->data);
    if (tmpl->direction != GST_PAD_SINK) continue;
    gst::CapsPtr caps(gst_static_pad_template_get_caps(tmpl));
    for (guint i = 0; caps && i < gst_caps_get_size(caps.get()); ++i) {
      const GstStructure* s = gst_caps_get_structure(caps.get(), i);
      // The name check ignores caps features, so formats offered only in device memory are
      // collected too.
      if (!gst_structure_has_name(s, "video/x-raw")) continue;
      const GValue* v = gst_structure_get_value(s, "format");
      if (!v) continue;
      // A template with one format stores a plain string and one with a choice stores a list, so
      // both shapes have to be read.
      if (G_VALUE_HOLDS_STRING(v)) {
        formats.emplace_back(g_value_get_string(v));
      } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint k = 0; k < gst_value_list_get_size(v); ++k) {
          const GValue* item = gst_value_list_get_value(v, k);
          if (G_VALUE_HOLDS_STRING(item)) formats.emplace_back(g_value_get_string(item));
        }
      }
    }
  }
  unref(factory);
  return formats;
}

// Luma depth plus the chroma shifts, which are powers of two: 8-bit 4:2:0 is {8, 1, 1}, 4:2:2 is
// {8, 1, 0} and 4:4:4 is {8, 0, 0}. Two formats that compare equal may still differ in memory
// layout, as NV12 and I420 do.
struct Sampling {
  guint depth;
  guint w_sub;
  guint h_sub;
  bool operator==(const Sampling&) const = default;
};

// RGB and grey formats, like unknown names, give nullopt, so component 1 is read only where it is
// a chroma plane.
std::optional<Sampling> sampling_of(const std::string& format) {
  const GstVideoFormat f = gst_video_format_from_string(format.c_str());
  if (f == GST_VIDEO_FORMAT_UNKNOWN) return std::nullopt;
  const GstVideoFormatInfo* info = gst_video_format_get_info(f);
  if (!info || !GST_VIDEO_FORMAT_INFO_IS_YUV(info)) return std::nullopt;
  return Sampling{GST_VIDEO_FORMAT_INFO_DEPTH(info, 0), GST_VIDEO_FORMAT_INFO_W_SUB(info, 1),
                  GST_VIDEO_FORMAT_INFO_H_SUB(info, 1)};
}


}  // namespace

// A depth other than 8 or 10 gives NV12 whatever the chroma, and so does an unlisted chroma at
// either depth. For example, "422" at 10 bits gives Y210, but "422" at 12 bits gives NV12.
std::string raw_video_format(std::string_view chroma, std::uint32_t bit_depth) {
  if (bit_depth != 8 && bit_depth != 10) return "NV12";
  const bool ten = bit_depth == 10;
  if (chroma == "420") return ten ? "P010_10LE" : "NV12";
  if (chroma == "422") return ten ? "Y210" : "YUY2";
  if (chroma == "444") return ten ? "Y410" : "VUYA";
  return "NV12";
}

// Prefers the table's format, then the first template format with the same depth and subsampling.
// For "420" at 8 bits the table says NV12; an encoder listing only Y444 and I420 gets I420, since
// both NV12 and I420 are {8, 1, 1}.
std::string encoder_input_format(std::string_view element, std::string_view chroma, std::uint32_t bit_depth) {
  const std::string raw = raw_video_format(chroma, bit_depth);
  const std::vector<std::string> formats = sink_formats(element);
  if (formats.empty()) return raw;  // encoder not on this machine: the table's format
  for (const auto& f : formats)
    if (f == raw) return raw;
  const auto want = sampling_of(raw);
  // The test on want matters because two empty optionals compare equal: without it, an
  // unrecognised request would match the first RGB format.
  for (const auto& f : formats)
    if (want && sampling_of(f) == want) return f;
  // The encoder has no format of this sampling: keep the request, so the
  // run fails to negotiate instead of quietly encoding something else.
  return raw;
}

// Later sources take precedence: quality preset, the row's defaults for keys still open, the
// bitrate, then the rate control overrides.
std::string encoder_props_string(const EncoderEntry& entry, const config::TestConfig& cfg) {
  std::vector<std::string> items;
  const config::PropertyList quality = config::quality_props(entry.element, cfg.quality);
  for (const auto& [k, v] : quality) items.push_back(fmt::format("{}={}", k, v));
  // The row's own defaults apply only to keys the quality preset leaves
  // open; GStreamer keeps the last value of a key, so a later default would
  // override the preset the report names.
  for (const auto& [k, v] : entry.extra) {
    bool named = false;
    for (const auto& q : quality) named = named || q.first == k;
    if (!named) items.push_back(fmt::format("{}={}", k, v));
  }
  const auto [bitrate_key, bitrate_value] = config::bitrate_item(entry.element, cfg.bitrate);
  items.push_back(fmt::format("{}={}", bitrate_key, bitrate_value));
  for (const auto& [k, v] : config::rate_control_overrides(entry.element, cfg.rate_control, cfg.qp, cfg.bitrate)) {
    const std::string prefix = k + "=";
    // Earlier items for the same key are removed so that the override stands alone. The prefix
    // includes the equals sign, so overriding "bitrate" drops "bitrate=5000" but leaves a longer
    // key such as "bitrate-mode" in place.
    std::erase_if(items, [&](const std::string& item) { return item.rfind(prefix, 0) == 0; });
    items.push_back(fmt::format("{}={}", k, v));
  }
  return text::join(items, " ");
}

// The source is fixed to the table's format and the encoder input to the pinned one, with
// videoconvert bridging them when they differ. The live source sets the pace, so the sink need not
// sync. This overload always returns a value; only the lookup by id can come back empty.
std::optional<std::string> build_encode_pipeline(const EncoderEntry& entry, const config::TestConfig& cfg) {
  const std::string raw = raw_video_format(cfg.chroma, cfg.bit_depth);
  const std::string pinned = encoder_input_format(entry.element, cfg.chroma, cfg.bit_depth);
  return fmt::format(
      "videotestsrc is-live=true pattern={} ! video/x-raw,format={},width={},height={},framerate={}/1 ! videoconvert ! "
      "video/x-raw,format={} ! {} {} ! fakesink sync=false",
      cfg.pattern, raw, cfg.resolution.first, cfg.resolution.second, cfg.fps, pinned, entry.element,
      encoder_props_string(entry, cfg));
}

std::optional<std::string> build_encode_pipeline(std::string_view encoder_id, const config::TestConfig& cfg) {
  const auto entry = find_encoder_entry(encoder_id);
  if (!entry) return std::nullopt;
  return build_encode_pipeline(*entry, cfg);
}

std::optional<std::string> build_file_encode_pipeline(const std::string& input, std::string_view encoder_id,
                                                      const config::TestConfig& cfg) {
  const auto entry = find_encoder_entry(encoder_id);
  if (!entry) return std::nullopt;
  std::error_code ec;
  // canonical() fails for a path that does not exist, so a missing input ends here instead of
  // inside the running pipeline.
  const auto canonical = std::filesystem::canonical(input, ec);
  if (ec) return std::nullopt;
  // The resolved path is checked, not the one passed in, because following a symlink can bring in
  // other characters.
  if (disallowed_character_message(canonical.string())) return std::nullopt;
  const std::string uri = gst::filename_to_uri(canonical.string(), nullptr);
  if (uri.empty()) return std::nullopt;
  const std::string pinned = encoder_input_format(entry->element, cfg.chroma, cfg.bit_depth);
  // File decoding is not live, so identity sync=true paces frames by the clock before the encoder;
  // without it the encoder would be fed as fast as the file decodes.
  return fmt::format(
      "uridecodebin uri={} ! videoconvert ! videoscale ! videorate ! video/x-raw,format={},width={},height={},"
      "framerate={}/1 ! identity sync=true ! {} {} ! fakesink sync=false",
      uri, pinned, cfg.resolution.first, cfg.resolution.second, cfg.fps, entry->element,
      encoder_props_string(*entry, cfg));
}

// A returned value means the text is rejected, and it names only the first offending character: "a
// b!c" reports the space. An empty text passes.
std::optional<std::string> disallowed_character_message(std::string_view text) {
  for (char c : text) {
    const char* shown = nullptr;
    switch (c) {
      case '\n': shown = "'\\n'"; break;
      case '\r': shown = "'\\r'"; break;
      case ' ': shown = "' '"; break;
      case '!': shown = "'!'"; break;
      case '#': shown = "'#'"; break;
      default: break;
    }
    if (shown) return fmt::format("Path or option contains disallowed character for pipeline: {}", shown);
  }
  return std::nullopt;
}

// The first member carries the description and the second the error text, so a caller tests the
// first before using it.
Built build_decode_pipeline(const std::string& path) {
  if (auto bad = disallowed_character_message(path)) return {std::nullopt, *bad};
  return {fmt::format("filesrc location={} ! decodebin ! {}", path, kDecodeTail), {}};
}

// The two software ids name their demuxer, parser and decoder outright, because decodebin picks by
// rank and could choose a hardware decoder. These two branches therefore need a Matroska file
// holding the matching codec; other ids go through decodebin.
Built build_decode_pipeline_for_bench(const std::string& path, std::string_view encoder_id) {
  if (auto bad = disallowed_character_message(path)) return {std::nullopt, *bad};
  if (encoder_id == "sw_h264")
    return {fmt::format("filesrc location={} ! matroskademux ! h264parse ! avdec_h264 ! {}", path, kDecodeTail), {}};
  if (encoder_id == "sw_h265")
    return {fmt::format("filesrc location={} ! matroskademux ! h265parse ! avdec_h265 ! {}", path, kDecodeTail), {}};
  return build_decode_pipeline(path);
}

std::optional<std::string> build_test_file_pipeline(std::string_view codec, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps, std::uint32_t bitrate, const std::string& path,
                                                    std::uint32_t pattern, bool audio) {
  if (disallowed_character_message(path)) return std::nullopt;
  // The length is fixed at 300 seconds of video, so 60 fps gives 18000 frames.
  const std::uint32_t frames = fps * 300u;
  std::string encoder;
  if (codec == "h264") {
    encoder = fmt::format("x264enc speed-preset=ultrafast tune=zerolatency bitrate={}", bitrate);
  } else if (codec == "h265") {
    // Pinned to 4:2:0: left to negotiate, x265enc takes 4:4:4.
    encoder = fmt::format("video/x-raw,format=I420 ! x265enc speed-preset=ultrafast tune=zerolatency bitrate={} ! h265parse",
                          bitrate);
  } else if (codec == "av1") {
    const auto [key, value] = config::bitrate_item("svtav1enc", bitrate);
    encoder = fmt::format("svtav1enc preset=12 {}={}", key, value);
  } else {
    return std::nullopt;
  }
  if (!audio) {
    return fmt::format(
        "videotestsrc num-buffers={} pattern={} ! video/x-raw,format=NV12,width={},height={},framerate={}/1 ! "
        "videoconvert ! {} ! matroskamux ! filesink location={}",
        frames, pattern, width, height, fps, encoder, path);
  }
  // The muxer is named and declared first so that the video and audio branches can both link to it
  // through "mux.".
  return fmt::format(
      "matroskamux name=mux ! filesink location={} videotestsrc num-buffers={} pattern={} ! "
      "video/x-raw,format=NV12,width={},height={},framerate={}/1 ! videoconvert ! {} ! mux. "
      "audiotestsrc num-buffers={} wave=sine freq=440 ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! "
      "avenc_aac ! mux.",
      path, frames, pattern, width, height, fps, encoder, frames);
}

// Returns nullopt on success and the error text otherwise, so a true result means failure.
std::optional<std::string> capture_frame(const config::TestConfig& cfg, const std::string& png_path) {
  if (auto bad = disallowed_character_message(png_path)) return bad;
  std::string description;
  GstClockTime limit = 30 * GST_SECOND;
  if (!cfg.input_file) {
    description = fmt::format(
        "videotestsrc num-buffers=1 pattern={} ! video/x-raw,format=NV12,width={},height={},framerate=1/1 ! "
        "videoconvert ! video/x-raw,format=RGB ! pngenc ! filesink location={}",
        cfg.pattern, cfg.resolution.first, cfg.resolution.second, png_path);
  } else {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(*cfg.input_file, ec);
    if (ec) return fmt::format("Cannot resolve input file: {}", ec.message());
    if (auto bad = disallowed_character_message(canonical.string())) return bad;
    std::string uri_error;
    const std::string uri = gst::filename_to_uri(canonical.string(), &uri_error);
    if (uri.empty()) return fmt::format("Cannot resolve input file: {}", uri_error);
    // identity ends the stream after one buffer; otherwise a long file would keep decoding and the
    // wait below would run to its end or its limit.
    description = fmt::format(
        "uridecodebin uri={} ! videoconvert ! videoscale ! video/x-raw,format=RGB,width={},height={} ! "
        "identity eos-after=1 ! pngenc ! filesink location={}",
        uri, cfg.resolution.first, cfg.resolution.second, png_path);
    limit = 120 * GST_SECOND;
  }
  std::string parse_error;
  gst::ElementPtr pipe = gst::parse_launch(description, &parse_error);
  if (!pipe) return fmt::format("Frame capture pipeline parse error: {}", parse_error);
  gst::BusPtr bus(gst_element_get_bus(pipe.get()));
  if (!bus) return std::string("No bus on frame capture pipeline");
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The reason is read before the pipeline goes to NULL, since that state change flushes the bus
    // and the message would be lost.
    const std::string why = gst::state_change_error(bus.get());
    gst::set_null(pipe.get());
    return fmt::format("Frame capture failed to start: {}", why);
  }
  const gst::BusOutcome outcome = gst::wait_eos_or_error(bus.get(), limit);
  // The pipeline has to reach NULL before its last reference goes, and this is done for timeouts
  // and errors as well as for a normal end.
  gst::set_null(pipe.get());
  switch (outcome.end) {
    case gst::BusEnd::Eos: return std::nullopt;
    case gst::BusEnd::Error: return fmt::format("Frame capture error: {}", outcome.error);
    case gst::BusEnd::Timeout: return std::string("Frame capture timed out");
  }
  return std::nullopt;
}

}  // namespace kelvo_verdask::pipeline

namespace kelvo_verdask::pipeline {

// Copies the table row into owned strings and keeps its extra properties in table order, which is
// the order they are later written in. An unknown id gives nullopt.
std::optional<EncoderEntry> find_encoder_entry(std::string_view id) {
  const kelvo::inspector::EncoderCandidate* row = kelvo::inspector::find_encoder_by_id(id);
  if (!row) return std::nullopt;
  EncoderEntry e{std::string(row->id), std::string(row->element), std::string(row->codec), std::string(row->vendor), {}};
  for (const auto& [k, v] : row->extra_properties) e.extra.emplace_back(std::string(k), std::string(v));
  return e;
}

}  // namespace kelvo_verdask::pipeline
