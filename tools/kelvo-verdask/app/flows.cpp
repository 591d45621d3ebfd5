#include "flows.h"

#include <filesystem>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "kelvo/inspector/codecs.h"
#include "kelvo_verdask/error.h"
#include "kelvo_verdask/pipeline.h"
#include "kelvo_verdask/report.h"
#include "kelvo_verdask/test_media.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::flows {
namespace {

int fail(const VerdaskError& e) {
  std::cerr << "Error: " << e.display() << std::endl;
  return 1;
}

int detect(const cli::DetectArgs& a) {
  std::cout << "Detecting available encoders..." << std::endl;
  auto encoders = kelvo::inspector::probe_encoders();
  if (!encoders) return fail(VerdaskError::inspector(encoders.error().message()));
  std::cout << "Detecting available decoders..." << std::endl;
  auto decoders = kelvo::inspector::probe_decoders();
  if (!decoders) return fail(VerdaskError::inspector(decoders.error().message()));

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
    if (!std::filesystem::exists(*a.input_file, ec)) {
      std::cerr << fmt::format("Input file not found: {}", *a.input_file) << std::endl;
      return 1;
    }
  }

  std::vector<std::string> ids;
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

  // The stress-test runs themselves (ramp, degradation, cool-down) are not
  // part of this build.
  std::cerr << "Error: bench runs are not built into this version yet" << std::endl;
  return 1;
}

int profile(const cli::ProfileArgs&) {
  std::cerr << "Error: profile runs are not built into this version yet" << std::endl;
  return 1;
}

int generate(const cli::GenerateArgs& a) {
  std::vector<std::string> codecs;
  if (a.codec == "all") codecs = {"h264", "h265", "av1"};
  else codecs = {a.codec};
  for (const auto& codec : codecs) {
    auto made = test_media::ensure_test_file(codec, a.resolution.first, a.resolution.second, a.fps, a.bitrate,
                                             a.output_dir, a.pattern, a.audio);
    if (made) std::cout << fmt::format("  Ready: {}", made.value()) << std::endl;
    else std::cerr << fmt::format("  Failed for {}: {}", codec, made.error().display()) << std::endl;
  }
  return 0;
}

}  // namespace

int run(const cli::Cli& cli) {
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
