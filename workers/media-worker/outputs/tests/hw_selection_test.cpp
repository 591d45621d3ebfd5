// Encoder selection with the hardware stand-ins registered (the test points
// GST_PLUGIN_PATH at the stand-in plug-in): detection, the choice tables of every
// backend, the properties each backend gets, and real frames through the
// stand-ins.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_media.h"
#include "zentor/encoding/encoders.h"

using namespace zentor;
using namespace zentor::encoding;
using zentor::testing::kRawSource;
using zentor::testing::run_chain;

namespace {

// The element name fills both text fields, and the flag is true for each entry made here, so the
// entries in a choice list differ only by element and backend.
EncoderInfo info(const char* element, EncoderBackend backend) {
  return EncoderInfo{element, element, true, backend};
}

// Hand-made entries let a choice case describe a set of encoders other than the detected one: a
// hardware and software pair, a single hardware encoder, or an empty list.
const EncoderInfo kVt264 = info("vtenc_h264_hw", EncoderBackend::VideoToolbox);
const EncoderInfo kVt265 = info("vtenc_h265_hw", EncoderBackend::VideoToolbox);
const EncoderInfo kX264 = info("x264enc", EncoderBackend::Software);
const EncoderInfo kX265 = info("x265enc", EncoderBackend::Software);
const EncoderInfo kNv265 = info("nvh265enc", EncoderBackend::Nvenc);

// Runs the encoder choice on the list passed in and returns recipes or an error; no elements are
// created here. The options are used twice, first to resolve the profile's settings and then in
// the choice itself, so both steps must be given the same object.
Result<VideoEncoderSpecs> specs_with(const std::vector<EncoderInfo>& list, const char* codec, const char* profile,
                                     std::uint64_t bitrate, const char* options) {
  Json o = Json::parse(options);
  VideoEncoderConfig cfg;
  // The parsed profile is dereferenced without a check, so `profile` has to be a name that
  // parse_encoding_profile accepts. The bitrate is in bits per second: 6000000 here comes out as
  // bitrate=6000 in the recipes.
  cfg.settings = resolve_encoder_settings(*parse_encoding_profile(profile), bitrate, &o);
  return video_encoder_specs_from(list, codec, cfg, &o);
}

}  // namespace

// The setup runs once, before the first test of the suite, and changes the environment of the
// whole process, so the tests share one plug-in registry.
class HwSelection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GST_PLUGIN_PATH", ZENTOR_HW_STANDIN_PLUGIN_DIR, 1);
    zentor::testing::ensure_gst();
    capabilities::reset_detection_caches();
  }
};

TEST_F(HwSelection, DetectionListsStandInsInRegistryOrder) {
  auto inv = capabilities::detect_encoders();
  std::vector<std::string> h264, display;
  std::vector<bool> recommended;
  // The three vectors grow together, so one position in each belongs to the same encoder.
  // Comparing whole vectors checks order and length as well as content, and a failure prints the
  // full list.
  for (const auto& e : inv.h264_encoders) {
    h264.push_back(e.element_name);
    display.push_back(e.display_name);
    recommended.push_back(e.recommended);
  }
  EXPECT_EQ(h264, (std::vector<std::string>{"nvh264enc", "amfh264enc", "vtenc_h264_hw", "qsvh264enc", "vah264enc",
                                            "x264enc", "mfh264enc"}));
  // The labels are compared letter by letter, including the one spelled "H.264" with a dot beside
  // the others spelled "H264". Changing a label in the detection table means changing it here too.
  EXPECT_EQ(display, (std::vector<std::string>{"H264 (NVENC)", "H264 (AMF)", "H264 (VideoToolbox)", "H264 (QuickSync)",
                                               "H264 (VA-API)", "H264 (Software)", "H.264 (Media Foundation)"}));
  // The VA-API encoder shares the quicksync backend of the one before it.
  EXPECT_EQ(recommended, (std::vector<bool>{true, true, true, true, false, true, true}));
  EXPECT_EQ(inv.h265_encoders.back().backend, EncoderBackend::MediaFoundation);

  auto dec = capabilities::detect_decoders();
  EXPECT_TRUE(dec.vtdec_available);
  // An ASSERT rather than an EXPECT, because the lines below index both entries and must not run
  // on a shorter list.
  ASSERT_EQ(dec.h265_decoders.size(), 2u);
  EXPECT_EQ(dec.h265_decoders[0].display_name, "H.265 (VideoToolbox)");
  EXPECT_TRUE(dec.h265_decoders[0].is_hardware);
  EXPECT_EQ(dec.h265_decoders[1].element_name, "avdec_h265");

  // The format matrix now routes 8-bit 4:2:0 to the first hardware encoder.
  auto rows = capabilities::format_support_matrix();
  // Stops the test on a wrong size, since rows up to index 12 are read below.
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[0].chosen_encoder, "nvh264enc");
  EXPECT_EQ(rows[0].backend, EncoderBackend::Nvenc);
  EXPECT_EQ(rows[0].raw_format, "NV12");
  EXPECT_EQ(rows[3].chosen_encoder, "x264enc");  // nvh264enc refuses 10-bit 4:2:0
  // The counterpart of row 3: P010_10LE is 10-bit 4:2:0, the format nvh264enc refuses, and here
  // the hardware encoder of the other codec takes it.
  EXPECT_EQ(rows[12].chosen_encoder, "nvh265enc");
  EXPECT_EQ(rows[12].raw_format, "P010_10LE");
}

// Pins the complete recipe for each mix of available encoders, profile and options. Option keys
// appear both in snake case and in camel case ("preferred_encoder", "preferredEncoder"), so both
// spellings have to keep working.
TEST_F(HwSelection, ChoiceTable) {
  struct Case {
    std::vector<EncoderInfo> list;
    const char* codec;
    const char* profile;
    const char* options;
    // One string per element, in pipeline order. A single entry is read as the expected error,
    // which works because each successful recipe in the table has at least four elements.
    std::vector<std::string> launch;  // expected recipes, or the error as the only entry
    bool sei = false;
  };
  // The numbers follow from 6000000 bits per second and the profile. For x264enc under
  // low-latency-live, 6000 kbit/s over a 200 ms buffer gives 6000 * 200 / 1000 = 1200 for
  // vbv-bufsize. The key frame distance is 30 there, 60 for broadcast-quality and 48 for
  // file-playout.
  const Case cases[] = {
      {{kVt264, kX264}, "h264", "low-latency-live", "{}",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=NV12\"",
        "vtenc_h264_hw name=vtenc_h264_hw allow-frame-reordering=false bitrate=6000 data-rate-limits=6000,1 "
        "max-keyframe-interval=30 rate-control=cbr realtime=true",
        "h264parse config-interval=-1"}},
      {{kVt264, kX264}, "h264", "low-latency-live", R"J({"preferred_encoder": "auto"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=NV12\"",
        "vtenc_h264_hw name=vtenc_h264_hw allow-frame-reordering=false bitrate=6000 data-rate-limits=6000,1 "
        "max-keyframe-interval=30 rate-control=cbr realtime=true",
        "h264parse config-interval=-1"}},
      {{kVt264, kX264}, "h264", "low-latency-live", R"J({"preferred_encoder": "nvh264enc", "prefer_hardware": false})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=NV12\"",
        "x264enc name=x264enc bframes=0 bitrate=6000 key-int-max=30 option-string=\"pic-struct=1:nal-hrd=cbr:"
        "vbv-maxrate=6000:vbv-bufsize=1200:filler=1\" speed-preset=superfast tune=zerolatency vbv-buf-capacity=200",
        "h264parse config-interval=-1"}},
      {{kVt264, kX264}, "h264", "broadcast-quality", R"J({"preferredEncoder": "x264enc"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=NV12\"",
        "x264enc name=x264enc bframes=2 bitrate=6000 key-int-max=60 option-string=\"pic-struct=1:nal-hrd=cbr:"
        "vbv-maxrate=6000:vbv-bufsize=6000:filler=1\" speed-preset=medium",
        "h264parse config-interval=-1"}},
      // HDR10 without a format request goes to the software encoder.
      {{kVt265, kX265}, "h265", "low-latency-live", R"J({"hdr_mode": "hdr10"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=I420\"",
        "x265enc name=x265enc bitrate=6000 key-int-max=30 option-string=\"bframes=0:strict-cbr=1:vbv-maxrate=6000:"
        "vbv-bufsize=6000:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)"
        "B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:hdr-opt=1:repeat-headers=1\" "
        "speed-preset=superfast tune=zerolatency",
        "h265parse config-interval=-1"}},
      // VideoToolbox H.265 refuses 10-bit 4:2:2.
      {{kVt265, kX265}, "h265", "file-playout", R"J({"bit_depth": 10, "chroma": "4:2:2"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=I422_10LE\"",
        "x265enc name=x265enc bitrate=6000 key-int-max=48 option-string=\"bframes=0:strict-cbr=1:vbv-maxrate=6000:"
        "vbv-bufsize=6000\" speed-preset=fast tune=zerolatency",
        "capsfilter caps=\"video/x-h265,profile=main-422-10\"", "h265parse config-interval=-1"}},
      // HDR10 carried by VideoToolbox H.265 with the worker's own SEI stage.
      {{kVt265, kX265}, "h265", "low-latency-live",
       R"J({"bit_depth": 10, "chroma": "4:2:0", "hdr_mode": "hdr10", "hdr10_sei_injection": true,
           "color_transfer": "smpte2084", "color_matrix": "bt2020nc"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=P010_10LE,colorimetry=bt2100-pq\"",
        "vtenc_h265_hw name=vtenc_h265_hw allow-frame-reordering=false bitrate=6000 data-rate-limits=6000,1 "
        "max-keyframe-interval=30 rate-control=cbr realtime=true",
        "capsfilter caps=\"video/x-h265,profile=main-10\"", "h265parse config-interval=-1"},
       true},
      // The same on "hevc": no profile caps.
      {{kVt265, kX265}, "hevc", "low-latency-live",
       R"J({"bitDepth": 10, "chroma": "4:2:0", "hdrMode": "hdr10", "hdr10_sei_injection": true,
           "colorTransfer": "smpte2084", "colorMatrix": "bt2020"})J",
       {"videoconvert n-threads=4", "capsfilter caps=\"video/x-raw,format=P010_10LE,colorimetry=bt2100-pq\"",
        "vtenc_h265_hw name=vtenc_h265_hw allow-frame-reordering=false bitrate=6000 data-rate-limits=6000,1 "
        "max-keyframe-interval=30 rate-control=cbr realtime=true",
        "h265parse config-interval=-1"},
       true},
      // Without SEI injection a hardware encoder named for HDR10 is refused.
      {{kNv265, kX265}, "h265", "low-latency-live", R"J({"hdr_mode": "hdr10", "preferred_encoder": "nvh265enc"})J",
       {"h265 encoder nvh265enc cannot carry HDR10 static metadata; select the software encoder so mastering display "
        "and MaxCLL/MaxFALL reach the stream"}},
      {{kVt264}, "h264", "low-latency-live", R"J({"bit_depth": 10, "chroma": "4:2:2"})J",
       {"no installed h264 encoder can serve 10-bit 4:2:2; refusing to build a pipeline that would silently "
        "downgrade or fail to negotiate (install a capable encoder or request 8-bit 4:2:0)"}},
      {{kVt265}, "h265", "low-latency-live", R"J({"hdr_mode": "hdr10"})J", {"No H.265 encoder found"}},
      {{}, "h264", "low-latency-live", "{}", {"No H.264 encoder found"}},
  };
  for (const auto& c : cases) {
    auto r = specs_with(c.list, c.codec, c.profile, 6000000, c.options);
    if (c.launch.size() == 1) {
      // A failed ASSERT ends the whole test, so the cases after it are not run; the options text
      // in the message tells which case it was.
      ASSERT_FALSE(r.ok()) << c.options;
      EXPECT_EQ(r.error().full_text(), c.launch[0]);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.options << ": " << r.error().full_text();
    std::vector<std::string> launch;
    // The rendered text fixes the order of the properties too: the name first, then the rest
    // alphabetically. A new property has to be added to the expected strings at its sorted place.
    for (const auto& s : r->specs) launch.push_back(s.to_launch_string());
    EXPECT_EQ(launch, c.launch) << c.options;
    // Checked apart from the recipes because their text does not show it: x265enc carries the
    // HDR10 metadata in its option-string and leaves the flag false, while the vtenc_h265_hw
    // recipes hold no such metadata and set it.
    EXPECT_EQ(r->hdr10_sei_injection, c.sei) << c.options;
  }
}

// Goes one step further than the recipes: the elements are created, their properties are read back
// from the objects, and then frames are run through them.
TEST_F(HwSelection, BackendPropertiesReachRealStandIns) {
  struct Case {
    const char* encoder;
    const char* codec;
    const char* profile;
    std::vector<std::pair<const char*, std::string>> props;  // name -> serialised value
  };
  // Each case lists only the properties worth pinning for that encoder and profile. The bitrate
  // passed below is 4000000 bits per second, hence the "4000" and the "4000,1".
  const Case cases[] = {
      {"nvh264enc", "h264", "broadcast-quality",
       {{"bitrate", "4000"}, {"gop-size", "60"}, {"preset", "p4"}, {"rc-mode", "cbr"}, {"zerolatency", "false"}}},
      {"nvh265enc", "h265", "low-latency-live", {{"preset", "p1"}, {"zerolatency", "true"}}},
      {"qsvh264enc", "h264", "screen-capture",
       {{"bitrate", "4000"}, {"gop-size", "60"}, {"rate-control", "cbr"}, {"low-latency", "true"}}},
      {"vah265enc", "h265", "file-playout", {{"gop-size", "48"}, {"low-latency", "true"}}},
      {"amfh264enc", "h264", "file-playout-image", {{"gop-size", "30"}, {"rate-control", "cbr"}}},
      {"mfh264enc", "h264", "low-latency-live", {{"bitrate", "4000"}, {"low-latency", "true"}, {"bframes", "0"}}},
      {"mfh265enc", "h265", "broadcast-quality", {{"low-latency", "false"}, {"bframes", "2"}}},  // default kept
      {"vtenc_h264_hw", "h264", "broadcast-quality",
       {{"allow-frame-reordering", "true"}, {"realtime", "true"}, {"data-rate-limits", "4000,1"},
        {"max-keyframe-interval", "60"}}},
      {"vtenc_h265_hw", "h265", "low-latency-live", {{"rate-control", "cbr"}}},
  };
  for (const auto& c : cases) {
    // Naming the encoder is needed to reach each one in turn; without a preference the first
    // hardware encoder in registry order would be chosen.
    Json o = {{"preferred_encoder", c.encoder}};
    auto built = create_video_encoder(c.profile, c.codec, 4000000, &o);
    ASSERT_TRUE(built.ok()) << c.encoder << ": " << built.error().full_text();
    // Position 2 is the encoder, after videoconvert and the raw capsfilter. The name check below
    // catches a changed layout, as the encoder element is named after its factory. The pointer is
    // borrowed from `built`, which has to outlive its use.
    GstElement* enc = built->elements[2].get();
    EXPECT_STREQ(GST_OBJECT_NAME(enc), c.encoder);
    for (const auto& [name, want] : c.props) {
      // Looking the property up first gives its type for the GValue and turns a missing property
      // into a test failure; reading an unknown name would only log a warning.
      GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(enc), name);
      ASSERT_NE(pspec, nullptr) << name;
      GValue v = G_VALUE_INIT;
      g_value_init(&v, pspec->value_type);
      g_object_get_property(G_OBJECT(enc), name, &v);
      // Strings are copied as they are because gst_value_serialize would put quotes around one
      // that holds a comma, such as 4000,1. Both branches return newly allocated text, so one
      // g_free serves both, and a null result is compared as an empty string, which matches no
      // expected value.
      gchar* text = G_VALUE_HOLDS_STRING(&v) ? g_value_dup_string(&v) : gst_value_serialize(&v);
      EXPECT_EQ(std::string(text ? text : ""), want) << c.encoder << " " << name;
      g_free(text);
      g_value_unset(&v);
    }
    // Runs after the properties are read, so the values compared above are those set at creation
    // and not ones changed by streaming.
    auto run = run_chain(kRawSource, built->elements);
    EXPECT_TRUE(run.ok) << c.encoder << ": " << run.error;
  }
}

TEST_F(HwSelection, DeepAnswerFormatFields) {
  // nvh264enc serves only 8-bit 4:2:0 and 4:4:4 of the table.
  EXPECT_EQ(encoder_format_fields("nvh264enc", "h264", true),
            (Json{{"bit_depths", {8}},
                  {"max_resolution", nullptr},
                  {"profiles", Json::array()},
                  {"subsampling", {"4:2:0", "4:4:4"}},
                  {"supported_formats", {"NV12", "I420", "Y444"}}}));
  // An encoder the table never picks still reports 8-bit 4:2:0 once verified.
  auto qsv = encoder_format_fields("qsvh264enc", "h264", true);
  EXPECT_EQ(qsv["bit_depths"], Json({8}));
  EXPECT_EQ(qsv["subsampling"], Json({"4:2:0"}));
  // The same encoder and codec with only the last argument changed: unverified, it reports no bit
  // depth at all instead of 8.
  EXPECT_EQ(encoder_format_fields("qsvh264enc", "h264", false)["bit_depths"], Json::array());
}

TEST_F(HwSelection, DefaultsAndDecoders) {
  // Hardware preferred: the first encoder of the registry order.
  auto hw = create_video_encoder("low-latency-live", "h264", 2000000, nullptr);
  ASSERT_TRUE(hw.ok());
  EXPECT_STREQ(GST_OBJECT_NAME(hw->elements[2].get()), "nvh264enc");
  // Only this option differs from the call above, so the move from nvh264enc to x264enc comes from
  // it alone.
  Json sw = {{"prefer_hardware", false}};
  auto soft = create_video_encoder("low-latency-live", "h264", 2000000, &sw);
  ASSERT_TRUE(soft.ok());
  EXPECT_STREQ(GST_OBJECT_NAME(soft->elements[2].get()), "x264enc");

  auto d = create_video_decoder("h265", true);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->element_name, "vtdec");
  EXPECT_TRUE(d->is_hardware);
  auto s = create_video_decoder("h265", false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->element_name, "avdec_h265");
  // Asking for hardware is a preference, not a demand: with no hardware decoder chosen for this
  // codec, the call still succeeds and returns a software one.
  auto vp9 = create_video_decoder("vp9", true);
  ASSERT_TRUE(vp9.ok());
  EXPECT_FALSE(vp9->is_hardware);
}
