/*
 * Runs the stress test: it adds sessions step by step, lets them settle, and stops at the first
 * step that fails, slows down or overloads the machine. run prepares the report, the baseline and
 * the pipeline descriptions; in each step it starts the new sessions, has evaluate judge all of
 * them, and stores what build_step records. Earlier sessions keep running, so a step measures the
 * combined load of everything started so far. The last step judged ok gives the result. The
 * summary, the stopping of the sessions and the cool-down follow in that order, with one monitor
 * serving the whole run.
 */
#include "kelvo_verdask/orchestrator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "kelvo/inspector/codecs.h"
#include "kelvo_verdask/cooldown.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/report.h"
#include "kelvo_verdask/test_media.h"
#include "kelvo_verdask/text.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::orchestrator {
namespace {

namespace fs = std::filesystem;
namespace ins = kelvo::inspector;
using namespace std::chrono_literals;
using config::SessionState;
using config::TestMode;

constexpr float kGpuEncoderLimit = 95.0f;
constexpr float kCpuLimit = 95.0f;
// The decode limits point in different directions: free memory below 10 percent, used memory at 78
// percent or more, or swap use above 64 MiB each end the ramp.
constexpr double kDecodeFreeMinPercent = 10.0;
constexpr float kDecodeRamLimit = 78.0f;
constexpr std::uint64_t kDecodeSwapLimit = 64ull * 1024 * 1024;
constexpr std::uint32_t kDefaultDecodeCeiling = 64;

using text::join;

// The smallest of the rates, NaN ignored; none when nothing is left.
std::optional<double> min_rate(const std::vector<config::SessionMetrics>& sessions) {
  std::optional<double> best;
  for (const auto& m : sessions) {
    // Were a NaN stored as the best value, later comparisons with it would be false and would hide
    // a slower session.
    if (std::isnan(m.avg_fps)) continue;
    if (!best || m.avg_fps < *best) best = m.avg_fps;
  }
  return best;
}

std::string first_error_or(const config::SessionMetrics& m, const char* fallback) {
  return m.errors.empty() ? std::string(fallback) : m.errors.front();
}

}  // namespace

std::uint32_t decode_session_ceiling(const char* value) {
  // An unset or empty variable gives the default of 64, and so does text that does not parse; a
  // bad setting never stops the run.
  if (!value || !*value) return kDefaultDecodeCeiling;
  const auto parsed = config::parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
  return parsed ? static_cast<std::uint32_t>(*parsed) : kDefaultDecodeCeiling;
}

// Checks run from the most direct sign of trouble to the most general, and the first match is
// returned, so their order decides which reason the user sees. A failed session gives "error", the
// other findings give "degraded", and without a finding the default Evaluation is returned.
Evaluation evaluate(const std::vector<config::SessionMetrics>& sessions, monitor::Monitor& monitor, TestMode mode,
                    bool software, double threshold_fps) {
  // 1. A failed session.
  for (const auto& m : sessions)
    if (m.state == SessionState::Failed) return {"error", first_error_or(m, "Pipeline error")};

  // 2. Stalled sessions.
  const auto stalled = std::count_if(sessions.begin(), sessions.end(), [](const auto& m) { return m.avg_fps == 0.0; });
  // Comes before the frame rate test, which would also catch a rate of 0 but would not say how
  // many sessions stand still. Two stalled out of five read "2/5 sessions at 0 FPS".
  if (stalled > 0) return {"degraded", fmt::format("{}/{} sessions at 0 FPS", stalled, sessions.size())};

  // 3. Frame rate.
  if (const auto low = min_rate(sessions); low && *low < threshold_fps)
    return {"degraded", fmt::format("FPS degraded: min_avg={:.1f} < threshold={:.1f}", *low, threshold_fps)};

  // 4. Memory, decode ramps only.
  if (mode == TestMode::Decode) {
    const ins::MemoryUsage mem = monitor.memory_usage();
    // Avoids a division by zero when no total is reported. With nothing available either, the
    // share is 0 percent, which is under the limit and ends the ramp.
    const double total = mem.total_bytes == 0 ? 1.0 : static_cast<double>(mem.total_bytes);
    const double free_share = 100.0 * static_cast<double>(mem.available_bytes) / total;
    if (free_share < kDecodeFreeMinPercent)
      return {"degraded",
              fmt::format("critical RAM headroom ({:.1f}% free) \u2014 stopping decode ramp", free_share)};
    if (mem.usage_percent >= kDecodeRamLimit)
      return {"degraded", fmt::format("system RAM at {:.0f}% (decode safety limit)", mem.usage_percent)};
    // A machine without swap is skipped, because the share below divides by the total. With 65 MiB
    // used of 8192 MiB the limit is passed and the message reads 1% / 65 MiB.
    if (mem.swap_total_bytes != 0 && mem.swap_used_bytes > kDecodeSwapLimit) {
      const double share = 100.0 * static_cast<double>(mem.swap_used_bytes) / static_cast<double>(mem.swap_total_bytes);
      return {"degraded", fmt::format("swap in use ({:.0f}% / {:.0f} MiB) \u2014 memory pressure", share,
                                      static_cast<double>(mem.swap_used_bytes) / 1048576.0)};
    }
  }

  // 5. GPU encoder load.
  const std::vector<ins::GpuUsage> gpus = monitor.gpu_usage();
  // Whether the first GPU reports its encoder load. The CPU and health checks below depend on it
  // too, as they are stricter when this figure is missing.
  const bool gpu_metrics = !gpus.empty() && gpus.front().encoder_utilization_percent.has_value();
  if (mode != TestMode::Decode && gpu_metrics && *gpus.front().encoder_utilization_percent > kGpuEncoderLimit)
    return {"degraded", fmt::format("GPU encoder utilization at {:.0f}%", *gpus.front().encoder_utilization_percent)};

  // 6. CPU load.
  const float cpu = monitor.cpu_usage().total_percent;
  // A software encoder works on the CPU, so a full CPU is its limit. For the others, high CPU load
  // counts just when there is no encoder figure to judge by: 97 percent CPU with a reported
  // encoder load of 60 percent passes here.
  if (software) {
    if (cpu > kCpuLimit) return {"degraded", fmt::format("CPU at {:.0f}%", cpu)};
  } else if (!gpu_metrics && cpu > kCpuLimit) {
    return {"degraded", fmt::format("CPU at {:.0f}% (no GPU encoder metrics available)", cpu)};
  }

  // 7. System health.
  const ins::HealthReport health = monitor.health_check();
  // Points into health.metrics, so health has to stay alive and unchanged until the messages are
  // collected.
  std::vector<const ins::MetricHealth*> considered;
  ins::HealthLevel level = ins::HealthLevel::Green;
  ins::HealthLevel limit = ins::HealthLevel::Yellow;
  // Encoder load says nothing about a decode run, so those metrics are dropped. The overall grade
  // may include them, so the level is worked out again as the worst of the rest. Yellow is already
  // enough to stop a decode ramp.
  if (mode == TestMode::Decode) {
    for (const auto& m : health.metrics) {
      if (m.metric.find("encoder_utilization") != std::string::npos) continue;
      considered.push_back(&m);
      level = std::max(level, m.level);
    }
  } else {
    for (const auto& m : health.metrics) considered.push_back(&m);
    level = health.overall;
    // With encoder figures available the load was already judged above, so health stops the ramp
    // at Red; without them it stops at Orange. The comparisons rely on the levels rising from
    // Green to Red.
    limit = gpu_metrics ? ins::HealthLevel::Red : ins::HealthLevel::Orange;
  }
  if (level >= limit) {
    std::vector<std::string> messages;
    for (const auto* m : considered)
      if (m->level >= limit) messages.push_back(m->message);
    return {"degraded", fmt::format("System health {}: {}", ins::health_level_display(level), join(messages, "; "))};
  }
  return {};
}

StressTestOrchestrator::StressTestOrchestrator(config::TestConfig cfg, Environment env)
    : cfg_(std::move(cfg)), env_(std::move(env)) {}

config::Snapshot StressTestOrchestrator::snapshot_system(monitor::Monitor& monitor) {
  const ins::CpuUsage cpu = monitor.cpu_usage();
  const ins::MemoryUsage mem = monitor.memory_usage();
  const std::vector<ins::GpuUsage> gpus = monitor.gpu_usage();
  config::Snapshot s;
  s.cpu_percent = cpu.total_percent;
  s.cpu_temp_c = cpu.temperature_celsius;
  s.per_core_cpu = cpu.per_core_percent;
  s.ram_used_mb = static_cast<double>(mem.used_bytes) / 1048576.0;
  s.ram_percent = mem.usage_percent;
  // Just the first GPU is recorded; without one, the field stays empty.
  if (!gpus.empty()) {
    const std::vector<ins::GpuInfo> detected = monitor.gpus();
    const ins::GpuUsage& g = gpus.front();
    config::GpuStats stats;
    // Usage readings carry no vendor or total memory, so both come from the first entry of the
    // detected list. This takes the two lists to begin with the same GPU.
    if (!detected.empty()) stats.vendor = std::string(ins::gpu_vendor_name(detected.front().vendor));
    stats.gpu_util = g.utilization_percent;
    stats.encoder_util = g.encoder_utilization_percent;
    stats.decoder_util = g.decoder_utilization_percent;
    stats.temperature_c = g.temperature_celsius;
    stats.power_w = g.power_draw_watts;
    // Bytes divided by 1048576 are MiB: 8589934592 bytes become 8192.
    if (g.memory_used_bytes) stats.memory_used_mb = static_cast<double>(*g.memory_used_bytes) / 1048576.0;
    if (!detected.empty() && detected.front().memory_bytes)
      stats.memory_total_mb = static_cast<double>(*detected.front().memory_bytes) / 1048576.0;
    s.gpu = std::move(stats);
  }
  return s;
}

config::StepResult StressTestOrchestrator::build_step(std::uint32_t n,
                                                      const std::vector<std::unique_ptr<session::Session>>& sessions,
                                                      monitor::Monitor& monitor, std::string status,
                                                      std::optional<std::string> reason) const {
  config::StepResult step;
  double sum = 0.0;
  std::optional<double> lowest;
  for (const auto& s : sessions) {
    const auto m = s->get_metrics();
    sum += m.avg_fps;
    if (!std::isnan(m.avg_fps) && (!lowest || m.avg_fps < *lowest)) lowest = m.avg_fps;
  }
  // The list is empty when the very first session fails to start, because failed sessions are
  // discarded; the averages are then 0.
  step.avg_fps = sessions.empty() ? 0.0 : sum / static_cast<double>(sessions.size());
  step.min_fps = lowest.value_or(0.0);
  step.system = snapshot_system(monitor);
  // Graded afresh for the record. It uses the overall level, including encoder metrics that
  // evaluate leaves out for decode runs, and lists everything above Green, so a step with status
  // ok can still carry warnings.
  const ins::HealthReport health = monitor.health_check();
  step.health_level = std::string(ins::health_level_display(health.overall));
  for (const auto& m : health.metrics)
    if (m.level != ins::HealthLevel::Green) step.health_warnings.push_back(m.message);
  step.status = std::move(status);
  step.error_detail = std::move(reason);
  step.session_count = n;
  return step;
}

Result<config::StressTestReport> StressTestOrchestrator::run() {
  std::ostream& out = *env_.out;
  std::ostream& err = *env_.err;
  const config::TestConfig& cfg = cfg_;

  // 1. The encoder row.
  const ins::EncoderCandidate* row = ins::find_encoder_by_id(cfg.encoder_id);
  if (!row) return VerdaskError::no_encoder(cfg.encoder_id);
  // The finite test also catches NaN. The upper bound of one year, 31536000 seconds, keeps the
  // later conversions to a clock duration and to a whole number in range.
  if (!std::isfinite(cfg.stabilize) || cfg.stabilize < 0 || cfg.stabilize > 86400.0 * 365)
    return VerdaskError::pipeline(
        fmt::format("stabilization time must be a finite number of seconds, 0 or more (got {})", cfg.stabilize));
  const std::string element(row->element);
  const std::string codec(row->codec);
  const bool software = row->accel == ins::AccelKind::CpuSoftware;

  // 2. The monitor, for the whole run.
  auto made = env_.make_monitor();
  if (!made) return made.error();
  std::unique_ptr<monitor::Monitor> mon = std::move(made.value());

  // 3. The report.
  config::StressTestReport report;
  report.encoder_id = std::string(row->id);
  report.encoder_element = element;
  report.codec = codec;
  report.vendor = std::string(row->vendor);
  report.accel = std::string(ins::accel_kind_label(row->accel));
  report.mode = cfg.mode;
  report.resolution = cfg.resolution;
  report.fps = cfg.fps;
  report.bitrate = cfg.bitrate;
  report.quality = cfg.quality;
  report.chroma = cfg.chroma;
  report.bit_depth = cfg.bit_depth;
  report.ladder = cfg.ladder;

  // 4. Where a captured first frame goes.
  std::optional<std::string> frame_path;
  if (cfg.capture_frame) {
    fs::path dir = "frames";
    if (cfg.output) {
      // An output of out/run.json puts the frame in out/frames. A bare run.json has an empty
      // parent, which becomes the current directory.
      const fs::path parent = fs::path(*cfg.output).parent_path();
      dir = (parent.empty() ? fs::path(".") : parent) / "frames";
    }
    std::error_code ec;
    // A failure is not reported at this point; the file's existence is tested before its path
    // enters the report.
    fs::create_directories(dir, ec);
    frame_path = (dir / fmt::format("{}_{}x{}.png", cfg.encoder_id, cfg.resolution.first, cfg.resolution.second))
                     .string();
  }

  // 5. Decoders, for the labels of decode sessions.
  std::vector<ins::DecoderCapability> decoders;
  if (cfg.mode != TestMode::Encode) {
    auto probed = env_.probe_decoders();
    // A failed probe leaves the list empty. That costs the labels their decoder name but does not
    // stop the run.
    if (probed) decoders = std::move(probed.value());
  }

  // 6, 7. The decode ceiling.
  std::uint32_t max_sessions = cfg.max_sessions;
  if (cfg.mode == TestMode::Decode) {
    const std::uint32_t ceiling = decode_session_ceiling(std::getenv("KELVO_VERDASK_DECODE_MAX_SESSIONS"));
    // Applies to pure decode runs and not to mixed ones. With the default ceiling, a request for
    // 100 sessions is cut to 64 and the user is told.
    if (max_sessions > ceiling) {
      err << fmt::format(
          "Note: decode benchmark limited to {} concurrent sessions (safety ceiling). Set "
          "KELVO_VERDASK_DECODE_MAX_SESSIONS to raise (requested max: {}).\n",
          ceiling, max_sessions);
      err.flush();
      max_sessions = ceiling;
    }
    out << fmt::format(
        "Decode benchmark uses real-time pacing (sink sync=true), not full-speed decode; sessions should stay near {} "
        "fps when healthy.\n",
        cfg.fps);
  }

  // 8. Baseline.
  out << "Collecting baseline metrics (5s)...\n";
  out.flush();
  // No session is running yet, so the snapshot after this pause shows the load the steps can be
  // compared with.
  env_.sleep(5s);
  report.baseline = snapshot_system(*mon);

  // 9. Reference frame.
  if (frame_path) {
    out << "Capturing reference frame... ";
    out.flush();
    // A failed capture is printed and the test goes on, since the frame is no part of the
    // measurement.
    if (auto failed = pipeline::capture_frame(cfg, *frame_path)) out << fmt::format("failed: {}\n", *failed);
    else out << fmt::format("saved to {}\n", *frame_path);
  }

  // 10. Ladder.
  std::vector<config::LadderRung> rungs;
  if (cfg.ladder) {
    // The same cut at 1080 lines as in summarize, which names the test type; the two have to
    // agree.
    rungs = cfg.resolution.second > 1080 ? config::uhd_ladder() : config::hd_ladder();
    std::vector<std::string> names;
    for (const auto& r : rungs) names.push_back(r.name);
    out << fmt::format("Ladder mode: {} rungs per publisher ({})\n", rungs.size(), join(names, ", "));
  }
  const std::size_t rung_count = cfg.ladder ? rungs.size() : 1;
  const char* unit = cfg.ladder ? "publisher" : "session";
  const char* units = cfg.ladder ? "publishers" : "sessions";

  // 11. Limits of a step.
  const double threshold_fps = static_cast<double>(cfg.fps) * cfg.threshold;
  const auto settle = std::chrono::duration_cast<Environment::Duration>(std::chrono::duration<double>(cfg.stabilize));

  std::vector<std::unique_ptr<session::Session>> sessions;
  std::uint32_t max_stable = 0;

  // The label and description of the single session of step n.
  struct Planned {
    std::string label;
    std::string description;
  };
  // Works out what step n starts without starting it. An error returned from here ends the whole
  // run instead of being recorded as a degraded step.
  auto plan_single = [&](std::uint32_t n) -> Result<Planned> {
    // Mixed runs alternate: steps 1, 3 and 5 add an encoder, steps 2 and 4 a decoder.
    const bool encode = cfg.mode == TestMode::Encode || (cfg.mode == TestMode::Mixed && n % 2 == 1);
    if (encode) {
      const auto d = cfg.input_file ? pipeline::build_file_encode_pipeline(*cfg.input_file, cfg.encoder_id, cfg)
                                    : pipeline::build_encode_pipeline(cfg.encoder_id, cfg);
      if (!d) return VerdaskError::no_encoder(cfg.encoder_id);
      return Planned{fmt::format("encode/{}", element), *d};
    }
    std::string label;
    // rfind with position 0 tests for the prefix without searching the rest of the id.
    if (cfg.encoder_id.rfind("sw_", 0) == 0) {
      label = cfg.encoder_id == "sw_h265"   ? "decode/avdec_h265"
              : cfg.encoder_id == "sw_h264" ? "decode/avdec_h264"
                                            : fmt::format("decode/{}", codec);
    } else if (const auto* dec = config::find_decoder_for_codec(codec, decoders)) {
      label = fmt::format("decode/{}", dec->element);
    } else {
      label = cfg.mode == TestMode::Decode ? fmt::format("decode/{}", codec) : fmt::format("encode/{}", element);
    }
    std::string file;
    if (cfg.input_file) {
      file = *cfg.input_file;
    } else {
      file = test_media::test_file_path(codec, cfg.resolution.first, cfg.resolution.second, env_.media_dir);
      std::error_code ec;
      if (!fs::exists(file, ec)) {
        // A decode run can't put an encoder in place of the missing file without measuring
        // something else, so it ends here. A mixed run carries on with an encode pipeline instead.
        if (cfg.mode == TestMode::Decode) return VerdaskError::test_file(fmt::format("Test file not found: {}", file));
        const auto d = pipeline::build_encode_pipeline(cfg.encoder_id, cfg);
        if (!d) return VerdaskError::no_encoder(cfg.encoder_id);
        return Planned{label, *d};
      }
    }
    const auto built = pipeline::build_decode_pipeline_for_bench(file, cfg.encoder_id);
    if (!built) return VerdaskError::pipeline(built.error);
    return Planned{label, *built.description};
  };

  // 12. The ramp.
  for (std::uint32_t n = 1; n <= max_sessions; ++n) {
    // All descriptions of a step are built before any of its sessions starts, so a rung that can't
    // be described leaves no partly started publisher.
    std::vector<Planned> planned;
    if (cfg.ladder) {
      for (const auto& rung : rungs) {
        config::TestConfig rc = cfg;
        rc.resolution = {rung.width, rung.height};
        // Multiplied before dividing: 6000 at 50 percent is 300000 / 100 = 3000. In whole numbers,
        // 50 / 100 taken first would be 0.
        rc.bitrate = cfg.bitrate * rung.bitrate_pct / 100;
        const auto d = pipeline::build_encode_pipeline(cfg.encoder_id, rc);
        if (!d) return VerdaskError::no_encoder(cfg.encoder_id);
        planned.push_back({rung.name, *d});
      }
      out << fmt::format("\nLaunching {} #{} ({} encode sessions, {} total)...\n", unit, n, rung_count,
                         sessions.size() + planned.size());
    } else {
      auto p = plan_single(n);
      // Leaves without a report; sessions from earlier steps are destroyed along with the vector.
      if (!p) return p.error();
      planned.push_back(std::move(p.value()));
      out << fmt::format("\nLaunching session #{}... [{}]\n", n, planned.front().label);
    }
    out.flush();

    const std::size_t first_new = sessions.size();
    std::optional<std::string> failure;
    for (auto& p : planned) {
      // Ids run on from 1 across steps. A failed session is never added, so the size plus one is
      // the next free id.
      auto s = env_.make_session(static_cast<std::uint32_t>(sessions.size() + 1), p.description);
      if (!s->start()) {
        const std::string why = first_error_or(s->get_metrics(), "Unknown error");
        failure = cfg.ladder ? fmt::format("{} rung failed: {}", p.label, why) : why;
        // The remaining rungs are not started. Those already running stay in the list, count
        // towards the step's averages and are stopped at the end.
        break;  // the failed session is discarded
      }
      sessions.push_back(std::move(s));
    }
    if (!failure) {
      // A pipeline can start and fail a moment later. Looking at the new sessions after a second
      // finds this without waiting out the full settling time; older sessions are left to
      // evaluate.
      env_.sleep(1s);
      for (std::size_t i = first_new; i < sessions.size() && !failure; ++i) {
        const auto m = sessions[i]->get_metrics();
        if (m.state == SessionState::Failed) failure = first_error_or(m, "Pipeline error");
      }
    }
    if (failure) {
      // The step carries number n although the failed session is missing from its averages.
      // max_stable keeps the value of the step before.
      report.steps.push_back(build_step(n, sessions, *mon, "error", *failure));
      out << fmt::format("  Degradation detected at {} #{}: {}\n", unit, n, *failure);
      break;
    }

    out << fmt::format("  Stabilizing ({}s)...", static_cast<std::uint64_t>(cfg.stabilize));
    out.flush();
    env_.sleep(settle);
    out << " done\n";

    std::vector<config::SessionMetrics> metrics;
    // Read after settling, so start-up is not what gets judged. build_step reads the sessions
    // again, so the rates it records can differ slightly from the ones evaluated here.
    for (const auto& s : sessions) metrics.push_back(s->get_metrics());
    Evaluation verdict = evaluate(metrics, *mon, cfg.mode, software, threshold_fps);
    config::StepResult step = build_step(n, sessions, *mon, verdict.status, verdict.reason);

    const std::string temp = step.system.cpu_temp_c ? fmt::format(" {:.0f}\u00b0C", *step.system.cpu_temp_c) : "";
    const std::string status = step.status == "ok" ? std::string("OK") : step.error_detail.value_or(step.status);
    // Green is the normal case and adds nothing to the line; other levels appear in brackets.
    const std::string health = step.health_level == "GREEN" ? "" : fmt::format(" [{}]", step.health_level);
    out << fmt::format("  #{:>3} | Avg FPS: {:>5.1f} | Min FPS: {:>5.1f} | CPU: {:5.1f}%{} | {:30} | {}{}\n", n,
                       step.avg_fps, step.min_fps, step.system.cpu_percent, temp,
                       report::format_gpu_stats(step.system, " | "), status, health);
    for (const auto& w : step.health_warnings) out << fmt::format("        \u26a0 {}\n", w);
    out.flush();
    report.steps.push_back(std::move(step));

    if (verdict.status == "ok") {
      // Raised by steps judged ok, one after the other, so the value has no gaps; it stays 0 if
      // step 1 already fails.
      max_stable = n;
    } else {
      out << fmt::format("\nDegradation detected at {} #{}: {}\n", unit, n, verdict.reason.value_or(""));
      break;
    }
  }

  // 13-15. The result.
  out << fmt::format("\nMaximum stable concurrent {}: {}\n", units, max_stable);
  // Three stable publishers with four rungs print as 12 sessions.
  if (cfg.ladder) out << fmt::format("  ({} total encode sessions)\n", max_stable * rung_count);
  report.max_stable_sessions = max_stable;
  if (frame_path) {
    std::error_code ec;
    // The report gets a path just when a file is really there, since the capture may have failed.
    if (fs::exists(*frame_path, ec)) {
      report.frame_path = *frame_path;
      out << fmt::format("Frame saved: {}\n", *frame_path);
    }
  }
  // Has to follow the assignment of max_stable_sessions and the last step, because summarize reads
  // both.
  report.summary = report.summarize();
  out.flush();

  // 16. Stop the sessions, four at a time once there are more than four.
  const bool paced = sessions.size() > 4;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    sessions[i]->stop();
    // The pauses spread out the release of resources. Ten sessions pause after the 4th, 8th and
    // 10th stop; four or fewer stop without a pause.
    if (paced && (i % 4 == 3 || i + 1 == sessions.size())) env_.sleep(250ms);
  }
  // Destroys the sessions before the cool-down, so that its settling time starts with their
  // resources given back.
  sessions.clear();

  // 17. Cool-down.
  if (cfg.cooldown.enabled) cooldown::run_cooldown(cfg.cooldown, *mon, env_);
  return report;
}

}  // namespace kelvo_verdask::orchestrator
