/*
 * Plans and runs a series of stress tests over the machine's encoders and decoders, then writes
 * the results as JSON and prints a summary. Detected codecs are expanded into a sorted matrix,
 * whose rows are turned one by one into a test configuration and given to the orchestrator. A
 * cooldown follows each test that was started, and a short probe checks the encoder before a
 * following encode test. A failing test is recorded and the run goes on, whereas failures in
 * detection, directory creation or export end it. The exported profile and the summary share one
 * naming step for test types, so their keys agree.
 */
#include "kelvo_verdask/profiler.h"

#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <istream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kelvo/inspector/codecs.h"
#include "kelvo_verdask/cooldown.h"
#include "kelvo_verdask/gst_util.h"
#include "kelvo_verdask/json_forms.h"
#include "kelvo_verdask/orchestrator.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/test_media.h"
#include "kelvo_verdask/text.h"

namespace kelvo_verdask::profiler {
namespace {

namespace fs = std::filesystem;
namespace ins = kelvo::inspector;
using namespace std::chrono_literals;
using config::MatrixEntry;
using config::TestMode;

constexpr std::uint32_t kHdW = 1920, kHdH = 1080, kUhdW = 3840, kUhdH = 2160;

using text::iequals;
using text::join;

// Serves both as the encode target and as the bitrate of generated decode files: height 1080 gives
// 5000 and 2160 gives 15000.
std::uint32_t profile_bitrate(std::uint32_t height) { return height <= 1080 ? 5000 : 15000; }

// A cooldown enabled in the profile is used as it stands. Otherwise tests are still separated by a
// shorter one that keeps only the profile's temperature targets, so the returned configuration is
// enabled either way.
config::CooldownConfig between_tests(const config::ProfileConfig& p) {
  if (p.cooldown.enabled) return p.cooldown;
  config::CooldownConfig c;
  c.timeout_secs = 30;
  c.settle_secs = 5;
  c.cpu_temp_target = p.cooldown.cpu_temp_target;
  c.gpu_temp_target = p.cooldown.gpu_temp_target;
  c.cpu_load_target = 20.0f;
  c.drop_caches = false;
  c.fan_boost = false;
  c.enabled = true;
  return c;
}

// Only an element that exists and plainly refuses P010 input is skipped.
bool refuses_ten_bit(const std::string& element) {
  (void)ins::ensure_gst_init();
  // Without GStreamer or the element there is no evidence of a refusal, so the answer is false and
  // the test goes ahead to report its own result.
  if (!gst_is_initialized()) return false;
  GstElementFactory* factory = gst_element_factory_find(element.c_str());
  if (!factory) return false;
  gst::CapsPtr caps(gst_caps_from_string("video/x-raw,format=P010_10LE"));
  const bool refused = caps && !gst_element_factory_can_sink_any_caps(factory, caps.get());
  gst_object_unref(factory);
  return refused;
}

template <typename T>
void keep_max(T& best, const std::optional<T>& v) {
  // Missing and NaN readings leave best as it was, so the starting value of the caller is what
  // shows when nothing was measured.
  if (v && !std::isnan(*v) && *v > best) best = *v;
}

template <typename J>
Result<void> export_json(const std::string& dir, const char* name, const J& doc, std::ostream& out) {
  std::string text;
  // The text is built in full before the file is touched, so a document that cannot be serialised
  // leaves an existing file alone. The exception becomes an ordinary error result here.
  try {
    text = config::pretty(doc);
  } catch (const std::exception& e) {
    return VerdaskError::json(e.what());
  }
  const std::string path = dir + "/" + name;
  if (auto written = config::write_file_whole(path, text); !written) return written.error();
  out << fmt::format("Exported {}\n", path);
  return {};
}

// Starts the next encoder once and waits up to 10 s for its first frames.
bool encoder_ready(const std::string& description, const Environment& env) {
  auto s = env.make_session(0, description);
  bool ready = false;
  if (s->start()) {
    const auto polling = env.now();
    // The sleep comes before each reading, so even a ready encoder takes at least half a second. A
    // session that fails to start skips the polling and counts as not ready at once.
    while (env.seconds_since(polling) < 10.0) {
      env.sleep(500ms);
      if (s->get_metrics().avg_fps > 0) {
        ready = true;
        break;
      }
    }
  }
  // Stopping is done on each path, a failed start included, so that the probe's session does not
  // hold the encoder while the real test runs.
  s->stop();
  return ready;
}

// Tries the next test's own pipeline up to five times, with a wait and a cooldown after each miss.
// The waits alone add up to 5+10+20+30+30 = 95 seconds. It has no result to return: after the last
// miss it warns and the test runs regardless.
void readiness_probe(const MatrixEntry& next, const config::ProfileConfig& profile, const config::CooldownConfig& cool,
                     monitor::Monitor& mon, const Environment& env) {
  std::ostream& out = *env.out;
  static constexpr std::uint64_t kWaits[] = {5, 10, 20, 30, 30};
  // Must not exceed the number of entries in kWaits, which is indexed by attempt minus one.
  constexpr int kAttempts = 5;
  const config::TestConfig cfg = matrix_to_test_config(next, profile, std::nullopt);
  for (int a = 1; a <= kAttempts; ++a) {
    out << "  Encoder readiness probe... ";
    out.flush();
    const auto description = pipeline::build_encode_pipeline(cfg.encoder_id, cfg);
    // Without a description there is nothing to probe, so this case leaves the loop instead of
    // waiting through all attempts.
    if (!description || encoder_ready(*description, env)) {
      out << "OK\n";
      return;
    }
    out << fmt::format("not ready (attempt {}/{}), waiting {}s...\n", a, kAttempts, kWaits[a - 1]);
    out.flush();
    env.sleep(std::chrono::seconds(kWaits[a - 1]));
    cooldown::run_cooldown(cool, mon, env);
  }
  out << fmt::format("  Warning: encoder still not ready after {} retries, proceeding anyway\n", kAttempts);
}

}  // namespace

// No filter and an empty filter are opposites: the first admits every codec, the second none. Case
// is ignored, so "H264" matches "h264".
bool codec_matches_filter(std::string_view codec, const std::optional<std::vector<std::string>>& filter) {
  if (!filter) return true;
  return std::any_of(filter->begin(), filter->end(), [&](const std::string& item) { return iequals(item, codec); });
}

// Lower ranks run first, which puts UHD encode tests ahead of HD ones and all encode tests ahead
// of decode. Encode types not in the table, such as "hd_single_422", get 6 and so fall between the
// listed ones and decode.
std::uint32_t test_order(const MatrixEntry& e) {
  if (e.mode == TestMode::Decode) return 7;
  if (e.mode == TestMode::Mixed) return 8;
  static const std::map<std::string, std::uint32_t, std::less<>> kRanks = {
      {"uhd_single", 0}, {"uhd_single_10bit", 1}, {"uhd_ladder", 2},
      {"hd_ladder", 3},  {"hd_single", 4},        {"hd_single_10bit", 5}};
  const auto it = kRanks.find(e.test_type);
  return it == kRanks.end() ? 6 : it->second;
}

// Builds the encode rows per encoder and the decode rows per codec, then sorts them. With nothing
// skipped, include_all off and no extra chroma, an encoder yields six rows: single 8-bit, single
// 10-bit and ladder, each at HD and UHD. Setting skip_uhd leaves three of them.
std::vector<MatrixEntry> build_matrix(const std::vector<EncoderCapability>& encoders,
                                      const std::vector<DecoderCapability>& decoders,
                                      const config::ProfileConfig& p) {
  std::vector<MatrixEntry> m;
  const std::vector<std::string> chroma =
      p.include_all ? std::vector<std::string>{"420", "422", "444"} : p.include_chroma;
  for (const auto& enc : encoders) {
    if (enc.accel == ins::AccelKind::CpuSoftware && !p.include_sw) continue;
    if (!codec_matches_filter(enc.codec, p.codec)) continue;
    auto add = [&](std::string type, bool uhd, std::uint32_t bits, std::string c, bool ladder) {
      m.push_back({enc.id, enc.codec, enc.element, std::move(type), std::move(c), uhd ? kUhdW : kHdW,
                   uhd ? kUhdH : kHdH, bits, ladder, TestMode::Encode});
    };
    add("hd_single", false, 8, "420", false);
    add("hd_single_10bit", false, 10, "420", false);
    if (!p.skip_uhd) {
      add("uhd_single", true, 8, "420", false);
      add("uhd_single_10bit", true, 10, "420", false);
    }
    if (!p.skip_ladder) {
      add("hd_ladder", false, 8, "420", true);
      if (!p.skip_uhd) add("uhd_ladder", true, 8, "420", true);
    }
    // Plain 4:2:0 is passed over because the hd_single row already covers it, and unknown chroma
    // names are ignored.
    for (const auto& c : chroma)
      if (c == "422" || c == "444") add("hd_single_" + c, false, 8, c, false);
    if (p.include_all) {
      for (const char* c : {"422", "444"}) {
        add(fmt::format("hd_single_{}", c), false, 8, c, false);
        add(fmt::format("hd_single_{}_10bit", c), false, 10, c, false);
      }
      if (!p.skip_uhd) {
        for (const char* c : {"422", "444"}) {
          add(fmt::format("uhd_single_{}_8bit", c), true, 8, c, false);
          add(fmt::format("uhd_single_{}_10bit", c), true, 10, c, false);
        }
      }
    }
  }
  if (!p.skip_decode) {
    std::set<std::string> done;
    for (const auto& dec : decoders) {
      if (dec.accel == ins::AccelKind::CpuSoftware && !p.include_sw) continue;
      if (!codec_matches_filter(dec.codec, p.codec)) continue;
      // Only the first decoder of a codec is tested. The codec is marked after the filters above,
      // so a software decoder that was left out does not block a hardware one later in the list.
      if (!done.insert(dec.codec).second) continue;
      std::string id = dec.id;
      // A decode row borrows the id of the first encoder with the same codec, so its result lands
      // beside that encoder's results in the profile and summary. The decoder's own id is kept
      // when there is no such encoder. The search covers the whole encoder list, including entries
      // the filters left out of the matrix.
      for (const auto& enc : encoders) {
        if (enc.codec == dec.codec) {
          id = enc.id;
          break;
        }
      }
      m.push_back({id, dec.codec, dec.element, "hd_decode", "420", kHdW, kHdH, 8, false, TestMode::Decode});
      if (!p.skip_uhd)
        m.push_back({id, dec.codec, dec.element, "uhd_decode", "420", kUhdW, kUhdH, 8, false, TestMode::Decode});
    }
  }
  // The sort has to be stable: rows of equal rank keep detection order, so the same test type runs
  // through the encoders in the order they were found.
  std::stable_sort(m.begin(), m.end(),
                   [](const MatrixEntry& a, const MatrixEntry& b) { return test_order(a) < test_order(b); });
  return m;
}

// Counts 600 seconds for a ladder, 30 for a decode and 240 for other tests, plus 90 each when
// cooldown is on. Six rows with two ladders and four singles give 1200 + 960 + 540 = 2700 seconds,
// shown as 45m 0s.
std::uint64_t estimate_seconds(const std::vector<MatrixEntry>& entries, bool cooldown_enabled) {
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    total += e.ladder ? 600 : e.mode == TestMode::Decode ? 30 : 240;
    if (cooldown_enabled) total += 90;
  }
  return total;
}

void print_plan(const config::MachineInfo& machine, std::size_t encoders, std::size_t decoders,
                const std::vector<MatrixEntry>& entries, std::uint64_t estimate_secs, std::ostream& out) {
  out << "\n=== Profiling Plan ===\n\n";
  out << fmt::format("Machine: {} | {} ({}c/{}t) | {} GB RAM\n", machine.hostname, machine.cpu, machine.cores,
                     machine.threads, machine.ram_gb);
  if (!machine.gpus.empty()) {
    std::vector<std::string> gpus;
    for (const auto& g : machine.gpus) gpus.push_back(fmt::format("{} ({})", g.name, g.vendor));
    out << fmt::format("GPUs: {}\n", join(gpus, ", "));
  }
  out << "\n";
  out << fmt::format("Encoders: {} | Decoders: {}\n", encoders, decoders);
  out << fmt::format("Tests: {} | ETA: {}m {}s\n", entries.size(), estimate_secs / 60, estimate_secs % 60);
  out << "\n";
  out << fmt::format("{:<20} | Test types\n", "Encoder");
  // Formatting an empty string with a dash as fill draws the rule, so the widths here must follow
  // the header line above.
  out << fmt::format("{:-<20}-+-{:-<50}\n", "", "");

  // Encoders and codecs in the order they first appear in the matrix.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_encoder, by_codec;
  // Groups sit in a vector and are found by linear search, since a map would sort them by key and
  // lose the matrix order.
  auto add = [](auto& groups, const std::string& key, const std::string& type) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) groups.push_back({key, {type}});
    else it->second.push_back(type);
  };
  for (const auto& e : entries) {
    // Decode rows are grouped by codec because their encoder_id may be borrowed from an encoder
    // that plays no part in the test.
    if (e.mode == TestMode::Decode) add(by_codec, e.codec, e.test_type);
    else add(by_encoder, e.encoder_id, e.test_type);
  }
  for (const auto& [id, types] : by_encoder) out << fmt::format("{:<20} | {}\n", id, join(types, ", "));
  if (!by_codec.empty()) {
    out << "\nDecode (by codec):\n";
    for (const auto& [codec, types] : by_codec) out << fmt::format("  {}: {}\n", codec, join(types, ", "));
  }
  out << "\n";
}

// Turns one matrix row into a complete test configuration. Size, depth, chroma, ladder and mode
// come from the row, quality and frame rate from the profile, and the remaining settings are fixed
// here so that results stay comparable between encoders.
config::TestConfig matrix_to_test_config(const MatrixEntry& e, const config::ProfileConfig& p,
                                         const std::optional<std::string>& input_file) {
  config::TestConfig c;
  c.encoder_id = e.encoder_id;
  c.quality = p.quality;
  c.chroma = e.chroma;
  c.output.reset();
  c.input_file = input_file;
  // With no rate control mode or QP set, the bitrate below is what steers the encoder.
  c.rate_control.reset();
  c.qp.reset();
  c.cooldown = p.cooldown;
  // Cooling is left to run_profile, which does it between tests; leaving it enabled here would ask
  // for it inside the test as well.
  c.cooldown.enabled = false;
  c.resolution = {e.width, e.height};
  c.stabilize = 8.0;
  c.threshold = iequals(e.codec, "av1") ? 0.5 : 0.9;
  c.fps = p.fps;
  c.bitrate = profile_bitrate(e.height);
  // The rfind call with position 0 is a prefix test. It picks out Apple's VideoToolbox encoders,
  // which get a lower session ceiling than the others.
  c.max_sessions = e.element.rfind("vtenc", 0) == 0 ? 40 : 64;
  c.pattern = 0;
  c.bit_depth = e.bit_depth;
  c.verbose = false;
  c.capture_frame = false;
  c.ladder = e.ladder;
  c.mode = e.mode;
  return c;
}

// For decode reports the type from the summary is replaced by the matrix name, chosen by height:
// 2160 gives "uhd_decode" and 1080 gives "hd_decode". The summary columns and profile keys depend
// on these exact names.
config::ProfileEntry profile_entry_of(const config::StressTestReport& report) {
  config::ProfileEntry e = report.summarize();
  if (report.mode == TestMode::Decode) e.test_type = report.resolution.second > 1080 ? "uhd_decode" : "hd_decode";
  return e;
}

Result<void> export_hardware(const std::string& dir, const config::MachineInfo& machine, std::ostream& out) {
  return export_json(dir, "hardware.json", config::to_direct(machine), out);
}

Result<void> export_report(const std::string& dir, const std::vector<config::StressTestReport>& reports,
                           std::ostream& out) {
  // Starting from an explicit array keeps the document a list even when no test succeeded.
  config::DirectJson list = config::DirectJson::array();
  for (const auto& r : reports) list.push_back(config::to_direct(r));
  return export_json(dir, "report.json", list, out);
}

Result<void> export_profile(const std::string& dir, const config::MachineInfo& machine,
                            const std::vector<config::StressTestReport>& reports, std::uint64_t runtime_secs,
                            std::ostream& out) {
  config::HardwareProfile profile;
  profile.version = "0.1.0";
  // The time is stored as text holding whole seconds since the Unix epoch.
  profile.generated_at = std::to_string(static_cast<std::int64_t>(std::time(nullptr)));
  profile.runtime_secs = runtime_secs;
  profile.machine = machine;
  for (const auto& r : reports) {
    config::ProfileEntry entry = profile_entry_of(r);
    // The first report for an id fills in codec, element and vendor, and later ones only add
    // capabilities. Encode tests run before decode tests, so a borrowed id normally keeps the
    // encoder's element here.
    auto [it, added] = profile.encoders.try_emplace(r.encoder_id);
    if (added) {
      it->second.codec = r.codec;
      it->second.element = r.encoder_element;
      it->second.vendor = r.vendor;
    }
    const std::string key = entry.test_type;
    // A second report with the same test type replaces the first.
    it->second.capabilities[key] = std::move(entry);
  }
  return export_json(dir, "profile.json", config::to_direct(profile), out);
}

// Prints one row per encoder id, sorted by id because the rows live in a map, unlike the plan,
// which keeps matrix order.
void print_summary_table(const std::vector<config::StressTestReport>& reports, std::ostream& out) {
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"hd_single", "HD-1x"},   {"hd_single_10bit", "HD-10"}, {"uhd_single", "UHD-1x"}, {"uhd_single_10bit", "UHD-10"},
      {"hd_ladder", "HD-lad"},  {"uhd_ladder", "UHD-lad"},    {"hd_decode", "HD-dec"},  {"uhd_decode", "UHD-dec"}};
  constexpr std::size_t kCount = std::size(kColumns);
  std::map<std::string, std::vector<std::string>> rows;
  // Rows are created full of dashes first, so a test that was skipped or failed shows as "-" and
  // can be told apart from a measured 0.
  for (const auto& r : reports) rows.try_emplace(r.encoder_id, kCount, "-");
  for (const auto& r : reports) {
    const config::ProfileEntry e = profile_entry_of(r);
    for (std::size_t i = 0; i < kCount; ++i) {
      // Types without a column, such as the 4:2:2 and 4:4:4 tests, match nothing and appear only
      // in the exported files.
      if (e.test_type != kColumns[i].first) continue;
      // Ladder tests show the publisher count, or 0 when the summary has none; the others show the
      // session count.
      rows[r.encoder_id][i] = std::to_string(r.ladder ? e.max_publishers.value_or(0) : e.max_sessions);
    }
  }
  auto line = [&](const std::string& first, const std::vector<std::string>& cells) {
    std::string text = fmt::format("{:<20} |", first);
    for (const auto& c : cells) text += fmt::format(" {:>8}", c);
    out << text << "\n";
  };
  out << "\n=== Summary ===\n";
  std::vector<std::string> titles;
  for (const auto& [key, title] : kColumns) titles.emplace_back(title);
  line("Encoder", titles);
  std::string rule = fmt::format("{:-<20}-+", "");
  // Nine dashes per column match the cells, which are a space followed by eight characters.
  for (std::size_t i = 0; i < kCount; ++i) rule += fmt::format("-{:->8}", "");
  out << rule << "\n";
  for (const auto& [id, cells] : rows) line(id, cells);
}

Result<void> run_profile(const config::ProfileConfig& profile, const Environment& env) {
  std::ostream& out = *env.out;
  std::ostream& err = *env.err;

  // 1. What the machine has.
  auto encoders = env.probe_encoders();
  if (!encoders) return VerdaskError::inspector(encoders.error().message());
  auto decoders = env.probe_decoders();
  if (!decoders) return VerdaskError::inspector(decoders.error().message());
  auto made = env.make_monitor();
  if (!made) return made.error();
  // The monitor is created before the plan because the machine details come from it, and the same
  // one later serves the cooldowns and probes.
  std::unique_ptr<monitor::Monitor> mon = std::move(made.value());
  const config::MachineInfo machine = config::MachineInfo::from_system_info(mon->system_info());

  // 2, 3. The plan.
  const std::vector<MatrixEntry> matrix = build_matrix(encoders.value(), decoders.value(), profile);
  const std::uint64_t estimate = estimate_seconds(matrix, profile.cooldown.enabled);
  if (matrix.empty()) {
    err << "No tests in matrix. Adjust filters (--codec, --include-sw) or check encoder/decoder detection.\n";
    err.flush();
    return VerdaskError::pipeline("Empty matrix");
  }
  print_plan(machine, encoders->size(), decoders->size(), matrix, estimate, out);
  // A dry run ends before the prompt and before the output directory is created, so it leaves no
  // files from this function.
  if (profile.dry_run) {
    out.flush();
    return {};
  }

  // 4. Confirmation.
  if (!profile.yes) {
    out << "Proceed? [Y/n] ";
    out.flush();
    std::string answer;
    // A missing input stream or end of input leaves the answer empty, which counts as consent like
    // a bare Enter. A refusal returns success, not an error.
    if (env.in) std::getline(*env.in, answer);
    const std::string_view given = text::trim(answer);
    if (!(given.empty() || given == "y" || given == "Y")) return {};
  }

  // 5. The output directory.
  std::error_code ec;
  // A directory that already exists is not an error, so a run can reuse an earlier one.
  fs::create_directories(profile.output_dir, ec);
  if (ec) return VerdaskError::io(fmt::format("{}: {}", profile.output_dir, ec.message()));

  // 6. The tests.
  const config::CooldownConfig cool = between_tests(profile);
  const auto start = env.now();
  std::vector<config::StressTestReport> kept;
  std::vector<std::pair<std::string, std::string>> failed;
  const std::size_t total = matrix.size();
  for (std::size_t i = 0; i < total; ++i) {
    const MatrixEntry& e = matrix[i];
    out << fmt::format("\n[{}/{}] {} \u00b7 {} \u00b7 {}:{}-bit\n", i + 1, total, e.encoder_id, e.test_type, e.chroma,
                       e.bit_depth);
    out.flush();

    // A skipped test counts neither as kept nor as failed. It also bypasses the cooldown and probe
    // at the end of the loop, as no load was put on the machine.
    if (e.mode == TestMode::Encode && e.bit_depth == 10 && refuses_ten_bit(e.element)) {
      out << "  Skipped (10-bit not supported by element)\n";
      continue;
    }
    std::optional<std::string> input;
    if (e.mode == TestMode::Decode) {
      // Decode tests need a file to read, made with the row's codec and size and the same bitrate
      // rule as the encode tests. If that fails, the test is recorded as failed and the loop moves
      // on without cooling down.
      auto file = test_media::ensure_test_file(e.codec, e.width, e.height, profile.fps, profile_bitrate(e.height),
                                               profile.output_dir, 0, false);
      if (!file) {
        err << fmt::format("  Error: cannot ensure test file: {}\n", file.error().display());
        err.flush();
        failed.emplace_back(e.encoder_id, e.test_type);
        continue;
      }
      input = file.value();
    }

    orchestrator::StressTestOrchestrator test(matrix_to_test_config(e, profile, input), env);
    auto result = test.run();
    if (result) {
      float peak_encoder = 0.0f;
      double peak_mem = 0.0;
      for (const auto& s : result->steps) {
        // Steps that did not end "ok" are left out so that the peaks describe load the machine
        // could sustain. Without GPU readings both peaks print as 0.
        if (s.status != "ok" || !s.system.gpu) continue;
        keep_max(peak_encoder, s.system.gpu->encoder_util);
        keep_max(peak_mem, s.system.gpu->memory_used_mb);
      }
      // The seconds at the end count from the start of the whole run, not of this test.
      out << fmt::format("  {} stable sessions (encoder {:.0f}%, mem {:.0f}MB)  \u2713  {:.0f}s\n",
                         result->max_stable_sessions, peak_encoder, peak_mem, env.seconds_since(start));
      kept.push_back(std::move(result.value()));
    } else {
      err << fmt::format("  Error: {}\n", result.error().display());
      err.flush();
      failed.emplace_back(e.encoder_id, e.test_type);
    }
    // Runs after failed tests too, since they may have heated the machine before failing.
    cooldown::run_cooldown(cool, *mon, env);
    // Decode tests are not probed, because the probe can only build an encode pipeline.
    if (i + 1 < total && matrix[i + 1].mode == TestMode::Encode) readiness_probe(matrix[i + 1], profile, cool, *mon, env);
  }

  // 7, 8. The files.
  const auto runtime = static_cast<std::uint64_t>(std::max(0.0, env.seconds_since(start)));
  // The files are written even if no test succeeded. The first one that fails ends the function,
  // so the later files and the summary are then missing.
  if (auto r = export_hardware(profile.output_dir, machine, out); !r) return r;
  if (auto r = export_report(profile.output_dir, kept, out); !r) return r;
  if (auto r = export_profile(profile.output_dir, machine, kept, runtime, out); !r) return r;

  // 9. The summary.
  print_summary_table(kept, out);
  out << fmt::format("\nTotal runtime: {}m {}s\n", runtime / 60, runtime % 60);
  out << fmt::format("Output: {}/\n", profile.output_dir);
  // Failed tests are only counted here; the function still returns success, so a caller has to
  // read the output to learn of them.
  if (!failed.empty()) out << fmt::format("Failed: {} (see above)\n", failed.size());
  out.flush();
  return {};
}

}  // namespace kelvo_verdask::profiler
