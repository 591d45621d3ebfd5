/*
 * Exercises an SRT output in three stages: the encoder options and refusals worked out from a
 * request, the elements of the bin built from it, and running pipelines that encode test media.
 * Requests start from base_params() and are edited per case. For the streaming tests,
 * sender_with() places the built bin behind tees and receive() plays a listener on loopback that
 * counts what arrives. PictureFeed replaces the live source where a test must decide which picture
 * comes when. Pad probes run on streaming threads, so they report through atomics or lists under a
 * mutex, and the tests poll those with a deadline.
 */
#include "zentor/outputs/srt_output_bin.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "zentor/colour/ocio.h"
#include "zentor/gst_owners.h"
#include "zentor/gst_segment.h"
#include "zentor/output_consumer.h"
#include "zentor/outputs/srt_output_keys.h"
#include "test_media.h"
#include "log_capture.h"

namespace oc = zentor::output_consumer;
using zentor::Json;

namespace {

using zentor::testing::free_udp_port;

// The URL carries no query, so a test that needs a stream id or latency appends one. Without a
// mode the sink acts as the caller, which is why receive() listens. Tests that build a bin without
// playing it pass port 9, since no connection is attempted. The bitrate comes back unchanged as
// r->bitrate in the shape test.
oc::SrtOutputParams base_params(const std::string& id, int port) {
  oc::SrtOutputParams p;
  p.consumer_id = id;
  p.srt_url = "srt://127.0.0.1:" + std::to_string(port);
  p.bitrate = 800000;
  return p;
}

// The lookup also descends into nested bins and returns a new reference. That reference is dropped
// at once; afterwards the pointer is compared with null but not dereferenced.
bool has_child(GstElement* bin, const std::string& name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name.c_str());
  if (e) gst_object_unref(e);
  return e != nullptr;
}

// The caller owns the returned reference and must unref it; a missing element gives null.
GstElement* child(GstElement* bin, const std::string& name) { return gst_bin_get_by_name(GST_BIN(bin), name.c_str()); }

class SrtOutputBinTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because building a bin needs GStreamer
  // initialised. The SrtOutputKeys tests just read keys and do without this fixture.
  static void SetUpTestSuite() { zentor::testing::ensure_gst(); }
};

// ---- Settings handed to the encoder ----

TEST_F(SrtOutputBinTest, EncoderOptionsFollowTheRequest) {
  // One edit to the base request with its outcome. Keys that are in neither list are not checked,
  // so a new option does not break old rows.
  struct Case {
    const char* what;
    std::function<void(oc::SrtOutputParams&)> edit;
    Json expect;  // keys that must hold these values
    std::vector<const char*> absent;
  };
  // With a known rate the keyframe interval is one second of frames, or two for broadcast-quality:
  // 50 fps gives 50 and 100, a hint of 30 gives 30. With no rate at all the values are 120 and
  // 240, in the same ratio.
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, {{"color_range", "limited"}, {"keyframe_interval", 120}}, {"pixel_format", "raw_colorimetry"}},
      {"broadcast without rate", [](auto& p) { p.profile = "broadcast-quality"; }, {{"keyframe_interval", 240}}, {}},
      {"50 fps override live",
       [](auto& p) { p.output_frame_rate = zentor::fps_state::Rational{50, 1}; },
       {{"keyframe_interval", 50}}, {}},
      {"50 fps override broadcast",
       [](auto& p) {
         // The profile doubles the interval on top of the override: 50 frames a second for two
         // seconds make 100.
         p.profile = "broadcast-quality";
         p.output_frame_rate = zentor::fps_state::Rational{50, 1};
       },
       {{"keyframe_interval", 100}}, {}},
      {"hint 30", [](auto& p) { p.frame_rate_hint = 30; }, {{"keyframe_interval", 30}}, {}},
      {"10-bit 4:2:2", [](auto& p) { p.bit_depth = 10; p.chroma = "4:2:2"; },
       {{"pixel_format", "I422_10LE"}, {"bit_depth", 10}, {"chroma", "4:2:2"}}, {}},
      {"10-bit no chroma", [](auto& p) { p.bit_depth = 10; }, {{"pixel_format", "I420_10LE"}}, {}},
      {"8-bit 4:4:4", [](auto& p) { p.bit_depth = 8; p.chroma = "4:4:4"; }, {{"pixel_format", "Y444"}}, {}},
      {"no depth 4:2:2", [](auto& p) { p.chroma = "4:2:2"; }, {{"pixel_format", "UYVY"}}, {}},
      {"explicit pixel format wins", [](auto& p) { p.bit_depth = 10; p.pixel_format = "P010_10LE"; },
       {{"pixel_format", "P010_10LE"}}, {}},
      {"auto encoder is dropped", [](auto& p) { p.preferred_encoder = "auto"; }, {}, {"preferred_encoder"}},
      {"full range still limited on h264",
       [](auto& p) {
         // The two spellings are different keys: colour_range repeats the "full" that was asked
         // for, while color_range stays limited. The ISO code for BT.709 is 1 in all three tables,
         // primaries, transfer and matrix.
         p.colour_primaries = "bt709";
         p.colour_transfer = "bt709";
         p.colour_matrix = "bt709";
         p.colour_range = "full";
       },
       {{"color_range", "limited"}, {"colour_range", "full"}, {"colour_primaries_iso", 1}, {"colour_transfer_iso", 1},
        {"colour_matrix_iso", 1}, {"raw_colorimetry", "bt709"}},
       {"hdr_mode"}},
      {"bt601 matrix", [](auto& p) { p.colour_matrix = "smpte170m"; }, {{"raw_colorimetry", "bt601"}}, {}},
      {"hdr10 h265",
       [](auto& p) {
         // Only the primaries are named here, yet the raw colorimetry is the complete bt2100-pq,
         // so the HDR mode supplies the rest. A mastering display of two blanks must count as not
         // given, hence its place in the absent list.
         p.codec = "hevc";
         p.hdr_mode = "hdr10";
         p.colour_primaries = "bt2020";
         p.mastering_display = "  ";
       },
       {{"hdr_mode", "hdr10"}, {"hdr10_sei_injection", true}, {"color_primaries", "bt2020"},
        {"raw_colorimetry", "bt2100-pq"}},
       {"mastering_display", "colour_primaries_iso"}},
      {"hdr mode none is no hdr", [](auto& p) { p.hdr_mode = "none"; }, {}, {"hdr_mode", "hdr10_sei_injection"}},
      {"hlg without matrix", [](auto& p) { p.hdr_mode = "hlg"; }, {{"raw_colorimetry", "bt2100-hlg"}},
       {"hdr10_sei_injection"}},
  };
  for (const auto& c : cases) {
    // Fresh parameters for each row, so that one edit cannot leak into the next case.
    auto p = base_params("opts", 9);
    c.edit(p);
    Json o = oc::srt_encoder_options(p);
    for (const auto& [k, v] : c.expect.items()) {
      // Presence is asserted before the value is read, so a missing key prints the whole option
      // object instead of a bare mismatch.
      ASSERT_TRUE(o.contains(k)) << c.what << ": " << k << " in " << o.dump();
      EXPECT_EQ(o[k], v) << c.what << ": " << k;
    }
    // Absent means that the key itself is missing, not that it holds an empty value.
    for (const char* k : c.absent) EXPECT_FALSE(o.contains(k)) << c.what << ": " << k << " in " << o.dump();
  }
}

// ---- Refusals ----

TEST_F(SrtOutputBinTest, BadRequestsFailWithTheirText) {
  struct Case {
    const char* what;
    std::function<void(oc::SrtOutputParams&)> edit;
    std::string error_part;
  };
  // The texts are matched as substrings. The matrix row asks merely that the rejected name is
  // mentioned, and the codec row ends where the encoder's own reason would follow; "for bad" in it
  // is the consumer id set in the loop.
  const std::vector<Case> cases = {
      {"hdr10 with bt709 transfer",
       [](auto& p) {
         p.hdr_mode = "hdr10";
         p.colour_transfer = "bt709";
       },
       "SRT HDR10 static metadata requires SMPTE ST 2084 (PQ) transfer; select PQ or remove HDR10 mode"},
      {"constant-luminance matrix", [](auto& p) { p.colour_matrix = "bt2020c"; }, "bt2020c"},
      {"malformed url", [](auto& p) { p.srt_url = "srt://"; }, "destination"},
      {"unknown codec", [](auto& p) { p.codec = "mpeg2"; }, "[SRT-SRC] video encoder creation failed for bad: "},
  };
  for (const auto& c : cases) {
    auto p = base_params("bad", 9);
    c.edit(p);
    auto r = oc::build_srt_output_bin(p);
    // Stops the test if a bad request was accepted, so the next line reads an error from a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().full_text().find(c.error_part), std::string::npos) << c.what << ": " << r.error().full_text();
  }
  // HDR10 with "auto" transfer is accepted.
  auto p = base_params("autopq", 9);
  // The counterpart of the first row above: "auto" names no transfer, so nothing contradicts the
  // PQ curve that HDR10 needs, whereas an explicit bt709 does.
  p.hdr_mode = "hdr10";
  p.colour_transfer = "auto";
  p.codec = "h265";
  EXPECT_TRUE(oc::build_srt_output_bin(p).ok());
}

// ---- The keys of every SRT output command ----

// One reader serves every command that adds an SRT output, each in its own
// key names and defaults; what the SRT elements would refuse (or take
// wrongly) is refused here, naming the key and never showing a passphrase.
TEST(SrtOutputKeys, EveryDialectRefusesWhatTheSrtElementsCannotTake) {
  // The default rules read srtUrl, latency and passphrase. The other two rename some of these, and
  // the expected errors use the renamed key: the same latency check says "latency" for one caller
  // and "latencyMs" for another.
  oc::SrtOutputKeyRules plain;
  oc::SrtOutputKeyRules card;
  card.passphrase_key = "srtPassphrase";
  card.bitrate_in_kbps = true;
  card.default_bitrate_bps = 6000000;
  oc::SrtOutputKeyRules verify_case;
  verify_case.url_key = "url";
  verify_case.latency_key = "latencyMs";
  verify_case.bitrate_key = "bitrateBps";
  struct Case {
    const char* what;
    // Points at one of the rule sets above, which live as long as the table.
    const oc::SrtOutputKeyRules* rules;
    Json keys;
    std::string error;  // empty: accepted
  };
  // Lengths on both sides of the two limits: 9 and 80 characters are refused, 10 and 79 accepted.
  const std::string nine = "123456789", ten = "1234567890", eighty(80, 'p'), seventy_nine(79, 'p');
  // The latency limit is 2147483647, the largest signed 32-bit number, and 2147483648 is the first
  // refused. The larger values catch narrowing before the check: cut to 32 bits, 4294967296 would
  // become 0 and 5000000000 would become 705032704, both of which look acceptable. In the URL the
  // passphrase key matches in any letter case, and its length is counted after unescaping, so
  // %41%42%43 is "ABC" with 3 characters, not 9.
  const Case cases[] = {
      {"port 0", &plain, {{"srtUrl", "srt://127.0.0.1:0"}}, "Invalid srtUrl: port \"0\" is not a number from 1 to 65535"},
      {"card port", &card, {{"srtUrl", "srt://:70000?mode=listener"}},
       "Invalid srtUrl: port \"70000\" is not a number from 1 to 65535"},
      {"case port", &verify_case, {{"url", "srt://h:x?mode=caller"}}, "Invalid url: port \"x\" is not a number from 1 to 65535"},
      {"latency beyond the elements", &plain, {{"srtUrl", "srt://h:9"}, {"latency", 2147483648ull}},
       "Invalid latency: 2147483648 is too large"},
      {"latency beyond 32 bits", &card, {{"srtUrl", "srt://h:9"}, {"latency", 5000000000ull}},
       "Invalid latency: 5000000000 is too large"},
      {"case latency", &verify_case, {{"url", "srt://h:9"}, {"latencyMs", 4294967296ull}},
       "Invalid latencyMs: 4294967296 is too large"},
      {"short passphrase", &plain, {{"srtUrl", "srt://h:9"}, {"passphrase", nine}},
       "Invalid passphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {"long passphrase", &card, {{"srtUrl", "srt://h:9"}, {"srtPassphrase", eighty}},
       "Invalid srtPassphrase: a passphrase must have 10 to 79 characters, this one has 80"},
      {"short passphrase in the url", &plain, {{"srtUrl", "srt://h:9?mode=caller&PassPhrase=" + nine}},
       "Invalid srtUrl passphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {"escaped characters count once", &plain, {{"srtUrl", "srt://h:9?passphrase=%41%42%43"}},
       "Invalid srtUrl passphrase: a passphrase must have 10 to 79 characters, this one has 3"},
      {"shortest passphrase", &plain, {{"srtUrl", "srt://h:9"}, {"passphrase", ten}}, ""},
      {"longest passphrase", &card, {{"srtUrl", "srt://h:9?passphrase=" + seventy_nine}}, ""},
      {"empty passphrase is none", &plain, {{"srtUrl", "srt://h:9"}, {"passphrase", ""}}, ""},
      {"widest latency", &plain, {{"srtUrl", "srt://h:9"}, {"latency", 2147483647}}, ""},
  };
  for (const auto& c : cases) {
    // Adds the name of the row to any failure reported inside this pass.
    SCOPED_TRACE(c.what);
    auto r = oc::read_srt_output_keys(c.keys, *c.rules);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().full_text();
    } else {
      ASSERT_FALSE(r.ok());
      // The whole text is compared, so a wrong key name or a passphrase shown in the message would
      // fail the row.
      EXPECT_EQ(r.error().full_text(), c.error);
    }
  }
}

TEST(SrtOutputKeys, HdrMetadataKeysAreReadForEveryCommandAndEmptyMeansNone) {
  // The two rule sets differ just in their audio default, which must have no influence on how the
  // HDR keys are read.
  for (const oc::SrtOutputKeyRules& rules : {oc::SrtOutputKeyRules{}, oc::SrtOutputKeyRules{.include_audio_default = true}}) {
    auto given = oc::read_srt_output_keys({{"srtUrl", "srt://h:9"},
                                           {"hdrMode", "hdr10"},
                                           {"masteringDisplay", "G(1,2)B(3,4)R(5,6)WP(7,8)L(40000000,50)"},
                                           {"maxCll", "1500,300"}},
                                          rules);
    ASSERT_TRUE(given.ok()) << given.error().full_text();
    EXPECT_EQ(given->params.mastering_display, "G(1,2)B(3,4)R(5,6)WP(7,8)L(40000000,50)");
    EXPECT_EQ(given->params.max_cll, "1500,300");
    // Here the keys are present but hold empty strings, unlike a command that leaves them out.
    auto empty = oc::read_srt_output_keys({{"srtUrl", "srt://h:9"}, {"masteringDisplay", ""}, {"maxCll", ""}}, rules);
    ASSERT_TRUE(empty.ok());
    // These are optionals, so one that held an empty string would count as set and fail here.
    EXPECT_FALSE(empty->params.mastering_display);
    EXPECT_FALSE(empty->params.max_cll);
  }
}

// What the URL says reaches the SRT sink: a raw "#" starts no fragment, so a
// stream id written with one arrives whole, as ffmpeg and srt-live-transmit
// send it.
TEST_F(SrtOutputBinTest, TheSinkTakesTheUrlAsWritten) {
  // The query is appended to the base URL, and the stream id is what the sink element reports
  // afterwards.
  struct Case {
    const char* query;
    const char* streamid;
  };
  // A raw "#" and an escaped %23 must give the same id. The last row shows that "&" still ends the
  // value: the id is "a#b" and latency=333 is a parameter of its own.
  for (const Case c : {Case{"?mode=caller&streamid=#!::r=live/cam1,m=publish", "#!::r=live/cam1,m=publish"},
                       Case{"?mode=caller&streamid=%23!::r=live/cam1,m=publish", "#!::r=live/cam1,m=publish"},
                       Case{"?streamid=a#b&latency=333", "a#b"}}) {
    SCOPED_TRACE(c.query);
    auto p = base_params("sid", 9);
    p.srt_url += c.query;
    auto r = oc::build_srt_output_bin(p);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    // g_object_get hands out a copy of the string, which is freed below. Starting from null lets
    // EXPECT_STREQ report an unset property as a mismatch instead of reading an undefined pointer.
    gchar* sid = nullptr;
    g_object_get(r->srt_sink.get(), "streamid", &sid, nullptr);
    EXPECT_STREQ(sid, c.streamid);
    g_free(sid);
  }
}

// ---- Shape of the bin ----

TEST_F(SrtOutputBinTest, StagesAppearOnlyWhenAsked) {
  // Asks for nearly all optional stages in one request, so that a single build shows they can
  // stand together. The consumer id "shape" becomes the suffix of the element names checked below.
  auto p = base_params("shape", 9);
  p.include_audio = true;
  p.audio_level_db = -6.0;
  p.timecode_mode = "on";
  // With the application as the source of timecodes, the stamper element must not set its own; the
  // "never" check further down verifies this.
  p.tc_stamper_source = zentor::encoding::TcStamperSource::App;
  p.target_width = 160;
  p.target_height = 120;
  p.output_frame_rate = zentor::fps_state::Rational{50, 1};
  p.colour_primaries = "bt709";
  p.colour_transfer = "bt709";
  p.colour_matrix = "bt709";
  p.colour_metadata_mode = "rewrite";
  auto r = oc::build_srt_output_bin(p);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  GstElement* bin = r->bin.get();
  EXPECT_STREQ(GST_ELEMENT_NAME(bin), "srt_consumer_bin_shape");
  for (const char* n : {"srtrate_shape", "fpscaps_shape", "tcstamp_shape", "scale_shape", "scalecaps_shape",
                        "hdr_inject_shape", "colour_vui_shape", "tc_sei_shape", "mux_shape", "vol_shape"}) {
    EXPECT_TRUE(has_child(bin, n)) << n;
  }
  // The request has no HDR mode, so this stage is left out even though hdr_inject is there for the
  // colour description.
  EXPECT_FALSE(has_child(bin, "hdr10_sei_shape"));
  GstElement* vol = child(bin, "vol_shape");
  double volume = 0;
  g_object_get(vol, "volume", &volume, nullptr);
  // The volume element takes a linear factor: -6 dB is 10^(-6/20), about 0.5012.
  EXPECT_NEAR(volume, 0.5012, 1e-4);
  gst_object_unref(vol);
  GstElement* tc = child(bin, "tcstamp_shape");
  GEnumValue* ev = nullptr;
  gint set_value = 0;
  g_object_get(tc, "set", &set_value, nullptr);
  // The setting is compared by its nick rather than by a number, so the test does not depend on
  // the order of the enum. The class is found through the property's own value type.
  // g_type_class_peek adds no reference, and the class is loaded because the property's
  // specification holds it.
  ev = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_PARAM_SPEC_VALUE_TYPE(
                                        g_object_class_find_property(G_OBJECT_GET_CLASS(tc), "set")))),
                        set_value);
  EXPECT_STREQ(ev->value_nick, "never");
  gst_object_unref(tc);
  EXPECT_TRUE(r->audio_sink);
  EXPECT_STREQ(GST_PAD_NAME(r->video_sink.get()), "video_sink");
  EXPECT_STREQ(GST_PAD_NAME(r->audio_sink.get()), "audio_sink");
  EXPECT_EQ(r->bitrate, 800000u);
  // The rate state is shared behind a lock. It must resolve to the requested 50 although no
  // picture with a rate of its own has arrived yet.
  EXPECT_EQ(r->fps->lock()->resolve().num, 50u);
  // The search through the bin must end at the very element that the result already carries, not
  // at another one of the same kind.
  auto sink = oc::find_srtsink({bin});
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink.get(), r->srt_sink.get());
  // Both start as TRUE, so the checks pass only if the properties were really read as off. With
  // wait-for-connection on, the stream would block until a receiver connects; with sync on, the
  // sink would hold buffers back until their clock time.
  gboolean wait = TRUE, sync = TRUE;
  g_object_get(sink.get(), "wait-for-connection", &wait, "sync", &sync, nullptr);
  EXPECT_FALSE(wait);
  EXPECT_FALSE(sync);

  // The same builder with nothing optional asked for: the stages must be missing altogether, not
  // merely idle, and without audio there is no audio pad.
  auto plain = base_params("plain", 9);
  plain.timecode_mode = "none";
  auto r2 = oc::build_srt_output_bin(plain);
  ASSERT_TRUE(r2.ok());
  for (const char* n : {"tcstamp_plain", "tc_sei_plain", "vol_plain", "fpscaps_plain", "scale_plain",
                        "colour_vui_plain"}) {
    EXPECT_FALSE(has_child(r2->bin.get(), n)) << n;
  }
  EXPECT_FALSE(r2->audio_sink);
  // An empty list of bins gives null rather than an error.
  EXPECT_FALSE(oc::find_srtsink({}));
}

// ---- Real streams over SRT on loopback ----

struct Received {
  // Coded pictures pulled from the video appsink, keyframes included.
  int video = 0;
  int keyframes = 0;
  // Pictures on which the parser left a timecode, read back from the SEI in the stream.
  int with_timecode = 0;
  std::string last_timecode;
  int audio = 0;
  // Taken from the first picture alone; later caps changes are not recorded.
  std::string video_caps;
  // Set from the coded bytes themselves, which shows that the parameter sets travel inside the
  // stream and not just in the caps.
  bool saw_sps = false;
};

// A listener receiving a transport stream, demultiplexed into appsinks.
Received receive(int port, const std::string& parser, bool audio, GstElement* sender, int frames = 15,
                 bool stop_sender = true) {
  // The demultiplexer gets its pads once data flows, so the "d." links complete later. Each branch
  // has its own queue, so that one stream waiting does not hold up the other. Byte-stream format
  // is required because the loop below looks for start codes.
  std::string launch = "srtsrc uri=srt://127.0.0.1:" + std::to_string(port) +
                       "?mode=listener latency=100 ! tsdemux name=d d. ! queue ! " + parser + " ! video/" +
                       (parser == "h264parse" ? "x-h264" : "x-h265") +
                       ",stream-format=byte-stream ! appsink name=v sync=false";
  if (audio) launch += " d. ! queue ! aacparse ! appsink name=a sync=false";
  GError* err = nullptr;
  GstElement* rx = gst_parse_launch(launch.c_str(), &err);
  EXPECT_TRUE(rx) << (err ? err->message : "");
  if (err) g_error_free(err);
  Received out;
  if (!rx) return out;
  // The listener starts before the sender, so that a caller starting now finds a socket to connect
  // to. In a second call on the same sender, setting it to PLAYING again changes nothing.
  gst_element_set_state(rx, GST_STATE_PLAYING);
  gst_element_set_state(sender, GST_STATE_PLAYING);
  GstElement* v = gst_bin_get_by_name(GST_BIN(rx), "v");
  GstElement* a = audio ? gst_bin_get_by_name(GST_BIN(rx), "a") : nullptr;
  auto deadline = g_get_monotonic_time() + 60 * G_TIME_SPAN_SECOND;
  // Runs until both goals are met or 60 seconds have passed. With audio, pictures go on being
  // pulled while sound is still short of five frames, so the picture count may end above the
  // number asked for.
  while (g_get_monotonic_time() < deadline && (out.video < frames || (a && out.audio < 5))) {
    // The short timeout returns control to the loop, so a silent stream cannot outlast the
    // deadline or starve the audio branch.
    if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(v), 100 * GST_MSECOND)) {
      if (out.video_caps.empty()) {
        gchar* c = gst_caps_to_string(gst_sample_get_caps(s));
        out.video_caps = c;
        g_free(c);
      }
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(s);
      // Coded pictures that depend on others carry the delta flag, so a buffer without it is a
      // keyframe.
      if (!GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) {
        ++out.keyframes;
      }
      if (GstVideoTimeCodeMeta* tc = gst_buffer_get_video_time_code_meta(b)) {
        ++out.with_timecode;
        gchar* text = gst_video_time_code_to_string(&tc->tc);
        out.last_timecode = text;
        g_free(text);
      }
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        // Looks for the start code 0 0 1; the byte after it is the NAL header. A four-byte code 0
        // 0 0 1 is found one position later by its last three bytes. The bound i + 4 < size keeps
        // the header at i + 3 inside the buffer, and does not underflow for a buffer shorter than
        // four bytes.
        for (gsize i = 0; i + 4 < map.size; ++i) {
          if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1) {
            // H.264 keeps the type in the low five bits: 0x67 gives 7, an SPS. H.265 keeps it in
            // the six bits above the lowest: 0x42 shifted right by one gives 33, its SPS.
            std::uint8_t t = parser == "h264parse" ? (map.data[i + 3] & 0x1f) : ((map.data[i + 3] >> 1) & 0x3f);
            if ((parser == "h264parse" && t == 7) || (parser == "h265parse" && t == 33)) out.saw_sps = true;
          }
        }
        gst_buffer_unmap(b, &map);
      }
      ++out.video;
      gst_sample_unref(s);
    }
    if (a) {
      if (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(a), 10 * GST_MSECOND)) {
        ++out.audio;
        gst_sample_unref(s);
      }
    }
  }
  // With stop_sender false the sender goes on playing after its listener has gone, which is the
  // situation the reconnect test needs.
  if (stop_sender) gst_element_set_state(sender, GST_STATE_NULL);
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(v);
  if (a) gst_object_unref(a);
  gst_object_unref(rx);
  return out;
}

// videotestsrc (and audiotestsrc) into tees, the output bin on request pads.
// `format`, when given, fixes the raw format of the pictures.
GstElement* sender_with(oc::SrtOutputBin& out, bool audio, const std::string& format = "") {
  // The live source paces itself at 25 pictures a second. The tee allows unlinked operation, so
  // the source keeps running when no consumer is attached. Leaving the format open lets caps
  // negotiation choose one.
  std::string launch = "videotestsrc is-live=true ! video/x-raw," + (format.empty() ? "" : "format=" + format + ",") +
                       "width=320,height=240,framerate=25/1 ! tee name=vt allow-not-linked=true";
  // A second, separate chain in the same pipeline, so sound and picture share one clock.
  if (audio) launch += " audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! tee name=at allow-not-linked=true";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(launch.c_str(), &err);
  if (err) g_error_free(err);
  gst_bin_add(GST_BIN(pipe), out.bin.get());
  GstElement* vt = gst_bin_get_by_name(GST_BIN(pipe), "vt");
  // Dropping our reference later does not release the pad: the tee keeps a requested pad until it
  // is given back. The returned pipeline belongs to the caller, who must set it to NULL before the
  // last unref.
  GstPad* vp = gst_element_request_pad_simple(vt, "src_%u");
  EXPECT_EQ(gst_pad_link(vp, out.video_sink.get()), GST_PAD_LINK_OK);
  gst_object_unref(vp);
  gst_object_unref(vt);
  if (audio) {
    GstElement* at = gst_bin_get_by_name(GST_BIN(pipe), "at");
    GstPad* ap = gst_element_request_pad_simple(at, "src_%u");
    EXPECT_EQ(gst_pad_link(ap, out.audio_sink.get()), GST_PAD_LINK_OK);
    gst_object_unref(ap);
    gst_object_unref(at);
  }
  return pipe;
}

// The input's audio comes back in another layout (its decoder picked a 5.1
// track after damage, say): the output goes on encoding the layout it
// started with, converted, and nothing fails.
TEST_F(SrtOutputBinTest, AnotherAudioLayoutLaterIsConvertedToTheFirst) {
  const int port = free_udp_port();
  auto p = base_params("layout", port);
  p.include_audio = true;
  auto r = oc::build_srt_output_bin(p);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  GError* err = nullptr;
  // Two sounds stand at the selector: stereo at 48000 Hz, and six channels at 44100 Hz whose mask
  // 0x3f has one bit per 5.1 speaker. The switch therefore changes the rate as well as the layout.
  GstElement* pipe = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! tee name=vt "
      "input-selector name=sel ! tee name=at "
      "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! sel.sink_0 "
      "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=6,channel-mask=(bitmask)0x3f ! sel.sink_1",
      &err);
  ASSERT_TRUE(pipe) << (err ? err->message : "");
  if (err) g_error_free(err);
  gst_bin_add(GST_BIN(pipe), r->bin.get());
  for (auto [tee, sink] : {std::pair{"vt", r->video_sink.get()}, std::pair{"at", r->audio_sink.get()}}) {
    GstElement* t = gst_bin_get_by_name(GST_BIN(pipe), tee);
    GstPad* tp = gst_element_request_pad_simple(t, "src_%u");
    EXPECT_EQ(gst_pad_link(tp, sink), GST_PAD_LINK_OK);
    gst_object_unref(tp);
    gst_object_unref(t);
  }
  GstElement* encoder = nullptr;
  // The audio encoder is found by its class metadata, so the test does not depend on which AAC
  // encoder was chosen. The pointer kept is borrowed and stays valid because the bin still holds
  // the element.
  for (auto& e : zentor::gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(r->bin.get())))) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    const char* klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : nullptr;
    if (klass && std::string(klass).find("Encoder/Audio") != std::string::npos) encoder = e.get();
  }
  ASSERT_TRUE(encoder);
  GstPad* enc_in = gst_element_get_static_pad(encoder, "sink");
  // Reads the caps now in force at the encoder's input; 0 means that none have been agreed yet.
  auto channels_in = [&] {
    gint n = 0;
    if (GstCaps* caps = gst_pad_get_current_caps(enc_in)) {
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "channels", &n);
      gst_caps_unref(caps);
    }
    return n;
  };
  std::atomic<int> encoded{0};
  GstPad* enc_out = gst_element_get_static_pad(encoder, "src");
  // Counts coded frames on the streaming thread, hence the atomic. The id is kept so that the
  // probe can be removed before the counter goes out of scope.
  const gulong counting = gst_pad_add_probe(
      enc_out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        ++*static_cast<std::atomic<int>*>(d);
        return GST_PAD_PROBE_OK;
      },
      &encoded, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Polls every 20 ms for up to 30 seconds and says whether the count was reached, so a stuck
  // encoder fails the test rather than hanging it.
  auto wait_for = [&](int n) {
    const auto deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    while (encoded.load() < n && g_get_monotonic_time() < deadline) g_usleep(20000);
    return encoded.load() >= n;
  };
  // Twenty coded frames make sure that the encoder has settled on the first layout before the
  // switch; otherwise the six channels could simply become the first layout.
  EXPECT_TRUE(wait_for(20));
  EXPECT_EQ(channels_in(), 2);
  GstElement* sel = gst_bin_get_by_name(GST_BIN(pipe), "sel");
  GstPad* five_one = gst_element_get_static_pad(sel, "sink_1");
  g_object_set(sel, "active-pad", five_one, nullptr);
  // The count is taken after the switch. Fifty more frames, about 1.07 seconds at 1024 samples and
  // 48 kHz, go well beyond what was already under way.
  const int before = encoded.load();
  EXPECT_TRUE(wait_for(before + 50)) << "the encoder goes on after the switch";
  EXPECT_EQ(channels_in(), 2) << "the first layout stays";
  GstBus* bus = gst_element_get_bus(pipe);
  // Returns at once when no error is waiting. It has to run before the pipeline goes to NULL,
  // because that flushes the messages still on the bus.
  GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (error) {
    GError* e = nullptr;
    gst_message_parse_error(error, &e, nullptr);
    ADD_FAILURE() << "error from " << GST_OBJECT_NAME(GST_MESSAGE_SRC(error)) << ": " << (e ? e->message : "");
    if (e) g_error_free(e);
    gst_message_unref(error);
  }
  gst_object_unref(bus);
  // Stopping comes first: it ends the streaming threads, after which the probe, the pads and the
  // counter can go.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_pad_remove_probe(enc_out, counting);
  gst_object_unref(enc_out);
  gst_object_unref(enc_in);
  gst_object_unref(five_one);
  gst_object_unref(sel);
  gst_object_unref(pipe);
}

TEST_F(SrtOutputBinTest, H264WithAudioReachesAListener) {
  const int port = free_udp_port();
  auto p = base_params("live264", port);
  p.include_audio = true;
  p.timecode_mode = "on";
  // The offset is a number of frames, not seconds, so its timecode depends on the rate of 25 given
  // just below.
  p.timecode_offset = 90;
  p.frame_rate_hint = 25;
  p.colour_primaries = "bt2020";
  p.colour_transfer = "bt2020-10";
  p.colour_matrix = "bt2020";
  p.colour_metadata_mode = "rewrite";
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  GstElement* tx = sender_with(out.value(), true);
  // Waits for 15 pictures and five sound frames, then stops the sender. The bin result stays
  // alive, so its last timecode can still be read afterwards.
  auto got = receive(port, "h264parse", true, tx);
  gst_object_unref(tx);
  EXPECT_GE(got.video, 15);
  EXPECT_GE(got.audio, 5);
  EXPECT_NE(got.video_caps.find("video/x-h264"), std::string::npos) << got.video_caps;
  EXPECT_NE(got.video_caps.find("width=(int)320"), std::string::npos) << got.video_caps;
  EXPECT_TRUE(got.saw_sps) << got.video_caps;
  // The colour description written into the SPS reaches the receiver's caps.
  EXPECT_NE(got.video_caps.find("colorimetry=(string)bt2020-10"), std::string::npos) << got.video_caps;
  // Timecode SEI: read back by h264parse; the internal count starts at the
  // offset (90 frames at 25 fps = 00:00:03:15).
  EXPECT_GE(got.with_timecode, 10);
  auto slot = out->last_timecode->lock();
  ASSERT_TRUE(slot->has_value());
  // Comparing text works because the fields are zero-padded and run from hours to frames, so
  // alphabetical order is time order.
  EXPECT_GE(**slot, std::string("00:00:03:15"));
  EXPECT_GE(got.last_timecode, std::string("00:00:03:15")) << got.last_timecode;
}

TEST_F(SrtOutputBinTest, H265ScaledReachesAListenerAsCaller) {
  const int port = free_udp_port();
  auto p = base_params("live265", port);
  p.codec = "hevc";
  // The source is 320x240, so a width of 160 at the receiver shows that the scaling stage did its
  // work before encoding.
  p.target_width = 160;
  p.target_height = 120;
  p.hdr_mode = "hdr10";
  p.bit_depth = 10;
  p.chroma = "4:2:0";
  p.colour_primaries = "bt2020";
  p.colour_transfer = "smpte2084";
  p.colour_matrix = "bt2020";
  p.timecode_mode = "on";
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  GstElement* tx = sender_with(out.value(), false);
  auto got = receive(port, "h265parse", false, tx);
  gst_object_unref(tx);
  EXPECT_GE(got.video, 15);
  EXPECT_NE(got.video_caps.find("video/x-h265"), std::string::npos) << got.video_caps;
  EXPECT_NE(got.video_caps.find("width=(int)160"), std::string::npos) << got.video_caps;
  EXPECT_TRUE(got.saw_sps) << got.video_caps;
  // bt2100-pq is GStreamer's single name for BT.2020 primaries and matrix with the PQ transfer,
  // the three values requested separately above.
  EXPECT_NE(got.video_caps.find("colorimetry=(string)bt2100-pq"), std::string::npos) << got.video_caps;
  // The request names neither a mastering display nor light levels, yet both must reach the
  // receiver, so the HDR10 mode has to supply values for them.
  EXPECT_NE(got.video_caps.find("mastering-display-info"), std::string::npos) << got.video_caps;
  EXPECT_NE(got.video_caps.find("content-light-level"), std::string::npos) << got.video_caps;
  // The source format is left open; the 10-bit profile comes from the requested bit depth.
  EXPECT_NE(got.video_caps.find("main-10"), std::string::npos) << got.video_caps;
  EXPECT_GE(got.with_timecode, 10);
}

// Keyframes fall on the 2 s running-time boundaries of "broadcast-quality"
// whatever the encoder's own interval (240 frames without a rate hint); a
// destination that comes back is noticed and fed again.
TEST_F(SrtOutputBinTest, KeyframeCadenceAndReconnect) {
  const int port = free_udp_port();
  auto p = base_params("cadence", port);
  p.profile = "broadcast-quality";
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  // At the 25 fps sent here, 240 frames are 9.6 seconds. A second keyframe within the first 100
  // frames, or 4 seconds, therefore cannot come from the encoder's own interval.
  EXPECT_EQ(oc::srt_encoder_options(p)["keyframe_interval"], 240);
  GstElement* tx = sender_with(out.value(), false);
  // The sender keeps playing after this listener closes, so the output loses its destination in
  // mid-stream.
  auto first = receive(port, "h264parse", false, tx, 100, false);
  EXPECT_GE(first.video, 100);
  // 100 frames at 25 fps: the first picture and the 2 s boundary (the
  // encoder's look-ahead holds back the next one).
  EXPECT_GE(first.keyframes, 2) << first.keyframes;

  // Capturing starts before the second listener opens, because the reconnect message is written
  // while that receive is running.
  testing::internal::CaptureStderr();
  // A new listener on the same port. Its 80 pictures span 3.2 seconds, long enough to contain a
  // 2-second boundary wherever in the stream it joins.
  auto second = receive(port, "h264parse", false, tx, 80, true);
  std::string log = captured_log();
  gst_object_unref(tx);
  EXPECT_GE(second.video, 80);
  // Every boundary gets its key unit, not only the first one.
  EXPECT_GE(second.keyframes, 1);
  EXPECT_NE(log.find("[native-worker] [SRT] [SRT-SRC] cadence reconnected: the next frame is an IDR"), std::string::npos)
      << log.substr(0, 3000);
  // A receiver that joins a running stream can decode only if the parameter sets are sent again,
  // not just at the very start.
  EXPECT_TRUE(second.saw_sps);
}

TEST_F(SrtOutputBinTest, TheEncoderTakesDecodedPicturesWithoutAConversion) {
  struct Case {
    std::string pinned, encoder;
    std::vector<std::string> formats;
  };
  // The pinned format stands first and any others the encoder may take unconverted follow. Whole
  // lists are compared, so the order counts too.
  const Case cases[] = {
      {"NV12", "x264enc", {"NV12", "I420"}},
      {"I420", "x265enc", {"I420"}},               // x265enc reads no NV12
      {"I422_10LE", "x264enc", {"I422_10LE"}},     // nothing else of 10-bit 4:2:2 it reads
      {"UYVY", "x265enc", {"UYVY", "Y42B"}},
      {"RGBA", "x264enc", {"RGBA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(oc::alike_raw_formats(c.pinned, c.encoder), c.formats) << c.pinned;

  // A decoder's I420 reaches x264enc as it is (the converter before it has
  // nothing to do); other input still becomes the one pinned format (never
  // another alike one), and a 10-bit request still converts.
  struct Flow {
    std::optional<std::uint32_t> depth;
    const char* input;
    const char* encoder_gets;
  };
  // With no depth given, I420 passes as it is, while UYVY is turned into NV12 rather than I420.
  // Asking for 10 bits changes even I420, to I420_10LE.
  for (const Flow& f : {Flow{std::nullopt, "I420", "I420"}, Flow{std::nullopt, "UYVY", "NV12"},
                        Flow{10, "I420", "I420_10LE"}}) {
    const auto depth = f.depth;
    SCOPED_TRACE(std::string(f.input) + (depth ? " 10-bit" : ""));
    auto p = base_params(depth ? "conv10" : "conv8", free_udp_port());
    p.bit_depth = depth;
    if (depth) p.chroma = "4:2:0";
    auto out = oc::build_srt_output_bin(p);
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    GstElement* tx = sender_with(out.value(), false, f.input);
    ASSERT_NE(gst_element_set_state(tx, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstElement* enc = child(out->bin.get(), "x264enc");
    ASSERT_NE(enc, nullptr);
    GstPad* sink = gst_element_get_static_pad(enc, "sink");
    std::string format;
    // Caps appear at the encoder's input only once the stages before it have agreed on them, so
    // the test polls; the callback stores the format before it reports success.
    EXPECT_TRUE(zentor::testing::eventually([&] {
      GstCaps* caps = gst_pad_get_current_caps(sink);
      if (!caps) return false;
      format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
      gst_caps_unref(caps);
      return true;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(format, f.encoder_gets);
    gst_object_unref(sink);
    gst_object_unref(enc);
    gst_element_set_state(tx, GST_STATE_NULL);
    gst_object_unref(tx);
  }
}

// Raw pictures pushed by hand into an output bin; `taken` counts those that
// left its queues (at the rate stage, without any repeats it adds).
struct PictureFeed {
  GstElement* pipe = nullptr;
  GstElement* src = nullptr;
  // An owned reference to the encoder's input pad. Tests attach their own probes here to see what
  // the encoder gets, or to stall it.
  GstPad* encoder_in = nullptr;
  std::atomic<int> taken{0};
  // Set when end-of-stream reaches the encoder's input. The event keeps its place behind the
  // pictures sent before it, so those have passed by then.
  std::atomic<bool> eos{false};
  // The slot of the next picture. It equals the number pushed only as long as no slot is skipped.
  int pushed = 0;

  // Links the bin behind a hand-fed source and adds both probes before playing, so that neither
  // counter can miss the first picture. The id must be the consumer id the bin was built with,
  // since the rate stage is looked up by it.
  PictureFeed(oc::SrtOutputBin& out, const std::string& id) {
    GError* err = nullptr;
    // The source has no timing of its own: pictures enter as push() delivers them. The caps are
    // fixed here, so each buffer must be a 320x240 I420 picture.
    pipe = gst_parse_launch(
        "appsrc name=src is-live=true format=time "
        "caps=video/x-raw,format=I420,width=320,height=240,framerate=25/1,interlace-mode=progressive ! "
        "tee name=vt allow-not-linked=true",
        &err);
    if (err) g_error_free(err);
    gst_bin_add(GST_BIN(pipe), out.bin.get());
    src = gst_bin_get_by_name(GST_BIN(pipe), "src");
    GstElement* vt = gst_bin_get_by_name(GST_BIN(pipe), "vt");
    GstPad* vp = gst_element_request_pad_simple(vt, "src_%u");
    EXPECT_EQ(gst_pad_link(vp, out.video_sink.get()), GST_PAD_LINK_OK);
    gst_object_unref(vp);
    gst_object_unref(vt);
    GstElement* enc = child(out.bin.get(), "x264enc");
    EXPECT_NE(enc, nullptr);
    encoder_in = gst_element_get_static_pad(enc, "sink");
    gst_object_unref(enc);
    gst_pad_add_probe(
        encoder_in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) static_cast<PictureFeed*>(d)->eos = true;
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    GstElement* rate = child(out.bin.get(), "srtrate_" + id);
    EXPECT_NE(rate, nullptr);
    GstPad* rate_in = gst_element_get_static_pad(rate, "sink");
    gst_pad_add_probe(
        rate_in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          // Only the pictures pushed, on their 40 ms slots: a picture the
          // output repeats across a gap is stamped just before the next one.
          if (GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) % (40 * GST_MSECOND) == 0) {
            // A picture of slot 3 carries 120 ms and is counted. A repeat stamped slightly before
            // a slot leaves a remainder and is not.
            static_cast<PictureFeed*>(d)->taken++;
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(rate_in);
    gst_object_unref(rate);
    EXPECT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~PictureFeed() {
    // Stopping first ends the streaming threads, whose probes hold a pointer to this object and
    // its counters.
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(encoder_in);
    gst_object_unref(src);
    gst_object_unref(pipe);
  }
  // The next picture, or the one of picture slot `slot` (those between are
  // never pushed), grey or of luma `luma`.
  void push(std::optional<int> slot = std::nullopt, guint8 luma = 0x80) {
    // Jumping ahead leaves a gap: after slot 9, push(20) means that slots 10 to 19 do not arrive.
    if (slot) pushed = *slot;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
    // An I420 picture of this size has 76800 luma bytes followed by 38400 chroma bytes. The first
    // fill sets everything to neutral 0x80, and the second then overwrites the luma plane alone,
    // so the picture stays grey at any brightness.
    gst_buffer_memset(b, 0, 0x80, 320 * 240 * 3 / 2);
    gst_buffer_memset(b, 0, luma, 320 * 240);
    // The time comes from the slot, not from the moment of pushing: slot 20 is stamped 800 ms even
    // when pushed right after slot 9.
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(pushed) * 40 * GST_MSECOND;
    GST_BUFFER_DURATION(b) = 40 * GST_MSECOND;
    ++pushed;
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(src, "push-buffer", b, &ret);
    // The push-buffer signal leaves our reference with us, unlike gst_app_src_push_buffer, so it
    // is dropped here.
    gst_buffer_unref(b);
  }
};

// When the encoder stalls, the output keeps no more than half a second of
// raw pictures: what it held is what reaches the encoder once it goes on.
TEST_F(SrtOutputBinTest, AStalledEncoderLeavesAtMostHalfASecondOfPicturesWaiting) {
  {
    auto out = oc::build_srt_output_bin(base_params("bounded", free_udp_port()));
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    PictureFeed feed(out.value(), "bounded");
    // The stream settles first (the stages agree on caps and buffers).
    for (int round = 1; round <= 2; ++round) {
      // Ten pictures are 400 ms. Waiting after each round lets them pass before more are added, so
      // nothing is dropped while the stages settle.
      for (int i = 1; i <= 10; ++i) feed.push();
      ASSERT_TRUE(zentor::testing::eventually([&] { return feed.taken.load() >= feed.pushed; },
                                              std::chrono::seconds(10)));
    }
    const int settled = feed.taken.load();
    // The encoder stops taking pictures while two seconds of them arrive.
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = true;
    // Bundles pointers to the three locals, since a probe callback takes a single data pointer.
    struct Stall {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* stalled;
    } stall{&mu, &cv, &stalled};
    const gulong block = gst_pad_add_probe(
        feed.encoder_in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          auto* s = static_cast<Stall*>(d);
          std::unique_lock lock(*s->mu);
          // Sleeping in the probe holds the streaming thread that feeds the encoder, which acts
          // like an encoder that takes nothing more. The 30-second limit lets that thread go on
          // even if the test ends early.
          s->cv->wait_for(lock, std::chrono::seconds(30), [&] { return !*s->stalled; });
          return GST_PAD_PROBE_OK;
        },
        &stall, nullptr);
    feed.push();
    // One picture has passed the rate stage and is on its way to the blocked probe, so the
    // pictures that follow arrive during the stall.
    ASSERT_TRUE(zentor::testing::eventually([&] { return feed.taken.load() > settled; }, std::chrono::seconds(10)));
    for (int i = 0; i < 50; ++i) feed.push();
    // Starts at a non-zero value, so the condition cannot hold before the level has been read.
    guint64 waiting = 1;
    ASSERT_TRUE(zentor::testing::eventually([&] {
      // When the source's own queue is empty, all fifty pictures have been handed to the output,
      // which has either kept or dropped them.
      g_object_get(feed.src, "current-level-bytes", &waiting, nullptr);
      return waiting == 0;
    }, std::chrono::seconds(10))) << "every picture left the source";
    // Taken while the encoder is still blocked: whatever passes the rate stage after this point
    // was waiting inside the output.
    const int before = feed.taken.load();
    GstFlowReturn eos_ret = GST_FLOW_OK;
    // Sent before the stall ends, so the event queues behind the held pictures and its arrival
    // shows that they have all gone through.
    g_signal_emit_by_name(feed.src, "end-of-stream", &eos_ret);
    {
      // The flag changes under the mutex the probe waits on, so the wake-up cannot fall between
      // its check and its sleep.
      std::lock_guard lock(mu);
      stalled = false;
    }
    cv.notify_all();
    ASSERT_TRUE(zentor::testing::eventually([&] { return feed.eos.load(); }, std::chrono::seconds(10)));
    // The probe is removed before the locals it points to go out of scope at the end of this
    // block.
    gst_pad_remove_probe(feed.encoder_in, block);
    // What waited in the queues.
    const int held = feed.taken.load() - before;
    // 400 ms in the input queue, two in the deinterlacer's queue and the one
    // the deinterlacer holds while it waits for room there.
    EXPECT_LE(held, 13) << "pictures held while the encoder stalled";
    EXPECT_GE(held, 1 + 5) << "a burst of a fifth of a second still gets through";
  }
}

// Pictures missing in the middle of the stream (dropped while the encoder
// could not keep up, or lost on the way in): the output repeats the picture
// before the gap until the next one is due, and never shows the next one
// early, ahead of its sound.
TEST_F(SrtOutputBinTest, AGapInThePicturesRepeatsThePictureBeforeIt) {
  auto params = base_params("gap", free_udp_port());
  // The repeating of pictures over a gap is asked for explicitly here; the test of undelayed
  // pictures further down leaves this option alone.
  params.hold_across_gaps = true;
  auto out = oc::build_srt_output_bin(params);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  PictureFeed feed(out.value(), "gap");
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<GstClockTime, int>> pictures;  // time and luma at the encoder
  } seen;
  gst_pad_add_probe(
      feed.encoder_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        guint8 luma = 0;
        // The luma plane comes first in the buffer, and each pushed picture has one brightness
        // throughout, so its first byte identifies it.
        gst_buffer_extract(b, 0, &luma, 1);
        auto* s = static_cast<Seen*>(d);
        std::lock_guard lock(s->mu);
        s->pictures.emplace_back(GST_BUFFER_PTS(b), luma);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  // The ends of the video luma range, far enough apart that a threshold of 128 tells them apart.
  constexpr guint8 kDark = 16, kBright = 235;
  // Pushes one picture and waits until the rate stage has seen it. Pushing them all at once could
  // overfill the queues and drop pictures, adding gaps the test did not intend.
  auto push_and_wait = [&](int slot, guint8 luma) {
    const int before = feed.taken.load();
    feed.push(slot, luma);
    return zentor::testing::eventually([&] { return feed.taken.load() > before; }, std::chrono::seconds(10));
  };
  // Slots 0 to 9, a gap of ten pictures, a bright one at 20, then 21 to 25.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(push_and_wait(i, kDark));
  // The one bright picture comes right after the gap, so a gap filled with the following picture
  // instead of the preceding one would show up as bright slots before 20.
  ASSERT_TRUE(push_and_wait(20, kBright));
  for (int i = 21; i < 26; ++i) ASSERT_TRUE(push_and_wait(i, kDark));
  GstFlowReturn ret = GST_FLOW_OK;
  g_signal_emit_by_name(feed.src, "end-of-stream", &ret);
  ASSERT_TRUE(zentor::testing::eventually([&] { return feed.eos.load(); }, std::chrono::seconds(10)));

  std::lock_guard lock(seen.mu);
  std::vector<int> bright;
  std::vector<GstClockTime> times;
  for (const auto& [t, luma] : seen.pictures) {
    times.push_back(t);
    // Turns the time back into a slot number: 800 ms divided by 40 ms is 20.
    if (luma > 128) bright.push_back(static_cast<int>(t / (40 * GST_MSECOND)));
  }
  std::vector<GstClockTime> every_slot;
  for (int i = 0; i < 26; ++i) every_slot.push_back(static_cast<GstClockTime>(i) * 40 * GST_MSECOND);
  // 16 pictures were pushed and 26 are expected, so exactly ten repeats are needed, each stamped
  // on its slot.
  EXPECT_EQ(times, every_slot) << "one picture for every slot, the gap filled";
  EXPECT_EQ(bright, std::vector<int>{20}) << "the bright picture only at its own time";
}

// Each picture reaches the encoder without waiting for the one after it
// (the rate stage holds nothing back), with the rate stage as built and as
// the host may set it to only drop pictures; either way the encoder gets
// exactly the pictures pushed, on their slots, and nothing more at the end.
TEST_F(SrtOutputBinTest, EachPictureReachesTheEncoderWithoutWaitingForTheNext) {
  struct Case {
    const char* property;  // set on the rate stage the way the host does, or none
    const char* value;
  };
  // The plain build, the setting that only drops pictures, and an averaging period of 1000000000
  // ns, which is one second.
  for (const Case c : {Case{nullptr, nullptr}, Case{"drop-only", "true"}, Case{"average-period", "1000000000"}}) {
    SCOPED_TRACE(c.property ? c.property : "as built");
    auto out = oc::build_srt_output_bin(base_params("prompt", free_udp_port()));
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    PictureFeed feed(out.value(), "prompt");
    if (c.property) {
      GstElement* rate = child(out->bin.get(), "srtrate_prompt");
      // Converts the text to the type of the property, so a boolean and a number can share one
      // table. The pipeline is already playing at this point, though no picture has been pushed.
      gst_util_set_object_arg(G_OBJECT(rate), c.property, c.value);
      gst_object_unref(rate);
    }
    struct Seen {
      std::mutex mu;
      std::vector<GstClockTime> times;  // at the encoder
    } seen;
    gst_pad_add_probe(
        feed.encoder_in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto* s = static_cast<Seen*>(d);
          std::lock_guard lock(s->mu);
          s->times.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
          return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);
    auto reached = [&](GstClockTime t) {
      std::lock_guard lock(seen.mu);
      return std::find(seen.times.begin(), seen.times.end(), t) != seen.times.end();
    };
    std::vector<GstClockTime> pushed;
    // The next picture is not pushed until this one has reached the encoder, so a stage that holds
    // one back to compare it with its successor would run into the timeout.
    for (int i = 0; i < 6; ++i) {
      feed.push();
      pushed.push_back(static_cast<GstClockTime>(i) * 40 * GST_MSECOND);
      ASSERT_TRUE(zentor::testing::eventually([&] { return reached(pushed.back()); }, std::chrono::seconds(10)))
          << "picture " << i << " waits for the next one";
    }
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(feed.src, "end-of-stream", &ret);
    ASSERT_TRUE(zentor::testing::eventually([&] { return feed.eos.load(); }, std::chrono::seconds(10)));
    std::lock_guard lock(seen.mu);
    // An exact match after end-of-stream also rules out an extra picture added when the stream
    // closes.
    EXPECT_EQ(seen.times, pushed);
  }
}

// The sound handed to the output steps back in time by 45 ms, more than a
// coded frame, as an input's sound does when its timeline is re-anchored
// after a sender restart: the coded sound still reaches the multiplexer in
// decoding order (an encoder that follows its input's timestamps gives out
// frames that start before the last one).
TEST_F(SrtOutputBinTest, CodedSoundReachesTheMultiplexerInDecodingOrder) {
  auto p = base_params("order", free_udp_port());
  p.include_audio = true;
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  GstElement* pipe = sender_with(out.value(), true);
  std::atomic<int> handed{0};
  gst_pad_add_probe(
      out->audio_sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        // The probe sits on the output's own audio pad, so the step happens before any stage of
        // the bin sees the sound.
        if (++*static_cast<std::atomic<int>*>(d) <= 50) return GST_PAD_PROBE_OK;  // about a second as it came
        // The buffer may be shared with other users, and making it writable can produce a new one,
        // which is why it is put back into the probe info below.
        GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        // With 1024 samples at 48 kHz a buffer lasts 21.3 ms. The 51st would start at 1066.7 ms
        // and now starts at 1021.7 ms, before the 50th at 1045.3 ms. Later buffers are shifted by
        // the same amount, so time steps back once.
        GST_BUFFER_PTS(b) -= 45 * GST_MSECOND;
        GST_PAD_PROBE_INFO_DATA(info) = b;
        return GST_PAD_PROBE_OK;
      },
      &handed, nullptr);
  GstPad* mux_in = nullptr;  // the multiplexer's sound pad
  for (auto& e : zentor::gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(out->bin.get())))) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    // The parser is found by its factory name, whatever the element is called. The pad linked to
    // its output is the multiplexer's input, and the reference returned for that pad is released
    // at the end.
    if (f && std::string(GST_OBJECT_NAME(f)) == "aacparse") {
      GstPad* src = gst_element_get_static_pad(e.get(), "src");
      mux_in = gst_pad_get_peer(src);
      gst_object_unref(src);
    }
  }
  ASSERT_TRUE(mux_in);
  struct Seen {
    std::mutex mu;
    std::vector<GstClockTime> times;  // running time of each coded frame
  } seen;
  gst_pad_add_probe(
      mux_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        // Decoding time is what the order is about; the presentation time stands in when none is
        // set. Converting to running time makes frames comparable even if the segment changes
        // between them.
        auto rt = zentor::gst::running_time(pad, GST_BUFFER_DTS_IS_VALID(b) ? GST_BUFFER_DTS(b) : GST_BUFFER_PTS(b));
        auto* s = static_cast<Seen*>(d);
        std::lock_guard lock(s->mu);
        if (rt) s->times.push_back(*rt);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Until two seconds of sound after the step have been handed over.
  EXPECT_TRUE(zentor::testing::eventually([&] { return handed.load() > 150; }, std::chrono::seconds(30)));
  // Stops the streaming threads first, so the probes no longer write to the locals that are read
  // below.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(mux_in);
  gst_object_unref(pipe);

  std::lock_guard lock(seen.mu);
  // About the first fifty frames come before the step, so a hundred make sure that the comparison
  // runs across it.
  ASSERT_GE(seen.times.size(), 100u);
  for (std::size_t i = 1; i < seen.times.size(); ++i) {
    // Strictly later: two frames with the same time fail as well.
    ASSERT_GT(seen.times[i], seen.times[i - 1]) << "frame " << i << " starts "
                                                << GST_TIME_AS_USECONDS(seen.times[i - 1] - seen.times[i])
                                                << " us before the one before it";
  }
}

// Once a playing output is taken away, every element it was built of is
// freed: nothing holds a reference after the background teardown.
TEST_F(SrtOutputBinTest, ATornDownOutputFreesEveryElement) {
  const int port = free_udp_port();
  auto p = base_params("freed", port);
  p.include_audio = true;
  p.timecode_mode = "on";
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  GstElement* tx = sender_with(out.value(), true);
  ASSERT_NE(gst_element_set_state(tx, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Gives the streaming threads time to start, so that the teardown meets a playing output rather
  // than one still being set up. No listener is opened on the port.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Outlives the test: an element freed late must find it.
  static struct Alive {
    std::atomic<int> count{0};
  } alive;
  // The counter is static, so a repeated run of the test in the same process has to start again
  // from zero.
  alive.count = 0;
  std::vector<std::string> names;
  // Walks nested bins as well, and needs a std::function to call itself. The outer bin is not
  // counted, just what it contains. References taken by the walk end with each loop, so they do
  // not keep elements alive.
  std::function<void(GstBin*)> watch = [&](GstBin* bin) {
    for (auto& e : zentor::gst::collect<GstElement>(gst_bin_iterate_elements(bin))) {
      names.push_back(GST_ELEMENT_NAME(e.get()));
      ++alive.count;
      // A weak reference does not keep the element alive; its callback runs when the element is
      // disposed of, possibly on another thread, hence the atomic counter.
      g_object_weak_ref(G_OBJECT(e.get()), [](gpointer a, GObject*) { --static_cast<Alive*>(a)->count; }, &alive);
      if (GST_IS_BIN(e.get())) watch(GST_BIN(e.get()));
    }
  };
  watch(GST_BIN(out->bin.get()));
  // Without a real number of elements to watch, the final count of zero would prove nothing.
  ASSERT_GT(alive.count.load(), 10);

  // As a source owner removes a consumer: tee pads released, the bin handed
  // to the background teardown, every reference of ours dropped.
  for (GstPad* sink : {out->video_sink.get(), out->audio_sink.get()}) {
    // The tee's pad is found through the link, so it has to be looked up before the output is
    // taken apart.
    GstPad* tee_pad = gst_pad_get_peer(sink);
    ASSERT_NE(tee_pad, nullptr);
    GstElement* tee = gst_pad_get_parent_element(tee_pad);
    oc::release_tee_pad_when_idle(tee, tee_pad);
    gst_object_unref(tee);
  }
  oc::schedule_background_teardown("freed", {out->bin.get()}, tx, "[TEST]");
  // The result itself holds the bin, the sink and the pads; replacing it with an empty one drops
  // those references, without which the count could not reach zero.
  out.value() = oc::SrtOutputBin{};
  // Messages on the bus hold their senders, as a source owner's bus watch
  // would: drop them as they come.
  zentor::gst::BusPtr bus(gst_element_get_bus(tx));
  EXPECT_TRUE(zentor::testing::eventually([&] {
    while (GstMessage* m = gst_bus_pop(bus.get())) gst_message_unref(m);
    // The bus is emptied on each poll before the count is read, because teardown can go on posting
    // messages while the test waits.
    return alive.count.load() == 0;
  }, std::chrono::seconds(10)))
      << alive.count.load() << " of " << names.size() << " elements still alive";
  gst_element_set_state(tx, GST_STATE_NULL);
  gst_object_unref(tx);
}

#ifdef ZENTOR_TESSIK_PLUGIN_FILE
// A colour transform puts the GL chain around tessikconvert between the
// timecode stamper and the encoder; the stream still reaches the listener.
TEST_F(SrtOutputBinTest, ColourTransformRunsInsideTheBin) {
  // An identity transform leaves the picture as it is, so the test is about the conversion chain
  // running inside the bin, not about colours.
  Json v = {{"pluginPath", ZENTOR_TESSIK_PLUGIN_FILE}, {"identity", true}};
  auto parsed = zentor::colour::ocio::parse_ocio_transform(&v);
  // Two things are checked: that parsing succeeded, and that it produced a transform at all, since
  // a successful result may also hold none. The double dereference below relies on both.
  ASSERT_TRUE(parsed.ok() && *parsed) << (parsed.ok() ? "none" : parsed.error().full_text());
  const int port = free_udp_port();
  auto p = base_params("graded", port);
  p.colour_transform = std::make_shared<zentor::colour::ocio::OcioTransform>(**parsed);
  auto out = oc::build_srt_output_bin(p);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  EXPECT_TRUE(has_child(out->bin.get(), "tessik_graded"));
  EXPECT_TRUE(has_child(out->bin.get(), "ocioupload_graded"));
  GstElement* tx = sender_with(out.value(), false);
  auto got = receive(port, "h264parse", false, tx);
  gst_object_unref(tx);
  EXPECT_GE(got.video, 15);
  // The picture keeps its size on the way through the GL chain and back.
  EXPECT_NE(got.video_caps.find("width=(int)320"), std::string::npos) << got.video_caps;
}
#endif

}  // namespace
