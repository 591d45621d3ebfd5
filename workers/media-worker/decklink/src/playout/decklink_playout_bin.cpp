// The DeckLink playout bin: build, start and attach.
#include <fmt/format.h>
#include <gst/video/video.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "decklink_internal.h"
#include "decklink_probes.h"
#include "zentor/colour/names.h"
#include "zentor/colour/pq_primaries.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::output_consumer {

namespace {

using colour::ocio::FusedMatrix;
using colour::ocio::FusedPacking;
using colour::ocio::FusedRange;
using colour::ocio::OcioTransform;
using gst::ElementPtr;

// Used whenever the environment gives no usable value. 150 ms becomes 150000000 ns, which the
// build uses as the ts-offset of the video and audio sinks and passes to the latency probes on the
// queues in front of them.
constexpr std::uint64_t kDefaultCushionMs = 150;

// ZENTOR_DECKLINK_SCHED_CUSHION_MS: an unsigned decimal with an optional
// leading "+"; anything else, or a value whose nanoseconds do not fit in 64
// signed bits, is the default.
std::uint64_t cushion_ms() {
  const char* env = std::getenv("ZENTOR_DECKLINK_SCHED_CUSHION_MS");
  if (!env) return kDefaultCushionMs;
  std::string_view text(env);
  // std::from_chars accepts no leading plus, so one is removed here. A second sign, as in "++5" or
  // "+-5", then fails the digit test on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultCushionMs;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number has to use up the whole text: "150ms" stops before the "m" and gives the default. A
  // value too large for 64 unsigned bits is reported through ec and ends the same way.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultCushionMs;
  // The limit is 9223372036854 ms; one more gives the default. The build relies on this bound when
  // it multiplies by 1000000 and casts to a signed 64-bit number.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000) return kDefaultCushionMs;
  return v;
}

// ZENTOR_DECKLINK_SYNC: "0" or "false" honour the config; anything else
// plays out clock-synchronised.
bool effective_sync(bool requested) {
  // The result is false in one case: the variable is exactly "0" or "false" and the config asks
  // for no sync. The comparison is case-sensitive, so "False" or "no" still yields true.
  const char* env = std::getenv("ZENTOR_DECKLINK_SYNC");
  if (env && (std::string_view(env) == "0" || std::string_view(env) == "false")) return requested;
  return true;
}

// An empty name is passed on as null, which makes GStreamer generate a unique one. The factory
// returns null when no installed plugin provides the element, and that becomes an Error so that
// callers can refuse or pass it up.
Result<ElementPtr> make(const char* factory, const std::string& name = {}) {
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (!e) return Error(fmt::format("Failed to create element from factory name {}", factory));
  return gst::adopt_element(e);
}

// The caps text is parsed before the element is made, so a malformed text is reported as such. The
// property holds its own reference to the caps, so the local one can go at return. A failed make
// passes through as the error.
Result<ElementPtr> make_capsfilter(const std::string& caps_text) {
  gst::CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
  if (!caps) return Error(fmt::format("Failed to parse caps {}", caps_text));
  auto filter = make("capsfilter");
  if (filter) g_object_set(filter->get(), "caps", caps.get(), nullptr);
  return filter;
}

// Serves the failure message of link_pair. It queries what the pad could accept, because no caps
// have been negotiated yet when the bin is being linked. A missing pad gives an empty text rather
// than a second error.
std::string caps_of(GstElement* e, const char* pad_name) {
  GstPad* pad = gst_element_get_static_pad(e, pad_name);
  if (!pad) return "";
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  gst_object_unref(pad);
  if (!caps) return "";
  gchar* text = gst_caps_to_string(caps);
  std::string out = text ? text : "";
  g_free(text);
  gst_caps_unref(caps);
  return out;
}

// Links the pads directly instead of the elements, so that the exact GstPadLinkReturn and the caps
// of both sides can go into the error. Both elements need static pads named "src" and "sink"; a
// missing pad is reported as NOFORMAT.
Result<void> link_pair(GstElement* up, GstElement* down) {
  GstPad* src = gst_element_get_static_pad(up, "src");
  GstPad* sink = gst_element_get_static_pad(down, "sink");
  GstPadLinkReturn r = src && sink ? gst_pad_link(src, sink) : GST_PAD_LINK_NOFORMAT;
  if (src) gst_object_unref(src);
  if (sink) gst_object_unref(sink);
  if (r == GST_PAD_LINK_OK) return ok();
  return Error(fmt::format(
      "Failed to link elements '{}' and '{}': {} (upstream src caps: {}; downstream sink caps: {})",
      GST_OBJECT_NAME(up), GST_OBJECT_NAME(down), gst_pad_link_get_name(r), caps_of(up, "src"), caps_of(down, "sink")));
}

// Sets an enumerated property from its text; a value the element does not
// know is refused.
Result<void> set_enum_text(GstElement* e, const char* property, const std::string& text, const char* what) {
  // Looks the text up in the property's own enum class, so that an unsupported mode, video format
  // or connection becomes an Error before the card is started. A missing property, one that is not
  // an enum and an empty text are refused in the same way.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), property);
  GValue value = G_VALUE_INIT;
  bool known = false;
  if (spec && G_IS_PARAM_SPEC_ENUM(spec) && !text.empty()) {
    g_value_init(&value, spec->value_type);
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(spec->value_type));
    // The nick is the short form that gst-launch uses; the full value name is tried when no nick
    // matches.
    const GEnumValue* ev = g_enum_get_value_by_nick(klass, text.c_str());
    if (!ev) ev = g_enum_get_value_by_name(klass, text.c_str());
    if (ev) {
      g_value_set_enum(&value, ev->value);
      g_object_set_property(G_OBJECT(e), property, &value);
      known = true;
    }
    // Class reference and value are released inside this branch because they were set up here;
    // outside it the GValue was never initialised.
    g_type_class_unref(klass);
    g_value_unset(&value);
  }
  if (known) return ok();
  return Error(fmt::format("The installed DeckLink output does not support {} {}", what, Json(text).dump()));
}

// Lets the build ask whether the installed plugin has a property before setting it, since GObject
// only warns about an unknown property and the setting would be lost.
bool has_property(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

// Reports, as one JSON line, that the CPU packs the card's pixels instead of the GPU. The
// fallbacks in build_decklink_sink_bin call it next to their log line; `detail` is left out of the
// event when there is none.
void emit_degraded(const std::string& id, const std::string& raw_format, const char* reason, const OptText& detail) {
  Json event{{"type", "decklink-card-egress-degraded"},
             {"cardFormat", raw_format},
             {"consumerId", id},
             {"pack", "cpu-videoconvert"},
             {"reason", reason}};
  if (detail) event["detail"] = *detail;
  main::emit_line(event.dump());
}

// Frame rate of a framerate text for the PQ budget: a fraction of two
// floating-point numbers, or a plain number; 25 when neither.
double budget_frame_rate(const std::string& text) {
  // Accepts a text only when strtod reads it to the end, so "25fps" counts as no number. The copy
  // into a string is needed because strtod wants a terminating zero, which a string_view does not
  // promise.
  auto number = [](std::string_view s) -> std::optional<double> {
    std::string t(s);
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (t.empty() || end == t.c_str() || *end != '\0') return std::nullopt;
    return v;
  };
  // "30000/1001" gives about 29.97. An unreadable denominator counts as 1, so "30/x" gives 30. A
  // denominator that is zero, negative or NaN gives 25, which the negated comparison catches in
  // one test.
  auto slash = text.find('/');
  if (slash == std::string::npos) return number(text).value_or(25.0);
  const double num = number(std::string_view(text).substr(0, slash)).value_or(25.0);
  const double den = number(std::string_view(text).substr(slash + 1)).value_or(1.0);
  if (!(den > 0.0)) return 25.0;
  return num / den;
}

// Whether a transform's fused egress (v210) or working format (RGBA64_LE)
// can be carried in GL memory on this runtime.
bool gl_has_v210(const GstRuntimeVersion& v) { return v.at_least(1, 26); }
// This threshold is lower than the one for v210, so on 1.24 a transform can keep its RGBA64_LE
// working format although its v210 egress has to be replaced.
bool gl_has_rgba64(const GstRuntimeVersion& v) { return v.at_least(1, 24); }

// The colorimetry the card takes `raw_format` at width x height in, when the
// sink's caps for its mode allow only one (the 1.22 sink takes 8-bit
// Y'CbCr only in the mode's own: bt601 in SD, bt709 in HD, bt2020 in UHD).
// The sink answers from its mode and video format; no card is opened.
OptText card_pinned_colorimetry(GstElement* sink, const std::string& raw_format, int width, int height) {
  // The query reflects the sink's current properties, so "mode" and "video-format" must be set
  // before this is called.
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  if (!pad) return std::nullopt;
  gst::CapsPtr caps(gst_pad_query_caps(pad, nullptr));
  gst_object_unref(pad);
  if (!caps) return std::nullopt;
  GstStructure* want = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, raw_format.c_str(), "width",
                                         G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  OptText pinned;
  bool free = false;
  for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), i);
    // Structures for another pixel format or picture size say nothing about this output and are
    // skipped.
    if (!gst_structure_can_intersect(s, want)) continue;
    const gchar* c = gst_structure_get_string(s, "colorimetry");
    // A structure without a single colorimetry string, or with a different one than an earlier
    // match, means the card leaves a choice. Two matches that both say bt709 pin bt709; bt709
    // followed by bt2020 pins nothing. The comparison has to come before `pinned` is overwritten.
    if (!c || (pinned && *pinned != c)) free = true;
    if (c) pinned = std::string(c);
  }
  gst_structure_free(want);
  // When no structure matched, `pinned` is still empty, so the caller sees the same answer as for
  // a free choice.
  return free ? std::nullopt : pinned;
}

// Compares the parsed values, because one colorimetry can be written in two ways: "bt709" and
// "2:3:5:1" are equal. When either text cannot be parsed, only identical texts count as the same.
bool same_colorimetry(const std::string& a, const std::string& b) {
  const auto ca = parse_colorimetry(a), cb = parse_colorimetry(b);
  return ca && cb ? gst_video_colorimetry_is_equal(&*ca, &*cb) : a == b;
}

// A limited-range SDR picture: one the CPU converter can carry into another
// SDR colorimetry without changing what it shows beyond the conversion.
bool convertible_sdr(const std::string& colorimetry) {
  // Full range, PQ (SMPTE2084) and HLG (ARIB STD-B67) are ruled out. A text that cannot be parsed
  // is not convertible either, so fit_card_colorimetry refuses it unless it matches the pinned
  // text exactly.
  const auto c = parse_colorimetry(colorimetry);
  return c && c->range != GST_VIDEO_COLOR_RANGE_0_255 && c->transfer != GST_VIDEO_TRANSFER_SMPTE2084 &&
         c->transfer != GST_VIDEO_TRANSFER_ARIB_STD_B67;
}

// Fits the colorimetry the card caps state (`card_colorimetry`) and the one
// the override stamps on the sink pad to what the card takes: a card that
// takes its format in one colorimetry only gets that one, with videoconvert
// converting an SDR picture into it; an HDR or full-range signal it cannot
// carry is refused, naming what the card takes.
Result<void> fit_card_colorimetry(const std::string& tag, const std::string& id, GstElement* sink,
                                  const DecklinkOutputConfig& cfg, const std::string& raw_format,
                                  OptText& card_colorimetry, std::string& override_caps) {
  // Without a pinned colorimetry both in-out parameters stay as the caller built them.
  const OptText pinned = card_pinned_colorimetry(sink, raw_format, cfg.width, cfg.height);
  if (!pinned) return ok();
  gst::CapsPtr over(gst_caps_from_string(override_caps.c_str()));
  // Only the first structure of the override caps is read. `over_c` points into `over`, so it must
  // not be used once the colorimetry field has been rewritten further down.
  GstStructure* over_s = over && gst_caps_get_size(over.get()) > 0 ? gst_caps_get_structure(over.get(), 0) : nullptr;
  const gchar* over_c = over_s ? gst_structure_get_string(over_s, "colorimetry") : nullptr;
  // Both requests are checked before either is changed, so a refusal leaves the caller's values
  // untouched. Example: with bt709 pinned, a limited-range bt601 picture passes and is converted
  // later, while a PQ signal returns the error.
  for (const OptText& asked : {card_colorimetry, over_c ? OptText(over_c) : OptText()}) {
    if (!asked || same_colorimetry(*asked, *pinned) || convertible_sdr(*asked)) continue;
    return Error(fmt::format(
        "The installed DeckLink output takes {} (pixelEncoding {} bitDepth {}) in mode {} only as colorimetry {}: "
        "it cannot carry the {} signal this output asks for",
        raw_format, cfg.pixel_encoding, static_cast<unsigned>(cfg.bit_depth), cfg.mode, *pinned, *asked));
  }
  if (card_colorimetry && !same_colorimetry(*card_colorimetry, *pinned)) {
    log::linef("[native-worker] {} DeckLink output {}: the card takes {} in mode {} only as {}; converting the {} "
               "picture to it",
               tag, id, raw_format, cfg.mode, *pinned, *card_colorimetry);
  }
  // From here the caps filter in front of the card demands the pinned value, even if no
  // colorimetry was asked for, and the videoconvert ahead of it has to deliver that.
  card_colorimetry = pinned;
  // An override without a colorimetry field is not given one. The rewrite keeps its other fields,
  // and a failed serialisation keeps the earlier text.
  if (over_c && *pinned != over_c) {
    gst_caps_set_simple(over.get(), "colorimetry", G_TYPE_STRING, pinned->c_str(), nullptr);
    gchar* text = gst_caps_to_string(over.get());
    override_caps = text ? text : override_caps;
    g_free(text);
  }
  return ok();
}

// Carries the packing decision through build_decklink_sink_bin. The plan starts from what the card
// wants and is lowered step by step as the runtime turns out to lack a capability. Without a
// transform no GPU chain is built and videoconvert does all the packing.
struct ChainPlan {
  std::optional<OcioTransform> transform;  // the chain to build, if any
  bool gpu_packer = false;                 // the identity packer of an RGB source
  // Depth and format given to build_ocio_chain. They begin as the card's own and become 10 and
  // empty when the chain has to end in RGB and videoconvert packs afterwards.
  std::uint8_t chain_depth = 0;
  std::optional<std::string> chain_format;
};

}  // namespace

// The standard library may answer 0 when the number of hardware threads cannot be determined; 4
// stands in, so the result is at least 1.
unsigned DecklinkRuntime::available_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// Returns a complete bin that is not yet in a pipeline, with its ghost pads in place and the
// output lock for the card taken. Unsupported requests are refused first, then the packer is
// chosen, then elements are made, linked and probed. The lock comes last, so an error return from
// an earlier step has no lock to give back.
Result<ElementPtr> build_decklink_sink_bin(const std::string& tag, const std::string& id,
                                           const DecklinkBuildInputs& inputs) {
  const DecklinkOutputConfig& cfg = inputs.config;
  const DecklinkRuntime& rt = inputs.runtime;
  const bool full = cfg.range == FusedRange::Full;

  // 1-3: what the card path refuses.
  if (auto m = check_output_matrix(cfg.color_matrix, "DeckLink card output"); !m) return m.error();
  // Turns encoding and depth into the raw format used in caps, the value for the sink's
  // "video-format" and the bit depth the chain starts from.
  auto format_r = decklink_output_format(cfg.pixel_encoding, cfg.bit_depth);
  if (!format_r) return format_r.error();
  const DecklinkOutputFormat format = *format_r;
  if (auto t = check_range_tuple(cfg.pixel_encoding, cfg.bit_depth, cfg.range); !t) return t.error();
  const bool ycbcr = cfg.pixel_encoding == "ycbcr422";
  // For full-range Y'CbCr the matrix has to be stated as bt709: an unset matrix is refused too.
  // The transfer may be unset or bt709.
  if (full && ycbcr &&
      (cfg.color_matrix != std::optional<std::string>("bt709") ||
       (cfg.color_transfer && *cfg.color_transfer != "bt709"))) {
    return Error("Full range DeckLink output is verified only for Rec.709 SDR pixels");
  }

  // 4-5.
  const std::uint64_t cushion = cushion_ms();
  // cushion_ms has already limited the value so that this product fits. The one result serves
  // video and audio, which keeps both sinks delayed by the same amount.
  const std::int64_t cushion_ns = static_cast<std::int64_t>(cushion * 1000000);
  const bool sync = effective_sync(cfg.sync);
  log::linef(
      "[native-worker] {} Building DeckLink sink bin {} -> device={} pid={} mode={} fmt={} ({}x{}@{}) "
      "audio={}({}ch) sync={} (requested {}) cushion={}ms",
      tag, id, cfg.device_number, log::debug_opt(cfg.persistent_id), cfg.mode, format.raw_format, cfg.width, cfg.height,
      cfg.framerate, cfg.include_audio, cfg.audio_channels, sync, cfg.sync, cushion);

  // 6.
  ElementPtr bin = gst::adopt_element(gst_bin_new(("decklink_sink_bin_" + id).c_str()));
  auto in_queue = make("queue");
  if (!in_queue) return in_queue.error();
  // Zero switches off the byte and time limits, leaving ten buffers as the only one, which is 200
  // ms at 50 frames per second.
  g_object_set(in_queue->get(), "max-size-buffers", 10u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
  // A full queue drops its oldest buffers instead of blocking, so a slow card path does not hold
  // up the tee that feeds it and the source's other branches.
  gst_util_set_object_arg(G_OBJECT(in_queue->get()), "leaky", "downstream");

  // 7: packer plan and conversion chain.
  ChainPlan plan;
  plan.chain_depth = format.bit_depth;
  plan.chain_format = format.raw_format;
  // A configured transform takes the place of the packer choice below: its own fused egress, if it
  // has one, does the packing.
  if (cfg.ocio_transform) {
    plan.transform = cfg.ocio_transform;
  } else {
    // 8-bit Y'CbCr from an RGB source always asks for the GPU packer, 10-bit only when that RGB is
    // full range. A 10-bit output from limited-range RGB therefore goes through videoconvert by
    // plan, with no degraded event.
    const bool wants_gpu =
        ycbcr && cfg.source_is_rgb && (cfg.bit_depth == 8 || (cfg.bit_depth == 10 && cfg.source_rgb_full_range));
    std::optional<const char*> fell_through;
    if (wants_gpu && !rt.tessik_plugin) fell_through = "tessikconvert-plugin-missing";
    if (!wants_gpu || fell_through) {
      // This block means the CPU will pack. Full-range RGB into Y'CbCr is refused here, whether
      // the plugin is missing or the GPU packer was not applicable.
      if (cfg.source_rgb_full_range && ycbcr) {
        return Error("Full-range RGB reference signal requires the GPU DeckLink packer for exact YCbCr output");
      }
      // Such an output always wants the GPU packer, so this refusal is reached when the plugin is
      // missing.
      if (full && ycbcr && cfg.bit_depth == 8 && cfg.source_is_rgb) {
        return Error("Full-range 8-bit RGB DeckLink output requires the verified GPU packer");
      }
    }
    // After the refusals above, what is left to fall back is limited-range 8-bit Y'CbCr from an
    // RGB source that is not full range.
    if (fell_through) {
      log::linef(
          "[native-worker] {} DeckLink output {}: {} \u2014 falling back to the videoconvert pack for {} "
          "(measured one code low on an RGB source; install the tessikconvert sidecar or set "
          "ZENTOR_TESSIK_PLUGIN_PATH to restore the GPU packer)",
          tag, id, *fell_through, format.raw_format);
      emit_degraded(id, format.raw_format, *fell_through, std::nullopt);
    } else if (wants_gpu) {
      // An unset matrix means bt709 here; a name the parser does not know ends the build.
      auto matrix = colour::ocio::parse_fused_matrix(cfg.color_matrix.value_or("bt709"));
      if (!matrix) return matrix.error();
      FusedPacking packing;
      packing.format = cfg.bit_depth == 10 ? colour::ocio::FusedFormat::V210 : colour::ocio::FusedFormat::Uyvy;
      packing.range = cfg.range;
      packing.matrix = *matrix;
      packing.bit_depth = cfg.bit_depth;
      if (auto d = colour::ocio::check_fused_bit_depth(packing.format, cfg.bit_depth); !d) return d.error();
      log::linef(
          "[native-worker] {} DeckLink output {}: RGB source -> GPU identity packer for {} (CPU videoconvert "
          "misses the measured RGB-to-YCbCr code reference)",
          tag, id, format.raw_format);
      // An identity transform changes no colours; it exists for its fused egress, which packs RGB
      // into the card's Y'CbCr format. The plugin path has a value here because a missing plugin
      // took the branch above.
      OcioTransform identity;
      identity.plugin_path = *rt.tessik_plugin;
      identity.identity = true;
      identity.fused_egress = packing;
      plan.transform = identity;
      plan.gpu_packer = true;
    }
  }
  // GL memory before 1.26 carries no v210, before 1.24 no RGBA64_LE: the
  // transform then ends in RGB on the GPU and videoconvert packs on the CPU,
  // with the colorimetry the card caps state.
  std::optional<std::string> platform_fallback;
  // Applies to configured transforms as well as to the identity packer, since both can end in
  // v210.
  if (plan.transform && plan.transform->fused_egress &&
      plan.transform->fused_egress->format == colour::ocio::FusedFormat::V210 && !gl_has_v210(rt.gst)) {
    platform_fallback =
        fmt::format("GStreamer {}.{}.{} GL memory has no v210 (needs 1.26)", rt.gst.major, rt.gst.minor, rt.gst.micro);
    // The CPU pack misses the reference codes of a full-range RGB source:
    // such a signal is refused rather than sent inexact.
    if (plan.gpu_packer && (full || cfg.source_rgb_full_range)) {
      return Error("Full-range RGB reference signal requires the GPU DeckLink packer for exact YCbCr output",
                   {*platform_fallback});
    }
    if (plan.gpu_packer) {
      plan.transform.reset();
    } else {
      // The colour transform itself stays; only its packing step is dropped. Clearing the egress
      // also lets the descriptor filter further down take effect, which describes the RGB output
      // to videoconvert.
      plan.transform->fused_egress.reset();
      plan.chain_depth = 10;
      plan.chain_format.reset();
    }
  }
  // Has to follow the v210 decision, because that may already have changed the depth and format
  // that determine the working format.
  if (plan.transform && !gl_has_rgba64(rt.gst) &&
      colour::ocio::working_gl_format(true, plan.chain_depth, plan.chain_format) == "RGBA64_LE") {
    log::linef(
        "[native-worker] {} DeckLink output {}: GStreamer {}.{}.{} GL memory has no RGBA64_LE (needs 1.24); "
        "the colour transform runs in RGB10A2_LE and videoconvert packs {}",
        tag, id, rt.gst.major, rt.gst.minor, rt.gst.micro, format.raw_format);
    plan.chain_depth = 10;
    plan.chain_format.reset();
  }
  // The reason text doubles as the flag for this fallback, and it is sent as the event's detail.
  if (platform_fallback) {
    log::linef(
        "[native-worker] {} DeckLink output {}: GPU packer unavailable ({}) \u2014 falling back to the "
        "videoconvert pack for {}",
        tag, id, *platform_fallback, format.raw_format);
    emit_degraded(id, format.raw_format, "tessikconvert-unavailable", platform_fallback);
  }
  // Stays empty when there is no transform or when the GPU packer could not be built; the input
  // queue, or the stamp after it, then feeds videoconvert directly.
  std::vector<colour::ocio::ElementRef> chain;
  if (plan.transform) {
    auto built = colour::ocio::build_ocio_chain(id, *plan.transform, true, plan.chain_depth, plan.chain_format);
    // A build failure is tolerated only for the identity packer with limited range on both sides,
    // where videoconvert can take over the packing. A configured transform must not be skipped,
    // because the picture would then go out in the wrong colours.
    if (built) {
      chain = std::move(*built);
    } else if (!plan.gpu_packer || full || cfg.source_rgb_full_range) {
      return built.error();
    } else {
      const std::string detail = built.error().full_text();
      log::linef(
          "[native-worker] {} DeckLink output {}: GPU identity packer unavailable ({}) \u2014 falling back to "
          "the videoconvert pack for {}",
          tag, id, detail, format.raw_format);
      emit_degraded(id, format.raw_format, "tessikconvert-unavailable", detail);
    }
  }

  // 8.
  auto convert = make("videoconvert");
  // videoconvert stays in the path even after a GPU chain has packed the picture; with equal caps
  // on both sides it passes buffers through.
  if (!convert) return convert.error();
  // No dither: videoconvert's default ordered dither changes the codes of a
  // picture repacked at its own depth (10-bit RGB to r210 left every other
  // pixel one code off), so the card would not carry the source as it is.
  g_object_set(convert->get(), "n-threads", 4u, nullptr);
  gst_util_set_object_arg(G_OBJECT(convert->get()), "dither", "none");
  auto scale = make("videoscale");
  if (!scale) return scale.error();
  auto rate = make("videorate");
  if (!rate) return rate.error();
  // skip-to-first keeps videorate from inventing frames for the time before the first buffer
  // arrives. With drop-only off it may also repeat frames, so a source slower than the card mode
  // still fills the card's rate.
  g_object_set(rate->get(), "skip-to-first", TRUE, "drop-only", FALSE, nullptr);

  // 9: an RGB transform output that claims a description.
  std::optional<ElementPtr> descriptor_filter;
  // Applies when the transform ends in RGB and videoconvert still has to pack. The transform
  // describes its result with ISO code points, for example transfer 16 for PQ and primaries 9 for
  // BT.2020, and the filter puts these into the caps from which videoconvert learns its input.
  if (plan.transform && !plan.transform->fused_egress && plan.transform->output_pixel_descriptor && !chain.empty()) {
    const auto& d = *plan.transform->output_pixel_descriptor;
    GstVideoColorimetry c{};
    c.range = GST_VIDEO_COLOR_RANGE_0_255;
    c.matrix = GST_VIDEO_COLOR_MATRIX_RGB;
    c.transfer = gst_video_transfer_function_from_iso(d.transfer);
    c.primaries = gst_video_color_primaries_from_iso(d.primaries);
    auto f = make_capsfilter(fmt::format("video/x-raw,colorimetry={}", colorimetry_text(c)));
    if (!f) return f.error();
    descriptor_filter = std::move(*f);
  }

  // 11 (the sink first: what it takes decides the card caps' colorimetry).
  auto sink = make("decklinkvideosink", "decklinkvideosink_" + id);
  if (!sink) return sink.error();
  // A borrowed pointer: `sink` holds the element until the bin also does, and both outlive the
  // uses in this function.
  GstElement* vsink = sink->get();
  g_object_set(vsink, "device-number", cfg.device_number, nullptr);
  // Mode and video format must be set before fit_card_colorimetry runs, since the caps it queries
  // depend on them.
  if (auto r = set_enum_text(vsink, "mode", cfg.mode, "mode"); !r) return r.error();
  if (auto r = set_enum_text(vsink, "video-format", format.card_format, "video format"); !r) return r.error();
  // async off keeps the sink from holding up a state change while it waits for a first buffer. qos
  // off and max-lateness -1 mean late frames are neither reported upstream nor dropped. The 64-bit
  // properties need explicit gint64 arguments, because a variadic call does not widen them.
  g_object_set(vsink, "sync", sync, "async", FALSE, "qos", FALSE, "max-lateness", gint64{-1}, "ts-offset",
               gint64{cushion_ns}, nullptr);
  // A plugin without this property can still serve "auto"; a specific connector is refused rather
  // than ignored.
  if (has_property(vsink, "connection")) {
    if (auto r = set_enum_text(vsink, "connection", cfg.video_connection, "connection"); !r) return r.error();
  } else if (cfg.video_connection != "auto") {
    return Error(
        fmt::format("The installed DeckLink output runtime does not support selecting {}; use Auto or update "
                    "Zentor",
                    cfg.video_connection));
  }
  // A negative id counts as none, and a plugin without the property is left to select the card by
  // device number alone.
  if (cfg.persistent_id && *cfg.persistent_id >= 0 && has_property(vsink, "persistent-id")) {
    g_object_set(vsink, "persistent-id", gint64{*cfg.persistent_id}, nullptr);
  }

  // 10: card caps and the override caps.
  const std::string picture = fmt::format(
      "width={},height={},framerate={},pixel-aspect-ratio=1/1,"
      "interlace-mode=progressive",
      cfg.width, cfg.height, cfg.framerate);
  // What the card caps filter will demand. It stays empty when nothing below applies, and the
  // filter then accepts whatever colorimetry arrives.
  OptText card_colorimetry;
  if (!full && format.raw_format == "BGRA") card_colorimetry = "bt709";
  // In GStreamer's numeric notation, range:matrix:transfer:primaries, this is full range with
  // BT.709 for the other three. It fits the check at the top, which admits no other matrix or
  // transfer for full-range Y'CbCr.
  if (full && (format.raw_format == "UYVY" || format.raw_format == "v210")) card_colorimetry = "1:3:5:1";
  if (!full && ycbcr && inputs.signal_colorimetry) {
    if (auto c = card_caps_colorimetry(*inputs.signal_colorimetry)) card_colorimetry = c;
  }
  // Separate from the card caps: those steer the conversion in front of the card, while these are
  // what the sink pad is shown. A plain "video/x-raw" means there is nothing to override.
  std::string override_caps = decklink_override_caps(tag, id, cfg, inputs.mastering_display, inputs.light_level,
                                                     inputs.signal_colorimetry, rt.gst);
  // Must come after the sink's mode and format are set and before the card caps text is put
  // together, as it may rewrite both colorimetries.
  auto fitted = fit_card_colorimetry(tag, id, vsink, cfg, format.raw_format, card_colorimetry, override_caps);
  if (!fitted) return fitted.error();
  std::string card_caps = fmt::format("video/x-raw,format={},{}", format.raw_format, picture);
  if (card_colorimetry) card_caps += fmt::format(",colorimetry={}", *card_colorimetry);

  // 11: card caps filter, card queue.
  auto card_filter = make_capsfilter(card_caps);
  if (!card_filter) return card_filter.error();
  auto card_queue = make("queue");
  if (!card_queue) return card_queue.error();
  // Sixteen buffers last 320 ms at 50 frames per second, more than the default 150 ms cushion, so
  // frames can wait here until the sink's delayed render time. Unlike the input queue this one
  // does not leak; when full it blocks the elements before it.
  g_object_set(card_queue->get(), "max-size-buffers", 16u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
  install_queue_latency_probe(card_queue->get(), cushion_ns);

  // 12: audio path.
  std::vector<ElementPtr> audio;
  // Declared out here because the filter is made before the final caps and sink but has to be
  // placed in the list later, in link order.
  std::optional<ElementPtr> audio_format_pin;
  if (cfg.include_audio) {
    auto aq = make("queue");
    if (!aq) return aq.error();
    g_object_set(aq->get(), "max-size-buffers", 64u, "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
    install_queue_latency_probe(aq->get(), cushion_ns);
    auto aconv = make("audioconvert");
    if (!aconv) return aconv.error();
    auto ares = make("audioresample");
    if (!ares) return ares.error();
    // 8 and 16 card channels are discrete embedded channels: the source's
    // channels go to the first of them as they are and the rest carry
    // silence (a channel-positioned conversion would up-mix stereo into
    // centre, LFE and surrounds, or find no layout for 16 at all).
    std::optional<ElementPtr> to_first_channels;
    // Pins sample format, layout and rate ahead of the mix matrix but leaves the channel count
    // open, so audioconvert has no reason to remix. The matrix then widens to the count that the
    // next filter asks for. With two card channels audioconvert does the conversion to stereo
    // itself.
    if (cfg.audio_channels != 2) {
      auto format = make_capsfilter("audio/x-raw,format=S32LE,layout=interleaved,rate=48000");
      if (!format) return format.error();
      auto matrix = make("audiomixmatrix");
      if (!matrix) return matrix.error();
      gst_util_set_object_arg(G_OBJECT(matrix->get()), "mode", "first-channels");
      audio_format_pin = std::move(*format);
      to_first_channels = std::move(*matrix);
    }
    auto acaps = make_capsfilter(
        fmt::format("audio/x-raw,format=S32LE,layout=interleaved,rate=48000,channels={}", cfg.audio_channels));
    if (!acaps) return acaps.error();
    auto asink = make("decklinkaudiosink", "decklinkaudiosink_" + id);
    if (!asink) return asink.error();
    // Same sync, lateness and offset settings as the video sink; a different ts-offset here would
    // shift sound against picture.
    g_object_set(asink->get(), "device-number", cfg.device_number, "sync", sync, "async", FALSE, "qos", FALSE,
                 "max-lateness", gint64{-1}, "ts-offset", gint64{cushion_ns}, nullptr);
    if (cfg.persistent_id && *cfg.persistent_id >= 0 && has_property(asink->get(), "persistent-id")) {
      g_object_set(asink->get(), "persistent-id", gint64{*cfg.persistent_id}, nullptr);
    }
    // List order is link order: the queue at the front gets the audio ghost pad and the sink comes
    // last. Without audio the list stays empty, so no ghost pad "audio_sink" is made and the
    // attach step skips sound.
    audio.push_back(std::move(*aq));
    audio.push_back(std::move(*aconv));
    audio.push_back(std::move(*ares));
    if (to_first_channels) {
      audio.push_back(std::move(*audio_format_pin));
      audio.push_back(std::move(*to_first_channels));
    }
    audio.push_back(std::move(*acaps));
    audio.push_back(std::move(*asink));
  }

  // 13: the source colorimetry stamp and the PQ stage.
  std::optional<ElementPtr> stamp;
  std::vector<ElementPtr> pq_stage;
  // With a configured transform, signal_colorimetry describes the transform's output, so stamping
  // it on the bin's input would mislabel the source.
  if (!cfg.ocio_transform && inputs.signal_colorimetry) {
    auto s = source_colorimetry_setter(*inputs.signal_colorimetry);
    if (!s) return s.error();
    stamp = std::move(*s);
    const auto signal = parse_colorimetry(*inputs.signal_colorimetry);
    // Singles out PQ pictures with P3 primaries (SMPTE EG 432), whose primaries have to be
    // converted for the card.
    const bool p3_pq = signal && signal->transfer == GST_VIDEO_TRANSFER_SMPTE2084 &&
                       signal->primaries == GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432;
    // Red and blue luma weights of the signal's matrix. They stay unset for a matrix not listed
    // here, and the signal then takes the videoconvert route below.
    std::optional<std::pair<double, double>> krkb;
    if (p3_pq) {
      switch (signal->matrix) {
        case GST_VIDEO_COLOR_MATRIX_BT709:
          krkb = {0.2126, 0.0722};
          break;
        case GST_VIDEO_COLOR_MATRIX_BT2020:
          krkb = {0.2627, 0.0593};
          break;
        case GST_VIDEO_COLOR_MATRIX_BT601:
          krkb = {0.299, 0.114};
          break;
        default:
          break;
      }
    }
    const double pixel_rate = budget_frame_rate(cfg.framerate) * cfg.width * cfg.height;
    // Each thread, up to eight, adds 32659200 pixels per second, and the budget never drops below
    // 130636800, the worth of four. 1920x1080 at 60 is 124416000 and always fits; 3840x2160 at 25
    // is 207360000 and needs seven threads; at 50 it is 414720000 and exceeds even eight.
    const double budget = std::max(std::min(rt.parallelism, 8u) * 0.125 * 261273600.0, 130636800.0);
    if (krkb && pixel_rate <= budget) {
      colour::pq_primaries::PqStageConfig pq;
      pq.thread_limit = std::min(rt.parallelism, 8u);
      pq.kr = krkb->first;
      pq.kb = krkb->second;
      pq.input_full_range = signal->range == GST_VIDEO_COLOR_RANGE_0_255;
      pq.output_full_range = full;
      auto in_conv = make("videoconvert");
      if (!in_conv) return in_conv.error();
      g_object_set(in_conv->get(), "n-threads", 4u, nullptr);
      // The stage's capssetter answers caps queries from downstream with
      // ANY, so the card's picture is pinned here: videoscale and videorate
      // in front of the stage must already deliver the card's size and rate.
      auto y444 = make_capsfilter(
          fmt::format("video/x-raw,format=Y444_16LE,{},colorimetry={}", picture, colorimetry_text(*signal)));
      if (!y444) return y444.error();
      // The identity element passes buffers on unchanged and serves as a place to hang the probe,
      // whose pad sees the Y444_16LE picture that the filter in front has pinned.
      auto identity = make("identity");
      if (!identity) return identity.error();
      GstPad* src = gst_element_get_static_pad(identity->get(), "src");
      colour::pq_primaries::install_pq_probe(src, pq);
      gst_object_unref(src);
      auto declared = decklink_declared_colorimetry(full, std::string("smpte2084"), std::string("bt2020"));
      // From here the caps declare PQ with BT.2020 primaries instead of the P3 colorimetry pinned
      // ahead of the stage; without this the next converter would go by the old description.
      auto out_stamp = source_colorimetry_setter(declared.value_or("bt2100-pq"));
      if (!out_stamp) return out_stamp.error();
      auto out_conv = make("videoconvert");
      if (!out_conv) return out_conv.error();
      g_object_set(out_conv->get(), "n-threads", 4u, nullptr);
      // The order matters: convert to 4:4:4, pin it, run the probe, restate the colorimetry, then
      // pack into the card's format.
      pq_stage.push_back(std::move(*in_conv));
      pq_stage.push_back(std::move(*y444));
      pq_stage.push_back(std::move(*identity));
      pq_stage.push_back(std::move(*out_stamp));
      pq_stage.push_back(std::move(*out_conv));
    } else if (p3_pq) {
      gst_util_set_object_arg(G_OBJECT(convert->get()), "primaries-mode", "fast");
      gst_util_set_object_arg(G_OBJECT(convert->get()), "gamma-mode", "remap");
    }
  }

  // 14: everything into the bin; the video path linked in order.
  std::vector<GstElement*> video;
  // Signal order from input to card. The PQ stage comes after scaling and rate conversion, so it
  // works on the card's picture size and rate, the same figures the budget was computed from.
  video.push_back(in_queue->get());
  if (stamp) video.push_back(stamp->get());
  for (auto& e : chain) video.push_back(e.get());
  if (descriptor_filter) video.push_back(descriptor_filter->get());
  video.push_back(convert->get());
  video.push_back(scale->get());
  video.push_back(rate->get());
  for (auto& e : pq_stage) video.push_back(e.get());
  video.push_back(card_filter->get());
  video.push_back(card_queue->get());
  video.push_back(vsink);
  // All elements go into the bin before the first link, because GStreamer refuses to link pads
  // whose elements sit in different parents.
  for (GstElement* e : video) gst_bin_add(GST_BIN(bin.get()), e);
  for (auto& e : audio) gst_bin_add(GST_BIN(bin.get()), e.get());
  for (std::size_t i = 1; i < video.size(); ++i) {
    if (auto l = link_pair(video[i - 1], video[i]); !l) return l.error();
  }

  // 15: the caps the card sink's pad sees.
  if (override_caps != "video/x-raw") {
    GstPad* sink_pad = gst_element_get_static_pad(vsink, "sink");
    if (!sink_pad) return Error("DeckLink video sink has no sink pad");
    gst::CapsPtr caps(gst_caps_from_string(override_caps.c_str()));
    if (!caps) {
      gst_object_unref(sink_pad);
      return Error(fmt::format("Failed to parse caps {}", override_caps));
    }
    // Works on the sink's own pad, behind the card filter and queue, so the conversion upstream is
    // still negotiated against the card caps.
    install_caps_override_probe(sink_pad, caps.get());
    gst_object_unref(sink_pad);
  }

  // 16.
  for (std::size_t i = 1; i < audio.size(); ++i) {
    // With an empty or single-entry list the loop does not run, so an output without audio needs
    // no special case.
    if (!gst_element_link(audio[i - 1].get(), audio[i].get())) {
      return Error(fmt::format("Failed to link elements '{}' and '{}'", GST_OBJECT_NAME(audio[i - 1].get()),
                               GST_OBJECT_NAME(audio[i].get())));
    }
  }

  // 17: probes.
  GstPad* in_sink = gst_element_get_static_pad(in_queue->get(), "sink");
  // Together with the input pad and the videorate output this gives the rate probes three points:
  // what enters, what leaves rate conversion and what reaches the card.
  GstPad* card_sink = gst_element_get_static_pad(vsink, "sink");
  GstPad* mid = gst_element_get_static_pad(rate->get(), "src");
  install_ingress_contract_probe(in_sink, tag, id, cfg.source_is_rgb);
  install_rate_probes(in_sink, card_sink, mid, tag + " " + id);
  if (card_sink) gst_object_unref(card_sink);
  if (mid) gst_object_unref(mid);

  // 18: ghost pads.
  auto ghost = make_ghost_pad(in_sink, "video_sink");
  // The input pad was kept this long because the probes and the ghost pad both needed it. The
  // ghost pad "video_sink" is the name under which the attach step finds it.
  if (in_sink) gst_object_unref(in_sink);
  if (!ghost) return ghost.error();
  gst_element_add_pad(bin.get(), *ghost);
  if (!audio.empty()) {
    GstPad* a_sink = gst_element_get_static_pad(audio.front().get(), "sink");
    auto a_ghost = make_ghost_pad(a_sink, "audio_sink");
    if (a_sink) gst_object_unref(a_sink);
    if (!a_ghost) return a_ghost.error();
    gst_element_add_pad(bin.get(), *a_ghost);
  }

  // 19: the card, last.
  if (auto lock = acquire_decklink_output_lock(cfg.device_number, cfg.persistent_id); !lock) return lock.error();
  // The caller now answers for the lock as well as the bin. start_decklink_sink_bin gives the
  // device back when it cannot add the bin.
  return bin;
}

// Puts a built bin into the pipeline and brings it to the pipeline's state. What has to be undone
// depends on how far it got: before the add succeeds only the device is released, afterwards the
// bin needs a cleanup too.
Result<PendingDecklinkRegistration> start_decklink_sink_bin(GstElement* pipeline, GstElement* bin, int device_number,
                                                            const std::string& tag) {
  if (!gst_bin_add(GST_BIN(pipeline), bin)) {
    release_decklink_output_device(device_number);
    return Error(fmt::format("{} failed to add DeckLink sink bin to pipeline (device {}): {}", tag, device_number,
                             "the bin could not be added (already in a bin, or a name is taken)"));
  }
  // A bin added to a running pipeline does not follow its state by itself; without this call the
  // card would stay stopped.
  if (!gst_element_sync_state_with_parent(bin)) {
    // The bin is already a child of the pipeline, so the cleanup is given both, along with the
    // device number.
    spawn_decklink_cleanup(pipeline, bin, device_number, tag);
    return Error(fmt::format("{} DeckLink output device {} failed to start: {}", tag, device_number,
                             "Element failed to change its state"));
  }
  // For the log only: it shows which clock the pipeline has once the card is up. The call returns
  // a reference, which is released after logging.
  if (GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline))) {
    log::linef("[native-worker] {} \u23f0 pipeline clock after decklink sink (device {}) up: {}", tag, device_number,
               G_OBJECT_TYPE_NAME(clock));
    gst_object_unref(clock);
  } else {
    log::linef("[native-worker] {} \u23f0 pipeline has NO clock after decklink sink (device {}) up", tag,
               device_number);
  }
  // Handed back uncommitted: if the caller drops it, for instance on a later error return, the
  // sink is taken down again.
  return PendingDecklinkRegistration(pipeline, bin, tag, device_number);
}

// Merges the configured signal description with what the source caps state. Null or empty caps are
// allowed and leave only the config.
DecklinkBuildInputs decklink_build_inputs(const DecklinkOutputConfig& config, const GstCaps* source_caps) {
  OptText source_md, source_ll, source_colorimetry;
  if (source_caps && gst_caps_get_size(source_caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(source_caps, 0);
    if (const gchar* v = gst_structure_get_string(s, "mastering-display-info"))
      source_md = mastering_display_from_caps(v);
    if (const gchar* v = gst_structure_get_string(s, "content-light-level")) source_ll = light_level_from_caps(v);
    if (const gchar* v = gst_structure_get_string(s, "colorimetry")) source_colorimetry = std::string(v);
  }
  DecklinkBuildInputs inputs;
  inputs.config = config;
  // Config wins over source, separately for each value: a configured max_cll can be combined with
  // the source's mastering display.
  inputs.mastering_display = config.mastering_display ? config.mastering_display : source_md;
  inputs.light_level = config.max_cll ? config.max_cll : source_ll;
  // A transform changes what the signal is, so its result is described instead of the source;
  // without one the configured names and the source's colorimetry are combined.
  inputs.signal_colorimetry = config.ocio_transform
                                  ? decklink_output_colorimetry(source_colorimetry, config.ocio_transform)
                                  : signal_colorimetry_from_names(config, source_colorimetry);
  return inputs;
}

// Attaches a card output to the tees. The bin is built and started before any tee pad is
// requested, so the tees do not push into a sink that is not yet up. Each error return after the
// start drops the registration uncommitted.
Result<DecklinkAttachment> add_decklink_output_consumer(GstElement* pipeline, GstElement* video_tee,
                                                        GstElement* audio_tee, const DecklinkOutputConfig& config,
                                                        const std::string& tag, const std::string& consumer_id) {
  // 1: what the source delivers.
  GstPad* caps_pad = nullptr;
  // When the pipeline has an element of this name, the caps are read from its output; otherwise
  // from the input of the video tee.
  if (GstElement* pin = gst_bin_get_by_name(GST_BIN(pipeline), "imagefreeze-framerate-pin")) {
    caps_pad = gst_element_get_static_pad(pin, "src");
    gst_object_unref(pin);
  } else if (video_tee) {
    caps_pad = gst_element_get_static_pad(video_tee, "sink");
  }
  // Null until caps have been negotiated on that pad; the inputs then rest on the config alone.
  GstCaps* source_caps = caps_pad ? gst_pad_get_current_caps(caps_pad) : nullptr;
  if (caps_pad) gst_object_unref(caps_pad);
  // 2-4: what the signal is.
  const DecklinkBuildInputs inputs = decklink_build_inputs(config, source_caps);
  if (source_caps) gst_caps_unref(source_caps);

  // 5-6.
  auto bin = build_decklink_sink_bin(tag, consumer_id, inputs);
  if (!bin) return bin.error();
  auto pending = start_decklink_sink_bin(pipeline, bin->get(), config.device_number, tag);
  if (!pending) return pending.error();

  // From here the attachment owns everything. It takes its own references to the tees, since their
  // pads must be released through them later. Both pad members start null and are filled only
  // after their link succeeded.
  DecklinkAttachment a{nullptr,
                       std::move(*bin),
                       nullptr,
                       gst::ElementPtr(GST_ELEMENT(gst_object_ref(video_tee))),
                       gst::ElementPtr(audio_tee ? GST_ELEMENT(gst_object_ref(audio_tee)) : nullptr),
                       std::move(*pending)};

  // 7-8: video.
  GstPad* vpad = gst_element_request_pad_simple(video_tee, "src_%u");
  if (!vpad) return Error(fmt::format("{} failed to request video_tee pad for DeckLink sink {}", tag, consumer_id));
  GstPad* vsink = gst_element_get_static_pad(a.sink_bin.get(), "video_sink");
  GstPadLinkReturn vl = vsink ? gst_pad_link(vpad, vsink) : GST_PAD_LINK_NOFORMAT;
  if (vsink) gst_object_unref(vsink);
  if (vl != GST_PAD_LINK_OK) {
    // The pad was never linked, so no data flows through it and it can be released at once. Its
    // reference has to be dropped as well.
    gst_element_release_request_pad(video_tee, vpad);
    gst_object_unref(vpad);
    return Error(fmt::format("{} failed to link video tee to DeckLink sink {}: {}", tag, consumer_id,
                             gst_pad_link_get_name(vl)));
  }
  a.video_pad.reset(vpad);

  // 9: audio.
  if (GstPad* asink = gst_element_get_static_pad(a.sink_bin.get(), "audio_sink")) {
    // A bin with an audio pad needs an audio tee; without one the attach fails rather than playing
    // a silent output.
    GstPad* apad = audio_tee ? gst_element_request_pad_simple(audio_tee, "src_%u") : nullptr;
    if (!apad) {
      gst_object_unref(asink);
      // The video branch is already linked and may be carrying a buffer, so its pad is released
      // when idle. release() hands the pad over, so the attachment does not drop it a second time.
      release_tee_pad_when_idle(video_tee, a.video_pad.release());
      return Error(fmt::format("{} failed to request audio_tee pad for DeckLink sink {}", tag, consumer_id));
    }
    GstPadLinkReturn al = gst_pad_link(apad, asink);
    gst_object_unref(asink);
    if (al != GST_PAD_LINK_OK) {
      gst_element_release_request_pad(audio_tee, apad);
      gst_object_unref(apad);
      release_tee_pad_when_idle(video_tee, a.video_pad.release());
      return Error(fmt::format("{} failed to link audio tee to DeckLink sink {}: {}", tag, consumer_id,
                               gst_pad_link_get_name(al)));
    }
    a.audio_pad.reset(apad);
  }
  return a;
}

// Takes the attachment by value, so its tee references last until both releases have been
// requested and everything left goes at the closing brace. A pad that was never attached is null
// and skipped.
void release_tee_pads(DecklinkAttachment attachment) {
  if (attachment.video_pad) release_tee_pad_when_idle(attachment.video_tee.get(), attachment.video_pad.release());
  if (attachment.audio_pad) release_tee_pad_when_idle(attachment.audio_tee.get(), attachment.audio_pad.release());
  // `attachment.registration` is dropped uncommitted here: the sink goes.
}

}  // namespace zentor::output_consumer
