// Verification chart figures.
//
// The chart source (a live app source and its pacing thread) fills and
// pushes 1920x1080 frames at 50 fps into a fakesink, in each of its four
// packings; the reference is videotestsrc drawing 100% colour bars (vertical
// columns, like the chart) live in the same format, size and rate. Each case
// runs in a child process of its own, chart and reference alternating for a
// few rounds (the machine may be shared). Reported: the median CPU
// milliseconds per frame and the chart/videotestsrc ratio.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "child_cpu.h"
#include "zentor/decklink/pixel_verify.h"

namespace pv = zentor::decklink_pixel_verify;
using Json = nlohmann::json;

namespace {

// Compares the CPU cost of a live chart source with that of videotestsrc, one row of a format
// table at a time. run_chart and run_reference each build a pipeline ending in a fakesink named
// "out" and hand it to play, which counts buffers with a pad probe, waits for the end of stream
// and frees the pipeline. main gathers CPU seconds and frame counts from the children over the
// rounds and prints the medians and their ratio.
constexpr int kWidth = 1920, kHeight = 1080, kRate = 50;

struct Format {
  const char* name;  // caps format
  pv::ChartFormat chart;
  const char* encoding;
  // Bit depth of the case, not of the container: RGBA64_LE has 16-bit components but goes with
  // depth 12.
  int depth;
};

// Describes the case as JSON and has parse_case turn it into the typed form. A refusal exits the
// process, which here is the child, because run_chart is called inside run_in_child.
pv::PixelVerifyCase chart_case(const Format& f, int frames) {
  const bool packed = f.chart == pv::ChartFormat::V210;
  Json c{{"caseId", "bench"},
         {"deviceNumber", 0},
         {"mode", "1080p50"},
         {"pixelEncoding", f.encoding},
         {"bitDepth", f.depth},
         {"width", kWidth},
         {"height", kHeight},
         {"framerate", std::to_string(kRate) + "/1"},
         {"frames", frames},
         {"input", {{"matrix", "bt709"}, {"range", packed ? "limited" : "full"}}},
         {"output", {{"matrix", "bt709"}, {"range", "limited"}}},
         {"patches", Json::array()}};
  // Seven bars and black, as the reference draws.
  const int bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    // y climbs from 64 to 764 in steps of 100, inside the 10-bit limited range of 64 to 940, with
    // cb and cr at the neutral 512; r, g and b carry the bar's colour. For i = 1 that gives "bar1"
    // with y 164 and RGB 1, 1, 0, which is yellow.
    c["patches"].push_back({{"id", "bar" + std::to_string(i)},
                            {"y", 64 + 100 * i},
                            {"cb", 512},
                            {"cr", 512},
                            {"r", bars[i][0]},
                            {"g", bars[i][1]},
                            {"b", bars[i][2]}});
  }
  if (packed) c["chartFormat"] = "v210";
  auto parsed = pv::parse_case(c);
  if (!parsed) {
    std::fprintf(stderr, "Error: %s\n", parsed.error().full_text().c_str());
    std::exit(1);
  }
  return *parsed;
}

// Runs on the streaming thread while play waits on the bus, hence the atomic counter. Returning OK
// lets the buffer go on to the sink.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<long>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// Runs `pipeline` (its sink named "out") until end of stream; frames taken.
long play(GstElement* pipeline, const std::function<void()>& started) {
  // The probe holds a pointer to this local, so the pipeline must reach the NULL state, which ends
  // its streaming threads, before the function returns.
  std::atomic<long> frames{0};
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad* pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, &frames, nullptr);
  gst_object_unref(pad);
  gst_object_unref(out);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  started();
  GstBus* bus = gst_element_get_bus(pipeline);
  // Without a message in 60 s the wait ends with a null msg and the count so far is returned. The
  // default 150 frames at 50 fps take about 3 s.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    std::fprintf(stderr, "Error: the pipeline failed\n");
    std::exit(1);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Drops the caller's reference: play takes over the pipeline, and callers must not use it
  // afterwards.
  gst_object_unref(pipeline);
  return frames.load();
}

long run_chart(const Format& f, int frames) {
  auto source = pv::build_chart_source(chart_case(f, frames), f.chart, static_cast<std::uint64_t>(frames));
  if (!source) {
    std::fprintf(stderr, "Error: %s\n", source.error().full_text().c_str());
    std::exit(1);
  }
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", "out");
  // The sink does not wait on the clock, so the pace comes from the source alone.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), GST_ELEMENT(gst_object_ref(source->element())), sink, nullptr);
  gst_element_link(source->element(), sink);
  // play calls this after it has asked for PLAYING, so the source starts pushing into a pipeline
  // that is already being brought up.
  const long taken = play(pipeline, [&] { source->start(); });
  source->stop();
  return taken;
}

long run_reference(const Format& f, int frames) {
  const bool packed = f.chart == pv::ChartFormat::V210;
  // num-buffers brings the end of stream that play waits for, is-live holds the source to the
  // frame rate, and the name "out" is how play finds the sink. The colorimetry follows the
  // packing: bt709 for v210, sRGB for the RGB formats.
  const std::string text = "videotestsrc is-live=true pattern=smpte100 num-buffers=" + std::to_string(frames) +
                           " ! video/x-raw,format=" + f.name + ",width=" + std::to_string(kWidth) +
                           ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kRate) +
                           "/1,pixel-aspect-ratio=1/1,colorimetry=" + (packed ? "bt709" : "sRGB") +
                           " ! fakesink name=out sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &err);
  if (!pipeline) {
    std::fprintf(stderr, "Error: %s\n", err ? err->message : "launch text");
    std::exit(1);
  }
  return play(pipeline, [] {});
}

struct Figures {
  double cpu = 0;
  long frames = 0;
  // CPU seconds to milliseconds per frame: 0.6 s over 150 frames gives 4 ms. A run that took no
  // frames yields 0 instead of a division by zero.
  double ms_per_frame() const { return frames > 0 ? 1000.0 * cpu / static_cast<double>(frames) : 0.0; }
};

// Takes a copy to sort and returns a whole round, so the frame count printed belongs to the same
// run as the time. Three rounds pick index 1; four pick index 2, the upper of the middle pair. The
// vector must not be empty, which the lower limit of 1 on rounds ensures.
Figures median(std::vector<Figures> v) {
  std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.ms_per_frame() < b.ms_per_frame(); });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 150, rounds = 3;
  // Options are read in pairs, so a last flag without a value is ignored. Text that atoi reads as
  // 0 becomes 1 through std::max.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--frames") {
      frames = std::max(v, 1);
    } else if (k == "--rounds") {
      rounds = std::max(v, 1);
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--rounds R]\n", argv[0]);
      return 1;
    }
  }
  const Format formats[] = {
      {"RGBA", pv::ChartFormat::Rgba8, "rgb444", 8},
      {"RGB10A2_LE", pv::ChartFormat::Rgb10a2, "rgb444", 10},
      {"RGBA64_LE", pv::ChartFormat::Rgba16, "rgb444", 12},
      {"v210", pv::ChartFormat::V210, "ycbcr422", 10},
  };
  // Once, before the children fork: their CPU time is the run's alone.
  gst_init(nullptr, nullptr);
  std::printf("Chart source vs videotestsrc (100%% bars), live %dx%d@%d, %d frames per case, median of %d\n", kWidth,
              kHeight, kRate, frames, rounds);
  for (const Format& f : formats) {
    std::vector<Figures> charts, refs;
    for (int r = 0; r < rounds; ++r) {
      auto c = zentor::bench::run_in_child([&] { return run_chart(f, frames); });
      charts.push_back({c.cpu, c.result});
      auto t = zentor::bench::run_in_child([&] { return run_reference(f, frames); });
      refs.push_back({t.cpu, t.result});
    }
    const Figures chart = median(charts), ref = median(refs);
    std::printf("  %-11s chart: %6.3f ms CPU/frame (%ld frames)  videotestsrc: %6.3f ms CPU/frame (%ld frames)  "
                "ratio %.3f\n",
                f.name, chart.ms_per_frame(), chart.frames, ref.ms_per_frame(), ref.frames,
                chart.ms_per_frame() / ref.ms_per_frame());
  }
  return 0;
}
