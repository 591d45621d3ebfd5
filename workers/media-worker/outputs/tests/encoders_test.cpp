// Encoder and decoder construction on this machine's software codecs: real
// frames through every chain the settings build.
#include <gtest/gtest.h>

#include "test_media.h"
#include "zentor/encoding/encoders.h"

using namespace zentor;
using namespace zentor::encoding;
using zentor::testing::kRawSource;
using zentor::testing::run_chain;

// Checks that the settings code turns a profile, a codec, a bitrate and optional JSON into working
// software codec chains. Some tests push raw media through the built elements with run_chain and
// read the caps that come out, which proves that the parts negotiate. Others compare launch text,
// option strings or error text exactly, so even a changed key order fails them. The tests share no
// state beyond the GStreamer setup done once for the suite. Expected element names assume a
// machine where the software codecs are the ones selected.
class Encoders : public ::testing::Test {
 protected:
  // Static because googletest calls it once, before the first test of the suite; no element can be
  // created until GStreamer is initialised.
  static void SetUpTestSuite() { zentor::testing::ensure_gst(); }
};

TEST_F(Encoders, EveryProfileEncodesWithTheSoftwareEncoder) {
  const char* profiles[] = {"low-latency-live", "broadcast-quality", "file-playout", "file-playout-image",
                            "screen-capture"};
  for (const char* codec : {"h264", "h265", "hevc"}) {
    for (const char* profile : profiles) {
      // The null options pointer leaves the profile defaults alone, so this loop covers 3 codec
      // names times 5 profiles, 15 chains in all.
      auto built = create_video_encoder(profile, codec, 2000000, nullptr);
      ASSERT_TRUE(built.ok()) << profile << " " << codec << ": " << built.error().full_text();
      EXPECT_FALSE(built->hdr10_sei_injection);
      // Production selection on this machine: the software encoders.
      std::string want = std::string(codec) == "h264" ? "x264enc" : "x265enc";
      // Index 2 is the encoder because a converter and a raw capsfilter come before it. Adding an
      // element ahead of the encoder shifts this index. The check reads the object name, so the
      // builder has to name the element after its factory.
      EXPECT_STREQ(GST_OBJECT_NAME(built->elements[2].get()), want.c_str());
      auto run = run_chain(kRawSource, built->elements);
      ASSERT_TRUE(run.ok) << profile << " " << codec << ": " << run.error;
      EXPECT_EQ(run.buffers, 10) << profile << " " << codec;
      // "hevc" is an alias: it must give the same x265enc element and the same video/x-h265 caps
      // as "h265".
      EXPECT_NE(run.caps.find(std::string(codec) == "h264" ? "video/x-h264" : "video/x-h265"), std::string::npos);
    }
  }
}

TEST_F(Encoders, BitDepthAndChromaReachTheStream) {
  struct Case {
    const char* codec;
    const char* options;
    const char* profile;        // in the parsed output caps
    const char* chroma_format;  // in the parsed output caps
    int depth;
  };
  // Each row asks for a format and states what the parsed stream must report, so a silent fall
  // back to 8-bit 4:2:0 fails. The chromaSubsampling row shows that this key is accepted as well
  // as chroma. The last row shows that hdr_mode alone does not raise the depth: with no bit_depth
  // given, the stream stays 8-bit main.
  const Case cases[] = {
      {"h264", R"J({"bit_depth": 10, "chroma": "4:2:0"})J", "high-10", "4:2:0", 10},
      {"h264", R"J({"bit_depth": 8, "chroma": "4:2:2"})J", "high-4:2:2", "4:2:2", 8},
      {"h264", R"J({"bit_depth": 10, "chroma": "4:4:4"})J", "high-4:4:4", "4:4:4", 10},
      {"h265", R"J({"bit_depth": 10, "chroma": "4:2:2"})J", "main-422-10", "4:2:2", 10},
      {"h265", R"J({"bit_depth": 12, "chroma": "4:2:0"})J", "main-12", "4:2:0", 12},
      {"h265", R"J({"bit_depth": 10, "chroma": "4:4:4"})J", "main-444-10", "4:4:4", 10},
      {"h265", R"J({"bit_depth": 10, "chromaSubsampling": "4:2:2", "pixel_format": "I422_10LE"})J", "main-422-10",
       "4:2:2", 10},
      {"h265", R"J({"hdr_mode": "hdr10"})J", "main", "4:2:0", 8},
  };
  for (const auto& c : cases) {
    Json o = Json::parse(c.options);
    auto built = create_video_encoder("low-latency-live", c.codec, 2000000, &o);
    ASSERT_TRUE(built.ok()) << c.options << ": " << built.error().full_text();
    auto run = run_chain(kRawSource, built->elements);
    ASSERT_TRUE(run.ok) << c.options << ": " << run.error;
    GstCaps* caps = gst_caps_from_string(run.caps.c_str());
    // The structure is borrowed from caps, as are the strings read from it, so all comparisons
    // must come before the unref below.
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_string(s, "profile"), c.profile) << c.options;
    EXPECT_STREQ(gst_structure_get_string(s, "chroma-format"), c.chroma_format) << c.options;
    // The depth field is an unsigned integer in these caps; reading it with the signed getter
    // would fail. Starting at 0 makes a missing field fail the comparison too.
    guint depth = 0;
    EXPECT_TRUE(gst_structure_get_uint(s, "bit-depth-luma", &depth));
    EXPECT_EQ(depth, static_cast<guint>(c.depth)) << c.options;
    gst_caps_unref(caps);
  }
}

TEST_F(Encoders, SoftwareRecipes) {
  // The x264 chain of a low-latency output with hardware not preferred.
  Json o = Json::parse(R"J({"prefer_hardware": false})J");
  VideoEncoderConfig cfg;
  // Settings are resolved first and stored in cfg, and the same options then go to the spec
  // builder as well. The bitrate goes in as bits per second and comes out in kbit/s: 6000000
  // becomes bitrate=6000. The 200 ms VBV capacity then gives vbv-bufsize = 6000 * 200 / 1000 =
  // 1200.
  cfg.settings = resolve_encoder_settings(EncodingProfile::LowLatencyLive, 6000000, &o);
  auto specs = video_encoder_specs("h264", cfg, &o);
  ASSERT_TRUE(specs.ok());
  EXPECT_EQ(pipeline::join_launch(specs->specs),
            "videoconvert n-threads=4 ! capsfilter caps=\"video/x-raw,format=NV12\" ! x264enc name=x264enc bframes=0 "
            "bitrate=6000 key-int-max=30 option-string=\"pic-struct=1:nal-hrd=cbr:vbv-maxrate=6000:vbv-bufsize=1200:"
            "filler=1\" speed-preset=superfast tune=zerolatency vbv-buf-capacity=200 ! h264parse config-interval=-1");

  struct OptCase {
    EncodingProfile profile;
    std::uint64_t bitrate;
    const char* options;
    const char* x264;
    const char* x265;
  };
  // One settings object feeds both encoders, but the strings differ. At 2000 kbit/s the
  // low-latency x264 buffer is 1000, not the 400 that 200 ms would give, while x265 gets a full
  // second, 2000. With vbr the rate keys vanish, which can leave the x265 string empty. Explicit
  // bt709 primaries win over hlg and take the matrix with them, but the transfer stays
  // arib-std-b67. Colour range reaches only x265. ISO transfer code 3 yields no transfer key at
  // all.
  const OptCase cases[] = {
      {EncodingProfile::LowLatencyLive, 2000000, "{}",
       "pic-struct=1:nal-hrd=cbr:vbv-maxrate=2000:vbv-bufsize=1000:filler=1",
       "bframes=0:strict-cbr=1:vbv-maxrate=2000:vbv-bufsize=2000"},
      {EncodingProfile::BroadcastQuality, 8000000, R"J({"rate_control": "vbr"})J", "pic-struct=1", ""},
      {EncodingProfile::FilePlayout, 8000000, R"J({"rate_control": "cqp"})J",
       "pic-struct=1:vbv-maxrate=8000:vbv-bufsize=1600", "bframes=0"},
      {EncodingProfile::BroadcastQuality, 8000000, R"J({"hdr_mode": "hlg", "color_primaries": "bt709"})J",
       "pic-struct=1:nal-hrd=cbr:vbv-maxrate=8000:vbv-bufsize=8000:filler=1:colorprim=bt709:transfer=arib-std-b67:"
       "colormatrix=bt709:repeat-headers=1",
       "strict-cbr=1:vbv-maxrate=8000:vbv-bufsize=8000:colorprim=bt709:transfer=arib-std-b67:colormatrix=bt709:"
       "hdr-opt=1:repeat-headers=1"},
      {EncodingProfile::BroadcastQuality, 8000000,
       R"J({"hdr_mode": "hdr10", "max_cll": "800,200", "color_range": "limited", "rate_control": "vbr"})J",
       "pic-struct=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:mastering-display="
       "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):cll=800,200:repeat-headers=1",
       "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display="
       "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=800,200:range=limited:"
       "hdr-opt=1:repeat-headers=1"},
      {EncodingProfile::BroadcastQuality, 8000000,
       R"J({"colour_primaries_iso": 1, "colour_transfer_iso": 3, "colour_matrix_iso": 1, "colour_range": "full",
           "rate_control": "vbr"})J",
       "pic-struct=1:colorprim=bt709:colormatrix=bt709", "colorprim=bt709:colormatrix=bt709:range=full"},
  };
  for (const auto& c : cases) {
    Json opts = Json::parse(c.options);
    auto s = resolve_encoder_settings(c.profile, c.bitrate, &opts);
    EXPECT_EQ(x264_option_string(s), c.x264) << c.options;
    EXPECT_EQ(x265_option_string(s), c.x265) << c.options;
  }
}

TEST_F(Encoders, OutputOptions) {
  // Returns the pipeline as JSON, with one launch-text entry per element, so the checks below
  // address elements by position.
  auto describe = [](const char* codec, const char* options) {
    Json o = Json::parse(options);
    return describe_video_encoder_pipeline("low-latency-live", codec, 4000000, &o);
  };
  // P010_10LE is replaced by the planar I420_10LE in the raw caps, keeping the 10-bit depth, and
  // the valid colorimetry is appended.
  auto r = describe("h265", R"J({"pixel_format": "P010_10LE", "bit_depth": 10, "raw_colorimetry": "bt2100-pq"})J");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["elements"][1], "capsfilter caps=\"video/x-raw,format=I420_10LE,colorimetry=bt2100-pq\"");
  EXPECT_EQ(r.value()["elements"][3], "capsfilter caps=\"video/x-h265,profile=main-10\"");
  // "hevc" gets no profile caps; a malformed colorimetry is ignored.
  r = describe("hevc", R"J({"bit_depth": 10, "chroma": "4:2:0", "raw_colorimetry": "bt2100-pq,x=1"})J");
  ASSERT_TRUE(r.ok());
  // Four entries are the converter, raw caps, encoder and parser. The "h265" chain above has its
  // profile capsfilter at index 3, between encoder and parser.
  EXPECT_EQ(r.value()["elements"].size(), 4u);
  EXPECT_EQ(r.value()["elements"][1], "capsfilter caps=\"video/x-raw,format=I420_10LE\"");
  // GPU scaling in front.
  r = describe("h264", R"J({"use_gpu": true, "width": 640, "height": 360, "pixel_format": "NV12"})J");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["elements"][0], "glupload");
  // With the GL stage in front, the size and format caps sit at index 2 and must carry the
  // GLMemory feature so that scaling stays on the GPU.
  EXPECT_EQ(r.value()["elements"][2],
            "capsfilter caps=\"video/x-raw(memory:GLMemory),width=640,height=360,format=NV12\"");
  // Unknown pixel format: the chain keeps its own.
  r = describe("h264", R"J({"pixel_format": "RGBx"})J");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["elements"][1], "capsfilter caps=\"video/x-raw,format=NV12\"");
}

TEST_F(Encoders, Refusals) {
  struct Case {
    const char* profile;
    const char* codec;
    const char* options;
    std::string error;
  };
  // Codec names are case-sensitive, so "H264" is refused like an unknown codec. The last two rows
  // both ask for 12-bit h264, but adding hdr10 changes the message, because static metadata limits
  // the choice to the software encoder. Texts are matched in full, including the suggested remedy.
  const Case cases[] = {
      {"nope", "h264", "{}", "Unknown encoding profile: nope"},
      {"low-latency-live", "vp9", "{}", "Unsupported video codec: vp9"},
      {"low-latency-live", "H264", "{}", "Unsupported video codec: H264"},
      {"low-latency-live", "h264", R"J({"bit_depth": 12, "chroma": "4:2:0"})J",
       "no installed h264 encoder can serve 12-bit 4:2:0; refusing to build a pipeline that would silently downgrade "
       "or fail to negotiate (install a capable encoder or request 8-bit 4:2:0)"},
      {"low-latency-live", "h264", R"J({"bit_depth": 12, "chroma": "4:2:2", "hdr_mode": "hdr10"})J",
       "HDR10 h264 output requires a software encoder (x264enc) to carry static metadata, but none installed can "
       "serve 12-bit 4:2:2; install x264enc or disable HDR10 (hardware encoders cannot carry the mastering display "
       "and MaxCLL/MaxFALL)"},
  };
  for (const auto& c : cases) {
    Json o = Json::parse(c.options);
    auto r = create_video_encoder(c.profile, c.codec, 1000000, &o);
    // Must stop the test on success, since the next line reads the error of a result that would
    // not hold one.
    ASSERT_FALSE(r.ok()) << c.options;
    EXPECT_EQ(r.error().full_text(), c.error);
  }
}

TEST_F(Encoders, AudioChains) {
  for (const char* codec : {"aac", "opus"}) {
    auto els = create_audio_encoder(codec, 96000);
    ASSERT_TRUE(els.ok()) << els.error().full_text();
    // Fixed 48 kHz stereo input keeps negotiation predictable. The output buffer count is not
    // checked here, only the caps type.
    auto run = run_chain("audiotestsrc num-buffers=20 ! capsfilter caps=audio/x-raw,rate=48000,channels=2", *els);
    ASSERT_TRUE(run.ok) << codec << ": " << run.error;
    EXPECT_NE(run.caps.find(std::string(codec) == "aac" ? "audio/mpeg" : "audio/x-opus"), std::string::npos);
  }
  auto specs = audio_encoder_specs("aac", 128000);
  ASSERT_TRUE(specs.ok());
  // Unlike the x264enc bitrate above, the avenc_aac bitrate stays in bits per second, so 128000
  // passes through unscaled.
  EXPECT_EQ(pipeline::join_launch(*specs), "audioconvert ! audioresample ! avenc_aac bitrate=128000 ! aacparse");
  auto upper = create_audio_encoder("AAC", 128000);
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message, "Unsupported audio codec: AAC");
}

TEST_F(Encoders, Decoders) {
  struct Case {
    const char* codec;
    bool hw;
    const char* element;
  };
  // The hw flag is a preference, not a demand: rows that set it still expect a software decoder
  // and is_hardware false. Element names do not always follow the codec name: dnxhr maps to
  // avdec_dnxhd, and av1 to av1dec.
  const Case cases[] = {{"h264", true, "avdec_h264"},  {"h265", true, "avdec_h265"},   {"hevc", false, "avdec_h265"},
                        {"prores", true, "avdec_prores"}, {"dnxhr", false, "avdec_dnxhd"}, {"vp9", false, "avdec_vp9"},
                        {"av1", false, "av1dec"}};
  for (const auto& c : cases) {
    auto d = create_video_decoder(c.codec, c.hw);
    ASSERT_TRUE(d.ok()) << c.codec << ": " << d.error().full_text();
    EXPECT_EQ(d->element_name, c.element);
    EXPECT_FALSE(d->is_hardware);
    EXPECT_NE(d->element, nullptr);
  }
  // An unknown codec must come back as an error result rather than as a null element inside a
  // successful one.
  auto bad = create_video_decoder("mpeg2", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unsupported decoder codec: mpeg2");
}
