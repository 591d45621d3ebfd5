// Sources and outputs started and stopped over and over through the real
// worker: after every family's cycles the worker still answers, its open
// descriptors, threads and resident memory are back where they were after
// a warm-up, no GStreamer element of the cycles is left alive, and it exits
// cleanly. The SRT outputs go to srt-live-transmit, which keeps listening
// for the next caller.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "live_peers.h"
#include "media_fixtures.h"
#include "signal_peers.h"
#include "worker_test.h"
#include "zentor/standins/decklink_capture.h"
#include "zentor/standins/decklink_records.h"

using zentor::testing::WorkerProcess;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zentor::testing::media::fixture;
using zentor::testing::media::port;

namespace {

const std::string kWorker = ZENTOR_WORKER_BIN;

// What the worker process holds, read from /proc.
struct Usage {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> u.threads;
    if (key == "VmRSS:") status >> u.rss_kb;
    status.ignore(1 << 12, '\n');
  }
  return u;
}

std::string text(const Usage& u) {
  std::ostringstream s;
  s << u.fds << " fds, " << u.threads << " threads, " << u.rss_kb / 1024 << " MB resident";
  return s.str();
}

// One cycle of a family: starts something and takes it away again, through
// the worker's commands. `n` counts the cycles.
using Cycle = std::function<void(int n)>;

struct Family {
  const char* name;
  int cycles;
  Cycle cycle;
};

// GStreamer's leak tracer in the worker, asked by signal: the first
// SIGUSR2 marks a checkpoint, each later one writes the elements created
// and those destroyed since the one before.
std::string tracer_log() {
  return (std::filesystem::temp_directory_path() / ("churn-elements-" + std::to_string(::getpid()) + ".log")).string();
}

// Where the DeckLink row tells the stand-in card what to deliver.
std::string decklink_control_dir() {
  return (std::filesystem::temp_directory_path() / ("churn-decklink-" + std::to_string(::getpid()))).string();
}

// The stand-in plug-ins a family needs, on its worker's plug-in path only,
// with a registry of their own; NDI senders are found in a directory of
// this test process.
std::vector<std::pair<std::string, std::string>> standins_of(const std::string& family) {
  const char* registry = std::getenv("GST_REGISTRY");
  auto own = [&](const std::string& dir, const std::string& kind) {
    return std::vector<std::pair<std::string, std::string>>{
        {"GST_PLUGIN_PATH", dir}, {"GST_REGISTRY", (registry ? std::string(registry) : "registry.bin") + "-" + kind}};
  };
  if (family == "NDI capture") {
    auto env = own(ZENTOR_NDI_STANDIN_PLUGIN_DIR, "ndi");
    env.emplace_back("ZENTOR_NDI_STANDIN_DIR", zentor::testing::signal_peers::scratch_dir("churn-ndi").string());
    return env;
  }
  if (family == "P2P sessions") return own(ZENTOR_WEBRTC_STANDIN_PLUGIN_DIR, "webrtc");
  if (family == "DeckLink capture") {
    // The stand-in card, attached on a short watchdog tick.
    auto env = own(zentor::standins::decklink::plugin_dir(), "decklink");
    env.emplace_back(zentor::standins::decklink::kCaptureControlDirEnv, decklink_control_dir());
    env.emplace_back("ZENTOR_TEST_HOOK_DECKLINK_TIMINGS", "watchdog_tick=100");
    return env;
  }
  return {};
}

WorkerProcess::Options traced(const std::string& family) {
  std::filesystem::remove(tracer_log());
  WorkerProcess::Options o;
  o.env = {{"GST_TRACERS", "leaks(filters=GstElement)"},
           {"GST_LEAKS_TRACER_SIG", "1"},
           {"GST_DEBUG", "GST_TRACER:7"},
           {"GST_DEBUG_NO_COLOR", "1"},
           {"GST_DEBUG_FILE", tracer_log()}};
  for (auto& e : standins_of(family)) o.env.push_back(std::move(e));
  return o;
}

// Elements created since the checkpoint and still alive, per type, from
// the tracer's last report.
std::map<std::string, int> elements_left(const std::string& log) {
  std::ifstream in(log);
  std::map<std::string, int> net;
  for (std::string line; std::getline(in, line);) {
    if (line.find("address=(gpointer)0x") == std::string::npos) continue;
    const bool added = line.find("object-added, type-name=(string)") != std::string::npos;
    if (!added && line.find("object-removed, type-name=(string)") == std::string::npos) continue;
    const auto from = line.find("type-name=(string)") + 18;
    net[line.substr(from, line.find(',', from) - from)] += added ? 1 : -1;
  }
  std::erase_if(net, [](const auto& e) { return e.second <= 0; });
  return net;
}

class Churn : public zentor::testing::WorkerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  Churn() : WorkerTest(kWorker, traced(GetParam())) {}

  // Waits until the idle threads of the command pool and the reaper have
  // gone and closed sockets have left the SRT library (neither threads nor
  // descriptors fall for two seconds, at most 20 s).
  Usage settled() {
    Usage last = usage_of(w.pid());
    int steady = 0;
    for (int i = 0; i < 20 && steady < 2; ++i) {
      std::this_thread::sleep_for(1s);
      Usage now = usage_of(w.pid());
      steady = now.threads >= last.threads && now.fds >= last.fds ? steady + 1 : 0;
      last = now;
    }
    return last;
  }

  void run(const Family& f) {
    // A warm-up gives every library its one-time allocations first.
    for (int i = 0; i < 10; ++i) f.cycle(i);
    ASSERT_FALSE(HasFailure()) << f.name << ": warm-up failed";
    const Usage before = settled();
    ::kill(w.pid(), SIGUSR2);
    for (int i = 10; i < 10 + f.cycles && !HasFailure(); ++i) f.cycle(i);
    ASSERT_FALSE(HasFailure()) << f.name;
    // Still answering.
    EXPECT_TRUE(ok({{"command", "get-app-tc"}}).is_object());
    const Usage after = settled();
    // A cycle's elements may still be on their way out; one left per cycle
    // of any type is a reference nobody drops.
    const auto size = std::filesystem::exists(tracer_log()) ? std::filesystem::file_size(tracer_log()) : 0;
    ::kill(w.pid(), SIGUSR2);
    for (int i = 0; i < 100 && std::filesystem::exists(tracer_log()) && std::filesystem::file_size(tracer_log()) == size; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    for (const auto& [type, alive] : elements_left(tracer_log())) {
      EXPECT_LT(alive, f.cycles / 2) << f.name << ": " << alive << " " << type << " elements of the cycles left alive";
    }
    std::filesystem::remove(tracer_log());
    std::cerr << f.name << ": before " << text(before) << "; after " << f.cycles << " cycles " << text(after) << "\n";
    EXPECT_LE(after.fds, before.fds + 6) << f.name << ": descriptors grew";
    EXPECT_LE(after.threads, before.threads + 6) << f.name << ": threads grew";
    EXPECT_LE(after.rss_kb, before.rss_kb + 64 * 1024) << f.name << ": resident memory grew";
  }
};

Json small_stream(const std::string& id) {
  return {{"streamId", id}, {"width", 320}, {"height", 240}, {"signal", zentor::testing::signal_peers::kBt709}};
}

Json with(Json base, const Json& extra) {
  base.update(extra);
  return base;
}

// srt-live-transmit listening for the worker's SRT callers, one after the
// other, passing what it gets to a UDP port nobody reads.
class SrtListener {
 public:
  explicit SrtListener(int srt_port)
      : proc_("/usr/bin/srt-live-transmit",
              {{"-q", "-a:yes", "srt://:" + std::to_string(srt_port) + "?mode=listener",
                "udp://127.0.0.1:" + std::to_string(zentor::testing::live::free_port())},
               {}}),
        url_("srt://127.0.0.1:" + std::to_string(srt_port) + "?mode=caller") {}
  const std::string& url() const { return url_; }

 private:
  WorkerProcess proc_;
  std::string url_;
};

TEST_P(Churn, ResourcesStayFlatAndTheWorkerStaysUp) {
  const std::string family = GetParam();
  SrtListener listener(port(0));

  if (family == "generator add/remove") {
    ok(with(small_stream("g"), {{"command", "generator-create"}}));
    run({"generator add/remove", 100, [&](int n) {
             const std::string id = "c" + std::to_string(n);
             ok(with(small_stream("g"),
                       {{"command", "generator-add-srt-consumer"}, {"consumerId", id}, {"srtUrl", listener.url()}}));
             ok({{"command", "generator-remove-consumer"}, {"consumerId", id}});
           }});
  } else if (family == "generator remove then stop") {
    // The consumer's removal and its stream's stop sent at once: the
    // consumer's teardown and the stream's stop meet on the same bin.
    run({"generator remove then stop", 120, [&](int n) {
             ok(with(small_stream("g"),
                       {{"command", "generator-add-srt-consumer"}, {"consumerId", "c"}, {"srtUrl", listener.url()}}));
             if (n % 2) std::this_thread::sleep_for(100ms);  // frames in flight on every other cycle
             const auto removal = w.send({{"command", "generator-remove-consumer"}, {"consumerId", "c"}});
             const auto stop = w.send({{"command", "generator-stop"}, {"streamId", "g"}});
             auto removed = w.wait_reply(removal, 30s);
             auto stopped = w.wait_reply(stop, 30s);
             ASSERT_TRUE(removed && stopped) << "cycle " << n << ": no reply";
             EXPECT_EQ((*stopped)["data"].value("status", ""), "stopped") << stopped->dump();
             // The stop may come first: then the consumer went with the stream.
             if (removed->contains("error")) {
               EXPECT_EQ((*removed)["error"], "[GEN] no consumer c known") << removed->dump();
             } else {
               EXPECT_EQ((*removed)["data"].value("status", ""), "removed") << removed->dump();
             }
           }});
  } else if (family == "test cards") {
    const int target = zentor::testing::live::free_port();
    run({"test cards", 100, [&](int n) {
             EXPECT_EQ(ok({{"command", "testcard-create"},
                             {"targetPort", target},
                             {"width", 640},
                             {"height", 360},
                             {"bitrate", 1000 + n}})
                           .value("status", ""),
                       "started");
             EXPECT_EQ(ok({{"command", "testcard-stop"}}).value("count", -1), 1);
           }});
  } else if (family == "RTP bridges") {
    const int in = zentor::testing::live::free_port(), out = zentor::testing::live::free_port();
    run({"RTP bridges", 100, [&](int n) {
             const std::string id = "b" + std::to_string(n % 3);
             EXPECT_EQ(ok({{"command", "rtp-bridge-create"},
                             {"bridgeId", id},
                             {"sourceVideoPort", in},
                             {"targetPort", out}})
                           .value("status", ""),
                       "created");
             EXPECT_EQ(ok({{"command", "rtp-bridge-stop"}, {"bridgeId", id}}).value("status", ""), "stopped");
           }});
  } else if (family == "file SRT outputs") {
    const auto& clip = fixture("h264_bframes");
    ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}, {"loopEnabled", true}});
    run({"file SRT outputs", 100, [&](int n) {
             const std::string id = "f" + std::to_string(n);
             ok({{"command", "file-add-srt-consumer"}, {"sourceId", "film"}, {"consumerId", id}, {"srtUrl", listener.url()}});
             ok({{"command", "file-remove-consumer"}, {"consumerId", id}});
           }});
  } else if (family == "file sources") {
    const auto& clip = fixture("h264_bframes");
    run({"file sources", 100, [&](int) {
             ok({{"command", "file-source-start"}, {"sourceId", "film"}, {"filePath", clip.file}, {"loopEnabled", true}});
             ok({{"command", "file-source-stop"}, {"sourceId", "film"}});
           }});
  } else if (family == "row providers") {
    // Re-encoded (the decoder and encoder the provider adds) with an RTP
    // bridge of its taps. The id names the taps' sockets in /tmp: it is this
    // process's own, apart from other runs of this test.
    const auto& clip = fixture("h264_bframes");
    const std::string row = "churn-row-" + std::to_string(::getpid());
    const int video = zentor::testing::live::free_port(), audio = zentor::testing::live::free_port();
    // The add waits at most 1.5 s for the previous provider's stop and then
    // says so; on a busy machine that stop may take longer, and the add is
    // tried again, as the host does.
    const std::string stopping =
        "add-consumer: the previous Row Provider of " + row + " is still stopping after 1.5 s; try again shortly";
    run({"row providers", 100, [&](int n) {
             const Json add{{"command", "add-consumer"}, {"consumerId", row}, {"filePath", clip.file}};
             std::optional<Json> added;
             for (int tries = 0; tries < 20; ++tries) {
               added = w.request(add, 30s);
               if (!added || added->value("error", "") != stopping) break;
             }
             ASSERT_TRUE(added && added->contains("data")) << "cycle " << n << ": " << (added ? added->dump() : "no reply");
             ok({{"command", "configure-mediasoup-direct"},
                 {"consumerId", row},
                 {"targetPort", video},
                 {"ssrc", 1234},
                 {"needsAudio", true},
                 {"audioPort", audio}});
             ok({{"command", "remove-mediasoup-bridge"}, {"consumerId", row}, {"bridgeId", row}});
             ok({{"command", "remove-consumer"}, {"consumerId", row}});
           }});
  } else if (family == "UE PS2 sessions") {
    // Started (its SRT output calling the listener), its webrtcbin reset and
    // stopped, each outside the session table's lock.
    run({"UE PS2 sessions", 100, [&](int n) {
             const std::string id = "ue" + std::to_string(n % 3);
             EXPECT_EQ(ok({{"command", "ue-ps2-start"}, {"pipelineId", id}, {"srtUrls", {listener.url()}}}),
                       (Json{{"pipelineId", id}, {"status", "started"}}));
             EXPECT_EQ(ok({{"command", "ue-ps2-reset"}, {"pipelineId", id}}),
                       (Json{{"pipelineId", id}, {"status", "reset"}}));
             EXPECT_EQ(ok({{"command", "ue-ps2-stop"}, {"pipelineId", id}}),
                       (Json{{"pipelineId", id}, {"status", "stopped"}}));
           }});
  } else if (family == "DeckLink capture") {
    // Each cycle opens the card for a new capture source through its SRT
    // output's add, and closes it again (the source goes when its last
    // consumer and lease are gone, at the latest with the device's release).
    namespace dl = zentor::standins::decklink;
    dl::CaptureControl card;
    card.width = 320;
    card.height = 240;
    std::filesystem::create_directories(decklink_control_dir());
    ASSERT_TRUE(dl::write_capture_control(decklink_control_dir(), 0, card));
    run({"DeckLink capture", 100, [&](int n) {
             const std::string id = "d" + std::to_string(n);
             EXPECT_EQ(ok({{"command", "decklink-add-srt-consumer"},
                            {"consumerId", id},
                            {"deviceNumber", 0},
                            {"srtUrl", listener.url()},
                            {"bitrate", 800},
                            {"targetWidth", 320},
                            {"targetHeight", 240}})
                           .value("status", ""),
                       "active");
             EXPECT_EQ(ok({{"command", "decklink-remove-consumer"}, {"consumerId", id}}),
                       (Json{{"consumer", id}, {"success", true}}));
             ok({{"command", "decklink-release-device"}, {"deviceNumber", 0}});
           }});
    std::filesystem::remove_all(decklink_control_dir());
  } else if (family == "NDI capture") {
    // The sender is the worker's own generator, published through the
    // stand-in NDI elements. Each cycle asks for the other timing, so the
    // idle source of the cycle before is stopped and a new one built.
    ok(with(small_stream("ndi-sender"),
            {{"command", "generator-add-ndi-consumer"}, {"consumerId", "sender"}, {"ndiOutputName", "Churn program"}}));
    run({"NDI capture", 100, [&](int n) {
             const std::string id = "n" + std::to_string(n);
             EXPECT_EQ(ok({{"command", "ndi-add-srt-consumer"},
                           {"consumerId", id},
                           {"ndiSource", "Churn program"},
                           {"srtUrl", listener.url()},
                           {"timestampMode", n % 2 ? "receive-time" : "timestamp"}})
                           .value("status", ""),
                       "starting");
             // The output is built in the background: listed once it runs.
             auto failed = [&](const Json& e) {
               return e.value("type", "") == "ndi-srt-consumer-failed" && e.value("consumerId", "") == id;
             };
             bool listed = false;
             for (int i = 0; i < 300 && !listed && !w.wait_event(failed, 0ms); ++i) {
               listed = ok({{"command", "ndi-list-consumers"}}).dump().find("\"" + id + "\"") != std::string::npos;
               if (!listed) std::this_thread::sleep_for(100ms);
             }
             ASSERT_TRUE(listed) << "cycle " << n << ": the SRT output never ran";
             EXPECT_EQ(ok({{"command", "ndi-remove-consumer"}, {"consumerId", id}}),
                       (Json{{"consumerId", id}, {"success", true}}));
           }});
  } else if (family == "P2P sessions") {
    // A session on the test card, stopped again once it has made its offer.
    run({"P2P sessions", 100, [&](int n) {
             const std::string id = "p2p" + std::to_string(n);
             EXPECT_EQ(ok({{"command", "p2p-session-create"},
                           {"sessionId", id},
                           {"useTestCard", true},
                           {"width", 160},
                           {"height", 120},
                           {"bitrate", 300000}}),
                       (Json{{"sessionId", id}, {"status", "created"}}));
             EXPECT_TRUE(w.wait_event(
                 [&](const Json& e) {
                   return e.value("type", "") == "p2p-signal" && e.value("sessionId", "") == id &&
                          e.value("event", "") == "offer";
                 },
                 30s))
                 << "cycle " << n << ": no offer";
             EXPECT_EQ(ok({{"command", "p2p-session-stop"}, {"sessionId", id}}), (Json{{"status", "stopped"}}));
           }});
  }
}

// A reference chart is rendered outside the generator table's lock: while
// a large one is being made, another stream is created and answered.
class GeneratorTable : public zentor::testing::WorkerTest {
 protected:
  GeneratorTable() : WorkerTest(kWorker) {}
};

TEST_F(GeneratorTable, AChartBeingRenderedHoldsUpNoOtherStream) {
  const auto big = w.send(with(small_stream("big"), {{"command", "generator-create"},
                                                      {"width", 7680},
                                                      {"height", 4320},
                                                      {"fpsNum", 1},
                                                      {"burnInTimecode", false}}));
  ASSERT_TRUE(w.wait_stderr("[GEN] Creating generator pipeline big 7680x4320", 30s));
  const auto small = w.send(with(small_stream("small"), {{"command", "generator-create"}}));
  auto answered = w.wait_reply(small, 60s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["data"].value("status", ""), "started") << answered->dump();
  EXPECT_FALSE(w.wait_reply(big, 0ms)) << "the small stream was answered only after the large chart";
  auto done = w.wait_reply(big, 120s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"].value("status", ""), "started") << done->dump();
  for (const char* id : {"big", "small"}) {
    EXPECT_EQ(ok({{"command", "generator-stop"}, {"streamId", id}}).value("status", ""), "stopped");
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Churn,
                         ::testing::Values("generator add/remove", "generator remove then stop", "test cards",
                                           "RTP bridges", "file SRT outputs", "file sources", "row providers",
                                           "UE PS2 sessions", "NDI capture", "P2P sessions",
                                           "DeckLink capture"),
                         [](const auto& info) {
                           std::string n;
                           for (const char* c = info.param; *c; ++c) n += std::isalnum(*c) ? *c : '_';
                           return n;
                         });

}  // namespace
