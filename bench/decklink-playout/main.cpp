// DeckLink playout figures.
//
// 1. The CPU PQ primaries conversion on 1080p Y444_16LE frames: time per
//    frame with the stage's row-band threads against one thread, and the
//    frame rate each sustains.
// 2. The playout bin against the same elements from launch text: a live
//    1080p25 source played out to the stand-in card (the test plug-in, which
//    consumes frames at the mode's pace) for the same wall time, each case
//    in a child process of its own, bin and launch text alternating for a
//    few rounds (the machine may be shared). Reported: the median CPU
//    milliseconds per frame the card took, and the bin/launch ratio.
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_cpu.h"
#include "zentor/colour/pq_primaries.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/standins/decklink_records.h"

namespace oc = zentor::output_consumer;
namespace pq = zentor::colour::pq_primaries;
using Clock = std::chrono::steady_clock;

namespace {

// Settings for one run, overwritten by main from the command line. seconds applies to each child
// separately: two cases run both ways and one runs the bin alone, so the defaults give 5 children
// * 3 rounds * 6 s = 90 s of sampling, plus start-up.
struct Options {
  int seconds = 6;
  int rounds = 3;   // bin and launch alternate; the median of each is kept
  int frames = 60;  // PQ frames per measurement
};

// ---- PQ conversion -------------------------------------------------------------

double pq_ms_per_frame(unsigned threads, int frames) {
  const int w = 1920, h = 1080;
  // Three full-size planes lie back to back in each vector: 1920 * 1080 * 3 = 6,220,800 samples,
  // about 12.4 MB. The cast comes first so that the whole product is computed in size_t.
  std::vector<std::uint16_t> in(static_cast<std::size_t>(w) * h * 3), out(in.size());
  // The fixed seed gives every thread count the same picture, so the timings differ only by the
  // threads.
  std::uint32_t x = 12345;
  for (auto& v : in) {
    // Unsigned arithmetic wraps here by definition. The sample is taken from the upper 16 bits
    // because the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    // The result stays between 4096 and 4096 + 56063 = 60159, so the cast to 16 bits loses
    // nothing.
    v = static_cast<std::uint16_t>(4096 + (x >> 16) % 56064);
  }
  pq::ConstPlanes16 ip;
  pq::Planes16 op;
  for (int p = 0; p < 3; ++p) {
    // The offset is added before the cast, so it counts samples, not bytes: plane 1 starts at
    // sample 2,073,600, which is byte 4,147,200.
    ip.data[p] = reinterpret_cast<const std::uint8_t*>(in.data() + static_cast<std::size_t>(p) * w * h);
    op.data[p] = reinterpret_cast<std::uint8_t*>(out.data() + static_cast<std::size_t>(p) * w * h);
    // Strides are in bytes: 1920 samples * 2 = 3840, with no padding between rows.
    ip.stride[p] = op.stride[p] = static_cast<std::size_t>(w) * 2;
  }
  pq::PqStageConfig cfg;
  cfg.thread_limit = threads;
  pq::convert_frame(op, ip, w, h, cfg);  // tables built, caches warm
  auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) pq::convert_frame(op, ip, w, h, cfg);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / frames;
}

// ---- Playout bin against launch text --------------------------------------------

struct Case {
  const char* name;
  // Read by the bin run only; the launch run takes everything from the text below, so the two must
  // describe the same output.
  oc::DecklinkOutputConfig config;
  std::string launch;  // the same elements from launch text; empty: bin only
};

// The tee plays before a branch is attached to it; without allow-not-linked=true it would return a
// not-linked error and stop the source. run_case finds it by the name vt.
const char* kSource =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=1920,height=1080,framerate=25/1,"
    "colorimetry=bt709 ! tee name=vt allow-not-linked=true";

// raw and card_format must describe the same pixel layout, as UYVY and 8bit-yuv do, because the
// caps filter fixes the format that reaches the sink. run_case looks the sink up by the name card.
std::string launch_for(const std::string& raw, const std::string& card_format, const std::string& colorimetry) {
  // The first queue holds 10 pictures (400 ms at 25 fps) and drops old ones when full, so the
  // source is not held up; the second is not leaky and blocks instead. capssetter replaces only
  // the colorimetry field and keeps the other caps. ts-offset is in nanoseconds, here 150 ms.
  return "queue max-size-buffers=10 max-size-bytes=0 max-size-time=0 leaky=downstream ! capssetter join=true "
         "replace=false caps=\"video/x-raw,colorimetry=" +
         colorimetry +
         "\" ! videoconvert n-threads=4 ! videoscale ! "
         "videorate skip-to-first=true drop-only=false ! video/x-raw,format=" +
         raw + ",width=1920,height=1080,framerate=25/1,pixel-aspect-ratio=1/1,interlace-mode=progressive,colorimetry=" +
         colorimetry +
         " ! queue max-size-buffers=16 max-size-bytes=0 max-size-time=0 ! decklinkvideosink name=card "
         "mode=1080p25 video-format=" +
         card_format +
         " sync=true async=false qos=false max-lateness=-1 "
         "ts-offset=150000000";
}

// Runs on the streaming thread while run_case sleeps, hence the atomic counter. Returning OK lets
// the buffer through and keeps the probe installed.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<long>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// One case in this (child) process; returns the frames the card took.
long run_case(const Case& c, bool use_bin, int seconds) {
  // GStreamer starts in the child, after main has set GST_PLUGIN_PATH, so that the plug-in scan
  // sees that directory.
  gst_init(nullptr, nullptr);
  GstElement* pipe = gst_parse_launch(kSource, nullptr);
  GstElement* tee = gst_bin_get_by_name(GST_BIN(pipe), "vt");
  // The source is playing before either branch is attached, so the bin and the launch text both
  // join a running tee.
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  gst_element_get_state(pipe, nullptr, nullptr, 5 * GST_SECOND);
  std::atomic<long> frames{0};
  GstElement* card = nullptr;
  if (use_bin) {
    auto a = oc::add_decklink_output_consumer(pipe, tee, nullptr, c.config, "[BENCH]", "bench");
    if (!a) {
      std::fprintf(stderr, "Error: %s\n", a.error().full_text().c_str());
      std::exit(1);
    }
    card = gst_bin_get_by_name(GST_BIN(a->sink_bin.get()), "decklinkvideosink_bench");
    oc::register_decklink_output(std::move(a->registration));
  } else {
    GError* err = nullptr;
    // TRUE makes ghost pads for the unlinked pads, which gives the new bin the "sink" pad that is
    // linked below.
    GstElement* out = gst_parse_bin_from_description(c.launch.c_str(), TRUE, &err);
    if (!out) {
      std::fprintf(stderr, "Error: %s\n", err ? err->message : "launch text");
      std::exit(1);
    }
    gst_bin_add(GST_BIN(pipe), out);
    // The new bin has to reach the pipeline's state before it is linked. Linked first, it would be
    // handed buffers while its pads are still inactive, and the flow error would travel back to
    // the source.
    gst_element_sync_state_with_parent(out);
    GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
    GstPad* in = gst_element_get_static_pad(out, "sink");
    gst_pad_link(tp, in);
    gst_object_unref(tp);
    gst_object_unref(in);
    card = gst_bin_get_by_name(GST_BIN(out), "card");
  }
  GstPad* cp = gst_element_get_static_pad(card, "sink");
  // Bin and launch text are counted at the same place, the card's own sink pad, so pictures
  // dropped earlier in the chain are left out.
  gst_pad_add_probe(cp, GST_PAD_PROBE_TYPE_BUFFER, count, &frames, nullptr);
  gst_object_unref(cp);
  gst_object_unref(card);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before the shutdown, so that buffers arriving during it do not count.
  const long taken = frames.load();
  // Stops the streaming threads before the function returns; the probe holds the address of the
  // local frames counter.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(tee);
  gst_object_unref(pipe);
  return taken;
}

struct Figures {
  double cpu = 0;
  long frames = 0;
  // cpu is in seconds: 1.5 s over 150 frames gives 10 ms. A run without frames gives 0 instead of
  // dividing by zero.
  double ms_per_frame() const { return frames > 0 ? 1000.0 * cpu / static_cast<double>(frames) : 0.0; }
};

Figures measure(const Case& c, bool use_bin, int seconds) {
  auto r = zentor::bench::run_in_child([&] { return run_case(c, use_bin, seconds); });
  Figures f;
  f.cpu = r.cpu;
  f.frames = r.result;
  return f;
}

// Goes through the JSON parser, so the bench's settings meet the same checks as parsed ones.
// update adds the three colour keys and leaves the first three as they are. It runs in the parent,
// so a refused setting ends the bench before a playout child starts.
oc::DecklinkOutputConfig config(const char* encoding, int depth, bool pq) {
  nlohmann::json s{{"pixelEncoding", encoding}, {"bitDepth", depth}, {"mode", "1080p25"}};
  if (pq) s.update({{"colorPrimaries", "smpte432"}, {"colorTransfer", "smpte2084"}, {"colorMatrix", "bt2020nc"}});
  auto c = oc::parse_decklink_output_config(s);
  if (!c) {
    std::fprintf(stderr, "Error: %s\n", c.error().full_text().c_str());
    std::exit(1);
  }
  return *c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--seconds") {
      o.seconds = v;
    } else if (k == "--rounds") {
      // At least one round is needed, since the median indexes into the results; atoi gives 0 for
      // text that is not a number.
      o.rounds = std::max(v, 1);
    } else if (k == "--frames") {
      o.frames = v;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds R] [--frames N]\n", argv[0]);
      return 1;
    }
  }
  // The stand-in card, and lock files of this run only.
  setenv("GST_PLUGIN_PATH", zentor::standins::decklink::plugin_dir(), 1);
  // An array, not a pointer to a literal: mkdtemp writes the final name over the X characters.
  char tmp[] = "/tmp/bench-decklink-XXXXXX";
  if (mkdtemp(tmp)) setenv("TMPDIR", tmp, 1);

  const unsigned cores = oc::DecklinkRuntime::available_parallelism();
  const unsigned bands = std::min(cores, 8u);
  std::printf("PQ primaries conversion, 1920x1080 Y444_16LE, %d frames (%u cores)\n", o.frames, cores);
  const double one = pq_ms_per_frame(1, o.frames);
  // 2.0736 is 1920 * 1080 in megapixels. At 20 ms per frame this prints 50 fps and 103.7 Mpx/s.
  std::printf("  1 thread:      %7.2f ms/frame  %6.1f fps  %6.1f Mpx/s\n", one, 1000.0 / one, 2.0736 * 1000.0 / one);
  std::vector<unsigned> counts;
  // Powers of two below the limit, then the limit itself: 8 gives 2, 4, 8; 6 gives 2, 4, 6; a
  // single core gives no further rows.
  for (unsigned b = 2; b < bands; b *= 2) counts.push_back(b);
  if (bands > 1) counts.push_back(bands);
  for (unsigned b : counts) {
    const double t = pq_ms_per_frame(b, o.frames);
    std::printf("  %u row bands:  %7.2f ms/frame  %6.1f fps  %6.1f Mpx/s  (speed-up %.2fx)\n", b, t, 1000.0 / t,
                2.0736 * 1000.0 / t, one / t);
  }
  std::printf("\nPlayout bin vs the same elements from launch text, live 1080p25 source, %d s per case, median of %d\n",
              o.seconds, o.rounds);
  const Case cases[] = {
      {"UYVY 8-bit", config("ycbcr422", 8, false), launch_for("UYVY", "8bit-yuv", "bt709")},
      {"v210 10-bit", config("ycbcr422", 10, false), launch_for("v210", "10bit-yuv", "bt709")},
      {"v210 10-bit, P3-D65 PQ (CPU primaries stage)", config("ycbcr422", 10, true), ""},
  };
  // Works on a copy and returns one whole run, so the printed frame count belongs to the printed
  // CPU figure. An even count takes the upper middle: 4 runs give index 2.
  auto median = [](std::vector<Figures> v) {
    std::sort(v.begin(), v.end(),
              [](const Figures& a, const Figures& b) { return a.ms_per_frame() < b.ms_per_frame(); });
    return v[v.size() / 2];
  };
  for (const Case& c : cases) {
    std::vector<Figures> bins, launches;
    for (int r = 0; r < o.rounds; ++r) {
      bins.push_back(measure(c, true, o.seconds));
      if (!c.launch.empty()) launches.push_back(measure(c, false, o.seconds));
    }
    const Figures bin = median(bins);
    std::printf("  %-44s bin:    %6.2f ms CPU/frame (%ld frames)\n", c.name, bin.ms_per_frame(), bin.frames);
    if (launches.empty()) continue;
    const Figures launch = median(launches);
    // The ratio is taken between the two medians, not as a median of per-round ratios.
    std::printf("  %-44s launch: %6.2f ms CPU/frame (%ld frames)  ratio bin/launch %.3f\n", "", launch.ms_per_frame(),
                launch.frames, bin.ms_per_frame() / launch.ms_per_frame());
  }
  std::filesystem::remove_all(tmp);
  return 0;
}
