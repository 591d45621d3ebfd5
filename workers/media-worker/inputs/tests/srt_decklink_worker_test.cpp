// SRT inputs played out to DeckLink cards through the real worker. The card
// is the stand-in plug-in (GST_PLUGIN_PATH of the worker, which hides the
// installed DeckLink elements); it records the caps, colorimetry and frames
// it received. With the installed elements and no card, the add fails and
// leaves no card locked.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "srt_loopback.h"
#include "worker_process.h"
#include "zentor/standins/decklink_records.h"

using zentor::standins::decklink::Records;
using zentor::testing::WorkerProcess;
using namespace zentor::testing::srt_loopback;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;

// H.265 HDR10 (BT.2020, PQ, mastering display and light level) with AAC,
// sent by an SRT listener.
std::unique_ptr<Pipeline> hdr_sender(int p) {
  auto s = std::make_unique<Pipeline>(
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,format=I420_10LE,width=320,height=240,framerate=25/1,"
      "colorimetry=bt2100-pq ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=400 "
      "option-string=\"master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
      "max-cll=1000,400\" ! h265parse ! mux. "
      "audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse ! mux. "
      "mpegtsmux name=mux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
      url(p, "listener") + "\"");
  s->play();
  return s;
}

// A field of the first structure of a caps text, as text ("" when absent).
std::string caps_field(const std::string& caps_text, const char* field) {
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  std::string out;
  if (caps && gst_caps_get_size(caps) > 0) {
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(caps, 0), field);
    if (v) {
      gchar* t = G_VALUE_HOLDS_STRING(v) ? g_value_dup_string(v) : gst_value_serialize(v);
      out = t ? t : "";
      g_free(t);
    }
  }
  if (caps) gst_caps_unref(caps);
  return out;
}

class DecklinkWorker : public ::testing::Test {
 protected:
  static fs::path private_dir(const std::string& name) {
    fs::path d = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                 (name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }

  // A worker whose DeckLink outputs are the stand-in, or the installed
  // elements when `standin` is false.
  void start(bool standin, std::vector<std::pair<std::string, std::string>> extra = {}) {
    records_ = private_dir("records");
    locks_ = private_dir("locks");
    WorkerProcess::Options o;
    o.env = {{"TMPDIR", locks_.string()}, {"ZENTOR_DECKLINK_STANDIN_RECORD_DIR", records_.string()}};
    if (standin) {
      o.env.emplace_back("GST_PLUGIN_PATH", zentor::standins::decklink::plugin_dir());
    } else {
      // No stand-in, and a registry of its own built without it.
      o.env.emplace_back("GST_PLUGIN_PATH", "");
      o.env.emplace_back("GST_REGISTRY", (locks_ / "registry-installed.bin").string());
    }
    for (auto& e : extra) o.env.push_back(std::move(e));
    w_ = std::make_unique<WorkerProcess>(kWorker, o);
    ASSERT_TRUE(w_->wait_first_line(30s));
  }

  void TearDown() override {
    if (!w_) return;
    if (HasFailure()) {
      std::string err = w_->stderr_text();
      std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 6000 ? err.size() - 6000 : 0) << "\n";
    }
    w_->close_stdin();
    EXPECT_EQ(w_->wait_exit(30s), 0);
  }

  Json reply(Json cmd) {
    auto r = w_->request(std::move(cmd), 30s);
    return r ? *r : Json();
  }
  Json ok(Json cmd) {
    Json r = reply(cmd);
    EXPECT_TRUE(r.contains("data")) << cmd.dump() << " -> " << r.dump();
    return r.value("data", Json());
  }
  std::string error(Json cmd) {
    Json r = reply(cmd);
    return r.contains("error") ? r["error"].get<std::string>() : "<no error: " + r.dump() + ">";
  }

  Json add(const std::string& id, const std::string& src, Json settings) {
    Json c{{"command", "srt-add-decklink-sink-consumer"}, {"consumerId", id}, {"srcUrl", src}};
    c.update(settings);
    return c;
  }
  void remove(const std::string& id) { ok({{"command", "srt-remove-consumer"}, {"consumerId", id}}); }

  Records video(const std::string& id) const { return Records::read(records_.string(), "decklinkvideosink_" + id); }
  Records audio(const std::string& id) const { return Records::read(records_.string(), "decklinkaudiosink_" + id); }
  bool frames_reach(const std::string& id, std::size_t n) {
    return wait_until([&] { return video(id).frames() >= n; }, 30s);
  }

  // Whether another holder could take the device's lock file now.
  bool lock_free(int device) const {
    int fd =
        open((locks_ / ("zentor-decklink-out-" + std::to_string(device) + ".lock")).c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  std::unique_ptr<WorkerProcess> w_;
  fs::path records_, locks_;
};

// An HDR10 input played out on two cards: the card caps follow the mode,
// the format and the source's colour; frames leave at the mode's pace; the
// card is locked while it plays and free once the output is removed.
TEST_F(DecklinkWorker, SrtInputPlaysOutThroughTheCard) {
  start(true);
  const int in = port(0);
  auto snd = hdr_sender(in);
  const std::string src = url(in, "caller");

  Json first = ok(
      add("first", src, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"includeAudio", true}}));
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["deviceNumber"], 0);
  EXPECT_EQ(first["mode"], "1080p25");
  EXPECT_EQ(first["sourceId"], src + "#0");
  ASSERT_TRUE(frames_reach("first", 30));
  EXPECT_FALSE(lock_free(0)) << "the card is locked while it plays";

  Records v = video("first");
  auto caps = v.last("caps");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["format"], "UYVY");
  const std::string caps_text = (*caps)["caps"];
  EXPECT_EQ(caps_field(caps_text, "width"), "1920");
  EXPECT_EQ(caps_field(caps_text, "height"), "1080");
  EXPECT_EQ(caps_field(caps_text, "framerate"), "25/1");
  EXPECT_EQ(caps_field(caps_text, "interlace-mode"), "progressive");
  // The card takes one frame per period of its mode.
  auto frames = v.of("frame");
  const double span_ms = (frames[29]["wall"].get<double>() - frames[9]["wall"].get<double>()) / 1e6;
  EXPECT_NEAR(span_ms / 20.0, 40.0, 8.0) << "ms per frame";
  auto audio_caps = audio("first").last("caps");
  ASSERT_TRUE(audio_caps);
  EXPECT_EQ(caps_field(audio_caps->value("caps", ""), "format"), "S32LE");
  EXPECT_EQ(caps_field(audio_caps->value("caps", ""), "rate"), "48000");
  EXPECT_EQ(caps_field(audio_caps->value("caps", ""), "channels"), "2");
  EXPECT_TRUE(wait_until([&] { return !audio("first").of("audio").empty(); }, 10s));

  // One card, one source.
  EXPECT_EQ(error(add("again", src, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 10}, {"mode", "1080p25"}})),
            "DeckLink output device 0 is already in use by another output (a card can only play out one source at a "
            "time)");

  // A second card, added once the source's caps are known, signals the
  // source's own HDR colour with no colour keys at all.
  ok(add("hdr", src, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 10}, {"mode", "1080p25"}, {"deviceNumber", 1}}));
  ASSERT_TRUE(frames_reach("hdr", 3));
  auto hdr_caps = video("hdr").last("caps");
  ASSERT_TRUE(hdr_caps);
  EXPECT_EQ((*hdr_caps)["format"], "v210");
  EXPECT_EQ((*hdr_caps)["colorimetry"], "bt2100-pq");
  remove("hdr");
  EXPECT_TRUE(wait_until([&] { return lock_free(1); }, 10s));

  // P3-D65 PQ by name goes through the CPU primaries stage and reaches the
  // card as BT.2100 PQ. GStreamer 1.22 has no DeckLink HDR metadata: the
  // bin does not stamp the configured mastering display (the log says so);
  // the card caps keep what the source's caps carried.
  ok(add("p3", src,
         {{"pixelEncoding", "ycbcr422"},
          {"bitDepth", 10},
          {"mode", "1080p25"},
          {"deviceNumber", 2},
          {"colorPrimaries", "smpte432"},
          {"colorTransfer", "smpte2084"},
          {"colorMatrix", "bt2020nc"},
          {"masteringDisplay", "R(34000,16000)G(13250,34500)B(7500,3000)WP(15635,16450)L(40000000,50)"}}));
  ASSERT_TRUE(frames_reach("p3", 3));
  auto p3_caps = video("p3").last("caps");
  ASSERT_TRUE(p3_caps);
  EXPECT_EQ((*p3_caps)["colorimetry"], "bt2100-pq");
  EXPECT_EQ(p3_caps->value("mastering-display-info", ""), "34000:16000:13250:34500:7500:3000:15635:16450:10000000:1");
  EXPECT_TRUE(w_->wait_stderr("[SRT-SRC] DeckLink output p3: GStreamer 1.22", 5s));
  remove("p3");

  remove("first");
  EXPECT_TRUE(wait_until([&] { return lock_free(0) && lock_free(2); }, 10s)) << "released after removal";
  EXPECT_TRUE(w_->wait_stderr("[SRT-SRC] Released DeckLink output device 0 for first", 5s));
  EXPECT_EQ(reply({{"command", "source-rx-stats"}, {"srcUrl", src}})["data"]["found"], false)
      << "the last consumer stopped the input";
}

// Every output format through the worker: the card gets its raw format in
// the mode's picture, with the colorimetry the card takes it in; what the
// installed card output cannot take (10- and 12-bit RGB, a chosen
// connection, which every full-range tuple needs) is refused naming it.
TEST_F(DecklinkWorker, EachOutputFormatReachesTheCard) {
  start(true, {{"ZENTOR_DECKLINK_VERIFIED_FULL_RANGE_ID", "4242"}});
  const int in = port(1);
  auto snd = sender(in);
  const std::string src = url(in, "caller");
  const Json full = {{"range", "full"},
                     {"persistentId", 4242},
                     {"mode", "1080p24"},
                     {"framerate", "24/1"},
                     {"videoConnection", "sdi"}};
  const struct {
    const char* id;
    Json settings;
    bool full_range;
    const char* format;
    const char* refusal = nullptr;
  } rows[] = {
      {"f-uyvy",
       {{"pixelEncoding", "ycbcr422"},
        {"bitDepth", 8},
        {"colorPrimaries", "bt709"},
        {"colorTransfer", "bt709"},
        {"colorMatrix", "bt709"}},
       false,
       "UYVY"},
      {"f-v210",
       {{"pixelEncoding", "ycbcr422"},
        {"bitDepth", 10},
        {"colorPrimaries", "bt709"},
        {"colorTransfer", "bt709"},
        {"colorMatrix", "bt709"}},
       false,
       "v210"},
      {"f-bgra", {{"pixelEncoding", "rgb444"}, {"bitDepth", 8}}, false, "BGRA"},
      {"f-r210", {{"pixelEncoding", "rgb444"}, {"bitDepth", 10}}, true, "r210",
       "The installed DeckLink output does not support video format \"10bit-rgb\""},
      {"f-rgba64", {{"pixelEncoding", "rgb444"}, {"bitDepth", 12}}, true, "RGBA64_LE",
       "The installed DeckLink output does not support video format \"12bit-rgble\""},
      {"f-fulluyvy", {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"colorMatrix", "bt709"}}, true, "UYVY",
       "The installed DeckLink output runtime does not support selecting sdi; use Auto or update Zentor"},
  };
  // The input first runs with one output so that its caps are known.
  ok(add("anchor", src, {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"deviceNumber", 9}}));
  ASSERT_TRUE(frames_reach("anchor", 2));
  for (const auto& r : rows) {
    Json s = r.full_range ? full : Json{{"mode", "1080p25"}};
    s.update(r.settings);
    if (r.refusal) {
      EXPECT_EQ(error(add(r.id, src, s)), r.refusal) << r.id;
      EXPECT_TRUE(lock_free(0)) << r.id;
      continue;
    }
    ok(add(r.id, src, s));
    ASSERT_TRUE(frames_reach(r.id, 3)) << r.id;
    auto caps = video(r.id).last("caps");
    ASSERT_TRUE(caps) << r.id;
    EXPECT_EQ((*caps)["format"], r.format) << r.id;
    const std::string text = (*caps)["caps"];
    EXPECT_EQ(caps_field(text, "framerate"), "25/1") << text;
    EXPECT_EQ(caps_field(text, "width"), "1920") << text;
    const std::string colorimetry = caps->value("colorimetry", "");
    EXPECT_EQ(colorimetry, "bt709") << r.id;
    auto start_rec = video(r.id).last("start");
    ASSERT_TRUE(start_rec);
    EXPECT_EQ((*start_rec)["persistent-id"], -1);
    remove(r.id);
    EXPECT_TRUE(wait_until([&] { return lock_free(0); }, 10s)) << r.id;
  }
  remove("anchor");
}

// Refusals reach the host with the text of the field at fault, and nothing
// is created for them.
TEST_F(DecklinkWorker, BadSettingsAreRefused) {
  start(true);
  const std::string src = url(port(2), "caller");
  const std::pair<Json, std::string> cases[] = {
      {{{"bitDepth", 8}, {"mode", "1080p25"}}, "Missing pixelEncoding"},
      {{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"width", 1280}, {"height", 720}},
       "width/height 1280x720 do not match mode 1080p25, whose picture is 1920x1080"},
      {{{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}, {"range", "full"}},
       "Full DeckLink output tuple is not physically verified: persistentId=None connection=auto mode=1080p25 "
       "pixelEncoding=ycbcr422 bitDepth=8"},
  };
  for (const auto& [settings, want] : cases) EXPECT_EQ(error(add("bad", src, settings)), want) << settings.dump();
  Json missing_id{{"command", "srt-add-decklink-sink-consumer"},
                  {"srcUrl", src},
                  {"pixelEncoding", "ycbcr422"},
                  {"bitDepth", 8},
                  {"mode", "1080p25"}};
  EXPECT_EQ(error(missing_id), "Missing consumerId");
  EXPECT_EQ(reply({{"command", "source-rx-stats"}, {"srcUrl", src}})["data"]["found"], false);
}

// The installed DeckLink elements find no card: the add fails with the
// start failure, and neither the card nor the input stays behind.
TEST_F(DecklinkWorker, InstalledElementsWithoutACardFailAndLockNothing) {
  start(false);
  const int in = port(3);
  auto snd = sender(in);
  const std::string src = url(in, "caller");
  const Json settings = {{"pixelEncoding", "ycbcr422"}, {"bitDepth", 8}, {"mode", "1080p25"}};
  EXPECT_EQ(error(add("nocard", src, settings)),
            "[SRT-SRC] DeckLink output device 0 failed to start: Element failed to change its state");
  EXPECT_TRUE(wait_until([&] { return lock_free(0); }, 10s)) << "the clean-up thread released the card";
  EXPECT_TRUE(w_->wait_stderr("[SRT-SRC] Cleaned up failed DeckLink output sink (device 0)", 10s));
  EXPECT_EQ(reply({{"command", "source-rx-stats"}, {"srcUrl", src}})["data"]["found"], false);

  Json sdi = settings;
  sdi["videoConnection"] = "sdi";
  EXPECT_EQ(error(add("nocard", src, sdi)),
            "The installed DeckLink output runtime does not support selecting sdi; use Auto or update Zentor");
  EXPECT_TRUE(lock_free(0));
}

}  // namespace
