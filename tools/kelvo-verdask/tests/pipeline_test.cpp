/*
 * Checks how encode, decode, transcode and test-file requests turn into GStreamer launch
 * descriptions, and whether such descriptions really run. The text tests start from one small
 * config, change a field or two and compare the resulting string; a refused request comes back as
 * an empty result. The run tests parse a description, set it playing, wait on its bus for end of
 * stream or an error for up to 60 seconds, and then set the pipeline to NULL. GStreamer has to be
 * initialised before the element lookups and the runs.
 */
#include <filesystem>
#include <fstream>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/pipeline.h"

namespace kv = kelvo_verdask::config;
namespace pl = kelvo_verdask::pipeline;
namespace gst = kelvo_verdask::gst;
namespace fs = std::filesystem;

namespace {

// These numbers are spelled out in the expected strings below (bitrate=500, width=160,
// framerate=25/1), so a change here breaks those comparisons. Quality, chroma and bit depth keep
// their defaults, and the default quality gives x264enc speed-preset=faster.
kv::TestConfig small_config() {
  kv::TestConfig cfg;
  cfg.resolution = {160, 120};
  cfg.fps = 25;
  cfg.bitrate = 500;
  return cfg;
}

// The lookup returns a reference of its own, released here; afterwards only the pointer's nullness
// is read, never the object.
bool has_element(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f) gst_object_unref(f);
  return f != nullptr;
}

// ASSERT_NE needs a void function and returns from this helper alone, so after a miss the test
// goes on with s unchanged and is marked failed. Without the check, npos would make replace throw.
void replace_once(std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << s;
  s.replace(at, from.size(), to);
}

class VerdaskTempDir : public kelvo_verdask::testing::TempDirTest {};

}  // namespace

TEST(VerdaskEncoderProps, QualityPresetWinsOverRowDefaults) {
  auto cfg = small_config();
  cfg.quality = "medium";
  const auto row = pl::find_encoder_entry("sw_h264");
  ASSERT_TRUE(row);
  // The row's speed-preset=ultrafast would otherwise come last and win.
  EXPECT_EQ(pl::encoder_props_string(*row, cfg), "speed-preset=faster tune=zerolatency bitrate=500");
  cfg.quality = "custom";  // no preset: the row's own defaults apply
  EXPECT_EQ(pl::encoder_props_string(*row, cfg), "speed-preset=ultrafast tune=zerolatency bitrate=500");
  cfg.quality = "realtime";
  cfg.rate_control = "cbr";
  cfg.qp = 22;
  EXPECT_EQ(pl::encoder_props_string(*row, cfg),
            "speed-preset=ultrafast tune=zerolatency bitrate=500 pass=cbr quantizer=22");
}

// One config, three spellings: 500 lands in target-bitrate or bitrate, and quality low becomes
// cpu-used=8, preset=12 or preset=hp. The nvenc row also yields rc-mode=cbr although the test sets
// no rate control.
TEST(VerdaskEncoderProps, BitrateGoesToEachEncodersOwnProperty) {
  auto cfg = small_config();
  cfg.quality = "low";
  EXPECT_EQ(pl::encoder_props_string(*pl::find_encoder_entry("sw_av1_aom"), cfg), "cpu-used=8 target-bitrate=500");
  EXPECT_EQ(pl::encoder_props_string(*pl::find_encoder_entry("sw_av1"), cfg), "preset=12 target-bitrate=500");
  EXPECT_EQ(pl::encoder_props_string(*pl::find_encoder_entry("nvenc_h264"), cfg), "preset=hp rc-mode=cbr bitrate=500");
}

TEST(VerdaskDescriptions, EncodeLookupAndFormats) {
  auto cfg = small_config();
  EXPECT_FALSE(pl::build_encode_pipeline("SW_H264", cfg));  // ids are case-sensitive
  EXPECT_FALSE(pl::build_file_encode_pipeline("/dev/null", "Sw_h264", cfg));
  cfg.chroma = "422";
  cfg.bit_depth = 10;
  // Two raw formats appear for one request: the source produces packed Y210, and videoconvert
  // repacks it as the planar I422_10LE that x264enc is given.
  EXPECT_EQ(*pl::build_encode_pipeline("sw_h264", cfg),
            "videotestsrc is-live=true pattern=0 ! video/x-raw,format=Y210,width=160,height=120,framerate=25/1 ! "
            "videoconvert ! video/x-raw,format=I422_10LE ! x264enc speed-preset=faster tune=zerolatency bitrate=500 ! "
            "fakesink sync=false");

  struct Case {
    const char* chroma;
    std::uint32_t depth;
    const char* raw;
  };
  // Two of these cases fall back to 8-bit NV12: 420 at 12 bits, and the spelling 4:2:0, which
  // loses its 10 bits. Chroma therefore has to be written without colons.
  const Case cases[] = {{"420", 8, "NV12"},  {"420", 10, "P010_10LE"}, {"420", 12, "NV12"}, {"422", 8, "YUY2"},
                        {"422", 10, "Y210"}, {"444", 8, "VUYA"},       {"444", 10, "Y410"}, {"4:2:0", 10, "NV12"}};
  for (const auto& c : cases) EXPECT_EQ(pl::raw_video_format(c.chroma, c.depth), c.raw) << c.chroma << c.depth;

  // The format handed to the encoder keeps chroma and depth in a form it takes.
  EXPECT_EQ(pl::encoder_input_format("x264enc", "420", 8), "NV12");
  EXPECT_EQ(pl::encoder_input_format("x264enc", "420", 10), "I420_10LE");
  EXPECT_EQ(pl::encoder_input_format("x264enc", "444", 8), "Y444");
  EXPECT_EQ(pl::encoder_input_format("x265enc", "420", 8), "I420");
  EXPECT_EQ(pl::encoder_input_format("x265enc", "422", 8), "Y42B");
  // Without the element to ask, the result equals raw_video_format's answer for 420 at 10 bits.
  EXPECT_EQ(pl::encoder_input_format("nvh264enc", "420", 10), "P010_10LE");  // not on this machine
}

TEST(VerdaskDescriptions, DecodeAndDisallowedCharacters) {
  EXPECT_EQ(*pl::build_decode_pipeline("/m/f.mkv").description,
            "filesrc location=/m/f.mkv ! decodebin ! videoconvert ! queue max-size-buffers=4 max-size-time=0 "
            "max-size-bytes=0 ! fakesink sync=true qos=true");
  // The bench builder picks the chain by encoder id: the software ids get a named decoder, so it
  // is known what is being measured, while vt_h264 gets decodebin, which chooses at run time.
  EXPECT_NE(pl::build_decode_pipeline_for_bench("/m/f.mkv", "sw_h264").description->find(
                "matroskademux ! h264parse ! avdec_h264 !"),
            std::string::npos);
  EXPECT_NE(pl::build_decode_pipeline_for_bench("/m/f.mkv", "sw_h265").description->find("avdec_h265"),
            std::string::npos);
  EXPECT_NE(pl::build_decode_pipeline_for_bench("/m/f.mkv", "vt_h264").description->find("decodebin"),
            std::string::npos);
  EXPECT_TRUE(pl::build_decode_pipeline("/m/caf\u00e9.mkv"));

  struct Case {
    const char* path;
    const char* shown;
  };
  // In launch syntax a space ends a property value and ! links elements, so such a path would
  // change the pipeline instead of naming a file.
  const Case cases[] = {{"/m/a b.mkv", "' '"}, {"/m/a#b.mkv", "'#'"}, {"/m/a!b", "'!'"}, {"/m/a\nb", "'\\n'"},
                        {"/m/a\rb", "'\\r'"}};
  for (const auto& c : cases) {
    const auto built = pl::build_decode_pipeline_for_bench(c.path, "sw_h264");
    EXPECT_FALSE(built);
    EXPECT_EQ(built.error, std::string("Path or option contains disallowed character for pipeline: ") + c.shown);
  }
}

TEST(VerdaskDescriptions, TestFiles) {
  const auto av1 = pl::build_test_file_pipeline("av1", 1920, 1080, 25, 5000, "/m/t.mkv", 0, false);
  ASSERT_TRUE(av1);
  EXPECT_NE(av1->find("svtav1enc preset=12 target-bitrate=5000 ! matroskamux"), std::string::npos);
  EXPECT_FALSE(pl::build_test_file_pipeline("vp9", 1920, 1080, 25, 5000, "/m/t.mkv", 0, false));
  EXPECT_FALSE(pl::build_test_file_pipeline("h264", 1920, 1080, 25, 5000, "/m/a b.mkv", 0, false));
  // With audio on, the muxer is named and linked to the sink first, and each branch ends in "mux."
  // to attach itself. 9000 video buffers at 30 fps are 300 seconds.
  EXPECT_EQ(*pl::build_test_file_pipeline("h265", 320, 240, 30, 800, "/m/t.mkv", 1, true),
            "matroskamux name=mux ! filesink location=/m/t.mkv videotestsrc num-buffers=9000 pattern=1 ! "
            "video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! videoconvert ! "
            "video/x-raw,format=I420 ! x265enc speed-preset=ultrafast tune=zerolatency bitrate=800 ! h265parse ! mux. "
            "audiotestsrc num-buffers=9000 wave=sine freq=440 ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! "
            "avenc_aac ! mux.");
}

TEST_F(VerdaskTempDir, FileUrisArePercentEncoded) {
  // "%41" must stay literally in the name, not open "A" instead: the decoy
  // holds no media, so opening it would fail the run.
  const fs::path input = dir_ / "clip%41\u00e9.mkv";
  std::ofstream(dir_ / "clipA\u00e9.mkv") << "not a media file";
  {
    std::string error;
    gst::ElementPtr make = gst::parse_launch(
        "videotestsrc num-buffers=5 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc "
        "speed-preset=ultrafast ! matroskamux ! filesink name=out", &error);
    ASSERT_TRUE(make) << error;
    gst::ElementPtr out(gst_bin_get_by_name(GST_BIN(make.get()), "out"));
    // Setting the location as a property bypasses the launch parser, so the odd name reaches
    // filesink unchanged.
    g_object_set(out.get(), "location", input.c_str(), nullptr);
    gst::BusPtr bus(gst_element_get_bus(make.get()));
    gst_element_set_state(make.get(), GST_STATE_PLAYING);
    // End of stream lets the muxer finish the clip, and going to NULL closes the file; both must
    // happen before it is read as input.
    ASSERT_EQ(gst::wait_eos_or_error(bus.get(), 60 * GST_SECOND).end, gst::BusEnd::Eos);
    gst::set_null(make.get());
  }
  auto cfg = small_config();
  cfg.chroma = "422";
  cfg.bit_depth = 10;
  const auto description = pl::build_file_encode_pipeline(input.string(), "sw_h264", cfg);
  ASSERT_TRUE(description);
  // The expected URI starts from the canonical path, so a temporary directory behind a symlink
  // still matches. The percent sign itself is encoded as %25, turning %41 into %2541, and é
  // becomes %C3%A9.
  const std::string uri = gst::filename_to_uri(fs::canonical(input).string(), nullptr);
  EXPECT_NE(uri.find("clip%2541%C3%A9.mkv"), std::string::npos) << uri;
  EXPECT_NE(description->find("uridecodebin uri=" + uri + " ! "), std::string::npos);
  EXPECT_NE(description->find("video/x-raw,format=I422_10LE,width=160,height=120,framerate=25/1 ! identity"),
            std::string::npos);

  // The transcode runs through the scaler and rate changer to the end.
  std::string error;
  gst::ElementPtr pipe = gst::parse_launch(*description, &error);
  ASSERT_TRUE(pipe) << error;
  gst::BusPtr bus(gst_element_get_bus(pipe.get()));
  gst_element_set_state(pipe.get(), GST_STATE_PLAYING);
  const auto outcome = gst::wait_eos_or_error(bus.get(), 60 * GST_SECOND);
  EXPECT_EQ(outcome.end, gst::BusEnd::Eos) << outcome.error;
  gst::set_null(pipe.get());

  EXPECT_FALSE(pl::build_file_encode_pipeline((dir_ / "absent.mkv").string(), "sw_h264", cfg));
}

// Each encoder family present here, run for a few frames: the coded stream
// carries the chroma and bit depth the test asked for.
TEST(VerdaskEncodeRuns, NegotiatedFormatMatchesTheRequest) {
  struct Case {
    const char* id;
    const char* parser;
    const char* chroma;
    std::uint32_t depth;
    const char* profile;  // nullptr: any
    // False means the request has to fail, either when the text is parsed or with an error on the
    // bus.
    bool encodable;
  };
  const Case cases[] = {
      {"sw_h264", "h264parse", "420", 8, nullptr, true},
      {"sw_h264", "h264parse", "420", 10, "high-10", true},
      {"sw_h264", "h264parse", "422", 8, "high-4:2:2", true},
      {"sw_h264", "h264parse", "422", 10, "high-4:2:2", true},
      {"sw_h264", "h264parse", "444", 10, "high-4:4:4", true},
      {"sw_h265", "h265parse", "420", 8, "main", true},
      {"sw_h265", "h265parse", "420", 10, "main-10", true},
      {"sw_h265", "h265parse", "422", 10, "main-422-10", true},
      {"sw_h265", "h265parse", "444", 8, "main-444", true},
      {"sw_av1_aom", "av1parse", "420", 8, "main", true},
      {"sw_av1_aom", "av1parse", "444", 8, "high", true},
      {"sw_av1_aom", "av1parse", "420", 10, nullptr, false},  // this libaom build has no 10-bit input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.chroma + " " + std::to_string(c.depth));
    const auto row = pl::find_encoder_entry(c.id);
    ASSERT_TRUE(row);
    if (!has_element(row->element.c_str())) continue;
    auto cfg = small_config();
    cfg.quality = "low";
    cfg.chroma = c.chroma;
    cfg.bit_depth = c.depth;
    auto description = pl::build_encode_pipeline(c.id, cfg);
    ASSERT_TRUE(description);
    std::string d = *description;
    // The live source never ends by itself; four buffers make it send end of stream. Both
    // replacements depend on the exact text that build_encode_pipeline writes.
    replace_once(d, "is-live=true", "is-live=true num-buffers=4");
    replace_once(d, " ! fakesink sync=false", std::string(" ! ") + c.parser + " name=parse ! fakesink sync=false");

    std::string error;
    gst::ElementPtr pipe = gst::parse_launch(d, &error);
    if (!c.encodable && !pipe) continue;  // refused when linking
    ASSERT_TRUE(pipe) << error << "\n" << d;
    gst::BusPtr bus(gst_element_get_bus(pipe.get()));
    ASSERT_NE(gst_element_set_state(pipe.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto outcome = gst::wait_eos_or_error(bus.get(), 60 * GST_SECOND);
    if (!c.encodable) {
      // Refused outright rather than quietly encoded at another depth.
      EXPECT_EQ(outcome.end, gst::BusEnd::Error);
      gst::set_null(pipe.get());
      continue;
    }
    ASSERT_EQ(outcome.end, gst::BusEnd::Eos) << outcome.error << "\n" << d;
    gst::ElementPtr parse(gst_bin_get_by_name(GST_BIN(pipe.get()), "parse"));
    gst::PadPtr src(gst_element_get_static_pad(parse.get(), "src"));
    // The caps must be read before the pipeline goes to NULL, because a deactivated pad no longer
    // has any.
    gst::CapsPtr caps(gst_pad_get_current_caps(src.get()));
    ASSERT_TRUE(caps);
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    // Turns 420 into 4:2:0. Beginning with a std::string makes each + join text rather than add a
    // char to a pointer.
    const std::string want_chroma = std::string(1, c.chroma[0]) + ":" + c.chroma[1] + ":" + c.chroma[2];
    ASSERT_NE(gst_structure_get_string(s, "chroma-format"), nullptr);
    EXPECT_EQ(std::string(gst_structure_get_string(s, "chroma-format")), want_chroma);
    guint depth = 0;
    EXPECT_TRUE(gst_structure_get_uint(s, "bit-depth-luma", &depth));
    // high-4:2:2 is expected at 8 and at 10 bits, so for those cases this comparison is what tells
    // the depths apart.
    EXPECT_EQ(depth, c.depth);
    if (c.profile) {
      EXPECT_STREQ(gst_structure_get_string(s, "profile"), c.profile);
    }
    gst::set_null(pipe.get());
  }
}

TEST_F(VerdaskTempDir, CaptureFrameWritesOnePng) {
  auto cfg = small_config();
  const fs::path png = dir_ / "first.png";
  // An empty result means success; a string is the reason for failure.
  EXPECT_EQ(pl::capture_frame(cfg, png.string()), std::nullopt);
  std::ifstream in(png, std::ios::binary);
  // A PNG file starts with eight signature bytes, with the letters PNG at offsets 1 to 3. The
  // zeroed buffer makes a failed read fail the comparison.
  char sig[8] = {};
  in.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");

  EXPECT_EQ(*pl::capture_frame(cfg, (dir_ / "a b.png").string()),
            "Path or option contains disallowed character for pipeline: ' '");
  EXPECT_FALSE(fs::exists(dir_ / "a b.png"));
  // The sink cannot open its file: the start fails with GStreamer's reason.
  const auto refused = pl::capture_frame(cfg, (dir_ / "missing" / "f.png").string());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("Frame capture failed to start: ", 0), 0u);
  EXPECT_NE(refused->find("missing"), std::string::npos) << *refused;
  cfg.input_file = (dir_ / "missing.mkv").string();
  EXPECT_EQ(pl::capture_frame(cfg, png.string())->rfind("Cannot resolve input file: ", 0), 0u);
}
