// SRT output bin figures. Each case runs in a child process of its own for
// the same wall time: a live 25 fps source fanned out through a tee to N
// outputs, each sending H.264 in MPEG-TS over SRT to a listener on
// 127.0.0.1 in the same process. The "launch" case builds the same elements
// with the same settings from launch text (no probes, no metadata stages);
// the "bin" cases use the worker's SRT output bin. Reported: CPU seconds per
// case, the bin/launch ratio and the cost of each extra consumer.
#include <gst/gst.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_cpu.h"
#include "loopback.h"
#include "srt_output_launch.h"
#include "zentor/encoding/encoders.h"
#include "zentor/outputs/srt_output_bin.h"

namespace oc = zentor::output_consumer;
namespace enc = zentor::encoding;

namespace {

// Measures the CPU cost of sending one live H.264 source to several SRT outputs, built either from
// launch text or by the output bin. main calls measure for each case, which runs run_case in a
// child and brings back its CPU time and frame count. run_case builds a sending pipeline around a
// tee and a receiving pipeline of SRT listeners, links one output per consumer, and lets both run
// for a fixed time. The receivers share one frame counter, so its total covers all consumers.
struct Options {
  int seconds = 10;
  int width = 1280;
  int height = 720;
  std::uint64_t bitrate = 4000000;
};

using zentor::testing::free_udp_port;

oc::SrtOutputParams params_for(int i, int port, const Options& o) {
  oc::SrtOutputParams p;
  p.consumer_id = "bench" + std::to_string(i);
  p.srt_url = "srt://127.0.0.1:" + std::to_string(port);
  p.bitrate = o.bitrate;
  // Matches the framerate=25/1 that run_case puts in the source caps; change the two together.
  p.frame_rate_hint = 25;
  p.timecode_mode = "none";
  return p;
}

// Works from the same parameters as the bin, so a setting changed in params_for reaches both kinds
// of case.
std::string launch_text(const oc::SrtOutputParams& p) { return zentor::bench::srt_output_launch_text(p); }

// Each receiver's streaming thread adds to the same counter, so it has to be atomic.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<long>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// One case, in this (child) process. Returns the frames received.
long run_case(bool use_bin, int consumers, const Options& o) {
  // GStreamer is set up here and not in main, so each child initialises its own copy and the
  // parent never starts it.
  gst_init(nullptr, nullptr);
  std::string src = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(o.width) +
                    ",height=" + std::to_string(o.height) + ",framerate=25/1 ! tee name=vt allow-not-linked=true";
  GstElement* tx = gst_parse_launch(src.c_str(), nullptr);
  GstElement* tee = gst_bin_get_by_name(GST_BIN(tx), "vt");
  GstElement* rx = gst_pipeline_new("receivers");
  std::atomic<long> frames{0};
  for (int i = 0; i < consumers; ++i) {
    // One port per consumer, used twice: in the output's URL and in the listener's below.
    int port = free_udp_port();
    auto p = params_for(i, port, o);
    std::string r = "srtsrc uri=srt://127.0.0.1:" + std::to_string(port) +
                    "?mode=listener latency=120 ! tsdemux ! h264parse ! fakesink name=f" + std::to_string(i) +
                    " sync=false";
    GstElement* rb = gst_parse_bin_from_description(r.c_str(), FALSE, nullptr);
    gst_bin_add(GST_BIN(rx), rb);
    GstElement* f = gst_bin_get_by_name(GST_BIN(rb), ("f" + std::to_string(i)).c_str());
    GstPad* fp = gst_element_get_static_pad(f, "sink");
    gst_pad_add_probe(fp, GST_PAD_PROBE_TYPE_BUFFER, count, &frames, nullptr);
    gst_object_unref(fp);
    gst_object_unref(f);

    GstElement* out = nullptr;
    GstPad* in = nullptr;
    if (use_bin) {
      auto built = oc::build_srt_output_bin(p);
      if (!built) {
        std::fprintf(stderr, "Error: %s\n", built.error().full_text().c_str());
        std::exit(1);
      }
      // built goes out of scope at the end of this branch, so out and in need references of their
      // own.
      out = GST_ELEMENT(gst_object_ref(built->bin.get()));
      in = GST_PAD(gst_object_ref(built->video_sink.get()));
    } else {
      GError* err = nullptr;
      // TRUE makes ghost pads for the unlinked ends, which is where the "sink" pad fetched below
      // comes from. The receiver bin passes FALSE, as its chain is closed at both ends.
      out = gst_parse_bin_from_description(launch_text(p).c_str(), TRUE, &err);
      if (!out) {
        std::fprintf(stderr, "Error: %s\n", err ? err->message : "launch text");
        std::exit(1);
      }
      // The parsed bin arrives with a floating reference; sinking it gives this branch an owned
      // one, so the unref at the end of the loop suits both branches.
      gst_object_ref_sink(out);
      in = gst_element_get_static_pad(out, "sink");
    }
    // The output must be in tx before its pad is linked: gst_pad_link checks that both elements
    // share a parent hierarchy.
    gst_bin_add(GST_BIN(tx), GST_ELEMENT(gst_object_ref(out)));
    GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
    gst_pad_link(tp, in);
    gst_object_unref(tp);
    gst_object_unref(in);
    gst_object_unref(out);
  }
  // Listeners go first, so that the outputs have something to connect to when they start.
  gst_element_set_state(rx, GST_STATE_PLAYING);
  gst_element_set_state(tx, GST_STATE_PLAYING);
  // Start-up and connection time count towards this period. At 25 fps, 10 s with 3 consumers can
  // bring in at most about 750 frames.
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  gst_element_set_state(tx, GST_STATE_NULL);
  // Both pipelines must be stopped before returning, since the probes write to the local frame
  // counter.
  gst_element_set_state(rx, GST_STATE_NULL);
  gst_object_unref(tee);
  gst_object_unref(tx);
  gst_object_unref(rx);
  return frames.load();
}

struct Figures {
  double cpu = 0;
  long frames = 0;
};

Figures measure(bool use_bin, int consumers, const Options& o) {
  auto r = zentor::bench::run_in_child([&] { return run_case(use_bin, consumers, o); });
  return {r.cpu, r.result};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--seconds") o.seconds = v;
    else if (k == "--width") o.width = v;
    else if (k == "--height") o.height = v;
    else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--width W] [--height H]\n", argv[0]);
      return 1;
    }
  }
  std::printf("SRT output bin, %dx%d 25 fps, H.264 %llu bit/s, %d s per case\n", o.width, o.height,
              static_cast<unsigned long long>(o.bitrate), o.seconds);
  Figures launch1 = measure(false, 1, o);
  std::printf("  launch text, 1 output:  %7.2f s CPU, %ld frames received\n", launch1.cpu, launch1.frames);
  std::vector<Figures> bins;
  // bins[n - 1] holds the case with n outputs; the figures below rely on that order.
  for (int n = 1; n <= 3; ++n) {
    bins.push_back(measure(true, n, o));
    std::printf("  output bin, %d output%s: %7.2f s CPU, %ld frames received\n", n, n == 1 ? " " : "s",
                bins.back().cpu, bins.back().frames);
  }
  std::printf("  CPU ratio bin/launch (1 output): %.3f (aim: at most 1.05)\n", bins[0].cpu / launch1.cpu);
  // The difference between neighbouring cases includes the added receiver, which runs in the same
  // process. With 8, 14 and 20 s for one, two and three outputs, consumer 3 costs +6.00 s, or
  // 75.0% of one output.
  for (int n = 2; n <= 3; ++n) {
    std::printf("  extra consumer %d: +%.2f s CPU (%.1f%% of one output)\n", n, bins[n - 1].cpu - bins[n - 2].cpu,
                100.0 * (bins[n - 1].cpu - bins[n - 2].cpu) / bins[0].cpu);
  }
  return 0;
}
