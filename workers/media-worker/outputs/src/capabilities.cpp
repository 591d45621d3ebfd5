/*
 * Finds which encoders and decoders GStreamer has registered, which raw video formats an encoder
 * takes, and whether coded video is full or limited range. Detection fills two inventories that
 * stay cached until they are reset, and the codec lookup, format choice and support matrix are
 * built on the encoder one. A format choice goes from bit depth and chroma to an ordered
 * preference list, and the first entry named in the element's sink templates wins. List order
 * therefore carries meaning in both the inventories and the preference table.
 */
#include "zentor/encoding/capabilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <shared_mutex>

#include <gst/video/video.h>

#include "kelvo/inspector/inspector.h"
#include "zentor/colour/vui_rewrite.h"
#include "zentor/core/log.h"
#include "zentor/encoding/encoders.h"

namespace zentor::encoding {

Json to_json(const EncoderInfo& e) {
  return Json{{"backend", std::string(to_string(e.backend))},
              {"display_name", e.display_name},
              {"element_name", e.element_name},
              {"recommended", e.recommended}};
}

namespace {
template <typename T>
Json list_json(const std::vector<T>& v) {
  // Starts as an array so that an empty inventory list is written as [] and not as null.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(to_json(x));
  return a;
}
}  // namespace

Json to_json(const EncoderInventory& inv) {
  return Json{{"aac_encoders", list_json(inv.aac_encoders)},
              {"h264_encoders", list_json(inv.h264_encoders)},
              {"h265_encoders", list_json(inv.h265_encoders)},
              {"opus_encoders", list_json(inv.opus_encoders)}};
}

Json to_json(const DecoderInfo& d) {
  return Json{{"backend", std::string(to_string(d.backend))},
              {"display_name", d.display_name},
              {"element_name", d.element_name},
              {"is_hardware", d.is_hardware}};
}

Json to_json(const DecoderInventory& inv) {
  return Json{{"gldownload_available", inv.gldownload_available},
              {"h264_decoders", list_json(inv.h264_decoders)},
              {"h265_decoders", list_json(inv.h265_decoders)},
              {"prores_decoders", list_json(inv.prores_decoders)},
              {"vtdec_available", inv.vtdec_available}};
}

Json to_json(const FormatSupportEntry& f) {
  // Unset optionals are written as null, so each row has the same keys whether or not an encoder
  // was found.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return Json{{"available", f.available},
              {"backend", f.backend ? Json(std::string(to_string(*f.backend))) : Json(nullptr)},
              {"bit_depth", f.bit_depth},
              {"chosen_encoder", opt(f.chosen_encoder)},
              {"chroma", f.chroma},
              {"codec", f.codec},
              {"raw_format", opt(f.raw_format)},
              {"verified", f.verified}};
}

// ---- Raw-format rules ----

const std::vector<std::string>& preferred_raw_formats(std::uint32_t bit_depth, std::string_view chroma) {
  // Order inside a list is preference order, because raw_format_for takes the first accepted name.
  // For 10-bit 4:2:0, P010_10LE is tried before I420_10LE.
  static const std::map<std::pair<std::uint32_t, std::string>, std::vector<std::string>> kTable = {
      {{8, "4:2:0"}, {"NV12", "I420"}},
      {{8, "4:2:2"}, {"UYVY", "Y42B", "YUY2"}},
      {{8, "4:4:4"}, {"Y444"}},
      {{10, "4:2:0"}, {"P010_10LE", "I420_10LE"}},
      {{10, "4:2:2"}, {"I422_10LE", "Y210", "v210"}},
      {{10, "4:4:4"}, {"Y444_10LE", "Y410"}},
      {{12, "4:2:0"}, {"P012_LE", "I420_12LE"}},
      {{12, "4:2:2"}, {"I422_12LE", "Y212_LE"}},
      {{12, "4:4:4"}, {"Y444_12LE", "Y412_LE"}},
  };
  // Static because the function returns a reference; a local empty vector would be gone by the
  // time the caller read it.
  static const std::vector<std::string> kNone;
  auto it = kTable.find({bit_depth, std::string(chroma)});
  return it == kTable.end() ? kNone : it->second;
}

// Collects format names from the factory's static pad templates, so no element has to be created.
// Names come out once each in template order, and an unknown element gives an empty list.
std::vector<std::string> accepted_raw_formats(std::string_view element) {
  std::vector<std::string> out;
  FactoryPtr factory(gst_element_factory_find(std::string(element).c_str()));
  if (!factory) return out;
  auto add = [&](const char* f) {
    if (f && std::find(out.begin(), out.end(), f) == out.end()) out.emplace_back(f);
  };
  for (const GList* l = gst_element_factory_get_static_pad_templates(factory.get()); l; l = l->next) {
    auto* tmpl = static_cast<GstStaticPadTemplate*>(l->data);
    // Sink templates describe what the element takes in; source templates describe its output and
    // would mix in the wrong formats.
    if (tmpl->direction != GST_PAD_SINK) continue;
    CapsPtr caps(gst_static_pad_template_get_caps(tmpl));
    if (!caps) continue;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
      const GstStructure* s = gst_caps_get_structure(caps.get(), i);
      if (!gst_structure_has_name(s, "video/x-raw")) continue;
      const GValue* v = gst_structure_get_value(s, "format");
      if (!v) continue;
      // A caps field with one possible value is stored as a plain string, and one with several as
      // a list, so both shapes are read.
      if (G_VALUE_HOLDS_STRING(v)) {
        add(g_value_get_string(v));
      } else if (GST_VALUE_HOLDS_LIST(v)) {
        for (guint k = 0; k < gst_value_list_get_size(v); ++k) {
          const GValue* item = gst_value_list_get_value(v, k);
          if (G_VALUE_HOLDS_STRING(item)) add(g_value_get_string(item));
        }
      }
    }
  }
  return out;
}

// Rules out pairs for certain encoders whatever their pad templates say. raw_format_for asks this
// first, so a refused pair gives no format even when the template names one.
bool refused_combination(std::string_view element, std::uint32_t bit_depth, std::string_view chroma) {
  bool h264_limited = element == "vtenc_h264" || element == "vtenc_h264_hw" || element == "nvh264enc" ||
                      element == "nvcudah264enc" || element == "nvautogpuh264enc" ||
                      element.starts_with("nvh264device");
  if (h264_limited) {
    // For these encoders 8-bit 4:2:0 and the 4:4:4 and 12-bit pairs are not refused here; the pad
    // templates decide them.
    return (bit_depth == 10 && chroma == "4:2:0") || (bit_depth == 10 && chroma == "4:2:2") ||
           (bit_depth == 8 && chroma == "4:2:2");
  }
  if (element == "vtenc_h265" || element == "vtenc_h265_hw") {
    // Only 4:2:2 is refused here, so 10-bit 4:2:0 goes on to the template check.
    return (bit_depth == 8 && chroma == "4:2:2") || (bit_depth == 10 && chroma == "4:2:2");
  }
  return false;
}

// Gives nothing when the pair is refused, when the table has no row for it, or when the element
// accepts none of the preferred names. For 8-bit 4:2:0 on an element that takes I420 and Y42B,
// NV12 is skipped and I420 is returned.
std::optional<std::string> raw_format_for(std::string_view element, std::uint32_t bit_depth,
                                          std::string_view chroma) {
  if (refused_combination(element, bit_depth, chroma)) return std::nullopt;
  const auto& prefs = preferred_raw_formats(bit_depth, chroma);
  if (prefs.empty()) return std::nullopt;
  auto accepted = accepted_raw_formats(element);
  for (const auto& f : prefs) {
    if (std::find(accepted.begin(), accepted.end(), f) != accepted.end()) return f;
  }
  return std::nullopt;
}

// Matches exact, case-sensitive names. The list is not the same as the preference table: UYVY,
// YUY2 and v210 appear there but are not accepted here. The array size is written out, so it must
// change together with the names.
bool is_accepted_pixel_format(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "NV12",     "P010_10LE", "P012_LE",   "Y42B",      "Y210",    "Y212_LE",   "I422_10LE", "I422_12LE",
      "Y444",     "Y444_10LE", "Y444_12LE", "Y410",      "Y412_LE", "I420_10LE", "I420_12LE", "I420"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Reads the depth and chroma out of a requested format name, then asks raw_format_for which
// equivalent this encoder takes. P010_10LE, for example, can come back as I420_10LE when the
// encoder lists only that one.
std::string raw_format_for_encoder(std::string_view element, std::string_view name, std::uint32_t bit_depth) {
  std::uint32_t depth = 0;
  std::string_view chroma;
  if (name == "NV12") {
    // NV12 is the one name for which the bit_depth argument counts; the other names carry their
    // own depth. Below 10 bits the choice is between NV12 and I420 directly, without going through
    // raw_format_for.
    if (bit_depth < 10) {
      auto accepted = accepted_raw_formats(element);
      auto has = [&](const char* f) { return std::find(accepted.begin(), accepted.end(), f) != accepted.end(); };
      if (has("NV12")) return "NV12";
      if (has("I420")) return "I420";
      return "NV12";
    }
    // NV12 asked for at a higher depth stands for 4:2:0 at that depth, capped at the table's
    // highest: 10 stays 10 and 16 becomes 12. A depth of 11 has no table row and ends in the
    // fallback below.
    depth = std::min<std::uint32_t>(bit_depth, 12);
    chroma = "4:2:0";
  } else if (name == "I420_10LE" || name == "P010_10LE") {
    depth = 10, chroma = "4:2:0";
  } else if (name == "I420_12LE" || name == "P012_LE") {
    depth = 12, chroma = "4:2:0";
  } else if (name == "I422_10LE" || name == "Y210") {
    depth = 10, chroma = "4:2:2";
  } else if (name == "I422_12LE" || name == "Y212_LE") {
    depth = 12, chroma = "4:2:2";
  } else if (name == "Y444_10LE" || name == "Y410") {
    depth = 10, chroma = "4:4:4";
  } else if (name == "Y444_12LE" || name == "Y412_LE") {
    depth = 12, chroma = "4:4:4";
  } else if (name == "Y42B" || name == "UYVY" || name == "YUY2") {
    depth = 8, chroma = "4:2:2";
  } else if (name == "Y444") {
    depth = 8, chroma = "4:4:4";
  } else {
    // Names outside the branches, I420 among them, pass through without looking at the encoder.
    return std::string(name);
  }
  if (auto f = raw_format_for(element, depth, chroma)) return *f;
  // With no equivalent found the requested name is kept, so the result does not prove that the
  // encoder accepts it.
  return std::string(name);
}

}  // namespace zentor::encoding

namespace zentor::encoding::capabilities {

namespace {

// Shows that the factory is registered, not that an element made from it will start on this
// machine.
bool factory_exists(std::string_view name) {
  FactoryPtr f(gst_element_factory_find(std::string(name).c_str()));
  return f != nullptr;
}

// Registry lookups need GStreamer to be initialised, so both detection runs call this before their
// first lookup.
void ensure_gst() {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
}

EncoderBackend backend_for_vendor(std::string_view v) {
  if (v == "apple") return EncoderBackend::VideoToolbox;
  if (v == "nvidia") return EncoderBackend::Nvenc;
  // Intel and vaapi entries share one backend but keep separate labels, which matters where
  // entries are compared by backend.
  if (v == "intel" || v == "vaapi") return EncoderBackend::QuickSync;
  if (v == "amd") return EncoderBackend::Amf;
  return EncoderBackend::Software;
}

std::string label_for_vendor(std::string_view v) {
  if (v == "apple") return "VideoToolbox";
  if (v == "nvidia") return "NVENC";
  if (v == "intel") return "QuickSync";
  if (v == "amd") return "AMF";
  if (v == "vaapi") return "VA-API";
  if (v == "software") return "Software";
  // An unknown vendor is shown under its own name, while backend_for_vendor counts it as software.
  return std::string(v);
}

// Lists the installed encoders for one codec, in candidate table order with the Media Foundation
// one possibly added at the end. The order matters because encoder_for_format takes the first
// encoder that fits.
std::vector<EncoderInfo> detect_video_list(std::string_view codec, const char* mf_element, const char* mf_display) {
  std::vector<EncoderInfo> out;
  std::string upper(codec);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The system inspector's candidate table, in its order.
  for (const auto& cand : kelvo::inspector::ENCODERS) {
    if (codec != cand.codec || !factory_exists(cand.element)) continue;
    EncoderBackend backend = backend_for_vendor(cand.vendor);
    std::string label = label_for_vendor(cand.vendor);
    // The first installed entry of each backend is recommended. If an intel and a vaapi encoder
    // are both installed, both count as QuickSync and only the earlier one gets the flag. This
    // must be worked out before the entry itself is added.
    bool recommended =
        std::none_of(out.begin(), out.end(), [&](const EncoderInfo& e) { return e.backend == backend; });
    out.push_back({std::string(cand.element), fmt::format("{} ({})", upper, label), recommended, backend});
    log::linef("Detected {} encoder: {} ({}) [inspector registry]", upper, cand.element, label);
  }
  // Keeps the Media Foundation encoder from appearing twice when the candidate table has already
  // supplied it.
  bool listed = std::any_of(out.begin(), out.end(), [&](const EncoderInfo& e) { return e.element_name == mf_element; });
  if (!listed && factory_exists(mf_element)) {
    out.push_back({mf_element, mf_display, true, EncoderBackend::MediaFoundation});
    log::linef("Detected {} encoder: {} (Media Foundation) [zentor-extra]", codec == "h264" ? "H.264" : "H.265",
               mf_element);
  }
  return out;
}

EncoderInventory run_encoder_detection() {
  ensure_gst();
  EncoderInventory inv;
  inv.h264_encoders = detect_video_list("h264", "mfh264enc", "H.264 (Media Foundation)");
  inv.h265_encoders = detect_video_list("h265", "mfh265enc", "H.265 (Media Foundation)");
  const std::pair<const char*, const char*> aac[] = {
      {"avenc_aac", "AAC (avenc)"}, {"fdkaacenc", "AAC (fdk)"}, {"faac", "AAC (FAAC)"}, {"voaacenc", "AAC (voaacenc)"}};
  // The order of this array sets which AAC encoder is used, since aac_encoder_specs takes the
  // front of the list. The recommended flag is true for each of them and does not affect that
  // choice.
  for (const auto& [el, display] : aac) {
    if (!factory_exists(el)) continue;
    inv.aac_encoders.push_back({el, display, true, EncoderBackend::Software});
    log::linef("Detected AAC encoder: {} ({})", el, display);
  }
  if (factory_exists("opusenc")) {
    inv.opus_encoders.push_back({"opusenc", "Opus", true, EncoderBackend::Software});
    log::line("Detected Opus encoder: opusenc (Opus)");
  }
  return inv;
}

DecoderInventory run_decoder_detection() {
  ensure_gst();
  DecoderInventory inv;
  inv.vtdec_available = factory_exists("vtdec");
  if (inv.vtdec_available) log::line("[capabilities] vtdec (VideoToolbox decoder) available");
  inv.gldownload_available = factory_exists("gldownload");
  if (inv.gldownload_available) log::line("[capabilities] gldownload available (GPU→CPU bridge)");
  struct Kind {
    const char* label;
    const char* software;
    // Points at a list inside inv, so the loop below fills the inventory directly.
    std::vector<DecoderInfo>* list;
  };
  const Kind kinds[] = {{"H.264", "avdec_h264", &inv.h264_decoders},
                        {"H.265", "avdec_h265", &inv.h265_decoders},
                        {"ProRes", "avdec_prores", &inv.prores_decoders}};
  for (const auto& k : kinds) {
    // Goes in before the software decoder, so hardware leads each list. The one vtdec lookup
    // stands for all three codecs; no check is made per codec.
    if (inv.vtdec_available) {
      k.list->push_back({"vtdec", fmt::format("{} (VideoToolbox)", k.label), true, EncoderBackend::VideoToolbox});
      log::linef("Detected {} decoder: vtdec (VideoToolbox)", k.label);
    }
    if (factory_exists(k.software)) {
      k.list->push_back({k.software, fmt::format("{} (Software)", k.label), false, EncoderBackend::Software});
      log::linef("Detected {} decoder: {} (Software)", k.label, k.software);
    }
  }
  return inv;
}

// A value detected once per process: read under the shared lock, stored
// under the exclusive one. Two first callers may both detect; the last store
// wins with the same content.
template <typename T>
class DetectionCache {
 public:
  T get(T (*detect)()) {
    {
      std::shared_lock lock(mu_);
      // The copy is made while the shared lock is held, so a reset on another thread cannot clear
      // the value during the read.
      if (value_) return *value_;
    }
    // Runs with no lock held, so a slow registry scan does not block a reset or other callers.
    T fresh = detect();
    std::unique_lock lock(mu_);
    value_ = fresh;
    return fresh;
  }
  void reset() {
    std::unique_lock lock(mu_);
    value_.reset();
  }

 private:
  std::shared_mutex mu_;
  std::optional<T> value_;
};

DetectionCache<EncoderInventory> g_encoders;
DetectionCache<DecoderInventory> g_decoders;

}  // namespace

EncoderInventory detect_encoders() { return g_encoders.get(run_encoder_detection); }
DecoderInventory detect_decoders() { return g_decoders.get(run_decoder_detection); }

// Makes the next detect call scan the registry again, for instance after plugins have changed. The
// caches are cleared one after the other, not as a single step. Inventories already handed out are
// copies and stay as they were.
void reset_detection_caches() {
  g_encoders.reset();
  g_decoders.reset();
}

// Takes both h265 and hevc for the same list. Any other codec, audio ones included, gives an empty
// list and not an error.
std::vector<EncoderInfo> encoders_for_codec(std::string_view codec) {
  if (codec == "h264") return detect_encoders().h264_encoders;
  if (codec == "h265" || codec == "hevc") return detect_encoders().h265_encoders;
  return {};
}

std::optional<FormatChoice> encoder_for_format(std::string_view codec, std::uint32_t bit_depth,
                                               std::string_view chroma) {
  // Takes the first encoder with a usable raw format and ignores the recommended flag. For 10-bit
  // 4:2:0 H.264, a vtenc_h264 at the front is refused and the next encoder in the list is tried.
  for (const auto& e : encoders_for_codec(codec)) {
    if (auto raw = raw_format_for(e.element_name, bit_depth, chroma)) return FormatChoice{e, *raw};
  }
  return std::nullopt;
}

namespace {
constexpr std::pair<std::uint8_t, const char*> kFormats[] = {{8, "4:2:0"},  {8, "4:2:2"},  {8, "4:4:4"},
                                                             {10, "4:2:0"}, {10, "4:2:2"}, {10, "4:4:4"},
                                                             {12, "4:2:0"}, {12, "4:2:2"}, {12, "4:4:4"}};
}

// Produces 18 rows, two codecs by nine depth and chroma pairs. Pairs without an encoder keep their
// row, with the encoder, backend and raw format unset.
std::vector<FormatSupportEntry> format_support_matrix() {
  std::vector<FormatSupportEntry> rows;
  for (const char* codec : {"h264", "h265"}) {
    for (const auto& [depth, chroma] : kFormats) {
      FormatSupportEntry row;
      row.codec = codec;
      row.bit_depth = depth;
      row.chroma = chroma;
      if (auto choice = encoder_for_format(codec, depth, chroma)) {
        row.available = true;
        row.chosen_encoder = choice->encoder.element_name;
        row.backend = choice->encoder.backend;
        row.raw_format = choice->raw_format;
      }
      // Depends on the depth and chroma pair alone, so it is set for 8-bit 4:2:0 even in a row
      // where no encoder was found.
      row.verified = depth == 8 && std::string_view(chroma) == "4:2:0";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

namespace {

using vui_rewrite::SpsRange;

// Walks an HEVC decoder configuration record: the array count is in byte 22, and each array has a
// type byte, a 16-bit unit count and then units with 16-bit lengths. Every read is checked against
// n first, so a truncated record gives no answer.
std::optional<SpsRange> range_from_hvcc(const std::uint8_t* d, std::size_t n) {
  if (n <= 22) return std::nullopt;
  std::size_t arrays = d[22];
  std::size_t p = 23;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (p + 3 > n) return std::nullopt;
    // The low six bits hold the NAL unit type and the upper two are flags: 0xA1 gives 33.
    unsigned type = d[p] & 0x3f;
    std::size_t count = (std::size_t{d[p + 1]} << 8) | d[p + 2];
    p += 3;
    for (std::size_t k = 0; k < count; ++k) {
      if (p + 2 > n) return std::nullopt;
      std::size_t len = (std::size_t{d[p]} << 8) | d[p + 1];
      p += 2;
      if (p + len > n) return std::nullopt;
      // Type 33 is the sequence parameter set, which carries the range flag. The first one settles
      // the result, even if it yields no range.
      if (type == 33) {
        auto r = vui_rewrite::sps_full_range({d + p, len}, header_inject::Codec::H265);
        return r;
      }
      p += len;
    }
  }
  return std::nullopt;
}

// Reads the first sequence parameter set of an AVC configuration record. The low five bits of byte
// 5 are the set count, bytes 6 and 7 the length, and the data starts at byte 8. A length of 0x00
// 0x19 is 25 bytes, so n must be at least 33.
std::optional<SpsRange> range_from_avcc(const std::uint8_t* d, std::size_t n) {
  if (n < 8 || (d[5] & 0x1f) == 0) return std::nullopt;
  std::size_t len = (std::size_t{d[6]} << 8) | d[7];
  if (n < len + 8) return std::nullopt;
  return vui_rewrite::sps_full_range({d + 8, len}, header_inject::Codec::H264);
}

}  // namespace

// Prefers the range coded in the stream's parameter sets and falls back to the colorimetry text of
// the caps. The result also records which of the two it came from. Only the first caps structure
// is read, and missing or empty caps give the default value.
CodedRange codec_data_colour(const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return {};
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = gst_structure_get_name(s);
  const GValue* cd = gst_structure_get_value(s, "codec_data");
  if (cd && GST_VALUE_HOLDS_BUFFER(cd)) {
    GstBuffer* buf = gst_value_get_buffer(cd);
    GstMapInfo map;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      std::optional<SpsRange> r;
      std::string_view sname(name);
      if (sname.starts_with("video/x-h265")) {
        r = range_from_hvcc(map.data, map.size);
      } else if (sname.starts_with("video/x-h264")) {
        r = range_from_avcc(map.data, map.size);
      }
      // The parsers read straight from the mapped memory, so the unmap comes after them and before
      // the returns, which would otherwise leave the buffer mapped.
      gst_buffer_unmap(buf, &map);
      // An empty result equals neither value, so a record without range information drops through
      // to the colorimetry check.
      if (r == SpsRange::Full) return {CodedRange::Range::Full, CodedRange::Source::CodecData};
      if (r == SpsRange::Limited) return {CodedRange::Range::Limited, CodedRange::Source::CodecData};
    }
  }
  if (const char* text = gst_structure_get_string(s, "colorimetry")) {
    GstVideoColorimetry cinfo;
    if (gst_video_colorimetry_from_string(&cinfo, text)) {
      // Only the two definite ranges are reported; an unknown range in the colorimetry ends in the
      // default value.
      if (cinfo.range == GST_VIDEO_COLOR_RANGE_0_255) {
        return {CodedRange::Range::Full, CodedRange::Source::CapsColorimetry};
      }
      if (cinfo.range == GST_VIDEO_COLOR_RANGE_16_235) {
        return {CodedRange::Range::Limited, CodedRange::Source::CapsColorimetry};
      }
    }
  }
  return {};
}

}  // namespace zentor::encoding::capabilities
