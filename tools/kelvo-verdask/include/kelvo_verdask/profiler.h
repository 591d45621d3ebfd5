// The profile command: a test matrix planned from the probed encoders and
// decoders, one stress test per entry with a cool-down between tests, and
// three result files (hardware.json, report.json, profile.json).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/inspector/types.h"
#include "kelvo_verdask/config.h"
#include "kelvo_verdask/environment.h"
#include "kelvo_verdask/error.h"

namespace kelvo_verdask::profiler {

using kelvo::inspector::DecoderCapability;
using kelvo::inspector::EncoderCapability;

// No filter: true; an empty filter: false; else an item equal to the codec
// ignoring ASCII case.
bool codec_matches_filter(std::string_view codec, const std::optional<std::vector<std::string>>& filter);

// The run order rank of an entry (lower runs first).
std::uint32_t test_order(const config::MatrixEntry& entry);

// The planned tests in run order.
std::vector<config::MatrixEntry> build_matrix(const std::vector<EncoderCapability>& encoders,
                                              const std::vector<DecoderCapability>& decoders,
                                              const config::ProfileConfig& profile);

// Estimated seconds for the whole matrix.
std::uint64_t estimate_seconds(const std::vector<config::MatrixEntry>& entries, bool cooldown_enabled);

void print_plan(const config::MachineInfo& machine, std::size_t encoders, std::size_t decoders,
                const std::vector<config::MatrixEntry>& entries, std::uint64_t estimate_secs, std::ostream& out);

config::TestConfig matrix_to_test_config(const config::MatrixEntry& entry, const config::ProfileConfig& profile,
                                         const std::optional<std::string>& input_file);

// The capability key a finished report is kept under in profile.json and
// the summary table: its summary's test type, except that decode tests
// keep their own "hd_decode" / "uhd_decode" instead of taking the place of
// the encode result of the same size.
config::ProfileEntry profile_entry_of(const config::StressTestReport& report);

Result<void> export_hardware(const std::string& dir, const config::MachineInfo& machine, std::ostream& out);
Result<void> export_report(const std::string& dir, const std::vector<config::StressTestReport>& reports,
                           std::ostream& out);
Result<void> export_profile(const std::string& dir, const config::MachineInfo& machine,
                            const std::vector<config::StressTestReport>& reports, std::uint64_t runtime_secs,
                            std::ostream& out);

void print_summary_table(const std::vector<config::StressTestReport>& reports, std::ostream& out);

Result<void> run_profile(const config::ProfileConfig& profile, const Environment& env = Environment::real());

}  // namespace kelvo_verdask::profiler
