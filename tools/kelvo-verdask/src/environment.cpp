/*
 * Connects the program to the real machine: Environment::real fills its slots with the steady
 * clock, thread sleep, the standard streams, the inspector's probes and real pipeline sessions.
 * The monitor it creates adapts the inspector library to the Monitor interface and lets CPU
 * readings close together share one measurement.
 */
#include "kelvo_verdask/environment.h"

#include <iostream>
#include <optional>
#include <thread>

#include "kelvo/inspector/codecs.h"
#include "kelvo/inspector/health.h"
#include "kelvo/inspector/monitor.h"

namespace kelvo_verdask {
namespace monitor {
namespace {

// CPU usage is measured between two refreshes; readings taken in quick
// succession (a step's verdict, its record and its health grade) share
// one measurement instead of measuring a few microseconds of nothing.
constexpr auto kMinCpuInterval = std::chrono::milliseconds(200);

class InspectorMonitor final : public Monitor {
 public:
  explicit InspectorMonitor(std::unique_ptr<ins::SystemMonitor> m) : m_(std::move(m)) {}
  ins::SystemInfo system_info() const override { return m_->system_info(); }
  std::vector<ins::GpuInfo> gpus() const override { return m_->gpus(); }
  ins::CpuUsage cpu_usage() override {
    const auto now = std::chrono::steady_clock::now();
    // The first call has no stored reading and measures. After that, a call 150 ms after the last
    // measurement gets the stored value and one at 200 ms measures anew. The age counts from the
    // measurement and not from the last call, so frequent callers can't keep an old value alive.
    if (!last_cpu_ || now - last_cpu_at_ >= kMinCpuInterval) {
      last_cpu_ = m_->cpu_usage();
      last_cpu_at_ = now;
    }
    return *last_cpu_;
  }
  ins::MemoryUsage memory_usage() override { return m_->memory_usage(); }
  std::vector<ins::GpuUsage> gpu_usage() override { return m_->gpu_usage(); }
  ins::SystemSnapshot snapshot() override {
    ins::SystemSnapshot s;
    s.taken_at = std::chrono::steady_clock::now();
    // Goes through the caching method above, so a snapshot taken just after a reading carries the
    // same CPU figure.
    s.cpu = cpu_usage();
    s.memory = memory_usage();
    s.gpus = gpu_usage();
    return s;
  }
  ins::HealthReport health_check() override { return ins::assess(snapshot(), m_->gpus()); }

 private:
  std::unique_ptr<ins::SystemMonitor> m_;
  std::optional<ins::CpuUsage> last_cpu_;
  std::chrono::steady_clock::time_point last_cpu_at_{};
};

}  // namespace

Result<std::unique_ptr<Monitor>> create_system_monitor() {
  auto made = ins::SystemMonitor::create();
  // The library's error becomes a VerdaskError here, so callers deal with one error type.
  if (!made) return VerdaskError::inspector(made.error().message());
  return std::unique_ptr<Monitor>(std::make_unique<InspectorMonitor>(std::move(made.value())));
}

}  // namespace monitor

Environment Environment::real() {
  Environment env;
  // Raw pointers are enough, because the standard streams live as long as the program.
  env.out = &std::cout;
  env.err = &std::cerr;
  env.in = &std::cin;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  env.make_monitor = [] { return monitor::create_system_monitor(); };
  env.make_session = [](std::uint32_t id, std::string description) -> std::unique_ptr<session::Session> {
    return std::make_unique<session::PipelineSession>(id, std::move(description));
  };
  env.probe_encoders = [] { return kelvo::inspector::probe_encoders(); };
  env.probe_decoders = [] { return kelvo::inspector::probe_decoders(); };
  return env;
}

}  // namespace kelvo_verdask
