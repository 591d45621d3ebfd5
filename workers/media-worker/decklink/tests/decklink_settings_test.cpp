// DeckLink playout settings and the colour a card signals: the settings
// parser with its exact refusals, the format and range tuples, the
// full-range rule, and the signal colorimetry, card caps and override caps.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fd_capture.h"
#include "test_media.h"
#include "zentor/decklink/decklink_playout.h"

namespace oc = zentor::output_consumer;
using Json = nlohmann::json;
using zentor::colour::ocio::FusedRange;

namespace {

// The smallest settings object the parser accepts. The tests overlay single keys on it, so the
// fields left out here (range, size, frame rate, audio) come from the parser's defaults, and
// changing a value here shifts the expected text of many rows below.
Json base() { return {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 10}, {"mode", "1080p25"}}; }
// Takes the base by value, so a row cannot leak its change into the next one. Only top-level keys
// are replaced. The is_object test matters for calls such as cfg({}): an empty brace makes a null
// Json, and update() throws on anything that is not an object.
Json with(Json j, const Json& extra) {
  if (extra.is_object()) j.update(extra);
  return j;
}

// Accepted settings come back as a marker text instead of an empty one, so a row that was meant to
// be refused fails with a readable comparison.
std::string refusal(const Json& settings) {
  auto r = oc::parse_decklink_output_config(settings);
  return r ? std::string("<accepted>") : r.error().full_text();
}

// EXPECT is used because an ASSERT macro returns void and cannot stand in a function with a
// result. After a failed parse the caller still gets a value, and its own comparison goes on.
GstVideoColorimetry parsed(const std::string& text) {
  GstVideoColorimetry c{};
  EXPECT_TRUE(gst_video_colorimetry_from_string(&c, text.c_str())) << text;
  return c;
}

// Expected texts are written by GStreamer itself, because it picks the spelling: a combination it
// has a name for becomes that name, such as "bt709", and the rest become four numbers in the order
// range, matrix, transfer, primaries. The returned string is owned by the caller, so it is copied
// before g_free.
std::string colorimetry(GstVideoColorRange r, GstVideoColorMatrix m, GstVideoTransferFunction t,
                        GstVideoColorPrimaries p) {
  GstVideoColorimetry c{r, m, t, p};
  gchar* s = gst_video_colorimetry_to_string(&c);
  std::string out = s;
  g_free(s);
  return out;
}

// The verified card for the full-range rule, set for one test.
class VerifiedCard {
 public:
  // The variable belongs to the whole process, so the object must exist before the settings are
  // parsed. A null id stands for a host with no card configured and removes the variable;
  // otherwise the last argument of setenv makes the new id replace an old one.
  explicit VerifiedCard(const char* id) {
    if (id) {
      setenv(oc::kVerifiedFullRangeCardEnv, id, 1);
    } else {
      unsetenv(oc::kVerifiedFullRangeCardEnv);
    }
  }
  // The variable is removed, not put back to an earlier value, so later tests start with no
  // verified card whatever the environment held before.
  ~VerifiedCard() { unsetenv(oc::kVerifiedFullRangeCardEnv); }
};

TEST(DecklinkSettings, DefaultsOfAMinimalRequest) {
  auto c = oc::parse_decklink_output_config(base());
  ASSERT_TRUE(c.ok()) << c.error().full_text();
  EXPECT_EQ(c->video_connection, "auto");
  EXPECT_EQ(c->range, FusedRange::Limited);
  EXPECT_EQ(c->device_number, 0);
  // The default size does not follow the mode. The 720p50 row in the refusal test names no width
  // or height and is refused for 1920x1080, so a caller using another picture size has to send
  // both.
  EXPECT_EQ(c->width, 1920);
  EXPECT_EQ(c->height, 1080);
  EXPECT_EQ(c->framerate, "25/1");
  EXPECT_EQ(c->audio_channels, 2);
  EXPECT_FALSE(c->include_audio);
  EXPECT_FALSE(c->sync);
  EXPECT_FALSE(c->persistent_id);
  EXPECT_FALSE(c->ocio_transform);
  EXPECT_EQ(c->bit_depth, 10);
}

// An optional field of the wrong JSON type is mostly treated as if it were not there, while a
// value of the right type outside its limits is refused. So the text "1280" for width passes and
// gives 1920, but the number 0 for height is an error in the next test. The exception is
// ocioTransform, where a wrong type is refused.
TEST(DecklinkSettings, ValuesAndLenientTypes) {
  auto c = oc::parse_decklink_output_config(with(base(), {{"persistentId", 77},
                                                          {"videoConnection", "sdi"},
                                                          {"framerate", "50/1"},
                                                          {"declaredPrimaries", ""},
                                                          {"colorPrimaries", "bt2020"},
                                                          {"colorTransfer", "smpte2084"},
                                                          {"colorMatrix", "bt2020nc"},
                                                          {"maxCll", "1000,400"},
                                                          {"deviceNumber", 3},
                                                          {"width", "1280"},
                                                          {"audioChannels", 8},
                                                          {"range", 1},
                                                          {"includeAudio", "true"},
                                                          {"sourceIsRgb", true},
                                                          {"sync", true}}));
  ASSERT_TRUE(c.ok()) << c.error().full_text();
  EXPECT_EQ(c->persistent_id, 77);
  EXPECT_EQ(c->video_connection, "sdi");
  EXPECT_EQ(c->framerate, "50/1");
  EXPECT_FALSE(c->declared_primaries) << "an empty text is absent";
  EXPECT_EQ(c->color_primaries, "bt2020");
  EXPECT_EQ(c->max_cll, "1000,400");
  EXPECT_EQ(c->device_number, 3);
  EXPECT_EQ(c->width, 1920) << "a width of another type takes the default";
  EXPECT_EQ(c->audio_channels, 8);
  EXPECT_EQ(c->range, FusedRange::Limited) << "a range that is not a string reads as limited";
  EXPECT_FALSE(c->include_audio) << "only JSON true turns audio on";
  EXPECT_TRUE(c->source_is_rgb);
  EXPECT_TRUE(c->sync);
}

// Whole messages are compared, so the wording is part of the contract. The rows also fix which
// check speaks first: settings with neither bitDepth nor mode report bitDepth, and ycbcr422 at 12
// bits with full range is refused for the encoding and depth before the range is considered.
TEST(DecklinkSettings, RefusalsNameTheField) {
  // For bitDepth, -1, 10.5 and "10" all count as missing, because none is a non-negative integer;
  // 300 is one, so it gets the range message instead. The audioChannels row uses 4294967296, which
  // is 2 to the power 32: cut to 32 bits it would turn into 0, so the limit has to be checked on
  // the wide value and the message has to name the limit.
  const std::pair<Json, std::string> cases[] = {
      {Json(), "Missing pixelEncoding"},
      {Json::object(), "Missing pixelEncoding"},
      {{{"pixelEncoding", 1}, {"bitDepth", 8}}, "Missing pixelEncoding"},
      {{{"pixelEncoding", "ycbcr422"}}, "Missing bitDepth"},
      {with(base(), {{"bitDepth", -1}}), "Missing bitDepth"},
      {with(base(), {{"bitDepth", 10.5}}), "Missing bitDepth"},
      {with(base(), {{"bitDepth", "10"}}), "Missing bitDepth"},
      {with(base(), {{"bitDepth", 300}}), "bitDepth is outside the supported integer range"},
      {with(base(), {{"range", "studio"}}),
       "unknown fused ingress range \"studio\" (expected \"limited\" or \"full\")"},
      {with(base(), {{"videoConnection", "SDI"}}), "unsupported DeckLink output connection=SDI"},
      {with(base(), {{"bitDepth", 12}, {"range", "full"}}),
       "unsupported DeckLink output tuple pixelEncoding=\"ycbcr422\" bitDepth=12"},
      {with(base(), {{"pixelEncoding", "rgb444"}}),
       "unsupported DeckLink output range tuple pixelEncoding=\"rgb444\" bitDepth=10 range=limited"},
      {with(base(), {{"pixelEncoding", "rgb444"}, {"bitDepth", 8}, {"range", "pc"}}),
       "unsupported DeckLink output range tuple pixelEncoding=\"rgb444\" bitDepth=8 range=full"},
      {{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}}, "Missing mode"},
      {with(base(), {{"mode", 25}}), "Missing mode"},
      {with(base(), {{"ocioTransform", "x"}}), "ocioTransform must be an object"},
      {with(base(), {{"deviceNumber", -1}}), "deviceNumber must be an integer from 0 to 2147483647"},
      {with(base(), {{"height", 0}}), "height must be an integer from 1 to 2147483647"},
      {with(base(), {{"audioChannels", 4294967296LL}}), "audioChannels must be an integer from 1 to 2147483647"},
      // The card plays 2, 8 or 16 embedded channels.
      {with(base(), {{"includeAudio", true}, {"audioChannels", 6}}),
       "audioChannels 6 cannot be played out: a DeckLink card takes 2, 8 or 16 embedded channels"},
      // The picture must be the mode's: the card refuses any other.
      {with(base(), {{"width", 320}, {"height", 180}}),
       "width/height 320x180 do not match mode 1080p25, whose picture is 1920x1080"},
      {with(base(), {{"mode", "720p50"}}), "width/height 1920x1080 do not match mode 720p50, whose picture is 1280x720"},
      {with(base(), {{"mode", "1080i50"}}),
       "mode 1080i50 carries interlaced pictures; the card output plays out progressive pictures with square pixels "
       "only"},
      {with(base(), {{"mode", "pal-p"}, {"width", 720}, {"height", 576}}),
       "mode pal-p carries progressive, 12/11 pixel aspect pictures; the card output plays out progressive pictures "
       "with square pixels only"},
  };
  // The settings are printed with a failure because several rows share one expected text, "Missing
  // bitDepth" for instance, and the text alone would not tell which row broke.
  for (const auto& [settings, want] : cases) EXPECT_EQ(refusal(settings), want) << settings.dump();
}

// An R-first text names the same primaries as the G-first one; a text that
// leaves a group out or names one twice is refused, not guessed at.
TEST(DecklinkSettings, MasteringDisplayGroupsAreReadByTag) {
  // Both spellings hold the same numbers. The converted form has a fixed order of red, green,
  // blue, white point and luminance, so R(34000,16000) stands third in this text but supplies the
  // first two of the ten output fields.
  const std::string g_first = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
  const std::string r_first = "R(34000,16000) G(13250,34500) B(7500,3000) WP(15635,16450) L(10000000,1)";
  for (const auto& text : {g_first, r_first}) {
    auto c = oc::parse_decklink_output_config(with(base(), {{"masteringDisplay", text}}));
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    EXPECT_EQ(oc::mastering_display_info(*c->mastering_display),
              "34000:16000:13250:34500:7500:3000:15635:16450:10000000:1")
        << text;
  }
  // The second text of a row names the defect and goes only into the failure message. The last row
  // shows that limits belong to the group: L takes 10000000, while 96000 is too much for a
  // coordinate in R.
  const std::pair<const char*, const char*> bad[] = {
      {"G(13250,34500)B(7500,3000)R(34000,16000)L(10000000,1)", "group WP(x,y) is missing"},
      {"G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)", "group L(max,min) is missing"},
      {"G(13250,34500)G(1,2)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)",
       "group G(x,y) appears more than once"},
      {"G(13250,34500)B(7500,3000)R(34000)WP(15635,16450)L(10000000,1)", "group R(x,y) is not two unsigned numbers"},
      {"G(13250,34500)B(7500,3000)R(34000,96000)WP(15635,16450)L(10000000,1)", "group R(x,y) is out of range"},
  };
  // Such a text is left out of the signal (and logged); the output itself
  // is not refused.
  for (const auto& [text, why] : bad) {
    auto c = oc::parse_decklink_output_config(with(base(), {{"masteringDisplay", text}}));
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().full_text();
    // The parser and the converter must agree on what is readable. The parser drops the text here,
    // and the converter on the next line gives nothing for the same text when it is called
    // directly.
    EXPECT_FALSE(c->mastering_display) << text << " (" << why << ")";
    EXPECT_FALSE(oc::mastering_display_info(text)) << text;
  }
  // Different small digits make each move visible: R(5,6) goes to the front, G(1,2) and B(3,4)
  // follow, then WP(7,8), and L(9,0) ends the text as 9:1.
  EXPECT_EQ(oc::mastering_display_info("G(1,2)B(3,4)R(5,6)WP(7,8)L(9,0)"), "5:6:1:2:3:4:7:8:9:1")
      << "a zero minimum luminance is written as 1";
}

// A content light level is two whole numbers; anything else is left out of
// the signal rather than written into the card's caps.
TEST(DecklinkSettings, MaxCllIsKeptOnlyWhenItReads) {
  // Blanks around either number are accepted, and "0,0" is a present value, not an absent one. The
  // colon form is refused here even though it is how caps write the same pair;
  // light_level_from_caps does that conversion for values read from a source.
  const std::pair<const char*, bool> cases[] = {{"1000,400", true}, {" 1000 , 400 ", true}, {"0,0", true},
                                                {"1000", false},    {"1000,", false},      {"a,b", false},
                                                {"1000,400,3", false}, {"-1,400", false}, {"1000:400", false}};
  for (const auto& [text, kept] : cases) {
    auto c = oc::parse_decklink_output_config(with(base(), {{"maxCll", text}}));
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().full_text();
    EXPECT_EQ(c->max_cll.has_value(), kept) << text;
  }
}

// Encoding and depth together select two names that must stay paired: the raw format of the frames
// and the matching video format of the card output. If only one of the two changed, the frames
// would no longer have the layout the card was set up for.
TEST(DecklinkSettings, OutputFormats) {
  const struct {
    const char* encoding;
    // The depth reported back is the one requested, not the storage size. The 12-bit RGB row
    // travels as RGBA64_LE, which has 16 bits for each component, and still has to report 12.
    std::uint64_t depth;
    const char* raw;
    const char* card;
  } rows[] = {{"ycbcr422", 8, "UYVY", "8bit-yuv"},
              {"ycbcr422", 10, "v210", "10bit-yuv"},
              {"rgb444", 8, "BGRA", "8bit-bgra"},
              {"rgb444", 10, "r210", "10bit-rgb"},
              {"rgb444", 12, "RGBA64_LE", "12bit-rgble"}};
  for (const auto& r : rows) {
    auto f = oc::decklink_output_format(r.encoding, r.depth);
    ASSERT_TRUE(f.ok()) << r.encoding << r.depth;
    EXPECT_EQ(f->raw_format, r.raw);
    EXPECT_EQ(f->card_format, r.card);
    EXPECT_EQ(f->bit_depth, r.depth);
  }
  // A 16-bit request is refused even though RGBA64_LE has room for it, because no row pairs that
  // depth with a card format.
  auto bad = oc::decklink_output_format("rgb444", 16);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unsupported DeckLink output tuple pixelEncoding=\"rgb444\" bitDepth=16");
}

// Full range only on the measured card, in 1080p24, over the measured
// connections.
TEST(DecklinkSettings, FullRangeOnlyOnTheVerifiedTuple) {
  // This request is accepted as it stands while the configured card is 4242. Each row below
  // overlays a small change on it, so a refusal can be traced to the keys in that row.
  const Json verified = {{"pixelEncoding", "rgb444"}, {"bitDepth", 10},    {"range", "full"},
                         {"persistentId", 4242},      {"mode", "1080p24"}, {"framerate", "24/1"},
                         {"videoConnection", "sdi"}};
  // Encoding, depth and connection are judged as one combination, not one by one: HDMI is accepted
  // with 10-bit RGB but not with 10-bit ycbcr422. "auto" is refused because it names no measured
  // connection, a null persistentId identifies no card, and 24000/1001 is not the exact 24/1 rate.
  // "PC" in capitals still reads as full range.
  const struct {
    Json change;
    bool accepted;
  } cases[] = {
      {Json::object(), true},
      {{{"videoConnection", "hdmi"}}, true},
      {{{"bitDepth", 12}, {"range", "PC"}}, true},
      {{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}}, true},
      {{{"pixelEncoding", "ycbcr422"}, {"videoConnection", "hdmi"}}, false},
      {{{"videoConnection", "auto"}}, false},
      {{{"persistentId", 4243}}, false},
      {{{"persistentId", nullptr}}, false},
      {{{"mode", "1080p25"}}, false},
      {{{"framerate", "24000/1001"}}, false},
      {{{"width", 1280}}, false},
  };
  // Must be alive before the loop starts; without the variable the rows marked as accepted would
  // be refused too.
  VerifiedCard card("4242");
  for (const auto& c : cases) {
    Json s = with(verified, c.change);
    auto r = oc::parse_decklink_output_config(s);
    EXPECT_EQ(r.ok(), c.accepted) << s.dump() << (r ? "" : " " + r.error().full_text());
    if (r) {
      EXPECT_EQ(r->range, FusedRange::Full);
    }
  }
  // The message repeats the values the decision was based on, so an operator can see which part of
  // the combination differs from the measured one. Here that is only the id, 4243 instead of 4242.
  EXPECT_EQ(refusal(with(verified, {{"persistentId", 4243}})),
            "Full DeckLink output tuple is not physically verified: persistentId=Some(4243) connection=sdi "
            "mode=1080p24 pixelEncoding=rgb444 bitDepth=10");
  // Removes the variable while the first guard is still in scope. The settings accepted in the
  // loop are now refused, which shows that the variable is read at each parse and not kept from an
  // earlier one.
  VerifiedCard none(nullptr);
  EXPECT_EQ(refusal(verified),
            "Full DeckLink output tuple is not physically verified: persistentId=Some(4242) connection=sdi "
            "mode=1080p24 pixelEncoding=rgb444 bitDepth=10")
      << "without a configured card nothing is verified";
}

TEST(DecklinkColour, HdrMetadataFromSourceCaps) {
  // The reverse of mastering_display_info: ten bare numbers, red first, become tagged groups with
  // green first. Source metadata can then take the same path as text typed into the settings.
  EXPECT_EQ(oc::mastering_display_from_caps("34000:16000:13250:34500:7500:3000:15635:16450:10000000:1"),
            "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)");
  // The three texts have nine fields, ten fields with an empty one, and a signed number. An empty
  // field must not be skipped, or the later numbers would move into the wrong coordinates.
  for (const char* bad :
       {"34000:16000:13250:34500:7500:3000:15635:16450:10000000", "34000::13250:34500:7500:3000:15635:16450:10000000:1",
        "+34000:16000:13250:34500:7500:3000:15635:16450:10000000:1"}) {
    EXPECT_FALSE(oc::mastering_display_from_caps(bad)) << bad;
  }
  // Caps separate the two levels with a colon and the settings with a comma, so the separator is
  // changed and outer blanks are dropped. A text of blanks alone gives no value.
  EXPECT_EQ(oc::light_level_from_caps(" 1000:400 "), "1000,400");
  EXPECT_FALSE(oc::light_level_from_caps("  "));
}

TEST(DecklinkColour, SignalColorimetryFromNames) {
  zentor::testing::ensure_gst();
  // The parse result is dereferenced without a check, so the helper may only be given changes the
  // parser accepts. The second argument in the calls below is the colorimetry text of the source,
  // or nullopt when the source has none.
  auto cfg = [](const Json& extra) { return *oc::parse_decklink_output_config(with(base(), extra)); };
  // Declared primaries force a BT.709 matrix whatever colorMatrix says.
  auto declared =
      oc::signal_colorimetry_from_names(cfg({{"declaredPrimaries", "bt2020"}, {"colorMatrix", "rgb"}}), std::nullopt);
  ASSERT_TRUE(declared);
  // Declared primaries decide more than the matrix: the transfer becomes BT.709 and the range
  // 16-235 as well, and only the primaries field carries BT.2020.
  EXPECT_EQ(*declared, colorimetry(GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT709, GST_VIDEO_TRANSFER_BT709,
                                   GST_VIDEO_COLOR_PRIMARIES_BT2020));
  EXPECT_EQ(parsed(*oc::signal_colorimetry_from_names(cfg({{"colorPrimaries", "bt470bg"}}), std::nullopt)).primaries,
            GST_VIDEO_COLOR_PRIMARIES_SMPTE170M);
  // BT.2020 primaries alone bring a BT.2020 matrix.
  EXPECT_EQ(parsed(*oc::signal_colorimetry_from_names(cfg({{"colorPrimaries", " bt2020 "}}), std::nullopt)).matrix,
            GST_VIDEO_COLOR_MATRIX_BT2020);
  // Names replace the fields of the source colorimetry they name.
  auto pq = oc::signal_colorimetry_from_names(cfg({{"colorPrimaries", "smpte432"}, {"colorTransfer", "smpte2084"}}),
                                              std::string("bt709"));
  // The source "bt709" supplies the starting fields. The settings name primaries and transfer, so
  // those two change, and the limited range and BT.709 matrix stay as the source had them.
  EXPECT_EQ(*pq, colorimetry(GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT709, GST_VIDEO_TRANSFER_SMPTE2084,
                             GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432));
  // With no names in the settings the source text passes through as it is, and with no source
  // either there is nothing to signal.
  EXPECT_EQ(oc::signal_colorimetry_from_names(cfg({}), std::string("bt709")), "bt709");
  EXPECT_FALSE(oc::signal_colorimetry_from_names(cfg({}), std::nullopt));
  // Colour names are matched by exact case, so "BT709" is not recognised, unlike the range names,
  // where "PC" is accepted.
  EXPECT_EQ(oc::signal_colorimetry_from_names(cfg({{"colorPrimaries", "BT709"}}), std::string("nonsense")), "nonsense")
      << "unknown names and an unparsable source leave the source text";
}

TEST(DecklinkColour, OutputColorimetryWithATransform) {
  zentor::testing::ensure_gst();
  using namespace zentor::colour::ocio;
  // One transform object is changed step by step through the test, so each expectation depends on
  // the lines above it. Moving a step changes what the later ones check.
  OcioTransform t;
  t.plugin_path = "p";
  FusedPacking full_2020{FusedFormat::V210, FusedRange::Full, FusedMatrix::Bt2020, 10};
  EXPECT_EQ(oc::decklink_output_colorimetry(std::string("bt709"), std::nullopt), "bt709");
  // A transform that may change the colours makes the source text untrue, so nothing is signalled
  // unless the transform is marked as identity or describes its own output.
  EXPECT_FALSE(oc::decklink_output_colorimetry(std::string("bt709"), t)) << "not identity, nothing packed or claimed";
  t.identity = true;
  EXPECT_EQ(oc::decklink_output_colorimetry(std::string("bt709"), t), "bt709");
  t.output_pixel_descriptor = OutputPixelDescriptor{1, 1, 1};
  EXPECT_EQ(oc::decklink_output_colorimetry(std::nullopt, t), "1:3:5:1") << "RGB output claims full range";
  t.fused_egress = full_2020;
  t.output_pixel_descriptor = OutputPixelDescriptor{9, 16, 9};
  // The expected value comes from packed_output_colorimetry, so this line checks that packing and
  // descriptor are both handed on, not what the resulting text looks like.
  EXPECT_EQ(oc::decklink_output_colorimetry(std::nullopt, t), packed_output_colorimetry(full_2020, {9, 16, 9}));
  t.output_pixel_descriptor.reset();
  // Without a descriptor the two sources are merged: the packing gives full range and the BT.2020
  // matrix, and the signal "bt709" gives transfer and primaries. The last check removes the
  // signal, and with half of the fields unknown the result is empty.
  EXPECT_EQ(oc::decklink_output_colorimetry(std::string("bt709"), t),
            colorimetry(GST_VIDEO_COLOR_RANGE_0_255, GST_VIDEO_COLOR_MATRIX_BT2020, GST_VIDEO_TRANSFER_BT709,
                        GST_VIDEO_COLOR_PRIMARIES_BT709));
  EXPECT_FALSE(oc::decklink_output_colorimetry(std::nullopt, t));
}

TEST(DecklinkColour, CardCapsColorimetry) {
  zentor::testing::ensure_gst();
  const auto pq_p3 = colorimetry(GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT709,
                                 GST_VIDEO_TRANSFER_SMPTE2084, GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432);
  // A signal is reduced to one of a few named colorimetries for the card. The transfer weighs
  // most: PQ gives bt2100-pq even with P3 primaries and a BT.709 matrix. Without an HDR transfer,
  // BT.2020 primaries give bt2020, while P3 falls back to bt709. Full range is not carried over,
  // and a text that cannot be parsed gives no value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {pq_p3, "bt2100-pq"},
      {"bt709", "bt709"},
      {"sRGB", "bt709"},
      {"bt2100-hlg", "bt2100-hlg"},
      {colorimetry(GST_VIDEO_COLOR_RANGE_0_255, GST_VIDEO_COLOR_MATRIX_UNKNOWN, GST_VIDEO_TRANSFER_UNKNOWN,
                   GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432),
       "bt709"},
      {colorimetry(GST_VIDEO_COLOR_RANGE_0_255, GST_VIDEO_COLOR_MATRIX_RGB, GST_VIDEO_TRANSFER_BT2020_12,
                   GST_VIDEO_COLOR_PRIMARIES_BT2020),
       "bt2020"},
      {"not-a-colorimetry", std::nullopt},
  };
  for (const auto& [signal, want] : cases) EXPECT_EQ(oc::card_caps_colorimetry(signal), want) << signal;
}

TEST(DecklinkColour, HdrTokensAndDeclaredColorimetry) {
  zentor::testing::ensure_gst();
  // A token names transfer and matrix at once, so both must be present and agree. PQ with a bt709
  // matrix has no token, because any single name would be wrong about one of them. Outer blanks
  // are ignored, and "bt2020" and "bt2020nc" are treated alike.
  const struct {
    std::optional<std::string> transfer, matrix, token;
  } tokens[] = {{"bt709", "bt709", "bt709"},
                {" bt2020-10", "bt2020nc ", "bt2020"},
                {"bt2020-12", "bt2020", "bt2020"},
                {"smpte2084", "bt2020nc", "bt2100-pq"},
                {"arib-std-b67", "bt2020", "bt2100-hlg"},
                {"smpte2084", "bt709", std::nullopt},
                {"bt709", "bt2020", std::nullopt},
                {std::nullopt, "bt709", std::nullopt}};
  for (const auto& t : tokens) {
    EXPECT_EQ(oc::decklink_hdr_token(t.transfer, t.matrix), t.token) << t.transfer.value_or("-");
    EXPECT_EQ(oc::decklink_declared_colorimetry(false, t.transfer, t.matrix), t.token);
  }
  EXPECT_EQ(oc::decklink_declared_colorimetry(true, std::string("bt709"), std::string("bt709")), "1:3:5:1");
  // With the first argument true only the range differs from the named form. The result is
  // therefore compared field by field with bt2100-pq, after checking that its range is 0-255.
  auto full_pq = parsed(*oc::decklink_declared_colorimetry(true, std::string("smpte2084"), std::string("bt2020")));
  auto pq = parsed("bt2100-pq");
  EXPECT_EQ(full_pq.range, GST_VIDEO_COLOR_RANGE_0_255);
  EXPECT_EQ(full_pq.matrix, pq.matrix);
  EXPECT_EQ(full_pq.transfer, pq.transfer);
  EXPECT_EQ(full_pq.primaries, pq.primaries);
  // Coordinates are in ST 2086 steps of 0.00002 and luminance in steps of 0.0001 cd/m2.
  // R(35400,14600) is thus 0.708, 0.292, the BT.2020 red, and L(10000000,1) runs from 1000 down to
  // 0.0001 cd/m2. Unknown primaries get a set of their own, not the BT.709 one.
  EXPECT_EQ(oc::default_mastering_display(GST_VIDEO_COLOR_PRIMARIES_BT2020),
            "G(8500,39850)B(6550,2300)R(35400,14600)WP(15635,16450)L(10000000,1)");
  EXPECT_EQ(oc::default_mastering_display(GST_VIDEO_COLOR_PRIMARIES_BT709),
            "G(15000,30000)B(7500,3000)R(32000,16500)WP(15635,16450)L(10000000,1)");
  EXPECT_EQ(oc::default_mastering_display(std::nullopt),
            "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)");
}

// The caps the card sink sees, on a runtime before and after DeckLink HDR
// metadata (1.26), with the log lines that explain what is left out.
TEST(DecklinkColour, OverrideCaps) {
  zentor::testing::ensure_gst();
  const oc::GstRuntimeVersion old_rt{1, 24, 2}, new_rt{1, 26, 0};
  auto cfg = [](const Json& extra) { return *oc::parse_decklink_output_config(with(base(), extra)); };
  const auto pq_cfg = cfg({{"colorTransfer", "smpte2084"}, {"colorMatrix", "bt2020nc"}});
  const std::string pq_signal = "bt2100-pq";
  // The default BT.2020 display from the previous test, rewritten red first as caps need it.
  const std::string bt2020_default = "35400:14600:8500:39850:6550:2300:15635:16450:10000000:1";
  // The colorimetry in the caps comes from the names in the settings, not from the signal: the
  // last row has a bt709 signal, no names, and gets plain video/x-raw. Metadata is decided
  // separately, so PQ with a bt709 matrix loses its colorimetry but keeps the mastering display. A
  // missing light level is written as 0:0, and a zero minimum luminance in the third row becomes
  // 1.
  const struct {
    oc::DecklinkOutputConfig config;
    oc::OptText md, ll, signal;
    oc::GstRuntimeVersion runtime;
    std::string caps;
    std::string log;  // a part of standard error, or empty for none
  } cases[] = {
      {pq_cfg, std::nullopt, std::nullopt, pq_signal, old_rt, "video/x-raw,colorimetry=bt2100-pq",
       "[T] DeckLink output c1: GStreamer 1.24.2 predates 1.26 DeckLink HDR metadata support; keeping colourimetry "
       "but omitting ST 2086/CLL"},
      {pq_cfg, std::nullopt, std::nullopt, pq_signal, new_rt,
       "video/x-raw,colorimetry=bt2100-pq,mastering-display-info=(string)" + bt2020_default +
           ",content-light-level=(string)0:0",
       ""},
      {pq_cfg, std::string(" R(34000,16000)G(13250,34500)B(7500,3000)WP(15635,16450)L(10000000,0) "),
       std::string(" 1000,400"), pq_signal, new_rt,
       "video/x-raw,colorimetry=bt2100-pq,mastering-display-info=(string)34000:16000:13250:34500:7500:3000:15635:"
       "16450:10000000:1,content-light-level=(string)1000:400",
       ""},
      {cfg({{"colorTransfer", "smpte2084"}, {"colorMatrix", "bt709"}}), std::nullopt, std::nullopt, pq_signal, new_rt,
       "video/x-raw,mastering-display-info=(string)" + bt2020_default + ",content-light-level=(string)0:0",
       "[T] DeckLink output c1: no truthful compound HDR token for matrix=Some(\"bt709\"); leaving colorimetry "
       "unforced (card will signal SDR)"},
      {cfg({{"colorTransfer", "arib-std-b67"}}), std::nullopt, std::nullopt, std::string("bt709"), new_rt,
       "video/x-raw", "no truthful compound HDR token for matrix=None"},
      {cfg({{"colorTransfer", "bt709"}, {"colorMatrix", "bt709"}}), std::nullopt, std::nullopt, std::nullopt, new_rt,
       "video/x-raw,colorimetry=bt709", ""},
      {cfg({}), std::nullopt, std::nullopt, std::string("bt709"), old_rt, "video/x-raw", ""},
  };
  for (const auto& c : cases) {
    // Created anew for each row and before the call, so the captured text belongs to this row
    // alone. Descriptor 2 is standard error, where the explanations are written.
    zentor::testing::FdCapture err(2);
    EXPECT_EQ(oc::decklink_override_caps("[T]", "c1", c.config, c.md, c.ll, c.signal, c.runtime), c.caps);
    const std::string logged = err.text();
    // Silence is checked as strictly as a message: when nothing noteworthy was left out, a stray
    // log line fails the row.
    if (c.log.empty()) {
      EXPECT_EQ(logged, "") << c.caps;
    } else {
      EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
    }
    // Equal text is not enough, since a quoting mistake could sit in both the code and the table.
    // The parsed caps are owned here and released, with a null check because the expectation above
    // does not stop the test.
    GstCaps* parsed_caps = gst_caps_from_string(c.caps.c_str());
    EXPECT_NE(parsed_caps, nullptr) << "the bin parses the override text: " << c.caps;
    if (parsed_caps) gst_caps_unref(parsed_caps);
  }
}

}  // namespace
