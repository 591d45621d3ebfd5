/*
 * Checks how a stress-test report is condensed into a profile entry, and how the records print as
 * JSON. Cases start from the shared report() fixture or a hand-filled record, change a few fields,
 * and follow the data through summarize() or from_system_info(), then to_direct() or to_tree(),
 * then pretty(). The direct form is checked for declared field order and short float text, the
 * tree form for sorted keys and widened floats.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvo_verdask/json_forms.h"

namespace kv = kelvo_verdask::config;
using kelvo_verdask::testing::report;
using kelvo_verdask::testing::step;

TEST(VerdaskSummarize, SingleStreamTestTypesAndPeaks) {
  struct Case {
    std::uint32_t width, height, depth;
    const char* chroma;
    const char* type;
  };
  // The rows sit on both sides of the height limit: 1080 is still hd, 1081 is already uhd. The
  // suffix needs its own combination of depth and chroma, since 12-bit 420 adds none.
  const Case cases[] = {
      {1920, 1080, 8, "420", "hd_single"},
      {1920, 1080, 10, "422", "hd_single_10bit_422"},
      {2560, 1080, 8, "420", "hd_single"},  // the class goes by height only
      {1920, 1081, 8, "420", "uhd_single"},
      {3840, 2160, 8, "444", "uhd_single_444"},
      {3840, 2160, 12, "420", "uhd_single"},
  };
  for (const auto& c : cases) {
    auto r = report();
    r.resolution = {c.width, c.height};
    r.bit_depth = c.depth;
    r.chroma = c.chroma;
    const kv::ProfileEntry e = r.summarize();
    EXPECT_EQ(e.test_type, c.type);
    EXPECT_EQ(e.resolution, std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(e.max_sessions, 2u);
    // These fields belong to ladder entries and must stay unset for a single stream.
    EXPECT_FALSE(e.max_publishers || e.total_sessions || e.rungs);
    // Peaks come from "ok" steps only: the failed step's 99% is ignored.
    EXPECT_FLOAT_EQ(e.peak_cpu_percent, 80.0f);
    EXPECT_FLOAT_EQ(*e.peak_encoder_util, 40.0f);
    EXPECT_DOUBLE_EQ(*e.peak_gpu_mem_mb, 1234.4);
  }
}

TEST(VerdaskSummarize, LadderAndReportsWithoutUsableSteps) {
  auto r = report();
  r.resolution = {3840, 2160};
  r.ladder = true;
  r.max_stable_sessions = 3;
  const auto e = r.summarize();
  EXPECT_EQ(e.test_type, "uhd_ladder");
  EXPECT_EQ(e.max_publishers, 3u);
  // Sessions are publishers times rungs: 3 publishers with 4 rungs each make 12.
  EXPECT_EQ(e.total_sessions, 12u);
  EXPECT_EQ(e.max_sessions, 12u);
  EXPECT_EQ(*e.rungs, (std::vector<std::string>{"2160p", "1080p", "720p", "360p"}));

  kv::StressTestReport degraded = report();
  degraded.steps = {step(1, 10.0, "degraded", 70.0f)};
  // The GPU figures are filled in so that the empty peaks below result from the step's status and
  // not from missing readings.
  degraded.steps[0].system.gpu = kv::GpuStats{"Nvidia", 1.0f, 50.0f, {}, 100.0, {}, {}, {}};
  degraded.max_stable_sessions = 0;
  const auto d = degraded.summarize();
  // With no "ok" step the CPU peak falls back to 0, while the GPU peaks, being optional, stay
  // unset.
  EXPECT_EQ(d.peak_cpu_percent, 0.0f);
  EXPECT_FALSE(d.peak_encoder_util);
  EXPECT_FALSE(d.peak_gpu_mem_mb);
  EXPECT_EQ(d.max_sessions, 0u);

  kv::StressTestReport nan_cpu = report();
  // NaN comes first on purpose: comparisons with NaN are false, so a running maximum that once
  // took it could never move on to 30.
  nan_cpu.steps = {step(1, 25.0, "ok", NAN), step(2, 25.0, "ok", 30.0f)};
  EXPECT_FLOAT_EQ(nan_cpu.summarize().peak_cpu_percent, 30.0f);
}

TEST(VerdaskMachineInfo, FromSystemInfo) {
  kelvo::inspector::SystemInfo info;
  info.cpu.brand = "Test CPU";
  info.cpu.physical_cores = 4;
  info.cpu.threads = 8;
  info.total_memory_bytes = 17179869183ull;  // one byte short of 16 GiB
  kelvo::inspector::GpuInfo with_memory;
  with_memory.name = "Apple M2 Max";
  with_memory.vendor = kelvo::inspector::GpuVendor::Apple;
  with_memory.memory_bytes = 3ull << 30;
  kelvo::inspector::GpuInfo without_memory;
  without_memory.name = "Mystery";
  info.gpus = {with_memory, without_memory};

  const auto m = kv::MachineInfo::from_system_info(info);
  // Nothing in info supplies a host name, so the value depends on the machine and only its
  // presence can be checked.
  EXPECT_FALSE(m.hostname.empty());
  EXPECT_EQ(m.cpu, "Test CPU");
  EXPECT_EQ(m.cores, 4u);
  EXPECT_EQ(m.threads, 8u);
  // Whole GiB, rounded down: 17179869183 / 1073741824 is just under 16 and gives 15.
  EXPECT_EQ(m.ram_gb, 15u);
  ASSERT_EQ(m.gpus.size(), 2u);
  EXPECT_EQ(m.gpus[0].vendor, "Apple");
  // 3 GiB is 3 * 1024 = 3072 MiB.
  EXPECT_EQ(m.gpus[0].vram_mb, 3072u);
  EXPECT_EQ(m.gpus[1].vendor, "Unknown");
  // Unknown memory prints as null and the key stays. Comparing the whole text also fixes the
  // two-space indent and the field order.
  EXPECT_EQ(kv::pretty(kv::to_direct(m.gpus[1])), "{\n  \"name\": \"Mystery\",\n  \"vendor\": \"Unknown\",\n  \"vram_mb\": null\n}");
}

TEST(VerdaskJsonForms, DirectFormKeepsDeclaredOrderAndFloatText) {
  auto r = report();
  r.summary = r.summarize();
  const std::string text = kv::pretty(kv::to_direct(r));
  // Declared order, absent optionals per record, f32 in its own shortest text.
  EXPECT_LT(text.find("\"encoder_id\""), text.find("\"encoder_element\""));
  EXPECT_LT(text.find("\"max_stable_sessions\""), text.find("\"steps\""));
  EXPECT_NE(text.find("\"cpu_percent\": 45.5,"), std::string::npos);
  // A whole number keeps its ".0", so it still reads as a float.
  EXPECT_NE(text.find("\"avg_fps\": 25.0,"), std::string::npos);
  // Absent values come in two kinds: baseline and error_detail are written as null, while an unset
  // frame_path and a false ladder leave no key at all.
  EXPECT_NE(text.find("\"baseline\": null"), std::string::npos);
  EXPECT_NE(text.find("\"error_detail\": null"), std::string::npos);
  EXPECT_NE(text.find("\"power_w\": 55.25"), std::string::npos);
  EXPECT_EQ(text.find("\"frame_path\""), std::string::npos);
  EXPECT_EQ(text.find("\"ladder\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');  // no final newline

  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
  // and hide the declared order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"encoder_id", "encoder_element", "vendor", "codec", "accel", "mode",
                                            "resolution", "fps", "bitrate", "quality", "chroma", "bit_depth",
                                            "max_stable_sessions", "steps", "baseline", "summary"}));
  // A step without warnings drops the key instead of writing an empty array.
  EXPECT_EQ(parsed["steps"][0].count("health_warnings"), 0u);
  EXPECT_EQ(parsed["steps"][2]["health_warnings"].size(), 2u);
  // The report writes its resolution as a pair of numbers, unlike the profile entry, which holds
  // "1920x1080" as text.
  EXPECT_EQ(parsed["resolution"], nlohmann::json::array({1920, 1080}));
  const auto& summary = parsed["summary"];
  EXPECT_TRUE(summary["peak_gpu_mem_mb"].is_number());
  EXPECT_EQ(summary.count("rungs"), 0u);

  // Once set, both optional keys appear.
  r.ladder = true;
  r.frame_path = "/tmp/frame.png";
  const auto with_ladder = nlohmann::ordered_json::parse(kv::pretty(kv::to_direct(r)));
  EXPECT_EQ(with_ladder["ladder"], true);
  EXPECT_EQ(with_ladder["frame_path"], "/tmp/frame.png");
}

TEST(VerdaskJsonForms, TreeFormSortsKeysWidensFloatsAndNullsNonFinite) {
  kv::Snapshot s;
  s.cpu_percent = 12.3f;
  s.ram_percent = NAN;
  s.per_core_cpu = {1.5f};
  const std::string tree = kv::pretty(kv::to_tree(s));
  // The float nearest to 12.3 is 12.300000190734863 when widened to double, and the tree form
  // prints that value.
  EXPECT_NE(tree.find("\"cpu_percent\": 12.300000190734863"), std::string::npos);
  // JSON has no NaN, so null takes its place.
  EXPECT_NE(tree.find("\"ram_percent\": null"), std::string::npos);
  EXPECT_LT(tree.find("\"cpu_percent\""), tree.find("\"cpu_temp_c\""));
  EXPECT_LT(tree.find("\"gpu\""), tree.find("\"per_core_cpu\""));
  const std::string direct = kv::pretty(kv::to_direct(s));
  // The trailing comma matters: it shows that the digits end at 12.3, which the widened text would
  // not match.
  EXPECT_NE(direct.find("\"cpu_percent\": 12.3,"), std::string::npos);
}

TEST(VerdaskJsonForms, HardwareProfileNestsMaps) {
  kv::HardwareProfile p;
  p.version = "1";
  p.generated_at = "2026-01-01T00:00:00Z";
  p.machine.hostname = "host";
  kv::EncoderProfile enc{"h264", "x264enc", "software", {}};
  // The map key is chosen here, while test_type inside the entry is computed by summarize(); the
  // two agree because the fixture is a 1080-line single stream.
  enc.capabilities["hd_single"] = report().summarize();
  p.encoders["sw_h264"] = enc;
  const auto parsed = nlohmann::json::parse(kv::pretty(kv::to_direct(p)));
  EXPECT_EQ(parsed["encoders"]["sw_h264"]["capabilities"]["hd_single"]["test_type"], "hd_single");
  // An empty list must print as [] and not as null.
  EXPECT_EQ(parsed["machine"]["gpus"], nlohmann::json::array());
}
