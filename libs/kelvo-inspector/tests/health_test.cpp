/*
 * Tests how metrics are graded and how the results are written as JSON. Single values go through
 * evaluate with a threshold set; whole snapshots go through assess, which chooses the metrics,
 * their order and the overall level; the last tests compare the serialised text. The snapshots are
 * filled by hand, so the state of the machine does not enter the results.
 */
#include <gtest/gtest.h>

#include "kelvo/inspector/inspector.h"

namespace kelvo::inspector {
namespace {

TEST(Evaluate, LevelsAndMessages) {
  struct Case {
    const MetricThresholds* def;
    float value;
    HealthLevel level;
    const char* message;
  };
  // Several rows sit on a limit, and limits are inclusive: 85.0 is already Yellow. 84.99 stays
  // Green although its message rounds to 85.0%, so the level must come from the raw value and not
  // from the printed one.
  const Case cases[] = {
      {&CPU_UTILIZATION, 42.5f, HealthLevel::Green, "cpu_utilization at 42.5% (safe)"},
      {&CPU_UTILIZATION, 84.99f, HealthLevel::Green, "cpu_utilization at 85.0% (safe)"},
      {&CPU_UTILIZATION, 85.0f, HealthLevel::Yellow, "cpu_utilization at 85.0% \u2014 approaching warn limit (85%)"},
      {&RAM_USAGE, 83.0f, HealthLevel::Yellow, "ram_usage at 83.0% \u2014 approaching warn limit (80%)"},
      {&RAM_USAGE, 94.9f, HealthLevel::Orange, "ram_usage at 94.9% \u2014 CRITICAL (90%)"},
      {&RAM_USAGE, 95.0f, HealthLevel::Red, "ram_usage at 95.0% \u2014 EMERGENCY (95%)"},
      {&CPU_TEMPERATURE, 100.0f, HealthLevel::Red, "cpu_temperature at 100.0\u00b0C \u2014 EMERGENCY (100\u00b0C)"},
      {&GPU_TEMPERATURE, 80.0f, HealthLevel::Yellow, "gpu_temperature at 80.0\u00b0C \u2014 approaching warn limit (75\u00b0C)"},
  };
  for (const auto& c : cases) {
    // Adds the expected message to a failure, which tells the rows of the table apart.
    SCOPED_TRACE(c.message);
    auto m = evaluate(*c.def, c.value);
    EXPECT_EQ(m.metric, c.def->name);
    EXPECT_EQ(m.level, c.level);
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(m.threshold_warn, c.def->threshold_warn);
    EXPECT_EQ(m.threshold_critical, c.def->threshold_critical);
    EXPECT_EQ(m.threshold_emergency, c.def->threshold_emergency);
  }
}

// Reduces a report to its metric names, so that one comparison checks which metrics are present
// and in which order.
std::vector<std::string> names(const HealthReport& r) {
  std::vector<std::string> out;
  for (const auto& m : r.metrics) out.push_back(m.metric);
  return out;
}

// Covers the states 0 to 3, which map one to one onto the four levels, and then the case without a
// state.
TEST(Assess, ThermalStateIsGradedByItself) {
  const std::pair<std::uint8_t, HealthLevel> levels[] = {
      {0, HealthLevel::Green}, {1, HealthLevel::Yellow}, {2, HealthLevel::Orange}, {3, HealthLevel::Red}};
  for (auto [state, level] : levels) {
    SystemSnapshot s;
    s.cpu.thermal_state = state;
    auto r = assess(s, {});
    // Without GPUs or other optional figures the list is CPU, thermal state, RAM, which puts the
    // state at index 1. The ASSERT protects that access.
    ASSERT_EQ(r.metrics.size(), 3u);
    const auto& t = r.metrics[1];
    EXPECT_EQ(t.metric, "thermal_state");
    EXPECT_EQ(t.level, level);
    EXPECT_EQ(t.value, static_cast<float>(state));
    // The CPU and RAM metrics of an untouched snapshot are Green, so the overall level has to
    // equal that of the thermal state.
    EXPECT_EQ(r.overall, level);
  }
  SystemSnapshot s;
  s.cpu.thermal_state = 2;
  auto m = assess(s, {}).metrics[1];
  EXPECT_EQ(m.message, "System thermal state: Serious (2)");
  // The reported limits are the state numbers themselves, so state 2 sits exactly on the critical
  // one.
  EXPECT_EQ(std::make_tuple(m.threshold_warn, m.threshold_critical, m.threshold_emergency), std::make_tuple(1.f, 2.f, 3.f));
  // An untouched snapshot still gets its CPU and RAM metrics; the thermal one is left out, not
  // reported as 0.
  EXPECT_EQ(names(assess(SystemSnapshot{}, {})), (std::vector<std::string>{"cpu_utilization", "ram_usage"}));
}

TEST(Assess, MetricOrderWithOneGpu) {
  SystemSnapshot s;
  s.cpu.total_percent = 10;
  s.cpu.thermal_state = 0;
  s.memory.usage_percent = 20;
  GpuUsage g;
  g.memory_used_bytes = 850;
  s.gpus = {g};
  GpuInfo info;
  info.memory_bytes = 1000;
  // Used bytes come from the snapshot and the total from the GpuInfo at the same position: 850 of
  // 1000 gives 85 %.
  auto r = assess(s, {info});
  EXPECT_EQ(names(r), (std::vector<std::string>{"cpu_utilization", "thermal_state", "ram_usage", "gpu_memory_usage"}));
  EXPECT_FLOAT_EQ(r.metrics[3].value, 85.0f);
  EXPECT_EQ(r.metrics[3].level, HealthLevel::Yellow);
  // The other three metrics are Green, so the overall level is the worst one and not an average.
  EXPECT_EQ(r.overall, HealthLevel::Yellow);

  // Every optional figure present, with disk figures.
  s.cpu.temperature_celsius = 50;
  // The 99 is the figure that raises the overall level to Red below; the GPU memory alone gave
  // Yellow.
  s.disk_io = DiskIo{99, 0, 0};
  s.gpus[0].temperature_celsius = 60;
  s.gpus[0].encoder_utilization_percent = 10;
  r = assess(s, {info});
  // Optional metrics appear in the middle of the list, so the index of a later metric shifts with
  // the figures that are present. Code that needs a certain metric should look at its name.
  EXPECT_EQ(names(r), (std::vector<std::string>{"cpu_utilization", "cpu_temperature", "thermal_state", "ram_usage",
                                                "disk_io_utilization", "gpu_temperature", "gpu_encoder_utilization",
                                                "gpu_memory_usage"}));
  EXPECT_EQ(r.overall, HealthLevel::Red) << "one Red metric among the others";
}

TEST(Assess, SeveralGpusAreNumbered) {
  SystemSnapshot s;
  GpuUsage a, b, c;
  a.memory_used_bytes = 100;
  a.temperature_celsius = 90;
  b.memory_used_bytes = 100;
  c.memory_used_bytes = 100;
  s.gpus = {a, b, c};
  GpuInfo ia, ib, ic;
  ia.memory_bytes = 1000;
  ib.memory_bytes = 0;  // unknown working set: no memory metric
  ic.memory_bytes = 100;
  auto r = assess(s, {ia, ib, ic});
  // With several GPUs the names carry the position in the list. The second GPU has no temperature
  // and a total of 0, so it adds nothing, yet the third is still gpu2 and not gpu1.
  EXPECT_EQ(names(r), (std::vector<std::string>{"cpu_utilization", "ram_usage", "gpu0_temperature",
                                                "gpu0_memory_usage", "gpu2_memory_usage"}));
  // The message keeps the plain name.
  EXPECT_EQ(r.metrics[2].message, "gpu_temperature at 90.0\u00b0C \u2014 CRITICAL (85\u00b0C)");
  // 100 of 100 bytes is 100 %, which also shows that gpu2 was paired with ic and not with the
  // skipped ib.
  EXPECT_EQ(r.metrics[4].level, HealthLevel::Red);
  // A GPU beyond the monitor's list gets no memory metric.
  EXPECT_EQ(assess(s, {ia}).metrics.size(), 4u);
}

TEST(ReportJson, SnapshotShapeAndKeyOrder) {
  SystemSnapshotDto d;
  // 0.1f and 25.05f have no exact binary form. Widened directly to double they would print a long
  // row of digits, so they exercise float_json.
  d.cpu.per_core_percent = {0.1f, 50.0f};
  d.cpu.total_percent = 25.05f;
  d.cpu.load_average = {1.5, 1.0, 0.5};
  // The positions are total, available, used and percent, followed by the two swap figures, as the
  // text below confirms.
  d.memory = {100, 40, 60, 60.0f, 0, 0};
  GpuUsage g;
  g.memory_used_bytes = 5;
  g.memory_free_bytes = 7;
  d.gpus = {g};
  d.timestamp_ms = 2;
  auto j = snapshot_json(d);
  // Comparing the dumped text also checks key order and number format, which a comparison of json
  // values would not show. thermal_state and disk_io are unset and so do not occur in it.
  EXPECT_EQ(j.dump(),
            R"({"cpu":{"load_average":[1.5,1.0,0.5],"per_core_percent":[0.1,50.0],"temperature_celsius":null,"total_percent":25.05},)"
            R"("gpus":[{"decoder_utilization_percent":null,"encoder_utilization_percent":null,"memory_free_bytes":7,"memory_used_bytes":5,"power_draw_watts":null,"temperature_celsius":null,"utilization_percent":null}],)"
            R"("memory":{"available_bytes":40,"swap_total_bytes":0,"swap_used_bytes":0,"total_bytes":100,"usage_percent":60.0,"used_bytes":60},"timestamp_ms":2})");
  d.cpu.thermal_state = 1;
  d.cpu.temperature_celsius = 41.5f;
  j = snapshot_json(d);
  EXPECT_EQ(j["cpu"]["thermal_state"], 1);
  EXPECT_EQ(j["cpu"]["temperature_celsius"], 41.5);
  EXPECT_FALSE(j.contains("disk_io"));
}

TEST(ReportJson, HealthShape) {
  HealthReport r;
  // Taking the metric from evaluate also shows that its message reaches the JSON unchanged.
  r.metrics = {evaluate(RAM_USAGE, 83.0f)};
  r.overall = HealthLevel::Yellow;
  // dump() leaves the dash as UTF-8 by default, so the expected string holds the character itself
  // and not an escape sequence.
  EXPECT_EQ(health_json(r).dump(),
            "{\"metrics\":[{\"level\":\"yellow\",\"message\":\"ram_usage at 83.0% \u2014 approaching warn limit (80%)\","
            "\"metric\":\"ram_usage\",\"threshold_critical\":90.0,\"threshold_emergency\":95.0,\"threshold_warn\":80.0,"
            "\"value\":83.0}],\"overall\":\"yellow\"}");
  EXPECT_EQ(health_level_display(HealthLevel::Orange), "ORANGE");
  // The enumerators compare by severity, so they have to stay declared from best to worst.
  EXPECT_LT(HealthLevel::Yellow, HealthLevel::Orange);
}

}  // namespace
}  // namespace kelvo::inspector
