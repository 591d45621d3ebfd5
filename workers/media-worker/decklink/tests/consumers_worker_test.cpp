// DeckLink consumers through the real worker: a capture card (the stand-in)
// and a loopback tap feed local RTP, SRT, NDI and DeckLink playout outputs;
// outside peers read what leaves (ffmpeg decodes the RTP feed and records
// the SRT output, ffprobe and ffmpeg read the recording back, frame by
// frame). Listing, statistics, introspection, removal, start attempts,
// moves between devices, tap-port changes and consumer ids across source
// kinds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <regex>
#include <string>

#include "capture_fixture.h"

namespace {

using namespace zentor::testing::decklink_capture;
using namespace zentor::testing::live;
using zentor::standins::decklink::Records;

// The mean luma of every decoded video frame of a recording, in order.
std::vector<double> frame_lumas(const fs::path& file) {
  // The metadata filter prints one YAVG value per decoded frame to standard output, and the null
  // muxer throws the pictures away. Only errors are logged, so the text searched below is little
  // more than those values.
  const std::string out = run("ffmpeg -nostdin -v error -i " + quoted(file.string()) +
                              " -vf signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=- -f null -");
  std::vector<double> lumas;
  std::regex re("lavfi\\.signalstats\\.YAVG=([0-9.]+)");
  // Matches come in output order, which is frame order, so the position in the vector is the
  // frame's index. A line such as lavfi.signalstats.YAVG=180.5 adds 180.5, and an output without
  // matches gives an empty vector.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    lumas.push_back(std::stod((*it)[1]));
  }
  return lumas;
}

// Whether `lumas` holds runs of at least `run_length` frames that are, in
// this order, bright, dark and bright again.
bool bright_dark_bright(const std::vector<double>& lumas, std::size_t run_length) {
  // Each entry says what a stage waits for, with true for bright and false for dark. The function
  // returns as soon as the last stage is reached, so stage is never used as an index past the end.
  const std::vector<bool> want{true, false, true};
  std::size_t stage = 0, run_now = 0;
  // With a run length of 2, the lumas 200 200 100 16 16 200 200 pass: the first pair ends stage 0,
  // 100 matches nothing, 16 16 ends stage 1 and the last pair ends stage 2. With 200 200 16 200 16
  // the dark run is broken at one frame and the result is false.
  for (double y : lumas) {
    // Lumas from 60 to 150 count as neither, so a frame blended between picture and placeholder
    // cannot be taken for either one.
    const bool bright = y > 150, dark = y < 60;
    if ((want[stage] && bright) || (!want[stage] && dark)) {
      if (++run_now >= run_length) {
        if (++stage == want.size()) return true;
        // Each stage counts from zero. Bright frames left over from the finished stage do not
        // match the dark one, so they keep the count at zero until the dark run begins.
        run_now = 0;
      }
    } else if (run_now < run_length) {
      run_now = 0;
    }
  }
  return false;
}

// Used as the failure message of the brightness check. The cast drops the fraction, so 16.9 is
// shown as 16.
std::string lumas_text(const std::vector<double>& lumas) {
  std::string out;
  for (double y : lumas) out += std::to_string(static_cast<int>(y)) + " ";
  return out;
}

// Fixture for the tests below: it adds the consumer commands they repeat and a probe of the
// playout card's lock to what CaptureWorker offers. The probe looks at the lock file from outside
// the worker, so it does not depend on what the worker reports about itself.
class Consumers : public CaptureWorker {
 protected:
  // Whether another holder could take the playout card's lock file now.
  bool lock_free(int device) {
    const auto path = dir("tmp") / ("zentor-decklink-out-" + std::to_string(device) + ".lock");
    // O_CREAT makes a card that was never locked read as free instead of failing on a missing
    // file. A file that cannot be opened counts as not free.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return false;
    // LOCK_NB makes the probe answer at once instead of waiting for the holder. A lock gained here
    // belongs to this descriptor, so the close below gives it back and the probe never keeps the
    // card from the worker.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }
  Json consumers() { return ok({{"command", "decklink-list-consumers"}})["consumers"]; }
  // The extra keys are merged into the command, which is how a test names the attemptId a removal
  // belongs to. Without them the removal carries no attempt number.
  Json remove(const std::string& id, Json extra = Json::object()) {
    Json c{{"command", "decklink-remove-consumer"}, {"consumerId", id}};
    c.update(extra);
    return ok(c);
  }
};

// Keys in extra replace equal keys in base. The base is taken by value, so constants such as src,
// tap_keys and vexor can be reused for many commands without changing.
Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

TEST_F(Consumers, ACaptureFeedsEveryKindOfOutputAndPeersSeeThePlaceholderBetweenLiveStretches) {
  start();
  CaptureControl card = small_card();
  // A luma of 200 lies well above the 150 that bright_dark_bright asks of a bright frame, which
  // leaves room for what scaling and encoding do to the value.
  card.luma = 200;
  control(0, card);
  // Sixteen embedded channels: every output still gets its audio.
  const Json src{{"deviceNumber", 0}, {"audioChannels", 16}};
  const int srt = free_port(), vport = free_udp_pair(), aport = free_udp_pair();
  const fs::path rec = dir("tmp") / "capture.ts";
  // The worker connects as the SRT caller, so the listener has to exist before the consumer is
  // added. The recording also has to start before the signal is cut, or the first live stretch
  // would be missing from it.
  SrtRecorder recorder(srt, rec, 8);

  // The first consumer opens the card: no prepare needed.
  const std::string srt_url = "srt://127.0.0.1:" + std::to_string(srt) + "?mode=caller";
  EXPECT_EQ(ok(with({{"command", "decklink-add-srt-consumer"}, {"consumerId", "dl-srt"}, {"srtUrl", srt_url},
                     {"bitrate", 800}, {"latency", 500}, {"targetWidth", 320}, {"targetHeight", 240}},
                    src)),
            (Json{{"consumerId", "dl-srt"}, {"deviceNumber", 0}, {"srtUrl", srt_url}, {"status", "active"}}));
  // This is fatal on failure because the rest of the test needs live pictures: the first bright
  // stretch of the recording starts here.
  ASSERT_TRUE(wait_source(0, [](const Json& s) { return s["signalPresent"] == true; }));
  EXPECT_EQ(ok(with({{"command", "decklink-add-consumer"}, {"consumerId", "dl-vexor"}, {"targetPort", vport},
                     {"audioPort", aport}, {"ssrc", 4000}, {"width", 320}, {"height", 240}, {"bitrate", 600},
                     {"colorPrimaries", "bt709"}, {"colorTransfer", "bt709"}, {"colorMatrix", "bt709"}},
                    src)),
            (Json{{"audioPort", aport}, {"consumerId", "dl-vexor"}, {"deviceNumber", 0}, {"status", "active"},
                  {"videoPort", vport}}));
  {
    // The block ends both listeners before the decoder below is pointed at the same two ports.
    RtpListener video(vport), audio(aport);
    auto vp = video.read(20, 10s);
    auto ap = audio.read(10, 10s);
    ASSERT_FALSE(vp.empty());
    ASSERT_FALSE(ap.empty());
    for (const auto& p : vp) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(96, 4000u));
    // The command names only the video SSRC. Audio is expected on the next number, so 4000 gives
    // 4001, and the payload types 96 and 111 tell the two streams apart as well.
    for (const auto& p : ap) EXPECT_EQ(std::pair(p.payload_type, p.ssrc), std::pair(111, 4001u));
  }

  RtpDecoder decoder(write_sdp(dir("tmp"), vport, aport), 2);
  EXPECT_GT(decoder.frames(), 20) << decoder.log();

  // The signal drops out for a while in the middle of the recording.
  card.signal = false;
  control(0, card);
  // The pause starts only once the worker has noticed the stall, so the placeholder has about two
  // seconds on air before the signal returns. That has to cover the 10 dark frames asked for
  // further down.
  ASSERT_TRUE(w_->wait_stderr("device 0 signal stalled", 5s));
  std::this_thread::sleep_for(2s);
  card.signal = true;
  control(0, card);
  // The first lock message came when the card was opened. Waiting for a count of two proves a new
  // lock, where waiting for the text alone would be satisfied by the old message.
  ASSERT_TRUE(wait_stderr_count("device 0 signal locked", 2));

  // NDI and DeckLink playout outputs of the same capture.
  auto receiver = std::make_unique<TestPipeline>(
      "ndisrc ndi-name=\"dl out\" connect-timeout=0 ! ndisrcdemux name=d d.video ! queue ! fakesink name=v "
      "sync=false async=false d.audio ! queue ! fakesink name=a sync=false async=false");
  // The receiver is started before the NDI output exists. Its sinks have async=false, so the
  // pipeline does not wait for a first buffer from demuxer pads that appear only when the stream
  // arrives.
  receiver->watch("v");
  receiver->watch("a");
  receiver->play();
  EXPECT_EQ(ok(with({{"command", "decklink-add-ndi-consumer"}, {"consumerId", "dl-ndi"}, {"ndiOutputName", "dl out"}},
                    src)),
            (Json{{"consumerId", "dl-ndi"}, {"deviceNumber", 0}, {"ndiOutputName", "dl out"}, {"status", "active"}}));
  EXPECT_TRUE(wait_until([&] { return receiver->buffers("v") > 25 && receiver->buffers("a") > 10; }, 20s));
  EXPECT_EQ(ok(with({{"command", "decklink-add-decklink-sink-consumer"},
                     {"consumerId", "dl-card"},
                     {"output", {{"deviceNumber", 1}, {"pixelEncoding", "ycbcr422"}, {"bitDepth", 8},
                                 {"mode", "1080p25"}, {"includeAudio", true}}}},
                    src)),
            (Json{{"consumerId", "dl-card"}, {"deviceNumber", 0}, {"mode", "1080p25"}, {"outputDeviceNumber", 1},
                  {"status", "active"}}));
  EXPECT_TRUE(wait_until(
      [&] { return Records::read(dir("records").string(), "decklinkvideosink_dl-card").frames() >= 10; }, 20s));
  // While the playout consumer runs, the worker holds the lock of output device 1. The removal
  // further down waits for the same probe to turn true.
  EXPECT_FALSE(lock_free(1));

  // What the SRT listener recorded: H.264 and AAC, 320x240, decodable, and
  // live grey, then the black placeholder, then live grey again.
  ASSERT_TRUE(recorder.finished(60s)) << recorder.log();
  EXPECT_EQ(codecs(rec), (std::vector<std::string>{"h264", "aac"}));
  auto frames = probe(rec).value("frames", Json::array());
  ASSERT_GT(frames.size(), 100u);
  EXPECT_EQ(frames.back().value("width", 0), 320);
  const DecodedVideo decoded = decode_video(rec);
  // This asks for at least 90 percent of the probed frames to decode, written as a product to stay
  // in whole numbers: of 200 frames, 180 must become pictures. The margin allows for a recording
  // that starts or stops in the middle of a picture group.
  EXPECT_GE(decoded.pictures * 10, frames.size() * 9) << decoded.errors;
  EXPECT_LE(decoded.error_lines, 8u) << decoded.errors;
  const auto lumas = frame_lumas(rec);
  EXPECT_TRUE(bright_dark_bright(lumas, 10)) << lumas_text(lumas);

  // Listing, statistics and introspection.
  Json listed = consumers();
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& c : listed) {
    EXPECT_EQ(c["deviceNumber"], 0);
    EXPECT_GT(c["uptime"].get<double>(), 0.0);
  }
  Json stats = ok({{"command", "srt-consumer-stats"}, {"consumerId", "dl-srt"}});
  EXPECT_GT(stats["bytesSentTotal"].get<std::uint64_t>(), 10000u);
  EXPECT_EQ(stats["bitrateBpsConfigured"], 0);
  EXPECT_EQ(stats["fpsNum"], 0);
  EXPECT_TRUE(stats["tc"].is_null());
  // Asking for SRT statistics of a consumer of another kind is answered with notFound in a
  // successful reply. A caller has to look at that key and cannot rely on an error.
  EXPECT_EQ(ok({{"command", "srt-consumer-stats"}, {"consumerId", "dl-vexor"}}),
            (Json{{"consumerId", "dl-vexor"}, {"notFound", true}}));
  Json described = ok({{"command", "describe-pipeline"}, {"consumerId", "dl-ndi"}});
  EXPECT_EQ(described["pipeline"], "decklink_src_0");
  // The flag stays false when the overlay element or its text property is absent, so the check
  // after the loop also fails if the placeholder is not in the pipeline at all.
  bool caption = false;
  for (const auto& e : described["elements"]) {
    if (e.value("name", "") != "ph-overlay-0") continue;
    for (const auto& prop : e["properties"]) {
      if (prop.value("name", "") == "text") caption = prop["value"] == "DeckLink 1: No Signal";
    }
  }
  EXPECT_TRUE(caption) << "the caption of device 0 names device 1";
  EXPECT_EQ(source(0)["consumers"], 4);

  // Removal: each consumer goes, the card is released, and the source
  // stops with its last consumer.
  for (const char* id : {"dl-card", "dl-vexor", "dl-ndi", "dl-srt"}) {
    EXPECT_EQ(remove(id), (Json{{"consumer", id}, {"success", true}}));
  }
  // The lock and the source are polled because the release may follow the reply to the removal.
  // The consumer list is checked directly, since an id has to be gone from it once its removal was
  // answered.
  EXPECT_TRUE(wait_until([&] { return lock_free(1); }, 10s));
  EXPECT_TRUE(consumers().empty());
  EXPECT_TRUE(wait_until([&] { return status()["sources"].empty(); }, 10s));
  EXPECT_TRUE(w_->wait_stderr("Source for device 0 has no consumers - releasing capture device", 5s));
  // Removing an id that is not there succeeds and leaves only a warning in the log, so a host can
  // repeat a removal without handling an error.
  EXPECT_EQ(remove("nobody"), (Json{{"consumer", "nobody"}, {"success", true}}));
  EXPECT_TRUE(w_->wait_stderr("Warning: Consumer nobody not found in map", 5s));
}

TEST_F(Consumers, ATapFeedsRtpAndSrtOutputsAndItsPortsStayWhileConsumersHangOnThem) {
  start();
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM);
  // The GDP payloader sends the caps along with the buffers, which a plain TCP stream would lose.
  // The worker can therefore learn the real format, 320x240 at 25 frames, from the stream itself.
  auto serve = [](int video, int audio) {
    auto p = std::make_unique<TestPipeline>(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1,"
        "colorimetry=bt709 ! gdppay ! tcpserversink host=127.0.0.1 port=" + std::to_string(video) +
        " audiotestsrc is-live=true ! audio/x-raw,format=S16LE,rate=48000,channels=2 ! gdppay ! "
        "tcpserversink host=127.0.0.1 port=" + std::to_string(audio));
    p->play();
    return p;
  };
  // Both TCP servers have to run before prepare, because the worker connects to them as a client.
  auto tap = serve(tv, ta);
  // The size and rate here differ from the served stream on purpose of the checks: the status and
  // the colour event repeat these keys as 1280x720@50, while the recorded pictures keep the 320
  // pixels that really arrive.
  const Json tap_keys{{"deviceNumber", 0}, {"tapVideoPort", tv}, {"tapAudioPort", ta}, {"width", 1280},
                      {"height", 720}, {"framerate", 50}};
  ok(prepare(0, tap_keys));
  ASSERT_TRUE(wait_source(0, [](const Json& s) { return s["signalPresent"] == true; }));
  Json s = source(0);
  EXPECT_EQ(s["captureMode"], "tap");
  EXPECT_EQ(s["videoConnection"], "tcp-tap");
  EXPECT_EQ(s["videoMode"], "1280x720@50");
  EXPECT_EQ(s["captureAttached"], true);
  EXPECT_TRUE(s["lastBufferAgeMs"].is_null());
  auto colour = w_->wait_event([](const Json& e) { return e.value("type", "") == "decklink-colour-metadata"; }, 10s);
  ASSERT_TRUE(colour);
  EXPECT_EQ((*colour)["connection"], "tcp-tap");
  EXPECT_EQ((*colour)["mode"], "1280x720@50");
  EXPECT_EQ((*colour)["hasSignal"], true);
  // This value can only come from the caps of the stream, since none of the tap keys mentions
  // colour.
  EXPECT_EQ((*colour)["gst"]["colorimetry"], "bt709");

  const int srt = free_port(), vport = free_udp_pair();
  const fs::path rec = dir("tmp") / "tap.ts";
  SrtRecorder recorder(srt, rec, 5);
  ok(with({{"command", "decklink-add-srt-consumer"}, {"consumerId", "tap-srt"}, {"bitrate", 800}, {"latency", 500},
           {"srtUrl", "srt://127.0.0.1:" + std::to_string(srt) + "?mode=caller"}},
          tap_keys));
  // No audio port is given because needsAudio is false, and the session description written for
  // the decoder below leaves audio out to match.
  ok(with({{"command", "decklink-add-consumer"}, {"consumerId", "tap-vexor"}, {"targetPort", vport},
           {"needsAudio", false}},
          tap_keys));
  RtpDecoder decoder(write_sdp(dir("tmp"), vport), 2);
  EXPECT_GT(decoder.frames(), 20) << decoder.log();

  ASSERT_TRUE(recorder.finished(60s)) << recorder.log();
  EXPECT_EQ(codecs(rec), (std::vector<std::string>{"h264", "aac"}));
  auto frames = probe(rec).value("frames", Json::array());
  ASSERT_GT(frames.size(), 75u);
  // No target size was requested, so the output keeps the width of the stream and not the 1280
  // from the tap keys.
  EXPECT_EQ(frames.back().value("width", 0), 320);
  const DecodedVideo decoded = decode_video(rec);
  EXPECT_GE(decoded.pictures * 10, frames.size() * 9) << decoded.errors;
  EXPECT_LE(decoded.error_lines, 8u) << decoded.errors;

  // One colour report for the tap's one set of caps.
  EXPECT_EQ(colour_events(0).size(), 1u);

  // Other tap ports replace the source even while consumers hang on it:
  // their bins go down with the old pipeline and their ids are free again.
  const int tv2 = free_port(SOCK_STREAM), ta2 = free_port(SOCK_STREAM);
  // The second pair of servers starts while the first is still running. What replaces the source
  // is thus the change of ports in the command and not a lost connection.
  auto tap2 = serve(tv2, ta2);
  ok(prepare(0, with(tap_keys, {{"tapVideoPort", tv2}, {"tapAudioPort", ta2}})));
  EXPECT_TRUE(w_->wait_stderr("Recreating tap source for device 0 (tap ports changed)", 5s));
  for (const char* id : {"tap-srt", "tap-vexor"}) {
    EXPECT_TRUE(w_->wait_stderr(std::string("consumer ") + id + " dropped: device 0 switched to tap ports video:" +
                                    std::to_string(tv2) + ", audio:" + std::to_string(ta2),
                                5s));
  }
  // The key ends in 2 after this one replacement, so the new source can be told from the old one
  // on the same device.
  EXPECT_EQ(source(0)["sourceKey"], "decklink:0:2");
  EXPECT_EQ(source(0)["consumers"], 0);
  EXPECT_EQ(ok({{"command", "decklink-list-consumers"}}), (Json{{"consumers", Json::array()}}));
  // The new tap must deliver before a consumer joins it; the signal seen earlier belonged to the
  // source that was replaced.
  ASSERT_TRUE(wait_source(0, [](const Json& x) { return x["signalPresent"] == true; }));
  // The freed id joins the new tap.
  ok(with({{"command", "decklink-add-consumer"}, {"consumerId", "tap-vexor"}, {"targetPort", vport},
           {"needsAudio", false}},
          with(tap_keys, {{"tapVideoPort", tv2}, {"tapAudioPort", ta2}})));
  EXPECT_EQ(source(0)["consumers"], 1);
}

TEST_F(Consumers, IdsAreUniqueAcrossSourceKindsAndAttemptsMovesAndRefusalsKeepTheBooks) {
  start();
  control(0, small_card());
  control(1, small_card());
  const int p1 = free_port(), p2 = free_port();
  // The base command leaves out consumerId and deviceNumber. Each use adds its own, and the
  // refusal cases at the end rely on their absence.
  const Json vexor{{"command", "decklink-add-consumer"}, {"needsAudio", false}, {"targetPort", p1}};

  // An AJA tap consumer and a DeckLink consumer cannot share an id.
  const int tv = free_port(SOCK_STREAM), ta = free_port(SOCK_STREAM);
  auto tap = std::make_unique<TestPipeline>(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! gdppay ! tcpserversink "
      "host=127.0.0.1 port=" + std::to_string(tv) +
      " audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! gdppay ! tcpserversink host=127.0.0.1 port=" +
      std::to_string(ta));
  tap->play();
  ok({{"command", "aja-add-consumer"}, {"consumerId", "shared"}, {"deviceNumber", 0}, {"useTapMode", true},
      {"tapVideoPort", tv}, {"tapAudioPort", ta}, {"targetPort", p2}, {"needsAudio", false}});
  // The id is looked up across both source kinds, and the message names the source that already
  // holds it. The check is repeated the other way round below, with the DeckLink consumer holding
  // the id.
  EXPECT_EQ(error(with(vexor, {{"consumerId", "shared"}, {"deviceNumber", 0}})),
            "[DeckLink] consumer shared already exists on source aja:0");
  ok(with(vexor, {{"consumerId", "mine"}, {"deviceNumber", 0}}));
  EXPECT_EQ(error({{"command", "aja-add-consumer"}, {"consumerId", "mine"}, {"deviceNumber", 0}, {"useTapMode", true},
                   {"tapVideoPort", tv}, {"tapAudioPort", ta}, {"targetPort", p2}, {"needsAudio", false}}),
            "[Aja] consumer mine already exists on source decklink:0");

  // A consumer added on another device moves there; its old source, left
  // idle, stops.
  ok(with(vexor, {{"consumerId", "mine"}, {"deviceNumber", 1}}));
  EXPECT_TRUE(w_->wait_stderr("Moving consumer mine from device 0 -> 1", 5s));
  EXPECT_TRUE(wait_until([&] { return source(0).is_null(); }, 10s));
  Json listed = consumers();
  // One entry, and on device 1, shows that the move took the consumer off device 0 and did not
  // leave a second copy under the same id.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["deviceNumber"], 1);

  // Start attempts: a removal of an older attempt is ignored; the newest
  // removal fences every start of its attempt or older.
  ok(with(vexor, {{"consumerId", "att"}, {"deviceNumber", 1}, {"attemptId", 5}}));
  // The running start is attempt 5, so a late removal for attempt 4 must not stop it. It still
  // reports success, with an ignored key as the only sign that nothing was removed, and the count
  // stays at two: mine and att.
  EXPECT_EQ(remove("att", {{"attemptId", 4}}),
            (Json{{"consumer", "att"}, {"ignored", "superseded-attempt"}, {"success", true}}));
  EXPECT_EQ(consumers().size(), 2u);
  EXPECT_EQ(remove("att", {{"attemptId", 5}}), (Json{{"consumer", "att"}, {"success", true}}));
  EXPECT_EQ(consumers().size(), 1u);
  // Removing attempt 5 moved the lowest accepted attempt to 6. A start for 5 that arrives late is
  // refused and the message names 6, while the start with 6 that follows is let in.
  EXPECT_EQ(error(with(vexor, {{"consumerId", "att"}, {"deviceNumber", 1}, {"attemptId", 5}})),
            "DeckLink start for att attempt 5 was superseded by attempt 6");
  ok(with(vexor, {{"consumerId", "att"}, {"deviceNumber", 1}, {"attemptId", 6}}));

  // Releasing the device takes its source down with every consumer on it;
  // the ids stay taken until the host removes them.
  EXPECT_EQ(ok({{"command", "decklink-release-device"}, {"deviceNumber", 1}}),
            (Json{{"deviceNumber", 1}, {"released", true}, {"success", true}}));
  // The list is empty although the ids are still reserved, so it cannot be used to tell whether an
  // id is free. A change of tap ports differs: there the ids are free at once.
  EXPECT_TRUE(consumers().empty());
  EXPECT_TRUE(status()["sources"].empty());
  // The message names decklink:1 because that is where the move above left this consumer, even
  // though the source itself is gone.
  EXPECT_EQ(error({{"command", "aja-add-consumer"}, {"consumerId", "mine"}, {"deviceNumber", 0}, {"useTapMode", true},
                   {"tapVideoPort", tv}, {"tapAudioPort", ta}, {"targetPort", p2}, {"needsAudio", false}}),
            "[Aja] consumer mine already exists on source decklink:1");
  EXPECT_EQ(remove("mine"), (Json{{"consumer", "mine"}, {"success", true}}));
  // The removal fenced attempt 0; the host's next start is attempt 1.
  ok(with(vexor, {{"consumerId", "mine"}, {"deviceNumber", 0}, {"attemptId", 1}}));
  EXPECT_EQ(consumers().size(), 1u);

  // Bad keys are refused before anything changes.
  struct Bad {
    // Each case pairs a command with the exact error text expected. Only the key under test is
    // missing or wrong, so an earlier check does not answer in its place.
    Json command;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {with(vexor, {{"deviceNumber", 1}}), "Missing consumerId"},
           {with(vexor, {{"consumerId", "x"}}), "Missing deviceNumber"},
           {with(vexor, {{"consumerId", "x"}, {"deviceNumber", 1}, {"colorMatrix", "bt2020c"}}),
            "DeckLink Vexor output: BT.2020 constant-luminance matrix (bt2020c) cannot be represented by GStreamer "
            "output colorimetry"},
           {with(vexor, {{"consumerId", "x"}, {"deviceNumber", 1}, {"targetPort", 0}}),
            "Invalid targetPort: a port must be an integer from 1 to 65535"},
           {{{"command", "decklink-add-srt-consumer"}, {"consumerId", "x"}, {"deviceNumber", 1}}, "Missing srtUrl"},
           {{{"command", "decklink-add-ndi-consumer"}, {"consumerId", "x"}, {"deviceNumber", 1}},
            "Missing ndiOutputName"},
           {{{"command", "decklink-add-decklink-sink-consumer"}, {"consumerId", "x"}, {"deviceNumber", 1}},
            "Missing output"},
           {{{"command", "decklink-remove-consumer"}}, "Missing consumerId"},
       }) {
    // The command is printed on failure because several cases share an error text or differ in a
    // single key.
    EXPECT_EQ(error(b.command), b.error) << b.command.dump();
  }
  // The one consumer counted is mine, restarted above as attempt 1. None of the refused commands
  // may add to the list or take it away.
  EXPECT_EQ(consumers().size(), 1u);
}

}  // namespace
