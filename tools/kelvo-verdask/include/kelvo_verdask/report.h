// Text for people and files: the detect listing, the console table of one
// stress test, the compact GPU figure, and the bench report file in JSON or
// CSV.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/inspector/types.h"
#include "kelvo_verdask/config.h"
#include "kelvo_verdask/error.h"

namespace kelvo_verdask::report {

enum class ReportFormat { Json, Csv };

// By the path's ending, compared case-sensitively; none for any other.
std::optional<ReportFormat> report_format(std::string_view path);

// The detect listing: encoders, then decoders, each grouped by acceleration.
void print_detect_results(const std::vector<const kelvo::inspector::EncoderCapability*>& encoders,
                          const std::vector<const kelvo::inspector::DecoderCapability*>& decoders, std::ostream& out);

// Compact GPU figures ("Enc:40%", "Mem:1234MB", ...) joined with `sep`.
std::string format_gpu_stats(const config::Snapshot& snapshot, std::string_view sep);

// The console table of one finished stress test.
void print_report(const config::StressTestReport& report, std::ostream& out);

// The CSV header row and one row per step of every report.
std::vector<std::string> csv_header();
std::vector<std::vector<std::string>> csv_rows(const std::vector<config::StressTestReport>& reports);

// {"results": [...]} in the tree form, pretty-printed.
std::string json_document(const std::vector<config::StressTestReport>& reports);

// Writes the bench report file, format by extension. An unknown extension
// is warned about on `err` and nothing is written.
Result<void> save_reports(const std::vector<config::StressTestReport>& reports, const std::string& path,
                          std::ostream& out, std::ostream& err);

// One CSV record: fields joined with ",", a field quoted only when it holds
// a comma, a double quote or a line break (quotes inside doubled), "\n" at
// the end.
std::string csv_record(const std::vector<std::string>& fields);

}  // namespace kelvo_verdask::report
