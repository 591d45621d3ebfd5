// SRT inputs through the real worker: a sender pipeline feeds the worker's
// SRT input on loopback, consumers are added and removed with host
// commands, and receiver pipelines check what arrives.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "loopback.h"
#include "srt_loopback.h"
#include "srt_worker_fixture.h"
#include "worker_process.h"

using zentor::testing::SrtWorkerFixture;
using namespace zentor::testing::srt_loopback;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Adds nothing to the fixture and only names the suite. Each test takes its own port() indexes so
// that sockets left over from one test cannot disturb another. Index 18 is the exception: two
// tests use it as a receiver port. The first index no test here uses is 29.
class SrtWorker : public SrtWorkerFixture {};

// Follows one shared input through its whole life: two consumers join on the same source URL, both
// get data, statistics and colour events are read while they run, then the consumers leave one by
// one. The checks depend on that order, because the input exists only from the first add to the
// last removal.
TEST_F(SrtWorker, OneInputFansOutToTranscodeAndPassThroughUntilTheLastConsumerLeaves) {
  const int in = port(0), out_t = port(1), out_p = port(2);
  auto snd = sender(in);
  auto rt = receiver(out_t);
  auto rp = receiver(out_p);
  const std::string src = url(in, "caller");

  Json a = add("enc", src, url(out_t, "caller"), {{"includeAudio", true}});
  Json b = add("pt", src, url(out_p, "caller"), {{"passThrough", true}});
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["passThrough"], false);
  EXPECT_EQ(b["passThrough"], true);
  // A source id is the source URL followed by "#0". Equal ids in both replies show that the second
  // add joined the existing input and did not open a second connection to the sender.
  EXPECT_EQ(a["sourceId"], src + "#0");
  EXPECT_EQ(b["sourceId"], a["sourceId"]) << "one input for both";

  // Both receivers must pass their thresholds within one wait, so neither output may starve the
  // other. The separate audio count shows that includeAudio reached the transcoded output.
  EXPECT_TRUE(wait_until([&] { return rt->counter() > 10 && rp->counter() > 10 && rt->count_of("audio") > 5; }))
      << "transcoded " << rt->counter() << " (audio " << rt->count_of("audio") << "), passed through "
      << rp->counter();

  // First of two samples. The byte and uptime checks further down compare against it after a pause
  // of 1.5 seconds, so it has to be taken while data is already flowing.
  Json s1 = stats("enc");
  for (const char* k : {"bitrateBpsConfigured", "bytesSentTotal", "consumerId", "fpsApprox", "fpsDen", "fpsNum",
                        "packetsSentLost", "srtConnected", "tc", "uptimeMs"}) {
    EXPECT_TRUE(s1.contains(k)) << k;
  }
  // The add for "enc" passes no bitrate, so 5000000 is what a transcoding consumer reports without
  // one. The pass-through consumer reports 0 under the same key, so the key is present for both
  // kinds.
  EXPECT_EQ(s1["bitrateBpsConfigured"], 5000000);
  EXPECT_EQ(s1["fpsNum"], 25);
  EXPECT_EQ(s1["srtConnected"], true);
  EXPECT_EQ(stats("pt")["bitrateBpsConfigured"], 0);
  Json r1 = rx(src);
  EXPECT_EQ(r1["found"], true);
  EXPECT_EQ(r1["srcUrl"], src);
  std::this_thread::sleep_for(1500ms);
  Json s2 = stats("enc");
  EXPECT_GT(s2["bytesSentTotal"].get<std::uint64_t>(), s1["bytesSentTotal"].get<std::uint64_t>());
  EXPECT_GT(s2["uptimeMs"].get<std::uint64_t>(), s1["uptimeMs"].get<std::uint64_t>());
  EXPECT_GT(rx(src)["rxBytesTotal"].get<std::uint64_t>(), r1["rxBytesTotal"].get<std::uint64_t>());

  auto colour = w.wait_event(
      [&](const Json& e) {
        // The type test has to stay first. `e` is const, and operator[] on a const nlohmann object
        // requires the key to exist, so "vui" and "caps" are read only on colour events. Events
        // that are still pending, or have no parsed VUI yet, are passed over until one has both
        // objects.
        return e.value("type", "") == "srt-colour-metadata" && e.value("state", "") == "present" &&
               e["vui"].is_object() && e["caps"].is_object();
      },
      20s);
  ASSERT_TRUE(colour);
  EXPECT_EQ((*colour)["sourceId"], a["sourceId"]);
  EXPECT_EQ((*colour)["vui"]["colourPrimaries"].is_number(), true);

  // One consumer leaves, the other keeps receiving.
  EXPECT_EQ(ok({{"command", "srt-remove-consumer"}, {"consumerId", "enc"}})["status"], "removed");
  // The baseline is taken after the removal, so data that arrived while both consumers ran cannot
  // satisfy the wait.
  int before = rp->counter();
  EXPECT_TRUE(wait_until([&] { return rp->counter() > before + 25; }));
  EXPECT_EQ(rx(src)["found"], true);
  EXPECT_EQ(stats("enc"), (Json{{"consumerId", "enc"}, {"notFound", true}}));

  // The last one stops the input.
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  // The whole reply is compared, so an unknown source must answer with exactly these three keys
  // and a zero byte count. It is a normal reply and not an error, unlike the second removal of
  // "pt" below.
  EXPECT_EQ(rx(src), (Json{{"found", false}, {"rxBytesTotal", 0}, {"srcUrl", src}}));
  EXPECT_EQ(error({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}}), "[SRT-SRC] no consumer pt known");
}

// Consumer ids are unique across the whole worker, not per input. The refused add names a
// different source and a different output, so the id is the only thing the two requests share. The
// error names the source that holds the id, not the one requested.
TEST_F(SrtWorker, AConsumerIdInUseOnAnyInputIsRefused) {
  const int in_a = port(3), in_b = port(4), out = port(5), out2 = port(6);
  auto snd = sender(in_a);
  auto r = receiver(out);
  Json a = add("same", url(in_a, "caller"), url(out, "caller"), {{"passThrough", true}});
  ASSERT_EQ(a["status"], "ok");
  EXPECT_EQ(error({{"command", "srt-add-srt-consumer"},
                   {"consumerId", "same"},
                   {"srcUrl", url(in_b, "caller")},
                   {"srtUrl", url(out2, "caller")},
                   {"passThrough", true}}),
            "[SRT-SRC] consumer same already exists on source " + a["sourceId"].get<std::string>());
  EXPECT_EQ(rx(url(in_b, "caller"))["found"], false) << "no input was made for the refused id";

  // The first consumer still runs and can still be removed.
  EXPECT_TRUE(wait_until([&] { return r->counter() > 10; }));
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "same"}});
  EXPECT_EQ(rx(url(in_a, "caller"))["found"], false);
}

// Two adds of one consumer id onto two inputs at the same moment (each
// creating its input): one gets the id, the other is refused, and the input
// the refused add created does not stay behind.
TEST_F(SrtWorker, OneIdAddedOntoTwoInputsAtOnceEndsOnOneOfThem) {
  // Inputs and outputs are all listeners, so each add can succeed with no sender or receiver
  // running. That leaves the shared id as the only reason for a refusal.
  const std::string srcs[] = {url(port(25), "listener"), url(port(26), "listener")};
  const std::string outs[] = {"srt://:" + std::to_string(port(27)) + "?mode=listener",
                              "srt://:" + std::to_string(port(28)) + "?mode=listener"};
  // Which add wins can differ from round to round, so the race is run four times. The rounds reuse
  // the same ports and the same id, so each one also depends on the previous round having released
  // everything.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::int64_t sent[2];
    for (int i = 0; i < 2; ++i) {
      // send() is called for both adds before either reply is awaited. Waiting for the first reply
      // here would put the adds one after the other, and the race would be gone.
      sent[i] = w.send({{"command", "srt-add-srt-consumer"},
                        {"consumerId", "twin"},
                        {"srcUrl", srcs[i]},
                        {"srtUrl", outs[i]},
                        {"passThrough", true}});
    }
    std::optional<Json> replies[2] = {w.wait_reply(sent[0], 30s), w.wait_reply(sent[1], 30s)};
    ASSERT_TRUE(replies[0] && replies[1]);
    // A successful reply carries "data" and a refused one carries "error". Two unequal booleans
    // mean exactly one success, which makes the index arithmetic below valid: if only replies[1]
    // has data, `won` is 1 and the refusal is read from replies[0].
    ASSERT_NE(replies[0]->contains("data"), replies[1]->contains("data"))
        << "exactly one add holds the id: " << replies[0]->dump() << " / " << replies[1]->dump();
    const int won = replies[0]->contains("data") ? 0 : 1;
    const std::string refusal = (*replies[1 - won])["error"].get<std::string>();
    EXPECT_NE(refusal.find("consumer twin"), std::string::npos) << refusal;
    EXPECT_EQ(rx(srcs[won])["found"], true);
    EXPECT_EQ(rx(srcs[1 - won])["found"], false) << "the refused add left its input running";
    EXPECT_EQ(stats("twin")["consumerId"], "twin");
    remove("twin");
    EXPECT_EQ(rx(srcs[won])["found"], false);
  }
}

// Covers both sides of the rollback. An add that fails after creating its input must take the
// input down again, while the same failing add onto an input with another consumer must leave that
// input alone.
TEST_F(SrtWorker, AFailedAddStopsTheInputItCreated) {
  const int in = port(7), out = port(8);
  const std::string src = url(in, "listener");
  // The colour request is refused while the output bin is built, after the
  // input (an SRT listener on `in`) was created.
  std::string e = error({{"command", "srt-add-srt-consumer"},
                         {"consumerId", "bad"},
                         {"srcUrl", src},
                         {"srtUrl", url(out, "caller")},
                         {"hdrMode", "hdr10"},
                         {"colorTransfer", "bt709"}});
  EXPECT_NE(e.find("requires SMPTE ST 2084"), std::string::npos) << e;
  EXPECT_EQ(rx(src)["found"], false);
  // The statistics only show that the worker no longer lists the input. The port check shows that
  // the listening socket is really closed, and it polls for up to 5 seconds because the release
  // may come after the error reply.
  EXPECT_TRUE(wait_until([&] { return !zentor::testing::udp_port_in_use(in); }, 5s)) << "the input's port is released";

  // A failed add onto an input that has consumers leaves it running.
  auto r = receiver(out);
  // Listens on the port the failed add had opened, so this add also needs that port to be free
  // again.
  add("good", src, url(out, "caller"), {{"passThrough", true}});
  error({{"command", "srt-add-srt-consumer"},
         {"consumerId", "bad"},
         {"srcUrl", src},
         {"srtUrl", url(out, "caller")},
         {"hdrMode", "hdr10"},
         {"colorTransfer", "bt709"}});
  EXPECT_EQ(rx(src)["found"], true);
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "good"}});
}

// Two consumers use the same source URL with different passphrases. They must get separate inputs,
// and neither passphrase may show up in a source id or in the worker's log.
TEST_F(SrtWorker, PassphraseProtectedInputWorksOnlyWithItsPassphrase) {
  const int in = port(9), out_wrong = port(10), out_right = port(11);
  const std::string right = "correct-horse-1", wrong = "correct-horse-2";
  auto snd = sender(in, right);
  auto rw = receiver(out_wrong);
  auto rr = receiver(out_right);
  const std::string src = url(in, "caller");
  // The passphrase travels by both routes, once as the srcPassphrase field and once as a query
  // parameter of the URL. Both texts have 15 characters, so an id that told passphrases apart only
  // by their length would merge the two inputs.
  Json bad = add("wrong", src, url(out_wrong, "caller"), {{"passThrough", true}, {"srcPassphrase", wrong}});
  Json good = add("right", src + "&passphrase=" + right, url(out_right, "caller"), {{"passThrough", true}});
  EXPECT_NE(bad["sourceId"], good["sourceId"]) << "passphrases of one length make two inputs";
  for (const auto& id : {bad["sourceId"].get<std::string>(), good["sourceId"].get<std::string>()}) {
    EXPECT_EQ(id.find("correct-horse"), std::string::npos) << id;
  }
  EXPECT_TRUE(wait_until([&] { return rr->counter() > 10; }));
  // Checked only after the right passphrase has delivered data. By then the sender is known to be
  // running, so a count of zero comes from the passphrase and not from a slow start.
  EXPECT_EQ(rw->counter(), 0);
  // Both inputs have the same URL, so the passphrase has to be given as well to select which
  // input's statistics are read.
  EXPECT_EQ(rx(src, wrong)["rxBytesTotal"], 0);
  EXPECT_GT(rx(src, right)["rxBytesTotal"].get<std::uint64_t>(), 0u);
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "wrong"}});
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "right"}});
  // The two passphrases differ only in their last character, so searching for the common part
  // covers both.
  EXPECT_EQ(w.stderr_text().find("correct-horse"), std::string::npos) << "no passphrase in the log";
}

// Sends a table of faulty commands while a pass-through consumer runs on the same source. Each
// must be refused with its exact text, and afterwards no consumer "x" may exist and the running
// one must still receive data.
TEST_F(SrtWorker, BadRequestsAreRefusedAndLeaveTheRunningInputAlone) {
  const int in = port(12), out = port(13);
  auto snd = sender(in);
  auto r = receiver(out);
  const std::string src = url(in, "caller");
  add("live", src, url(out, "caller"), {{"passThrough", true}});
  ASSERT_TRUE(wait_until([&] { return r->counter() > 5; }));

  // A complete add request. Each case built from it changes only what it tests, so the expected
  // error cannot come from some other missing field.
  const Json base{{"command", "srt-add-srt-consumer"}, {"consumerId", "x"}, {"srcUrl", src}, {"srtUrl", url(9, "caller")}};
  auto without = [&](const char* key) {
    Json c = base;
    c.erase(key);
    return c;
  };
  // update() replaces keys that `base` already has and adds the others, so a case can spoil srcUrl
  // or add a new option with the same call. It works on a copy, which keeps `base` intact for the
  // next case.
  auto with = [&](Json extra) {
    Json c = base;
    c.update(extra);
    return c;
  };
  struct Case {
    Json cmd;
    std::string error;
  };
  // The texts are compared in full, so they also fix which check comes first. The pass-through
  // case names a plug-in file under /nonexistent, yet the expected refusal is about passThrough:
  // that conflict must be found before the file is loaded. The passphrase cases sit just outside
  // the limits, with 9 and 80 characters against 10 to 79. The latency of 3000000000 fits an
  // unsigned 32-bit integer but exceeds the signed maximum of 2147483647.
  const Case cases[] = {
      {without("consumerId"), "Missing consumerId"},
      {without("srcUrl"), "Missing srcUrl"},
      {without("srtUrl"), "Missing srtUrl"},
      {with({{"bitrate", "fast"}}), "Invalid bitrate: expected a non-negative integer"},
      {with({{"includeAudio", "yes"}}), "Invalid includeAudio: expected a boolean"},
      {with({{"srcUrl", "udp://127.0.0.1:1"}}), "SRT destination is malformed: not an srt:// URL"},
      {with({{"srtUrl", "srt://127.0.0.1:65537"}}), "Invalid srtUrl: port \"65537\" is not a number from 1 to 65535"},
      {with({{"srtUrl", "srt://:0?mode=listener"}, {"passThrough", true}}),
       "Invalid srtUrl: port \"0\" is not a number from 1 to 65535"},
      {with({{"srcUrl", "srt://127.0.0.1:65536?mode=caller"}}),
       "Invalid srcUrl: port \"65536\" is not a number from 1 to 65535"},
      {{{"command", "srt-add-vexor-rtp-consumer"}, {"consumerId", "v"}, {"srcUrl", "srt://:0"}},
       "Invalid srcUrl: port \"0\" is not a number from 1 to 65535"},
      // The SRT library refuses a passphrase outside 10-79 characters only
      // when the socket opens: refused by name before anything is built.
      {with({{"srcPassphrase", "nine-char"}}),
       "Invalid srcPassphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {with({{"srcUrl", src + "&passphrase=nine-char"}}),
       "Invalid srcUrl passphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {with({{"passphrase", std::string(80, 'x')}, {"passThrough", true}}),
       "Invalid passphrase: a passphrase must have 10 to 79 characters, this one has 80"},
      {with({{"srtUrl", url(9, "caller") + "&passphrase=nine-char"}}),
       "Invalid srtUrl passphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {{{"command", "srt-add-ndi-consumer"}, {"consumerId", "n"}, {"srcUrl", src}, {"srcPassphrase", "nine-char"},
        {"ndiOutputName", "N"}},
       "Invalid srcPassphrase: a passphrase must have 10 to 79 characters, this one has 9"},
      {with({{"latency", 3000000000ull}}), "Invalid latency: 3000000000 is too large"},
      {with({{"ocioTransform", Json::object()}}), "ocioTransform.pluginPath is required"},
      {with({{"ocioTransform", {{"pluginPath", "p"}, {"identity", true}, {"fusedIngress", {{"format", "uyvy"}}}}}}),
       "ocioTransform.fusedIngress: fusedIngress is missing \"range\""},
      {with({{"passThrough", true}, {"ocioTransform", {{"pluginPath", "/nonexistent/libgsttessikconvert.so"}, {"identity", true}}}}),
       "[SRT-SRC] consumer x: a colour transform requires the transcode path, but passThrough was requested. Clear "
       "passThrough to transform this output."},
      {{{"command", "srt-add-vexor-rtp-consumer"}, {"consumerId", "v"}, {"srcUrl", src}, {"videoTargets", Json::array({{{"port", 0}}})}},
       "[SRT-SRC] Vexor RTP consumer v has no target ports"},
      {{{"command", "srt-add-ndi-consumer"}, {"consumerId", "n"}, {"srcUrl", src}}, "Missing ndiOutputName"},
      {{{"command", "srt-remove-consumer"}}, "Missing consumerId"},
      {{{"command", "srt-remove-consumer"}, {"consumerId", "ghost"}}, "[SRT-SRC] no consumer ghost known"},
      {{{"command", "srt-start-metadata-tap"}, {"tapId", "t"}}, "Missing outDir"},
      {{{"command", "srt-stop-metadata-tap"}}, "Missing tapId"},
      {{{"command", "source-rx-stats"}}, "Missing srcUrl"},
      {{{"command", "srt-consumer-stats"}}, "Missing consumerId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    EXPECT_EQ(error(c.cmd), c.error);
  }
  // Unlike the NDI cases in the table, this request has all its fields, so it gets past the field
  // checks and is refused for availability. Only a fragment of the text is matched.
  EXPECT_NE(error({{"command", "srt-add-ndi-consumer"}, {"consumerId", "n"}, {"srcUrl", src}, {"ndiOutputName", "N"}})
                .find("not available"),
            std::string::npos);
  EXPECT_EQ(stats("x")["notFound"], true);
  // The 9-character cases all use this same text, whether it came in a field or inside a URL, so
  // one search covers them.
  EXPECT_EQ(w.stderr_text().find("nine-char"), std::string::npos) << "no passphrase in the log";
  int before = r->counter();
  EXPECT_TRUE(wait_until([&] { return r->counter() > before + 25; })) << "the running consumer is undisturbed";
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "live"}});
}

// Braces in a source URL (here a stream id) are text: the input's log lines
// carry the URL, and a URL taken as a format string would end the worker on
// the first frame.
TEST_F(SrtWorker, BracesInTheSourceUrlAreOnlyText) {
  const int in = port(19), out = port(18);
  auto snd = sender(in);
  auto r = receiver(out);
  // Holds both an automatic and a numbered placeholder. A formatter in the style of std::format
  // rejects that mix, so the URL cannot slip through unnoticed if it is ever used as the format
  // string.
  const std::string src = url(in, "caller", "&streamid={}{0}");
  add("braces", src, url(out, "caller"));
  EXPECT_TRUE(wait_until([&] { return r->counter() > 30; })) << r->counter();
  // The log line must contain the URL with its braces unchanged. It is written at frame 30, so its
  // arrival also shows that the worker got past the first frames.
  EXPECT_TRUE(w.wait_stderr("[SRT-SRC] " + src + "#0 video frames flowing through tee: 30", 10s));
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "braces"}});
}

TEST_F(SrtWorker, VexorRtpKeyframesMetadataTapAndIntrospectionOnALiveConsumer) {
  const int in = port(14), rtp = port(15), out = port(16);
  auto snd = sender(in);
  auto r = receiver(out);
  const std::string src = url(in, "caller");
  // RTP over UDP does not describe its own media, so the caps state codec, clock rate and payload
  // type. With async=false the sink does not wait for a first buffer to change state, which
  // matters because no packet arrives until the consumer is added below.
  Pipeline rtp_rx("udpsrc address=127.0.0.1 port=" + std::to_string(rtp) +
                  " caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96\" ! "
                  "fakesink name=out sync=false async=false");
  rtp_rx.counter();
  rtp_rx.play();

  // Both targets name the same port, and only the first has an ssrc. The request must be accepted
  // all the same, so ssrc is optional and a repeated port is no error.
  Json v = ok({{"command", "srt-add-vexor-rtp-consumer"},
               {"consumerId", "vx"},
               {"srcUrl", src},
               {"bitrateKbps", 500},
               {"videoTargets", Json::array({{{"port", rtp}, {"ssrc", 1234}}, {{"port", rtp}}})}});
  EXPECT_EQ(v, (Json{{"consumerId", "vx"}, {"sourceId", src + "#0"}, {"status", "ok"}}));
  add("pt", src, url(out, "caller"), {{"passThrough", true}});
  EXPECT_TRUE(wait_until([&] { return rtp_rx.counter() > 20 && r->counter() > 10; }))
      << "rtp " << rtp_rx.counter() << ", srt " << r->counter();
  EXPECT_EQ(ok({{"command", "vexor-force-keyframe"}, {"consumerId", "vx"}}),
            (Json{{"consumerId", "vx"}, {"forced", true}}));
  EXPECT_EQ(stats("vx")["bitrateBpsConfigured"], 0);

  // Introspection finds the input's pipeline through any of its consumers.
  Json d = ok({{"command", "describe-pipeline"}, {"consumerId", "pt"}});
  // The pipeline name is "srt_src_" plus the source id. The request goes through "pt" but must
  // list the bin of "vx", which shows that both consumers hang on one pipeline.
  EXPECT_EQ(d["pipeline"], "srt_src_" + src + "#0");
  bool has_vexor_bin = false;
  for (const auto& e : d["elements"]) has_vexor_bin = has_vexor_bin || e["name"] == "srt_vexor_bin_vx";
  EXPECT_TRUE(has_vexor_bin);
  // The value is sent as text although the property is a number, so the worker has to convert it.
  // "changed" counts the overrides that took effect, here one.
  Json o = ok({{"command", "apply-pipeline-override"},
               {"consumerId", "pt"},
               {"overrides", Json::array({{{"element", "srt-colour-queue"}, {"property", "max-size-buffers"}, {"value", "150"}}})}});
  EXPECT_EQ(o["changed"], 1);

  // A metadata tap on the only input writes JPEG stills.
  auto dir = std::filesystem::temp_directory_path() / ("srt-tap-" + std::to_string(getpid()));
  // Removes what an earlier run with the same process id may have left. An old still would satisfy
  // has_still before the tap had written anything.
  std::filesystem::remove_all(dir);
  Json t = ok({{"command", "srt-start-metadata-tap"}, {"tapId", "tap1"}, {"outDir", dir.string()}, {"fps", 5}});
  EXPECT_EQ(t, (Json{{"outDir", dir.string()}, {"status", "ok"}, {"tapId", "tap1"}}));
  // Only the newest four stills are kept, so any frame_*.jpg will do.
  auto has_still = [&] {
    std::error_code ec;
    // With the error_code overload, a directory that does not exist yet gives an empty range
    // instead of an exception, so polling can begin before the tap has created it. The rfind call
    // with position 0 tests for a prefix.
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      if (f.path().filename().string().rfind("frame_", 0) == 0 && f.path().extension() == ".jpg") return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(has_still, 20s));
  EXPECT_EQ(ok({{"command", "srt-stop-metadata-tap"}, {"tapId", "tap1"}}),
            (Json{{"status", "ok"}, {"stopped", true}, {"tapId", "tap1"}}));
  std::filesystem::remove_all(dir);

  // The reply can arrive before the bin is gone, hence the polling below. A keyframe request for a
  // consumer that has left still gets an ok reply, only with "forced" false.
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "vx"}});
  // Once the background teardown has taken the bin out, requests are refused.
  EXPECT_TRUE(wait_until(
      [&] { return ok({{"command", "vexor-force-keyframe"}, {"consumerId", "vx"}})["forced"] == false; }, 10s));
  int before = r->counter();
  EXPECT_TRUE(wait_until([&] { return r->counter() > before + 25; })) << "the other consumer keeps running";
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "pt"}});
  EXPECT_EQ(rx(src)["found"], false);
}

// An H.265 sender with HDR10 SEI: mastering display and content light level.
std::unique_ptr<Pipeline> hdr_sender(int p, int max_cll, int max_fall) {
  // With wait-for-connection=false the sender runs on while nobody is connected, so the worker may
  // join at any time. A key frame comes at least every 25 pictures, one second at 25 fps, which
  // bounds how long a late joiner waits for a decodable start.
  auto s = std::make_unique<Pipeline>(
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
      "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=400 "
      "option-string=\"master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=" +
      std::to_string(max_cll) + "," + std::to_string(max_fall) +
      "\" ! mpegtsmux ! srtsink wait-for-connection=false latency=120 uri=\"" + url(p, "listener") + "\"");
  s->play();
  return s;
}

TEST_F(SrtWorker, ColourMetadataFollowsASenderRestartWithOtherHdrMetadata) {
  const int in = port(17), out = port(18);
  auto r = receiver(out);
  const std::string src = url(in, "caller");
  auto snd = hdr_sender(in, 1000, 400);
  add("c", src, url(out, "caller"), {{"passThrough", true}});
  // Waits for the event whose maxCll is exactly `cll`. The two senders use different values, 1000
  // and 500, so an event about the first can never be taken for the second. A missing maxCll reads
  // as -1 and matches neither.
  auto sei_event = [&](int cll) {
    return w.wait_event(
        [&](const Json& e) {
          return e.value("type", "") == "srt-colour-metadata" && e["sei"].is_object() &&
                 e["sei"].value("maxCll", -1) == cll;
        },
        30s);
  };
  auto first = sei_event(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["sei"]["maxFall"], 400);
  EXPECT_EQ((*first)["sei"]["masteringDisplay"], "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ((*first)["caps"]["caps"].get<std::string>().rfind("video/x-h265", 0), 0u);
  EXPECT_EQ((*first)["state"], "present");

  // The sender goes away for longer than three seconds and comes back with
  // other light levels: the old description is dropped and the new one read.
  snd->stop();
  // This wait has to finish before the sender comes back, or the gap could be too short to count
  // as a stall. Asking for a higher generation rules out a pending event from before the first
  // description.
  auto pending = w.wait_event(
      [&](const Json& e) {
        return e.value("type", "") == "srt-colour-metadata" && e.value("state", "") == "pending" &&
               e.value("generation", 0) > (*first)["generation"].get<int>();
      },
      20s);
  EXPECT_TRUE(pending) << "a stall empties the description under a new generation";
  // The new sender is started before the assignment destroys the old one, and both use the same
  // port. That is why the old one was stopped explicitly above.
  snd = hdr_sender(in, 500, 200);
  auto second = sei_event(500);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["sei"]["maxFall"], 200);
  EXPECT_GT((*second)["generation"].get<int>(), (*first)["generation"].get<int>());
  EXPECT_EQ((*second)["sourceInstance"], (*first)["sourceInstance"]) << "the same input throughout";
  ok({{"command", "srt-remove-consumer"}, {"consumerId", "c"}});
}

// An H.264 sender with B frames whose key frames are `gop` pictures apart.
// It counts the pictures it sends, and once armed with a counter it notes
// that counter's value and its own picture count at the next key frame.
struct GopSender {
  GstElement* pipeline = nullptr;
  std::atomic<int> pictures{0};
  // 0 at a key frame, then one more for each following picture, so it gives the position within
  // the current group of pictures.
  std::atomic<int> since_key{0};
  // Set by the test thread and taken by the streaming thread. Null means that nothing is armed.
  std::atomic<std::atomic<int>*> watched{nullptr};
  // -1 until the armed key frame has passed. A count is never negative, so a value of 0 or more
  // tells the test that both notes are ready.
  std::atomic<int> watched_at_key{-1};
  std::atomic<int> pictures_at_key{-1};

  // Keeps only the address, so the counter must stay alive until the next key frame has been sent.
  // Each call covers one key frame.
  void arm(std::atomic<int>& counter) { watched = &counter; }

  // The probe is attached before the pipeline goes to PLAYING, so the first encoded picture is
  // already counted. It sits on the encoder's output, ahead of the parser and muxer, where one
  // buffer is one picture.
  GopSender(int p, int width, int height, int gop) {
    pipeline = gst_parse_launch(
        ("videotestsrc is-live=true ! video/x-raw,format=I420,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=25/1 ! x264enc name=enc speed-preset=ultrafast bframes=2 "
         "key-int-max=" + std::to_string(gop) + " bitrate=400 ! h264parse ! mpegtsmux alignment=7 ! "
         "srtsink wait-for-connection=false latency=120 uri=\"" + url(p, "listener") + "\"")
            .c_str(),
        nullptr);
    // Both lookups return a new reference, which is given back once the probe is in place. The
    // pipeline keeps the encoder and its pad alive after that.
    GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
    GstPad* out = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto* self = static_cast<GopSender*>(d);
          ++self->pictures;
          // GStreamer marks pictures that depend on others as delta units, so a buffer without the
          // flag is a key frame.
          if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
            ++self->since_key;
          } else {
            self->since_key = 0;
            // exchange() takes the pointer and clears it in one step, so later key frames do not
            // overwrite the notes.
            if (std::atomic<int>* c = self->watched.exchange(nullptr)) {
              // Stored before watched_at_key on purpose. The test waits for watched_at_key and
              // then reads this field, so the reverse order could let it read -1. The key frame
              // itself is already included in the count.
              self->pictures_at_key = self->pictures.load();
              self->watched_at_key = c->load();
            }
          }
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(out);
    gst_object_unref(enc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~GopSender() {
    // Going to NULL stops the streaming threads, so the probe, which holds a bare `this`, cannot
    // run once the members are gone. It also has to come before the last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

TEST_F(SrtWorker, WithOnlyAPassThroughOutputTheDecodedCapsAreStillReportedAndFollowTheStream) {
  const int in = port(20), out = port(21);
  auto r = receiver(out);
  const std::string src = url(in, "caller");
  auto snd = std::make_unique<GopSender>(in, 320, 240, 25);
  add("pt", src, url(out, "caller"), {{"passThrough", true}});
  // Waits for a colour event whose decoded caps contain this width. The two senders differ in
  // picture size, 320 and 640, so the width alone tells which stream was decoded.
  auto decoded = [&](const std::string& width) {
    return w.wait_event(
        [&](const Json& e) {
          return e.value("type", "") == "srt-colour-metadata" && e["videoCaps"].is_string() &&
                 e["videoCaps"].get<std::string>().find("width=(int)" + width) != std::string::npos;
        },
        30s);
  };
  auto first = decoded("320");
  ASSERT_TRUE(first) << "the decoded caps are read although no output takes decoded pictures";
  EXPECT_EQ((*first)["state"], "present");

  // Another stream after a stall: the decoded caps of the new one.
  snd.reset();
  // The old sender was destroyed first because a plain assignment would build the new one while
  // the old still held the listening port.
  snd = std::make_unique<GopSender>(in, 640, 360, 25);
  auto second = decoded("640");
  ASSERT_TRUE(second);
  EXPECT_GT((*second)["generation"].get<int>(), (*first)["generation"].get<int>());
  EXPECT_TRUE(wait_until([&] { return r->counter() > 25; })) << "the pass-through output carried on";
  remove("pt");
}

// Compares two counts taken at the same moment, the sender's next key frame: pictures the new
// output has received, and pictures sent since the add. The first must be above zero and must not
// noticeably exceed the second.
TEST_F(SrtWorker, AnOutputAddedWithinAGroupOfPicturesGetsPicturesBeforeTheNextKeyFrame) {
  const int in = port(22), out_p = port(23), out_t = port(24);
  auto rp = receiver(out_p);
  auto rt = receiver(out_t);
  const std::string src = url(in, "caller");
  // Ten seconds between key frames.
  GopSender snd(in, 320, 240, 250);
  add("pt", src, url(out_p, "caller"), {{"passThrough", true}});
  ASSERT_TRUE(wait_until([&] { return rp->counter() > 25; }));
  // Early in a group of pictures, so the next key frame is seconds away.
  ASSERT_TRUE(wait_until([&] { return snd.since_key.load() >= 25 && snd.since_key.load() < 100; }, 30s));

  // Read before the add is sent, so pictures that leave during the request count as sent after it.
  // The counter is armed before the add as well, so the next key frame cannot slip by unnoticed.
  const int pictures_at_add = snd.pictures.load();
  snd.arm(rt->counter());
  add("tc", src, url(out_t, "caller"));
  ASSERT_TRUE(wait_until([&] { return snd.watched_at_key.load() >= 0; }, 20s));
  const int at_next_key = snd.watched_at_key.load();
  // For example, with key frames at pictures 1, 251 and 501 and the add at picture 281, this gives
  // 501 - 281 = 220.
  const int sent_since_add = snd.pictures_at_key.load() - pictures_at_add;
  // The new output's pictures came from the pictures since the last key
  // frame: some before the sender's next key frame, and none of those the
  // worker only decoded to catch up.
  EXPECT_GT(at_next_key, 0) << "the new output waited for the next key frame";
  // In that example up to 225 pictures pass, the 5 being slack for timing. Also showing the 30
  // pictures decoded to catch up could bring the count to about 250 and fail.
  EXPECT_LE(at_next_key, sent_since_add + 5) << "pictures from before the add were shown";
  remove("tc");
  remove("pt");
}

}  // namespace
