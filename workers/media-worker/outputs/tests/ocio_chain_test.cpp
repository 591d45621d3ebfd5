// The colour chain and the plug-in loader. The loader's outcome is kept for
// the life of the process, so each loader scenario runs in a process of its
// own (a re-executed death test).
#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zentor/colour/ocio.h"
#include "log_capture.h"

namespace fs = std::filesystem;
namespace ocio = zentor::colour::ocio;
using zentor::Json;

namespace {

// The location of the built plug-in comes from a macro set by the build.
const std::string kPluginFile = ZENTOR_TESSIK_PLUGIN_FILE;

// A failed check inside a child process: say why and leave with status 1.
#define CHILD_CHECK(cond, ...)                                     \
  do {                                                             \
    if (!(cond)) {                                                 \
      std::fprintf(stderr, "check failed: %s: ", #cond);           \
      std::fprintf(stderr, "%s\n", std::string(__VA_ARGS__).c_str()); \
      std::fflush(stderr);                                         \
      std::_Exit(1);                                               \
    }                                                              \
  } while (0)

// Parses JSON text into a transform. A parse error and an empty result both count as a failure,
// which is recorded before an empty transform is returned; the double dereference unwraps the
// result and then the optional inside it.
ocio::OcioTransform transform(const std::string& json) {
  Json v = Json::parse(json);
  auto r = ocio::parse_ocio_transform(&v);
  if (!r.ok() || !*r) {
    ADD_FAILURE() << json;
    return {};
  }
  return **r;
}

// Pastes both arguments into the JSON unescaped, so the path must hold no quotes or backslashes,
// and rest is a list of members without outer braces. The default, an identity transform, needs no
// config file.
ocio::OcioTransform with_plugin(const std::string& path, const std::string& rest = R"("identity": true)") {
  return transform(R"({"pluginPath": ")" + path + R"(", )" + rest + "}");
}

// The loader tests care about the outcome and not the chain, so the remaining arguments are fixed.
// The id c1 ends up in element names such as tessik_c1.
zentor::Result<std::vector<ocio::ElementRef>> build(const ocio::OcioTransform& t) {
  return ocio::build_ocio_chain("c1", t, true, 8, std::string("UYVY"));
}

class ColourChain : public ::testing::Test {
 protected:
  // In threadsafe style the child starts the test binary afresh instead of forking with the
  // parent's GStreamer and loader state. It has to be set before the first EXPECT_EXIT, so a
  // loader scenario must use this fixture.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The caller removes the directory.
std::string temp_dir() {
  char tmpl[] = "/tmp/zentor-ocio-XXXXXX";
  return mkdtemp(tmpl);
}

// Writes a small config with two colour spaces. Going from linear to gamma22 applies the inverse
// of a 2.2 exponent, so 0.25 becomes about 0.53, a difference big enough to show in 8-bit frames.
std::string gl_config(const std::string& dir) {
  std::string path = dir + "/config.ocio";
  // The unnamed stream closes at the end of the statement, so the file is complete before its path
  // is returned.
  std::ofstream(path) << R"(ocio_profile_version: 2.1
roles:
  default: linear
  scene_linear: linear
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  Gamma:
    - !<View> {name: Display, colorspace: gamma22}
active_displays: []
active_views: []
colorspaces:
  - !<ColorSpace>
    name: linear
    encoding: scene-linear
  - !<ColorSpace>
    name: gamma22
    encoding: sdr-video
    from_scene_reference: !<ExponentTransform> {value: 2.2, style: pass_thru, direction: inverse}
)";
  return path;
}

// Runs `pipeline` to its end (or its first error) and returns every frame's
// bytes.
std::vector<std::vector<guint8>> frames_of(GstElement* pipeline) {
  std::vector<std::vector<guint8>> out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstBus* bus = gst_element_get_bus(pipeline);
  auto deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    // The loop ends at end of stream, at the first error or after 60 seconds. In the last two
    // cases the list is short or empty, so a caller has to check how many frames it got.
    while (!gst_app_sink_is_eos(GST_APP_SINK(sink)) && g_get_monotonic_time() < deadline) {
      if (GstMessage* err = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(err, &e, nullptr);
        std::fprintf(stderr, "pipeline error from %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(err)), e->message);
        g_error_free(e);
        gst_message_unref(err);
        break;
      }
      // Waiting half a second at a time, and not without limit, lets the loop go back to the bus,
      // where a pipeline that failed before its next frame reports why.
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 2);
      if (!s) continue;
      GstMapInfo map;
      GstBuffer* b = gst_sample_get_buffer(s);
      if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        // The mapped memory is valid only until the unmap, so the bytes are copied out. The buffer
        // belongs to the sample, which is released last.
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(b, &map);
      }
      gst_sample_unref(s);
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  return out;
}

// The three runs of the GL test share this source, so their frames can be compared byte for byte.
constexpr const char* kSource =
    "videotestsrc num-buffers=4 pattern=smpte ! video/x-raw,format=RGBA,width=320,height=240,framerate=30/1";

}  // namespace

TEST(ColourNumbers, WorkingFormat) {
  // The expected format follows the deeper of what the depth and the format name call for.
  // P010_10LE with depth 8 still needs 10 bits and gets RGB10A2_LE; UYVY with a known depth of 12
  // gets RGBA64_LE. A depth not marked as known is ignored, so NV12 with 16 stays RGBA, and spaces
  // around a name do not matter.
  struct {
    bool known;
    std::uint8_t depth;
    std::optional<std::string> format;
    const char* expect;
  } cases[] = {
      {true, 8, "P010_10LE", "RGB10A2_LE"}, {true, 8, "Y444_16LE", "RGBA64_LE"}, {false, 0, std::nullopt, "RGBA"},
      {true, 10, std::nullopt, "RGB10A2_LE"}, {true, 12, "UYVY", "RGBA64_LE"},  {true, 8, " v210 ", "RGB10A2_LE"},
      {false, 0, "I420_12LE", "RGBA64_LE"}, {false, 16, "NV12", "RGBA"},        {true, 8, "Y212_LE", "RGBA64_LE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocio::working_gl_format(c.known, c.depth, c.format), c.expect) << c.format.value_or("-");
  }
}

TEST(ColourNumbers, PackedOutputColorimetry) {
  gst_init(nullptr, nullptr);
  ocio::FusedPacking limited709{ocio::FusedFormat::Uyvy, ocio::FusedRange::Limited, ocio::FusedMatrix::Bt709, 8};
  // The three numbers are the primaries, transfer and matrix codes. 1, 1, 1 in limited range is
  // plain BT.709, which has a short name in GStreamer.
  EXPECT_EQ(ocio::packed_output_colorimetry(limited709, {1, 1, 1}), "bt709");
  ocio::FusedPacking pq{ocio::FusedFormat::V210, ocio::FusedRange::Limited, ocio::FusedMatrix::Bt2020, 10};
  EXPECT_EQ(ocio::packed_output_colorimetry(pq, {9, 16, 9}), "bt2100-pq");
  // PQ in limited range has a short name as well, but the full-range mix below does not, so the
  // string is parsed back and checked field by field. Transfer 18 is HLG, which GStreamer calls
  // ARIB STD-B67, and the made-up primaries code 12345 has to come out as unknown.
  pq.range = ocio::FusedRange::Full;
  GstVideoColorimetry c{};
  ASSERT_TRUE(gst_video_colorimetry_from_string(&c, ocio::packed_output_colorimetry(pq, {12345, 18, 9}).c_str()));
  EXPECT_EQ(c.range, GST_VIDEO_COLOR_RANGE_0_255);
  EXPECT_EQ(c.matrix, GST_VIDEO_COLOR_MATRIX_BT2020);
  EXPECT_EQ(c.transfer, GST_VIDEO_TRANSFER_ARIB_STD_B67);
  EXPECT_EQ(c.primaries, GST_VIDEO_COLOR_PRIMARIES_UNKNOWN);

  auto setter = ocio::build_output_colorimetry_setter(limited709, {1, 1, 1});
  ASSERT_TRUE(setter.ok()) << setter.error().full_text();
  GstCaps* caps = nullptr;
  gboolean join = FALSE, replace = TRUE;
  g_object_get(setter.value().get(), "caps", &caps, "join", &join, "replace", &replace, nullptr);
  gchar* text = gst_caps_to_string(caps);
  EXPECT_STREQ(text, "video/x-raw, colorimetry=(string)bt709");
  // Joining without replacing changes the colorimetry alone; format, size and rate pass through
  // from the incoming caps.
  EXPECT_TRUE(join);
  EXPECT_FALSE(replace);
  g_free(text);
  gst_caps_unref(caps);
}

TEST(ColourLoader, ResolvesPluginPath) {
  // The fallback search is relative to the running binary, so the test has to work in the
  // directory it was started from.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string file = std::string("libgsttessikconvert.") + G_MODULE_SUFFIX;
  std::string dir = temp_dir();
  // The content does not matter: resolving a path looks for the file and loads nothing.
  std::ofstream(dir + "/" + file) << "x";

  // The variable may name the directory or the file itself; both must give the same full path.
  g_setenv("ZENTOR_TESSIK_PLUGIN_PATH", dir.c_str(), TRUE);
  EXPECT_EQ(zentor::colour::resolve_tessik_plugin_path(), dir + "/" + file);
  g_setenv("ZENTOR_TESSIK_PLUGIN_PATH", (dir + "/" + file).c_str(), TRUE);
  EXPECT_EQ(zentor::colour::resolve_tessik_plugin_path(), dir + "/" + file);

  // A missing path: the search beside the executable still runs.
  g_setenv("ZENTOR_TESSIK_PLUGIN_PATH", (dir + "/missing").c_str(), TRUE);
  fs::path lib = exe.parent_path() / "lib";
  fs::path beside = lib / "gstreamer-1.0-ocio";
  // Noted before anything is created, since a build may already have the real plug-in here, which
  // the clean-up must then leave in place.
  bool had_lib = fs::exists(lib), had_file = fs::exists(beside / file);
  if (!had_file) {
    fs::create_directories(beside);
    std::ofstream(beside / file) << "x";
  }
  EXPECT_EQ(zentor::colour::resolve_tessik_plugin_path(), (beside / file).string());
  // Take away only what this test made.
  if (!had_lib) {
    fs::remove_all(lib);
  } else if (!had_file) {
    fs::remove(beside / file);
  }
  // The environment belongs to the whole process, so a value left behind would steer later tests.
  g_unsetenv("ZENTOR_TESSIK_PLUGIN_PATH");
  fs::remove_all(dir);
}

void MissingPluginFailsEveryBuild_child() {
    gst_init(nullptr, nullptr);
    // The path is absent, and this failure becomes the outcome kept for the rest of the child's
    // life.
    auto first = build(with_plugin("/nonexistent/libgsttessikconvert.so"));
    CHILD_CHECK(!first.ok(), "");
    CHILD_CHECK(first.error().full_text() == "tessikconvert plugin not found at /nonexistent/libgsttessikconvert.so",
                first.error().full_text());
    // A later build with a good path still reports the first outcome.
    auto later = build(with_plugin(kPluginFile));
    CHILD_CHECK(!later.ok() && later.error().full_text() == first.error().full_text(), "");
    std::exit(0);
}

// Passing takes exit status 0. A failed CHILD_CHECK leaves with 1, and a child that returns
// without exiting fails as well. The empty pattern accepts any output on stderr.
TEST_F(ColourChain, MissingPluginFailsEveryBuild) { EXPECT_EXIT(MissingPluginFailsEveryBuild_child(), ::testing::ExitedWithCode(0), ""); }

void FileThatIsNoPlugin_child() {
    gst_init(nullptr, nullptr);
    std::string bogus = temp_dir() + "/libgsttessikconvert.so";
    // The file exists, so the build gets past the not-found error and fails in the load itself.
    std::ofstream(bogus) << "not a shared object";
    auto r = build(with_plugin(bogus));
    CHILD_CHECK(!r.ok(), "");
    // Only the start of the message is compared, as the rest is the reason given by the plug-in
    // loader.
    std::string prefix = "Failed to load tessikconvert from " + bogus + ": ";
    CHILD_CHECK(r.error().full_text().rfind(prefix, 0) == 0, r.error().full_text());
    fs::remove_all(fs::path(bogus).parent_path());
    std::exit(0);
}

TEST_F(ColourChain, FileThatIsNoPlugin) { EXPECT_EXIT(FileThatIsNoPlugin_child(), ::testing::ExitedWithCode(0), ""); }

void LoadsPluginFileOnce_child() {
    gst_init(nullptr, nullptr);
    // If the factory were already registered, nothing would be loaded and the log check below
    // would prove nothing.
    CHILD_CHECK(!gst_element_factory_find("tessikconvert"), "registered before the load");
    testing::internal::CaptureStderr();
    auto first = build(with_plugin(kPluginFile));
    // This path does not exist, yet the build must succeed, because the first one has already
    // settled the loading.
    auto second = build(with_plugin("/elsewhere/ignored.so"));
    std::string log = captured_log();
    CHILD_CHECK(first.ok(), first.ok() ? "" : first.error().full_text());
    CHILD_CHECK(second.ok(), second.ok() ? "" : second.error().full_text());
    std::string line = "[native-worker] [colour] Loaded tessikconvert from " + kPluginFile + "\n";
    // The first and last positions being equal means the line was logged exactly once.
    CHILD_CHECK(log.find(line) != std::string::npos && log.find(line) == log.rfind(line), log);
    std::exit(0);
}

TEST_F(ColourChain, LoadsPluginFileOnce) { EXPECT_EXIT(LoadsPluginFileOnce_child(), ::testing::ExitedWithCode(0), ""); }

void RegisteredFactoryLoadsNothing_child() {
    // GStreamer reads this variable while gst_init scans for plug-ins, so it must be set first.
    // The factory is then registered before the colour code looks for it.
    g_setenv("GST_PLUGIN_PATH", fs::path(kPluginFile).parent_path().c_str(), TRUE);
    gst_init(nullptr, nullptr);
    testing::internal::CaptureStderr();
    // The bad path goes unused, because the factory can already be found.
    auto r = build(with_plugin("/wrong/path.so"));
    std::string log = captured_log();
    CHILD_CHECK(r.ok(), r.ok() ? "" : r.error().full_text());
    CHILD_CHECK(log.find("Loaded tessikconvert") == std::string::npos, log);
    std::exit(0);
}

TEST_F(ColourChain, RegisteredFactoryLoadsNothing) { EXPECT_EXIT(RegisteredFactoryLoadsNothing_child(), ::testing::ExitedWithCode(0), ""); }

namespace {

// Turns a chain into one line that can be compared, with a space after each element. A capsfilter
// also shows its format, as in "capsfilter:ociovcin_caps_c1[RGBA] ", while a capssetter appears by
// factory alone.
std::string describe(const std::vector<ocio::ElementRef>& chain) {
  std::string out;
  for (const auto& e : chain) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    gchar* name = gst_object_get_name(GST_OBJECT(e.get()));
    std::string factory = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
    out += factory == "capssetter" ? factory : factory + ":" + name;
    if (factory == "capsfilter") {
      GstCaps* caps = nullptr;
      g_object_get(e.get(), "caps", &caps, nullptr);
      GstVideoInfo info;
      gst_video_info_init(&info);
      // The structure and its format string belong to the caps, so they are used before the caps
      // are released. The first structure must have a format as a plain string.
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      out += std::string("[") + gst_structure_get_string(s, "format") + "]";
      gst_caps_unref(caps);
    }
    out += " ";
    g_free(name);
  }
  return out;
}

// Reads a property as text for the tables below, with "(null)" for one that is not set.
std::string prop(GstElement* e, const char* name) {
  GValue v = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(e), name, &v);
  // Strings are copied directly because serialising them could add quotes and escapes; other types
  // use GStreamer's text form, such as "true" or "17".
  gchar* text = G_VALUE_HOLDS_STRING(&v) ? g_value_dup_string(&v) : gst_value_serialize(&v);
  std::string out = text ? text : "(null)";
  g_free(text);
  g_value_unset(&v);
  return out;
}

}  // namespace

void ShapesAndProperties_child() {
    gst_init(nullptr, nullptr);
    // Each case names its transform members, the chain they should give and properties to read
    // from the tessikconvert element. Fused ingress drops the videoconvert and glcolorconvert
    // steps, since the packed frames are uploaded as they are. Fused egress adds an output
    // capsfilter and a capssetter. With fused ingress alone the output filter stays at RGBA and no
    // capssetter follows, even though an output descriptor is given.
    struct Case {
      std::string rest;
      // Left empty to skip the chain comparison and check the properties alone.
      std::string shape;
      // Several values show what gets dropped: a display without a view is not passed on, a LUT
      // file makes src unused, and a display with a view replaces dst. Bit depths follow the
      // packed format, so v210 gives 10 and UYVY gives 8, while 0 stands for no packed output.
      std::vector<std::pair<const char*, const char*>> props;
    } cases[] = {
        {R"("configPath": "/c.ocio", "src": "a", "dst": "b", "display": "D", "look": "warm", "fastRender": true,
            "fastRenderLutSize": 17, "rangeOperations": ["full-to-legal"], "rangeBitDepth": 10)",
         "videoconvert:ociovcin_c1 glupload:ocioupload_c1 glcolorconvert:ocioglconvert_c1 "
         "capsfilter:ociovcin_caps_c1[RGBA] tessikconvert:tessik_c1 gldownload:ociodown_c1 ",
         {{"config", "/c.ocio"}, {"src", "a"}, {"dst", "b"}, {"display", "(null)"}, {"look", "warm"},
          {"bake", "true"}, {"bake-size", "17"}, {"range-operations", "full-to-legal"},
          {"range-bit-depth", "10"}}},
        {R"("identity": true, "rangeOperations": ["legal-to-full", "full-to-legal"], "rangeBitDepth": 8,
            "fusedEgress": {"format": "v210", "range": "full", "matrix": "bt2020"},
            "outputPixelDescriptor": {"primaries": 9, "transfer": 16, "matrix": 9})",
         "videoconvert:ociovcin_c1 glupload:ocioupload_c1 glcolorconvert:ocioglconvert_c1 "
         "capsfilter:ociovcin_caps_c1[RGBA] tessikconvert:tessik_c1 capsfilter:ocioout_caps_c1[v210] "
         "capssetter gldownload:ociodown_c1 ",
         {{"identity", "true"}, {"range-operations", "legal-to-full,full-to-legal"}, {"range-bit-depth", "8"},
          {"output-range", "full"}, {"output-matrix", "bt2020"}, {"output-bit-depth", "10"}, {"src", "(null)"}}},
        {R"("lutFilePath": "/l.cube", "src": "ignored",
            "fusedIngress": {"format": "UYVY", "range": "limited", "matrix": "bt709"},
            "outputPixelDescriptor": {"primaries": 1, "transfer": 1, "matrix": 1})",
         "glupload:ocioupload_c1 capsfilter:ociovcin_caps_c1[UYVY] tessikconvert:tessik_c1 "
         "capsfilter:ocioout_caps_c1[RGBA] gldownload:ociodown_c1 ",
         {{"file", "/l.cube"}, {"src", "(null)"}, {"input-range", "limited"}, {"input-matrix", "bt709"},
          {"input-bit-depth", "8"}, {"output-bit-depth", "0"}}},
        {R"("identity": true, "fusedIngress": {"format": "v210", "range": "full", "matrix": "bt2020"},
            "fusedEgress": {"format": "uyvy", "range": "limited", "matrix": "bt709"},
            "outputPixelDescriptor": {"primaries": 1, "transfer": 1, "matrix": 1})",
         "glupload:ocioupload_c1 capsfilter:ociovcin_caps_c1[v210] tessikconvert:tessik_c1 "
         "capsfilter:ocioout_caps_c1[UYVY] capssetter gldownload:ociodown_c1 ",
         {{"input-bit-depth", "10"}, {"output-range", "limited"}, {"output-bit-depth", "8"}}},
        {R"("configPath": "/c.ocio", "sourceDisplay": "D", "sourceView": "V", "display": "D2", "view": "V2",
            "dst": "unused", "egressColorSpace": "e")",
         "", {{"src-display", "D"}, {"src-view", "V"}, {"display", "D2"}, {"view", "V2"}, {"dst", "(null)"},
              {"egress-colorspace", "e"}, {"bake", "false"}}},
    };
    for (const auto& c : cases) {
      auto chain = ocio::build_ocio_chain("c1", with_plugin(kPluginFile, c.rest), false, 0, std::nullopt);
      CHILD_CHECK(chain.ok(), c.rest + ": " + (chain.ok() ? "" : chain.error().full_text()));
      if (!c.shape.empty()) CHILD_CHECK(describe(chain.value()) == c.shape, describe(chain.value()));
      GstElement* tessik = nullptr;
      for (auto& e : chain.value()) {
        // Found by its name prefix; the pointer is borrowed and good only while the chain holds
        // the element.
        if (g_str_has_prefix(GST_OBJECT_NAME(e.get()), "tessik_")) tessik = e.get();
      }
      CHILD_CHECK(tessik != nullptr, c.rest);
      for (auto [name, value] : c.props) {
        CHILD_CHECK(prop(tessik, name) == value, c.rest + ": " + name + " = " + prop(tessik, name));
      }
    }
    // A baked LUT edge the element cannot take is refused before anything is built.
    auto big = ocio::build_ocio_chain("c1", with_plugin(kPluginFile, R"("src": "a", "bake": true, "bakeSize": 130)"),
                                      true, 8, std::nullopt);
    CHILD_CHECK(!big.ok(), "");
    // The edge was given as bakeSize, but the message uses the name fastRenderLutSize. 130 is one
    // past the upper limit.
    CHILD_CHECK(big.error().full_text() == "ocioTransform.fastRenderLutSize must be between 8 and 129 (got 130)",
                big.error().full_text());
    std::exit(0);
}

TEST_F(ColourChain, ShapesAndProperties) { EXPECT_EXIT(ShapesAndProperties_child(), ::testing::ExitedWithCode(0), ""); }

void RunsOnGlAndMatchesThePlugInAlone_child() {
    gst_init(nullptr, nullptr);
    std::string dir = temp_dir();
    std::string config = gl_config(dir);
    // A real config on disk is needed here, because this chain has to process frames and not just
    // be inspected.
    auto chain = ocio::build_ocio_chain(
        "gl", with_plugin(kPluginFile, R"("configPath": ")" + config + R"(", "src": "linear", "dst": "gamma22")"),
        true, 8, std::string("RGBA"));
    CHILD_CHECK(chain.ok(), chain.ok() ? "" : chain.error().full_text());

    // source ! <chain> ! RGBA ! appsink
    GError* err = nullptr;
    // No link mark stands between head and tail, so the description parses into two separate
    // halves, and the loop below puts the chain into the gap.
    GstElement* pipeline = gst_parse_launch(
        (std::string(kSource) + " ! identity name=head "
                                "identity name=tail ! video/x-raw,format=RGBA ! appsink name=sink sync=false")
            .c_str(),
        &err);
    CHILD_CHECK(pipeline != nullptr, err ? err->message : "");
    GstElement* head = gst_bin_get_by_name(GST_BIN(pipeline), "head");
    GstElement* tail = gst_bin_get_by_name(GST_BIN(pipeline), "tail");
    GstElement* prev = head;
    for (auto& e : chain.value()) {
      // Elements can be linked only when they share a parent, so each one joins the pipeline
      // before it is linked to the one before.
      gst_bin_add(GST_BIN(pipeline), e.get());
      CHILD_CHECK(gst_element_link(prev, e.get()), GST_OBJECT_NAME(e.get()));
      prev = e.get();
    }
    CHILD_CHECK(gst_element_link(prev, tail), "tail");
    // Drops the chain's own references, leaving the pipeline to keep the elements alive and to
    // release them when it goes.
    chain.value().clear();
    auto through_chain = frames_of(pipeline);
    gst_object_unref(head);
    gst_object_unref(tail);
    gst_object_unref(pipeline);

    // The plug-in on its own, with the same properties.
    GstElement* alone = gst_parse_launch(
        (std::string(kSource) +
         " ! glupload ! glcolorconvert ! video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D ! "
         "tessikconvert config=" + config + " src=linear dst=gamma22 ! gldownload ! "
         "video/x-raw,format=RGBA ! appsink name=sink sync=false")
            .c_str(),
        nullptr);
    // Has to happen before frames_of, which starts the pipeline and with it the GL elements.
    zentor::colour::provide_gl_display(alone);
    auto standalone = frames_of(alone);
    gst_object_unref(alone);

    // The untouched source frames, kept to show that the transform had an effect.
    GstElement* plain = gst_parse_launch((std::string(kSource) + " ! appsink name=sink sync=false").c_str(), nullptr);
    auto source = frames_of(plain);
    gst_object_unref(plain);

    // Four is the source's num-buffers. Checking it first matters, because two runs that both
    // failed would give equal, empty lists.
    CHILD_CHECK(through_chain.size() == 4, std::to_string(through_chain.size()));
    CHILD_CHECK(through_chain == standalone, "chain output differs from the plug-in's own");
    // Both GL runs could agree by passing frames through unchanged; this rules that out.
    CHILD_CHECK(through_chain != source, "the transform changed nothing");
    fs::remove_all(dir);
    std::exit(0);
}

TEST_F(ColourChain, RunsOnGlAndMatchesThePlugInAlone) { EXPECT_EXIT(RunsOnGlAndMatchesThePlugInAlone_child(), ::testing::ExitedWithCode(0), ""); }
