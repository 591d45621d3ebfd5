// The DeckLink playout bin on real pipelines, played out through the
// stand-in card (GST_PLUGIN_PATH holds the stand-in plug-in, which hides the
// installed DeckLink elements): what the card receives for each output
// format, the PQ stage, the GPU packer and its CPU fallbacks, the
// environment knobs and the per-device lock.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fd_capture.h"
#include "loopback.h"
#include "test_media.h"
#include "zentor/output_consumer.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/standins/decklink_records.h"

namespace oc = zentor::output_consumer;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using zentor::standins::decklink::Records;
using zentor::testing::eventually;
using namespace std::chrono_literals;

namespace {

// Whether this process could take the device's lock file right now.
bool lock_free(int device) {
  int fd = open(oc::decklink_lock_path(device).c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// A running source like the worker's: live video and audio ending in tees
// with keep-alive branches.
class Source {
 public:
  explicit Source(const std::string& video_caps, const std::string& pattern = "ball") {
    const std::string launch = "videotestsrc is-live=true pattern=" + pattern + " ! " + video_caps +
                               " ! tee name=vt allow-not-linked=true vt. ! queue ! fakesink sync=false async=false "
                               "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=2 ! tee name=at "
                               "allow-not-linked=true at. ! queue ! fakesink sync=false async=false";
    GError* err = nullptr;
    pipe_ = gst_parse_launch(launch.c_str(), &err);
    EXPECT_TRUE(pipe_ && !err) << (err ? err->message : "");
    if (err) g_error_free(err);
    vtee_ = gst_bin_get_by_name(GST_BIN(pipe_), "vt");
    atee_ = gst_bin_get_by_name(GST_BIN(pipe_), "at");
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    GstPad* sink = gst_element_get_static_pad(vtee_, "sink");
    EXPECT_TRUE(eventually([&] {
      GstCaps* c = gst_pad_get_current_caps(sink);
      if (c) gst_caps_unref(c);
      return c != nullptr;
    }));
    gst_object_unref(sink);
  }
  ~Source() {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    oc::release_decklink_outputs_in(pipe_);
    gst_object_unref(vtee_);
    gst_object_unref(atee_);
    gst_object_unref(pipe_);
  }
  GstElement* pipe() const { return pipe_; }
  GstElement* vtee() const { return vtee_; }
  GstElement* atee() const { return atee_; }

 private:
  GstElement* pipe_ = nullptr;
  GstElement* vtee_ = nullptr;
  GstElement* atee_ = nullptr;
};

class PlayoutBin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zentor::testing::ensure_gst();
    oc::set_decklink_output_releaser(oc::release_decklink_output_device);
  }
  void SetUp() override {
    dir_ = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
           ("records-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("ZENTOR_DECKLINK_STANDIN_RECORD_DIR", dir_.c_str(), 1);
    for (const char* v : {"ZENTOR_DECKLINK_SYNC", "ZENTOR_DECKLINK_SCHED_CUSHION_MS", oc::kVerifiedFullRangeCardEnv,
                          "ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES"}) {
      unsetenv(v);
    }
  }

  static oc::DecklinkOutputConfig config(Json settings) {
    auto c = oc::parse_decklink_output_config(settings);
    EXPECT_TRUE(c.ok()) << (c ? "" : c.error().full_text());
    return c ? *c : oc::DecklinkOutputConfig{};
  }

  Records records(const std::string& id) const { return Records::read(dir_.string(), "decklinkvideosink_" + id); }
  bool frames_reach(const std::string& id, std::size_t n) {
    return eventually([&] { return records(id).frames() >= n; }, 20s);
  }

  // Starts a bin built by hand, links it to the source's video tee and
  // commits it, as an attach would.
  static std::optional<oc::DecklinkAttachment> play(Source& src, zentor::gst::ElementPtr bin, int device) {
    auto pending = oc::start_decklink_sink_bin(src.pipe(), bin.get(), device, "[TEST]");
    EXPECT_TRUE(pending.ok()) << (pending ? "" : pending.error().full_text());
    if (!pending) return std::nullopt;
    GstPad* tee_pad = gst_element_request_pad_simple(src.vtee(), "src_%u");
    GstPad* sink = gst_element_get_static_pad(bin.get(), "video_sink");
    EXPECT_EQ(gst_pad_link(tee_pad, sink), GST_PAD_LINK_OK);
    gst_object_unref(sink);
    oc::register_decklink_output(std::move(*pending));
    return oc::DecklinkAttachment{nullptr,
                                  std::move(bin),
                                  zentor::gst::PadPtr(tee_pad),
                                  zentor::gst::ElementPtr(GST_ELEMENT(gst_object_ref(src.vtee()))),
                                  nullptr,
                                  oc::PendingDecklinkRegistration(nullptr, nullptr, "", device)};
  }

  // Removes an attached output the way the source owners do, and waits for
  // its card to be free again.
  static void remove(Source& src, oc::DecklinkAttachment a, const std::string& id, int device) {
    GstElement* bin = a.sink_bin.get();
    oc::release_tee_pad_when_idle(a.video_tee.get(), a.video_pad.release());
    if (a.audio_pad) oc::release_tee_pad_when_idle(a.audio_tee.get(), a.audio_pad.release());
    oc::schedule_background_teardown(id, {bin}, src.pipe(), "[TEST]");
    EXPECT_TRUE(eventually([&] { return !oc::decklink_output_locked(device) && lock_free(device); }, 10s));
  }

  fs::path dir_;
};

constexpr const char* kBt709Source = "video/x-raw,format=I420,width=320,height=240,framerate=25/1,colorimetry=bt709";

// Each output format the card takes reaches it as its raw format in the
// mode's size and rate, with the colorimetry the card takes it in, and the
// card gets the settings the bin is built with.
TEST_F(PlayoutBin, CardReceivesEachOutputFormat) {
  const struct {
    const char* id;
    Json settings;
    const char* format;
    const char* video_format;
    std::optional<std::string> colorimetry;
  } rows[] = {
      {"uyvy", {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}}, "UYVY", "8bit-yuv", "bt709"},
      {"v210", {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 10}, {"deviceNumber", 1}}, "v210", "10bit-yuv", "bt709"},
      {"bgra", {{"pixelEncoding", "rgb444"}, {"bitDepth", 8}}, "BGRA", "8bit-bgra", "bt709"},
  };
  Source src(kBt709Source);
  for (const auto& r : rows) {
    Json s = r.settings;
    s["mode"] = "1080p25";
    auto cfg = config(s);
    auto a = oc::add_decklink_output_consumer(src.pipe(), src.vtee(), src.atee(), cfg, "[TEST]", r.id);
    ASSERT_TRUE(a.ok()) << r.id << ": " << a.error().full_text();
    oc::register_decklink_output(std::move(a->registration));
    ASSERT_TRUE(frames_reach(r.id, 3)) << r.id;
    Records rec = records(r.id);
    auto start = rec.last("start");
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["video-format"], r.video_format) << r.id;
    EXPECT_EQ((*start)["mode"], "1080p25") << r.id;
    EXPECT_EQ((*start)["device-number"], cfg.device_number);
    EXPECT_EQ((*start)["persistent-id"], -1);
    EXPECT_EQ((*start)["sync"], true) << "clock-synchronised unless ZENTOR_DECKLINK_SYNC says otherwise";
    EXPECT_EQ((*start)["async"], false);
    EXPECT_EQ((*start)["qos"], false);
    EXPECT_EQ((*start)["max-lateness"], -1);
    EXPECT_EQ((*start)["ts-offset"], 150000000) << "the default scheduling cushion";
    auto caps = rec.last("caps");
    ASSERT_TRUE(caps);
    EXPECT_EQ((*caps)["format"], r.format) << r.id;
    const std::string text = (*caps)["caps"];
    EXPECT_NE(text.find("width=(int)1920,"), std::string::npos) << text;
    EXPECT_NE(text.find("height=(int)1080,"), std::string::npos) << text;
    EXPECT_NE(text.find("framerate=(fraction)25/1"), std::string::npos) << text;
    if (r.colorimetry) {
      EXPECT_EQ(caps->value("colorimetry", ""), *r.colorimetry) << r.id;
    }
    EXPECT_TRUE(oc::decklink_output_locked(cfg.device_number));
    EXPECT_FALSE(lock_free(cfg.device_number)) << "the lock file is held while the card plays";
    // Once the pipeline's latency is known, the card queue is bounded by
    // time: latency + the 150 ms cushion + 100 ms.
    GstElement* card =
        gst_bin_get_by_name(GST_BIN(a->sink_bin.get()), (std::string("decklinkvideosink_") + r.id).c_str());
    GstPad* card_pad = gst_element_get_static_pad(card, "sink");
    GstPad* queue_pad = gst_pad_get_peer(card_pad);
    GstElement* card_queue = gst_pad_get_parent_element(queue_pad);
    EXPECT_TRUE(eventually(
        [&] {
          guint buffers = 1;
          guint64 time = 0;
          g_object_get(card_queue, "max-size-buffers", &buffers, "max-size-time", &time, nullptr);
          return buffers == 0 && time >= 250 * GST_MSECOND;
        },
        5s))
        << r.id;
    for (gpointer o : {static_cast<gpointer>(card_queue), static_cast<gpointer>(queue_pad),
                       static_cast<gpointer>(card_pad), static_cast<gpointer>(card)}) {
      gst_object_unref(o);
    }
    remove(src, std::move(*a), r.id, cfg.device_number);
  }
}

// What the installed card output cannot take is refused when the bin is
// built, saying why, before the card is locked or anything joins the source
// pipeline: 10- and 12-bit RGB (no such video format), a connection choice
// (no such property), and 8-bit Y'CbCr in a colorimetry other than the
// mode's own when the picture is HDR or full range.
TEST_F(PlayoutBin, WhatTheCardCannotTakeIsRefusedAtBuild) {
  setenv(oc::kVerifiedFullRangeCardEnv, "4242", 1);
  const Json full = {{"range", "full"},
                     {"persistentId", 4242},
                     {"mode", "1080p24"},
                     {"framerate", "24/1"},
                     {"videoConnection", "sdi"}};
  const struct {
    const char* id;
    bool full_range;
    Json settings;
    const char* error;
  } rows[] = {
      {"r210", true, {{"pixelEncoding", "rgb444"}, {"bitDepth", 10}},
       "The installed DeckLink output does not support video format \"10bit-rgb\""},
      {"rgba64", true, {{"pixelEncoding", "rgb444"}, {"bitDepth", 12}, {"videoConnection", "hdmi"}},
       "The installed DeckLink output does not support video format \"12bit-rgble\""},
      {"uyvyfull", true, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"colorMatrix", "bt709"}},
       "The installed DeckLink output runtime does not support selecting sdi; use Auto or update Zentor"},
      {"uyvypq", false,
       {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"colorTransfer", "smpte2084"},
        {"colorMatrix", "bt2020nc"}},
       "The installed DeckLink output takes UYVY (pixelEncoding ycbcr422 bitDepth 8) in mode 1080p25 only as "
       "colorimetry bt709: it cannot carry the bt2100-pq signal this output asks for"},
      {"uyvyhlg", false,
       {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"colorTransfer", "arib-std-b67"},
        {"colorMatrix", "bt2020nc"}},
       "The installed DeckLink output takes UYVY (pixelEncoding ycbcr422 bitDepth 8) in mode 1080p25 only as "
       "colorimetry bt709: it cannot carry the bt2100-hlg signal this output asks for"},
  };
  Source src(kBt709Source);
  for (const auto& r : rows) {
    Json s = r.full_range ? full : Json{{"mode", "1080p25"}};
    s.update(r.settings);
    auto cfg = config(s);
    auto a = oc::add_decklink_output_consumer(src.pipe(), src.vtee(), src.atee(), cfg, "[TEST]", r.id);
    ASSERT_FALSE(a.ok()) << r.id;
    EXPECT_EQ(a.error().full_text(), r.error) << r.id;
    EXPECT_FALSE(oc::decklink_output_locked(cfg.device_number)) << r.id;
    GstElement* left = gst_bin_get_by_name(GST_BIN(src.pipe()), (std::string("decklink_sink_bin_") + r.id).c_str());
    EXPECT_EQ(left, nullptr) << r.id;
    if (left) gst_object_unref(left);
  }
}

// An SDR picture in another colorimetry than the one the card takes its
// 8-bit Y'CbCr in is converted into it, not relabelled: a BT.601 red reaches
// an HD card with BT.709 codes and the card's colorimetry.
TEST_F(PlayoutBin, UyvyInAnotherSdrColorimetryIsConvertedToTheCards) {
  setenv("ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES", "3", 1);
  Source src("video/x-raw,format=I420,width=320,height=240,framerate=25/1,colorimetry=bt601", "red");
  auto cfg = config({{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"deviceNumber", 8}});
  auto a = oc::add_decklink_output_consumer(src.pipe(), src.vtee(), src.atee(), cfg, "[TEST]", "sd");
  ASSERT_TRUE(a.ok()) << a.error().full_text();
  oc::register_decklink_output(std::move(a->registration));
  ASSERT_TRUE(frames_reach("sd", 3));
  auto caps = records("sd").last("caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["format"], "UYVY");
  EXPECT_EQ((*caps)["colorimetry"], "bt709");
  // The card writes a kept frame after it counted it.
  std::vector<std::uint8_t> frame;
  EXPECT_TRUE(eventually([&] {
    frame = zentor::standins::decklink::read_frame(dir_.string(), "decklinkvideosink_sd", 2);
    return frame.size() == 1920u * 1080 * 2;
  }));
  ASSERT_EQ(frame.size(), 1920u * 1080 * 2);
  // The middle of the picture: U Y V Y. BT.709 red is Y 63, Cb 102, Cr 240
  // (BT.601 red, relabelled, would keep Y 81, Cb 90).
  const std::uint8_t* px = frame.data() + (540 * 1920 + 960) * 2;
  EXPECT_NEAR(px[1], 63, 2);
  EXPECT_NEAR(px[3], 63, 2);
  EXPECT_NEAR(px[0], 102, 2);
  EXPECT_NEAR(px[2], 240, 2);
  remove(src, std::move(*a), "sd", cfg.device_number);
}

// A P3-D65 PQ signal is converted to BT.2020 on the CPU and reaches the card
// as BT.2100 PQ; with a runtime that carries DeckLink HDR metadata the card
// also gets the mastering display and light level in force.
TEST_F(PlayoutBin, PqSignalGetsThePrimariesStageAndHdrMetadata) {
  Source src(kBt709Source);
  auto cfg = config({{"pixelEncoding", "ycbcr422"},
                     {"bitDepth", 10},
                     {"mode", "1080p25"},
                     {"colorPrimaries", "smpte432"},
                     {"colorTransfer", "smpte2084"},
                     {"colorMatrix", "bt2020nc"},
                     {"masteringDisplay", "R(34000,16000)G(13250,34500)B(7500,3000)WP(15635,16450)L(10000000,50)"},
                     {"maxCll", "1000,400"},
                     {"deviceNumber", 3}});
  oc::DecklinkBuildInputs in;
  in.config = cfg;
  in.mastering_display = cfg.mastering_display;
  in.light_level = cfg.max_cll;
  in.signal_colorimetry = oc::signal_colorimetry_from_names(cfg, std::string("bt709"));
  in.runtime.gst = {1, 26, 0};
  in.runtime.parallelism = 4;
  auto bin = oc::build_decklink_sink_bin("[TEST]", "pq", in);
  ASSERT_TRUE(bin.ok()) << bin.error().full_text();
  std::vector<std::string> factories;
  for (auto& e : zentor::gst::collect<GstElement>(gst_bin_iterate_sorted(GST_BIN(bin->get())))) {
    factories.push_back(GST_OBJECT_NAME(gst_element_get_factory(e.get())));
  }
  EXPECT_NE(std::find(factories.begin(), factories.end(), "identity"), factories.end()) << "the PQ stage is in";

  auto a = play(src, std::move(*bin), 3);
  ASSERT_TRUE(a);
  ASSERT_TRUE(frames_reach("pq", 3));
  auto caps = records("pq").last("caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["format"], "v210");
  EXPECT_EQ((*caps)["colorimetry"], "bt2100-pq");
  EXPECT_EQ((*caps)["mastering-display-info"], "34000:16000:13250:34500:7500:3000:15635:16450:10000000:50")
      << "groups read by tag, in GStreamer's R, G, B order";
  EXPECT_EQ((*caps)["content-light-level"], "1000:400");
  remove(src, std::move(*a), "pq", 3);
}

// Which bins get the PQ stage: the signal must be P3-D65 PQ with a known
// matrix and the pixel rate within the budget; otherwise videoconvert maps
// primaries and transfer itself.
TEST_F(PlayoutBin, PqStageAdmission) {
  const struct {
    const char* mode;
    int width, height;
    const char* framerate;
    unsigned cores;
    const char* signal;
    bool stage;
    bool fast_primaries;
  } cases[] = {
      {"1080p25", 1920, 1080, "25/1", 4, "2:3:14:11", true, false},
      {"1080p25", 1920, 1080, "25/1", 1, "2:4:14:11", true, false},
      {"2160p60", 3840, 2160, "60/1", 16, "2:3:14:11", false, true},
      {"2160p2997", 3840, 2160, "30000/1001", 8, "2:6:14:11", true, false},
      {"2160p30", 3840, 2160, "30/1", 4, "2:6:14:11", false, true},
      {"2160p25", 3840, 2160, "25/1", 1, "2:6:14:11", false, true},
      {"1080p25", 1920, 1080, "25/1", 4, "2:5:14:11", false, true},
      {"1080p25", 1920, 1080, "25/1", 4, "bt2100-pq", false, false},
      {"1080p25", 1920, 1080, "25/1", 4, "bt709", false, false},
  };
  for (const auto& c : cases) {
    oc::DecklinkBuildInputs in;
    in.config = config({{"pixelEncoding", "ycbcr422"},
                        {"bitDepth", 10},
                        {"mode", c.mode},
                        {"width", c.width},
                        {"height", c.height},
                        {"framerate", c.framerate},
                        {"deviceNumber", 4}});
    in.signal_colorimetry = c.signal;
    in.runtime.parallelism = c.cores;
    auto bin = oc::build_decklink_sink_bin("[TEST]", "adm", in);
    ASSERT_TRUE(bin.ok()) << bin.error().full_text();
    bool identity = false, fast = false;
    for (auto& e : zentor::gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(bin->get())))) {
      const std::string f = GST_OBJECT_NAME(gst_element_get_factory(e.get()));
      identity |= f == "identity";
      if (f == "videoconvert") {
        gint mode = 0;
        g_object_get(e.get(), "primaries-mode", &mode, nullptr);
        fast |= mode != 0;
      }
    }
    EXPECT_EQ(identity, c.stage) << c.mode << " cores " << c.cores << " " << c.signal;
    EXPECT_EQ(fast, c.fast_primaries) << c.mode << " " << c.signal;
    oc::release_decklink_output_device(4);
  }
}

TEST_F(PlayoutBin, SyncAndCushionFromTheEnvironment) {
  const struct {
    const char* sync_env;
    const char* cushion_env;
    bool config_sync;
    bool sync;
    gint64 offset_ms;
  } cases[] = {{nullptr, nullptr, false, true, 150}, {"false", "+40", false, false, 40},
               {"0", "40", true, true, 40},          {"no", " 40", false, true, 150},
               {"false", "-5", false, false, 150},   {nullptr, "99999999999999999999", false, true, 150},
               {nullptr, "", false, true, 150}};
  for (const auto& c : cases) {
    c.sync_env ? setenv("ZENTOR_DECKLINK_SYNC", c.sync_env, 1) : unsetenv("ZENTOR_DECKLINK_SYNC");
    c.cushion_env ? setenv("ZENTOR_DECKLINK_SCHED_CUSHION_MS", c.cushion_env, 1)
                  : unsetenv("ZENTOR_DECKLINK_SCHED_CUSHION_MS");
    oc::DecklinkBuildInputs in;
    in.config = config({{"pixelEncoding", "ycbcr422"},
                        {"bitDepth", 8},
                        {"mode", "1080p25"},
                        {"sync", c.config_sync},
                        {"includeAudio", true},
                        {"deviceNumber", 5}});
    auto bin = oc::build_decklink_sink_bin("[TEST]", "env", in);
    ASSERT_TRUE(bin.ok()) << bin.error().full_text();
    for (const char* name : {"decklinkvideosink_env", "decklinkaudiosink_env"}) {
      GstElement* sink = gst_bin_get_by_name(GST_BIN(bin->get()), name);
      ASSERT_NE(sink, nullptr) << name;
      gboolean sync = FALSE;
      gint64 offset = 0;
      g_object_get(sink, "sync", &sync, "ts-offset", &offset, nullptr);
      EXPECT_EQ(static_cast<bool>(sync), c.sync) << (c.sync_env ? c.sync_env : "unset");
      EXPECT_EQ(offset, c.offset_ms * 1000000) << (c.cushion_env ? c.cushion_env : "unset");
      gst_object_unref(sink);
    }
    oc::release_decklink_output_device(5);
  }
}

// One card, one output: a second build for the same device is refused
// without touching its lock file; a build that fails earlier never locks.
TEST_F(PlayoutBin, OneOutputPerCard) {
  oc::DecklinkBuildInputs in;
  in.config = config({{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"deviceNumber", 2}});
  auto first = oc::build_decklink_sink_bin("[TEST]", "one", in);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  auto second = oc::build_decklink_sink_bin("[TEST]", "two", in);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full_text(),
            "DeckLink output device 2 is already in use by another output (a card can only play out one source at a "
            "time)");
  oc::release_decklink_output_device(2);
  EXPECT_TRUE(lock_free(2));

  const std::pair<Json, std::string> refused[] = {
      {{{"mode", "1080p26"}}, "The installed DeckLink output does not support mode \"1080p26\""},
      {{{"colorMatrix", " bt2020c "}},
       "DeckLink card output: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer output "
       "colorimetry"},
      {{{"width", 1280}}, "Failed to link elements"},
      {{{"framerate", "50/1"}}, "Failed to link elements"},
  };
  for (const auto& [change, want] : refused) {
    Json s = {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"deviceNumber", 2}};
    // The settings parse refuses a raster that is not the mode's; the card
    // itself refuses it too, which the build shows here.
    Json parsed = change;
    parsed.erase("width");
    s.update(parsed);
    in.config = config(s);
    if (change.contains("width")) in.config.width = change["width"];
    auto r = oc::build_decklink_sink_bin("[TEST]", "bad", in);
    ASSERT_FALSE(r.ok()) << s.dump();
    EXPECT_EQ(r.error().full_text().rfind(want, 0), 0u) << r.error().full_text();
    EXPECT_FALSE(oc::decklink_output_locked(2));
    EXPECT_TRUE(lock_free(2));
  }
}

// An RGB source packed to 8-bit Y'CbCr goes through the GPU identity packer;
// without the plug-in file the CPU packs it and the host is told the egress
// is degraded. A reference signal is refused rather than packed inexactly,
// also at 10 bits on a runtime whose GL memory has no v210.
TEST_F(PlayoutBin, GpuPackerAndItsCpuFallbacks) {
  // One RGB colour, (192, 128, 64), and its BT.709 limited-range codes.
  Source src("video/x-raw,format=RGBA,width=320,height=240,framerate=25/1", "solid-color foreground-color=0xffc08040");
  const double r = 192 / 255.0, g = 128 / 255.0, b = 64 / 255.0;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const int want_y = static_cast<int>(std::lround(16 + 219 * luma));
  const int want_cb = static_cast<int>(std::lround(128 + 224 * (b - luma) / 1.8556));
  const int want_cr = static_cast<int>(std::lround(128 + 224 * (r - luma) / 1.5748));
  setenv("ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES", "1", 1);
  const Json rgb8 = {
      {"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"sourceIsRgb", true}, {"deviceNumber", 6}};
  const struct {
    const char* id;
    Json change;
    bool plugin;
    bool tessik;
    std::optional<std::string> degraded_reason;
  } cases[] = {
      {"gpu", Json::object(), true, true, std::nullopt},
      {"noplugin", Json::object(), false, false, "tessikconvert-plugin-missing"},
  };
  for (const auto& c : cases) {
    Json s = rgb8;
    s.update(c.change);
    auto cfg = config(s);
    oc::DecklinkBuildInputs in;
    in.config = cfg;
    in.signal_colorimetry = "sRGB";
    if (!c.plugin) in.runtime.tessik_plugin.reset();
    zentor::testing::FdCapture out(1);
    auto bin = oc::build_decklink_sink_bin("[TEST]", c.id, in);
    out.restore();
    ASSERT_TRUE(bin.ok()) << c.id << ": " << bin.error().full_text();
    GstElement* tessik = gst_bin_get_by_name(GST_BIN(bin->get()), (std::string("tessik_") + c.id).c_str());
    EXPECT_EQ(tessik != nullptr, c.tessik) << c.id;
    if (tessik) gst_object_unref(tessik);
    const std::string events = out.text();
    if (c.degraded_reason) {
      Json e = Json::parse(events.substr(0, events.find('\n')), nullptr, false);
      EXPECT_EQ(e.value("type", ""), "decklink-card-egress-degraded") << events;
      EXPECT_EQ(e.value("reason", ""), *c.degraded_reason) << events;
      EXPECT_EQ(e.value("cardFormat", ""), cfg.bit_depth == 10 ? "v210" : "UYVY");
      EXPECT_EQ(e.value("pack", ""), "cpu-videoconvert");
      EXPECT_EQ(e.contains("detail"), *c.degraded_reason == "tessikconvert-unavailable") << events;
    } else {
      EXPECT_EQ(events, "");
    }
    auto a = play(src, std::move(*bin), cfg.device_number);
    ASSERT_TRUE(a);
    ASSERT_TRUE(frames_reach(c.id, 2)) << c.id;
    auto frame = zentor::standins::decklink::read_frame(dir_.string(), std::string("decklinkvideosink_") + c.id, 0);
    ASSERT_FALSE(frame.empty()) << c.id;
    if (cfg.bit_depth == 8) {
      // U Y V Y in the middle of the picture: exact from the GPU packer, the
      // CPU pack may land one code low.
      const std::size_t at = (540 * 1920 + 960) * 2;
      const int slack = c.tessik ? 0 : 1;
      EXPECT_NEAR(frame[at], want_cb, slack) << c.id;
      EXPECT_NEAR(frame[at + 1], want_y, slack) << c.id;
      EXPECT_NEAR(frame[at + 2], want_cr, slack) << c.id;
    }
    remove(src, std::move(*a), c.id, cfg.device_number);
  }

  // A reference signal with no GPU packer is refused, as is full-range 8-bit
  // RGB without it.
  setenv(oc::kVerifiedFullRangeCardEnv, "7", 1);
  const std::pair<Json, std::string> refused[] = {
      {{{"sourceRgbFullRange", true}},
       "Full-range RGB reference signal requires the GPU DeckLink packer for exact YCbCr output"},
      {{{"range", "full"},
        {"persistentId", 7},
        {"mode", "1080p24"},
        {"framerate", "24/1"},
        {"videoConnection", "sdi"},
        {"colorMatrix", "bt709"}},
       "Full-range 8-bit RGB DeckLink output requires the verified GPU packer"},
  };
  for (const auto& [change, want] : refused) {
    Json s = rgb8;
    s.update(change);
    oc::DecklinkBuildInputs in;
    in.config = config(s);
    in.runtime.tessik_plugin.reset();
    auto r = oc::build_decklink_sink_bin("[TEST]", "ref", in);
    ASSERT_FALSE(r.ok()) << s.dump();
    EXPECT_EQ(r.error().full_text(), want);
    EXPECT_FALSE(oc::decklink_output_locked(6));
  }
  // A 10-bit reference signal needs the packer's v210, which GL memory
  // carries from GStreamer 1.26 on: before, the CPU pack would send it
  // codes off, so it is refused, with the plug-in present or not.
  for (bool plugin : {true, false}) {
    Json s = rgb8;
    s.update({{"bitDepth", 10}, {"sourceRgbFullRange", true}});
    oc::DecklinkBuildInputs in;
    in.config = config(s);
    in.runtime.gst = {1, 22, 0};
    if (!plugin) in.runtime.tessik_plugin.reset();
    zentor::testing::FdCapture out(1);
    auto r = oc::build_decklink_sink_bin("[TEST]", "ref10", in);
    out.restore();
    ASSERT_FALSE(r.ok()) << plugin;
    EXPECT_EQ(r.error().message,
              "Full-range RGB reference signal requires the GPU DeckLink packer for exact YCbCr output");
    if (plugin) {
      EXPECT_EQ(r.error().full_text(),
                "Full-range RGB reference signal requires the GPU DeckLink packer for exact YCbCr output: GStreamer "
                "1.22.0 GL memory has no v210 (needs 1.26)");
    }
    EXPECT_EQ(out.text(), "") << "no degraded event for a refused output";
    EXPECT_FALSE(oc::decklink_output_locked(6));
  }
}

// The first negotiated caps of the bin's input are checked once against the
// consumer's "sourceIsRgb".
TEST_F(PlayoutBin, IngressContractEvent) {
  Source src(kBt709Source);
  zentor::testing::FdCapture out(1);
  auto cfg = config({{"pixelEncoding", "ycbcr422"},
                     {"bitDepth", 8},
                     {"mode", "1080p25"},
                     {"sourceIsRgb", true},
                     {"deviceNumber", 7}});
  auto a = oc::add_decklink_output_consumer(src.pipe(), src.vtee(), src.atee(), cfg, "[TEST]", "contract");
  if (a) oc::register_decklink_output(std::move(a->registration));
  const bool flowing = a && frames_reach("contract", 2);
  out.restore();
  ASSERT_TRUE(a.ok()) << a.error().full_text();
  ASSERT_TRUE(flowing);
  std::vector<Json> events;
  std::string text = out.text();
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    Json e = Json::parse(text.substr(pos, nl - pos), nullptr, false);
    if (e.value("type", "") == "decklink-card-ingress-contract") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 1u) << text;
  EXPECT_EQ(events[0], (Json{{"type", "decklink-card-ingress-contract"},
                             {"consumerId", "contract"},
                             {"declaredSourceIsRgb", true},
                             {"negotiatedFormat", "I420"},
                             {"reason", "declared-rgb-source-but-negotiated-ycbcr"}}));
  remove(src, std::move(*a), "contract", 7);
}

}  // namespace
