/*
 * Turns encoder names and user choices into GStreamer property lists, selects codec capabilities
 * by filter text, and parses numbers and test pattern names. encoder_family sorts an element into
 * a family and quality_props picks settings from it, while the rate control and bitrate functions
 * test the element name directly. The filter and find functions return pointers into the caller's
 * vector, which must therefore outlive the result and stay unmodified. No state is kept between
 * calls.
 */
#include "kelvo_verdask/tuning.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kelvo_verdask/scratch.h"
#include "kelvo_verdask/text.h"

namespace kelvo_verdask::config {
namespace {

// substr stops at the end of the text, so a prefix longer than the text compares unequal instead
// of reading past it.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

using text::iequals;
using text::trim;

// The position is the row number used by the tables and switches in quality_props: 0 is low, 3 is
// ultra, 4 is realtime. Reordering the names would silently shift those settings. The match is
// case-sensitive, and an unknown word gives -1.
int preset_index(std::string_view quality) {
  static constexpr std::string_view kPresets[] = {"low", "medium", "high", "ultra", "realtime"};
  for (int i = 0; i < 5; ++i)
    if (quality == kPresets[i]) return i;
  return -1;
}

}  // namespace

// The prefixes do not overlap: vah264enc goes to Va and vaapih264enc to Vaapi. vaav1enc begins
// with neither "vah" nor "vaapi", so it is named in full.
EncoderFamily encoder_family(std::string_view e) {
  if (e == "x264enc") return EncoderFamily::X264;
  if (e == "x265enc") return EncoderFamily::X265;
  if (starts_with(e, "nv")) return EncoderFamily::Nvidia;
  if (starts_with(e, "amf")) return EncoderFamily::Amd;
  if (starts_with(e, "qsv")) return EncoderFamily::IntelQsv;
  if (starts_with(e, "vah") || e == "vaav1enc") return EncoderFamily::Va;
  if (starts_with(e, "vaapi")) return EncoderFamily::Vaapi;
  if (starts_with(e, "vtenc")) return EncoderFamily::VideoToolbox;
  if (e == "svtav1enc") return EncoderFamily::SvtAv1;
  if (e == "av1enc") return EncoderFamily::AomAv1;
  return EncoderFamily::None;
}

// An unknown quality word or an element without a family gives an empty list, which adds no
// setting. Realtime is handled apart in each family, mostly by swapping the bitrate mode for a
// fixed quantizer.
PropertyList quality_props(std::string_view element, std::string_view quality) {
  const int q = preset_index(quality);
  if (q < 0) return {};
  switch (encoder_family(element)) {
    case EncoderFamily::X264:
    case EncoderFamily::X265: {
      // This table has five entries, so realtime can index it directly. It shares "ultrafast" with
      // low and differs by the fixed quantizer added below.
      static constexpr const char* kSpeed[] = {"ultrafast", "faster", "medium", "slow", "ultrafast"};
      PropertyList out{{"speed-preset", kSpeed[q]}, {"tune", "zerolatency"}};
      if (q == 4) {
        if (element == "x264enc") {
          out.emplace_back("pass", "quant");
          out.emplace_back("quantizer", "40");
        } else {
          out.emplace_back("qp", "40");
        }
      }
      return out;
    }
    case EncoderFamily::Nvidia:
      switch (q) {
        case 0: return {{"preset", "hp"}, {"rc-mode", "cbr"}};
        case 4:
          return {{"preset", "hp"}, {"rc-mode", "constqp"}, {"qp-const-i", "40"}, {"qp-const-p", "40"}, {"qp-const-b", "40"}};
        // Medium, high and ultra all land here and get the same settings.
        default: return {{"preset", "hq"}, {"rc-mode", "vbr"}};
      }
    case EncoderFamily::Amd:
      switch (q) {
        case 0: return {{"usage", "transcoding"}, {"rate-control", "cbr"}};
        case 1: return {{"usage", "transcoding"}, {"rate-control", "vbr"}};
        case 4: return {{"usage", "transcoding"}, {"rate-control", "cqp"}, {"qp-i", "40"}, {"qp-p", "40"}};
        // Serves high and ultra, the two levels that switch usage from transcoding to quality.
        default: return {{"usage", "quality"}, {"rate-control", "vbr"}};
      }
    case EncoderFamily::VideoToolbox: {
      static constexpr const char* kQuality[] = {"0.25", "0.5", "0.75", "1.0"};
      // The table holds only the four ordinary levels, so realtime, index 4, has to return before
      // the lookup. The families below follow the same order.
      if (q == 4) return {{"quality", "0.0"}, {"realtime", "true"}};
      return {{"quality", kQuality[q]}};
    }
    case EncoderFamily::IntelQsv:
    case EncoderFamily::Va: {
      static constexpr const char* kUsage[] = {"7", "4", "2", "1"};
      if (q == 4) {
        // The AV1 element gets a single qp, where the others get one value for each of the I, P
        // and B frame types.
        if (element == "vaav1enc") return {{"target-usage", "7"}, {"rate-control", "cqp"}, {"qp", "28"}};
        return {{"target-usage", "7"}, {"rate-control", "cqp"}, {"qpi", "28"}, {"qpp", "28"}, {"qpb", "28"}};
      }
      return {{"target-usage", kUsage[q]}};
    }
    case EncoderFamily::Vaapi: {
      static constexpr const char* kLevel[] = {"7", "4", "2", "1"};
      if (q == 4) return {{"quality-level", "7"}, {"rate-control", "cqp"}, {"init-qp", "28"}};
      return {{"quality-level", kLevel[q]}};
    }
    case EncoderFamily::SvtAv1: {
      static constexpr const char* kPreset[] = {"12", "8", "5", "2"};
      if (q == 4) return {{"preset", "12"}, {"crf", "55"}};
      return {{"preset", kPreset[q]}};
    }
    case EncoderFamily::AomAv1: {
      static constexpr const char* kCpu[] = {"8", "5", "3", "1"};
      // Realtime goes one step past the table here: cpu-used 10, against 8 for low.
      if (q == 4) return {{"cpu-used", "10"}, {"end-usage", "q"}, {"cq-level", "55"}};
      return {{"cpu-used", kCpu[q]}};
    }
    case EncoderFamily::None: return {};
  }
  return {};
}

// Builds the extra properties for an explicit rate control word and an explicit quantizer. The two
// are independent, so either may be given alone, and a word outside the known list adds nothing.
PropertyList rate_control_overrides(std::string_view element, const std::optional<std::string>& rate_control,
                                    std::optional<std::uint32_t> qp, std::uint32_t bitrate_kbit) {
  PropertyList out;
  if (rate_control) {
    const std::string_view trimmed = trim(*rate_control);
    static constexpr std::string_view kWords[] = {"cbr", "vbr", "cqp", "quant", "pass1", "quantizer"};
    const bool known = std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return iequals(trimmed, w); });
    if (known) {
      if (starts_with(element, "nv")) {
        out.emplace_back("rc-mode", *rate_control);
      } else if (element == "x264enc") {
        std::string value(trimmed);
        // x264enc selects its mode through "pass", so the common words are translated: cqp becomes
        // quant and vbr becomes pass1. The latter also brings in the statistics file below.
        if (trimmed == "cqp") value = "quant";
        else if (trimmed == "vbr") value = "pass1";
        out.emplace_back("pass", value);
        // A multi-pass run writes its statistics file; never into the
        // working directory.
        if (value == "pass1" || value == "pass2" || value == "pass3") {
          out.emplace_back("multipass-cache-file", scratch::path_of("x264-2pass.log"));
        }
      } else if (element == "x265enc") {
        // x265enc has no rate-control property: its bitrate mode is already
        // variable, and constant bitrate is asked for through its options.
        if (iequals(trimmed, "cbr") && bitrate_kbit > 0) {
          // With 5000 kbit/s this yields strict-cbr=1:vbv-maxrate=5000:vbv-bufsize=5000, a buffer
          // of one second at the target rate. A bitrate of 0 adds no option, since there is no
          // rate to hold.
          out.emplace_back("option-string", fmt::format("strict-cbr=1:vbv-maxrate={0}:vbv-bufsize={0}", bitrate_kbit));
        }
      } else {
        out.emplace_back("rate-control", *rate_control);
      }
    }
  }
  // The number is passed on unchanged; only the property name depends on the element.
  if (qp) {
    const std::string q = std::to_string(*qp);
    if (element == "x264enc") {
      out.emplace_back("quantizer", q);
    } else if (element == "x265enc" || element == "vaav1enc") {
      out.emplace_back("qp", q);
    } else if (starts_with(element, "nv")) {
      out.emplace_back("qp-const-i", q);
      out.emplace_back("qp-const-p", q);
      out.emplace_back("qp-const-b", q);
    } else {
      out.emplace_back("qpi", q);
      out.emplace_back("qpp", q);
      out.emplace_back("qpb", q);
    }
  }
  return out;
}

BitrateProperty bitrate_property(std::string_view element) {
  // libaom and SVT-AV1 take kbit/s under "target-bitrate"; libvpx takes
  // bit/s. Every other encoder the tool drives calls it "bitrate", kbit/s.
  if (element == "av1enc" || element == "svtav1enc") return {"target-bitrate", 1};
  if (element == "vp8enc" || element == "vp9enc") return {"target-bitrate", 1000};
  return {"bitrate", 1};
}

std::pair<std::string, std::string> bitrate_item(std::string_view element, std::uint32_t kbit_per_sec) {
  const BitrateProperty p = bitrate_property(element);
  // The product is widened to 64 bits because the factor of 1000 passes the 32-bit range from
  // 4294968 kbit/s upward. For vp8enc, 5000 kbit/s becomes "5000000".
  return {p.name, std::to_string(static_cast<std::uint64_t>(kbit_per_sec) * p.per_kbit)};
}

namespace {

// Tries ever looser readings of the filter and stops at the first that selects something: "all",
// exact id, vendor, id prefix, then acceleration group. Matches keep the order of the input list.
std::vector<const kelvo::inspector::CodecCapability*> filter_capabilities(
    const std::vector<kelvo::inspector::CodecCapability>& caps, std::string_view filter) {
  using kelvo::inspector::AccelKind;
  std::vector<const kelvo::inspector::CodecCapability*> out;
  // The result also tells whether anything was found. Stages can be chained on the same list
  // because one that returns false has added nothing.
  auto select = [&](auto pred) {
    for (const auto& c : caps)
      if (pred(c)) out.push_back(&c);
    return !out.empty();
  };
  if (filter == "all") {
    select([](const auto&) { return true; });
    return out;
  }
  // An exact id wins alone, even if other ids begin with the same text.
  for (const auto& c : caps)
    if (c.id == filter) return {&c};
  if (select([&](const auto& c) { return c.vendor == filter; })) return out;
  // Since prefixes come before group words, "sw" picks ids such as sw_h264 here and reaches the
  // group rule only when no id starts with it.
  if (select([&](const auto& c) { return starts_with(c.id, filter); })) return out;
  auto in_groups = [&](std::initializer_list<AccelKind> groups) {
    select([&](const auto& c) { return std::find(groups.begin(), groups.end(), c.accel) != groups.end(); });
  };
  if (filter == "gpu" || filter == "gpu_hw") in_groups({AccelKind::GpuHardware});
  else if (filter == "cpu_hw") in_groups({AccelKind::CpuHardware});
  else if (filter == "cpu_sw" || filter == "sw" || filter == "software") in_groups({AccelKind::CpuSoftware});
  else if (filter == "hw") in_groups({AccelKind::GpuHardware, AccelKind::CpuHardware});
  // Text that fits no stage leaves the list empty, and the caller has to treat that as no match.
  return out;
}

}  // namespace

std::vector<const EncoderCapability*> filter_encoders(const std::vector<EncoderCapability>& caps,
                                                      std::string_view filter) {
  return filter_capabilities(caps, filter);
}

std::vector<const DecoderCapability*> filter_decoders(const std::vector<DecoderCapability>& caps,
                                                      std::string_view filter) {
  return filter_capabilities(caps, filter);
}

// The lowest priority number wins, and the strict comparison keeps the earlier entry on a tie. An
// nvdec_ decoder, rank 0, beats an sw_ one, rank 5. Null means that no decoder handles the codec.
const DecoderCapability* find_decoder_for_codec(std::string_view codec, const std::vector<DecoderCapability>& decoders) {
  const DecoderCapability* best = nullptr;
  for (const auto& d : decoders) {
    if (d.codec != codec) continue;
    if (!best || decoder_priority(d.id) < decoder_priority(best->id)) best = &d;
  }
  return best;
}

std::uint32_t decoder_priority(std::string_view id) {
  // The underscore belongs to each prefix: it keeps "va_" from matching "vaapi_" ids. Ids outside
  // the table rank 6, behind software.
  static constexpr std::pair<std::string_view, std::uint32_t> kRanks[] = {
      {"nvdec_", 0}, {"qsv_", 1}, {"va_", 2}, {"vaapi_", 3}, {"vt_", 4}, {"sw_", 5}};
  for (const auto& [prefix, rank] : kRanks)
    if (starts_with(id, prefix)) return rank;
  return 6;
}

std::vector<LadderRung> hd_ladder() {
  return {{"1080p", 1920, 1080, 100}, {"720p", 1280, 720, 50}, {"540p", 960, 540, 25}, {"360p", 640, 360, 10}};
}

std::vector<LadderRung> uhd_ladder() {
  return {{"2160p", 3840, 2160, 100}, {"1080p", 1920, 1080, 30}, {"720p", 1280, 720, 15}, {"360p", 640, 360, 5}};
}

// A height of exactly 1080 still takes the HD ladder; 1081 and above take the UHD one.
std::vector<LadderRung> ladder_for_height(std::uint32_t height) { return height > 1080 ? uhd_ladder() : hd_ladder(); }

// Accepts decimal digits with at most one leading plus sign, up to and including max. Spaces and
// minus signs count as invalid digits. The reason is optional and is written only on failure.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max, std::string* reason) {
  auto fail = [&](const char* why) -> std::optional<std::uint64_t> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" gets the digit message, not the empty string one.
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d against max without computing it. With max 4294967295 and value
    // 429496729, a next digit of 5 passes and 6 overflows, as the limit falls to 429496728. The
    // subtraction is unsigned, so max must be at least 9.
    if (!overflow && (value > (max - d) / 10)) overflow = true;
    // Scanning goes on after an overflow so that a bad character further along is still reported
    // as an invalid digit.
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return fail("number too large to fit in target type");
  return value;
}

std::optional<std::uint32_t> parse_pattern(std::string_view text, std::string* error) {
  static constexpr std::pair<std::string_view, std::uint32_t> kNames[] = {
      {"smpte", 0}, {"snow", 1}, {"black", 2}, {"white", 3}, {"smpte100", 19}, {"ball", 18}};
  for (const auto& [name, number] : kNames)
    if (text == name) return number;
  // Numbers need not be in the table; anything that fits 32 bits is taken. The parser's own reason
  // is dropped, so an oversized number gets the same message as an unknown name.
  if (auto n = parse_unsigned(text, 0xFFFFFFFFull)) return static_cast<std::uint32_t>(*n);
  if (error)
    *error = fmt::format("Unknown pattern '{}'. Use: smpte, snow, black, white, smpte100, ball, or an integer", text);
  return std::nullopt;
}

}  // namespace kelvo_verdask::config
