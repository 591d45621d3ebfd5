/*
 * Carries out one parsed command: run() picks a flow by the type of the arguments, and the flow
 * returns 0 for success or 1 for failure. Each flow turns its arguments into calls or config
 * structs for the probing, testing, profiling and media code, with progress on standard output and
 * errors on standard error. detect and profile stop at the first error, while bench and generate
 * report a failing encoder or codec and go on to the next.
 */
#include "flows.h"

#include <filesystem>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "kelvo/inspector/codecs.h"
#include "kelvo_verdask/error.h"
#include "kelvo_verdask/orchestrator.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/profiler.h"
#include "kelvo_verdask/report.h"
#include "kelvo_verdask/test_media.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::flows {
namespace {

// Standard output is flushed first so that earlier progress text appears before the error when
// both go to one terminal. The return value lets a flow end with "return fail(...)".
int fail(const VerdaskError& e) {
  std::cout.flush();
  std::cerr << "Error: " << e.display() << std::endl;
  return 1;
}

// The last three parameters are all bool, so the compiler will not notice swapped arguments.
// no_drop_caches arrives as a negative option and is inverted here, while the settle time is fixed
// at 3 seconds for every caller.
config::CooldownConfig cooldown_config(std::uint64_t timeout, float cpu_temp, float gpu_temp, float cpu_load,
                                       bool enabled, bool no_drop_caches, bool fans) {
  config::CooldownConfig c;
  c.timeout_secs = timeout;
  c.settle_secs = 3;
  c.cpu_temp_target = cpu_temp;
  c.gpu_temp_target = gpu_temp;
  c.cpu_load_target = cpu_load;
  c.enabled = enabled;
  c.drop_caches = !no_drop_caches;
  c.fan_boost = fans;
  return c;
}

// The id and session limit are passed apart from the arguments because bench() changes both:
// a.encoder may be a filter that matches several encoders, and the limit may be lowered for one of
// them.
config::TestConfig bench_config(const cli::BenchArgs& a, const std::string& id, std::uint32_t max_sessions) {
  config::TestConfig c;
  c.encoder_id = id;
  c.quality = a.quality;
  c.chroma = a.chroma;
  c.output = a.output;
  c.input_file = a.input_file;
  c.rate_control = a.rate_control;
  c.qp = a.qp;
  c.cooldown = cooldown_config(a.cooldown_timeout, a.cooldown_cpu_temp, a.cooldown_gpu_temp, a.cooldown_cpu_load,
                               a.cooldown, a.no_drop_caches, a.cooldown_fans);
  c.resolution = a.resolution;
  c.stabilize = a.stabilize;
  c.threshold = a.threshold;
  c.fps = a.fps;
  c.bitrate = a.bitrate;
  c.max_sessions = max_sessions;
  c.pattern = a.pattern;
  c.bit_depth = a.bit_depth;
  c.verbose = a.verbose;
  c.capture_frame = a.capture_frame;
  c.ladder = a.ladder;
  // Translates between two separate enums. Any value other than Decode or Mixed becomes Encode, so
  // a new mode needs its own case here.
  c.mode = a.mode == cli::BenchMode::Decode  ? config::TestMode::Decode
           : a.mode == cli::BenchMode::Mixed ? config::TestMode::Mixed
                                             : config::TestMode::Encode;
  return c;
}

int detect(const cli::DetectArgs& a) {
  std::cout << "Detecting available encoders..." << std::endl;
  auto encoders = kelvo::inspector::probe_encoders();
  if (!encoders) return fail(VerdaskError::inspector(encoders.error().message()));
  std::cout << "Detecting available decoders..." << std::endl;
  auto decoders = kelvo::inspector::probe_decoders();
  if (!decoders) return fail(VerdaskError::inspector(decoders.error().message()));

  // These lists point into the probe results above, which must stay alive and unchanged until the
  // report is printed. Both probes have succeeded by now, so a decoder failure never leaves half a
  // listing.
  std::vector<const config::EncoderCapability*> enc;
  std::vector<const config::DecoderCapability*> dec;
  if (a.filter) {
    std::cout << fmt::format("Filter: {}", *a.filter) << std::endl;
    enc = config::filter_encoders(encoders.value(), *a.filter);
    dec = config::filter_decoders(decoders.value(), *a.filter);
  } else {
    for (const auto& e : encoders.value()) enc.push_back(&e);
    for (const auto& d : decoders.value()) dec.push_back(&d);
  }
  report::print_detect_results(enc, dec, std::cout);
  std::cout.flush();
  return 0;
}

int bench(const cli::BenchArgs& a) {
  if (a.input_file) {
    std::error_code ec;
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // checked is also reported as not found.
    if (!std::filesystem::exists(*a.input_file, ec)) {
      std::cerr << fmt::format("Input file not found: {}", *a.input_file) << std::endl;
      return 1;
    }
  }

  std::vector<std::string> ids;
  // An exact id is taken from the table without probing, so this step does not tell whether the
  // encoder works on this machine. Any other text, "all" included, goes to the probe and is used
  // as a filter.
  if (kelvo::inspector::find_encoder_by_id(a.encoder)) {
    ids.push_back(a.encoder);
  } else {
    std::cout << "Detecting available encoders..." << std::endl;
    auto encoders = kelvo::inspector::probe_encoders();
    if (!encoders) return fail(VerdaskError::inspector(encoders.error().message()));
    if (encoders->empty()) {
      std::cerr << "No encoders available on this system." << std::endl;
      return 1;
    }
    const auto selected = config::filter_encoders(encoders.value(), a.encoder);
    if (selected.empty()) {
      std::cerr << fmt::format("No available encoders match '{}'.", a.encoder) << std::endl;
      return 1;
    }
    std::string joined;
    for (const auto* e : selected) {
      ids.push_back(e->id);
      joined += (joined.empty() ? "" : ", ") + e->id;
    }
    std::cout << fmt::format("Will test {} encoders ({}): {}\n", ids.size(),
                             a.encoder == "all" ? std::string("all available") : a.encoder, joined)
              << std::endl;
  }

  // Only decoding and mixed runs read media, and an input file given by the user replaces the
  // generated one.
  const bool needs_test_files = !a.input_file && a.mode != cli::BenchMode::Encode;
  if (needs_test_files) {
    for (const auto& id : ids) {
      const auto* row = kelvo::inspector::find_encoder_by_id(id);
      // A probed id without a row in the table has no codec to look up here, so no file is
      // prepared for it.
      if (!row) continue;
      std::cout << fmt::format("Ensuring test file for {}...", row->codec) << std::endl;
      auto made = test_media::ensure_test_file(row->codec, a.resolution.first, a.resolution.second, a.fps, a.bitrate,
                                               ".", a.pattern, false);
      // A failure here is only reported: the encoder stays in ids and its test still starts below.
      if (!made) std::cerr << fmt::format("  Failed to generate test file: {}", made.error().display()) << std::endl;
    }
  }

  std::vector<config::StressTestReport> reports;
  for (const auto& id : ids) {
    // Set afresh for each encoder, so a cap does not carry over. With 64 asked for, a vtenc
    // encoder gets 40 and the next one of another kind gets 64 again; a request for 30 stays 30.
    std::uint32_t ceiling = a.max_sessions;
    const auto* row = kelvo::inspector::find_encoder_by_id(id);
    if (row && row->element.size() >= 5 && row->element.substr(0, 5) == "vtenc" && ceiling > 40) {
      std::cerr << fmt::format("Warning: capping max_sessions to 40 for {} (VideoToolbox AVE hardware limit)", id)
                << std::endl;
      ceiling = 40;
    }
    orchestrator::StressTestOrchestrator run(bench_config(a, id, ceiling));
    auto result = run.run();
    if (!result) {
      std::cerr << fmt::format("Error testing {}: {}", id, result.error().display()) << std::endl;
      // A failed encoder adds no report, so the saved output holds the successful runs only.
      continue;
    }
    // Printed before the move below, which leaves the result's value unspecified. Printing inside
    // the loop also shows each report before the next test starts.
    report::print_report(result.value(), std::cout);
    std::cout.flush();
    reports.push_back(std::move(result.value()));
  }

  // Saving waits until the loop is over, so all reports go out in one call; the list is empty when
  // no test succeeded.
  if (a.output) {
    if (auto saved = report::save_reports(reports, *a.output, std::cout, std::cerr); !saved) return fail(saved.error());
  }
  std::cout.flush();
  return 0;
}

int profile(const cli::ProfileArgs& a) {
  config::ProfileConfig p;
  // An option that was not given becomes an empty list, the same as one given without entries.
  p.include_chroma = a.include_chroma.value_or(std::vector<std::string>{});
  p.quality = a.quality;
  p.output_dir = a.output_dir;
  p.codec = a.codec;
  // Cooldown is always enabled for a profile; bench passes the user's choice in this position.
  p.cooldown = cooldown_config(a.cooldown_timeout, a.cooldown_cpu_temp, a.cooldown_gpu_temp, a.cooldown_cpu_load,
                               true, a.no_drop_caches, a.cooldown_fans);
  p.fps = a.fps;
  p.bitrate = a.bitrate;
  p.skip_uhd = a.skip_uhd;
  p.skip_ladder = a.skip_ladder;
  p.skip_decode = a.skip_decode;
  p.include_sw = a.include_sw;
  p.include_all = a.include_all;
  p.dry_run = a.dry_run;
  p.yes = a.yes;
  if (auto ran = profiler::run_profile(p); !ran) return fail(ran.error());
  return 0;
}

int generate(const cli::GenerateArgs& a) {
  // "all" stands for these three codecs. Any other name is passed on unchecked, and
  // ensure_test_file reports a failure for it like any other.
  std::vector<std::string> codecs;
  if (a.codec == "all") codecs = {"h264", "h265", "av1"};
  else codecs = {a.codec};
  // Every codec is tried; a failure of any makes the run fail.
  int status = 0;
  for (const auto& codec : codecs) {
    auto made = test_media::ensure_test_file(codec, a.resolution.first, a.resolution.second, a.fps, a.bitrate,
                                             a.output_dir, a.pattern, a.audio);
    if (made) {
      std::cout << fmt::format("  Ready: {}", made.value()) << std::endl;
    } else {
      std::cerr << fmt::format("  Failed for {}: {}", codec, made.error().display()) << std::endl;
      status = 1;
    }
  }
  return status;
}

}  // namespace

int run(const cli::Cli& cli) {
  // The argument is deduced as a const reference, so decay_t strips it to the plain type before
  // the comparison. Branches not taken are discarded at compile time, which lets each flow accept
  // just its own argument type. The last branch has no test: a new command type would reach
  // generate() and fail to compile there unless it converts to GenerateArgs.
  return std::visit(
      [](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::DetectArgs>) return detect(args);
        else if constexpr (std::is_same_v<T, cli::BenchArgs>) return bench(args);
        else if constexpr (std::is_same_v<T, cli::ProfileArgs>) return profile(args);
        else return generate(args);
      },
      cli.command);
}

}  // namespace kelvo_verdask::flows
