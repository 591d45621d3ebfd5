// In-process tests of the NDI and AJA building blocks: the NDI bus watch's
// decisions and events, the settings read from the environment, the colour
// fields of caps, the NDI output bin carried over the stand-in NDI elements
// to a receiver, and local RTP feeds joining a running source.
#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zentor/colour/caps_colour_fields.h"
#include "zentor/inputs/consumer_bins.h"
#include "zentor/inputs/ndi.h"
#include "zentor/inputs/source_pipeline.h"
#include "zentor/outputs/ndi_output_bin.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace ndi = zentor::ndi;

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GST_PLUGIN_PATH", ZENTOR_NDI_STANDIN_PLUGIN_DIR, 1);
    auto dir = std::filesystem::temp_directory_path() / ("ndi-unit-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("ZENTOR_NDI_STANDIN_DIR", dir.c_str(), 1);
    gst_init(nullptr, nullptr);
  }
};
// Registered during static initialisation, so it is in place before the tests are started;
// GoogleTest owns and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// ---- Bus watch -----------------------------------------------------------------------

struct Watch {
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::vector<Json> events;
  // Declared last because it is built from the members above: it shares the failed flag and its
  // callback appends to events. The callback holds this, so a Watch must stay where it was
  // created.
  ndi::BusWatchState state{"cam", failed, [this](std::string line) { events.push_back(Json::parse(line)); }};

  // Picks the events of one type in the order they were sent, as one error can lead to different
  // kinds of event.
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
};

// A made-up start time. The watch is handed the time of each error, so the tests can play through
// seconds of errors without sleeping.
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;

TEST(NdiBusWatch, VideoToolboxMalfunctionIsAlertedOncePerElement) {
  Watch w;
  // The errors come 50 ms apart. The tenth raises the alert, at which point the window spans nine
  // gaps, 9 * 50 ms = 0.45 s, and the remaining five must not raise another.
  for (int i = 0; i < 15; ++i) {
    w.state.on_error("vtenc_h264_hw0", "encode failed", "status -12904 from session", t0 + i * 50ms);
  }
  auto alerts = w.of("encoder-malfunction");
  ASSERT_EQ(alerts.size(), 1u);
  const Json& a = alerts[0];
  EXPECT_EQ(a["errorCode"], "kVTVideoEncoderMalfunctionErr");
  EXPECT_EQ(a["totalErrors"], 10);
  EXPECT_EQ(a["element"], "vtenc_h264_hw0");
  EXPECT_EQ(a["sourceName"], "cam");
  EXPECT_TRUE(a["likelyCause"].get<std::string>().starts_with("VideoToolbox malfunction"));
  EXPECT_TRUE(a["suggestion"].get<std::string>().starts_with("Reduce concurrent streams"));
  EXPECT_NEAR(a["windowSeconds"].get<double>(), 0.45, 1e-6);
  EXPECT_FALSE(w.failed->load()) << "an encoder error never fails the source";
  EXPECT_TRUE(w.of("ndi-source-failed").empty());
}

// Covers the second way to an alert: errors too far apart to count as a burst, but adding up over
// time.
TEST(NdiBusWatch, SlowEncoderErrorsAlertOnlyAtFifty) {
  Watch w;
  // At one error per second any ten of them span nine seconds, far more than the 0.45 s burst in
  // the test above, so only the total can trigger.
  for (int i = 1; i <= 49; ++i) w.state.on_error("x264enc3", "oops", "", t0 + i * 1s);
  EXPECT_TRUE(w.of("encoder-malfunction").empty()) << "ten errors spread over ten seconds are no alert";
  w.state.on_error("x264enc3", "oops", "", t0 + 50s);
  auto alerts = w.of("encoder-malfunction");
  ASSERT_EQ(alerts.size(), 1u);
  // Nothing in this error names a known encoder status, so the code is null and the advice stays
  // general.
  EXPECT_TRUE(alerts[0]["errorCode"].is_null());
  EXPECT_EQ(alerts[0]["totalErrors"], 50);
  EXPECT_EQ(alerts[0]["likelyCause"], "Encoder is producing persistent errors and likely needs to be restarted.");
  EXPECT_TRUE(alerts[0]["suggestion"].get<std::string>().starts_with("Stop and restart"));
}

TEST(NdiBusWatch, SourceFailsOnceAndSrtTroubleIsReportedButNeverFatal) {
  Watch w;
  // The same message from a plain queue would be fatal; the element's name marks it as an SRT
  // output, whose trouble must not take down the source and its other consumers.
  w.state.on_error("srt_consumer_bin_a-srtsink", "Internal data stream error.", "", t0);
  EXPECT_FALSE(w.failed->load());
  auto status = w.of("srt-status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], (Json{{"element", "srt_consumer_bin_a-srtsink"},
                             {"message", "Internal data stream error."},
                             {"sourceName", "cam"},
                             {"status", "error"},
                             {"type", "srt-status"}}));

  w.state.on_error("ndisrc0", "sender gone", "", t0 + 1s);
  // A second error on a source that has already failed sends nothing, so the event keeps the
  // message of the first one.
  w.state.on_error("ndisrc0", "sender gone again", "", t0 + 2s);
  EXPECT_TRUE(w.failed->load());
  auto failed = w.of("ndi-source-failed");
  ASSERT_EQ(failed.size(), 1u) << "a source is reported failed once";
  EXPECT_EQ(failed[0], (Json{{"element", "ndisrc0"}, {"message", "sender gone"}, {"sourceName", "cam"},
                             {"type", "ndi-source-failed"}}));

  w.state.on_element_message("connection-removed");
  // Not a connection message, so it is dropped; the count of two below is the earlier error plus
  // "connection-removed".
  w.state.on_element_message("GstMessageQOS");
  auto messages = w.of("srt-status");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (Json{{"event", "connection-removed"}, {"sourceName", "cam"}, {"type", "srt-status"}}));
}

TEST(NdiBusWatch, FatalErrorsAreTheSourcesOwn) {
  struct Case {
    const char* element;
    const char* message;
    bool fatal;
  };
  // Elements of the source itself are fatal whatever they say. For other elements the message
  // decides, compared without regard to case, and SRT outputs and encoders are exempt even when
  // the text matches. A queue that says "not negotiated" matches neither rule.
  const Case cases[] = {
      {"ndisrc0", "anything", true},
      {"demux", "anything", true},
      {"imagefreeze-before-tee", "x", true},
      {"videoconvert-before-tee", "x", true},
      {"queue-before-demux", "x", true},
      {"my-SRT-sink", "Internal data stream error", false},
      {"nvh265enc0", "Could not demultiplex stream.", false},
      {"x265enc1", "internal data stream error", false},
      {"queue7", "Could NOT Demultiplex stream.", true},
      {"queue7", "internal data stream error", true},
      {"queue7", "not negotiated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ndi::is_fatal_source_error(c.element, c.message), c.fatal) << c.element << " / " << c.message;
  }
}

// ---- Settings from the environment ---------------------------------------------------

class ScopedEnv {
 public:
  // Sets a variable for one scope. A null value removes it, which differs from setting it to an
  // empty string, and the tests need both. The old value is copied into a string because setenv
  // may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the former state, including "not set at all", so one case cannot leak into the next.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NdiSettings, TimestampModeAndPauseHold) {
  struct Case {
    const char* env;
    std::optional<std::string> command;
    const char* mode;
  };
  // A mode in the command beats the environment, and "auto" hands the choice to the environment.
  // Blanks around a value are ignored, as in " clocked\t". The row with "Clocked" and "Auto" ends
  // at the default, "timestamp".
  const Case modes[] = {
      {nullptr, std::nullopt, "timestamp"},
      {nullptr, "clocked", "clocked"},
      {" clocked\t", "auto", "clocked"},
      {"Clocked", "receive-time", "receive-time"},
      {"Clocked", "Auto", "timestamp"},
      {"", " receive-time-vs-timecode ", "receive-time-vs-timecode"},
  };
  for (const auto& c : modes) {
    ScopedEnv e("ZENTOR_NDI_TIMESTAMP_MODE", c.env);
    EXPECT_EQ(ndi::resolve_timestamp_mode(c.command), c.mode) << (c.env ? c.env : "(unset)");
  }
  // Pause hold is on by default and of these values only "0" turns it off, so "yes" counts the
  // same as "1".
  for (auto [value, on] : {std::pair<const char*, bool>{nullptr, true}, {"1", true}, {"yes", true}, {"0", false}}) {
    ScopedEnv e("ZENTOR_NDI_PAUSE_HOLD", value);
    EXPECT_EQ(ndi::pause_hold_enabled(), on) << (value ? value : "(unset)");
  }
  {
    // The variable is cleared first so that only the switch is tested. The switch is shared by the
    // whole process, hence the reset to false before the variable is tested by itself.
    ScopedEnv e("ZENTOR_VM_MODE", nullptr);
    EXPECT_FALSE(ndi::vm_mode_active());
    ndi::set_vm_mode(true);
    EXPECT_TRUE(ndi::vm_mode_active());
    ndi::set_vm_mode(false);
  }
  ScopedEnv e("ZENTOR_VM_MODE", "1");
  EXPECT_TRUE(ndi::vm_mode_active());
}

// ---- Colour fields ----------------------------------------------------------------------

TEST(CapsColourFields, NamedFieldsOtherColourFieldsAndNothingElse) {
  struct Case {
    const char* caps;
    Json expected;
  };
  // Well-known fields get keys of their own. Other colour fields are collected under
  // otherColourFields as text, so the integer 10 becomes "10" and -5 becomes "-5". The double
  // colour-scale and chroma-site are left out, as are size and format.
  const Case cases[] = {
      {"video/x-raw,format=UYVY,width=320,height=240,colorimetry=bt709", Json{{"colorimetry", "bt709"}}},
      {"video/x-raw,colorimetry=bt2100-pq,mastering-display-info=(string)\"1:2:3\",content-light-level=(string)\"1000:400\","
       "hdr-format=hdr10,color-bits=(int)10,chroma-site=mpeg2",
       Json{{"colorimetry", "bt2100-pq"},
            {"contentLightLevel", "1000:400"},
            {"masteringDisplayInfo", "1:2:3"},
            {"otherColourFields", {{"color-bits", "10"}, {"hdr-format", "hdr10"}}}}},
      {"video/x-raw,eotf-offset=(gint64)-5,colour-scale=(double)1.5",
       Json{{"otherColourFields", {{"eotf-offset", "-5"}}}}},
      {"video/x-raw,width=320", Json::object()},
  };
  for (const auto& c : cases) {
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_TRUE(caps) << c.caps;
    EXPECT_EQ(zentor::decklink::caps_colour_fields(caps), c.expected) << c.caps;
    gst_caps_unref(caps);
  }
  // Empty caps hold no structure at all, so code that reads the first structure without checking
  // would fail here.
  GstCaps* empty = gst_caps_new_empty();
  EXPECT_EQ(zentor::decklink::caps_colour_fields(empty), Json::object());
  gst_caps_unref(empty);
  // Guards the unit: a time in seconds would be a thousand times too small to pass.
  EXPECT_GT(zentor::decklink::now_unix_ms(), 1'600'000'000'000u);
}

// ---- NDI output bin ---------------------------------------------------------------------

GstElement* child(GstElement* bin, const char* factory) {
  // Finds the first element made by the given factory, at any depth. The result is borrowed: the
  // iterator's reference is dropped when the value is unset, and the pointer stays good only as
  // long as the bin holds the element. Null means there is none.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue v = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) == factory) found = e;
    // Releases this element's reference and leaves the value ready for the next one.
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return found;
}

// Both the caps and their text are handed to the caller by GLib and GStreamer, so the text is
// copied into a string before they are released.
std::string caps_of(GstElement* capsfilter) {
  GstCaps* caps = nullptr;
  g_object_get(capsfilter, "caps", &caps, nullptr);
  gchar* s = gst_caps_to_string(caps);
  std::string out = s;
  g_free(s);
  gst_caps_unref(caps);
  return out;
}

// Inspects bins without running them: names and pads that the worker links to, properties of inner
// elements, and what is left out when no sound is wanted.
TEST(NdiOutputBin, ShapeFollowsFormatAndAudio) {
  namespace oc = zentor::output_consumer;
  auto plain = oc::build_ndi_output_bin("c1", "Studio A", false, false, std::nullopt, nullptr, "[GEN]", true);
  ASSERT_TRUE(plain) << plain.error().full_text();
  GstElement* bin = plain->bin.get();
  EXPECT_STREQ(GST_OBJECT_NAME(bin), "ndi_out_bin_c1");
  EXPECT_STREQ(GST_OBJECT_NAME(plain->video_sink.get()), "video_sink");
  ASSERT_TRUE(plain->audio_sink);
  EXPECT_STREQ(GST_OBJECT_NAME(plain->audio_sink.get()), "audio_sink");
  GstElement* sink = child(bin, "ndisink");
  ASSERT_TRUE(sink);
  gchar* name = nullptr;
  // Preset to TRUE, so that reading FALSE shows the values really came from the element.
  gboolean sync = TRUE, async = TRUE;
  g_object_get(sink, "ndi-name", &name, "sync", &sync, "async", &async, nullptr);
  EXPECT_STREQ(name, "Studio A");
  g_free(name);
  EXPECT_FALSE(sync);
  EXPECT_FALSE(async);
  GstElement* combiner = gst_bin_get_by_name(GST_BIN(bin), "ndicombiner_c1");
  ASSERT_TRUE(combiner);
  // An audio pad that exists but leads nowhere would leave the sound out silently, so the link is
  // checked too.
  GstPad* audio_in = gst_element_get_static_pad(combiner, "audio");
  EXPECT_TRUE(audio_in && gst_pad_is_linked(audio_in));
  if (audio_in) gst_object_unref(audio_in);
  gst_object_unref(combiner);
  // The general output bin may also repeat frames to hold its rate, hence drop-only is off; the
  // bin for SRT inputs further down only drops them.
  gboolean drop_only = TRUE;
  g_object_get(child(bin, "videorate"), "drop-only", &drop_only, nullptr);
  EXPECT_FALSE(drop_only);

  auto v210 = oc::build_ndi_output_bin("c2", "B", true, true, "v210", nullptr, "[NDI]", false);
  ASSERT_TRUE(v210) << v210.error().full_text();
  EXPECT_FALSE(v210->audio_sink) << "no audio input without audio";
  combiner = gst_bin_get_by_name(GST_BIN(v210->bin.get()), "ndicombiner_c2");
  audio_in = gst_element_get_static_pad(combiner, "audio");
  EXPECT_EQ(audio_in, nullptr) << "the combiner gets no audio pad";
  gst_object_unref(combiner);
  // The format is enforced by a capsfilter somewhere among the bin's direct children. The test
  // looks for its caps, not its position, so the chain can be rearranged without breaking this.
  bool has_v210 = false;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(v210->bin.get()));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) == "capsfilter" && caps_of(e).find("v210") != std::string::npos) {
      has_v210 = true;
    }
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  EXPECT_TRUE(has_v210);

  // Built by another function for SRT inputs, with pad names of its own that callers must use:
  // sink_video and sink_audio in place of video_sink and audio_sink.
  auto srt = oc::build_srt_input_ndi_bin("c3", "C", std::nullopt, nullptr);
  ASSERT_TRUE(srt) << srt.error().full_text();
  EXPECT_STREQ(GST_OBJECT_NAME(srt->bin.get()), "srt_ndi_bin_c3");
  EXPECT_STREQ(GST_OBJECT_NAME(srt->video_sink.get()), "sink_video");
  EXPECT_STREQ(GST_OBJECT_NAME(srt->audio_sink.get()), "sink_audio");
  g_object_get(child(srt->bin.get(), "videorate"), "drop-only", &drop_only, nullptr);
  EXPECT_TRUE(drop_only);
  EXPECT_TRUE(child(srt->bin.get(), "audioresample"));

  // A comma in the format would add a second field, here a width, to the caps text built from it.
  // Such a value has to be refused as an unknown format.
  auto bad = oc::build_ndi_output_bin("c4", "D", false, false, "UYVY,width=10", nullptr, "[NDI]", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "Invalid ndiSinkFormat: unknown video format 'UYVY,width=10'");
  // Only the absent element is named in the error, although the list starts with one that is
  // installed.
  auto missing = oc::require_ndi_elements({"ndisink", "ndi-no-such-element"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(),
            "NDI is not available on this machine: the GStreamer element ndi-no-such-element is not installed");
}

// What an appsink got: its first caps and the number of buffers.
struct Received {
  // Guards the two fields below: the appsink callbacks write them on streaming threads while the
  // test thread polls.
  std::mutex mu;
  std::string first_caps;
  int buffers = 0;
};

// Runs on a streaming thread for each buffer. The pulled sample belongs to this function and its
// caps are borrowed from it, so the text is copied before the sample is released.
GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* r = static_cast<Received*>(data);
  GstSample* s = gst_app_sink_pull_sample(sink);
  std::lock_guard lock(r->mu);
  if (r->first_caps.empty()) {
    gchar* c = gst_caps_to_string(gst_sample_get_caps(s));
    r->first_caps = c;
    g_free(c);
  }
  ++r->buffers;
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

// Runs the output bin in a real pipeline and reads it back in a second one, with only the NDI name
// connecting the two.
TEST(NdiOutputBin, PicturesAndSoundReachAReceiverByName) {
  namespace oc = zentor::output_consumer;
  // The process id keeps two runs on one machine from receiving each other's pictures.
  const std::string ndi_name = "bin test " + std::to_string(getpid());
  auto built = oc::build_ndi_output_bin("rt", ndi_name, false, false, std::nullopt, nullptr, "[NDI]", true);
  ASSERT_TRUE(built) << built.error().full_text();
  GstElement* sender = gst_pipeline_new("sender");
  GstElement* vsrc = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* vcaps = gst_element_factory_make("capsfilter", nullptr);
  GstElement* asrc = gst_element_factory_make("audiotestsrc", nullptr);
  g_object_set(vsrc, "is-live", TRUE, nullptr);
  g_object_set(asrc, "is-live", TRUE, nullptr);
  // The source delivers I420 while the receiver is expected to see UYVY, so the conversion inside
  // the bin is covered as well.
  GstCaps* vc = gst_caps_from_string("video/x-raw,width=320,height=240,framerate=25/1,format=I420");
  g_object_set(vcaps, "caps", vc, nullptr);
  gst_caps_unref(vc);
  gst_bin_add_many(GST_BIN(sender), vsrc, vcaps, asrc, built->bin.get(), nullptr);
  ASSERT_TRUE(gst_element_link(vsrc, vcaps));
  GstPad* vsrc_pad = gst_element_get_static_pad(vcaps, "src");
  GstPad* asrc_pad = gst_element_get_static_pad(asrc, "src");
  // Linking comes after the bin was added to the pipeline, because GStreamer refuses pads whose
  // elements do not share a parent.
  ASSERT_EQ(gst_pad_link(vsrc_pad, built->video_sink.get()), GST_PAD_LINK_OK);
  ASSERT_EQ(gst_pad_link(asrc_pad, built->audio_sink.get()), GST_PAD_LINK_OK);
  gst_object_unref(vsrc_pad);
  gst_object_unref(asrc_pad);

  GError* err = nullptr;
  GstElement* receiver = gst_parse_launch(
      ("ndisrc ndi-name=\"" + ndi_name +
       "\" connect-timeout=10000 ! ndisrcdemux name=d d.video ! queue ! appsink name=v emit-signals=true sync=false "
       "d.audio ! queue ! appsink name=a emit-signals=true sync=false")
          .c_str(),
      &err);
  ASSERT_FALSE(err) << err->message;
  Received video, audio;
  // The handlers are connected before the pipelines start, so that the first sample, whose caps
  // are recorded, is not missed.
  for (auto [name, r] : {std::pair{"v", &video}, std::pair{"a", &audio}}) {
    GstElement* s = gst_bin_get_by_name(GST_BIN(receiver), name);
    g_signal_connect(s, "new-sample", G_CALLBACK(on_sample), r);
    gst_object_unref(s);
  }
  gst_element_set_state(sender, GST_STATE_PLAYING);
  gst_element_set_state(receiver, GST_STATE_PLAYING);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Takes both locks together without a risk of deadlock and drops them before the sleep, so
      // the callbacks are not held up.
      std::scoped_lock lock(video.mu, audio.mu);
      if (video.buffers > 25 && audio.buffers > 10) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Going to NULL ends the streaming threads, which is why the counts and caps can be read below
  // without the lock.
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_object_unref(receiver);
  gst_object_unref(sender);
  EXPECT_GT(video.buffers, 25);
  EXPECT_GT(audio.buffers, 10);
  EXPECT_NE(video.first_caps.find("format=(string)UYVY"), std::string::npos) << video.first_caps;
  EXPECT_NE(video.first_caps.find("width=(int)320"), std::string::npos) << video.first_caps;
  EXPECT_NE(audio.first_caps.find("format=(string)F32LE"), std::string::npos) << audio.first_caps;
  EXPECT_NE(audio.first_caps.find("rate=(int)48000"), std::string::npos) << audio.first_caps;
  EXPECT_NE(audio.first_caps.find("channels=(int)2"), std::string::npos) << audio.first_caps;
}

// ---- Local RTP feeds joining a running source ----------------------------------------

// A UDP socket on a port the kernel picked, counting what reaches it.
struct UdpPort {
  // Non-blocking, so that drain returns as soon as nothing is waiting.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose and getsockname reads the choice back. If either
  // fails, port stays 0, which the test checks before using it.
  UdpPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~UdpPort() { close(fd); }
  // Returns how many datagrams were waiting. One longer than the buffer is cut off but still
  // counts as one.
  int drain() {
    int n = 0;
    char buf[2048];
    while (recv(fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
};

// Called on the streaming thread while the test thread reads the counter, hence the atomic; the
// buffer passes on untouched.
GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// The sources push as fast as they can, so buffers reach the tees while a
// feed is being joined. A feed whose branch takes buffers before its
// elements are running answers "flushing" up the tee, and the source's
// streaming thread stops for good: every other output of the source
// starves with it.
TEST(RtpFeed, JoiningAndLeavingARunningSourceNeverStopsIt) {
  namespace in = zentor::inputs;
  using zentor::encoding::pipeline::ElementSpec;
  // Runs once per owner, since the same joining code serves three kinds of source.
  for (auto owner : {in::FeedOwner::Ndi, in::FeedOwner::Aja, in::FeedOwner::DeckLink}) {
    SCOPED_TRACE(static_cast<int>(owner));
    // Declared before the pipeline, so they are destroyed after it; the probes write to them for
    // as long as it runs.
    std::atomic<int> video_flow{0}, audio_flow{0};
    auto pipeline = zentor::gst::adopt_element(in::new_source_pipeline("feed-join"));
    GstElement* p = pipeline.get();
    auto vsrc = in::add_element(p, ElementSpec::new_("videotestsrc"));
    auto vcaps = in::add_element(p, ElementSpec::new_("capsfilter").with_str(
                                        "caps", "video/x-raw,format=I420,width=64,height=48,framerate=25/1"));
    // Without allow-not-linked a tee with no branch would answer "not linked" and stop the source
    // by itself, which would hide what is tested here.
    auto vtee = in::add_element(p, ElementSpec::new_("tee").with_bool("allow-not-linked", true));
    // Small buffers, 240 samples or 5 ms at 48 kHz, make many buffers pass while a feed is being
    // joined.
    auto asrc = in::add_element(p, ElementSpec::new_("audiotestsrc").with_int("samplesperbuffer", 240));
    auto acaps = in::add_element(p, ElementSpec::new_("capsfilter").with_str("caps", "audio/x-raw,rate=48000,channels=2"));
    auto atee = in::add_element(p, ElementSpec::new_("tee").with_bool("allow-not-linked", true));
    for (const auto* e : {&vsrc, &vcaps, &vtee, &asrc, &acaps, &atee}) ASSERT_TRUE(*e) << e->error().full_text();
    for (auto r : {in::link_chain({*vsrc, *vcaps, *vtee}), in::link_chain({*asrc, *acaps, *atee}),
                   in::add_keepalive_branch(p, *vtee), in::add_keepalive_branch(p, *atee)}) {
      ASSERT_TRUE(r) << r.error().full_text();
    }
    // The probes sit on the tees' inputs, ahead of every branch, so they tell whether the source
    // still runs and not whether a feed delivers.
    zentor::gst::PadPtr vsink(gst_element_get_static_pad(*vtee, "sink")), asink(gst_element_get_static_pad(*atee, "sink"));
    gst_pad_add_probe(vsink.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &video_flow, nullptr);
    gst_pad_add_probe(asink.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &audio_flow, nullptr);
    ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    UdpPort video, audio;
    ASSERT_TRUE(video.port && audio.port);
    // Notes both counts and waits up to 5 s for more than ten further buffers on each. Starting
    // from 200 pictures, it needs at least 211. A streaming thread that has stopped leaves its
    // count frozen and the wait runs out.
    auto flowing = [&] {
      const int v = video_flow.load(), a = audio_flow.load();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (video_flow.load() > v + 10 && audio_flow.load() > a + 10) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    ASSERT_TRUE(flowing());
    // Joining races with the running streaming threads, so one clean join proves little; four
    // rounds give the race more chances to show.
    for (int round = 0; round < 4; ++round) {
      in::RtpFeedRequest req;
      req.owner = owner;
      req.consumer_id = "join" + std::to_string(round);
      req.video_port = video.port;
      req.audio_port = audio.port;
      auto feed = in::attach_rtp_feed(p, *vtee, *atee, req);
      ASSERT_TRUE(feed) << feed.error().full_text();
      EXPECT_TRUE(flowing()) << "round " << round << ": the source stopped when a feed joined";
      // Leaving is checked as carefully as joining, since unlinking a branch from a busy tee can
      // upset the flow just as well.
      in::remove_rtp_feed(p, *feed);
      EXPECT_TRUE(flowing()) << "round " << round << ": the source stopped when a feed left";
    }
    in::RtpFeedRequest req;
    req.owner = owner;
    req.consumer_id = "last";
    req.video_port = video.port;
    req.audio_port = audio.port;
    auto feed = in::attach_rtp_feed(p, *vtee, *atee, req);
    ASSERT_TRUE(feed) << feed.error().full_text();
    int video_packets = 0, audio_packets = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Stops as soon as both sockets have at least five packets, so the ten seconds are spent only
    // when something is wrong.
    while (std::chrono::steady_clock::now() < deadline && (video_packets < 5 || audio_packets < 5)) {
      video_packets += video.drain();
      audio_packets += audio.drain();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(video_packets, 5);
    EXPECT_GE(audio_packets, 5);
    in::remove_rtp_feed(p, *feed);
    // Stopping the pipeline ends its streaming threads before the sockets and counters go out of
    // scope, and before the next owner's round begins.
    gst_element_set_state(p, GST_STATE_NULL);
  }
}

}  // namespace
