// UE PS2 ingest figures: a WebRTC peer in this process sends 1280x720 25 fps
// H.264 (and Opus); the process in the middle answers, transcodes the video
// to H.264 at 4 Mbit/s with the low-latency-live recipe, multiplexes it with
// silent AAC into MPEG-TS and sends it over SRT to a receiver here. The
// middle is either the real zentor-worker ("ue-ps2-start" with an
// "srtEncoding") or this program in its reference mode: a plain test
// pipeline of the same elements (webrtcbin, rtph264depay, h264parse,
// avdec_h264, the same encoder elements, mpegtsmux, srtsink) driven through
// the same command lines. Printed per case: the middle's CPU time per second
// of video and the switch-to-flip time of a black/white pattern change; the
// difference is the latency the worker adds over the same elements.
// "--rounds R" repeats both, turning the order each round, with the load;
// a side whose receiver got outside 95-105 % of the window's pictures is
// marked, as its CPU does not compare.
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "flip_watch.h"
#include "launch.h"
#include "process_figures.h"
#include "webrtc_peer.h"
#include "worker_process.h"
#include "zentor/encoding/encoders.h"

using zentor::testing::WorkerProcess;
using zentor::testing::webrtc_peer::Peer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace zentor::bench;

namespace {

// Both sides encode at this rate: the reference passes it to its encoder directly, the worker gets
// it as "bitrateBps" in the start command.
constexpr std::uint64_t kBitrate = 4000000;
// The receiver listens here and the middle calls it. Cases run one after another, so each receiver
// must be shut down before the next one can bind the port.
constexpr int kPort = 29100;  // inside our own network namespace

using zentor::bench::launch;

// ---- reference mode: the same elements, the worker's command lines ----

void reference_transcode(GstElement* pipeline, GstPad* pad) {
  // A fresh pad may have no negotiated caps yet, so the query is the fallback. The media string
  // points into the caps, which is why it is compared before they are released.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
  bool video = media && std::string(media) == "video";
  gst_caps_unref(caps);
  std::vector<GstElement*> chain;
  if (video) {
    GstElement* head = launch("rtph264depay");
    // The TRUE argument exposes the unlinked ends as ghost pads "sink" and "src", so the whole
    // decoder chain links like one element.
    GstElement* bin = gst_parse_bin_from_description(
        "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! avdec_h264 ! "
        "video/x-raw",
        TRUE, nullptr);
    chain = {head, bin};
    auto enc = zentor::encoding::create_video_encoder("low-latency-live", "h264", kBitrate, nullptr);
    if (!enc) std::exit(1);
    // release() gives up ownership of each encoder element, and gst_bin_add below takes it over
    // for the pipeline.
    for (auto& e : enc->elements) chain.push_back(e.release());
    chain.push_back(launch("queue max-size-time=200000000"));
  } else {
    // Received audio is dropped, since the multiplexer's audio comes from the silent test source.
    // With async=false this late sink does not hold up the pipeline's state while waiting for a
    // first buffer.
    chain = {launch("fakesink sync=false async=false")};
  }
  // Elements must share a parent before they can be linked, so all are added first. The audio
  // chain has one element and the link loop does nothing for it.
  for (auto* e : chain) gst_bin_add(GST_BIN(pipeline), e);
  for (std::size_t i = 1; i < chain.size(); ++i) gst_element_link(chain[i - 1], chain[i]);
  if (video) {
    GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "mux");
    // The multiplexer is already running with the silent audio; the video stream joins it through
    // a pad requested here.
    GstPad* mpad = gst_element_request_pad_simple(mux, "sink_%d");
    GstPad* out = gst_element_get_static_pad(chain.back(), "src");
    gst_pad_link(out, mpad);
    gst_object_unref(out);
    gst_object_unref(mpad);
    gst_object_unref(mux);
  }
  // Added elements start in the NULL state and would refuse data. They are brought up to the
  // pipeline's state before the incoming pad is linked, because buffers can flow as soon as that
  // link exists.
  for (auto* e : chain) gst_element_sync_state_with_parent(e);
  GstPad* in = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

// Serves one JSON command per stdin line until end of input, while a second thread prints the
// peer's signalling as events. This mirrors the worker's command lines, so run_case drives both
// programs with the same code.
int run_reference() {
  // run_case blocks on this first line before it sends a command; std::endl flushes it, which a
  // pipe would not do at each line end.
  std::cout << R"({"type":"ready"})" << std::endl;
  std::optional<Peer> peer;
  std::string id;
  std::thread pump;
  std::atomic<bool> running{true};
  for (std::string line; std::getline(std::cin, line);) {
    // With exceptions off, a malformed line gives a discarded value that is not an object, so it
    // is skipped without a reply.
    Json cmd = Json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    // Built up front but printed after the command has been handled, so the reply to a start comes
    // once the peer has been told to play. Unknown commands get the same reply.
    Json reply = {{"type", "response"}, {"commandId", cmd.value("commandId", 0)}, {"data", {{"status", "processed"}}}};
    if (cmd.value("command", "") == "ue-ps2-start") {
      id = cmd.value("pipelineId", "");
      std::string url = cmd["srtUrls"][0];
      // The silent audio branch feeds the multiplexer from the start, so the SRT output runs
      // before the WebRTC video has arrived.
      peer.emplace("webrtcbin name=peer latency=0 bundle-policy=max-bundle "
                   "audiotestsrc wave=silence is-live=true ! audioconvert ! audioresample ! "
                   "audio/x-raw,rate=48000,channels=2 ! avenc_aac ! aacparse ! queue max-size-time=200000000 ! "
                   "mpegtsmux name=mux alignment=7 ! srtsink latency=200 wait-for-connection=false async=false "
                   "sync=false uri=\"" + url + "\"");
      GstElement* pipeline = peer->pipeline();
      // Set before play() so that no incoming pad can appear without a handler.
      peer->media_handler = [pipeline](GstPad* pad) { reference_transcode(pipeline, pad); };
      peer->play();
      // Polls every 10 ms and empties the peer's queue each time. The thread uses peer, id and
      // running by reference, so they must outlive it.
      pump = std::thread([&] {
        while (running) {
          while (auto m = peer->next_outgoing()) {
            Json data = (*m)["type"] == "answer"
                            ? Json{{"sdp", (*m)["sdp"]}}
                            : Json{{"candidate", (*m)["candidate"]}, {"sdpMLineIndex", (*m)["sdpMLineIndex"]}};
            Json ev = {{"type", "ue-ps2-event"}, {"pipelineId", id},
                       {"event", (*m)["type"] == "answer" ? "answer" : "ice-candidate"}, {"data", data}};
            std::cout << ev.dump() << std::endl;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    } else if (cmd.value("command", "") == "ue-ps2-signal" && peer) {
      // An offer nests its text as sdp.sdp, a candidate as candidate.candidate; any type other
      // than "offer" is read as a candidate.
      const Json& m = cmd["message"];
      if (m.value("type", "") == "offer") {
        peer->set_remote("offer", m["sdp"]["sdp"].get<std::string>());
      } else {
        peer->add_candidate(m["candidate"]["sdpMLineIndex"].get<unsigned>(), m["candidate"]["candidate"]);
      }
    }
    std::cout << reply.dump() << std::endl;
  }
  // The pump is stopped and joined before the locals it refers to are destroyed; destroying a
  // thread that is still joinable would also terminate the program.
  running = false;
  if (pump.joinable()) pump.join();
  return 0;
}

// ---- the measuring side ----

struct Figures {
  // CPU seconds per second of wall time: 0.5 means half of one core, and values above 1 are
  // possible with several threads.
  double cpu_per_s = 0;
  long frames = 0;
  // Seconds from each pattern change to its detection; changes that were not seen in time leave no
  // entry.
  std::vector<double> latency;
};

// Runs one middle process from start to exit: receiver first, then the middle that calls it, then
// the WebRTC sender. After signalling has settled it takes the CPU window, then the flips, so that
// pattern changes do not disturb the CPU figure.
Figures run_case(const std::string& program, const std::vector<std::string>& args, int window, int flips) {
  Figures f;
  // The middle sends silent audio before any video, and adds the video
  // stream later: the demultiplexer's pads are linked as they come.
  GstElement* rx = launch("srtsrc latency=120 uri=\"srt://127.0.0.1:" + std::to_string(kPort) +
                          "?mode=listener\" ! tsdemux name=d");
  // Shared with the receiver's streaming thread through the probe, so the receiver has to be
  // stopped before this goes out of scope.
  Watch watch;
  GstElement* demux = gst_bin_get_by_name(GST_BIN(rx), "d");
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK needs; the
  // watch travels as user data.
  g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement* d, GstPad* pad, Watch* w) {
                     GstCaps* caps = gst_pad_query_caps(pad, nullptr);
                     bool video = g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
                     gst_caps_unref(caps);
                     GstElement* bin = gst_parse_bin_from_description(
                         video ? "queue ! h264parse ! avdec_h264 ! fakesink name=watch sync=false async=false"
                               : "fakesink sync=false async=false",
                         TRUE, nullptr);
                     // gst_object_get_parent returns a new reference, hence the unref once the bin
                     // has been added.
                     GstElement* pipe = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(d)));
                     gst_bin_add(GST_BIN(pipe), bin);
                     gst_object_unref(pipe);
                     if (video) {
                       GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "watch");
                       GstPad* sp = gst_element_get_static_pad(sink, "sink");
                       // The probe sits behind the decoder, so on_frame gets raw pictures and the
                       // measured latency includes decoding here, equally for both sides.
                       gst_pad_add_probe(sp, GST_PAD_PROBE_TYPE_BUFFER, on_frame, w, nullptr);
                       gst_object_unref(sp);
                       gst_object_unref(sink);
                     }
                     gst_element_sync_state_with_parent(bin);
                     GstPad* in = gst_element_get_static_pad(bin, "sink");
                     gst_pad_link(pad, in);
                     gst_object_unref(in);
                   }),
                   &watch);
  gst_object_unref(demux);
  gst_element_set_state(rx, GST_STATE_PLAYING);

  WorkerProcess::Options opts;
  opts.args = args;
  WorkerProcess middle(program, opts);
  middle.wait_first_line(std::chrono::seconds(20));
  // The reference does not read "srtEncoding"; it has the same codec and rate built in.
  middle.request({{"command", "ue-ps2-start"},
                  {"pipelineId", "bench"},
                  {"srtUrls", {"srt://127.0.0.1:" + std::to_string(kPort) + "?mode=caller"}},
                  {"srtEncoding", {{"codec", "h264"}, {"bitrateBps", kBitrate}}}});

  Peer sender(zentor::testing::webrtc_peer::sender_description(
      "H264", "video/x-raw,format=I420,width=1280,height=720,framerate=25/1"));
  GstElement* src = gst_bin_get_by_name(GST_BIN(sender.pipeline()), "src");
  // Starting from black makes the first flip, which goes to white, a real change.
  g_object_set(src, "pattern", 2, nullptr);  // black
  sender.play();
  sender.make_offer();
  // Index of the first event not yet handled. It lives outside the lambda so that the second
  // relay_for call carries on where the first stopped.
  std::size_t seen = 0;
  // Carries signalling both ways for at most d, or until done() holds: the sender's offer and
  // candidates become commands, the middle's answer and candidates go back to the sender.
  auto relay_for = [&](std::chrono::milliseconds d, const std::function<bool()>& done) {
    auto end = Clock::now() + d;
    while (Clock::now() < end && !done()) {
      while (auto m = sender.next_outgoing()) {
        Json msg = (*m)["type"] == "offer"
                       ? Json{{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", (*m)["sdp"]}}}}
                       : Json{{"type", "iceCandidate"},
                              {"candidate", {{"candidate", (*m)["candidate"]}, {"sdpMLineIndex", (*m)["sdpMLineIndex"]}}}};
        middle.request({{"command", "ue-ps2-signal"}, {"pipelineId", "bench"}, {"message", msg}});
      }
      auto ev = middle.events();
      for (; seen < ev.size(); ++seen) {
        const Json& e = ev[seen];
        if (e.value("type", "") != "ue-ps2-event") continue;
        if (e["event"] == "answer") sender.set_remote("answer", e["data"]["sdp"]);
        if (e["event"] == "ice-candidate") {
          sender.add_candidate(e["data"]["sdpMLineIndex"].get<unsigned>(), e["data"]["candidate"]);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  // 25 decoded pictures are one second of video. The second call never finishes early, so late
  // candidates still pass for two seconds and start-up work stays out of the CPU window.
  relay_for(std::chrono::seconds(30), [&] { return watch.frames.load() >= 25; });
  relay_for(std::chrono::seconds(2), [] { return false; });

  // No signalling is relayed from here on, so the middle handles no commands during the window.
  // The divisor is the time really elapsed, as the sleep may overrun: 4 CPU seconds over 8.0 s
  // give 0.5.
  double c0 = cpu_seconds(middle.pid()), t0 = now_s();
  long fr0 = watch.frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  f.cpu_per_s = (cpu_seconds(middle.pid()) - c0) / (now_s() - t0);
  f.frames = watch.frames.load() - fr0;

  // Even steps go to white and odd ones to black, so four flips give eight measurements.
  for (int i = 0; i < 2 * flips; ++i) {
    bool bright = i % 2 == 0;
    // The target is stored before armed is set, because the probe runs on another thread. The
    // clock starts before the pattern changes, so the wait for the source's next picture counts
    // too.
    watch.hit.store(0);
    watch.want_bright.store(bright);
    watch.armed.store(true);
    double start = now_s();
    g_object_set(src, "pattern", bright ? 3 : 2, nullptr);
    auto limit = Clock::now() + std::chrono::seconds(5);
    while (watch.armed.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Still armed after five seconds means the change was not seen; it is left out and the watch
    // is disarmed for the next step.
    if (!watch.armed.load()) f.latency.push_back(watch.hit.load() - start);
    watch.armed.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (std::getenv("ZENTOR_BENCH_SHOW_STDERR")) std::fprintf(stderr, "%s\n", middle.stderr_text().c_str());
  // End of input is what ends the reference's command loop; a middle that has not exited after 15
  // s is killed.
  middle.close_stdin();
  if (!middle.wait_exit(std::chrono::seconds(15))) middle.signal(SIGKILL);
  gst_object_unref(src);
  // Stops the streaming threads that use watch and frees the port for the next case.
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(rx);
  return f;
}

void print_case(const char* name, const Figures& f) {
  // The median is cut to whole milliseconds, so 0.2879 s prints as 287 ms. The temporary strings
  // live until printf returns, which keeps the c_str() pointers valid.
  std::printf("  %-26s %6.3f s CPU per s of video, %4ld frames in window, switch-to-flip %s (%zu flips)\n", name,
              f.cpu_per_s, f.frames,
              f.latency.empty() ? "n/a" : (std::to_string(static_cast<int>(median(f.latency) * 1000)) + " ms").c_str(),
              f.latency.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the namespace step: run_case starts this mode from a process that is already
  // inside the namespace.
  if (argc > 1 && std::string(argv[1]) == "--reference") {
    gst_init(nullptr, nullptr);
    return run_reference();
  }
  if (!std::getenv("ZENTOR_BENCH_IN_NETNS")) {
    // ICE needs an address that is not loopback: run in a namespace of our own.
    setenv("ZENTOR_BENCH_IN_NETNS", "1", 1);
    // The script receives this program's path and all its arguments. The variable set above stops
    // the second run from coming here again, and execvp returns only if it failed.
    std::vector<char*> args{const_cast<char*>("sh"), const_cast<char*>(ZENTOR_IN_NETNS)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("sh", args.data());
    std::perror("sh");
    return 1;
  }
  int window = 8, flips = 4, rounds = 1;
  // Options come in pairs; a last option without a value and unknown names are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") window = std::atoi(argv[i + 1]);
    else if (k == "--flips") flips = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  gst_init(nullptr, nullptr);
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it; on failure the path becomes
  // empty.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::printf("UE PS2 ingest, WebRTC 1280x720 25 fps H.264 in, H.264 %llu bit/s low-latency-live over SRT out, %d s "
              "CPU window\n",
              static_cast<unsigned long long>(kBitrate), window);
  // Rounds that turn the order, each with the load; a side whose receiver
  // got outside 95-105 % of the window's pictures is marked (its CPU does
  // not compare).
  const long expected = 25L * window;
  // Integer bounds, both inclusive: a window of 8 s expects 200 pictures and accepts 190 to 210.
  auto off_rate = [&](const Figures& f) { return f.frames < expected * 95 / 100 || f.frames > expected * 105 / 100; };
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    // Read before the round's own cases run; it stays 0 if the file cannot be read.
    std::ifstream load_file("/proc/loadavg");
    double load = 0;
    load_file >> load;
    Figures ref, worker;
    // Odd rounds start with the reference and even ones with the worker, so an even number of
    // rounds gives each side the first place equally often.
    if (r % 2 == 1) {
      ref = run_case(self, {"--reference"}, window, flips);
      worker = run_case(ZENTOR_WORKER_BIN, {}, window, flips);
    } else {
      worker = run_case(ZENTOR_WORKER_BIN, {}, window, flips);
      ref = run_case(self, {"--reference"}, window, flips);
    }
    // The warning is passed through %s, so its percent sign is printed as it stands. A marked
    // round still adds its ratio to the summary.
    std::printf(" round %d (load %.1f)%s\n", r, load,
                off_rate(ref) || off_rate(worker) ? "  ! a receiver got outside 95-105 % of the pictures" : "");
    print_case("test pipeline (same elements):", ref);
    print_case("zentor-worker:", worker);
    if (ref.cpu_per_s > 0) {
      ratios.push_back(worker.cpu_per_s / ref.cpu_per_s);
      std::printf("  CPU ratio worker/test pipeline: %.3f\n", ratios.back());
    }
    if (!ref.latency.empty() && !worker.latency.empty()) {
      std::printf("  latency the worker adds over the same elements: %+.0f ms\n",
                  (median(worker.latency) - median(ref.latency)) * 1000);
    }
  }
  if (rounds > 1 && !ratios.empty()) {
    // With an even count the upper of the two middle values is shown: of four ratios, the third
    // smallest.
    std::sort(ratios.begin(), ratios.end());
    std::printf("  CPU ratio worker/test pipeline min/median/max: %.3f/%.3f/%.3f\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
  }
  return 0;
}
