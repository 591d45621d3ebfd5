// Per-frame cost of tessikconvert at 1920x1080 RGBA through
// appsrc ! glupload ! tessikconvert ! gldownload ! appsink, next to
// OpenColorIO's CPU processor on the same frames.
//
//   tessik_bench [frames]      (default 30)
#include <OpenColorIO/OpenColorIO.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>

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
  return 0;
}
