// SRT commands of the real worker given awkward or hostile input: secrets
// in unusual spellings, text that looks like a format, ports out of range,
// overrides aimed at one of several alike consumers, quick remove and re-add
// of one id, and many add/remove cycles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "outside_peer.h"
#include "srt_loopback.h"
#include "srt_worker_fixture.h"

using namespace zentor::testing::srt_loopback;
using namespace zentor::testing::outside;
using Json = nlohmann::json;

namespace {

class SrtSafety : public zentor::testing::SrtWorkerFixture {};

TEST_F(SrtSafety, APassphraseInAnySpellingTakesEffectButIsNeverShown) {
  const int in = port(0), out = port(1);
  const std::string secret = "spelled-secret-77", out_secret = "output-secret-88";
  auto snd = sender(in, secret);
  auto r = receiver(out);

  // The SRT elements decode parameter names, so each of these is the
  // passphrase; each must reach the input and none may become its identity.
  const char* spellings[] = {"PassPhrase", "pass%70hrase", "%70assphrase", "passphrase"};
  std::vector<std::string> ids;
  std::set<std::string> sources;
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    const std::string id = "sp" + std::to_string(i);
    const std::string src = url(in, "caller", std::string("&") + spellings[i] + "=" + secret);
    // The first output goes to the receiver; the others call a port where
    // nobody listens, with a passphrase of their own in their URL.
    const std::string dest = i == 0 ? url(out, "caller") : url(port(2 + static_cast<int>(i)), "caller",
                                                                "&Pass%70hrase=" + out_secret);
    Json a = add(id, src, dest, {{"passThrough", true}});
    ids.push_back(id);
    sources.insert(a.value("sourceId", ""));
    EXPECT_EQ(a.dump().find(secret), std::string::npos) << a.dump();
    EXPECT_EQ(a.dump().find(out_secret), std::string::npos) << a.dump();
    if (i == 0) {
      EXPECT_TRUE(wait_until([&] { return r->counter() > 10; })) << "the passphrase took effect";
    }
  }
  ASSERT_EQ(sources.size(), 1u) << "one input, whatever the spelling";
  EXPECT_EQ(sources.begin()->rfind(url(in, "caller") + "#", 0), 0u) << *sources.begin();
  for (const auto& id : ids) {
    Json d = ok({{"command", "describe-pipeline"}, {"consumerId", id}});
    EXPECT_NE(d.value("elements", Json::array()).size(), 0u);
    const std::string text = d.dump();
    EXPECT_EQ(text.find(secret), std::string::npos) << id;
    EXPECT_EQ(text.find(out_secret), std::string::npos) << id;
  }
  Json rx_reply = rx(url(in, "caller", "&pass%70hrase=" + secret));
  EXPECT_EQ(rx_reply["found"], true);
  EXPECT_EQ(rx_reply.dump().find(secret), std::string::npos);

  for (const auto& id : ids) remove(id);
  for (const auto& e : w.events()) EXPECT_EQ(e.dump().find(secret), std::string::npos) << e.dump();
  for (const std::string& text : {w.stderr_text(), read_file("/tmp/zentor-worker-" + std::to_string(w.pid()) + ".log")}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(out_secret), std::string::npos);
  }
}

// Braces in a URL or an id are text: the worker keeps running once frames
// flow through an input whose key holds them, and errors name such an id.
TEST_F(SrtSafety, TextThatLooksLikeAFormatStaysText) {
  const int in = port(6), out = port(7), taken = port(8);
  auto snd = sender(in);
  auto r = receiver(out);
  const std::string src = url(in, "caller", "&streamid={room}{}{0}");
  Json a = add("fmt{}", src, url(out, "caller"), {{"includeAudio", true}});
  EXPECT_EQ(a["sourceId"], src + "#0");
  // The flow lines of the input's tees are written for the 1st, 31st, 61st
  // ... buffer: let well over 31 frames pass.
  EXPECT_TRUE(wait_until([&] { return r->counter() > 60; })) << r->counter();
  EXPECT_TRUE(w.wait_stderr("[SRT-SRC] " + src + "#0 video frames flowing through tee: 30", 10s));
  EXPECT_EQ(stats("fmt{}")["consumerId"], "fmt{}") << "the worker still answers";

  // An output that cannot start (its listener port is in use) is refused
  // with a text that names the id as written.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(error({{"command", "srt-add-srt-consumer"},
                   {"consumerId", "{}{0}"},
                   {"srcUrl", src},
                   {"srtUrl", "srt://:" + std::to_string(taken) + "?mode=listener"},
                   {"passThrough", true}}),
            "[SRT-SRC] passthrough consumer {}{0} failed to sync state: state change failure");
  close(fd);
  remove("fmt{}");
}

std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Transcoded outputs added and removed over and over leave no descriptor
// and no thread behind once their teardowns are done.
TEST_F(SrtSafety, AddRemoveCyclesLeaveNoDescriptorsOrThreadsBehind) {
  const int in = port(9), out = port(10), anchor_out = port(11);
  auto snd = sender(in);
  ScratchDir dir("srt-cycles");
  const std::string src = url(in, "caller");
  // A second consumer keeps the input running between the cycles.
  add("anchor", src, url(anchor_out, "caller"), {{"passThrough", true}});
  const std::string fds = "/proc/" + std::to_string(w.pid()) + "/fd";
  const std::string tasks = "/proc/" + std::to_string(w.pid()) + "/task";
  auto cycle = [&](int i) {
    const std::string id = "cycle" + std::to_string(i);
    // A fresh srt-live-transmit listener for every cycle: when a caller
    // leaves between its poll and its read, srt-live-transmit gives up with
    // "recvmsg: Connection was broken" instead of taking the next caller.
    Peer rx_peer(srt_live_listener(out), dir / (id + ".ts"));
    ASSERT_EQ(add(id, src, url(out, "caller"), {{"includeAudio", true}})["status"], "ok");
    ASSERT_TRUE(wait_until([&] { return rx_peer.out_bytes() > 20000; }, 10s)) << id << " sends; " << rx_peer.err_text();
    remove(id);
  };
  // Settled counts: the teardowns run on their own threads after the reply.
  auto settled = [&](std::size_t limit_fds, std::size_t limit_tasks) {
    return wait_until([&] { return entries(fds) <= limit_fds && entries(tasks) <= limit_tasks; }, 10s);
  };
  for (int i = 0; i < 3; ++i) cycle(i);
  std::this_thread::sleep_for(1s);
  const std::size_t fds0 = entries(fds), tasks0 = entries(tasks);
  constexpr int kCycles = 30;
  for (int i = 3; i < 3 + kCycles; ++i) cycle(i);
  EXPECT_TRUE(settled(fds0 + 3, tasks0 + 3)) << "descriptors " << fds0 << " -> " << entries(fds) << ", threads "
                                             << tasks0 << " -> " << entries(tasks) << " after " << kCycles
                                             << " cycles";
  remove("anchor");
}

// Consumers of one input build alike elements under alike names (every
// transcode has its "x264enc"): an override reaches only the named
// consumer's element, or the input's own ones.
TEST_F(SrtSafety, AnOverrideReachesOnlyTheNamedConsumer) {
  const int in = port(12);
  auto snd = sender(in);
  const std::string src = url(in, "caller");
  add("ovr-a", src, url(port(13), "caller"), {{"bitrate", 3000000}});
  add("ovr-b", src, url(port(14), "caller"), {{"bitrate", 4000000}});
  auto edit = [&](const std::string& id, const std::string& element, const std::string& property,
                  const std::string& value) {
    Json r = ok({{"command", "apply-pipeline-override"},
                 {"consumerId", id},
                 {"overrides", Json::array({{{"element", element}, {"property", property}, {"value", value}}})}});
    return r.value("results", Json::array()).empty() ? r : r["results"][0];
  };
  // Each sees its own encoder's bitrate (kbit/s) before the change.
  EXPECT_EQ(edit("ovr-b", "x264enc", "bitrate", "2222")["old"], 4000);
  EXPECT_EQ(edit("ovr-a", "x264enc", "bitrate", "1111")["old"], 3000);
  EXPECT_EQ(edit("ovr-b", "x264enc", "bitrate", "2223")["old"], 2222);
  // Another consumer's uniquely named element is out of reach; the input's
  // own elements stay within it.
  EXPECT_EQ(edit("ovr-a", "srtrate_ovr-b", "drop-only", "true")["error"], "element not found");
  EXPECT_EQ(edit("ovr-a", "srt-colour-queue", "max-size-buffers", "150")["new"], 150);
  remove("ovr-a");
  remove("ovr-b");
}

// A consumer removed and added again at once under the same id comes back:
// the add waits for the old bin to give up its name and its port.
TEST_F(SrtSafety, AnIdRemovedAndAddedAgainAtOnceComesBack) {
  const int in = port(15);
  auto snd = sender(in);
  const std::string src = url(in, "caller");
  add("keep", src, url(port(16), "caller"), {{"passThrough", true}});
  const std::string outputs[] = {url(port(17), "caller"), "srt://:" + std::to_string(port(18)) + "?mode=listener"};
  for (const auto& out : outputs) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(out + " round " + std::to_string(round));
      ASSERT_EQ(add("again", src, out, {{"includeAudio", true}})["status"], "ok");
      remove("again");
    }
    ASSERT_EQ(add("again", src, out)["status"], "ok");
    EXPECT_EQ(stats("again")["consumerId"], "again");
    remove("again");
  }
  remove("keep");
}

}  // namespace
