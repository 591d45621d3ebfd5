// Element recipes, encoder settings and colour names.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_media.h"
#include "zentor/colour/names.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/encoding/settings.h"

using namespace zentor;
using namespace zentor::encoding;
using pipeline::ElementSpec;

// The suite setup runs once before the first test. Recipes need GStreamer started even for plain
// text, because rendering leaves out properties that the element lacks.
class Recipes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zentor::testing::ensure_gst(); }
};

TEST_F(Recipes, LaunchRendering) {
  struct Case {
    ElementSpec spec;
    std::string want;
  };
  // Values are quoted only where the text needs it: zerolatency stays bare, while video/x-raw gets
  // quotes and an inner quote or backslash gets a backslash in front. 4294967295 is the largest
  // unsigned 32-bit value and must not turn negative. The x264enc row also shows that the output
  // need not follow the order of the with_ calls, as tune was set first.
  const Case cases[] = {
      {ElementSpec::new_("videoconvert"), "videoconvert"},
      {ElementSpec::new_("queue").with_name("q1"), "queue name=q1"},
      {ElementSpec::new_("x264enc").with_str("tune", "zerolatency").with_uint("bitrate", 6000),
       "x264enc bitrate=6000 tune=zerolatency"},
      {pipeline::capsfilter_spec("video/x-raw"), "capsfilter caps=\"video/x-raw\""},
      {ElementSpec::new_("identity").with_str("name", "a\"b\\c"), "identity name=\"a\\\"b\\\\c\""},
      {ElementSpec::new_("h264parse").with_int("config-interval", -1), "h264parse config-interval=-1"},
      {ElementSpec::new_("queue").with_uint("max-size-buffers", 4294967295u), "queue max-size-buffers=4294967295"},
      {ElementSpec::new_("volume").with_double("volume", 2.0), "volume volume=2"},
      {ElementSpec::new_("volume").with_double("volume", 0.1), "volume volume=0.1"},
      {ElementSpec::new_("videoconvert").with_bool("qos", false), "videoconvert qos=false"},
      // A property the element lacks is left out; a value ending in a
      // backslash cannot be quoted.
      {ElementSpec::new_("videoconvert").with_bool("no-such-prop", true), "videoconvert"},
      {ElementSpec::new_("identity").with_str("silent", "true").with_str("name", "x\\"), "identity silent=true"},
      // An unknown factory renders without filtering.
      {ElementSpec::new_("nosuchfactory").with_int("foo", 1), "nosuchfactory foo=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.to_launch_string(), c.want);

  // caps_after is not a property. It is rendered as a further link after the element, which the
  // launch syntax reads as a caps filter.
  ElementSpec with_caps = ElementSpec::new_("videoconvert");
  with_caps.caps_after = "video/x-raw,format=NV12";
  EXPECT_EQ(with_caps.to_launch_string(), "videoconvert ! video/x-raw,format=NV12");
  // A later setting of the same name replaces the earlier one.
  EXPECT_EQ(ElementSpec::new_("queue").with_uint("max-size-buffers", 1).with_uint("max-size-buffers", 2)
                .to_launch_string(),
            "queue max-size-buffers=2");
}

// Covers the route that builds an element directly instead of through launch text. Text values
// must be converted to the property's own type, and a property the element lacks must be skipped
// without failing the creation.
TEST_F(Recipes, CreationSetsTypedAndTextValues) {
  auto el = pipeline::create_element(ElementSpec::new_("x264enc")
                                         .with_name("enc0")
                                         .with_uint("bitrate", 1234)
                                         .with_str("speed-preset", "ultrafast")
                                         .with_str("tune", "zerolatency+stillimage")
                                         .with_str("option-string", "a\\")
                                         .with_bool("no-such-prop", true));
  ASSERT_TRUE(el.ok()) << el.error().full_text();
  guint bitrate = 0;
  gint preset = 0;
  guint tune = 0;
  gchar* name = nullptr;
  gchar* opts = nullptr;
  // g_object_get writes through untyped pointers, so each variable has to match its property: gint
  // for the enum, guint for the flags. The two strings come back as copies that the test frees.
  g_object_get(el->get(), "bitrate", &bitrate, "speed-preset", &preset, "tune", &tune, "name", &name, "option-string",
               &opts, nullptr);
  EXPECT_EQ(bitrate, 1234u);
  EXPECT_EQ(preset, 1);    // ultrafast
  // The flags text joins its names with a plus sign: zerolatency is 4 and stillimage is 1, which
  // gives 5.
  EXPECT_EQ(tune, 0x5u);   // stillimage | zerolatency
  EXPECT_STREQ(name, "enc0");
  EXPECT_STREQ(opts, "a\\");  // left out of launch text, still set on creation
  g_free(name);
  g_free(opts);

  // Int into an int64 property converts; Str caps deserialise.
  auto caps = pipeline::create_element(pipeline::capsfilter_spec("video/x-raw,format=NV12"));
  ASSERT_TRUE(caps.ok());
  // Reading the property returns a new reference to the caps, released after the check.
  GstCaps* c = nullptr;
  g_object_get(caps->get(), "caps", &c, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(c, 0), "format"), "NV12");
  gst_caps_unref(c);
}

// Setting a URI handler's "uri" resets what the URI can carry; a recipe's
// other settings must survive it, both when the element is created and when
// the recipe is run as a launch line.
TEST_F(Recipes, AUriNeverResetsTheRecipesOtherSettings) {
  struct Case {
    ElementSpec spec;
    const char* property;  // reset by the URI when set before it
    gint want;
  };
  // Each recipe sets its property before the URI, the order in which the value could be lost. In
  // the udpsrc row the two disagree, and the explicit port 5555 has to win over 6666 from the URI.
  const Case cases[] = {
      {ElementSpec::new_("srtsink").with_int("latency", 300).with_str("uri", "srt://127.0.0.1:7001?mode=caller"),
       "latency", 300},
      {ElementSpec::new_("srtsrc").with_str("pbkeylen", "32").with_str("uri", "srt://127.0.0.1:7001"), "pbkeylen",
       32},
      {ElementSpec::new_("udpsrc").with_int("port", 5555).with_str("uri", "udp://127.0.0.1:6666"), "port", 5555},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.to_launch_string());
    // rfind with position 0 is a test for a prefix. A launch line applies properties in the order
    // written, so with uri first the later settings have the last word.
    EXPECT_EQ(c.spec.to_launch_string().rfind(c.spec.factory + " uri=", 0), 0u) << "uri is written first";
    auto created = pipeline::create_element(c.spec);
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    GError* err = nullptr;
    GstElement* launched = gst_parse_launch(c.spec.to_launch_string().c_str(), &err);
    ASSERT_NE(launched, nullptr) << (err ? err->message : "");
    // The same check runs on both routes. The created element belongs to its result object, while
    // the launched one is released by hand after the loop.
    for (GstElement* el : {created->get(), launched}) {
      GValue v = G_VALUE_INIT;
      // g_object_get_property converts to the type the value was initialised with, so one loop can
      // read integer and enum properties alike.
      g_value_init(&v, G_TYPE_INT);  // enums read back as their number
      g_object_get_property(G_OBJECT(el), c.property, &v);
      EXPECT_EQ(g_value_get_int(&v), c.want);
      g_value_unset(&v);
    }
    gst_object_unref(launched);
  }
  // The passphrase cannot be read back: the sink must come up encrypted
  // with a listener that has it. Its key length shows it was kept.
  auto sink = pipeline::create_element(ElementSpec::new_("srtsink")
                                           .with_str("passphrase", "0123456789abcdef")
                                           .with_str("pbkeylen", "16")
                                           .with_str("uri", "srt://127.0.0.1:7001"));
  ASSERT_TRUE(sink.ok());
  gint keylen = 0;
  g_object_get(sink->get(), "pbkeylen", &keylen, nullptr);
  EXPECT_EQ(keylen, 16);
}

// Each failure must come back as an error result. Contrast this with an unknown property name,
// which the creation test above expects to be ignored.
TEST_F(Recipes, CreationFailures) {
  auto missing = pipeline::create_element(ElementSpec::new_("nosuchfactory"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Failed to create element 'nosuchfactory'");
  // A text that does not convert, or a mismatched kind, fails the creation
  // instead of reaching GObject.
  EXPECT_FALSE(pipeline::create_element(ElementSpec::new_("x264enc").with_str("speed-preset", "warp")).ok());
  EXPECT_FALSE(pipeline::create_element(ElementSpec::new_("x264enc").with_str("bitrate", "fast")).ok());
  EXPECT_FALSE(pipeline::create_element(ElementSpec::new_("x264enc").with_bool("bitrate", true)).ok());
  // The kind is right here but the number is not: a value outside the property's range is refused,
  // not adjusted to the nearest limit.
  EXPECT_FALSE(pipeline::create_element(ElementSpec::new_("x264enc").with_uint("bitrate", 0)).ok());  // below 1
}

TEST_F(Recipes, ReadyMadeChains) {
  // The caps filter sits between the scaler and gldownload and names GLMemory, so size and format
  // are fixed while the frame is still in GL memory.
  auto gl = pipeline::gl_scale_chain(1280, 720, "NV12");
  ASSERT_EQ(gl.size(), 4u);
  EXPECT_EQ(pipeline::join_launch(gl),
            "glupload ! glcolorscale ! capsfilter caps=\"video/x-raw(memory:GLMemory),width=1280,height=720,"
            "format=NV12\" ! gldownload");
  EXPECT_EQ(pipeline::videoconvert_spec().to_launch_string(), "videoconvert n-threads=4");
}

// The filter takes a value whole or drops it whole. Nothing is trimmed or repaired, so one
// trailing blank is enough to lose \"1000,400 \". Letters, digits, commas, parentheses pass in
// these cases; blanks, quotes, semicolons, colons, equals signs and non-ASCII bytes do not.
TEST(Sanitize, OptionValues) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", true},
      {"1000,400", true},
      {"bt2020", true},
      {"1000,400 ", false},
      {"", false},
      {std::nullopt, false},
      {"a;b", false},
      {"a:b", false},
      {"a=b", false},
      {"\"x\"", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [in, kept] : cases) {
    auto out = sanitize_option_value(in);
    EXPECT_EQ(out.has_value(), kept) << in.value_or("<none>");
    if (kept) {
      // A kept value must come back unchanged.
      EXPECT_EQ(*out, *in);
    }
  }
}

// With a null options pointer the result is made of the profile's defaults plus the given bitrate.
// Hardware preference and constant bitrate are the same for all five profiles, and neither an HDR
// nor a colour block appears.
TEST(Settings, ProfileDefaults) {
  struct Row {
    const char* name;
    std::uint32_t gop;
    VideoPreset preset;
    VideoTune tune;
    bool b;
  };
  const Row rows[] = {{"low-latency-live", 30, VideoPreset::Superfast, VideoTune::Zerolatency, false},
                      {"broadcast-quality", 60, VideoPreset::Medium, VideoTune::Film, true},
                      {"file-playout", 48, VideoPreset::Fast, VideoTune::Zerolatency, false},
                      {"file-playout-image", 30, VideoPreset::Fast, VideoTune::Stillimage, false},
                      {"screen-capture", 60, VideoPreset::Veryfast, VideoTune::Zerolatency, false}};
  for (const auto& r : rows) {
    auto p = parse_encoding_profile(r.name);
    ASSERT_TRUE(p.ok()) << r.name;
    auto s = resolve_encoder_settings(*p, 5000000, nullptr);
    EXPECT_EQ(s.keyframe_interval, r.gop) << r.name;
    EXPECT_EQ(s.preset, r.preset) << r.name;
    EXPECT_EQ(s.tune, r.tune) << r.name;
    EXPECT_EQ(s.b_frames, r.b) << r.name;
    EXPECT_TRUE(s.prefer_hardware);
    EXPECT_EQ(s.rate_control, RateControl::Cbr);
    EXPECT_EQ(s.bitrate, 5000000u);
    EXPECT_FALSE(s.hdr || s.colour);
  }
  // Profile names are matched with case, and the error repeats the name as it was given.
  auto bad = parse_encoding_profile("Low-Latency-Live");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unknown encoding profile: Low-Latency-Live");
}

// All rows start from the low-latency-live profile, so a value that falls back shows that
// profile's defaults: interval 30, Superfast, Zerolatency and no B-frames.
TEST(Settings, OptionsTable) {
  auto resolve = [](const char* json) {
    Json o = Json::parse(json);
    return resolve_encoder_settings(EncodingProfile::LowLatencyLive, 1000000, &o);
  };
  auto s = resolve(R"J({"keyframe_interval": 4294967297, "b_frames": true, "preset": "slow", "tune": "grain",
                       "rateControl": "vbr", "prefer_hardware": false})J");
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1.
  EXPECT_EQ(s.keyframe_interval, 1u);  // low 32 bits
  EXPECT_TRUE(s.b_frames);
  EXPECT_EQ(s.preset, VideoPreset::Slow);
  EXPECT_EQ(s.tune, VideoTune::Grain);
  // The option was spelled rateControl, so the camelCase key is read as well as the snake_case
  // one.
  EXPECT_EQ(s.rate_control, RateControl::Vbr);
  EXPECT_FALSE(s.prefer_hardware);

  // Wrong types and unknown names fall back silently.
  s = resolve(R"J({"keyframe_interval": -3, "b_frames": "yes", "preset": "ludicrous", "tune": 5, "rate_control": "CBR"})J");
  // A negative interval is not cut to 32 bits like the large one above; it counts as a wrong type
  // and the default stays.
  EXPECT_EQ(s.keyframe_interval, 30u);
  EXPECT_FALSE(s.b_frames);
  EXPECT_EQ(s.preset, VideoPreset::Superfast);
  EXPECT_EQ(s.tune, VideoTune::Zerolatency);
  EXPECT_EQ(s.rate_control, RateControl::Cbr);

  // HDR10: a block with no texts and hardware preference off.
  s = resolve(R"J({"hdr_mode": "hdr10", "prefer_hardware": true})J");
  ASSERT_TRUE(s.hdr);
  EXPECT_EQ(s.hdr->mode, HdrMode::Hdr10);
  EXPECT_FALSE(s.hdr->mastering_display || s.hdr->max_cll || s.hdr->color_primaries || s.hdr->color_matrix ||
               s.hdr->color_range);
  // The options asked for hardware explicitly, yet HDR10 overrides that. HLG below leaves the
  // preference on.
  EXPECT_FALSE(s.prefer_hardware);
  EXPECT_FALSE(s.colour);

  s = resolve(R"J({"hdrMode": "hlg", "colorPrimaries": "bt2020", "color_primaries": "bt709", "maxCll": "1000, 400",
                  "masteringDisplay": "G(1,2)"})J");
  ASSERT_TRUE(s.hdr);
  EXPECT_EQ(s.hdr->mode, HdrMode::Hlg);
  EXPECT_TRUE(s.prefer_hardware);
  EXPECT_EQ(s.hdr->color_primaries, "bt709");  // snake_case wins
  // Only the field that fails is dropped. The block and its other texts stay, as the mastering
  // display on the next line shows.
  EXPECT_FALSE(s.hdr->max_cll);                // blank fails the filter
  EXPECT_EQ(s.hdr->mastering_display, "G(1,2)");

  s = resolve(R"J({"hdr_mode": "none", "colour_primaries_iso": 9, "colour_range": "full"})J");
  // With hdr_mode \"none\" the colour options are still read and give a block of their own. The
  // transfer was not given and stays empty.
  ASSERT_TRUE(s.colour);
  EXPECT_EQ(s.colour->primaries, 9);
  EXPECT_FALSE(s.colour->transfer);
  EXPECT_EQ(s.colour->colour_range, "full");

  s = resolve(R"J({"hdr_mode": "pq", "colour_primaries_iso": 9})J");
  // An unknown mode is not treated like \"none\": it yields no HDR block and also keeps the colour
  // code from producing a colour block.
  EXPECT_FALSE(s.hdr || s.colour);
  s = resolve(R"J({"colour_range": "full"})J");
  // A range alone does not create the block; in the rows around it an ISO code does.
  EXPECT_FALSE(s.colour);
  s = resolve(R"J({"colour_matrix_iso": 265})J");
  ASSERT_TRUE(s.colour);
  // 265 is 256 + 9, so the low byte is 9.
  EXPECT_EQ(s.colour->matrix, 9);  // low 8 bits
}

// The parsers differ on unknown text. The preset parser returns an empty result, while the stamper
// source parser falls back to Internal. Both compare with case, so \"Medium\" and \"RTC\" count as
// unknown.
TEST(Settings, EnumsAndStamperSource) {
  EXPECT_EQ(to_string(EncoderBackend::MediaFoundation), "mediafoundation");
  EXPECT_EQ(parse_encoder_backend("software"), EncoderBackend::Software);
  EXPECT_EQ(parse_video_tune("stillimage"), VideoTune::Stillimage);
  EXPECT_FALSE(parse_video_preset("Medium"));
  EXPECT_EQ(TcStamperSourceParser::parse("rtc"), TcStamperSource::Rtc);
  EXPECT_EQ(TcStamperSourceParser::parse("app"), TcStamperSource::App);
  EXPECT_EQ(TcStamperSourceParser::parse("RTC"), TcStamperSource::Internal);
  EXPECT_EQ(TcStamperSourceParser::parse(""), TcStamperSource::Internal);
}

// The first argument holds the display's colour points and luminance, the second the
// MaxCLL,MaxFALL pair. Either may be absent, and its standard values are then filled in.
TEST(Settings, MasteringDisplay) {
  auto def = parse_mastering_display(std::nullopt, std::nullopt);
  ASSERT_TRUE(def.ok());
  // The initialiser is positional: the x,y pairs of green, blue, red and white point, then maximum
  // and minimum luminance, then MaxCLL and MaxFALL.
  MasteringDisplay want{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1, 1000, 400};
  EXPECT_EQ(*def, want);
  // Blanks around numbers and between groups are accepted here, although sanitize_option_value
  // would refuse the same text.
  auto spaced = parse_mastering_display("  G(13250,34500) B(7500, 3000)  R(34000,16000) WP(15635,16450) L(10000000,1) ",
                                        " 1000 , 400 ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, want);
  // Groups in any order; L may use 32 bits.
  auto reordered = parse_mastering_display("L(4000000000,50)WP(1,2)R(3,4)B(5,6)G(7,8)", "");
  ASSERT_TRUE(reordered.ok());
  // 4000000000 does not fit a signed 32-bit integer but does fit an unsigned one. The chromaticity
  // values have a smaller range, as the 70000 row below shows.
  EXPECT_EQ(reordered->max_luminance, 4000000000u);
  EXPECT_EQ(reordered->green_x, 7);

  // Each row spoils the valid default text in one way. The second text only labels a failing row
  // in the test output; it is not the parser's message.
  const std::pair<const char*, const char*> bad_md[] = {
      {"G(70000,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "G out of range"},
      {"G(13250,34500)B(7500,3000)R(34000,16000)L(10000000,1)", "missing WP"},
      {"G(13250 34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "missing comma"},
      {"xG(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "G not at a group start"},
      {"G(a,1)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "not a number"},
      {"G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)R(1,2)", "R given twice"},
  };
  for (const auto& [text, why] : bad_md) {
    auto r = parse_mastering_display(std::string(text), std::nullopt);
    ASSERT_FALSE(r.ok()) << why;
    // The message is the same for every cause and quotes the whole input, so it does not say which
    // group was wrong.
    EXPECT_EQ(r.error().message, fmt::format("invalid HDR10 mastering display \"{}\"", text)) << why;
  }
  auto nocomma = parse_mastering_display(std::nullopt, std::string("1000"));
  ASSERT_FALSE(nocomma.ok());
  EXPECT_EQ(nocomma.error().message, "invalid HDR10 MaxCLL,MaxFALL \"1000\"");
  // The light levels share the tighter limit: 70000 is above 65535, the largest 16-bit value.
  EXPECT_FALSE(parse_mastering_display(std::nullopt, std::string("70000,1")).ok());
}

// The name tables match exactly, so another case or a leading blank finds nothing.
// default_matrix_for_primaries is more lenient and trims its input, which lets \" auto \" through.
TEST(ColourNames, Tables) {
  EXPECT_EQ(colour::matrix_code("bt2020nc"), 9);
  EXPECT_FALSE(colour::matrix_code("BT709"));
  EXPECT_FALSE(colour::matrix_code(" bt709"));
  // The matrix table knows bt2020nc but not the shorter bt2020. The same name as the matrix makes
  // colour_vui_mode come back empty below.
  EXPECT_FALSE(colour::matrix_code("bt2020"));
  EXPECT_EQ(colour::transfer_code("arib-std-b67"), 18);
  EXPECT_EQ(colour::primaries_code("smpte432"), 12);

  auto req = colour::requested_vui_codes("bt2020", "smpte2084", "bt2020nc", "full");
  // The codes stand in the order primaries, transfer, matrix: bt2020 is 9, smpte2084 is 16 and
  // bt2020nc is 9.
  EXPECT_EQ(req, (colour::VuiColourRequest{9, 16, 9, colour::RangeRequest::Full}));
  EXPECT_EQ(colour::colour_vui_mode("bt709", "bt709", "bt709", std::nullopt), "rewrite");
  EXPECT_FALSE(colour::colour_vui_mode("bt709", "bt709", "bt2020", std::nullopt));
  EXPECT_EQ(colour::default_matrix_for_primaries(std::string(" auto ")), "bt2020nc");
  EXPECT_EQ(colour::default_matrix_for_primaries(std::string("bt709")), "bt709");
}

TEST(ColourNames, PqRequestAndColorimetry) {
  // With nothing given the request is filled in as full PQ: BT.2020 primaries, the smpte2084
  // transfer and the bt2020nc matrix.
  auto pq = colour::pq_colour_request(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(pq);
  EXPECT_EQ(*pq, (colour::PqColourRequest{"bt2100-pq", 9, 16, 9, false}));
  auto pq2 = colour::pq_colour_request(std::string("bt2020"), std::string("smpte2084"), std::string("bt2020"),
                                       std::string("limited"));
  ASSERT_TRUE(pq2);
  // Here the short name bt2020 is accepted as a matrix and becomes 9, unlike in matrix_code.
  EXPECT_EQ(pq2->matrix, 9);
  // A full range or an HLG transfer contradicts this request, so the result is empty instead of a
  // corrected one.
  EXPECT_FALSE(colour::pq_colour_request(std::nullopt, std::nullopt, std::nullopt, std::string("full")));
  EXPECT_FALSE(colour::pq_colour_request(std::nullopt, std::string("arib-std-b67"), std::nullopt, std::nullopt));
  // bt709 primaries default to the bt709 matrix, whose colorimetry is bt709.
  auto pq709 = colour::pq_colour_request(std::string("bt709"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(pq709);
  EXPECT_EQ(pq709->colorimetry, "bt709");

  using output_consumer::colorimetry_for_transfer_matrix;
  // The bt709 matrix settles the result even next to a PQ transfer. A BT.2020 matrix depends on
  // the transfer: bt709 gives nothing, arib-std-b67 gives bt2100-hlg and bt2020-12 gives bt2020.
  EXPECT_EQ(colorimetry_for_transfer_matrix(std::string("smpte2084"), std::string("bt709")), "bt709");
  EXPECT_FALSE(colorimetry_for_transfer_matrix(std::string("bt709"), std::string("bt2020")));
  EXPECT_EQ(colorimetry_for_transfer_matrix(std::string(" arib-std-b67 "), std::string("bt2020nc ")), "bt2100-hlg");
  EXPECT_EQ(colorimetry_for_transfer_matrix(std::string("bt2020-12"), std::string("bt2020")), "bt2020");

  using output_consumer::colour_caps_fields;
  // Each field brings its own leading comma, so the text can be appended straight to a caps string
  // and an empty result adds nothing.
  EXPECT_EQ(colour_caps_fields(std::string("bt709"), std::string("bt709"), std::string("bt709")),
            ",color-primaries=bt709,transfer-characteristic=bt709,colorimetry=bt709");
  // The upper-case primaries are dropped without affecting the transfer. Colorimetry is missing
  // because no matrix was given.
  EXPECT_EQ(colour_caps_fields(std::string("BT709"), std::string("bt709"), std::nullopt),
            ",transfer-characteristic=bt709");
  EXPECT_EQ(colour_caps_fields(std::string("bt 709"), std::nullopt, std::nullopt), "");
  EXPECT_EQ(colour_caps_fields(std::nullopt, std::nullopt, std::nullopt), "");
}

// The second argument is the label that starts the error message, so one check serves several
// outputs. Names are trimmed first, both in the message and in the returned value.
TEST(ColourNames, OutputChecks) {
  auto refused = output_consumer::check_output_matrix(std::string(" bt2020c "), "SRT output");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "SRT output: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer output "
            "colorimetry");
  auto ok = output_consumer::check_output_matrix(std::string(" bt2020nc "), "DeckLink card output");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "bt2020nc");
  // This is the pair for which colorimetry_for_transfer_matrix gives nothing above: a BT.2020
  // matrix with a bt709 transfer.
  auto srt = output_consumer::check_srt_output_colour(std::string("bt709"), std::string("bt2020"));
  ASSERT_FALSE(srt.ok());
  EXPECT_EQ(srt.error().message,
            "SRT output: BT.2020 matrix requires a registered transfer for GStreamer conversion colorimetry");
  EXPECT_TRUE(output_consumer::check_srt_output_colour(std::string("smpte2084"), std::string("bt2020nc")).ok());
  // A missing transfer is accepted with a bt709 matrix, whose colorimetry does not depend on it.
  EXPECT_TRUE(output_consumer::check_srt_output_colour(std::nullopt, std::string("bt709")).ok());
}
