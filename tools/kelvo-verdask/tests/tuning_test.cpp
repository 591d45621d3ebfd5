/*
 * Pins down the tables and rules that turn encoder choices into GStreamer settings: quality
 * presets, rate control, bitrate units, encoder filters, decoder choice, bitrate ladders and test
 * patterns. No pipeline is started here; the tests compare returned values with exact expected
 * ones. The larger tests walk a table of cases, and the helpers joined and ids flatten the results
 * into text and id lists so that order is compared as well as content.
 */
#include <gtest/gtest.h>

#include "kelvo_verdask/scratch.h"
#include "kelvo_verdask/tuning.h"

namespace kv = kelvo_verdask::config;
using kelvo::inspector::AccelKind;
using kelvo::inspector::CodecCapability;

namespace {

// An empty list gives an empty string, which is how a case says that no property is expected. The
// pairs {preset, 12} and {crf, 55} become "preset=12 crf=55".
std::string joined(const kv::PropertyList& props) {
  std::string out;
  for (const auto& [k, v] : props) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

// Copies the ids out in order, so that expected results can be written as plain strings instead of
// pointers.
std::vector<std::string> ids(const std::vector<const CodecCapability*>& caps) {
  std::vector<std::string> out;
  for (const auto* c : caps) out.push_back(c->id);
  return out;
}

// The order counts, because filter results are expected in it. The last two entries must stay the
// software ones: the filter test cuts them off by position. The qsv entry is the only CpuHardware
// one, which is what tells "gpu" from "hw".
const std::vector<CodecCapability> kEncoders = {
    {"nvenc_h264", "nvh264enc", "h264", "nvidia", true, AccelKind::GpuHardware},
    {"vt_h264", "vtenc_h264_hw", "h264", "apple", true, AccelKind::GpuHardware},
    {"vt_h265", "vtenc_h265_hw", "h265", "apple", true, AccelKind::GpuHardware},
    {"qsv_h264", "qsvh264enc", "h264", "intel", true, AccelKind::CpuHardware},
    {"sw_h264", "x264enc", "h264", "software", true, AccelKind::CpuSoftware},
    {"sw_h265", "x265enc", "h265", "software", true, AccelKind::CpuSoftware},
};

}  // namespace

TEST(VerdaskQualityProps, PresetsPerFamily) {
  struct Case {
    const char* element;
    const char* quality;
    const char* expected;
  };
  // Every realtime row except the vtenc one asks for a fixed quantiser or rate factor, with a
  // value per family: 40 for x264enc, 28 for vah264enc, 55 for av1enc. The vtenc row sets
  // realtime=true instead.
  const Case cases[] = {
      {"x264enc", "low", "speed-preset=ultrafast tune=zerolatency"},
      {"x264enc", "medium", "speed-preset=faster tune=zerolatency"},
      {"x264enc", "realtime", "speed-preset=ultrafast tune=zerolatency pass=quant quantizer=40"},
      {"x265enc", "ultra", "speed-preset=slow tune=zerolatency"},
      {"x265enc", "realtime", "speed-preset=ultrafast tune=zerolatency qp=40"},
      {"nvh264enc", "low", "preset=hp rc-mode=cbr"},
      {"nvh265enc", "realtime", "preset=hp rc-mode=constqp qp-const-i=40 qp-const-p=40 qp-const-b=40"},
      {"amfh264enc", "medium", "usage=transcoding rate-control=vbr"},
      {"amfh264enc", "high", "usage=quality rate-control=vbr"},
      {"amfav1enc", "realtime", "usage=transcoding rate-control=cqp qp-i=40 qp-p=40"},
      {"vtenc_h264", "medium", "quality=0.5"},  // prefix match
      {"vtenc_h264_hw", "realtime", "quality=0.0 realtime=true"},
      {"qsvh264enc", "high", "target-usage=2"},
      {"vah264enc", "realtime", "target-usage=7 rate-control=cqp qpi=28 qpp=28 qpb=28"},
      {"vaav1enc", "realtime", "target-usage=7 rate-control=cqp qp=28"},
      {"vaapih265enc", "ultra", "quality-level=1"},
      {"vaapih264enc", "realtime", "quality-level=7 rate-control=cqp init-qp=28"},
      {"svtav1enc", "medium", "preset=8"},
      {"svtav1enc", "realtime", "preset=12 crf=55"},
      {"av1enc", "low", "cpu-used=8"},
      {"av1enc", "realtime", "cpu-used=10 end-usage=q cq-level=55"},
      {"x264encx", "medium", ""},   // exact match only
      {"nvh264enc", "Medium", ""},  // presets are case-sensitive
      {"openh264enc", "low", ""},   // no family
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(kv::quality_props(c.element, c.quality)), c.expected) << c.element << " " << c.quality;
}

TEST(VerdaskRateControlOverrides, MapsWordsAndQuantisers) {
  // An empty optional means that no override was given. The two are independent, so either may be
  // missing, and rows that leave out kbit pass 0.
  struct Case {
    const char* element;
    std::optional<std::string> rc;
    std::optional<std::uint32_t> qp;
    std::string expected;
    std::uint32_t kbit = 0;
  };
  // Multi-pass statistics go to the process's private folder.
  const std::string stats = "multipass-cache-file=" + kelvo_verdask::scratch::path_of("x264-2pass.log");
  // One quantiser fans out by family: a single property for x264enc, one each for I, P and B
  // frames for nvh264enc. For x265enc, constant bitrate travels inside option-string, where kbit
  // sets both vbv-maxrate and vbv-bufsize; at 4000 the buffer holds one second of stream. Its
  // "vbr" row therefore yields nothing, and its "cqp" row only the quantiser.
  const Case cases[] = {
      {"x264enc", "vbr", std::nullopt, "pass=pass1 " + stats},
      {"x264enc", "pass1", std::nullopt, "pass=pass1 " + stats},
      {"x264enc", " VBR ", std::nullopt, "pass=VBR"},  // mapping is case-sensitive, text trimmed
      {"x264enc", "cqp", 30u, "pass=quant quantizer=30"},
      {"x264enc", "cbr", std::nullopt, "pass=cbr"},
      {"nvh264enc", " CBR", 22u, "rc-mode= CBR qp-const-i=22 qp-const-p=22 qp-const-b=22"},
      {"vtenc_h264_hw", "crf", 30u, "qpi=30 qpp=30 qpb=30"},  // unknown word dropped silently
      {"x265enc", std::nullopt, 18u, "qp=18"},
      {"vaav1enc", "cqp", 18u, "rate-control=cqp qp=18"},
      {"qsvh264enc", "Quantizer", std::nullopt, "rate-control=Quantizer"},
      {"x264enc", std::nullopt, std::nullopt, ""},
      // x265enc has no rate-control property.
      {"x265enc", "cbr", std::nullopt, "option-string=strict-cbr=1:vbv-maxrate=4000:vbv-bufsize=4000", 4000},
      {"x265enc", " CBR", 20u, "option-string=strict-cbr=1:vbv-maxrate=800:vbv-bufsize=800 qp=20", 800},
      {"x265enc", "vbr", std::nullopt, "", 4000},
      {"x265enc", "cqp", 18u, "qp=18", 4000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(kv::rate_control_overrides(c.element, c.rc, c.qp, c.kbit)), c.expected) << c.element;
}

TEST(VerdaskBitrateProperty, EachEncoderInItsOwnPropertyAndUnit) {
  EXPECT_EQ(kv::bitrate_item("x264enc", 5000), (std::pair<std::string, std::string>{"bitrate", "5000"}));
  EXPECT_EQ(kv::bitrate_item("nvh265enc", 5000), (std::pair<std::string, std::string>{"bitrate", "5000"}));
  EXPECT_EQ(kv::bitrate_item("av1enc", 5000), (std::pair<std::string, std::string>{"target-bitrate", "5000"}));
  EXPECT_EQ(kv::bitrate_item("svtav1enc", 5000), (std::pair<std::string, std::string>{"target-bitrate", "5000"}));
  // The VP8 and VP9 encoders take bits per second where the ones above take kbit/s, so 5000
  // becomes 5000000. For the largest input the product is 4294967295000, which does not fit in 32
  // bits and needs wider arithmetic.
  EXPECT_EQ(kv::bitrate_item("vp9enc", 5000), (std::pair<std::string, std::string>{"target-bitrate", "5000000"}));
  // No overflow for the largest kbit/s the command line accepts.
  EXPECT_EQ(kv::bitrate_item("vp8enc", 4294967295u).second, "4294967295000");
}

TEST(VerdaskFilters, FirstApplyingRuleDecides) {
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  // A filter may be "all", an id, a vendor, the start of an id or an acceleration keyword.
  // "vt_h264" picks one encoder by its id, while "vt" is neither id nor vendor and so takes both
  // that begin with it. A word that fits nothing, if only by its case as in "VT", gives an empty
  // list and not all encoders.
  const Case cases[] = {
      {"all", {"nvenc_h264", "vt_h264", "vt_h265", "qsv_h264", "sw_h264", "sw_h265"}},
      {"vt_h264", {"vt_h264"}},
      {"apple", {"vt_h264", "vt_h265"}},
      {"vt", {"vt_h264", "vt_h265"}},
      {"sw_h", {"sw_h264", "sw_h265"}},
      {"gpu", {"nvenc_h264", "vt_h264", "vt_h265"}},
      {"gpu_hw", {"nvenc_h264", "vt_h264", "vt_h265"}},
      {"cpu_hw", {"qsv_h264"}},
      {"software", {"sw_h264", "sw_h265"}},  // vendor rule, before the keyword
      {"sw", {"sw_h264", "sw_h265"}},
      {"hw", {"nvenc_h264", "vt_h264", "vt_h265", "qsv_h264"}},
      {"VT", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(kv::filter_encoders(kEncoders, c.filter)), c.expected) << c.filter;

  // With only software encoders left, "hw" must find nothing and not fall back to them.
  const std::vector<CodecCapability> software_only(kEncoders.end() - 2, kEncoders.end());
  EXPECT_TRUE(kv::filter_encoders(software_only, "hw").empty());
}

TEST(VerdaskDecoders, PriorityAndCodecLookup) {
  // A lower number is preferred. The id "vaapi_h264_dec" also begins with "va", so the va rule
  // must not claim it: 3 is expected, not 2.
  EXPECT_EQ(kv::decoder_priority("nvdec_h264"), 0u);
  EXPECT_EQ(kv::decoder_priority("vaapi_h264_dec"), 3u);
  EXPECT_EQ(kv::decoder_priority("va_h264_dec"), 2u);
  EXPECT_EQ(kv::decoder_priority("other"), 6u);

  // The preferred H.264 decoder stands third, so taking the first match for the codec would fail
  // the test.
  const std::vector<CodecCapability> decoders = {
      {"sw_h264_dec", "avdec_h264", "h264", "software", true, AccelKind::CpuSoftware},
      {"vt_dec", "vtdec_hw", "h264", "apple", true, AccelKind::GpuHardware},
      {"nvdec_h264", "nvh264dec", "h264", "nvidia", true, AccelKind::GpuHardware},
      {"sw_h265_dec", "avdec_h265", "h265", "software", true, AccelKind::CpuSoftware},
  };
  ASSERT_NE(kv::find_decoder_for_codec("h264", decoders), nullptr);
  EXPECT_EQ(kv::find_decoder_for_codec("h264", decoders)->id, "nvdec_h264");
  EXPECT_EQ(kv::find_decoder_for_codec("h265", decoders)->id, "sw_h265_dec");
  EXPECT_EQ(kv::find_decoder_for_codec("av1", decoders), nullptr);
}

TEST(VerdaskLadders, RungsAndChoiceByHeight) {
  const auto hd = kv::hd_ladder();
  // Guards the indexing below, which reads up to hd[3].
  ASSERT_EQ(hd.size(), 4u);
  EXPECT_EQ(hd[2].name, "540p");
  EXPECT_EQ(hd[2].width, 960u);
  EXPECT_EQ(hd[3].bitrate_pct, 10u);
  EXPECT_EQ(kv::uhd_ladder()[1].bitrate_pct, 30u);
  // 1080 is the last height served by the HD ladder. One line more selects the UHD ladder, whose
  // first rung is then taller than the source.
  EXPECT_EQ(kv::ladder_for_height(1080)[0].name, "1080p");
  EXPECT_EQ(kv::ladder_for_height(1081)[0].name, "2160p");
}

TEST(VerdaskPatterns, NamesNumbersAndRefusals) {
  EXPECT_EQ(kv::parse_pattern("smpte"), 0u);
  EXPECT_EQ(kv::parse_pattern("ball"), 18u);
  EXPECT_EQ(kv::parse_pattern("smpte100"), 19u);
  EXPECT_EQ(kv::parse_pattern("+7"), 7u);
  // Numbers are bounded only by 32 bits, not by the list of known patterns.
  EXPECT_EQ(kv::parse_pattern("4294967295"), 4294967295u);
  // These cover a negative number, no digits at all, one past the 32-bit maximum, a name in the
  // wrong case and trailing text. The message must quote the input unchanged.
  for (const char* bad : {"-1", "", "4294967296", "SMPTE", "+", "7 "}) {
    std::string error;
    EXPECT_FALSE(kv::parse_pattern(bad, &error)) << bad;
    EXPECT_EQ(error, std::string("Unknown pattern '") + bad +
                         "'. Use: smpte, snow, black, white, smpte100, ball, or an integer");
  }
}
