// Cost of tessikconvert at 1920x1080 RGBA through
// appsrc ! glupload ! tessikconvert ! gldownload ! appsink, next to
// OpenColorIO's CPU processor on the same frames: first one frame at a
// time (latency of each stage), then streaming (frames pushed while earlier
// ones are still in the pipeline) against the 8-bit CPU processor on one
// thread and on every core. Throughput and the CPU time spent per frame are
// both shown: GL here runs on llvmpipe, in software, on the same cores.
//
//   tessik_bench [frames]      (default 30)
#include <OpenColorIO/OpenColorIO.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tessik_test_support.h"

namespace OCIO = OCIO_NAMESPACE;
using namespace tessik_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

std::vector<uint8_t> frame() {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[(size_t(y) * kW + x) * 4];
      p[0] = uint8_t(x * 255 / (kW - 1));
      p[1] = uint8_t(y * 255 / (kH - 1));
      p[2] = uint8_t((x + y) & 0xFF);
      p[3] = 255;
    }
  }
  return px;
}

// Milliseconds per frame through the GL pipeline; negative on failure.
double gl_ms_per_frame(const std::string& props, const std::vector<uint8_t>& px, int frames) {
  Pipeline p("RGBA", kW, kH, props, "RGBA");
  if (!p.ok() || !p.process(px)) return -1;  // first frame builds the shader
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (!p.process(px)) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

double cpu_ms_per_frame(const OCIO::ConstProcessorRcPtr& proc, OCIO::BitDepth depth, const std::vector<uint8_t>& px,
                        int frames) {
  auto cpu = proc->getOptimizedCPUProcessor(depth, depth, OCIO::OPTIMIZATION_DEFAULT);
  std::vector<uint8_t> work8;
  std::vector<float> workf;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    if (depth == OCIO::BIT_DEPTH_UINT8) {
      work8 = px;
      OCIO::PackedImageDesc img(work8.data(), kW, kH, 4, OCIO::BIT_DEPTH_UINT8, 1, 4, kW * 4);
      cpu->apply(img);
    } else {
      workf.resize(px.size());
      for (size_t k = 0; k < px.size(); ++k) workf[k] = px[k] / 255.0f;
      OCIO::PackedImageDesc img(workf.data(), kW, kH, 4);
      cpu->apply(img);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// Process CPU time (user + system) in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double fps = -1;             // frames per second of wall time
  double cpu_ms_per_frame = 0;  // CPU time of the whole process per frame
};

// Measures `run` (which handles `frames` frames): wall and CPU time.
template <typename Run>
Rate measure(int frames, Run run) {
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (!run()) return {};
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {frames / wall, (cpu_seconds() - cpu0) * 1000.0 / frames};
}

// The GL pipeline streaming: one thread pushes frames as fast as the
// pipeline takes them (a bounded appsrc queue), this one pulls them.
Rate gl_streaming(const std::string& props, const std::vector<uint8_t>& px, int frames) {
  headless_display();
  const std::string desc = fmt::format(
      "appsrc name=src format=time block=true max-bytes={} "
      "caps=video/x-raw,format=RGBA,width={},height={},framerate=25/1 ! glupload ! tessikconvert {} ! "
      "video/x-raw(memory:GLMemory),format=RGBA ! gldownload ! video/x-raw,format=RGBA ! "
      "appsink name=sink sync=false max-buffers=4",
      px.size() * 4, kW, kH, props);
  GError* error = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &error);
  if (error) {
    g_clear_error(&error);
    if (pipe) gst_object_unref(pipe);
    return {};
  }
  GstBus* bus = gst_element_get_bus(pipe);
  gst_bus_set_sync_handler(bus, answer_gl_context, nullptr, nullptr);
  gst_object_unref(bus);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  auto push = [&](int i) {
    GstBuffer* buf = gst_buffer_new_memdup(px.data(), px.size());
    GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(i) * GST_SECOND / 25;
    GST_BUFFER_DURATION(buf) = GST_SECOND / 25;
    return gst_app_src_push_buffer(GST_APP_SRC(src), buf) == GST_FLOW_OK;
  };
  auto pull = [&] {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
    if (!sample) return false;
    gst_sample_unref(sample);
    return true;
  };
  Rate r;
  // The first frame builds the shader; it is not counted.
  if (push(0) && pull()) {
    r = measure(frames, [&] {
      std::atomic<bool> pushed{true};
      std::thread pusher([&] {
        for (int i = 1; i <= frames && pushed; ++i) pushed = push(i);
      });
      int got = 0;
      while (got < frames && pull()) ++got;
      pushed = false;
      pusher.join();
      return got == frames;
    });
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return r;
}

// The 8-bit CPU processor on whole frames, with the rows of each frame
// split among `threads` threads.
Rate cpu8(const OCIO::ConstProcessorRcPtr& proc, const std::vector<uint8_t>& px, int frames, int threads) {
  auto cpu = proc->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_UINT8, OCIO::BIT_DEPTH_UINT8, OCIO::OPTIMIZATION_DEFAULT);
  std::vector<uint8_t> work = px;
  return measure(frames, [&] {
    for (int f = 0; f < frames; ++f) {
      std::vector<std::thread> band;
      const int rows = (kH + threads - 1) / threads;
      for (int t = 0; t < threads; ++t) {
        const int y0 = t * rows, h = std::min(rows, kH - y0);
        if (h <= 0) break;
        band.emplace_back([&, y0, h] {
          OCIO::PackedImageDesc img(work.data() + size_t(y0) * kW * 4, kW, h, 4, OCIO::BIT_DEPTH_UINT8, 1, 4, kW * 4);
          cpu->apply(img);
        });
      }
      for (auto& b : band) b.join();
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  g_setenv("GST_PLUGIN_PATH", TESSIK_PLUGIN_DIR, FALSE);
  g_setenv("GST_GL_API", "opengl3", FALSE);
  // The colour processor's progress lines would bury the figures.
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                    [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  TempDir dir;
  const std::string cube = dir.file("grade.cube", cube_lut(33, [](const float* in, float* out) {
                                      for (int c = 0; c < 3; ++c) out[c] = in[c] * in[c] * 0.9f + 0.05f;
                                    }));
  const std::string config = dir.file("config.ocio", test_config(cube));
  auto ocio = OCIO::Config::CreateFromFile(config.c_str());
  const auto px = frame();

  fmt::print("tessikconvert at {}x{} RGBA, {} frames each (upload + transform + download per frame)\n", kW, kH,
             frames);
  const double base = gl_ms_per_frame("identity=true", px, frames);
  fmt::print("{:<34} {:>9} {:>8} {:>10} {:>10} {:>11}\n", "transform", "GL ms", "GL fps", "CPU8 ms", "CPUf ms",
             "fps GL/CPUf");
  fmt::print("{:<34} {:>9.2f} {:>8.1f}\n", "identity (copy pass, baseline)", base, 1000.0 / base);
  struct Case {
    const char* name;
    std::string props;
    const char* src;
    const char* dst;
  };
  const Case cases[] = {
      {"colour space linear->srgb", "config=" + config + " src=linear dst=srgb", "linear", "srgb"},
      {"colour space, baked 33", "config=" + config + " src=linear dst=srgb bake=true", "linear", "srgb"},
      {"3D LUT colour space", "config=" + config + " src=linear dst=graded", "linear", "graded"},
  };
  for (const auto& c : cases) {
    const double gl = gl_ms_per_frame(c.props, px, frames);
    auto proc = ocio->getProcessor(c.src, c.dst);
    const double cpu8 = cpu_ms_per_frame(proc, OCIO::BIT_DEPTH_UINT8, px, frames);
    const double cpuf = cpu_ms_per_frame(proc, OCIO::BIT_DEPTH_F32, px, frames);
    if (gl < 0) {
      fmt::print("{:<34} {:>9}\n", c.name, "failed");
      continue;
    }
    fmt::print("{:<34} {:>9.2f} {:>8.1f} {:>10.2f} {:>10.2f} {:>11.2f}\n", c.name, gl, 1000.0 / gl, cpu8, cpuf,
               cpuf / gl);
    fmt::print("{:<34} {:>9.2f}\n", "  of which the transform (GL - base)", gl - base);
  }

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  fmt::print("\nstreaming, {} frames each: frames per second / process CPU ms per frame (load {:.2f} on {} CPUs)\n",
             frames, load, cores);
  fmt::print("{:<34} {:>14} {:>14} {:>18}\n", "transform", "GL pipeline", "CPU8 1 thread",
             fmt::format("CPU8 {} threads", cores));
  auto cell = [](const Rate& r) {
    return r.fps < 0 ? std::string("failed") : fmt::format("{:6.1f} /{:6.1f}", r.fps, r.cpu_ms_per_frame);
  };
  for (const auto& c : cases) {
    auto proc = ocio->getProcessor(c.src, c.dst);
    const Rate gl = gl_streaming(c.props, px, frames);
    const Rate one = cpu8(proc, px, frames, 1);
    const Rate all = cpu8(proc, px, frames, cores);
    fmt::print("{:<34} {:>14} {:>14} {:>18}\n", c.name, cell(gl), cell(one), cell(all));
  }
  return 0;
}
