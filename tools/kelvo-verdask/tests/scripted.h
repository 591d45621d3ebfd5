// Scripted stand-ins for the machine in orchestrator, cool-down and profile
// tests: a monitor whose readings the test decides, sessions whose frame
// rates and failures the test decides, and a clock that only moves when the
// code under test sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/inspector/health.h"
#include "kelvo_verdask/environment.h"

namespace kelvo_verdask::testing {

namespace ins = kelvo::inspector;

// A calm machine: 10 % CPU, 16 GiB with half free, no swap, no GPU.
inline ins::SystemSnapshot calm_reading() {
  ins::SystemSnapshot s;
  s.cpu.total_percent = 10.0f;
  s.cpu.per_core_percent = {10.0f, 10.0f};
  s.memory.total_bytes = 16ull << 30;
  s.memory.available_bytes = 8ull << 30;
  s.memory.used_bytes = 8ull << 30;
  s.memory.usage_percent = 50.0f;
  return s;
}

class ScriptedMonitor final : public monitor::Monitor {
 public:
  // `reading` is asked for every reading; the health grade is the
  // inspector's own grading of it.
  std::function<ins::SystemSnapshot()> reading = calm_reading;
  std::vector<ins::GpuInfo> detected;
  int snapshots = 0;

  ins::SystemInfo system_info() const override {
    ins::SystemInfo i;
    i.cpu.brand = "Scripted CPU";
    i.cpu.physical_cores = 4;
    i.cpu.threads = 8;
    i.gpus = detected;
    i.total_memory_bytes = 16ull << 30;
    return i;
  }
  std::vector<ins::GpuInfo> gpus() const override { return detected; }
  ins::CpuUsage cpu_usage() override { return reading().cpu; }
  ins::MemoryUsage memory_usage() override { return reading().memory; }
  std::vector<ins::GpuUsage> gpu_usage() override { return reading().gpus; }
  ins::SystemSnapshot snapshot() override {
    ++snapshots;
    return reading();
  }
  ins::HealthReport health_check() override { return ins::assess(reading(), detected); }
};

// What the test decides about one session.
struct SessionScript {
  bool start_ok = true;
  config::SessionState state = config::SessionState::Running;
  double avg_fps = 25.0;
  std::vector<std::string> errors;
};

// Everything the scripted sessions of one run did, in order.
struct SessionLog {
  std::vector<std::string> events;  // "start 1", "stop 1", "sleep 250ms", ...
  std::vector<std::string> descriptions;
  // Decides each session's behaviour, at every look, by its launch number
  // (from 1, over the whole test), the number of sessions running now and
  // its description; the default is a healthy session.
  std::function<SessionScript(std::uint32_t launch, std::uint32_t running, const std::string& description)> script =
      [](std::uint32_t, std::uint32_t, const std::string&) { return SessionScript{}; };
  std::uint32_t launched = 0;
  std::uint32_t running = 0;
};

class ScriptedSession final : public session::Session {
 public:
  ScriptedSession(std::shared_ptr<SessionLog> log, std::uint32_t id, std::uint32_t launch, std::string description)
      : log_(std::move(log)), id_(id), launch_(launch), description_(std::move(description)) {}
  bool start() override {
    log_->events.push_back("start " + std::to_string(id_));
    ++log_->running;
    running_ = true;
    if (current().start_ok) return true;
    stop();
    return false;
  }
  config::SessionMetrics get_metrics() const override {
    const SessionScript s = current();
    config::SessionMetrics m;
    m.session_id = id_;
    m.avg_fps = s.avg_fps;
    m.fps = s.avg_fps;
    m.errors = s.errors;
    m.state = s.start_ok ? s.state : config::SessionState::Failed;
    if (m.state == config::SessionState::Running && !running_) m.state = config::SessionState::Stopped;
    return m;
  }
  void stop() override {
    if (!running_) return;
    running_ = false;
    --log_->running;
    log_->events.push_back("stop " + std::to_string(id_));
  }
  ~ScriptedSession() override { stop(); }

 private:
  SessionScript current() const { return log_->script(launch_, log_->running, description_); }
  std::shared_ptr<SessionLog> log_;
  std::uint32_t id_;
  std::uint32_t launch_;
  std::string description_;
  bool running_ = false;
};

// A scripted environment: output captured in `out` and `err`, a fake clock,
// the scripted monitor and sessions, and the probes' fixed answers.
struct Scripted {
  std::ostringstream out, err;
  std::istringstream in;
  std::shared_ptr<SessionLog> sessions = std::make_shared<SessionLog>();
  ScriptedMonitor* monitor = nullptr;  // the last monitor made
  std::function<void(ScriptedMonitor&)> setup_monitor = [](ScriptedMonitor&) {};
  Environment::Instant clock{};
  std::vector<ins::EncoderCapability> encoders;
  std::vector<ins::DecoderCapability> decoders;
  bool log_sleeps = true;

  Environment env() {
    Environment e;
    e.out = &out;
    e.err = &err;
    e.in = &in;
    e.now = [this] { return clock; };
    e.sleep = [this](Environment::Duration d) {
      clock += d;
      if (log_sleeps)
        sessions->events.push_back(
            "sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
    };
    e.make_monitor = [this]() -> Result<std::unique_ptr<monitor::Monitor>> {
      auto m = std::make_unique<ScriptedMonitor>();
      setup_monitor(*m);
      monitor = m.get();
      return std::unique_ptr<monitor::Monitor>(std::move(m));
    };
    e.make_session = [log = sessions](std::uint32_t id, std::string description) -> std::unique_ptr<session::Session> {
      log->descriptions.push_back(description);
      ++log->launched;
      return std::make_unique<ScriptedSession>(log, id, log->launched, std::move(description));
    };
    e.probe_encoders = [this] { return ins::Outcome<std::vector<ins::EncoderCapability>>(encoders); };
    e.probe_decoders = [this] { return ins::Outcome<std::vector<ins::DecoderCapability>>(decoders); };
    return e;
  }
};

inline ins::CodecCapability capability(const char* id, const char* element, const char* codec, const char* vendor,
                                       ins::AccelKind accel) {
  ins::CodecCapability c;
  c.id = id;
  c.element = element;
  c.codec = codec;
  c.vendor = vendor;
  c.accel = accel;
  return c;
}

}  // namespace kelvo_verdask::testing
